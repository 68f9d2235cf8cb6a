// The status event stream: over real loopback sockets (first frame,
// keep-alive, published statuses, client gone) and the forwarder task with
// its channel directly (a slow client that lags, a closed broadcast).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "server/event_stream.hpp"
#include "server/frame_channel.hpp"
#include "server/publish.hpp"
#include "server/status_broadcast.hpp"
#include "server_test_helpers.hpp"

namespace {

using namespace server_test;
using tiv_k27_app::server::FrameReceiver;
using tiv_k27_app::server::FrameSender;
using tiv_k27_app::server::kKeepAliveFrame;
using tiv_k27_app::server::make_frame_channel;
using tiv_k27_app::server::sse_status_task;
using tiv_k27_app::server::status_frame;
using tiv_k27_app::server::StatusBroadcast;

// Built by hand instead of through status_frame(), so the stream tests do not compare the frame
// code with itself. TextOfOneEvent below checks that status_frame() gives this same text.
std::string frame_of(const SyncStatus& s) { return "event: k27_sync\ndata: " + s.to_json() + "\n\n"; }

// Statuses told apart by their version: numbered(7) carries "v7" and numbered(-1) carries "v-1".
// The lag test reads these numbers back to check order and losses.
SyncStatus numbered(int i) {
  SyncStatus s;
  s.status = SyncState::Synced;
  s.version = "v" + std::to_string(i);
  return s;
}

// An open event stream over a raw connection; `events()` is the decoded body so far.
class StreamClient {
 public:
  // The request carries no "Connection: close", so under HTTP/1.1 the connection stays open and
  // frames can keep arriving until one side closes it.
  StreamClient(uint16_t port, const std::string& target = "/events/sync") : raw_(port) {
    raw_.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Waits until the decoded body satisfies `done`.
  std::string events_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    // Decodes the whole raw text again for each check, because one read may end in the middle of
    // the head or of a chunk. Callers still have to check the returned text themselves.
    raw_.read_until([&](const std::string& r) { return done(decode(r)); }, limit);
    return decode(raw_.received());
  }
  std::string head() const { return split_head(raw_.received()).first; }
  void close() { raw_.close(); }

