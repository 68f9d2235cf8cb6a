// The window shell layer: one narrow interface between the program and the
// platform's windows and web views, with a WebKitGTK backend and a headless
// backend behind it. Nothing of a GUI toolkit appears here, so that another
// platform backend can be added beside the existing ones.
//
// What the shell offers:
// - windows created from a label, a title, sizes and an external URL;
// - named commands that pages call through the page-side bridge
//   (`window.tivShell.invoke(command, args)`, a promise of the JSON answer),
//   whose bodies run on the shell's own executor (a small thread pool that is
//   neither the main thread nor the asynchronous runtime's worker threads);
// - named events with a JSON payload sent to the pages
//   (`window.tivShell.listen(event, callback)`) and to in-process listeners;
// - the built-in start page served on the application's own scheme;
// - a few core commands of its own, each call checked against the
//   application context's permission tables;
// - a run that takes over the main thread and ends the process with the
//   loop's exit code.
//
// The page-side bridge (WebKitGTK backend), defined in every top-level page of
// the window "main":
//   window.tivShell.invoke(command, args)  -> Promise of the JSON answer; it
//       rejects with an Error whose message is the shell's error text;
//   window.tivShell.listen(event, callback) -> a function that stops listening;
//       the callback receives {event, payload}.
// Only pages whose top-level origin is kAppOrigin or an allowed origin (see
// allow_origin) may call; other pages, frames of another origin and other
// windows are refused, and events are delivered only to allowed pages.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "tiv_k27_core/error.hpp"

namespace tiv_k27_app::shell {

using tiv_k27_core::Error;
using tiv_k27_core::Result;
using tiv_k27_core::Status;

// The application's own scheme. Pages served on it have the origin
// kAppOrigin; the local server accepts that origin on its state-changing
// routes, and the bridge is always granted to it.
inline constexpr std::string_view kAppScheme = "tivk27app";
inline constexpr std::string_view kAppOrigin = "tivk27app://localhost";
inline constexpr std::string_view kStartPageUrl = "tivk27app://localhost/index.html";

// Name of the page-side bridge object (window.tivShell) and of the script
// message handler behind it.
inline constexpr std::string_view kBridgeName = "tivShell";

// Exit status of the run when the setup step fails (the failure is fatal).
inline constexpr int kSetupFailedExitCode = 101;

struct WindowOptions {
  std::string label;  // unique among the shell's windows, for example "main"
  std::string title;
  std::string url;    // external URL (http://127.0.0.1:PORT/...) or one on kAppScheme
  int width = 800;    // inner size, logical units
  int height = 600;
  int min_width = 0;  // minimum inner size; 0 = none
  int min_height = 0;
  bool centered = false;
  bool resizable = true;
  bool visible = true;
};

// Who makes a call: the window and whether its page counts as the
// application's own content (the pages of kAppOrigin and of the allowed
// origins do; see Shell::allow_origin).
struct Caller {
  std::string window_label{context::kMainWindowLabel};
  bool content_is_local = true;
};

// A JSON document kept as its text: answers and event payloads reach the
// pages byte for byte, so an object's keys keep the order they were written
// in (a parsed nlohmann::json value would sort them). The page side reads the
// text with JSON.parse, which keeps that order too.
class JsonText {
 public:
  JsonText() = default;  // null
  // The compact text of `value`; throws nlohmann::json::type_error when a
  // string in it is not UTF-8.
  JsonText(const nlohmann::json& value);  // NOLINT(google-explicit-constructor): any JSON value is an answer
  // `text` as it stands; it must be one JSON value.
  static JsonText verbatim(std::string text);

  const std::string& text() const { return text_; }
  // The parsed value (keys sorted); a discarded value when the text is not JSON.
  nlohmann::json value() const;

  friend bool operator==(const JsonText& a, const JsonText& b) { return a.text_ == b.text_; }
  friend bool operator==(const JsonText& a, const nlohmann::json& b) { return a.value() == b; }

 private:
  std::string text_ = "null";
};

std::ostream& operator<<(std::ostream& out, const JsonText& json);

// Answer of a command: JSON text, or an error whose message is what the
// calling page sees.
using CommandResult = Result<JsonText>;

// Hands a command's answer back. Callable from any thread; only the first
// call counts. If every copy is dropped without a call, the caller gets the
// error "command <name> gave no answer".
using CommandReply = std::function<void(CommandResult)>;

// A command body that answers when it returns.
using CommandHandler = std::function<CommandResult(const nlohmann::json& args)>;
// A command body that answers later, through `reply`, from any thread.
using AsyncCommandHandler = std::function<void(const nlohmann::json& args, CommandReply reply)>;

using EventListener = std::function<void(std::string_view event, const JsonText& payload)>;

class Shell;
// Run once on the main thread when the shell is ready, before the loop runs;
// an error is fatal (the run ends with kSetupFailedExitCode).
using SetupStep = std::function<Status(Shell&)>;

// Event names: non-empty, ASCII letters, digits and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

class Shell {
 public:
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // "webkitgtk" or "headless".
  virtual std::string_view backend() const = 0;

  const context::AppContext& context() const { return ctx_; }

  // ---- configuration, before run_loop ----------------------------------

  // Registers (or replaces) an application command. Its body runs on the
  // shell's executor; several calls may run at the same time.
  void register_command(std::string name, CommandHandler handler);
  void register_async_command(std::string name, AsyncCommandHandler handler);

