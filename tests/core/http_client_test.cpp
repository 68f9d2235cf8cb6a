// HTTP client against the local content site: headers, concurrency, time
// limits, failure stages, redirects, skipped bodies, HEAD, proxy environment,
// cancellation and reason phrases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/content_site.hpp"
#include "support/env_guard.hpp"
#include "support/io_pool.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/http_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = tiv_k27_core::http;
using tiv_k27_test::ContentSite;
using tiv_k27_test::IoPool;
using tiv_k27_test::Route;
using Outcome = std::expected<http::Response, http::Failure>;

// The tests talk to 127.0.0.1 directly; a proxy from the environment would
// send them elsewhere.
const bool g_proxy_env_cleared = (tiv_k27_test::clear_proxy_environment(), true);

// Fills in the user agent only when the caller left it empty, so a test that names its own keeps
// it. A client that cannot be built throws, which ends the calling test instead of dereferencing
// an error value. The tests declare their pool before the client, so the client goes first when
// the scope ends.
std::shared_ptr<http::HttpClient> make_client(IoPool& pool, http::ClientOptions options = {}) {
  if (options.user_agent.empty()) options.user_agent = "K27-Test/1.0";
  auto client = http::make_http_client(pool.executor(), std::move(options));
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

// Leaves method, headers, timeout and body limit at the defaults of Request; a test changes just
// the field it is about.
http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

// A loopback port with nothing listening on it.
unsigned short closed_port() {
  // Binding to port 0 lets the system choose a free port. The number has to be read before
  // close(), because a closed acceptor has no local endpoint to ask.
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  unsigned short port = a.local_endpoint().port();
  a.close();
  return port;
}

TEST(HttpClient, GetSendsHeadersInOrderAndReturnsResponse) {
  ContentSite site;
  Route route = Route::ok("hello body", "text/plain; charset=utf-8");
  // The padding around 42 and the second name in lower case set up three checks below: blanks are
  // trimmed, lookup ignores case, and the first of two equal names wins.
  route.headers.emplace_back("X-Answer", "  42  ");
  route.headers.emplace_back("x-answer", "second");
  site.set_route("/k27/manifest.json", route);
  IoPool pool;
  auto client = make_client(pool);

  auto req = get(site.url("/k27/manifest.json?t=123"));
  // The owner value is tok, a tab, en and the byte 0x80. Tab and bytes above ASCII have to pass
  // unchanged, while the other control characters are refused in
  // RefusedRequestsFailBeforeHeadWithoutTraffic.
  req.headers = {{"Cache-Control", "no-cache, no-store, must-revalidate"},
                 {"Pragma", "no-cache"},
                 {"X-TIV-Owner-Sync", "tok\ten\x80"},
                 {"X-Empty", ""}};
  Outcome out = pool.run(client->send(req));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, 200u);
  EXPECT_EQ(out->reason, "OK");
  EXPECT_EQ(out->body, "hello body");
  EXPECT_EQ(out->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(out->header("X-ANSWER"), "42");  // first of two, surrounding blanks trimmed
  // The route names no length: the site derives 10 from the ten bytes of "hello body".
  EXPECT_EQ(out->header("Content-Length"), "10");
  EXPECT_EQ(out->header("missing"), std::nullopt);
  // Repeated names stay as separate entries: Content-Type at index 0, the two spellings of
  // X-Answer at 1 and 2, and Content-Length as the fourth. Another header added by the site would
  // break this count.
  ASSERT_EQ(out->headers.size(), 4u);
  EXPECT_EQ(out->headers[0].first, "Content-Type");  // names as received
  EXPECT_EQ(out->headers[2].first, "x-answer");

  // The site finds routes and recorded requests by path alone, so the query is left out here,
  // while the recorded target below still carries ?t=123.
  auto reqs = site.requests_for("/k27/manifest.json");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/k27/manifest.json?t=123");
  EXPECT_EQ(r.header("User-Agent"), "K27-Test/1.0");
  EXPECT_EQ(r.header("X-TIV-Owner-Sync"), "tok\ten\x80");
  // An empty value must still be sent. libcurl drops a custom header written as a name and a bare
  // colon, so the client has to treat this case specially; a dropped header would give nullopt
  // here, not an empty string.
  EXPECT_EQ(r.header("X-Empty"), "");
  EXPECT_EQ(r.header("Accept-Encoding"), std::nullopt);  // bodies are taken as sent
  // Added headers keep their order.
  std::vector<std::string> names;
  // Skips what the client adds by itself, such as User-Agent, so the comparison covers the
  // relative order of the four caller headers and not their absolute positions.
  for (const auto& [n, v] : r.headers)
    if (n == "Cache-Control" || n == "Pragma" || n == "X-TIV-Owner-Sync" || n == "X-Empty") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Cache-Control", "Pragma", "X-TIV-Owner-Sync", "X-Empty"}));
}

TEST(HttpClient, ExplicitHeaderReplacesDefaultOne) {
  ContentSite site;
  site.set_route("/x", Route::ok("x"));
  IoPool pool;
  auto client = make_client(pool);
  auto req = get(site.url("/x"));
  req.headers = {{"Accept", "application/json"}};
  ASSERT_TRUE(pool.run(client->send(req)));
  auto r = site.requests_for("/x").at(0);
  // A lookup by name would succeed even if the default Accept were sent next to the caller's, so
  // the test counts the occurrences as well.
  int accepts = 0;
  for (const auto& [n, v] : r.headers) accepts += (n == "Accept");
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(r.header("accept"), "application/json");
}

TEST(HttpClient, BinaryAndLargeBodiesArriveIntact) {
  ContentSite site;
  std::string body;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) body.push_back(static_cast<char>((i * 7919) & 0xFF));
  site.set_route("/big.bin", Route::ok(body));
  // A 204 has no body by definition, so the client must report success with an empty string and
  // not wait for bytes.
  site.set_route("/empty", Route::with_status(204));
  IoPool pool;
  auto client = make_client(pool);
  Outcome big = pool.run(client->send(get(site.url("/big.bin"))));
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->body.size(), body.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of 3 MiB; the size
  // check above already tells a short body from a corrupted one.
  EXPECT_TRUE(big->body == body);
  Outcome empty = pool.run(client->send(get(site.url("/empty"))));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204u);
  EXPECT_EQ(empty->reason, "No Content");
  EXPECT_TRUE(empty->body.empty());
}

