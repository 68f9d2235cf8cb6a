// Whole-buffer writes on raw descriptors, shared by the writers of the cache
// (manifest save, staging files, update marker): open for writing, write every
// byte, flush to stable storage. Internal to the core library.
#pragma once

#include <filesystem>
#include <string_view>

#include "tiv_k27_core/error.hpp"
#include "tiv_k27_core/full_flush.hpp"

namespace tiv_k27_core::file_writes {

// Opens `path` for writing, created or truncated (mode 0666 before the umask,
// close-on-exec), retrying on EINTR. Gives the descriptor, or -1 with errno set.
int open_for_writing(const std::filesystem::path& path);

// Writes all of `bytes`, retrying on EINTR; a write that makes no progress is
// "failed to write whole buffer". The descriptor stays open either way.
Status write_all(int fd, std::string_view bytes);

// Flushes the file's data and metadata to permanent storage (the full flush on
// macOS, where fsync alone leaves data in the drive's cache), retrying on EINTR.
// A completed flush is counted for `writer` (see completed_full_flushes).
Status flush_to_disk(int fd, FlushOf writer = FlushOf::Other);

}  // namespace tiv_k27_core::file_writes
