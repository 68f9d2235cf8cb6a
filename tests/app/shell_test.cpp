// The window shell's headless backend and the parts every backend shares:
// the setup step and the run, commands on the shell's executor, core
// commands under the permission tables, events, allowed origins, and the
// choice of backend without a display.
#include "shell/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tiv_k27_app::context::build_app_context;
namespace shell = tiv_k27_app::shell;
namespace fs = std::filesystem;

namespace {

// Upper limit for a command's answer and for the two bodies that wait for each other. It is no
// fixed delay: a wait ends as soon as its condition holds.
constexpr auto kWait = 10s;

// Each call builds a new context and a new shell, which the caller owns, so a test starts without
// the windows, commands or listeners of the one before.
std::unique_ptr<shell::Shell> headless() { return shell::make_headless_shell(build_app_context()); }

// Takes the future by value because get() uses it up. A timeout turns into an ordinary failed
// result, so a lost answer shows as a failed check with a message and not as a test that hangs.
shell::CommandResult get(std::future<shell::CommandResult> future) {
  if (future.wait_for(kWait) != std::future_status::ready) return tiv_k27_core::fail("no answer in time");
  return future.get();
}

// Gives "<ok>" for a success, since a successful result has no error to read. A check that expects
// a refusal then fails with readable text when the command went through.
std::string error_of(const shell::CommandResult& result) { return result ? std::string("<ok>") : result.error().message; }

// Runs the loop on this (the main) thread while `body` runs on another one;
// `body` ends the loop through quit. Returns the loop's exit code.
int run_with(shell::Shell& s, std::function<void(shell::Shell&)> body) {
  // Declared outside the setup step because the thread has to outlive it: it is started inside the
  // step and joined after the loop has ended.
  std::thread worker;
  s.set_setup([&](shell::Shell& self) -> shell::Status {
    // The body gets its own thread because the setup step runs on the loop's thread. A body that
    // waited for answers there would hold up the start of the loop it is meant to test.
    worker = std::thread([&] { body(self); });
    return {};
  });
  const int code = s.run_loop();
  // Without a started thread, for instance when the setup step was never reached, join() would
  // throw. The join also comes before return because the thread uses `body` by reference.
  if (worker.joinable()) worker.join();
  return code;
}

}  // namespace

TEST(HeadlessShell, RunsTheSetupStepOnceOnTheMainThreadAndEndsWithTheQuitCode) {
  auto s = headless();
  EXPECT_EQ(s->backend(), "headless");
  // A plain int is enough here: the setup step is expected on this same thread, which the last
  // check confirms.
  int calls = 0;
  std::thread::id setup_thread;
  s->set_setup([&](shell::Shell& self) -> shell::Status {
    ++calls;
    setup_thread = std::this_thread::get_id();
    // The quit comes from inside the setup step, before the loop has begun to wait. The request
    // has to be remembered, or run_loop would block instead of returning 3.
    self.quit(3);
    return {};
  });
  EXPECT_EQ(s->run_loop(), 3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(setup_thread, std::this_thread::get_id());
}

// run_loop reports the failure through its return value and does not end the process, so this can
// be checked without a death test.
TEST(HeadlessShell, AFailedSetupStepIsFatal) {
  auto s = headless();
  s->set_setup([](shell::Shell&) -> shell::Status { return tiv_k27_core::fail("window creation failed"); });
  // The capture has to surround run_loop closely: it starts before the message is written and ends
  // before the checks, whose own output should not land in it.
  testing::internal::CaptureStderr();
  const int code = s->run_loop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, shell::kSetupFailedExitCode);
  EXPECT_NE(err.find("window creation failed"), std::string::npos) << err;
}

TEST(HeadlessShell, CreatesWindowsWithUniqueLabelsAndAUrl) {
  auto s = headless();
  shell::WindowOptions main{.label = "main", .title = "T", .url = "http://127.0.0.1:1/"};
  EXPECT_TRUE(s->create_window(main));
  // The same options a second time: the label "main" is taken, and nothing else about the call has
  // changed.
  EXPECT_FALSE(s->create_window(main));
  EXPECT_FALSE(s->create_window({.label = "", .url = "http://127.0.0.1:1/"}));
  // The label "other" is still free, so the empty URL is the sole reason for this refusal.
  EXPECT_FALSE(s->create_window({.label = "other", .url = ""}));
}

