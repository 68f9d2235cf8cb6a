// Shared pieces of the local server's tests: a shared state over a temporary
// cache (and optional seed) with the content site as manifest host and proxy
// origin, a running server, a raw-socket client for framing checks and a
// content manifest builder; the blocking HTTP client of tests/support under
// this suite's names.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "server/shared_state.hpp"
#include "server/transport.hpp"
#include "support/content_site.hpp"
#include "support/io_pool.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_stream.hpp"
#include "support/manifest_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/datetime.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace server_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tiv_k27_app::server::ServerSettings;
using tiv_k27_app::server::SharedAppState;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_core::sync::SyncState;
using tiv_k27_core::sync::SyncStatus;
using tiv_k27_test::ContentSite;
using tiv_k27_test::HeaderList;
using tiv_k27_test::http_get;
using tiv_k27_test::http_request;
using tiv_k27_test::HttpResult;
using tiv_k27_test::IoPool;
using tiv_k27_test::read_file_bytes;
using tiv_k27_test::Route;
using tiv_k27_test::TempDir;
using tiv_k27_test::wait_until;
using tiv_k27_test::write_file_bytes;

inline constexpr const char* kTestAppVersion = "3.0.0-test";

// The status start-up stores before the first pass.
inline SyncStatus initial_status(const K27SyncEngine& engine) {
  SyncStatus s;
  s.status = SyncState::Syncing;
  s.version = "k27-seed";
  s.updated_at = tiv_k27_core::UtcDateTime{2026, 3, 4, 5, 6, 7, 250000000};
  s.last_check_utc = s.updated_at;
  s.manifest_url = engine.manifest_url;
  s.app_version = engine.app_version;
  s.remote_app_version = engine.app_version;
  s.cache_dir = tiv_k27_core::sync::path_display(engine.cache_dir);
  s.message = "initialisation";
  return s;
}

// A manifest document with the given web assets (path -> bytes), each served
// by `site` under "/assets/<path>"; the other sections are empty.
inline std::string manifest_json(tiv_k27_test::ContentSite& site,
                                 const std::vector<std::pair<std::string, std::string>>& web_assets,
                                 const std::string& version = "k27-2026.03") {
  return tiv_k27_test::site_manifest(site, web_assets, version, kTestAppVersion, "x").dump();
}

inline constexpr const char* kManifestPath = "/k27/manifest.json";

// Serves manifest_json(site, web_assets) as the content site's manifest.
inline void serve_manifest(ContentSite& site, const std::vector<std::pair<std::string, std::string>>& web_assets = {}) {
  site.set_route(kManifestPath, Route::ok(manifest_json(site, web_assets), "application/json"));
}

struct StateOptions {
  std::string manifest_url;  // empty: the content site's /k27/manifest.json
  bool with_seed = false;
  ServerSettings settings;
  // Upstream of the proxied paths; by default the content site's origin.
  std::optional<std::string> proxy_origin;
  std::optional<fs::path> log_path;
};

// A shared state over a temporary cache (cache/, seed/ and logs/ under one
// temporary directory) with short client limits.
class StateFixture {
 public:
  explicit StateFixture(tiv_k27_test::IoPool& pool, tiv_k27_test::ContentSite& site, StateOptions options = {})
      : dir_("h6-server") {
    fs::create_directories(seed_dir());
    tiv_k27_core::http::ClientOptions client;
    client.user_agent = std::string("TIV-Zadaz-K27/") + kTestAppVersion;
    client.connect_timeout = 2s;
    client.total_timeout = 5s;
    const std::string manifest_url =
        options.manifest_url.empty() ? site.url(kManifestPath) : options.manifest_url;
    auto engine = K27SyncEngine::new_(pool.executor(), manifest_url, cache_dir(),
                                      options.with_seed ? std::optional<fs::path>(seed_dir()) : std::nullopt,
                                      kTestAppVersion, std::nullopt, client);
    if (!engine) throw std::runtime_error("engine: " + engine.error().message);
    ServerSettings settings = options.settings;
    settings.proxy_origin = options.proxy_origin.value_or(site.origin());
    auto proxy = tiv_k27_app::server::make_proxy_client(pool.executor(), kTestAppVersion, settings);
    if (!proxy) throw std::runtime_error("proxy client: " + proxy.error().message);
    initial_ = initial_status(*engine);
    log_path_ = options.log_path.value_or(dir_.path() / "logs" / "sync.log");
    state = std::make_shared<SharedAppState>(std::move(*engine), log_path_, dir_.path() / "Applications" / "T.app",
                                             initial_, *proxy, std::move(settings));
  }

