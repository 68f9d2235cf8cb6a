// The sync status record every reader of the sync state sees, and its JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tiv_k27_core/datetime.hpp"

namespace tiv_k27_core::sync {

enum class SyncState { Synced, Syncing, Updated, Offline };

// "synced", "syncing", "updated", "offline" (without quotation marks).
std::string_view sync_state_name(SyncState s);
// The JSON string, with its quotation marks.
std::string sync_state_to_json(SyncState s);

struct ChangedAsset {
  std::string path;
  std::string sha256;
  uint64_t bytes = 0;
  std::string to_json() const;
  bool operator==(const ChangedAsset&) const = default;
};

struct SyncStatus {
  SyncState status = SyncState::Syncing;
  std::string version;
  UtcDateTime updated_at;
  UtcDateTime last_check_utc;
  std::string manifest_url;
  std::string bundle_sha256;
  std::vector<ChangedAsset> changed_assets;
  uint64_t cached_files = 0;
  std::string app_version;
  std::string remote_app_version;
  bool app_update_available = false;
  std::string remote_app_sha256;
  std::string cache_dir;
  std::optional<std::string> message;

  // Compact JSON, keys in field order, "message" left out when absent.
  std::string to_json() const;
  bool operator==(const SyncStatus&) const = default;
};

// A JSON string literal with the minimal escapes (quote, backslash, \b \t \n
// \f \r, \u00xx for other controls; everything else unchanged as UTF-8).
std::string json_quote(std::string_view text);

}  // namespace tiv_k27_core::sync
