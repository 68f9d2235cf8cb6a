// Shared state, status broadcast, sync log and the publish routine.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "server/publish.hpp"
#include "server/status_broadcast.hpp"
#include "server/sync_log.hpp"
#include "server_test_helpers.hpp"

namespace {

using namespace server_test;
using tiv_k27_app::server::append_sync_log;
using tiv_k27_app::server::append_sync_log_to;
using tiv_k27_app::server::BroadcastClosed;
using tiv_k27_app::server::BroadcastLagged;
using tiv_k27_app::server::BroadcastResult;
using tiv_k27_app::server::run_sync_and_publish;
using tiv_k27_app::server::StatusBroadcast;
using tiv_k27_app::server::StatusReceiver;
using tiv_k27_app::server::sync_log_entry;
using tiv_k27_core::UtcDateTime;
using tiv_k27_core::sync::ChangedAsset;

// The version serves as a label, so a test can tell which status a receiver got.
SyncStatus status_named(const std::string& version) {
  SyncStatus s;
  s.status = SyncState::Synced;
  s.version = version;
  return s;
}

std::string version_of(const std::optional<BroadcastResult>& r) {
  if (!r) return "<none>";
  if (auto* s = std::get_if<SyncStatus>(&*r)) return s->version;
  if (auto* l = std::get_if<BroadcastLagged>(&*r)) return "lagged " + std::to_string(l->missed);
  return "closed";
}

// getline drops the newline and also returns a last line that has none, so the number of lines
// alone does not prove that the file ends in a newline.
std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file_bytes(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- status broadcast ----

TEST(StatusBroadcast, SendWithoutSubscriberIsDiscarded) {
  IoPool pool(1);
  StatusBroadcast broadcast;
  // send() returns the number of receivers it reached, which is 0 before anyone subscribes.
  EXPECT_EQ(broadcast.send(status_named("early")), 0u);
  StatusReceiver rx = broadcast.subscribe(pool.executor());
  EXPECT_EQ(broadcast.receiver_count(), 1u);
  EXPECT_EQ(version_of(rx.try_recv()), "<none>");  // the early status was not kept
  EXPECT_EQ(broadcast.send(status_named("later")), 1u);
  EXPECT_EQ(version_of(rx.try_recv()), "later");
}

TEST(StatusBroadcast, EverySubscriberGetsEachStatusInOrder) {
  IoPool pool(1);
  StatusBroadcast broadcast;
  StatusReceiver a = broadcast.subscribe(pool.executor());
  StatusReceiver b = broadcast.subscribe(pool.executor());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(broadcast.send(status_named("v" + std::to_string(i))), 2u);
  // The first receiver is drained completely before the second is read. Each has its own position,
  // so reading one takes nothing away from the other.
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(version_of(rx->try_recv()), "v0");
    EXPECT_EQ(version_of(rx->try_recv()), "v1");
    EXPECT_EQ(version_of(rx->try_recv()), "v2");
    EXPECT_EQ(version_of(rx->try_recv()), "<none>");
  }
}

TEST(StatusBroadcast, SlowSubscriberLagsAloneAndLearnsHowManyItMissed) {
  IoPool pool(1);
  StatusBroadcast broadcast;
  ASSERT_EQ(broadcast.capacity(), 64u);
  StatusReceiver fast = broadcast.subscribe(pool.executor());
  StatusReceiver slow = broadcast.subscribe(pool.executor());
  // The fast receiver reads after every send and never falls behind. The slow one reads nothing
  // until all 70 are sent; only the last 64 are kept, so v0 to v5 are gone and it misses 70 - 64 =
  // 6.
  for (int i = 0; i < 70; ++i) {
    broadcast.send(status_named("v" + std::to_string(i)));
    EXPECT_EQ(version_of(fast.try_recv()), "v" + std::to_string(i));
  }
  EXPECT_EQ(version_of(slow.try_recv()), "lagged 6");
  // The lag is reported once, in place of a status. Reading then goes on with v6, the oldest one
  // still kept.
  for (int i = 6; i < 70; ++i) EXPECT_EQ(version_of(slow.try_recv()), "v" + std::to_string(i));
  EXPECT_EQ(version_of(slow.try_recv()), "<none>");
  EXPECT_EQ(version_of(fast.try_recv()), "<none>");
}

TEST(StatusBroadcast, ExactlyCapacityBehindIsNoLag) {
  IoPool pool(1);
  StatusBroadcast broadcast;
  StatusReceiver rx = broadcast.subscribe(pool.executor());
  // 64 unread statuses just fill the capacity, so v0 is still there. This pins the boundary that
  // the lag test passes by six.
  for (int i = 0; i < 64; ++i) broadcast.send(status_named("v" + std::to_string(i)));
  EXPECT_EQ(version_of(rx.try_recv()), "v0");
}

TEST(StatusBroadcast, ClosesForReceiversWhenTheSenderIsGone) {
  IoPool pool(1);
  // Held by pointer so that the sender can be destroyed while its receiver lives on. The receiver
  // must still be able to read what was sent before.
  auto broadcast = std::make_unique<StatusBroadcast>();
  StatusReceiver rx = broadcast->subscribe(pool.executor());
  broadcast->send(status_named("last"));
  broadcast.reset();
  EXPECT_EQ(version_of(rx.try_recv()), "last");  // what was sent is still delivered
  EXPECT_EQ(version_of(rx.try_recv()), "closed");
}

TEST(StatusBroadcast, ReceiverCountFollowsSubscriptions) {
  IoPool pool(1);
  StatusBroadcast broadcast;
  {
    StatusReceiver a = broadcast.subscribe(pool.executor());
    StatusReceiver b = broadcast.subscribe(pool.executor());
    EXPECT_EQ(broadcast.receiver_count(), 2u);
    // A move hands the subscription over instead of adding one, so the count stays at 2. At the
    // end of the block the moved-from object must not be counted off as well, or the count would
    // not end at 0.
    StatusReceiver moved = std::move(a);
    EXPECT_EQ(broadcast.receiver_count(), 2u);
  }
  EXPECT_EQ(broadcast.receiver_count(), 0u);
  EXPECT_EQ(broadcast.send(status_named("x")), 0u);
}

TEST(StatusBroadcast, AwaitingReceiversWakeUpWhenAnotherThreadSends) {
  IoPool pool(4);
  StatusBroadcast broadcast;
  std::vector<std::future<std::string>> results;
  std::vector<std::shared_ptr<StatusReceiver>> receivers;
  for (int i = 0; i < 8; ++i) {
    // All eight subscribe on this thread before the sender starts. A coroutine that reaches its
    // first recv() late still finds "a" waiting.
    auto rx = std::make_shared<StatusReceiver>(broadcast.subscribe(pool.executor()));
    receivers.push_back(rx);
    results.push_back(asio::co_spawn(
        pool.executor(),
        [rx]() -> asio::awaitable<std::string> {
          std::string seen;
          for (int n = 0; n < 3; ++n) {
            BroadcastResult r = co_await rx->recv();
            // std::get throws if the result is a lag or a close, and the exception comes out of
            // get() on the future below. Three sends are far below the capacity of 64, so no lag
            // is expected.
            seen += std::get<SyncStatus>(r).version;
          }
          co_return seen;
        },
        asio::use_future));
  }
  std::thread sender([&] {
    for (const char* v : {"a", "b", "c"}) broadcast.send(status_named(v));
  });
  sender.join();
  for (auto& f : results) {
    // A lost wake-up ends here as a failed wait after 10 s, instead of blocking get() for good.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "abc");
  }
}

// ---- pass line ----

TEST(SyncLogEntry, PassLineHasTheEightKeysInOrder) {
  // The two times differ, so the expected "ts" shows that it is taken from last_check_utc and not
  // from updated_at. The assets are not in alphabetical order and must keep the order given. Only
  // their paths go into the line, not hash or size. A message that is not set becomes null.
  SyncStatus s;
  s.status = SyncState::Updated;
  s.version = "k27-2026.03";
  s.last_check_utc = UtcDateTime{2026, 3, 4, 5, 6, 7, 0};
  s.updated_at = UtcDateTime{2020, 1, 1, 0, 0, 0, 0};
  s.app_update_available = true;
  s.changed_assets = {ChangedAsset{"web/b.js", "aa", 1}, ChangedAsset{"viewer/a.glb", "bb", 2}};
  const std::string expected =
      R"({"app_update_available":true,"changed":["web/b.js","viewer/a.glb"],"changed_count":2,)"
      R"("message":null,"status":"updated","trigger":"manual","ts":"2026-03-04T05:06:07Z","version":"k27-2026.03"})";
  EXPECT_EQ(sync_log_entry(s, "manual"), expected);
  // Parsed with ordered_json because the plain json type would sort the keys and hide a wrong
  // order.
  auto parsed = nlohmann::ordered_json::parse(sync_log_entry(s, "manual"));
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_update_available", "changed", "changed_count", "message", "status",
                                            "trigger", "ts", "version"}));
}