TEST(HeadlessShell, InvokeRunsTheCommandBodyOnTheShellExecutor) {
  auto s = headless();
  // Guards body_threads, which the command body fills on the executor's threads while the test
  // thread reads it at the end.
  std::mutex m;
  std::vector<std::thread::id> body_threads;
  // Starts true and is combined with every run, so a single body that ran off the executor leaves
  // it false for good.
  std::atomic<bool> on_executor{true};
  s->register_command("echo", [&](const json& args) -> shell::CommandResult {
    std::lock_guard lock(m);
    body_threads.push_back(std::this_thread::get_id());
    on_executor = on_executor && s->on_executor();
    return json{{"args", args}};
  });
  EXPECT_FALSE(s->on_executor());

  // Mixes text beyond ASCII, a number and a nested list with null, so a loss or change in passing
  // the arguments on would show in the echoed answer.
  const json args = {{"text", "héllo — ✓"}, {"n", 7}, {"list", {1, nullptr, true}}};
  auto answer = get(s->invoke("echo", args));
  ASSERT_TRUE(answer) << error_of(answer);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping and would
  // split the macro's arguments at commas inside them.
  EXPECT_EQ(*answer, (json{{"args", args}}));

  // From another thread as well: never the caller's thread.
  std::thread::id other_caller;
  // Written by the caller thread and read here after its join(), which orders the two accesses; no
  // lock is needed.
  shell::CommandResult from_other;
  std::thread caller([&] {
    other_caller = std::this_thread::get_id();
    from_other = get(s->invoke("echo", json(nullptr)));
  });
  caller.join();
  ASSERT_TRUE(from_other) << error_of(from_other);

  std::lock_guard lock(m);
  // The size is asserted before indexing. Entry 0 belongs to the first call and entry 1 to the
  // second, because the first answer was awaited before the second call was made.
  ASSERT_EQ(body_threads.size(), 2u);
  EXPECT_NE(body_threads[0], std::this_thread::get_id());
  // The calling thread was still waiting for its answer while the body ran, so both were alive
  // together and equal ids would mean the same thread.
  EXPECT_NE(body_threads[1], other_caller);
  EXPECT_NE(body_threads[1], std::this_thread::get_id());
  EXPECT_TRUE(on_executor);
}

TEST(HeadlessShell, SeveralCommandBodiesRunAtTheSameTime) {
  auto s = headless();
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  // The wait releases the lock, which lets the second body in to raise `started` to 2. If bodies
  // ran one after the other, the first would wait out the whole limit and answer false.
  s->register_command("meet", [&](const json&) -> shell::CommandResult {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    // Each body waits until the other one has started too (bounded).
    const bool met = cv.wait_for(lock, kWait, [&] { return started >= 2; });
    return json(met);
  });
  // Both calls are made before either answer is awaited. Waiting for the first one here would keep
  // the second body from starting, and the meeting could not happen.
  auto first = s->invoke("meet", json(nullptr));
  auto second = s->invoke("meet", json(nullptr));
  auto a = get(std::move(first));
  auto b = get(std::move(second));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, json(true));
  EXPECT_EQ(*b, json(true));
}

TEST(HeadlessShell, AsyncCommandsAnswerLaterFromAnyThreadAndOnlyOnce) {
  auto s = headless();
  std::vector<std::thread> helpers;
  std::mutex m;
  // The handler returns at once and leaves the answer to a helper thread. The lock covers the
  // vector of helpers, which the test thread reads later.
  s->register_async_command("later", [&](const json& args, shell::CommandReply reply) {
    std::lock_guard lock(m);
    // Arguments and reply are captured by copy because the helper runs on after the handler has
    // returned, when references to its parameters may no longer be valid.
    helpers.emplace_back([args, reply] {
      std::this_thread::sleep_for(20ms);
      reply(json{{"late", args}});
      reply(json("second answer is ignored"));
    });
  });
  s->register_async_command("silent", [](const json&, shell::CommandReply) {});  // drops its reply

  auto late = get(s->invoke("later", json(5)));
  ASSERT_TRUE(late) << error_of(late);
  EXPECT_EQ(*late, (json{{"late", 5}}));

  // The handler returned without calling its reply or keeping a copy. The caller still has to get
  // an answer, made by the shell, and must not wait for ever.
  auto silent = get(s->invoke("silent", json(nullptr)));
  EXPECT_EQ(error_of(silent), "command silent gave no answer");

  std::lock_guard lock(m);
  // Destroying a thread that can still be joined ends the process. The helpers do not take `m`
  // themselves, so joining them under the lock cannot block.
  for (auto& t : helpers) t.join();
}

