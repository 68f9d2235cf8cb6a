// The main window, the two window commands and the periodic sync loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/shared_state.hpp"
#include "shell/shell.hpp"

namespace tiv_k27_app::startup {

using server::SharedAppState;
using tiv_k27_core::sync::SyncStatus;

inline constexpr std::string_view kMainWindowTitle = "TIV Zadaz K27 \u2014 BRISENOVA";
inline constexpr std::string_view kSyncUpdateEvent = "k27-sync-update";
inline constexpr std::string_view kGetSyncStatus = "get_sync_status";
inline constexpr std::string_view kTriggerSyncNow = "trigger_sync_now";

// The window "main" on the start URL: 1440x900, at least 1024x640, centred,
// resizable, visible.
shell::WindowOptions main_window_options(std::string start_url);

// Opens the window "main" and spawns the sync loop on the runtime.
tiv_k27_core::Status setup_main_window(shell::Shell& shell, boost::asio::any_io_executor runtime,
                                       std::string start_url, std::shared_ptr<SharedAppState> state,
                                       uint64_t sync_interval_s);

// "boot" pass and its event; then a fixed-schedule timer of `sync_interval_s`
// seconds whose first tick is taken at once without a pass; every later tick
// runs a "poll_30s" pass and emits its status. Never ends.
boost::asio::awaitable<void> sync_loop(shell::Shell& shell, std::shared_ptr<SharedAppState> state,
                                       uint64_t sync_interval_s);

// Starts the body of get_sync_status or trigger_sync_now and returns true;
// false for any other name (the shell then rejects the call as not found).
// get_sync_status answers through `reply` at once; trigger_sync_now spawns
// its pass on `runtime` and answers from the pass's completion (on a thread
// of `runtime`), so no thread waits for a pass.
bool dispatch_command(std::string_view command, std::shared_ptr<SharedAppState> state,
                      boost::asio::any_io_executor runtime, shell::CommandReply reply);

// Registers the two window commands with the shell; their bodies start on
// the shell's executor.
void register_window_commands(shell::Shell& shell, std::shared_ptr<SharedAppState> state,
                              boost::asio::any_io_executor runtime);

SyncStatus get_sync_status(const SharedAppState& state);
boost::asio::awaitable<SyncStatus> trigger_sync_now(std::shared_ptr<SharedAppState> state);

// The status as the JSON text that commands answer and events carry: the
// same bytes as GET /api/sync/status (keys in the record's order).
shell::JsonText status_json(const SyncStatus& status);

}  // namespace tiv_k27_app::startup