 private:
  // Gives an empty text until the blank line after the head has arrived. Tests rely on this: a
  // non-empty result means that event bytes, not just headers, have come in.
  static std::string decode(const std::string& raw) {
    auto [head, body] = split_head(raw);
    if (head.empty() || raw.find("\r\n\r\n") == std::string::npos) return {};
    return decode_chunks(body);
  }
  RawClient raw_;
};

class EventsTest : public ServerTest {
 protected:
  // Starting is left to each test rather than done in SetUp, because the keep-alive period has to
  // be in the settings before the server state is built. Tests call this before they use port_ or
  // fx_.
  void start(ServerSettings settings = {}) {
    StateOptions options;
    options.settings = std::move(settings);
    start_state(std::move(options), {{"web/e.js", "e"}});
  }
};

TEST_F(EventsTest, FirstFrameIsTheStoredStatusAndAKeepAliveFollowsAtOnce) {
  start();  // the program's own 15-second period: only the immediate first tick can arrive here
  StreamClient client(port_);
  const std::string expected = frame_of(fx_->initial()) + std::string(kKeepAliveFrame);
  // Waits for enough bytes, not for the right bytes. A wrong frame of sufficient length then ends
  // the wait at once and shows up as a readable difference in the comparison below.
  const std::string events = client.events_until([&](const std::string& e) { return e.size() >= expected.size(); }, 10s);
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(client.head().starts_with("HTTP/1.1 200 OK\r\n")) << client.head();
  EXPECT_NE(client.head().find("\r\ncontent-type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
}

TEST_F(EventsTest, KeepAliveCommentsFollowEveryPeriod) {
  ServerSettings settings;
  settings.sse_keepalive_period = 100ms;
  start(settings);
  StreamClient client(port_);
  const std::string events =
      client.events_until([](const std::string& e) { return count_of(e, ": keepalive\n\n") >= 4; }, 10s);
  ASSERT_TRUE(events.starts_with(frame_of(fx_->initial()))) << events;
  EXPECT_GE(count_of(events, ": keepalive\n\n"), 4u);
  // Nothing but keep-alive frames after the first frame.
  const std::string rest = events.substr(frame_of(fx_->initial()).size());
  EXPECT_EQ(rest.size() % kKeepAliveFrame.size(), 0u);
  // Four frames of 13 bytes must make up exactly 52 bytes. Any other text between them raises the
  // size without raising the count, so the two sides differ.
  EXPECT_EQ(count_of(rest, ": keepalive\n\n") * kKeepAliveFrame.size(), rest.size());
}

TEST_F(EventsTest, EveryOpenStreamReceivesEachPublishedStatus) {
  start();
  StreamClient a(port_);
  StreamClient b(port_, "/events/sync?client=b");  // the query plays no part
  for (auto* c : {&a, &b}) {
    ASSERT_FALSE(c->events_until([](const std::string& e) { return e.find(": keepalive") != std::string::npos; }, 10s).empty());
  }
  // Both forwarders must be subscribed before the first pass is published. A stream that opened
  // later could get the new status as its stored first frame, and the count of three events below
  // would not hold.
  ASSERT_TRUE(wait_until([&] { return fx_->state->status_broadcast.receiver_count() == 2; }, 5s));

  HttpResult r = http_request(port_, "POST", "/api/sync/now");
  ASSERT_EQ(r.status, 200u);
  // The expected frame is made from the POST answer itself, so the test also shows that the caller
  // and the streams get the same JSON bytes.
  const std::string published = "event: k27_sync\ndata: " + r.body + "\n\n";
  // The second pass is run directly on the pool instead of through the route, with another
  // trigger. run() hands back its status, so its frame can be awaited by exact text.
  SyncStatus second = pool_.run(tiv_k27_app::server::run_sync_and_publish(fx_->state, "poll_30s"));
  for (auto* c : {&a, &b}) {
    const std::string events = c->events_until(
        [&](const std::string& e) { return e.find(frame_of(second)) != std::string::npos; }, 10s);
    const auto first_pos = events.find(published);
    ASSERT_NE(first_pos, std::string::npos) << events;
    EXPECT_LT(first_pos, events.find(frame_of(second)));
    EXPECT_EQ(count_of(events, "event: k27_sync\n"), 3u);  // stored status, then the two passes
  }
}

// Follows the subscriber count from 3 to 1 to 0. With a 100 ms period each forwarder soon has
// something to write, unlike in WhatAClosedClientHeldIsReleasedAtOnce, where nothing is due after
// the first tick.
TEST_F(EventsTest, AClientThatGoesAwayEndsItsForwarder) {
  ServerSettings settings;
  settings.sse_keepalive_period = 100ms;
  start(settings);
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<StreamClient>(port_));
    clients.back()->events_until([](const std::string& e) { return !e.empty(); }, 10s);
  }
  ASSERT_TRUE(wait_until([&] { return fx_->state->status_broadcast.receiver_count() == 3; }, 5s));
  clients[0]->close();
  clients[1]->close();
  EXPECT_TRUE(wait_until([&] { return fx_->state->status_broadcast.receiver_count() == 1; }, 5s));
  // The remaining stream still works.
  EXPECT_GE(count_of(clients[2]->events_until([](const std::string& e) { return count_of(e, ": keepalive") >= 3; }, 10s),
                     ": keepalive"),
            3u);
  clients[2]->close();
  EXPECT_TRUE(wait_until([&] { return fx_->state->status_broadcast.receiver_count() == 0; }, 5s));
}

// Many event-stream clients on plain non-blocking sockets, read together
// with one poll(): each one's decoded body so far.
class StreamCrowd {
 public:
  // Opens `count` streams in bursts of `burst` connections made and sent at once.
  StreamCrowd(uint16_t port, std::size_t count, std::size_t burst) {
    const std::string request = "GET /events/sync HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    while (clients_.size() < count) {
      const std::size_t first = clients_.size();
      for (std::size_t i = 0; i < burst && clients_.size() < count; ++i) {
        const int fd = tiv_k27_test::connect_loopback(port);
        clients_.push_back(Client{fd, {}});
      }
      for (std::size_t i = first; i < clients_.size(); ++i) {
        // A short write counts as a failure too, because the rest of the request is not sent
        // later. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
        // would end the test program.
        if (::send(clients_[i].fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          throw std::runtime_error("send");
        }
      }
      // The burst's first frames have arrived before the next burst opens.
      read_until([](const std::string& events) { return !events.empty(); }, 10s, first);
    }
  }
  ~StreamCrowd() {
    for (auto& c : clients_) ::close(c.fd);
  }