TEST(HeadlessShell, FailuresOfCommandBodiesReachTheCaller) {
  auto s = headless();
  s->register_command("refuse", [](const json&) -> shell::CommandResult { return tiv_k27_core::fail("no sync now"); });
  s->register_command("throw", [](const json&) -> shell::CommandResult { throw std::runtime_error("boom"); });
  // A failure returned by the body arrives with its message unchanged.
  EXPECT_EQ(error_of(get(s->invoke("refuse", json(nullptr)))), "no sync now");
  auto thrown = get(s->invoke("throw", json(nullptr)));
  ASSERT_FALSE(thrown);
  // An exception is treated differently from a returned failure: the message names the command,
  // and the exception's own text moves to `cause`.
  EXPECT_EQ(thrown.error().message, "command throw failed");
  EXPECT_EQ(thrown.error().cause, "boom");
}

TEST(HeadlessShell, UnknownCommandsAreRejected) {
  auto s = headless();
  s->register_command("get_sync_status", [](const json&) -> shell::CommandResult { return json("ok"); });
  // Names are matched exactly: other case or a trailing blank is enough to miss. The name is put
  // into the message as given, so the empty one yields "command  not found" with two blanks.
  for (const char* name : {"Get_sync_status", "get_sync_status ", "", "nope", "window.no_such_thing"}) {
    EXPECT_EQ(error_of(get(s->invoke(name, json(nullptr)))), std::string("command ") + name + " not found") << name;
  }
  EXPECT_TRUE(get(s->invoke("get_sync_status", json(nullptr))));
}

TEST(HeadlessShell, CoreCommandsAreCheckedAgainstThePermissionTables) {
  auto s = headless();
  // A registration under a core name does not lift the check.
  s->register_command("window.set_title", [](const json&) -> shell::CommandResult { return json("set"); });
  // Title and size given here are what window.get_title and window.get_inner_size have to read
  // back below, so the window has to exist before the table is run.
  ASSERT_TRUE(s->create_window({.label = "main", .title = "TIV Zadaz K27 — BRISENOVA", .url = "http://127.0.0.1:1/",
                                .width = 1440, .height = 900}));
  // Serves twice: as the second entry for window.list_windows and as the caller that the tables do
  // not cover.
  ASSERT_TRUE(s->create_window({.label = "other", .title = "Other", .url = "http://127.0.0.1:1/"}));

  struct Case {
    const char* command;
    shell::Caller caller;
    std::optional<json> answer;  // nullopt: refused with `error`
    const char* error;
  };
  const shell::Caller main{"main", true};
  // app.get_name appears three times: allowed for main, refused for another label, and refused for
  // main when the caller's second member is false, so either part alone can refuse. A braced list
  // of strings becomes a JSON array, while a list of key and value pairs such as width and height
  // becomes an object. An unsupported command has its own message, different from a refusal.
  const Case cases[] = {
      {"app.get_name", main, json("TIV Zadaz K27"), ""},
      {"app.get_version", main, json("3.0.0"), ""},
      {"app.get_identifier", main, json("com.brisenova.yacht-k27"), ""},
      {"window.get_title", main, json("TIV Zadaz K27 — BRISENOVA"), ""},
      {"window.get_inner_size", main, json{{"width", 1440}, {"height", 900}}, ""},
      {"window.is_resizable", main, json(true), ""},
      {"window.list_windows", main, json{"main", "other"}, ""},
      {"window.set_title", main, std::nullopt, "command window.set_title not allowed on window main"},
      {"window.close", main, std::nullopt, "command window.close not allowed on window main"},
      {"app.exit", main, std::nullopt, "command app.exit not allowed on window main"},
      {"app.get_name", {"other", true}, std::nullopt, "command app.get_name not allowed on window other"},
      {"window.get_title", {"other", true}, std::nullopt, "command window.get_title not allowed on window other"},
      {"app.get_name", {"main", false}, std::nullopt, "command app.get_name not allowed on window main"},
      {"tray.create", main, std::nullopt, "command tray.create is not supported by the headless shell"},
  };
  for (const auto& c : cases) {
    auto result = get(s->invoke(c.command, json(nullptr), c.caller));
    // A row with an answer must succeed and match it; a row without one is compared by its error
    // text, where an unexpected success appears as "<ok>".
    if (c.answer) {
      ASSERT_TRUE(result) << c.command << ": " << error_of(result);
      EXPECT_EQ(*result, *c.answer) << c.command;
    } else {
      EXPECT_EQ(error_of(result), c.error) << c.command << " from " << c.caller.window_label;
    }
  }
}