TEST(HttpClient, ReusesConnectionForSequentialRequests) {
  ContentSite site;
  site.set_route("/a", Route::ok("a"));
  IoPool pool;
  auto client = make_client(pool);
  // pool.run() returns the finished outcome, so no two of these requests overlap. Overlapping
  // requests could rightly open more than one connection and break the count of 1 below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.run(client->send(get(site.url("/a")))));
  EXPECT_EQ(site.request_count("/a"), 3u);
  EXPECT_EQ(site.connections_accepted(), 1u);
}

TEST(HttpClient, ManyConcurrentRequestsAreNotHeldUpByAStalledOne) {
  ContentSite site;
  Route stalled = Route::ok("late");
  // Ten minutes is far longer than any wait in this test, so the stalled request cannot finish by
  // being answered.
  stalled.head_delay = 10min;
  site.set_route("/stalled", stalled);
  for (int i = 0; i < 20; ++i) site.set_route("/item/" + std::to_string(i), Route::ok("body-" + std::to_string(i)));

  IoPool pool(4);
  auto client = make_client(pool);
  auto stalled_future = pool.spawn(client->send(get(site.url("/stalled"))));
  // Waits until the site has seen the stalled request. Without this the twenty others might run
  // before it was in flight, and the test would prove nothing about being held up.
  ASSERT_TRUE(tiv_k27_test::wait_until([&] { return site.request_count("/stalled") == 1; }, 10s));

  // Twenty requests started from the pool's threads at once, each of them
  // calling send() from whichever worker runs it.
  std::vector<std::future<Outcome>> futures;
  for (int i = 0; i < 20; ++i) {
    // co_spawn keeps the callable, and with it the captured client and url, until the coroutine
    // ends. The captures are by value because the loop variable i is gone or changed by the time
    // the coroutine runs.
    futures.push_back(asio::co_spawn(
        pool.context(),
        [client, url = site.url("/item/" + std::to_string(i))]() -> asio::awaitable<Outcome> {
          co_return co_await client->send(get(url));
        },
        asio::use_future));
  }
  for (int i = 0; i < 20; ++i) {
    // The wait is bounded well below the ten minute stall, so requests queued behind the stalled
    // one show up as a failure for that index and not as a hang.
    ASSERT_EQ(futures[i].wait_for(20s), std::future_status::ready) << i;
    Outcome out = futures[i].get();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->body, "body-" + std::to_string(i));
  }
  // A zero wait merely polls: the stalled request must still be pending, which shows that the
  // twenty answers did not depend on it.
  EXPECT_EQ(stalled_future.wait_for(0s), std::future_status::timeout);

  // Dropping the client ends the stalled request with a failure.
  client.reset();
  ASSERT_EQ(stalled_future.wait_for(10s), std::future_status::ready);
  Outcome out = stalled_future.get();
  ASSERT_FALSE(out);
  // No status line ever arrived for the stalled request, so abandoning it counts as a failure
  // before the head.
  EXPECT_EQ(out.error().stage, http::FailureStage::BeforeHead);
}

