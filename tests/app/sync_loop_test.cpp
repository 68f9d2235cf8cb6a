// The main window's setup step, the periodic sync loop with its window event
// and the two window commands, in process: a headless shell, a real engine
// over the local content site, a real shared state and sync log.
#include "startup/main_window.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "server/publish.hpp"
#include "server/shared_state.hpp"
#include "server/transport.hpp"
#include "startup/startup.hpp"
#include "startup_process.hpp"
#include "support/content_site.hpp"
#include "support/io_pool.hpp"
#include "support/loopback_stream.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/engine.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace shell = tiv_k27_app::shell;
namespace server = tiv_k27_app::server;
namespace startup = tiv_k27_app::startup;
using Clock = std::chrono::steady_clock;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_core::sync::SyncStatus;
using tiv_k27_test::ContentSite;
using tiv_k27_test::Route;
using tiv_k27_test::wait_until;

namespace {

// Used for the engine and for the package in the manifest alike, so a pass finds no newer
// application.
constexpr const char* kAppVersion = "3.0.0-looptest";
constexpr const char* kManifestPath = "/k27/manifest.json";
// The longest time a condition may take before the test fails. It exceeds the longest stall used
// here, 3.3 s, with ample room.
constexpr auto kWait = 15s;

struct Event {
  Clock::time_point at;
  json payload;
  std::string text;  // the payload's JSON text as it was sent
};

// Events and their arrival times, as an in-process listener sees them.
class EventLog {
 public:
  void add(const shell::JsonText& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({Clock::now(), payload.value(), payload.text()});
  }
  std::vector<Event> snapshot() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A shared state over a temporary cache whose manifest comes from a local
// content site, and a headless shell listening for the sync event.
class SyncLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.set_route(kManifestPath, Route::ok(startup_test::manifest_json(site, {{"web/a.txt", "alpha"}}, "loop-v1",
                                                                         kAppVersion),
                                            "application/json"));
    tiv_k27_core::http::ClientOptions client;
    client.user_agent = std::string("TIV-Zadaz-K27/") + kAppVersion;
    client.connect_timeout = 2s;
    client.total_timeout = 20s;
    auto engine = K27SyncEngine::new_(pool.executor(), site.url(kManifestPath), dir / "cache", std::nullopt,
                                      kAppVersion, std::nullopt, client);
    ASSERT_TRUE(engine) << engine.error().message;
    initial = startup::initial_status(*engine, tiv_k27_core::utc_now());
    server::ServerSettings settings;
    settings.proxy_origin = site.origin();
    auto proxy = server::make_proxy_client(pool.executor(), kAppVersion, settings);
    ASSERT_TRUE(proxy) << proxy.error().message;
    state = std::make_shared<server::SharedAppState>(std::move(*engine), log_path(), dir / "T.app", initial, *proxy,
                                                     settings);
    app = shell::make_headless_shell(tiv_k27_app::context::build_app_context());
    app->listen(std::string(startup::kSyncUpdateEvent), [this](std::string_view, const shell::JsonText& payload) {
      events.add(payload);
    });
    startup::register_window_commands(*app, state, pool.executor());
  }

  void TearDown() override {
    // The loop refers to the shell: stop the runtime before the shell goes.
    pool.stop();
    // Members are destroyed in reverse order of declaration, which would remove the event log
    // ahead of the shell. Resetting the shell here makes its listener go while the log it writes
    // to still exists.
    app.reset();
  }

  fs::path log_path() const { return dir / "logs" / "sync.log"; }
  std::vector<nlohmann::ordered_json> pass_lines(const std::string& trigger) const {
    return startup_test::log_entries(log_path(), trigger);
  }
  std::size_t manifest_requests() const { return site.request_count(kManifestPath); }

  void start_loop(uint64_t interval) {
    // Nothing waits for the loop: it runs on the pool until TearDown stops it, and detached also
    // drops an exception. A loop that failed would show up as missing events. The shell is passed
    // by reference and the state as a shared pointer.
    boost::asio::co_spawn(pool.executor(), startup::sync_loop(*app, state, interval), boost::asio::detached);
  }

  // A manifest route that holds its answer back for `delay`.
  void stall_manifest(std::chrono::milliseconds delay) {
    // The content is the same as in SetUp, so a stalled pass ends with the same version and
    // differs only in time.
    Route r = Route::ok(startup_test::manifest_json(site, {{"web/a.txt", "alpha"}}, "loop-v1", kAppVersion),
                        "application/json");
    r.head_delay = delay;
    site.set_route(kManifestPath, r);
  }
  // Tests call this as soon as the stalled request has been counted. They rely on that request
  // keeping its delay while later ones are answered at once.
  void unstall_manifest() { stall_manifest(0ms); }

