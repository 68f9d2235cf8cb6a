// Sync log writer and the pass line.
#include "server/sync_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "server/shared_state.hpp"
#include "tiv_k27_core/datetime.hpp"

namespace tiv_k27_app::server {

using tiv_k27_core::sync::json_quote;

void append_sync_log(const SharedAppState& state, std::string_view line) { append_sync_log_to(state.log_path, line); }

void append_sync_log_to(const std::filesystem::path& log_path, std::string_view line) {
  if (log_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(log_path.parent_path(), ec);  // failure shows up at open
  }
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  // One write per line: with O_APPEND the kernel places it at the end in one
  // piece. A short write (disk full) is not completed, like any write failure.
  ssize_t n;
  do {
    n = ::write(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

std::string sync_log_entry(const tiv_k27_core::sync::SyncStatus& status, std::string_view trigger) {
  std::string out;
  out.reserve(256);
  out += "{\"app_update_available\":";
  out += status.app_update_available ? "true" : "false";
  out += ",\"changed\":[";
  for (std::size_t i = 0; i < status.changed_assets.size(); ++i) {
    if (i) out += ',';
    out += json_quote(status.changed_assets[i].path);
  }
  out += "],\"changed_count\":";
  out += std::to_string(status.changed_assets.size());
  out += ",\"message\":";
  out += status.message ? json_quote(*status.message) : std::string("null");
  out += ",\"status\":";
  out += tiv_k27_core::sync::sync_state_to_json(status.status);
  out += ",\"trigger\":";
  out += json_quote(trigger);
  out += ",\"ts\":";
  out += json_quote(tiv_k27_core::format_rfc3339_z(status.last_check_utc));
  out += ",\"version\":";
  out += json_quote(status.version);
  out += '}';
  return out;
}

}  // namespace tiv_k27_app::server