TEST(HttpClient, SendFromSeveralPlainThreads) {
  ContentSite site;
  site.set_route("/p", Route::ok("p"));
  IoPool pool(2);
  auto client = make_client(pool);
  std::vector<std::thread> threads;
  // The threads count their successes in an atomic and leave the check to the main thread after
  // the joins. Four threads with five requests each must give 20; a failed request or a wrong body
  // lowers the sum.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (auto out = pool.run(client->send(get(site.url("/p")))); out && out->body == "p") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

TEST(HttpClient, ConnectFailureIsBeforeHead) {
  IoPool pool;
  auto client = make_client(pool);
  Outcome out = pool.run(client->send(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, http::FailureStage::BeforeHead);
  // Status 0 means that no final answer was received, which is how a caller tells this from a
  // failure in the body stage, where the status is filled in.
  EXPECT_EQ(out.error().status, 0u);
  EXPECT_FALSE(out.error().message.empty());
  // The message has to stay on one line, so that a caller can put it into a log line as it is.
  EXPECT_EQ(out.error().message.find('\n'), std::string::npos);
}

TEST(HttpClient, TlsFailureIsBeforeHead) {
  ContentSite site;  // speaks plain HTTP, so the TLS handshake fails
  site.set_route("/x", Route::ok("x"));
  IoPool pool;
  // Explicit limits bound the test in case neither side gives up on the handshake: the client
  // opens with TLS bytes that the site cannot read as an HTTP request.
  auto client = make_client(pool, {.connect_timeout = 5s, .total_timeout = 10s});
  Outcome out = pool.run(client->send(get("https://127.0.0.1:" + std::to_string(site.port()) + "/x")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, http::FailureStage::BeforeHead);
  EXPECT_FALSE(out.error().message.empty());
}

TEST(HttpClient, RefusedRequestsFailBeforeHeadWithoutTraffic) {
  // Several refused URLs below carry this site's real port. A client that guessed a scheme or sent
  // the request anyway would therefore reach the site and show up in the final count.
  ContentSite site;
  site.set_route("/x", Route::ok("x"));
  IoPool pool;
  auto client = make_client(pool);
  struct Case {
    std::string name;
    http::Request request;
  };
  // Builds a request that is valid apart from the one header, so a refusal can come only from that
  // header's name or value.
  auto with_header = [&](std::string name, std::string value) {
    auto r = get(site.url("/x"));
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  };
  // The cases fall into URLs that are not absolute http or https, and headers with forbidden
  // bytes. A line break in a value could start a header of its own, as "a\rInjected: 1" would. The
  // nul case passes its length of 3, since a plain literal would stop at the nul and leave a
  // harmless "a".
  std::vector<Case> cases = {
      {"empty url", get("")},
      {"url without host", get("http:///x")},
      {"not a url", get("?t=5")},
      {"file scheme", get("file:///etc/hostname")},
      {"ftp scheme", get("ftp://127.0.0.1:" + std::to_string(site.port()) + "/x")},
      // Nothing guesses a scheme: these are not sent as http://.
      {"no scheme, address and port", get("127.0.0.1:" + std::to_string(site.port()) + "/x")},
      {"no scheme, name and port", get("localhost:" + std::to_string(site.port()) + "/x")},
      {"no scheme, address only", get("127.0.0.1/x")},
      {"scheme-relative", get("//127.0.0.1:" + std::to_string(site.port()) + "/x")},
      {"path only", get("/x")},
      {"mailto", get("mailto:x@y")},
      {"unclosed address bracket", get("http://[zz/")},
      {"line feed in value", with_header("X-TIV-Owner-Sync", "a\nb")},
      {"carriage return in value", with_header("X-TIV-Owner-Sync", "a\rInjected: 1")},
      {"nul in value", with_header("X-TIV-Owner-Sync", std::string("a\0b", 3))},
      {"escape in value", with_header("X-TIV-Owner-Sync", "a\x1b")},
      {"delete in value", with_header("X-TIV-Owner-Sync", "a\x7f")},
      {"colon in name", with_header("X:Y", "v")},
      {"empty name", with_header("", "v")},
  };
  {
    // Added apart from the list because it changes the method and not the URL or a header; the URL
    // itself would work.
    auto bad_method = get(site.url("/x"));
    bad_method.method = "DELETE";
    cases.push_back({"unsupported method", bad_method});
  }
  for (const auto& c : cases) {
    Outcome out = pool.run(client->send(c.request));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().stage, http::FailureStage::BeforeHead) << c.name;
    EXPECT_FALSE(out.error().message.empty()) << c.name;
  }
  // Checked once after all cases, since even one request that got through would leave a record
  // behind.
  EXPECT_EQ(site.requests().size(), 0u);
}

TEST(HttpClient, WholeRequestTimeoutBeforeHead) {
  ContentSite site;
  Route slow = Route::ok("late");
  slow.head_delay = 10min;
  site.set_route("/slow", slow);
  IoPool pool;
  // The total limit of 300ms lies below the connect limit, and the loopback connection is made
  // quickly, so it is the wait for the head that runs out.
  auto client = make_client(pool, {.connect_timeout = 5s, .total_timeout = 300ms});
  auto t0 = std::chrono::steady_clock::now();
  Outcome out = pool.run(client->send(get(site.url("/slow"))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, http::FailureStage::BeforeHead);
  EXPECT_NE(out.error().message.find("timed out"), std::string::npos) << out.error().message;
  // The bound is generous for slow machines, yet far below the ten minute delay, so passing it
  // means that the time limit ended the request and not the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(HttpClient, PerRequestTimeoutReplacesClientLimit) {
  ContentSite site;
  Route slow = Route::ok("late");
  slow.head_delay = 10min;
  site.set_route("/slow", slow);
  Route bit_slow = Route::ok("fine");
  // The 600ms delay lies between the 200ms limit of the second client and the 20s limit of its
  // first request, so the outcome shows which of the two limits was applied.
  bit_slow.head_delay = 600ms;
  site.set_route("/bit-slow", bit_slow);
  IoPool pool;

  // Shorter than the client's limit.
  auto long_client = make_client(pool, {.total_timeout = 60s});
  auto req = get(site.url("/slow"));
  req.timeout = 300ms;
  Outcome out = pool.run(long_client->send(req));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, http::FailureStage::BeforeHead);
  EXPECT_NE(out.error().message.find("timed out"), std::string::npos) << out.error().message;

  // Longer than the client's limit: the request's own limit holds.
  auto short_client = make_client(pool, {.total_timeout = 200ms});
  auto req2 = get(site.url("/bit-slow"));
  req2.timeout = 20s;
  Outcome out2 = pool.run(short_client->send(req2));
  ASSERT_TRUE(out2) << out2.error().message;
  EXPECT_EQ(out2->body, "fine");
  // The same client and route without a limit of the request's own: 600ms against 200ms must now
  // fail. This shows that the success before came from req2.timeout, and that it did not change
  // the client.
  Outcome out3 = pool.run(short_client->send(get(site.url("/bit-slow"))));
  ASSERT_FALSE(out3);
}

TEST(HttpClient, StalledOrCutBodyFailsInBodyStage) {
  ContentSite site;
  Route stall = Route::ok(std::string(1000, 'a'));
  // The head and 100 of the 1000 bytes arrive and then nothing more, so the 400ms limit expires
  // with the status already known.
  stall.stall_after_bytes = 100;
  site.set_route("/stall", stall);
  // Uses 203 so that the status in the failure can be seen to come from the received head; a fixed
  // 200 would pass unnoticed.
  Route cut = Route::with_status(203, std::string(1000, 'b'));
  cut.drop_after_bytes = 10;
  site.set_route("/cut", cut);
  IoPool pool;
  auto client = make_client(pool, {.total_timeout = 400ms});

  Outcome stalled = pool.run(client->send(get(site.url("/stall"))));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().stage, http::FailureStage::Body);
  EXPECT_EQ(stalled.error().status, 200u);
  EXPECT_NE(stalled.error().message.find("timed out"), std::string::npos) << stalled.error().message;

  Outcome cut_out = pool.run(client->send(get(site.url("/cut"))));
  // Ten of 1000 bytes followed by a closed connection must be a failure, not a success with a
  // short body.
  ASSERT_FALSE(cut_out);
  EXPECT_EQ(cut_out.error().stage, http::FailureStage::Body);
  EXPECT_EQ(cut_out.error().status, 203u);
  EXPECT_FALSE(cut_out.error().message.empty());
}

TEST(HttpClient, DroppedConnectionBeforeHead) {
  ContentSite site;
  Route drop = Route::ok("x");
  // The connection is accepted and then closed without a status line. That must end in the same
  // stage as a refused connection, not as an empty answer.
  drop.drop_before_head = true;
  site.set_route("/drop", drop);
  IoPool pool;
  auto client = make_client(pool);
  Outcome out = pool.run(client->send(get(site.url("/drop"))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, http::FailureStage::BeforeHead);
}

TEST(HttpClient, UpperCaseSchemeIsAWebScheme) {
  ContentSite site;
  site.set_route("/x", Route::ok("x"));
  IoPool pool;
  auto client = make_client(pool);
  // URL schemes ignore case, so the check that refuses file and ftp must not refuse this spelling.
  Outcome out = pool.run(client->send(get("HTTP://127.0.0.1:" + std::to_string(site.port()) + "/x")));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->body, "x");
}

TEST(HttpClient, RedirectsAreFollowedAndOnlyFinalHeadersKept) {
  ContentSite site;
  for (unsigned code : {301u, 302u, 303u, 307u, 308u}) {
    // The site is shared by all five codes, so its records are cleared to let the count of three
    // below apply to one code at a time.
    site.clear_requests();
    // The first Location is relative and carries a query, the second is absolute, so both forms of
    // resolving are covered in one chain.
    Route first = Route::redirect(code, "/hop?x=1");
    first.headers.emplace_back("X-First", "1");
    // Bodies of followed redirects must be discarded. If they were collected, the result would
    // begin with "redirect body".
    first.body = "redirect body";
    site.set_route("/start", first);
    Route hop = Route::redirect(302, site.url("/final"));
    hop.headers.emplace_back("X-Hop", "1");
    site.set_route("/hop", hop);
    Route final_route = Route::ok("final body", "text/plain");
    final_route.headers.emplace_back("X-Final", "yes");
    site.set_route("/final", final_route);

    IoPool pool;
    auto client = make_client(pool);
    Outcome out = pool.run(client->send(get(site.url("/start"))));
    ASSERT_TRUE(out) << code << " " << out.error().message;
    EXPECT_EQ(out->status, 200u) << code;
    EXPECT_EQ(out->body, "final body") << code;
    EXPECT_EQ(out->header("X-Final"), "yes");
    EXPECT_EQ(out->header("X-First"), std::nullopt) << code;
    EXPECT_EQ(out->header("X-Hop"), std::nullopt) << code;
    EXPECT_EQ(out->header("Location"), std::nullopt) << code;
    auto reqs = site.requests();
    // One request per step: /start, /hop?x=1 and /final. A fourth would mean a repeated step,
    // fewer a skipped one.
    ASSERT_EQ(reqs.size(), 3u) << code;
    EXPECT_EQ(reqs[1].target, "/hop?x=1");
    EXPECT_EQ(reqs[2].target, "/final");
    EXPECT_EQ(reqs[2].header("User-Agent"), "K27-Test/1.0");
  }
}

TEST(HttpClient, RedirectsNotFollowedEndWithTheirOwnStatus) {
  ContentSite site;
  // Both 304 and 300 come with a Location here, so the status alone must keep the client from
  // following it. The 302 below is the reverse: a followable status without a target.
  site.set_route("/not-modified", Route::redirect(304, "/elsewhere"));
  Route no_target = Route::with_status(302, "no location");
  site.set_route("/no-target", no_target);
  Route choices = Route::redirect(300, "/elsewhere");
  choices.body = "choose";
  site.set_route("/choices", choices);
  IoPool pool;
  auto client = make_client(pool);
  Outcome nm = pool.run(client->send(get(site.url("/not-modified"))));
  ASSERT_TRUE(nm) << nm.error().message;
  EXPECT_EQ(nm->status, 304u);
  EXPECT_EQ(nm->reason, "Not Modified");
  Outcome nt = pool.run(client->send(get(site.url("/no-target"))));
  ASSERT_TRUE(nt) << nt.error().message;
  EXPECT_EQ(nt->status, 302u);
  EXPECT_EQ(nt->body, "no location");
  Outcome ch = pool.run(client->send(get(site.url("/choices"))));
  ASSERT_TRUE(ch) << ch.error().message;
  EXPECT_EQ(ch->status, 300u);
  EXPECT_EQ(ch->body, "choose");
  EXPECT_EQ(ch->header("Location"), "/elsewhere");
  EXPECT_EQ(site.request_count("/elsewhere"), 0u);

  // A redirect whose Location cannot be resolved to an http or https URL is
  // not followed: it is the final answer, like one without a target.
  for (const char* location : {"http://[zz/", "mailto:x@y", "file:///etc/hostname", "ftp://127.0.0.1/x", "http://"}) {
    // Setting the same path again replaces the route, so each pass serves the next unusable
    // target.
    site.set_route("/unusable", Route::redirect(302, location));
    Outcome out = pool.run(client->send(get(site.url("/unusable"))));
    ASSERT_TRUE(out) << location << ": " << out.error().message;
    EXPECT_EQ(out->status, 302u) << location;
    // The Location is returned as it was received, so the caller can still see where the redirect
    // pointed.
    EXPECT_EQ(out->header("Location"), location);
  }

  // With skip_body_unless_success the same answers come back without a body.
  auto req = get(site.url("/no-target"));
  // A 302 is not a success, so the "no location" body that came back above is left out this time,
  // while the request as a whole still succeeds.
  req.skip_body_unless_success = true;
  Outcome skipped = pool.run(client->send(req));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, 302u);
  EXPECT_TRUE(skipped->body.empty());
}