TEST(HeadlessShell, EventsReachTheirInProcessListeners) {
  auto s = headless();
  std::mutex m;
  std::vector<std::pair<std::string, json>> seen;
  std::vector<std::thread::id> threads;
  // One listener serves both registrations, so an event delivered to the wrong one would show up
  // as an additional entry in `seen`.
  auto record = [&](std::string_view event, const shell::JsonText& payload) {
    std::lock_guard lock(m);
    // The name arrives as a view and is copied into a string, because the entry is read after the
    // call that delivered it is over.
    seen.emplace_back(std::string(event), payload.value());
    threads.push_back(std::this_thread::get_id());
  };
  const auto id = s->listen("k27-sync-update", record);
  // Stays registered throughout and must never be called: every emit below uses a different name.
  s->listen("other-event", record);

  const json status = {{"status", "synced"}, {"version", "2025.1"}, {"changed_assets", json::array()}};
  std::thread::id emitter;
  // Emits from a thread other than the test's, so that the check on the listener's thread can tell
  // the two apart.
  std::thread t([&] {
    emitter = std::this_thread::get_id();
    EXPECT_TRUE(s->emit("k27-sync-update", status));
  });
  t.join();
  {
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "k27-sync-update");
    EXPECT_EQ(seen[0].second, status);
    EXPECT_EQ(threads[0], emitter);  // listeners run on the emitting thread
  }

  s->unlisten(id);
  // Emitting without a listener counts as success; the unchanged size below shows that nothing was
  // delivered after unlisten.
  EXPECT_TRUE(s->emit("k27-sync-update", status));
  EXPECT_TRUE(s->emit("nobody-listens", status));
  std::lock_guard lock(m);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(HeadlessShell, EventNamesAndPayloadsAreChecked) {
  // Letters, digits, "-", "/", ":" and "_" pass; the empty name, a blank, a dot, a semicolon and
  // an accented letter do not.
  const std::pair<const char*, bool> names[] = {
      {"k27-sync-update", true}, {"a/b:c_d", true}, {"X9", true},  {"", false},
      {"with space", false},     {"dot.name", false}, {"é", false}, {"semi;colon", false},
  };
  auto s = headless();
  int calls = 0;
  for (const auto& [name, valid] : names) {
    EXPECT_EQ(shell::is_valid_event_name(name), valid) << name;
    // Listeners are registered under the refused names too. Three names are valid and five are
    // not, so a final count of 3 shows that a refused emit reaches no listener.
    s->listen(name, [&](std::string_view, const shell::JsonText&) { ++calls; });
    EXPECT_EQ(static_cast<bool>(s->emit(name, json(1))), valid) << name;
  }
  EXPECT_EQ(calls, 3);
  // A payload that cannot be written as JSON (invalid UTF-8) is refused.
  EXPECT_FALSE(s->emit("k27-sync-update", json(std::string("\xff\xfe"))));
}

