// Seed copy: fills the cache with the seed tree shipped with the application,
// never overwriting anything the cache already holds. Links are followed; a
// directory link that leads back into its own ancestry is passed over so a
// seed with a cycle of directory links cannot recurse for ever.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "descent_path.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_core::sync {

namespace fs = std::filesystem;

namespace {


std::unexpected<Error> os_error(int err) { return std::unexpected(Error::from_errno(err)); }

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Copies one file's contents and permission bits; links are followed, so a
// link to a file yields a plain file with the linked file's contents.
Status copy_one_file(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK keeps a FIFO in the seed from blocking the open; it has no
  // effect on regular files.
  const int in = open_retry(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return os_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return std::unexpected(Error{"the source path is neither a regular file nor a symlink to a regular file", std::nullopt});
  }
  const mode_t perms = st.st_mode & 07777;
  const int out = open_retry(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return os_error(err);
  }
  auto finish = [&](int err) -> Status {
    ::close(in);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err != 0) return os_error(err);
    return {};
  };
  // The mode given to open is reduced by the umask; set the seed's bits exactly.
  if (::fchmod(out, perms) != 0) return finish(errno);
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return finish(errno);
    }
    if (n == 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return finish(errno);
      }
      done += static_cast<size_t>(w);
    }
  }
  return finish(0);
}

// `ancestry` holds every source directory on the current descent path,
// `source` included.
Status copy_tree(const fs::path& source, const fs::path& target, DescentPath& ancestry) {
  if (auto made = create_dir_all(target); !made) return made;

  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    const fs::path from = source / name;
    const fs::path to = target / name;

    struct stat st {};
    if (::stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A directory link back into its own ancestry is passed over.
      if (!ancestry.enter(st)) continue;
      Status sub = copy_tree(from, to, ancestry);
      ancestry.leave();
      if (!sub) return sub;
      continue;
    }

    struct stat existing {};
    if (::stat(to.c_str(), &existing) == 0) continue;  // the cache's copy is never overwritten

    if (auto copied = copy_one_file(from, to); !copied) return copied;
  }
  if (ec) return std::unexpected(Error::from_error_code(ec));
  return {};
}

}  // namespace

Status copy_seed_tree(const fs::path& source, const fs::path& target) {
  DescentPath ancestry(source);
  return copy_tree(source, target, ancestry);
}

}  // namespace tiv_k27_core::sync