TEST(HttpClient, TimeLimitSpansTheWholeRedirectChain) {
  ContentSite site;
  Route hop1 = Route::redirect(302, "/hop2");
  hop1.head_delay = 250ms;
  site.set_route("/hop1", hop1);
  Route hop2 = Route::redirect(302, "/end");
  hop2.head_delay = 250ms;
  site.set_route("/hop2", hop2);
  Route end = Route::ok("end");
  end.head_delay = 250ms;
  site.set_route("/end", end);
  IoPool pool;
  // Three steps of 250ms need at least 750ms, more than the 600ms allowed, while each step alone
  // would fit. A limit that restarted at each redirect would let this request pass.
  auto client = make_client(pool, {.total_timeout = 600ms});
  Outcome out = pool.run(client->send(get(site.url("/hop1"))));
  ASSERT_FALSE(out);
  // Two redirect heads may have arrived by then, yet the stage is still BeforeHead: it refers to
  // the head of the final answer.
  EXPECT_EQ(out.error().stage, http::FailureStage::BeforeHead);
  auto req = get(site.url("/hop1"));
  // With 5s the same 750ms chain completes, which rules out a broken route as the cause of the
  // first failure.
  req.timeout = 5s;
  Outcome ok = pool.run(client->send(req));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "end");
}