  shell::CommandResult invoke(const std::string& command) {
    auto answer = app->invoke(command, json(nullptr));
    if (answer.wait_for(kWait) != std::future_status::ready) return tiv_k27_core::fail("no answer in time");
    return answer.get();
  }
  // The answer's parsed value; a discarded value for an error.
  json invoke_value(const std::string& command) {
    auto answer = invoke(command);
    return answer ? answer->value() : json(json::value_t::discarded);
  }

  // The site, the directory and the pool are declared ahead of the state and the shell and so
  // outlive them. The state's engine and proxy client were built on the pool's executor, so this
  // order must be kept.
  ContentSite site;
  tiv_k27_test::TempDir dir{"h9-sync-loop"};
  tiv_k27_test::IoPool pool{4};
  std::shared_ptr<server::SharedAppState> state;
  std::unique_ptr<shell::Shell> app;
  EventLog events;
  SyncStatus initial;
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

TEST_F(SyncLoopTest, BootPassAndItsEventComeFirstThenPollsOnTheInterval) {
  start_loop(1);
  ASSERT_TRUE(wait_until([&] { return events.size() >= 4; }, kWait)) << events.size() << " events";
  const auto seen = events.snapshot();

  // The boot pass: stored, logged with "boot", then emitted with the stored status.
  const auto boot = pass_lines("boot");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0]["version"], "loop-v1");
  EXPECT_EQ(seen[0].payload["version"], "loop-v1");
  EXPECT_EQ(seen[0].payload["status"], boot[0]["status"]);
  EXPECT_EQ(seen[0].payload["last_check_utc"], boot[0]["ts"]);
  EXPECT_NE(seen[0].payload["status"], "syncing");
  for (const char* key : {"status", "version", "updated_at", "last_check_utc", "manifest_url", "bundle_sha256",
                          "changed_assets", "cached_files", "app_version", "remote_app_version",
                          "app_update_available", "remote_app_sha256", "cache_dir"}) {
    EXPECT_TRUE(seen[0].payload.contains(key)) << key;
  }

  // Periodic passes carry "poll_30s" whatever the interval, one event each,
  // the first one interval after the boot pass's event, then on the interval.
  const auto polls = pass_lines("poll_30s");
  EXPECT_GE(polls.size(), 3u);
  const auto lines = startup_test::read_lines(log_path());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("\"trigger\":\"boot\""), std::string::npos) << lines.front();
  // The schedule is fixed from the boot pass on: a late pass does not move
  // the later due times, so event i comes no earlier than i intervals after
  // the boot event (less a little for where the boot event was taken).
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const double since_boot = seconds_between(seen[0].at, seen[i].at);
    EXPECT_GE(since_boot, static_cast<double>(i) - 0.3) << "event " << i;
  }
  // Each pass asked for the manifest once (the next one may have just asked).
  EXPECT_GE(manifest_requests(), boot.size() + polls.size());
  EXPECT_LE(manifest_requests(), boot.size() + polls.size() + 1);
}

TEST_F(SyncLoopTest, APassThatOutlastsDueTimesIsFollowedAtOnceByTheDelayedPasses) {
  start_loop(1);
  ASSERT_TRUE(wait_until([&] { return events.size() >= 1; }, kWait));
  // The first periodic pass (due 1 s after the boot event) stalls for 3.3 s,
  // outlasting the due times at 2, 3 and 4 s.
  stall_manifest(3300ms);
  // The first request was the boot pass's, so the second is the poll to be stalled. The normal
  // route is put back right after it, or the delayed passes would be held up as well.
  ASSERT_TRUE(wait_until([&] { return manifest_requests() >= 2; }, kWait));
  unstall_manifest();
  ASSERT_TRUE(wait_until([&] { return events.size() >= 2; }, kWait));
  // Index 0 is the boot event and index 1 the end of the long pass, at about 4.3 s after the
  // timer's creation.
  const Clock::time_point long_pass_end = events.snapshot()[1].at;

  // The three delayed passes follow at once, one after the other...
  ASSERT_TRUE(wait_until([&] { return events.size() >= 5; }, kWait));
  const auto seen = events.snapshot();
  // Index 4 is the last of the three delayed passes, those due at 2, 3 and 4 s. Had missed due
  // times been dropped, only one pass could have come this soon.
  EXPECT_LT(seconds_between(long_pass_end, seen[4].at), 0.5)
      << "the delayed passes should run back to back right after the long one";
  // ...and the schedule is kept: the next pass is due 5 s after the timer's
  // creation, about 0.7 s after the long pass ended, not 1 s after the burst.
  ASSERT_TRUE(wait_until([&] { return events.size() >= 6; }, kWait));
  const double next_gap = seconds_between(events.snapshot()[4].at, events.snapshot()[5].at);
  EXPECT_GE(next_gap, 0.3);
  // A timer restarted after the burst would give a gap of about 1 s, so the upper bound lies just
  // below that. The lower bound allows for a burst that took some of the 0.7 s.
  EXPECT_LE(next_gap, 0.98);
  // One event per pass (a pass may have logged its line but not emitted yet).
  const std::size_t emitted = events.size();
  const std::size_t logged = pass_lines("poll_30s").size() + pass_lines("boot").size();
  EXPECT_GE(logged, emitted);
  EXPECT_LE(logged, emitted + 1);
}