  fs::path cache_dir() const { return dir_.path() / "cache"; }
  fs::path seed_dir() const { return dir_.path() / "seed"; }
  const fs::path& log_path() const { return log_path_; }
  const SyncStatus& initial() const { return initial_; }
  const fs::path& root() const { return dir_.path(); }

  std::shared_ptr<SharedAppState> state;

 private:
  tiv_k27_test::TempDir dir_;
  SyncStatus initial_;
  fs::path log_path_;
};

// Starts the server of `state` on a system-chosen port and gives the port.
inline uint16_t start_server(tiv_k27_test::IoPool& pool, std::shared_ptr<SharedAppState> state) {
  auto bound = pool.run(tiv_k27_app::server::start_asset_server(std::move(state), std::nullopt), 10s);
  if (!bound) throw std::runtime_error("bind: " + bound.error().message);
  return bound->port();
}

// Base of the tests that talk to a running server: a pool, the content site
// and, once made, the state over it and the server's port.
class ServerTest : public ::testing::Test {
 protected:
  // Serves the manifest with `web_assets` and builds the state with `options`.
  void make_state(StateOptions options = {}, const std::vector<std::pair<std::string, std::string>>& web_assets = {}) {
    serve_manifest(site_, web_assets);
    fx_ = std::make_unique<StateFixture>(pool_, site_, std::move(options));
  }
  // The same, then starts the state's server on a system-chosen port.
  void start_state(StateOptions options = {}, const std::vector<std::pair<std::string, std::string>>& web_assets = {}) {
    make_state(std::move(options), web_assets);
    port_ = start_server(pool_, fx_->state);
  }

  IoPool pool_{4};
  ContentSite site_;
  std::unique_ptr<StateFixture> fx_;
  uint16_t port_ = 0;
};

// A plain TCP client for checks of the bytes on the wire.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(port) {}
  void send(const std::string& bytes) { socket_.send_all(bytes); }
  // Reads until `done(received)` holds, the peer closes or `limit` has passed;
  // gives everything received so far.
  std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(received_) && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      char buf[8192];
      std::optional<std::size_t> n;
      try {
        n = socket_.receive_some(buf, sizeof buf, left);
      } catch (const std::system_error&) {
        n = 0;  // a reset ends the stream like a close
      }
      if (!n) break;
      if (*n == 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, *n);
    }
    return received_;
  }
  // True when the peer closes the connection within `limit`.
  bool wait_closed(std::chrono::milliseconds limit) {
    read_until([](const std::string&) { return false; }, limit);
    return closed_;
  }
  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }
  void close() { socket_.close(); }
  // Ends the sending direction only: the server sees the end of the stream
  // and can still answer.
  void shutdown_send() { ::shutdown(socket_.native_handle(), SHUT_WR); }

 private:
  tiv_k27_test::LoopbackStream socket_;
  std::string received_;
  bool closed_ = false;
};

// The head of a raw answer (up to the blank line) and what follows.
inline std::pair<std::string, std::string> split_head(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, {}};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

// Header lines of a raw head: name as written and value.
inline HeaderList head_fields(const std::string& head) {
  HeaderList out;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const auto next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.emplace_back(line.substr(0, colon), value);
    }
    pos = next;
  }
  return out;
}

// Decodes the complete chunks of a chunked body; `finished` tells whether the
// last chunk has been seen.
inline std::string decode_chunks(const std::string& body, bool* finished = nullptr) {
  std::string out;
  std::size_t pos = 0;
  if (finished) *finished = false;
  for (;;) {
    const auto line_end = body.find("\r\n", pos);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(body.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0) {
      if (finished) *finished = true;
      break;
    }
    if (body.size() < line_end + 2 + size + 2) break;
    out += body.substr(line_end + 2, size);
    pos = line_end + 2 + size + 2;
  }
  return out;
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

}  // namespace server_test