TEST(HttpClient, RedirectLoopAndRedirectToClosedPortFailBeforeHead) {
  ContentSite site;
  site.set_route("/loop", Route::redirect(302, "/loop"));
  site.set_route("/away", Route::redirect(302, "http://127.0.0.1:" + std::to_string(closed_port()) + "/x"));
  IoPool pool;
  auto client = make_client(pool);
  for (const char* path : {"/loop", "/away"}) {
    Outcome out = pool.run(client->send(get(site.url(path))));
    ASSERT_FALSE(out) << path;
    EXPECT_EQ(out.error().stage, http::FailureStage::BeforeHead) << path;
    // The 302 answers that led here are not reported as the status, since none of them was the
    // final answer.
    EXPECT_EQ(out.error().status, 0u) << path;
  }
  // Leaves room for the first request and twenty followed redirects.
  EXPECT_LE(site.request_count("/loop"), 21u);
}

TEST(HttpClient, SkipBodyUnlessSuccessReturnsAtOnceOnStalledErrorBody) {
  ContentSite site;
  Route missing = Route::with_status(404, std::string(5000, 'n'));
  missing.headers.emplace_back("Content-Type", "text/html");
  missing.stall_after_bytes = 0;  // head, then a body that never comes
  site.set_route("/missing", missing);
  site.set_route("/redirect-to-missing", Route::redirect(302, "/missing"));
  Route ok_route = Route::ok("wanted");
  site.set_route("/ok", ok_route);
  IoPool pool;
  // The limit is long on purpose: an answer that came back only when time ran out would take 60s,
  // beyond the 20s given to run() below.
  auto client = make_client(pool, {.total_timeout = 60s});

  for (const char* path : {"/missing", "/redirect-to-missing"}) {
    auto req = get(site.url(path));
    req.skip_body_unless_success = true;
    Outcome out = pool.run(client->send(req), 20s);
    ASSERT_TRUE(out) << path << " " << out.error().message;
    // For the second path this is the status after the redirect, so the decision to skip the body
    // is made on the final answer and not on the 302.
    EXPECT_EQ(out->status, 404u);
    EXPECT_EQ(out->reason, "Not Found");
    EXPECT_TRUE(out->body.empty());
    EXPECT_EQ(out->header("content-type"), "text/html");
  }

  auto req = get(site.url("/ok"));
  req.skip_body_unless_success = true;
  Outcome ok = pool.run(client->send(req));
  ASSERT_TRUE(ok);
  // The flag affects unsuccessful answers only; a 200 still brings its body.
  EXPECT_EQ(ok->body, "wanted");

  // Without the flag the stalled error body is waited for until the limit.
  auto plain = get(site.url("/missing"));
  plain.timeout = 300ms;
  Outcome waited = pool.run(client->send(plain));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().stage, http::FailureStage::Body);
  EXPECT_EQ(waited.error().status, 404u);
}

