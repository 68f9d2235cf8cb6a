// The main window, the window commands and the periodic sync loop.
#include "startup/main_window.hpp"

#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/publish.hpp"
#include "startup/url_text.hpp"

namespace tiv_k27_app::startup {

namespace asio = boost::asio;

shell::WindowOptions main_window_options(std::string start_url) {
  shell::WindowOptions w;
  w.label = std::string(context::kMainWindowLabel);
  w.title = std::string(kMainWindowTitle);
  w.url = std::move(start_url);
  w.width = 1440;
  w.height = 900;
  w.min_width = 1024;
  w.min_height = 640;
  w.centered = true;
  w.resizable = true;
  w.visible = true;
  return w;
}

shell::JsonText status_json(const SyncStatus& status) { return shell::JsonText::verbatim(status.to_json()); }

namespace {

void emit_status(shell::Shell& shell, const SyncStatus& status) {
  // An emission that fails is dropped; the loop goes on.
  (void)shell.emit(kSyncUpdateEvent, status_json(status));
}

// Period of the loop's timer; an interval beyond what the clock can add is
// treated as "never again" after the boot pass.
std::optional<std::chrono::steady_clock::duration> loop_period(uint64_t seconds) {
  using namespace std::chrono;
  constexpr uint64_t max_seconds =
      static_cast<uint64_t>(duration_cast<std::chrono::seconds>(steady_clock::duration::max()).count() / 4);
  if (seconds > max_seconds) return std::nullopt;
  return duration_cast<steady_clock::duration>(std::chrono::seconds(static_cast<int64_t>(seconds)));
}

}  // namespace

asio::awaitable<void> sync_loop(shell::Shell& shell, std::shared_ptr<SharedAppState> state, uint64_t sync_interval_s) {
  // Each trigger is a named local: g++ 12 may destroy a temporary argument of a
  // co_await expression twice.
  std::string boot_trigger(server::kTriggerBoot);
  const SyncStatus boot = co_await server::run_sync_and_publish(state, std::move(boot_trigger));
  emit_status(shell, boot);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = loop_period(sync_interval_s);
  if (!period) {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // Fixed schedule: the first tick is due now and taken without a pass; each
  // later due time is the previous one plus the period, however late we are,
  // so a long pass is followed at once by the passes it delayed.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    due += *period;
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::string poll_trigger(server::kTriggerPoll);
    const SyncStatus status = co_await server::run_sync_and_publish(state, std::move(poll_trigger));
    emit_status(shell, status);
  }
}

tiv_k27_core::Status setup_main_window(shell::Shell& shell, asio::any_io_executor runtime, std::string start_url,
                                       std::shared_ptr<SharedAppState> state, uint64_t sync_interval_s) {
  if (!parse_url_leniently(start_url)) return tiv_k27_core::fail("valid local server url");
  if (auto created = shell.create_window(main_window_options(std::move(start_url))); !created) {
    return created;
  }
  asio::co_spawn(runtime, sync_loop(shell, std::move(state), sync_interval_s), asio::detached);
  return {};
}

SyncStatus get_sync_status(const SharedAppState& state) { return state.current_status.read(); }

asio::awaitable<SyncStatus> trigger_sync_now(std::shared_ptr<SharedAppState> state) {
  std::string trigger(server::kTriggerWindowCommand);  // a named local, see sync_loop
  co_return co_await server::run_sync_and_publish(std::move(state), std::move(trigger));
}

bool dispatch_command(std::string_view command, std::shared_ptr<SharedAppState> state, asio::any_io_executor runtime,
                      shell::CommandReply reply) {
  // The shell calls this on its own executor, so each body starts there.
  if (command == kGetSyncStatus) {
    reply(status_json(get_sync_status(*state)));
    return true;
  }
  if (command == kTriggerSyncNow) {
    // The pass runs on the runtime, where the engine's HTTP client lives; no
    // thread waits for it. Its completion hands the answer back, so other
    // commands go on while any number of passes are under way.
    asio::co_spawn(runtime, trigger_sync_now(std::move(state)),
                   [reply = std::move(reply)](std::exception_ptr error, SyncStatus status) {
                     if (!error) {
                       reply(status_json(status));
                       return;
                     }
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       reply(tiv_k27_core::fail("trigger_sync_now failed", e.what()));
                     } catch (...) {
                       reply(tiv_k27_core::fail("trigger_sync_now failed"));
                     }
                   });
    return true;
  }
  return false;
}

void register_window_commands(shell::Shell& shell, std::shared_ptr<SharedAppState> state,
                              asio::any_io_executor runtime) {
  for (std::string_view name : {kGetSyncStatus, kTriggerSyncNow}) {
    shell.register_async_command(std::string(name), [name, state, runtime](const nlohmann::json&, shell::CommandReply reply) {
      dispatch_command(name, state, runtime, std::move(reply));
    });
  }
}

}  // namespace tiv_k27_app::startup
