// Static files from the cache directory with the seed directory as fallback.
#include "server/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "server/shared_state.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::server {

namespace fs = std::filesystem;

namespace {

// Turns a request path into a response from a regular file in one of two directories. serve_static
// checks the raw path, settles on the cache file or else the seed file, and takes the content type
// from content_type_for_path, which searches the table below. No state is kept between calls, so
// each request sees the directories as they are then.
struct TypeEntry {
  std::string_view extension;
  std::string_view content_type;
};

constexpr std::array<TypeEntry, 13> kContentTypes{{
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"gltf", "model/gltf+json"},
    {"glb", "model/gltf-binary"},
    {"wasm", "application/wasm"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

// Size of a regular file (symbolic links followed), from one stat.
std::optional<uint64_t> regular_file_size(const std::string& path) {
  struct stat st {};
  int rc;
  do rc = ::stat(path.c_str(), &st);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// "<dir>/<rel>" as one string (the file system takes a doubled slash as one).
std::string join(const fs::path& dir, std::string_view rel) {
  std::string out;
  out.reserve(dir.native().size() + 1 + rel.size());
  out = dir.native();
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

// Grows `s` to `size` bytes without filling them: read() writes them next.
void grow_uninitialized(std::string& s, std::size_t size) {
  s.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

// Files from this size on are sent from the file itself (sendfile); smaller
// ones are read into the answer, which then goes out in one write.
constexpr std::size_t kSendFromFileAt = 64 * 1024;

enum class Lookup { Opened, Missing, Unreadable };

// Opens the file at `path` for reading when it is a regular file (symbolic
// links followed), with one open and one fstat; O_NONBLOCK so that a FIFO in
// its place cannot hold the open up (it has no effect on a regular file).
// Only when the open fails does a stat tell a regular file that cannot be
// opened (Unreadable) from no regular file at all (Missing).
Lookup open_regular(const std::string& path, int& fd_out, struct stat& st) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return regular_file_size(path) ? Lookup::Unreadable : Lookup::Missing;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);  // read-only: nothing to lose on a close error
    return Lookup::Missing;
  }
  fd_out = fd;
  return Lookup::Opened;
}

// The body of a GET from the open file (closed here or by the last copy of
// the answer's file body): nothing when it cannot be read.
std::optional<Response> file_answer(int fd, const struct stat& st, HeaderList headers) {
  FileBody::Descriptor owner(fd);
  const std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  Response r;
  r.status = 200;
  r.headers = std::move(headers);
  if (expected >= kSendFromFileAt) {
    r.file = FileBody{std::make_shared<const FileBody::Descriptor>(std::exchange(owner.fd, -1)), expected};
    return r;
  }
  // Read to the end. The buffer starts one byte beyond the size fstat gives:
  // a read that stops short of it at that size has met the end (a regular
  // file reads short only there), which saves the read that would only
  // confirm it. A file whose stated size is 0 (kernel files) is read on.
  std::string& out = r.body;
  grow_uninitialized(out, expected + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) grow_uninitialized(out, out.size() + 65536);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (expected > 0 && used == expected && used < out.size()) break;
  }
  out.resize(used);
  return r;
}

// Content-Type by the extension of a file name (the last path segment).
std::string_view content_type_for_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return kOctetStream;
  const std::string_view ext = name.substr(dot + 1);
  if (!tiv_k27_core::sync::is_valid_utf8(ext)) return kOctetStream;
  const std::string lower = tiv_k27_core::sync::ascii_lower(ext);
  for (const auto& entry : kContentTypes) {
    if (entry.extension == lower) return entry.content_type;
  }
  return kOctetStream;
}

}  // namespace

std::string_view content_type_for_path(const fs::path& path) {
  return content_type_for_name(path.filename().native());
}

Response serve_static(const SharedAppState& state, std::string_view path, bool head) {
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty() || rel.find("..") != std::string_view::npos || rel.find('\\') != std::string_view::npos) {
    return text_response(400, "invalid path");
  }

  const auto slash = rel.rfind('/');
  const std::string_view content_type =
      content_type_for_name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));

  if (head) {
    std::string candidate = join(state.engine.cache_dir, rel);
    std::optional<uint64_t> size = regular_file_size(candidate);
    if (!size && state.engine.seed_dir) size = regular_file_size(join(*state.engine.seed_dir, rel));
    if (!size) return text_response(404, "asset not found");
    Response r;
    r.status = 200;
    r.headers = {
        {"content-type", std::string(content_type)},
        {"content-length", std::to_string(*size)},
        {"cache-control", "no-cache, must-revalidate"},
        {"access-control-allow-origin", "*"},
    };
    return r;
  }

  // A GET opens the file straight away: the open and its fstat stand for
  // the stat a HEAD makes.
  int fd = -1;
  struct stat st {};
  Lookup found = open_regular(join(state.engine.cache_dir, rel), fd, st);
  if (found == Lookup::Missing && state.engine.seed_dir) found = open_regular(join(*state.engine.seed_dir, rel), fd, st);
  if (found == Lookup::Missing) return text_response(404, "asset not found");
  if (found == Lookup::Unreadable) return text_response(500, "read failed");

  HeaderList headers = {
      {"content-type", std::string(content_type)},
      {"cache-control", "no-cache, must-revalidate"},
      {"access-control-allow-origin", "*"},
  };
  std::optional<Response> answer = file_answer(fd, st, std::move(headers));
  if (!answer) return text_response(500, "read failed");
  return std::move(*answer);
}

}  // namespace tiv_k27_app::server