TEST_F(SyncLoopTest, ALongBootPassDelaysTheTimersCreation) {
  // The stall covers two whole intervals. A timer created before the boot pass would have due
  // times at 1 and 2 s already behind it, and the first poll would follow the boot event at once
  // instead of after about 1 s.
  stall_manifest(2500ms);
  start_loop(1);
  ASSERT_TRUE(wait_until([&] { return manifest_requests() >= 1; }, kWait));
  unstall_manifest();
  ASSERT_TRUE(wait_until([&] { return events.size() >= 2; }, kWait));
  const auto seen = events.snapshot();
  // No catch-up of ticks that fell due during the boot pass: the first poll
  // is due one interval after the boot pass's event.
  EXPECT_GE(seconds_between(seen[0].at, seen[1].at), 0.7);
  EXPECT_EQ(pass_lines("boot").size(), 1u);
}

TEST_F(SyncLoopTest, GetSyncStatusAnswersTheInitialStatusUntilTheBootPassEnds) {
  stall_manifest(2000ms);
  start_loop(60);
  ASSERT_TRUE(wait_until([&] { return manifest_requests() >= 1; }, kWait));

  auto before = invoke(std::string(startup::kGetSyncStatus));
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(before->value()["status"], "syncing");
  EXPECT_EQ(before->value()["message"], "initialisation");
  EXPECT_EQ(before->value()["version"], "k27-seed");
  EXPECT_EQ(before->value()["cached_files"], 0);
  EXPECT_EQ(*before, startup::status_json(initial));
  EXPECT_EQ(events.size(), 0u);

  ASSERT_TRUE(wait_until([&] { return events.size() >= 1; }, kWait));
  auto after = invoke(std::string(startup::kGetSyncStatus));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->value(), events.snapshot()[0].payload);
  EXPECT_EQ(after->value()["version"], "loop-v1");
}

