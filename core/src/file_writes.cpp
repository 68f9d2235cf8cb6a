// Whole-buffer writes on raw descriptors: open for writing, write every byte,
// flush to stable storage.
#include "file_writes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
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

namespace {

std::array<std::atomic<std::uint64_t>, 3> g_flushes{};

}  // namespace

std::uint64_t completed_full_flushes(FlushOf writer) {
  return g_flushes[static_cast<std::size_t>(writer)].load(std::memory_order_relaxed);
}

Status flush_to_disk(int fd, FlushOf writer) {
  for (;;) {
#ifdef __APPLE__
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0) {
      g_flushes[static_cast<std::size_t>(writer)].fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
}

}  // namespace tiv_k27_core::file_writes
