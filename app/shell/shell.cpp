// The part of the window shell that every backend shares: the command
// registry and its dispatch onto the shell's own executor, the permission
// check of core commands, the allowed origins, in-process event listeners and
// the run that ends the process.
#include "shell/shell.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ostream>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shell/shell_internal.hpp"

namespace tiv_k27_app::shell {
namespace {

// Threads of the executor. Bodies that wait for long work (a sync pass) start
// it elsewhere and answer from its completion; a few threads let short
// bodies of other calls run side by side.
constexpr std::size_t kExecutorThreads = 4;

// Shared by every copy of one CommandReply: answers once, and answers with an
// error when the last copy goes away unanswered.
struct ReplyState {
  std::string command;
  CommandReply sink;
  // Set by whichever comes first, an answer or the destructor; exchange lets exactly one of them
  // see false and reach the sink.
  std::atomic<bool> done{false};

  void answer(CommandResult result) {
    if (!done.exchange(true)) sink(std::move(result));
  }
  ~ReplyState() {
    // Runs when the last copy of the reply is gone, so a body that drops its reply still gets its
    // caller an error instead of an endless wait.
    if (!done.exchange(true)) sink(tiv_k27_core::fail("command " + command + " gave no answer"));
  }
};

CommandReply once_reply(std::string command, CommandReply sink) {
  // std::function copies its target, so the state sits behind a shared_ptr: all copies of the
  // reply then share one `done` flag.
  auto state = std::make_shared<ReplyState>();
  state->command = std::move(command);
  state->sink = std::move(sink);
  return [state](CommandResult result) { state->answer(std::move(result)); };
}

CommandResult failed_body(const std::string& command, std::string cause) {
  // The exception text travels apart from the message, so a page, which is sent only the message,
  // sees "command x failed" without the cause.
  return tiv_k27_core::fail("command " + command + " failed", std::move(cause));
}

}  // namespace

// Defined here to keep Boost.Asio out of the header. Shell's constructor and destructor must stay
// in this file too, because unique_ptr needs the complete type there.
struct Shell::Executor {
  boost::asio::thread_pool pool{kExecutorThreads};
};

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Ranges are spelled out so that the locale plays no part: "sync/done:2" passes, while "a.b"
    // and any non-ASCII byte fail.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string normalize_origin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string scheme(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Whatever is left after the trailing slashes must be a bare host and port; a path, query,
  // fragment or user part makes the whole origin invalid.
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return {};
  std::string host(rest);
  std::string port;
  // An IPv6 literal keeps its colons inside brackets.
  const auto colon = host.rfind(':');
  // In "[::1]" a bracket follows the last colon, so there is no port; in "[::1]:8080" none
  // follows, so the port is "8080".
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return {};
  }
  for (auto* text : {&scheme, &host}) {
    for (char& c : *text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (host.empty()) return {};
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return port.empty() ? scheme + "://" + host : scheme + "://" + host + ":" + port;
}

Shell::Shell(context::AppContext ctx)
    : ctx_(std::move(ctx)), main_thread_(std::this_thread::get_id()), executor_(std::make_unique<Executor>()) {
  // Stored as it is, so kAppOrigin must already be in normalised form.
  origins_.push_back(std::string(kAppOrigin));
}

Shell::~Shell() { shutdown_executor(); }

void Shell::shutdown_executor() {
  // Backends join in their own destructor, while their overrides still exist; the call from ~Shell
  // then finds the work done and returns.
  std::call_once(executor_joined_, [this] { executor_->pool.join(); });
}

void Shell::register_command(std::string name, CommandHandler handler) {
  std::lock_guard lock(mutex_);
  // Exactly one of the two handlers is set, and invoke picks by testing `async`. Replacing a
  // command leaves calls already posted with their own copy of the old body.
  commands_[std::move(name)] = Command{std::move(handler), nullptr};
}

void Shell::register_async_command(std::string name, AsyncCommandHandler handler) {
  std::lock_guard lock(mutex_);
  commands_[std::move(name)] = Command{nullptr, std::move(handler)};
}

void Shell::allow_origin(std::string origin) {
  std::string normal = normalize_origin(origin);
  // An origin that cannot be normalised is ignored silently, and a duplicate adds nothing.
  if (normal.empty()) return;
  std::lock_guard lock(mutex_);
  for (const auto& known : origins_) {
    if (known == normal) return;
  }
  origins_.push_back(std::move(normal));
}

std::vector<std::string> Shell::allowed_origins() const {
  std::lock_guard lock(mutex_);
  return origins_;
}

bool Shell::is_allowed_origin(std::string_view origin) const {
  const std::string normal = normalize_origin(origin);
  if (normal.empty()) return false;
  std::lock_guard lock(mutex_);
  for (const auto& known : origins_) {
    if (known == normal) return true;
  }
  return false;
}

void Shell::set_setup(SetupStep step) {
  std::lock_guard lock(mutex_);
  setup_ = std::move(step);
}

bool Shell::run_setup_step() {
  SetupStep step;
  {
    std::lock_guard lock(mutex_);
    // The step is moved out and cleared, so it runs at most once; a later call finds none and
    // succeeds. It runs without the lock because it may register commands or listeners, which take
    // the same mutex.
    step = std::move(setup_);
    setup_ = nullptr;
  }
  if (!step) return true;
  Status status = [&]() -> Status {
    try {
      return step(*this);
    } catch (const std::exception& e) {
      return tiv_k27_core::fail(e.what());
    }
  }();
  if (status) return true;
  std::fprintf(stderr, "error while setting up the application: %s\n", status.error().message.c_str());
  std::fflush(stderr);
  return false;
}

JsonText::JsonText(const nlohmann::json& value) : text_(value.dump()) {}

JsonText JsonText::verbatim(std::string text) {
  JsonText json;
  json.text_ = std::move(text);
  return json;
}

nlohmann::json JsonText::value() const { return nlohmann::json::parse(text_, nullptr, false); }

std::ostream& operator<<(std::ostream& out, const JsonText& json) { return out << json.text(); }

Status Shell::emit(std::string_view event, const nlohmann::json& payload) {
  std::string payload_json;
  try {
    payload_json = payload.dump();
  } catch (const std::exception& e) {
    return tiv_k27_core::fail("event payload is not valid JSON", e.what());
  }
  return emit(event, JsonText::verbatim(std::move(payload_json)));
}

Status Shell::emit(std::string_view event, const JsonText& payload) {
  if (!is_valid_event_name(event)) {
    return tiv_k27_core::fail("invalid event name \"" + std::string(event) + "\"");
  }
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == event) targets.push_back(entry.second);
    }
  }
  for (const auto& listener : targets) {
    try {
      listener(event, payload);
    } catch (const std::exception&) {
      // A listener's failure is its own; the other listeners and the pages still get the event.
    }
  }
  deliver_to_pages(std::string(event), payload.text());
  return {};
}

