// Counts of the full flushes (fsync; F_FULLFSYNC on macOS) that the cache's
// writers have completed in this process, by writer. A durable write shows no
// other trace of its flush, so these counts are what lets a check see that
// the staging files and the manifest save really reach stable storage.
#pragma once

#include <cstdint>

namespace tiv_k27_core::file_writes {

enum class FlushOf { StagingFile, ManifestSave, Other };

std::uint64_t completed_full_flushes(FlushOf writer);

}  // namespace tiv_k27_core::file_writes
