// Replacement of the installed application bundle by the macOS package that the
// remote manifest announces: download, verify, unpack, back up, swap, relaunch.
// The system commands it runs go through one small table (PlatformCommands) so
// that each platform, and each test, can supply its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/error.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace tiv_k27_core::sync {

// The answer of a successful update.
struct AppUpdateResult {
  bool ok = true;
  std::optional<std::string> backup_path;  // absent when nothing was installed
  std::string new_version;
  std::string sha256;  // digest of the downloaded zip, lower-case hex
  std::string message;

  // {"ok":true,"backup_path":null|"…","new_version":"…","sha256":"…","message":"…"}
  std::string to_json() const;
  bool operator==(const AppUpdateResult&) const = default;
};

// How a child process that was waited for ended.
struct ProcessExit {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // exit code when exited
  int signal = 0;      // signal number when not exited
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  // "exit status: 3", or "signal: 9 (SIGKILL)" for a command ended by a signal.
  std::string describe() const;
};

// Starts argv[0] (searched in PATH when it holds no "/") with the other
// elements as its arguments, no shell, stdin from /dev/null, and waits for it.
// Fails with the system's text when it cannot be started.
Result<ProcessExit> run_command(const std::vector<std::string>& argv);

// Starts a command without waiting for it (stdin, stdout and stderr on
// /dev/null; in a session of its own when `new_session`). A background thread
// reaps it when it ends, so no zombie stays behind.
Status spawn_detached(const std::vector<std::string>& argv, bool new_session);

// The system commands of the update. Every entry may be replaced (tests).
struct PlatformCommands {
  // Unpacks `zip` into the existing directory `dest`; macOS: /usr/bin/ditto -xk,
  // elsewhere: unzip.
  std::function<Result<ProcessExit>(const std::filesystem::path& zip, const std::filesystem::path& dest)> unpack;
  // Moves a bundle: /bin/mv from to.
  std::function<Result<ProcessExit>(const std::filesystem::path& from, const std::filesystem::path& to)> move;
  // Clears the download quarantine of the installed bundle; empty where the
  // platform has none. Its outcome is ignored.
  std::function<void(const std::filesystem::path& bundle)> clear_quarantine;
  // Starts the new bundle without waiting for it; failures are ignored.
  std::function<void(const std::filesystem::path& bundle)> relaunch;

  // The table of the platform this program was built for.
  static PlatformCommands system();
};

// The program the Linux relaunch starts inside a bundle: Contents/MacOS/
// "tiv-yacht-k27-app" when present, else the first regular file there (name
// order); nothing when there is none.
std::optional<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle);

// Settings of the updater; the defaults are the program's own values.
struct UpdaterOptions {
  std::string user_agent = "TIV-Zadaz-K27-Updater/3.0";
  // Whole-request limit of the archive download.
  std::chrono::milliseconds total_timeout{180000};
  PlatformCommands commands = PlatformCommands::system();
};

// The engine's self-update: installs the manifest's macOS package at
// `app_bundle` (backing the installed copy up into "backups" beside the cache
// directory), writes the cache's ".installed_mac_sha256" marker and, when
// `relaunch`, starts the new copy. Steps run in order and stop at the first
// failure, whose one-line text is the error. Updates in one process run one at
// a time: a second call waits (without holding a thread) for the first to end.
boost::asio::awaitable<Result<AppUpdateResult>> apply_mac_update(const K27SyncEngine& engine,
                                                                 const manifest::K27Manifest& manifest,
                                                                 std::filesystem::path app_bundle, bool relaunch,
                                                                 UpdaterOptions options);
// The same with the program's own updater settings (UpdaterOptions{}).
boost::asio::awaitable<Result<AppUpdateResult>> apply_mac_update(const K27SyncEngine& engine,
                                                                 const manifest::K27Manifest& manifest,
                                                                 std::filesystem::path app_bundle, bool relaunch);

// The sync-log line of a successful update:
// {"ts":"…+00:00","event":"app_self_update","ok":true,"version":"…","sha256":"…"}
std::string app_self_update_log_line(const UtcDateTime& ts, const AppUpdateResult& result);

}  // namespace tiv_k27_core::sync
