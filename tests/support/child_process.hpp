// Test helper: child processes. A program looked up on PATH, an environment
// for a child (this process's, less the display and the program's own
// settings, plus overrides), a temporary HOME with its XDG directories, and a
// child started with posix_spawn whose output goes to files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tiv_k27_test {

using Environment = std::map<std::string, std::string>;
using EnvironmentOverrides = std::map<std::string, std::optional<std::string>>;

// The full path of `name` (searched on PATH unless it holds a '/'), when it
// is an executable file.
std::optional<std::string> find_program(const std::string& name);

// This process's environment without DISPLAY, WAYLAND_DISPLAY, TIV_* and
// XDG_* variables, with `overrides` on top (an empty optional removes the name).
Environment child_environment(const EnvironmentOverrides& overrides);

// HOME at "<root>/home" and XDG_CACHE_HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and
// XDG_STATE_HOME at "<root>/xdg/<kind>", all created; with `runtime_dir` also
// XDG_RUNTIME_DIR at "<root>/runtime" (mode 0700). Overrides for
// child_environment().
EnvironmentOverrides temp_home_environment(const std::filesystem::path& root, bool runtime_dir = false);

// Settings for a run of the application over `root` (temporary HOME, cache
// and an empty seed there, both created) on 127.0.0.1:port, whose manifest
// URL names a port where nothing listens, so every pass ends offline at once.
EnvironmentOverrides offline_app_environment(const std::filesystem::path& root, std::uint16_t port);

// A child process started with posix_spawn in a process group of its own;
// standard input is /dev/null, standard output and error go to "stdout.txt"
// and "stderr.txt" in `output_dir`. The destructor kills a child (and its
// group) that is still running and reaps it.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env,
               const std::filesystem::path& output_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The wait status once the child has ended, within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

}  // namespace tiv_k27_test