TEST(HeadlessShell, JsonTextKeepsItsBytesInEventsAndAnswers) {
  auto s = headless();
  // Keys out of alphabetical order, an entry whose keys are too, an escape
  // and a letter beyond ASCII: what goes out is what comes in.
  const std::string text = R"({"status":"synced","changed_assets":[{"path":"web/a b","sha256":"ab","bytes":3}],)"
                           R"("cache_dir":"/c\u0001\"é","message":"x"})";
  std::vector<std::string> seen;
  std::mutex m;
  s->listen("k27-sync-update", [&](std::string_view, const shell::JsonText& payload) {
    std::lock_guard lock(m);
    seen.push_back(payload.text());
  });
  // nlohmann's json sorts its keys, so a trip through a parsed value would put "cache_dir" before
  // "status". Handing over the text as it stands is what keeps the order and the escapes.
  EXPECT_TRUE(s->emit("k27-sync-update", shell::JsonText::verbatim(text)));
  {
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], text);
  }
  s->register_command("ordered", [&](const json&) -> shell::CommandResult { return shell::JsonText::verbatim(text); });
  auto answer = get(s->invoke("ordered", json(nullptr)));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->text(), text);
  // The same answer can also be read as a parsed value, without any effect on the text compared
  // above.
  EXPECT_EQ(answer->value()["changed_assets"][0]["bytes"], 3);
  // A JSON value becomes its compact text.
  EXPECT_EQ(shell::JsonText(json{{"b", 1}, {"a", nullptr}}).text(), R"({"a":null,"b":1})");
  // A default-made text is the JSON null and not an empty string, so it is still valid JSON.
  EXPECT_EQ(shell::JsonText().text(), "null");
}

TEST(HeadlessShell, TheRecordFileShowsWindowsAndEventsAsGiven) {
  tiv_k27_test::TempDir dir("h12-record");
  const fs::path file = dir / "record.jsonl";
  // Set before the shell is made; the second half likewise removes the variable before it makes
  // its own shell.
  tiv_k27_test::EnvGuard env("TIV_K27_HEADLESS_RECORD", file.c_str());
  auto s = headless();
  shell::WindowOptions w;
  w.label = "main";
  w.title = "TIV Zadaz K27 \u2014 BRISENOVA";
  // Contains "|", "%" and "&", which need no escape in JSON and are expected in the record exactly
  // as given.
  w.url = "http://127.0.0.1:1/viewer/index.html?deck=A|B%&mode=desktop";
  ASSERT_TRUE(s->create_window(w));
  const std::string payload = R"({"z":1,"a":[true]})";
  ASSERT_TRUE(s->emit("k27-sync-update", shell::JsonText::verbatim(payload)));
  // One line per call, in the order of the calls, each ended by a newline. The payload is put in
  // as text, so "z" stays ahead of "a".
  EXPECT_EQ(tiv_k27_test::read_file_bytes(file),
            "{\"window\":\"main\",\"title\":\"TIV Zadaz K27 \u2014 BRISENOVA\",\"url\":\"" + w.url + "\"}\n"
            "{\"event\":\"k27-sync-update\",\"payload\":" + payload + "}\n");
  // Without the setting nothing more is written.
  const std::string before = tiv_k27_test::read_file_bytes(file);
  // Declared after the first guard and therefore destroyed before it, so the two changes to the
  // same variable are undone in reverse order.
  tiv_k27_test::EnvGuard unset("TIV_K27_HEADLESS_RECORD", nullptr);
  auto quiet = headless();
  ASSERT_TRUE(quiet->create_window(w));
  ASSERT_TRUE(quiet->emit("k27-sync-update", shell::JsonText::verbatim(payload)));
  EXPECT_EQ(tiv_k27_test::read_file_bytes(file), before);
}

