// The sync log: one JSON object per line, appended to a file that is opened
// and closed for every line. Every failure while writing is ignored.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_app::server {

struct SharedAppState;

// Appends `line` and a line feed to the state's log file (see append_sync_log_to).
void append_sync_log(const SharedAppState& state, std::string_view line);

// Creates the file's missing parent directories (0777 before the umask),
// opens it with O_APPEND|O_CREAT (0666 before the umask) and writes the line
// and its line feed with one write(), so appends that coincide never mix
// inside a line. The text is written unchanged.
void append_sync_log_to(const std::filesystem::path& log_path, std::string_view line);

// The pass line: compact JSON with exactly the keys app_update_available,
// changed, changed_count, message (null when absent), status, trigger, ts
// (last_check_utc in the "Z" form) and version, in that order.
std::string sync_log_entry(const tiv_k27_core::sync::SyncStatus& status, std::string_view trigger);

}  // namespace tiv_k27_app::server
