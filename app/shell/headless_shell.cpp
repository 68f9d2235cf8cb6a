// The headless backend of the window shell: no display and no window. The
// setup step runs, windows are recorded without being shown, commands and
// events work in-process, and the loop waits until SIGINT or SIGTERM (exit
// status 0) or until quit is called.
//
// With TIV_K27_HEADLESS_RECORD naming a file, what a window would have been
// given is appended to it, one JSON line each: a created window as
// {"window":label,"title":…,"url":…} and an event sent to the pages as
// {"event":name,"payload":<the payload's JSON text as it stands>}. Nothing is
// written to the console.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "server/sync_log.hpp"
#include "shell/shell.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::shell {
namespace {

// Write end of the running loop's wake-up pipe, for the signal handler.
std::atomic<int> g_signal_wake_fd{-1};

// Runs in signal context, so it does no more than an atomic load and a write(), which is
// async-signal-safe. The 0 it writes is what wait_for_stop returns as the exit status.
void on_stop_signal(int) {
  const int fd = g_signal_wake_fd.load();
  if (fd >= 0) {
    const int code = 0;
    [[maybe_unused]] ssize_t n = ::write(fd, &code, sizeof code);
  }
}

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(context::AppContext ctx) : Shell(std::move(ctx)) {
    if (auto record = tiv_k27_core::sync::env_utf8("TIV_K27_HEADLESS_RECORD"); record && !record->empty()) {
      record_path_ = std::filesystem::path(*record);
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      wake_error_ = errno;
      wake_[0] = wake_[1] = -1;
    } else {
      ::fcntl(wake_[1], F_SETFL, ::fcntl(wake_[1], F_GETFL) | O_NONBLOCK);
    }
  }

  ~HeadlessShell() override {
    // Command bodies may still call quit, so they must finish before the pipe is closed.
    shutdown_executor();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::string_view backend() const override { return "headless"; }

  Status create_window(const WindowOptions& options) override {
    if (options.label.empty()) return tiv_k27_core::fail("a window needs a label");
    if (options.url.empty()) return tiv_k27_core::fail("window " + options.label + " needs a URL");
    {
      std::lock_guard lock(mutex_);
      if (!windows_.emplace(options.label, options).second) {
        return tiv_k27_core::fail("a window labelled " + options.label + " already exists");
      }
    }
    nlohmann::ordered_json line;
    line["window"] = options.label;
    line["title"] = options.title;
    line["url"] = options.url;
    record(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return {};
  }

  void quit(int exit_code) override {
    if (wake_[1] >= 0) {
      // The code stays in the pipe until it is read, so a quit during the setup step ends the loop
      // as soon as it starts to wait. Of several codes, the first one written wins.
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &exit_code, sizeof exit_code);
    }
  }

  int run_loop() override {
    if (wake_[0] < 0) {
      // Without its wake-up pipe the loop could never be stopped: running
      // the application failed (e.g. every descriptor is taken).
      std::fprintf(stderr, "error while running the application: %s\n", std::strerror(wake_error_));
      std::fflush(stderr);
      return kSetupFailedExitCode;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction old_int {}, old_term {};
    g_signal_wake_fd.store(wake_[1]);
    ::sigaction(SIGINT, &action, &old_int);
    ::sigaction(SIGTERM, &action, &old_term);

    int code = kSetupFailedExitCode;
    if (run_setup_step()) code = wait_for_stop();

    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    g_signal_wake_fd.store(-1);
    return code;
  }

 protected:
  void run_core_command(const std::string& command, const nlohmann::json&, const Caller& caller,
                        CommandReply reply) override {
    std::lock_guard lock(mutex_);
    if (command == "window.list_windows") {
      nlohmann::json labels = nlohmann::json::array();
      for (const auto& [label, options] : windows_) labels.push_back(label);
      reply(labels);
      return;
    }
    const bool window_command = command.starts_with("window.");
    // For a name outside "window." this may be end(); such a name falls through to the last
    // branch, which does not touch `it`.
    auto it = windows_.find(caller.window_label);
    if (window_command && it == windows_.end()) {
      reply(tiv_k27_core::fail("window " + caller.window_label + " not found"));
      return;
    }
    if (command == "window.get_title") {
      reply(nlohmann::json(it->second.title));
    } else if (command == "window.get_inner_size") {
      reply(nlohmann::json{{"width", it->second.width}, {"height", it->second.height}});
    } else if (command == "window.is_visible") {
      reply(nlohmann::json(false));  // nothing is ever shown
    } else if (command == "window.is_resizable") {
      reply(nlohmann::json(it->second.resizable));
    } else {
      reply(tiv_k27_core::fail("command " + command + " is not supported by the headless shell"));
    }
  }

  // No pages; the record, when asked for, shows what they would have got.
  void deliver_to_pages(const std::string& event, const std::string& payload_json) override {
    if (!record_path_) return;
    record("{\"event\":" + nlohmann::json(event).dump() + ",\"payload\":" + payload_json + "}");
  }

 private:
  int wait_for_stop() {
    for (;;) {
      pollfd pfd{wake_[0], POLLIN, 0};
      const int ready = ::poll(&pfd, 1, -1);
      if (ready < 0) {
        // poll is not restarted after a handler, even with SA_RESTART; the next round finds the
        // code that the handler wrote.
        if (errno == EINTR) continue;
        return 1;
      }
      int code = 0;
      const ssize_t n = ::read(wake_[0], &code, sizeof code);
      // Writes this small are atomic on a pipe, so codes from several threads never mix.
      if (n == static_cast<ssize_t>(sizeof code)) return code;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
    }
  }

  // One line, appended in one write; errors are ignored.
  void record(const std::string& line) const {
    if (record_path_) server::append_sync_log_to(*record_path_, line);
  }

  std::optional<std::filesystem::path> record_path_;
  int wake_[2] = {-1, -1};
  int wake_error_ = 0;
  // Guards windows_; the base class has a private mutex of its own for its registries.
  std::mutex mutex_;
  std::map<std::string, WindowOptions> windows_;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell(context::AppContext ctx) {
  return std::make_unique<HeadlessShell>(std::move(ctx));
}

}  // namespace tiv_k27_app::shell