std::uint64_t Shell::listen(std::string event, EventListener listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_listener_id_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void Shell::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

bool Shell::on_executor() const { return executor_->pool.get_executor().running_in_this_thread(); }

void Shell::invoke(std::string_view command, nlohmann::json args, CommandReply reply, Caller caller) {
  // The view may not outlive this call, but the posted body needs the name later.
  const std::string name(command);
  CommandReply answer = once_reply(name, std::move(reply));

  // The shell's own commands first, so that no registration can lift their check.
  if (context::is_core_command(ctx_, name)) {
    if (!context::is_core_command_allowed(ctx_, caller.window_label, caller.content_is_local, name)) {
      answer(tiv_k27_core::fail("command " + name + " not allowed on window " + caller.window_label));
      return;
    }
    // Identity commands are answered on the calling thread, after the permission check and without
    // involving the backend.
    if (auto identity = identity_command(name)) {
      answer(std::move(*identity));
      return;
    }
    run_core_command(name, args, caller, std::move(answer));
    return;
  }

  std::optional<Command> found;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that the body runs without the lock and does not depend on the map entry.
    if (auto it = commands_.find(name); it != commands_.end()) found = it->second;
  }
  if (!found) {
    answer(tiv_k27_core::fail("command " + name + " not found"));
    return;
  }
  boost::asio::post(executor_->pool, [name, body = std::move(*found), args = std::move(args),
                                      answer = std::move(answer)]() mutable {
    try {
      if (body.async) {
        // The body gets a copy of the reply. If it throws after answering, the error from the
        // catch block is ignored, since only the first answer counts.
        body.async(args, answer);
      } else {
        answer(body.sync(args));
      }
    } catch (const std::exception& e) {
      answer(failed_body(name, e.what()));
    } catch (...) {
      answer(failed_body(name, "unknown exception"));
    }
  });
}

std::future<CommandResult> Shell::invoke(std::string_view command, nlohmann::json args, Caller caller) {
  // Shared because a std::function must be copyable and a promise is not. A second set_value would
  // throw, but once_reply lets only one answer through.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  // Do not wait for a window command's future on the main thread with the WebKitGTK backend: that
  // thread's loop produces the answer.
  invoke(
      command, std::move(args), [promise](CommandResult result) { promise->set_value(std::move(result)); },
      std::move(caller));
  return future;
}

std::optional<CommandResult> Shell::identity_command(std::string_view command) const {
  if (command == "app.get_name") return nlohmann::json(ctx_.config.product_name);
  if (command == "app.get_version") return nlohmann::json(ctx_.config.version);
  if (command == "app.get_identifier") return nlohmann::json(ctx_.config.identifier);
  return std::nullopt;
}

void Shell::run() {
  const int code = run_loop();
  // _Exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tiv_k27_app::shell