TEST(HeadlessShell, AllowedOriginsAreNormalised) {
  auto s = headless();
  // A new shell allows just the application's own origin.
  EXPECT_EQ(s->allowed_origins(), std::vector<std::string>{std::string(shell::kAppOrigin)});
  // Five calls add two entries: case and the final slash are levelled out, the repeat is dropped,
  // port 80 is left off for http, and the last two are ignored because they are not plain origins.
  s->allow_origin("HTTP://127.0.0.1:8080/");
  s->allow_origin("http://127.0.0.1:8080");  // the same origin again
  s->allow_origin("http://localhost:80");
  s->allow_origin("not an origin");
  s->allow_origin("http://127.0.0.1:8080/path");
  EXPECT_EQ(s->allowed_origins(),
            (std::vector<std::string>{std::string(shell::kAppOrigin), "http://127.0.0.1:8080", "http://localhost"}));

  const std::pair<const char*, bool> cases[] = {
      {"tivk27app://localhost", true},  {"TIVK27APP://LOCALHOST/", true}, {"http://127.0.0.1:8080", true},
      {"http://localhost", true},       {"http://localhost:80", true},    {"http://127.0.0.1:8081", false},
      {"http://127.0.0.1", false},      {"https://127.0.0.1:8080", false}, {"tivk27app://other", false},
      {"null", false},                  {"", false},
  };
  for (const auto& [origin, allowed] : cases) EXPECT_EQ(s->is_allowed_origin(origin), allowed) << origin;
}

TEST(HeadlessShell, SigtermAndSigintEndTheLoopWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto s = headless();
    s->register_command("ping", [](const json&) -> shell::CommandResult { return json("pong"); });
    // Passing a null new action reads the current handler without changing it; the copy is
    // compared after the run.
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    // The signal comes from a thread started by the setup step and may arrive before the loop
    // waits. It must end the loop even then; with the default action it would end the whole test
    // process.
    const int code = run_with(*s, [&](shell::Shell& self) {
      // Commands stay callable while the loop waits.
      auto pong = get(self.invoke("ping", json(nullptr)));
      // The result is tested before it is read, because a failed one holds no value.
      EXPECT_TRUE(pong && *pong == json("pong"));
      ::kill(::getpid(), sig);
    });
    EXPECT_EQ(code, 0) << "signal " << sig;
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the previous handler is put back";
  }
}

TEST(HeadlessShellDeathTest, RunEndsTheProcessWithTheLoopsExitCode) {
  // This style starts the test program afresh for the child instead of going on from a fork, which
  // matters because other threads may exist in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // run() ends the process itself, so its exit code can be seen only from outside, in a child. The
  // empty pattern accepts whatever the child prints.
  EXPECT_EXIT(
      {
        auto s = headless();
        s->set_setup([](shell::Shell& self) -> shell::Status {
          self.quit(7);
          return {};
        });
        s->run();
      },
      testing::ExitedWithCode(7), "");
  EXPECT_EXIT(
      {
        auto s = headless();
        s->set_setup([](shell::Shell&) -> shell::Status {
          // The signal is sent from a separate thread while the setup step returns. The thread is
          // detached because the process ends without anyone left to join it.
          std::thread([] { ::kill(::getpid(), SIGTERM); }).detach();
          return {};
        });
        s->run();
      },
      testing::ExitedWithCode(0), "");
}

TEST(HeadlessShellDeathTest, WithoutAFreeDescriptorTheRunFailsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs a free descriptor for its own checks.
  GTEST_SKIP() << "needs free descriptors in sanitizer builds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The context is built before the limit drops, so the lack of descriptors meets the shell and
  // not the context. A soft limit of 0 leaves open descriptors usable, so the message still
  // reaches stderr, but each attempt to open another fails.
  EXPECT_EXIT(
      {
        auto context = build_app_context();
        // Every descriptor the process may open is taken.
        rlimit none{};
        ::getrlimit(RLIMIT_NOFILE, &none);
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &none);
        auto s = shell::make_headless_shell(std::move(context));
        s->set_setup([](shell::Shell& self) -> shell::Status {
          // Would give exit code 0 if the run got this far and ended normally, so 101 cannot come
          // from this step.
          self.quit(0);
          return {};
        });
        s->run();
      },
      testing::ExitedWithCode(101), "error while running the application: Too many open files");
}

TEST(ShellFactory, ChoosesTheHeadlessBackendWithoutADisplay) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto s = shell::make_shell(build_app_context());
  // Asserted, not just expected, because the next line goes through the pointer.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->backend(), "headless");
  auto webkit = shell::make_webkit_shell(build_app_context());
  // Without a display this factory hands back an empty result that can be tested, and does not
  // throw.
  EXPECT_FALSE(webkit);
}