namespace {

// Frames of an event stream read from a raw connection to the local server.
class EventStreamClient {
 public:
  explicit EventStreamClient(uint16_t port) : socket_(port) {
    socket_.send_all("GET /events/sync HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Reads until `count` status frames have arrived or `limit` has passed.
  std::vector<json> statuses(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto found = parse();
      if (found.size() >= count || Clock::now() >= deadline) return found;
      char buf[8192];
      const auto n = socket_.receive_some(buf, sizeof buf, 50ms);
      if (!n) continue;
      if (*n == 0) return parse();
      received_.append(buf, *n);
    }
  }

 private:
  std::vector<json> parse() const {
    std::vector<json> out;
    const std::string marker = "event: k27_sync\ndata: ";
    for (auto pos = received_.find(marker); pos != std::string::npos; pos = received_.find(marker, pos + 1)) {
      const auto start = pos + marker.size();
      const auto end = received_.find('\n', start);
      if (end == std::string::npos) break;
      auto j = json::parse(received_.substr(start, end - start), nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  tiv_k27_test::LoopbackStream socket_;
  std::string received_;
};

}  // namespace

TEST_F(SyncLoopTest, TriggerSyncNowAnswersAfterTheWholePassFromItsCompletionWithoutAnEvent) {
  auto bound = pool.run(server::start_asset_server(state, std::nullopt), 10s);
  ASSERT_TRUE(bound) << bound.error().message;
  EventStreamClient stream(bound->port());
  const auto first = stream.statuses(1, kWait);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["status"], "syncing");

  stall_manifest(800ms);
  struct Seen {
    bool on_executor = false;
    std::size_t pass_lines_then = 0;
    shell::JsonText stored_then;
    shell::CommandResult result = tiv_k27_core::fail("none");
  };
  auto seen = std::make_shared<Seen>();
  std::promise<void> answered;
  auto done = answered.get_future();
  app->invoke(std::string(startup::kTriggerSyncNow), json(nullptr),
              [&, seen](shell::CommandResult result) {
                seen->on_executor = app->on_executor();
                seen->pass_lines_then = pass_lines(std::string(server::kTriggerWindowCommand)).size();
                seen->stored_then = startup::status_json(startup::get_sync_status(*state));
                seen->result = std::move(result);
                answered.set_value();
              });
  // The pass is under way (its manifest request is held back) and no answer yet.
  ASSERT_TRUE(wait_until([&] { return manifest_requests() >= 1; }, kWait));
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);

  ASSERT_TRUE(seen->result) << seen->result.error().message;
  const json answer = seen->result->value();
  EXPECT_FALSE(seen->on_executor) << "no executor thread waits for the pass: its completion answers";
  // By the time of the answer the pass was stored and logged with the window-command label.
  EXPECT_EQ(seen->pass_lines_then, 1u);
  EXPECT_EQ(seen->stored_then, *seen->result);
  EXPECT_EQ(answer["version"], "loop-v1");
  EXPECT_NE(answer["status"], "syncing");
  const auto lines = pass_lines(std::string(server::kTriggerWindowCommand));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], answer["status"]);
  EXPECT_EQ(lines[0]["ts"], answer["last_check_utc"]);
  EXPECT_EQ(server::kTriggerWindowCommand, "window_command");

  // An open event stream gets the new status; the window gets no event.
  const auto frames = stream.statuses(2, kWait);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], answer);
  EXPECT_EQ(events.size(), 0u);
  EXPECT_TRUE(pass_lines("boot").empty());
}

TEST_F(SyncLoopTest, TwoTriggerCallsRunTheirPassesSideBySide) {
  stall_manifest(1500ms);
  auto a = app->invoke(std::string(startup::kTriggerSyncNow), json(nullptr));
  auto b = app->invoke(std::string(startup::kTriggerSyncNow), json(nullptr));
  // Both passes have asked for the manifest while neither has answered.
  ASSERT_TRUE(wait_until([&] { return manifest_requests() >= 2; }, kWait));
  EXPECT_EQ(a.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(b.wait_for(0ms), std::future_status::timeout);
  // A read is answered meanwhile.
  auto status = invoke(std::string(startup::kGetSyncStatus));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value()["status"], "syncing");
  ASSERT_EQ(a.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kWait), std::future_status::ready);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->value()["version"], "loop-v1");
  EXPECT_EQ(rb->value()["version"], "loop-v1");
  EXPECT_EQ(pass_lines(std::string(server::kTriggerWindowCommand)).size(), 2u);
  EXPECT_EQ(events.size(), 0u);
}

TEST_F(SyncLoopTest, EightTriggersWhileTheSiteHoldsTheManifestBlockNoOtherCommand) {
  constexpr int kTriggers = 8;
  constexpr auto kHold = 2000ms;
  stall_manifest(kHold);
  struct Answer {
    std::mutex m;
    std::vector<std::pair<Clock::time_point, shell::CommandResult>> got;
  };
  auto answers = std::make_shared<Answer>();
  const auto start = Clock::now();
  for (int i = 0; i < kTriggers; ++i) {
    app->invoke(std::string(startup::kTriggerSyncNow), json(nullptr), [answers](shell::CommandResult result) {
      std::lock_guard lock(answers->m);
      answers->got.emplace_back(Clock::now(), std::move(result));
    });
  }
  auto answered = [&] {
    std::lock_guard lock(answers->m);
    return answers->got.size();
  };
  // Every pass is under way at once: each has asked for the manifest.
  ASSERT_TRUE(wait_until([&] { return manifest_requests() >= kTriggers; }, kWait))
      << manifest_requests() << " of " << kTriggers << " passes started";
  EXPECT_EQ(answered(), 0u);

  // A read is answered at once meanwhile (a generous bound: it waits for nothing).
  const auto asked = Clock::now();
  auto read = app->invoke(std::string(startup::kGetSyncStatus), json(nullptr));
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  const auto read_took = Clock::now() - asked;
  RecordProperty("get_sync_status_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(read_took).count()));
  EXPECT_LT(read_took, 100ms) << std::chrono::duration<double, std::milli>(read_took).count() << " ms";
  auto status = read.get();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->value()["status"], "syncing");

  // Each trigger answers once its own pass has ended, with that pass's status.
  ASSERT_TRUE(wait_until([&] { return answered() == static_cast<std::size_t>(kTriggers); }, kWait));
  const auto lines = pass_lines(std::string(server::kTriggerWindowCommand));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTriggers));
  std::multiset<std::string> logged, reported;
  for (const auto& line : lines) logged.insert(line["ts"].get<std::string>());
  std::lock_guard lock(answers->m);
  for (const auto& [at, result] : answers->got) {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_GE(at - start, kHold - 100ms) << "answered before its pass could end";
    const json value = result->value();
    EXPECT_EQ(value["version"], "loop-v1");
    EXPECT_NE(value["status"], "syncing");
    reported.insert(value["last_check_utc"].get<std::string>());
  }
  EXPECT_EQ(reported, logged) << "each answer is the status its pass logged";
  EXPECT_EQ(events.size(), 0u);
}