  // Reads until every client's events (from client `from` on) satisfy
  // `done`, or `limit` has passed. Gives the clients that do not.
  std::vector<std::size_t> read_until(const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds limit, std::size_t from = 0) {
    // One deadline covers the whole call, however many clients there are and however often poll()
    // returns.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<pollfd> fds;
      // Maps a place in `fds` back to its client, since satisfied clients are left out. If clients
      // 0 and 2 of four are done, `which` is {1, 3} and fds[1] belongs to client 3.
      std::vector<std::size_t> which;
      for (std::size_t i = from; i < clients_.size(); ++i) {
        if (done(events(i))) continue;
        fds.push_back(pollfd{clients_[i].fd, POLLIN, 0});
        which.push_back(i);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Tested after the events have been looked at again, so bytes read in the last round still
      // count. The result is empty on success and otherwise names the clients that were still
      // waiting when time ran out.
      if (fds.empty() || left.count() <= 0) return which;
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      // An interrupted poll() is no error: the read loop below is skipped because `ready` is
      // negative, and the next round works out the remaining time anew.
      if (ready < 0 && errno != EINTR) throw std::runtime_error("poll");
      for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        char buf[16384];
        // One read per ready socket is enough, since poll() reports the socket again while bytes
        // are left. A negative result is passed over and the next round tries again; zero means
        // end of stream, which these streams must not reach while being read.
        const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) clients_[which[k]].raw.append(buf, static_cast<std::size_t>(n));
        if (n == 0) throw std::runtime_error("the server closed a stream");
      }
    }
  }

  std::string events(std::size_t i) const {
    const std::string& raw = clients_[i].raw;
    const auto end = raw.find("\r\n\r\n");
    // The 4 skips the "\r\n\r\n" itself. Before the head is complete the result is empty, which is
    // what the constructor's wait for a first frame tests.
    return end == std::string::npos ? std::string{} : decode_chunks(raw.substr(end + 4));
  }
  std::size_t size() const { return clients_.size(); }

 private:
  struct Client {
    int fd;
    std::string raw;
  };
  std::vector<Client> clients_;
};

TEST_F(EventsTest, StreamsOpenedInBurstsAllReceiveEachFrameAndTheNextKeepAlive) {
  ServerSettings settings;
  settings.sse_keepalive_period = 1500ms;
  start(settings);
  constexpr std::size_t kClients = 320;
  StreamCrowd crowd(port_, kClients, 16);
  // The publication must find all 320 streams subscribed, because the check below expects the same
  // published frame on every one of them.
  ASSERT_TRUE(wait_until([&] { return fx_->state->status_broadcast.receiver_count() == kClients; }, 20s));

  HttpResult r = http_request(port_, "POST", "/api/sync/now");
  ASSERT_EQ(r.status, 200u);
  const std::string published = "event: k27_sync\ndata: " + r.body + "\n\n";
  // The published frame, then a keep-alive after it.
  const auto got_both = [&](const std::string& events) {
    const auto at = events.find(published);
    // The search starts behind the published frame, so the keep-alive that came right after the
    // first frame does not count. A stream that got the status and then stopped is thereby still
    // reported.
    return at != std::string::npos && events.find(kKeepAliveFrame, at + published.size()) != std::string::npos;
  };
  const std::vector<std::size_t> frozen = crowd.read_until(got_both, 20s);
  // gtest evaluates the streamed message only when the expectation fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(frozen.empty()) << frozen.size() << " of " << kClients << " streams stopped, the first: client "
                              << frozen.front() << " with events\n" << crowd.events(frozen.front());
}