TEST(SyncLogEntry, NothingChangedAndAMessage) {
  SyncStatus s;
  s.status = SyncState::Offline;
  s.version = "local-seed";
  // 5000000 ns are 5 ms, written as ".005".
  s.last_check_utc = UtcDateTime{2026, 12, 31, 23, 59, 59, 5000000};
  s.message = "mode cache local (GET x)";
  // The raw strings need their own delimiter here: the message ends in a bracket followed by a
  // quote, which would close a plain raw string early.
  const std::string expected =
      R"json({"app_update_available":false,"changed":[],"changed_count":0,"message":"mode cache local (GET x)",)json"
      R"json("status":"offline","trigger":"poll_30s","ts":"2026-12-31T23:59:59.005Z","version":"local-seed"})json";
  EXPECT_EQ(sync_log_entry(s, "poll_30s"), expected);
}

TEST(SyncLogEntry, TimestampFractionHasZeroThreeSixOrNineDigits) {
  struct Case {
    uint32_t ns;
    const char* ts;
  };
  // The fraction takes the shortest of the four lengths that loses nothing. 120000000 ns gives
  // ".120" and not ".12", 1000 ns needs six digits, 1 ns needs nine, and a zero fraction leaves
  // out the point as well.
  for (const Case& c : {Case{0, "2026-01-02T03:04:05Z"}, Case{120000000, "2026-01-02T03:04:05.120Z"},
                        Case{1000, "2026-01-02T03:04:05.000001Z"}, Case{1, "2026-01-02T03:04:05.000000001Z"}}) {
    SyncStatus s;
    s.status = SyncState::Synced;
    s.last_check_utc = UtcDateTime{2026, 1, 2, 3, 4, 5, c.ns};
    s.updated_at = UtcDateTime{1999, 1, 1, 0, 0, 0, 0};  // never used for "ts"
    auto line = nlohmann::json::parse(sync_log_entry(s, "boot"));
    EXPECT_EQ(line["ts"], c.ts) << c.ns;
  }
}

