// The one state shared by the window commands, the sync loop and the local
// server: the sync engine, the sync log path, the installed bundle path, the
// status broadcast, the proxy client and the current sync status, plus the
// server's fixed settings. Built once at start-up and shared through
// std::shared_ptr; only the current status changes after construction.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <tiv_k27/build_settings.hpp>

#include "server/status_broadcast.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/error.hpp"
#include "tiv_k27_core/http_client.hpp"
#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_app::server {

using tiv_k27_core::Result;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_core::sync::SyncStatus;

// Labels naming what started a sync pass; written into the pass line.
inline constexpr std::string_view kTriggerBoot = "boot";
inline constexpr std::string_view kTriggerPoll = "poll_30s";
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerWindowCommand = "window_command";

// Fixed settings of the server. The defaults are the program's own values;
// tests pass a loopback origin and short limits.
struct ServerSettings {
  // Upstream of the proxied paths: the maker's site origin, no trailing slash.
  std::string proxy_origin = tiv_k27::kSiteOrigin;
  // Limits of the proxy client (applied by make_proxy_client).
  std::chrono::milliseconds proxy_connect_timeout{5000};
  std::chrono::milliseconds proxy_total_timeout{10000};
  // Limit of one proxied exchange; replaces the whole-request limit.
  std::chrono::milliseconds proxy_request_timeout{6000};
  // Period of the event stream's keep-alive comment.
  std::chrono::milliseconds sse_keepalive_period{15000};
  // Origins besides the server's own and the proxy origin that may POST the
  // two action routes (the window shell's own scheme, the site origin).
  std::vector<std::string> trusted_origins;
};

// The current status behind a reader-writer lock that is held only while
// the value is copied out or replaced, never across a wait.
class StatusCell {
 public:
  explicit StatusCell(SyncStatus initial) : value_(std::move(initial)) {}
  SyncStatus read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // The previous value is destroyed with `next`, after the lock is released.
  void replace(SyncStatus next) {
    std::unique_lock lock(mutex_);
    std::swap(value_, next);
  }

 private:
  mutable std::shared_mutex mutex_;
  SyncStatus value_;
};

struct SharedAppState {
  SharedAppState(K27SyncEngine engine, std::filesystem::path log_path, std::filesystem::path app_bundle,
                 SyncStatus initial_status, std::shared_ptr<tiv_k27_core::http::HttpClient> proxy_client,
                 ServerSettings settings = {});
  SharedAppState(const SharedAppState&) = delete;
  SharedAppState& operator=(const SharedAppState&) = delete;

  const K27SyncEngine engine;
  const std::filesystem::path log_path;
  const std::filesystem::path app_bundle;
  // Sending end; capacity 64. Nobody is subscribed until an event stream opens.
  const StatusBroadcast status_broadcast;
  const std::shared_ptr<tiv_k27_core::http::HttpClient> proxy_client;
  StatusCell current_status;
  const ServerSettings settings;
};

// The proxy client: User-Agent "<product token>/<app_version>", the connect
// and whole-request limits of `settings`, every other setting the client's default.
Result<std::shared_ptr<tiv_k27_core::http::HttpClient>> make_proxy_client(boost::asio::any_io_executor executor,
                                                                          const std::string& app_version,
                                                                          const ServerSettings& settings = {});

}  // namespace tiv_k27_app::server