  // Adds an origin ("http://127.0.0.1:8080") whose pages get the bridge and
  // count as the application's own content, besides kAppOrigin. Call it
  // before creating windows: a window's bridge script carries the list of
  // the moment the window was created.
  void allow_origin(std::string origin);
  // kAppOrigin and every allowed origin, normalised (lower-case scheme and host).
  std::vector<std::string> allowed_origins() const;
  // True when `origin` (as "scheme://host[:port]") is one of them.
  bool is_allowed_origin(std::string_view origin) const;

  void set_setup(SetupStep step);

  // ---- main thread, from the setup step on -----------------------------

  // Creates a window. Fails when the label is taken or the URL is empty (or,
  // with WebKitGTK, when called off the main thread). The icons come from
  // the context: the 32x32 window icon and the application icon (icns).
  virtual Status create_window(const WindowOptions& options) = 0;

  // ---- any thread -----------------------------------------------------

  // Sends an event to every page that listens for it (in windows whose page
  // has the bridge) and to every in-process listener of that name, which is
  // called on the emitting thread. Fails only for an invalid name or a
  // payload that cannot be written as JSON. The JsonText form sends the text
  // as it stands (a record whose key order matters).
  Status emit(std::string_view event, const nlohmann::json& payload);
  Status emit(std::string_view event, const JsonText& payload);

  // In-process listeners (the headless backend has no page; tests and the
  // program follow events this way). Returns an id for unlisten.
  std::uint64_t listen(std::string event, EventListener listener);
  void unlisten(std::uint64_t id);

  // Calls a command as a page of `caller` would through the bridge:
  // application commands run on the executor; core commands of the shell
  // are checked against the permission tables first; any other name is
  // rejected with "command <name> not found".
  void invoke(std::string_view command, nlohmann::json args, CommandReply reply, Caller caller = {});
  std::future<CommandResult> invoke(std::string_view command, nlohmann::json args, Caller caller = {});

  // True on a thread of the shell's executor.
  bool on_executor() const;

  // Ends the loop; run_loop then returns `exit_code`.
  virtual void quit(int exit_code) = 0;

  // ---- the run, on the main thread ---------------------------------------

  // Runs the setup step, then the main loop until it ends; returns the
  // loop's exit code (kSetupFailedExitCode after a failed setup step, whose
  // message goes to standard error).
  virtual int run_loop() = 0;

  // run_loop, then ends the process with its exit code. Other threads (the
  // runtime, the executor) are not waited for and no static destructor runs.
  [[noreturn]] void run();

 protected:
  explicit Shell(context::AppContext ctx);

  // A core command that passed the permission check; the backend answers it
  // (on whichever thread it needs) or reports that it does not know it.
  virtual void run_core_command(const std::string& command, const nlohmann::json& args, const Caller& caller,
                                CommandReply reply) = 0;
  // Delivers an event to the pages; called by emit on the emitting thread.
  virtual void deliver_to_pages(const std::string& event, const std::string& payload_json) = 0;

  // Core commands every backend answers the same way (the identity of the
  // application); nullopt when `command` is not one of them.
  std::optional<CommandResult> identity_command(std::string_view command) const;

  // Runs the setup step, writing its error to standard error; false on failure.
  bool run_setup_step();

  // Waits for queued command bodies to finish; backends call it first in
  // their destructors.
  void shutdown_executor();

  std::thread::id main_thread() const { return main_thread_; }

 private:
  struct Executor;
  struct Command {
    CommandHandler sync;
    AsyncCommandHandler async;
  };

  context::AppContext ctx_;
  std::thread::id main_thread_;
  std::unique_ptr<Executor> executor_;
  std::once_flag executor_joined_;

  mutable std::mutex mutex_;
  std::map<std::string, Command, std::less<>> commands_;
  std::vector<std::string> origins_;
  SetupStep setup_;
  std::uint64_t next_listener_id_ = 1;
  std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners_;
};

// Settles the environment that the window toolkit reads, before any thread
// starts (setenv is not thread-safe): when no accessibility bus is
// advertised (no AT_SPI_BUS_ADDRESS, no DBUS_SESSION_BUS_ADDRESS, no session
// bus socket in XDG_RUNTIME_DIR), NO_AT_BRIDGE=1 and an empty
// WEBKIT_A11Y_BUS_ADDRESS, unless the user set them, so that neither GTK nor
// WebKit's web process tries to reach a bus that is not there (each would
// print a warning). Where a bus is advertised, assistive technologies keep
// working and nothing is changed.
void prepare_process_environment();

// True when the environment names a display the toolkit could open: DISPLAY
// or WAYLAND_DISPLAY set, GDK_BACKEND set, or a Wayland socket in
// XDG_RUNTIME_DIR. Without one the toolkit is not even initialised (its
// display probe would look up directories that a process without a home
// cannot have, and warn).
bool display_named();

// The headless backend: no window; commands and events work in-process; the
// loop runs until SIGINT or SIGTERM (then exits 0) or until quit.
std::unique_ptr<Shell> make_headless_shell(context::AppContext ctx);

// The WebKitGTK backend; an error when the program was built without it or
// no display can be opened. Call on the main thread.
Result<std::unique_ptr<Shell>> make_webkit_shell(context::AppContext ctx);

// The backend for this process: WebKitGTK when built with it and a display
// can be opened, headless otherwise. Call on the main thread.
std::unique_ptr<Shell> make_shell(context::AppContext ctx);

}  // namespace tiv_k27_app::shell