TEST(SyncLogEntry, StringsAreEscapedAsJsonRequires) {
  SyncStatus s;
  s.status = SyncState::Offline;
  s.version = "v\"1\\/é";
  s.message = std::string("a\b\t\n\f\r\x01\x1f z\0", 11);
  s.changed_assets = {ChangedAsset{"dir/ü.png", "", 0}};
  const std::string line = sync_log_entry(s, "trig\"ger");
  for (const std::string part : {R"("version":"v\"1\\/é")", R"("message":"a\b\t\n\f\r\u0001\u001f z\u0000")",
                                 R"("changed":["dir/ü.png"])", R"("trigger":"trig\"ger")"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  // The log holds one entry per line, so a line feed inside a message must not get into the output
  // unescaped.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NO_THROW(nlohmann::json::parse(line));
}

TEST(TriggerLabels, FourDistinctLowerCaseLabels) {
  using namespace tiv_k27_app::server;
  EXPECT_EQ(kTriggerBoot, "boot");
  EXPECT_EQ(kTriggerPoll, "poll_30s");
  EXPECT_EQ(kTriggerManual, "manual");
  // A set drops duplicates, so a size of 4 proves that the labels differ. The fourth label is not
  // fixed to a value; only its characters are checked below.
  const std::set<std::string_view> all{kTriggerBoot, kTriggerPoll, kTriggerManual, kTriggerWindowCommand};
  EXPECT_EQ(all.size(), 4u);
  for (char c : kTriggerWindowCommand) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << kTriggerWindowCommand;
}

// ---- sync log writer ----

TEST(AppendSyncLog, CreatesMissingDirectoriesAndAppendsLinesUnchanged) {
  TempDir dir;
  const fs::path log = dir / "a" / "b" / "sync.log";
  // The writer adds the newline and looks at nothing else: the second line is not JSON and must
  // arrive byte for byte.
  append_sync_log_to(log, R"({"event":"one"})");
  append_sync_log_to(log, "not json \"at all\" \\ é");
  EXPECT_EQ(read_file_bytes(log), "{\"event\":\"one\"}\nnot json \"at all\" \\ é\n");
}

