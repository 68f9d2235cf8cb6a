// Whole-buffer writes on raw descriptors: open for writing, write every byte,
// flush to stable storage.
#include "file_writes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tiv_k27_core::file_writes {

// Three steps for one descriptor, in order: open and empty the file, write, flush. The caller owns
// and closes the descriptor. Opening reports failure as a negative value with errno set, the other
// two as a Status.
int open_for_writing(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    // A short write is continued: if 4 of 10 bytes were taken, the next round offers 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status flush_to_disk(int fd) {
  for (;;) {
#ifdef __APPLE__
    // On macOS, fsync alone may leave data in the drive's own cache.
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
}

}  // namespace tiv_k27_core::file_writes
