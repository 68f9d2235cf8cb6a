// Process start-up, in a fixed order on the main thread: runtime, settings,
// engine, shared state, server (blocking until it has its address), boot
// line, deck and start URL, application context, then the window shell.
#include "startup/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "context/app_context.hpp"
#include "server/transport.hpp"
#include "server/shared_state.hpp"
#include "server/sync_log.hpp"
#include "shell/shell.hpp"
#include "startup/main_window.hpp"
#include "startup/settings.hpp"
#include "tiv_k27/build_settings.hpp"
#include "tiv_k27_core/allowed_cpus.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::startup {

namespace asio = boost::asio;
using tiv_k27_core::UtcDateTime;
using tiv_k27_core::sync::json_quote;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_core::sync::SyncState;
using tiv_k27_core::sync::SyncStatus;

SyncStatus initial_status(const K27SyncEngine& engine, const UtcDateTime& now) {
  SyncStatus s;
  s.status = SyncState::Syncing;
  auto cached = engine.local_manifest();
  s.version = cached ? cached->version : "k27-seed";
  s.updated_at = now;
  s.last_check_utc = now;
  s.manifest_url = engine.manifest_url;
  s.bundle_sha256 = "";
  s.cached_files = 0;
  s.app_version = engine.app_version;
  s.remote_app_version = engine.app_version;
  s.app_update_available = false;
  s.remote_app_sha256 = "";
  s.cache_dir = tiv_k27_core::sync::path_display(engine.cache_dir);
  s.message = "initialisation";
  return s;
}

std::string boot_line(const UtcDateTime& now, std::string_view addr, std::string_view cache_dir,
                      uint64_t sync_interval_s) {
  // Values are JSON-escaped so that a cache path holding a quote or a
  // backslash still gives a valid line; ordinary values are unchanged.
  std::string line = "{\"ts\":";
  line += json_quote(tiv_k27_core::format_rfc3339_offset(now));
  line += ",\"event\":\"app_boot\",\"addr\":";
  line += json_quote(std::string("http://") + std::string(addr));
  line += ",\"cache_dir\":";
  line += json_quote(cache_dir);
  line += ",\"sync_interval_s\":";
  line += std::to_string(sync_interval_s);
  line += "}";
  return line;
}

namespace {

[[noreturn]] void fatal(std::string_view step, std::string_view description) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(step.size()), step.data(), static_cast<int>(description.size()),
               description.data());
  std::fflush(stderr);
  std::_Exit(101);
}

// The asynchronous runtime: one io_context run by a pool of worker threads.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;

  Runtime() {
    // One worker per CPU the process may use (at least two, so a blocking
    // file step of a pass never holds up every other task).
    const unsigned n = std::max(2u, tiv_k27_core::allowed_cpu_count());
    try {
      for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { io.run(); });
    } catch (...) {
      // Threads already started must be joined before the exception leaves,
      // or their destruction would end the process without the fatal message.
      stop();
      throw;
    }
  }
  ~Runtime() { stop(); }
  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
  }
};

}  // namespace

int run_main(std::vector<std::string> args) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    fatal("failed to create the asynchronous runtime", e.what());
  }
  auto executor = runtime->io.get_executor();

  const auto cache_root = tiv_k27_core::sync::default_cache_dir();
  const auto executable = current_executable_path();
  const auto seed_dir = choose_seed_dir(executable);
  const std::string manifest_url = tiv_k27_core::manifest::default_manifest_url();
  const uint64_t sync_interval_s = sync_interval_from_env();
  const auto port = port_from_env();

  auto engine = K27SyncEngine::new_(executor, manifest_url, cache_root, seed_dir, tiv_k27::kAppVersion, std::nullopt);
  if (!engine) fatal("K27SyncEngine init", engine.error().message);

  const UtcDateTime started = tiv_k27_core::utc_now();
  SyncStatus initial = initial_status(*engine, started);

  server::ServerSettings settings;
  settings.trusted_origins = {std::string(shell::kAppOrigin), std::string(tiv_k27::kSiteOrigin)};
  auto proxy_client = server::make_proxy_client(executor, tiv_k27::kAppVersion, settings);
  if (!proxy_client) fatal("proxy http client", proxy_client.error().message);

  auto state = std::make_shared<server::SharedAppState>(std::move(*engine), sync_log_path(),
                                                        installed_bundle_path(executable), std::move(initial),
                                                        std::move(*proxy_client), std::move(settings));

  auto bound = server::start_asset_server_blocking(executor, state, port);
  if (!bound) fatal("failed to bind the local asset server", bound.error().message);
  const std::string addr = server::address_text(*bound);

  server::append_sync_log(*state, boot_line(tiv_k27_core::utc_now(), addr,
                                            tiv_k27_core::sync::path_display(state->engine.cache_dir),
                                            sync_interval_s));

  const std::string deck = choose_deck(args);
  std::string url = start_url(addr, deck);

  context::AppContext ctx = context::build_app_context_on_large_stack();
  std::unique_ptr<shell::Shell> app = shell::make_shell(std::move(ctx));
  app->allow_origin("http://" + addr);
  register_window_commands(*app, state, executor);
  app->set_setup([executor, url = std::move(url), state, sync_interval_s](shell::Shell& s) mutable {
    return setup_main_window(s, executor, std::move(url), std::move(state), sync_interval_s);
  });
  // The shell's run takes over the main thread and ends the process with
  // the loop's exit code; nothing of start-up runs after it.
  app->run();
}

}  // namespace tiv_k27_app::startup