TEST(AppendSyncLog, FileIsCreatedWithMode0666BeforeTheMask) {
  TempDir dir;
  // The mask belongs to the whole process, so the old one is put back right after the write. With
  // 022 the file mode 0666 becomes 0644 and the directory mode 0777 becomes 0755.
  const mode_t old = ::umask(022);
  append_sync_log_to(dir / "logs" / "sync.log", "x");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "logs" / "sync.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(AppendSyncLog, UnwritablePathLosesTheLineQuietly) {
  TempDir dir;
  // A plain file stands where a directory is needed, so creating the directories fails. In the
  // second call the log path is itself a directory and cannot be opened for writing. Neither
  // failure may reach the caller.
  tiv_k27_test::write_file_bytes(dir / "file", "plain file");
  EXPECT_NO_THROW(append_sync_log_to(dir / "file" / "sub" / "sync.log", "lost"));
  EXPECT_NO_THROW(append_sync_log_to(dir.path(), "a directory is no log"));
  EXPECT_EQ(read_file_bytes(dir / "file"), "plain file");
}

TEST(AppendSyncLog, OverlappingAppendsNeverInterleaveInsideALine) {
  TempDir dir;
  const fs::path log = dir / "sync.log";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  // Acts as a starting gate: each thread adds itself and spins until all eight have arrived, so
  // the appends really overlap.
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        // Long lines (up to ~12 KiB) make a split write likely if it could happen.
        const std::size_t len = 2000 + static_cast<std::size_t>((i * 977 + t * 131) % 10000);
        // Each thread writes only its own letter, which later shows whose bytes a line holds. The
        // lengths run from 2000 to at most 11999: thread 1 in round 10 gives 9770 + 131 = 9901, so
        // 11901 bytes.
        append_sync_log_to(log, std::string(len, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = read_lines(log);
  // 8 threads with 200 lines each make 1600. A lost append, or a newline that landed inside
  // another line, changes this count or leaves an empty or mixed line for the loop below to find.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> per_thread(kThreads, 0);
  for (const auto& line : lines) {
    ASSERT_FALSE(line.empty());
    const char c = line.front();
    ASSERT_GE(c, 'a');
    ASSERT_LT(c, 'a' + kThreads);
    ASSERT_EQ(line.find_first_not_of(c), std::string::npos) << "a line holds bytes of two appends";
    ++per_thread[c - 'a'];
  }
  for (int n : per_thread) EXPECT_EQ(n, kLines);
}

// ---- publish routine ----

class PublishTest : public ::testing::Test {
 protected:
  // These tests run the publish routine directly on the pool and do not go through the sync-now
  // route. Each one sets up the site first and then builds its own StateFixture.
  IoPool pool_{4};
  ContentSite site_;
};

TEST_F(PublishTest, StoresLogsBroadcastsAndReturnsThePassStatus) {
  serve_manifest(site_, {{"web/app.js", "console.log(1);"}});
  StateFixture fx(pool_, site_);
  EXPECT_EQ(fx.state->current_status.read(), fx.initial());
  // Subscribed before the pass, because the broadcast keeps nothing for those who come later.
  StatusReceiver rx = fx.state->status_broadcast.subscribe(pool_.executor());

  SyncStatus status = pool_.run(run_sync_and_publish(fx.state, "boot"));
  EXPECT_EQ(status.status, SyncState::Updated) << status.to_json();
  ASSERT_EQ(status.changed_assets.size(), 1u);
  // The returned status and the stored one must be equal in full, not just in their state.
  EXPECT_EQ(fx.state->current_status.read(), status);

  auto lines = read_lines(fx.log_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], sync_log_entry(status, "boot"));
  auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["changed"], nlohmann::json::array({"web/app.js"}));
  EXPECT_EQ(line["changed_count"], 1);
  EXPECT_TRUE(line["message"].is_null());
  EXPECT_EQ(line["status"], "updated");
  EXPECT_EQ(line["trigger"], "boot");
  EXPECT_EQ(line["ts"], tiv_k27_core::format_rfc3339_z(status.last_check_utc));

  auto got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<SyncStatus>(*got));
  EXPECT_EQ(std::get<SyncStatus>(*got), status);

  // A second pass replaces nothing.
  SyncStatus again = pool_.run(run_sync_and_publish(fx.state, "poll_30s"));
  // The first pass left the asset in the cache and the manifest is unchanged, so there is nothing
  // to fetch. The pass still gets its own log line, with an empty list and a count of 0.
  EXPECT_EQ(again.status, SyncState::Synced) << again.to_json();
  lines = read_lines(fx.log_path());
  ASSERT_EQ(lines.size(), 2u);
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["changed"], nlohmann::json::array());
  EXPECT_EQ(second["changed_count"], 0);
  EXPECT_EQ(second["trigger"], "poll_30s");
}

