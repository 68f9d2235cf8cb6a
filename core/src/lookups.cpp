// Lookups of the sync engine that keep no state: default cache root, cached
// file count, the rules on manifest asset paths, the owner token (environment,
// then token file) and the search for an application bundle in a folder.
#include "tiv_k27_core/lookups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "descent_path.hpp"

namespace tiv_k27_core::sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppDirName = "TIV-Zadaz-K27";

// The platform's per-user cache directory: "Library/Caches" under the home
// directory, looked up anew.
std::optional<fs::path> platform_cache_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Caches";
}

bool has_line_break(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

}  // namespace

fs::path default_cache_dir() {
  if (auto value = env_utf8("TIV_K27_CACHE_DIR"); value && !trim_unicode_space(*value).empty()) {
    return fs::path(*value);
  }
  if (auto home = home_dir()) return *home / "Library" / "Application Support" / kAppDirName / "cache";
  if (auto caches = platform_cache_dir()) return *caches / kAppDirName / "cache";
  return fs::path("/tmp") / kAppDirName / "cache";
}

namespace {

// `ancestry` holds every directory on the current descent path, `dir` included.
uint64_t count_files_under(const fs::path& dir, DescentPath& ancestry) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().native();
    if (!name.empty() && name.front() == '.' && is_valid_utf8(name)) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Directory links are followed, but one back into its own ancestry
      // (a loop) is passed over: counting it would never end.
      if (!ancestry.enter(st)) continue;
      count += count_files_under(path, ancestry);
      ancestry.leave();
    } else {
      count += 1;
    }
  }
  // A failed step of the listing ends it; what was counted so far stands.
  return count;
}

}  // namespace

uint64_t count_cached_files(const fs::path& dir) {
  DescentPath ancestry(dir);
  return count_files_under(dir, ancestry);
}

bool is_safe_rel_path(std::string_view p) {
  if (p.empty()) return false;
  if (p.front() == '/') return false;
  if (p.find("..") != std::string_view::npos) return false;
  if (p.find('\\') != std::string_view::npos) return false;
  // A NUL byte would cut the path short at the file system.
  if (p.find('\0') != std::string_view::npos) return false;
  return true;
}

bool is_owner_restricted_asset(std::string_view p) {
  const std::string lower = ascii_lower(p);
  const size_t slash = lower.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  static constexpr std::array<std::string_view, 4> kOwnerFiles = {"d4.glb", "d5.glb", "d6.glb", "d7.glb"};
  for (auto name : kOwnerFiles) {
    if (last == name) return true;
  }
  return lower.find("kits_bloc3_") != std::string::npos || lower.find("kits_bloc4_") != std::string::npos;
}

std::optional<std::string> read_owner_sync_token() {
  if (auto value = env_utf8("TIV_OWNER_SYNC_TOKEN")) {
    std::string token = trim_unicode_space(*value);
    if (!token.empty() && !has_line_break(token)) return token;
  }
  auto path = default_owner_sync_token_path();
  if (!path) return std::nullopt;
  return read_owner_sync_token_from_path(*path);
}

std::optional<fs::path> default_owner_sync_token_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "tiv" / "owner_sync.token";
}

std::optional<std::string> read_owner_sync_token_from_path(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  std::string token = trim_unicode_space(*bytes);
  if (token.empty() || has_line_break(token)) return std::nullopt;
  return token;
}

std::optional<fs::path> find_app_bundle(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = dir / it->path().filename();
    const std::string name = path.filename().native();
    // The extension is the text after the last "."; a name whose only "." is
    // its first character has none.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "app") != 0) continue;
    std::error_code st_ec;
    if (fs::is_directory(fs::status(path, st_ec))) return path;
  }
  // Reaching the end normally and a failed step of the listing both give nothing.
  return std::nullopt;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  auto is_dir = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(path)) return {};
    return std::unexpected(Error::from_errno(err));
  }
  // A parent is missing: create the parents first, then this directory.
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(Error::from_errno(err));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  if (is_dir(path)) return {};
  return std::unexpected(Error::from_errno(err));
}

}  // namespace tiv_k27_core::sync
