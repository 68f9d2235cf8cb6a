// The JSON text of the sync status: compact, keys in field order, and the
// string escapes shared with the manifest writer.
#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_core::sync {

// Builds the JSON text of a sync status by appending to one string, without a JSON library.
// SyncStatus::to_json writes its keys in a fixed order, calling sync_state_to_json for the state
// and ChangedAsset::to_json for each array element. Text fields go through json_quote, which adds
// both the quotes and the escapes; the state names contain nothing to escape, so they are wrapped
// in plain quotes.
std::string_view sync_state_name(SyncState s) {
  switch (s) {
    case SyncState::Synced:
      return "synced";
    case SyncState::Syncing:
      return "syncing";
    case SyncState::Updated:
      return "updated";
    case SyncState::Offline:
      return "offline";
  }
  // Reached only when s matches none of the cases above; such a value reads as offline.
  return "offline";
}

std::string sync_state_to_json(SyncState s) {
  std::string out = "\"";
  out += sync_state_name(s);
  out += '"';
  return out;
}

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Plain char may be signed: without the cast, a UTF-8 byte such as 0xC3 could turn negative
    // and pass the c < 0x20 test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string ChangedAsset::to_json() const {
  std::string out = "{\"path\":";
  out += json_quote(path);
  out += ",\"sha256\":";
  out += json_quote(sha256);
  out += ",\"bytes\":";
  out += std::to_string(bytes);
  out += '}';
  return out;
}

std::string SyncStatus::to_json() const {
  std::string out;
  out.reserve(512 + changed_assets.size() * 128);
  out += "{\"status\":";
  out += sync_state_to_json(status);
  out += ",\"version\":";
  out += json_quote(version);
  out += ",\"updated_at\":";
  out += json_quote(format_rfc3339_z(updated_at));
  out += ",\"last_check_utc\":";
  out += json_quote(format_rfc3339_z(last_check_utc));
  out += ",\"manifest_url\":";
  out += json_quote(manifest_url);
  out += ",\"bundle_sha256\":";
  out += json_quote(bundle_sha256);
  out += ",\"changed_assets\":[";
  for (size_t i = 0; i < changed_assets.size(); ++i) {
    if (i != 0) out += ',';
    out += changed_assets[i].to_json();
  }
  out += "],\"cached_files\":";
  out += std::to_string(cached_files);
  out += ",\"app_version\":";
  out += json_quote(app_version);
  out += ",\"remote_app_version\":";
  out += json_quote(remote_app_version);
  out += ",\"app_update_available\":";
  out += app_update_available ? "true" : "false";
  out += ",\"remote_app_sha256\":";
  out += json_quote(remote_app_sha256);
  out += ",\"cache_dir\":";
  out += json_quote(cache_dir);
  // Without a message the key is left out altogether, not written as null.
  if (message) {
    out += ",\"message\":";
    out += json_quote(*message);
  }
  out += '}';
  return out;
}

}  // namespace tiv_k27_core::sync