TEST(HttpClient, HeadRequestGetsHeadersOnly) {
  ContentSite site;
  site.set_route("/file.bin", Route::ok("12345", "application/octet-stream"));
  IoPool pool;
  auto client = make_client(pool);
  auto req = get(site.url("/file.bin?x"));
  req.method = "HEAD";
  Outcome out = pool.run(client->send(req));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, 200u);
  EXPECT_TRUE(out->body.empty());
  // The declared 5 describes the body a GET would bring. A client that waited for those five bytes
  // would hang until its time limit.
  EXPECT_EQ(out->header("Content-Length"), "5");
  auto reqs = site.requests_for("/file.bin");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  // The connection stays usable afterwards.
  Outcome again = pool.run(client->send(get(site.url("/file.bin"))));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "12345");
}

TEST(HttpClient, ProxyEnvironmentIsHonoured) {
  ContentSite origin;
  origin.set_route("/via", Route::ok("direct"));
  ContentSite proxy;
  std::string target = origin.url("/via?q=1");
  // A client sends a proxy the full URL in the request line, not just the path. The route is
  // therefore registered under the whole URL up to the question mark, as the site matches without
  // the query.
  proxy.set_route(target.substr(0, target.find('?')), Route::ok("from proxy"));

  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  // The variable is set before the client is made and stays set until the request is done, so the
  // test holds whether it is read at creation or at sending.
  IoPool pool;
  auto client = make_client(pool);
  Outcome out = pool.run(client->send(get(target)));
  ::unsetenv("http_proxy");
  // The variable is removed before this first ASSERT, which returns from the test on failure and
  // would otherwise leave the proxy in place for later tests.
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->body, "from proxy");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, target);
  // The origin serves the same path with the body "direct", so a request that bypassed the proxy
  // would show both here and in the body.
  EXPECT_EQ(origin.requests().size(), 0u);
}

TEST(HttpClient, CancellingTheAwaitAbandonsTheRequest) {
  using namespace asio::experimental::awaitable_operators;
  ContentSite site;
  Route slow = Route::ok("late");
  slow.head_delay = 10min;
  site.set_route("/slow", slow);
  IoPool pool;
  auto client = make_client(pool, {.total_timeout = 60s});
  // Captures by reference, which holds because run() below blocks until the coroutine is done.
  auto race = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // The || operator cancels the slower side and waits for it to end before it returns. The index
    // of the result names the winner: 0 for send(), 1 for the timer.
    auto result = co_await (client->send(get(site.url("/slow"))) || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(result.index());
  };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.run(race(), 20s), 1);
  // Since || waits for the cancelled side too, a send() that ignored cancellation would hold this
  // up until the client's 60s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The client still works afterwards.
  site.set_route("/ok", Route::ok("ok"));
  Outcome out = pool.run(client->send(get(site.url("/ok"))));
  ASSERT_TRUE(out);
}