TEST_F(EventsTest, WhatAClosedClientHeldIsReleasedAtOnce) {
  ServerSettings settings;
  // The immediate first tick still arrives, and the loop below waits for it. After that no write
  // is due for an hour, so a forwarder has to learn of the closed connection by some way other
  // than a failed write.
  settings.sse_keepalive_period = std::chrono::hours(1);  // no tick, no publication: nothing else to send
  start(settings);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<StreamClient>(port_));
      ASSERT_FALSE(clients.back()->events_until([](const std::string& e) { return count_of(e, ": keepalive") >= 1; }, 10s).empty());
    }
    // Exact equality also checks the round before: a subscriber left over from it would make the
    // count 21 or more, and this wait would fail.
    ASSERT_TRUE(wait_until([&] { return fx_->state->status_broadcast.receiver_count() == 20; }, 5s));
    for (auto& c : clients) c->close();
    EXPECT_TRUE(wait_until([&] { return fx_->state->status_broadcast.receiver_count() == 0; }, 5s))
        << fx_->state->status_broadcast.receiver_count() << " subscribers left in round " << round;
  }
}

// The stream answers to GET on the exact path. The two bodies show where the others end up: a GET
// with a trailing slash reaches the asset lookup, while a POST gets the general "not found". None
// of them may leave a subscriber behind.
TEST_F(EventsTest, NotTheStreamRoute) {
  start();
  EXPECT_EQ(http_request(port_, "HEAD", "/events/sync").status, 404u);
  EXPECT_EQ(http_get(port_, "/events/sync/").body, "asset not found");
  EXPECT_EQ(http_request(port_, "POST", "/events/sync").body, "not found");
  EXPECT_EQ(fx_->state->status_broadcast.receiver_count(), 0u);
}

TEST(StatusFrame, TextOfOneEvent) {
  SyncStatus s = numbered(7);
  EXPECT_EQ(status_frame(s), "event: k27_sync\ndata: " + s.to_json() + "\n\n");
  EXPECT_EQ(kKeepAliveFrame, ": keepalive\n\n");
  // 13 is the colon, the space, the nine letters of "keepalive" and two newlines. The byte counts
  // in KeepAliveCommentsFollowEveryPeriod build on this size.
  EXPECT_EQ(kKeepAliveFrame.size(), 13u);
}

// ---- the frame channel ----

TEST(FrameChannel, SendWaitsWhileFullAndFailsOnceTheReceiverIsGone) {
  IoPool pool(2);
  auto [tx, rx] = make_frame_channel(pool.executor(), 2);
  auto sender = std::make_shared<FrameSender>(std::move(tx));
  // The ends are moved into owning pointers so that the test can destroy one at a chosen moment.
  // The receiver's destruction is what the fourth send is expected to notice.
  auto receiver = std::make_unique<FrameReceiver>(std::move(rx));
  EXPECT_TRUE(pool.run(sender->send("a")));
  EXPECT_TRUE(pool.run(sender->send("b")));
  // The third send waits for room...
  auto third = asio::co_spawn(pool.executor(), sender->send("c"), asio::use_future);
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  // Taking "a" frees one of the two places and "c" moves in. The queue then holds "b" and "c" and
  // is full again, so the fourth send has to wait without further setup.
  EXPECT_EQ(receiver->try_recv(), "a");
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  // ...and a waiting send fails at once when the receiving end goes.
  auto fourth = asio::co_spawn(pool.executor(), sender->send("d"), asio::use_future);
  EXPECT_EQ(fourth.wait_for(200ms), std::future_status::timeout);
  receiver.reset();
  ASSERT_EQ(fourth.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fourth.get());
  EXPECT_FALSE(pool.run(sender->send("e")));
}