TEST_F(SyncLoopTest, TheEventPayloadAndTheAnswersAreTheStatusRoutesText) {
  auto bound = pool.run(server::start_asset_server(state, std::nullopt), 10s);
  ASSERT_TRUE(bound) << bound.error().message;
  auto status_route = [&] {
    const auto r = startup_test::http_get(bound->port(), "/api/sync/status");
    EXPECT_EQ(r.status, 200u);
    return r.body;
  };
  start_loop(60);
  ASSERT_TRUE(wait_until([&] { return events.size() >= 1; }, kWait));
  const std::string route = status_route();
  // The boot pass fetched web/a.txt: one changed asset, keys path, sha256, bytes.
  EXPECT_NE(route.find(R"("changed_assets":[{"path":"web/a.txt","sha256":")"), std::string::npos) << route;
  EXPECT_TRUE(route.starts_with(R"({"status":")")) << route;
  EXPECT_EQ(events.snapshot()[0].text, route);

  auto read = invoke(std::string(startup::kGetSyncStatus));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->text(), route);

  auto triggered = invoke(std::string(startup::kTriggerSyncNow));
  ASSERT_TRUE(triggered) << triggered.error().message;
  EXPECT_EQ(triggered->text(), status_route());
}

TEST_F(SyncLoopTest, OtherCommandNamesAreRejectedByTheShell) {
  // Names must match exactly: these differ in case, by a trailing blank, by hyphens or by a
  // missing part, or are empty. For "sync_now" the message is "command sync_now not found".
  for (const std::string name : {"Get_sync_status", "get_sync_statuS", "Trigger_sync_now", "trigger_sync_now ",
                                 "get-sync-status", "sync_now", ""}) {
    auto result = invoke(name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().message, "command " + name + " not found");
    bool replied = false;
    // For an unknown name the function returns false and leaves the reply uncalled, so the caller
    // has to produce the error. Calling it as well would answer one command twice.
    EXPECT_FALSE(startup::dispatch_command(name, state, pool.executor(),
                                           [&](shell::CommandResult) { replied = true; }))
        << name;
    EXPECT_FALSE(replied) << name;
  }
  EXPECT_EQ(manifest_requests(), 0u);
  EXPECT_TRUE(startup_test::read_lines(log_path()).empty());
}

TEST_F(SyncLoopTest, TheMainWindowHasItsSettings) {
  // The address goes into the options unchanged, query included. The other values are constants of
  // the application.
  const auto w = startup::main_window_options("http://127.0.0.1:1/viewer/index.html?deck=EXT&mode=desktop");
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "TIV Zadaz K27 \u2014 BRISENOVA");
  EXPECT_EQ(w.url, "http://127.0.0.1:1/viewer/index.html?deck=EXT&mode=desktop");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.visible);
}