TEST(HttpClient, ClientsCanBeCreatedAndDroppedRepeatedly) {
  ContentSite site;
  site.set_route("/r", Route::ok("r"));
  Route slow = Route::ok("late");
  slow.head_delay = 10min;
  site.set_route("/slow", slow);
  IoPool pool;
  for (int i = 0; i < 30; ++i) {
    auto client = make_client(pool);
    // The passes take turns through three ways to drop a client: after a finished request (i = 0,
    // 3, 6), with a request in flight (i = 1, 4, 7), and without any use (i = 2, 5, 8).
    if (i % 3 == 0) {
      Outcome out = pool.run(client->send(get(site.url("/r"))));
      ASSERT_TRUE(out);
    } else if (i % 3 == 1) {
      auto pending = pool.spawn(client->send(get(site.url("/slow"))));
      client.reset();
      // The pending request must end by itself once the client is gone; a future that never became
      // ready would leave its caller waiting for good.
      ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(pending.get());
    }
  }
  // The temporary client lives until the end of the full expression, so its options can be read
  // here. make_client() leaves the "x" alone because it is not empty.
  EXPECT_EQ(make_client(pool, {.user_agent = "x"})->options().user_agent, "x");
}

TEST(ReasonPhrase, FixedTableAndStandardPhrases) {
  // The exact wording is fixed here, so a changed phrase fails the test. Gaps such as 306, 427,
  // 430 and 509 are deliberate parts of the expectation.
  const std::vector<std::pair<unsigned, std::string>> table = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Every code of 300..511 outside the table has no phrase.
  for (unsigned code = 300; code <= 511; ++code) {
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == code; });
    // For 404 the search finds an entry and expects "Not Found"; for 306 it reaches the end and
    // expects the placeholder text.
    EXPECT_EQ(http::reason_phrase(code), it == table.end() ? "<unknown status code>" : it->second) << code;
  }
  // Covers the codes below 300 and the edges of the range above: 299 and 512 lie just outside it.
  // Values that are no valid status, such as 0 and 1000, must give the placeholder too.
  const std::vector<std::pair<unsigned, std::string>> others = {
      {200, "OK"},          {201, "Created"},        {202, "Accepted"},
      {204, "No Content"},  {206, "Partial Content"}, {100, "Continue"},
      {299, "<unknown status code>"}, {0, "<unknown status code>"}, {512, "<unknown status code>"},
      {599, "<unknown status code>"}, {999, "<unknown status code>"}, {1000, "<unknown status code>"},
  };
  for (const auto& [code, phrase] : others) EXPECT_EQ(http::reason_phrase(code), phrase) << code;
  // status_text() puts the number before the phrase, and the number stays visible even when the
  // phrase is unknown, as with 599.
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::status_text(200), "200 OK");
}

}  // namespace

TEST(HttpClient, ConnectionThatSentMoreThanItDeclaredIsNotReused) {
  ContentSite site;
  // The excess comes with the body, or a moment after it (but before the
  // next request is made).
  Route with_body = Route::ok("helloEXTRA");
  // Five of the ten bytes are declared, so the client takes "hello" and "EXTRA" is left over on
  // the connection. If that connection were reused, the leftover would be read as the start of the
  // next answer.
  with_body.headers.emplace_back("Content-Length", "5");
  site.set_route("/together", with_body);
  Route late = Route::ok("helloEXTRA-LATE");
  late.headers.emplace_back("Content-Length", "5");
  // Sends the declared five bytes, pauses 100ms and then sends "EXTRA-LATE", so the excess arrives
  // when the client already regards the answer as complete.
  late.stall_after_bytes = 5;
  late.stall_for = 100ms;
  site.set_route("/late", late);
  site.set_route("/next", Route::ok("next"));
  IoPool pool;
  auto client = make_client(pool);
  // Requests made so far. The site counts an answer once it is done with
  // it, which can be a moment after the client has read it: waiting for a
  // count that merely grew could end on the previous answer's count.
  std::size_t made = 0;
  for (const char* path : {"/together", "/late"}) {
    Outcome first = pool.run(client->send(get(site.url(path))));
    // In the first pass the wait below needs one answer, and /next then makes two. In the second
    // pass it needs three, so the count of 2 left from the first pass cannot satisfy it.
    ++made;
    ASSERT_TRUE(first) << path << ": " << first.error().message;
    EXPECT_EQ(first->body, "hello") << path;
    // Every byte of this answer, the excess included, has reached the client.
    ASSERT_TRUE(tiv_k27_test::wait_until([&] { return site.answers_sent() >= made; }, 5s)) << path;
    Outcome next = pool.run(client->send(get(site.url("/next"))));
    ++made;
    ASSERT_TRUE(next) << path << ": " << next.error().message;
    EXPECT_EQ(next->body, "next") << path;
  }
  // A well-behaved connection is still reused.
  const std::size_t connections = site.connections_accepted();
  // The last /next left an orderly connection behind, so this request must not raise the count.
  // Without this check, a client that never reused anything would pass.
  ASSERT_TRUE(pool.run(client->send(get(site.url("/next")))));
  EXPECT_EQ(site.connections_accepted(), connections);
}

// ---- body limits -------------------------------------------------------------