TEST(FrameChannel, ReceiverGetsQueuedFramesThenTheEnd) {
  IoPool pool(2);
  auto [tx, rx] = make_frame_channel(pool.executor(), 4);
  auto sender = std::make_unique<FrameSender>(std::move(tx));
  EXPECT_TRUE(pool.run(sender->send("1")));
  EXPECT_TRUE(pool.run(sender->send("2")));
  auto waiting = asio::co_spawn(
      pool.executor(),
      [&rx]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto f = co_await rx.recv()) got.push_back(*f);
        co_return got;
      },
      asio::use_future);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  sender.reset();  // closes the channel once the queued frames are taken
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(rx.finished());
}

// ---- the forwarder task with its channel ----

struct Drained {
  std::vector<std::string> frames;
};

// Takes frames until `done` holds for the frames so far (bounded).
Drained drain(IoPool& pool, FrameReceiver& rx, const std::function<bool(const std::vector<std::string>&)>& done) {
  return pool.run(
      [&]() -> asio::awaitable<Drained> {
        Drained d;
        while (!done(d.frames)) {
          auto f = co_await rx.recv();
          if (!f) break;
          d.frames.push_back(*f);
        }
        co_return d;
      }(),
      20s);
}

TEST(SseStatusTask, ASlowClientQueues32FramesThenLagsAndCatchesUpWithTheNewest) {
  IoPool pool(4);
  StatusBroadcast broadcast;
  auto [tx, rx] = make_frame_channel(pool.executor(), tiv_k27_app::server::kClientChannelCapacity);
  const SyncStatus initial = numbered(-1);
  asio::co_spawn(pool.executor(),
                 sse_status_task(initial, broadcast.subscribe(pool.executor()), std::move(tx), 50ms), asio::detached);
  // Nobody reads: publish far more than the channel and the broadcast hold together.
  constexpr int kPublished = 200;
  for (int i = 0; i < kPublished; ++i) broadcast.send(numbered(i));

  const std::string last = frame_of(numbered(kPublished - 1));
  // Needs both the newest status and three keep-alives: the first shows that the task caught up,
  // the second that its ticks go on after the lag.
  Drained d = drain(pool, rx, [&](const std::vector<std::string>& f) {
    return std::find(f.begin(), f.end(), last) != f.end() &&
           std::count(f.begin(), f.end(), std::string(kKeepAliveFrame)) >= 3;
  });
  ASSERT_FALSE(d.frames.empty());
  EXPECT_EQ(d.frames.front(), frame_of(initial));
  std::vector<int> versions;
  for (const auto& f : d.frames) {
    if (f == kKeepAliveFrame) continue;
    const auto pos = f.find("\"version\":\"v");
    ASSERT_NE(pos, std::string::npos) << f;
    // 12 is the length of the searched text "version":"v with its quotes, so stoi() starts at the
    // number and stops at the closing quote. The initial status gives -1 and sorts before the
    // published ones.
    versions.push_back(std::stoi(f.substr(pos + 12)));
  }
  // Statuses in order, ending with the newest; the newest 64 are all there;
  // some older ones were lost to the lag (32 queued frames + 64 held < 200).
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()));
  // No equal neighbours in a sorted list means no status came twice. Sorted order is also what
  // binary_search() below needs.
  EXPECT_EQ(std::adjacent_find(versions.begin(), versions.end()), versions.end());
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions.back(), kPublished - 1);
  // Runs over versions 136 to 199, the last 64 of the 200 published.
  for (int v = kPublished - 64; v < kPublished; ++v) {
    EXPECT_TRUE(std::binary_search(versions.begin(), versions.end(), v)) << v;
  }
  // At most the 32 queued frames, the one status held while waiting for room
  // and the 64 the broadcast keeps.
  EXPECT_LE(versions.size(), 32u + 1u + 64u);
  EXPECT_GE(std::count(d.frames.begin(), d.frames.end(), std::string(kKeepAliveFrame)), 3);
}

