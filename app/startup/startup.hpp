// Process start-up: runtime, settings, engine, shared state, server, boot
// line, deck and start URL, then the hand-over to the window shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tiv_k27_core/datetime.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_app::startup {

// The status every reader sees until the first pass ends: "syncing",
// "initialisation", version from the cached manifest or "k27-seed".
tiv_k27_core::sync::SyncStatus initial_status(const tiv_k27_core::sync::K27SyncEngine& engine,
                                              const tiv_k27_core::UtcDateTime& now);

// {"ts":…,"event":"app_boot","addr":"http://…","cache_dir":…,"sync_interval_s":N}
// with ts in the "+00:00" form; the texts are JSON-escaped.
std::string boot_line(const tiv_k27_core::UtcDateTime& now, std::string_view addr, std::string_view cache_dir,
                      uint64_t sync_interval_s);

// The whole start-up; returns only when the window shell's run returns.
int run_main(std::vector<std::string> args);

}  // namespace tiv_k27_app::startup