TEST(HttpClient, BodyPastItsLimitEndsTheRequest) {
  ContentSite site;
  // 1 << 20 is 1048576, the number that the expected message below spells out; the two have to
  // change together.
  constexpr std::uint64_t kLimit = 1 << 20;
  site.set_route("/endless", Route::endless_body());
  site.set_route("/declared-too-long", Route::generated(kLimit + 1));
  Route one_over = Route::ok(std::string(kLimit + 1, 'x'));
  site.set_route("/one-over", one_over);
  Route lying = Route::endless_body();  // declares less than it sends, and never ends
  // The declared length of four times the limit is already too large, so the client may refuse on
  // the head alone or while counting bytes; both must give the same failure.
  lying.headers.emplace_back("Content-Length", std::to_string(kLimit * 4));
  site.set_route("/lying-length", lying);
  IoPool pool;
  auto client = make_client(pool, {.max_body_bytes = kLimit});
  struct Case {
    const char* path;
    // Without a value the client's own limit applies. The cases use both forms, and since both
    // limits are equal here, the message is the same.
    std::optional<std::uint64_t> request_limit;
  };
  for (const Case& c : {Case{"/endless", std::nullopt}, Case{"/endless", kLimit}, Case{"/declared-too-long", kLimit},
                        Case{"/one-over", kLimit}, Case{"/lying-length", std::nullopt}}) {
    auto req = get(site.url(c.path));
    req.max_body_bytes = c.request_limit;
    Outcome out = pool.run(client->send(req), 20s);
    ASSERT_FALSE(out) << c.path;
    EXPECT_EQ(out.error().stage, http::FailureStage::Body) << c.path;
    // The head arrived before the limit was passed, so the failure carries the 200, and
    // body_too_large sets it apart from a body that stalled or was cut.
    EXPECT_EQ(out.error().status, 200u) << c.path;
    EXPECT_TRUE(out.error().body_too_large) << c.path;
    EXPECT_EQ(out.error().message, "response body exceeds the limit of 1048576 bytes") << c.path;
  }
  // At the limit exactly, and a request that names a larger limit of its own.
  site.set_route("/at-limit", Route::generated(kLimit));
  // A body of exactly 1048576 bytes is accepted and has to arrive complete: the limit is the
  // largest size allowed, not the first one refused.
  Outcome at = pool.run(client->send(get(site.url("/at-limit"))));
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(at->body, tiv_k27_test::pattern_bytes(kLimit));
  auto larger = get(site.url("/one-over"));
  // The request's limit may also raise the client's: the same route failed above at 1048576 bytes
  // and passes with 1048577.
  larger.max_body_bytes = kLimit + 1;
  Outcome over = pool.run(client->send(larger));
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_EQ(over->body.size(), kLimit + 1);
  // A HEAD answer declares the length of a body it does not send.
  auto head = get(site.url("/declared-too-long"));
  // The declared length is one byte over the limit, but no body follows, so the length alone must
  // not fail a HEAD request.
  head.method = "HEAD";
  Outcome h = pool.run(client->send(head));
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->header("Content-Length"), std::to_string(kLimit + 1));
}

TEST(HttpClient, DefaultBodyCeilingIsFixed) {
  // Both the option's default and the constant are compared with the written-out 512 MiB
  // (536870912 bytes), not with each other, so changing them together still fails here.
  EXPECT_EQ(http::ClientOptions{}.max_body_bytes, std::uint64_t{512} * 1024 * 1024);
  EXPECT_EQ(http::kDefaultMaxBodyBytes, std::uint64_t{512} * 1024 * 1024);
}

// Memory for the process is capped (RLIMIT_AS) below what an endless body
// needs; holding it then fails inside libcurl's callback. The transfer ends
// with a failure and the process goes on: a second request still works.
TEST(HttpClientDeathTest, AllocationFailureInsideTheClientEndsOnlyThatTransfer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
#endif
  // The threadsafe style runs the test binary anew for the child process, so the child does not
  // start from a copy of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process, so the memory cap never touches the other tests. Each step that can
  // go wrong leaves through _Exit with its own code from 3 to 7, which tells the steps apart and
  // skips all destructors.
  auto run = [] {
    ContentSite site;
    site.set_route("/endless", Route::endless_body());
    site.set_route("/small", Route::ok("small"));
    IoPool pool;
    auto client = make_client(pool);
    // The first number in /proc/self/statm is the total size of the address space in pages, the
    // quantity that RLIMIT_AS limits. The site, pool and client already exist and so are part of
    // it.
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // Without a reading the cap would be a bare 384 MiB, possibly less than is already mapped, so
    // the child stops here.
    if (pages <= 0) std::_Exit(3);
    // The cap is the present size plus 384 MiB. With 50000 pages of 4096 bytes that is 204800000 +
    // 402653184 = 607453184 bytes.
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{384} << 20);
    rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    auto req = get(site.url("/endless"));
    // 64 GiB is far beyond the cap, so the body limit cannot end the transfer first and memory has
    // to run out.
    req.max_body_bytes = std::uint64_t{64} << 30;
    Outcome out = pool.run(client->send(req), 60s);
    if (out) std::_Exit(5);
    // Checks the message itself, since a timeout or the body limit would also be a failure but
    // would not show that the allocation error was caught.
    if (out.error().message != "out of memory while reading the response") std::_Exit(6);
    // Uses the same client with the cap still in force, so the memory held for the failed body
    // must have been released and the client must still work.
    Outcome small = pool.run(client->send(get(site.url("/small"))));
    std::_Exit(small && small->body == "small" ? 0 : 7);
  };
  // The empty pattern accepts any output on stderr; the exit code alone decides, and a crash or an
  // uncaught exception would not give 0.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}