TEST_F(PublishTest, FailedPassIsAnOfflineStatusLoggedWithItsMessage) {
  site_.set_route("/k27/manifest.json", Route::with_status(500, "down"));
  StateFixture fx(pool_, site_);
  // The failed manifest request comes back as a status and not as an exception. It is stored and
  // logged in the same way as a good pass.
  SyncStatus status = pool_.run(run_sync_and_publish(fx.state, "manual"));
  EXPECT_EQ(status.status, SyncState::Offline);
  ASSERT_TRUE(status.message.has_value());
  EXPECT_EQ(fx.state->current_status.read(), status);
  auto line = nlohmann::json::parse(read_lines(fx.log_path()).at(0));
  EXPECT_EQ(line["status"], "offline");
  EXPECT_EQ(line["message"], *status.message);
}

TEST_F(PublishTest, WithoutSubscribersTheBroadcastIsDiscarded) {
  serve_manifest(site_);
  StateFixture fx(pool_, site_);
  SyncStatus status = pool_.run(run_sync_and_publish(fx.state, "boot"));
  // The manifest lists no assets, so even a first pass changes nothing and ends as Synced rather
  // than Updated.
  EXPECT_EQ(status.status, SyncState::Synced) << status.to_json();
  StatusReceiver late = fx.state->status_broadcast.subscribe(pool_.executor());
  EXPECT_FALSE(late.try_recv().has_value());
}

TEST_F(PublishTest, UnwritableLogCostsOnlyTheLine) {
  serve_manifest(site_);
  TempDir other;
  tiv_k27_test::write_file_bytes(other / "blocker", "x");
  StateOptions options;
  // The path leads through a plain file, so neither the log directory nor the log can be created.
  // Storing and broadcasting must still happen.
  options.log_path = other / "blocker" / "logs" / "sync.log";
  StateFixture fx(pool_, site_, options);
  StatusReceiver rx = fx.state->status_broadcast.subscribe(pool_.executor());
  SyncStatus status = pool_.run(run_sync_and_publish(fx.state, "boot"));
  EXPECT_EQ(fx.state->current_status.read(), status);
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_FALSE(fs::exists(*options.log_path));
}

TEST_F(PublishTest, OverlappingPublishesEachStoreLogAndBroadcast) {
  serve_manifest(site_);
  StateFixture fx(pool_, site_);
  StatusReceiver rx = fx.state->status_broadcast.subscribe(pool_.executor());
  // Hold both manifest answers back so the two passes are in flight together.
  auto route = Route::ok(manifest_json(site_, {}), "application/json");
  route.head_delay = 300ms;
  site_.set_route("/k27/manifest.json", route);
  auto first = pool_.spawn(run_sync_and_publish(fx.state, "poll_30s"));
  auto second = pool_.spawn(run_sync_and_publish(fx.state, "manual"));
  // Waits until both requests have reached the site. Each answer is held back for 300 ms, so
  // neither pass is likely to be over before the other has begun.
  ASSERT_TRUE(wait_until([&] { return site_.request_count("/k27/manifest.json") >= 2; }, 10s));
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  const SyncStatus a = first.get(), b = second.get();
  const SyncStatus stored = fx.state->current_status.read();
  // Which pass stores last is not fixed, so either result is right. A mix of the two would not be.
  EXPECT_TRUE(stored == a || stored == b);

  auto lines = read_lines(fx.log_path());
  ASSERT_EQ(lines.size(), 2u);
  // The order of the two lines is open, so the triggers are compared without it. A multiset keeps
  // duplicates, so the same trigger logged twice would not pass.
  std::multiset<std::string> triggers;
  for (const auto& l : lines) triggers.insert(nlohmann::json::parse(l)["trigger"].get<std::string>());
  EXPECT_EQ(triggers, (std::multiset<std::string>{"manual", "poll_30s"}));

  int broadcasts = 0;
  // The loop ends when nothing is waiting. The state and its sender are still alive, so a close
  // cannot turn up here, and two statuses are too few for a lag.
  while (auto r = rx.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<SyncStatus>(*r));
    ++broadcasts;
  }
  EXPECT_EQ(broadcasts, 2);
}

TEST_F(PublishTest, AppendSyncLogWritesToTheStatesLogPath) {
  serve_manifest(site_);
  StateFixture fx(pool_, site_);
  // Takes the log path from the state instead of an argument. The line is not a pass entry, which
  // shows that other events can go into the same log.
  append_sync_log(*fx.state, R"({"event":"app_boot"})");
  EXPECT_EQ(read_file_bytes(fx.log_path()), "{\"event\":\"app_boot\"}\n");
}

}  // namespace