TEST_F(SyncLoopTest, TheSetupStepOpensTheMainWindowAndStartsTheLoop) {
  const std::string url = "http://127.0.0.1:9/viewer/index.html?deck=EXT&mode=desktop";
  // Only stored here; the step runs once run_loop() is called. The interval of 60 s leaves the
  // boot pass as the sole pass during the test.
  app->set_setup([this, url](shell::Shell& s) {
    return startup::setup_main_window(s, pool.executor(), url, state, 60);
  });
  std::atomic<int> code{-1};
  // run_loop() blocks until quit(), so it gets its own thread while the test sends commands. The
  // initial -1 cannot be mistaken for the expected exit code 0.
  std::thread loop([&] { code = app->run_loop(); });
  ASSERT_TRUE(wait_until([&] { return events.size() >= 1; }, kWait));
  EXPECT_EQ(pass_lines("boot").size(), 1u);

  auto title = app->invoke("window.get_title", json(nullptr)).get();
  ASSERT_TRUE(title) << title.error().message;
  EXPECT_EQ(*title, "TIV Zadaz K27 \u2014 BRISENOVA");
  auto size = app->invoke("window.get_inner_size", json(nullptr)).get();
  ASSERT_TRUE(size) << size.error().message;
  // The headless shell reports the size given in the window options, which shows that the setup
  // step really passed them on.
  EXPECT_EQ(*size, (json{{"width", 1440}, {"height", 900}}));
  auto windows = app->invoke("window.list_windows", json(nullptr)).get();
  ASSERT_TRUE(windows) << windows.error().message;
  EXPECT_EQ(*windows, json::array({"main"}));

  app->quit(0);
  // The exit code is written when run_loop() returns, so the thread is joined before the value is
  // read.
  loop.join();
  EXPECT_EQ(code.load(), 0);
}

TEST_F(SyncLoopTest, AWindowThatCannotBeCreatedStartsNoLoop) {
  shell::WindowOptions taken;
  taken.label = "main";
  taken.url = "http://127.0.0.1:9/";
  // Takes the label "main" first, so that the setup step's own window of that name must be
  // refused.
  ASSERT_TRUE(app->create_window(taken));
  auto failed = startup::setup_main_window(*app, pool.executor(), "http://127.0.0.1:9/viewer/index.html", state, 1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("main"), std::string::npos) << failed.error().message;

  // The opening bracket of the IPv6 host is not closed. The label is still taken at this point,
  // yet the error is about the address, so the address is checked before the window is created.
  auto bad_url = startup::setup_main_window(*app, pool.executor(), "http://[::1/viewer", state, 1);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message, "valid local server url");

  // Nothing asked for the manifest: no boot pass.
  EXPECT_FALSE(wait_until([&] { return manifest_requests() > 0 || events.size() > 0; }, 700ms));
  EXPECT_TRUE(startup_test::read_lines(log_path()).empty());
}

TEST_F(SyncLoopTest, AFailedSetupStepEndsTheRunWithoutABootPass) {
  shell::WindowOptions taken;
  taken.label = "main";
  taken.url = "http://127.0.0.1:9/";
  ASSERT_TRUE(app->create_window(taken));
  app->set_setup([this](shell::Shell& s) {
    return startup::setup_main_window(s, pool.executor(), "http://127.0.0.1:9/viewer/index.html", state, 1);
  });
  // Called on the test's own thread, because a failed setup step makes run_loop() return by itself
  // with this code.
  EXPECT_EQ(app->run_loop(), shell::kSetupFailedExitCode);
  EXPECT_FALSE(wait_until([&] { return manifest_requests() > 0; }, 500ms));
}

TEST_F(SyncLoopTest, AnIntervalBeyondTheClocksRangeStillRunsTheBootPass) {
  // About 1.8e19 seconds, while a clock counting nanoseconds in 64 signed bits reaches only about
  // 9.2e9 seconds. An unchecked conversion could wrap to a due time in the past and set off polls
  // without a pause, which the wait of 1.5 s below would catch.
  start_loop(std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(wait_until([&] { return events.size() >= 1; }, kWait));
  EXPECT_FALSE(wait_until([&] { return events.size() > 1; }, 1500ms));
  EXPECT_EQ(pass_lines("boot").size(), 1u);
  EXPECT_TRUE(pass_lines("poll_30s").empty());
}

TEST_F(SyncLoopTest, AFailedPassIsEmittedAsAnOfflineStatus) {
  site.set_route(kManifestPath, Route::with_status(500, "down"));
  start_loop(60);
  ASSERT_TRUE(wait_until([&] { return events.size() >= 1; }, kWait));
  const json payload = events.snapshot()[0].payload;
  EXPECT_EQ(payload["status"], "offline");
  EXPECT_TRUE(payload["message"].get<std::string>().starts_with("mode cache local (")) << payload.dump();
  auto stored = invoke(std::string(startup::kGetSyncStatus));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value(), payload);
}