TEST(SseStatusTask, OverdueKeepAlivesAreDeliveredOneAfterAnother) {
  IoPool pool(2);
  StatusBroadcast broadcast;
  auto [tx, rx] = make_frame_channel(pool.executor(), 2);
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(pool.executor(),
                 sse_status_task(numbered(0), broadcast.subscribe(pool.executor()), std::move(tx), 50ms),
                 asio::detached);
  // The channel holds 2 frames and nobody reads: let about 20 ticks fall due.
  ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - started >= 1s; }, 3s, 50ms));
  const auto drain_started = std::chrono::steady_clock::now();
  Drained d = drain(pool, rx, [](const std::vector<std::string>& f) { return f.size() >= 16; });
  const auto drain_took = std::chrono::steady_clock::now() - drain_started;
  ASSERT_EQ(d.frames.size(), 16u);
  EXPECT_EQ(d.frames[0], frame_of(numbered(0)));
  for (std::size_t i = 1; i < d.frames.size(); ++i) EXPECT_EQ(d.frames[i], kKeepAliveFrame);
  // On schedule, the 15 keep-alives would take 700 ms more; the overdue ones
  // come one after another without waiting.
  EXPECT_LT(drain_took, 400ms);
}

TEST(SseStatusTask, EndsWhenTheBroadcastCloses) {
  IoPool pool(2);
  auto broadcast = std::make_unique<StatusBroadcast>();
  auto [tx, rx] = make_frame_channel(pool.executor(), 32);
  asio::co_spawn(pool.executor(),
                 sse_status_task(numbered(1), broadcast->subscribe(pool.executor()), std::move(tx), std::chrono::hours(1)),
                 asio::detached);
  // Takes the first frame and the immediate keep-alive out of the way, so that the second drain
  // has nothing to show but what comes after them. The period of an hour keeps further ticks out.
  Drained first = drain(pool, rx, [](const std::vector<std::string>& f) { return f.size() >= 2; });
  broadcast->send(numbered(2));
  // Closing right after a send checks that the status already sent is still delivered before the
  // stream ends.
  broadcast.reset();
  Drained rest = drain(pool, rx, [](const std::vector<std::string>&) { return false; });  // until the body ends
  EXPECT_EQ(rest.frames, (std::vector<std::string>{frame_of(numbered(2))}));
  EXPECT_TRUE(rx.finished());
}

TEST(SseStatusTask, EndsAsSoonAsTheBodyIsGone) {
  IoPool pool(2);
  StatusBroadcast broadcast;
  auto [tx, rx] = make_frame_channel(pool.executor(), 32);
  auto receiver = std::make_unique<FrameReceiver>(std::move(rx));
  // Spawned with a future instead of detached, so the test can see the moment the task itself
  // returns and not just the end of its frames.
  auto done = asio::co_spawn(pool.executor(),
                             sse_status_task(numbered(1), broadcast.subscribe(pool.executor()), std::move(tx),
                                             std::chrono::hours(1)),
                             asio::use_future);
  // The first frame and the immediate keep-alive; after them the task has
  // nothing to send for an hour.
  Drained first = drain(pool, *receiver, [](const std::vector<std::string>& f) { return f.size() >= 2; });
  ASSERT_EQ(first.frames.size(), 2u);
  EXPECT_EQ(first.frames[1], kKeepAliveFrame);
  EXPECT_EQ(broadcast.receiver_count(), 1u);
  receiver.reset();
  // The next tick is an hour away, so finishing within 5 s means that the task watches for the end
  // of its receiver while it waits. Its subscription must be gone by then as well.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(broadcast.receiver_count(), 0u);
}

}  // namespace
