// Proxied paths over real loopback sockets, with the content site as the
// upstream origin: what goes upstream, what comes back, and the failure
// answers under short time limits.
#include "server/proxy.hpp"
#include "server_test_helpers.hpp"

namespace {

using namespace server_test;
using tiv_k27_app::server::is_proxied_path;
using tiv_k27_test::RecordedRequest;

// Covers two kinds of entry. Prefixes end in a slash and match themselves and what follows, so
// "/api/world/" passes and "/api/world" does not. Exact paths such as "/api/k27-latest" refuse
// even a trailing slash. Letter case and a doubled leading slash count as differences.
TEST(IsProxiedPath, PrefixesAndExactPaths) {
  struct Case {
    const char* path;
    bool proxied;
  };
  for (const Case& c : {Case{"/api/world/", true}, Case{"/api/world/x", true}, Case{"/api/world", false},
                        Case{"/api/trading/", true}, Case{"/api/trading/eur", true}, Case{"/api/tv/", true},
                        Case{"/api/tv/channel", true}, Case{"/API/TV/x", false}, Case{"/api/desk/a/b", true},
                        Case{"/world/canon/portrait/", true}, Case{"/world/canon/portrait/p.jpg", true},
                        Case{"/world/canon/portrait", false}, Case{"/tv-hls/", true}, Case{"/tv-hls/s.m3u8", true},
                        Case{"/tv-hls", false}, Case{"/api/world-live-stream", true},
                        Case{"/api/world-live-stream/x", false}, Case{"/api/world-live-stream/", false},
                        Case{"/api/k27-latest", true}, Case{"/api/k27-latest/", false},
                        Case{"/social/hls.min.js", true}, Case{"/social/market_ticks.json", true},
                        Case{"/social/k27-latest/agents_vivants_unifies.json", true},
                        Case{"/social/k27-latest/manifest.json", false}, Case{"//api/tv/x", false},
                        Case{"", false}}) {
    EXPECT_EQ(is_proxied_path(c.path), c.proxied) << c.path;
  }
}

class ProxyTest : public ServerTest {
 protected:
  // Without an origin the option stays unset and the fixture's content site is the upstream.
  // Settings go in before the state is built, so each test sets its time limits here, while routes
  // may be added to site_ afterwards.
  void start(ServerSettings settings = {}, std::optional<std::string> origin = std::nullopt) {
    StateOptions options;
    options.settings = std::move(settings);
    options.proxy_origin = std::move(origin);
    start_state(std::move(options));
  }
  RecordedRequest only_request(const std::string& path) {
    auto reqs = site_.requests_for(path);
    // Insisting on exactly one request also catches a request that was forwarded twice or not at
    // all. The exception fails the test with the path in its message.
    if (reqs.size() != 1) throw std::runtime_error("expected one request for " + path);
    return reqs[0];
  }
};

TEST_F(ProxyTest, GetGoesUpstreamWithItsQueryAndOnlyCacheControlAdded) {
  start();
  Route route = Route::ok(R"({"channel":1})", "application/json");
  // Of these five headers Last-Modified alone is to come back as sent. Cache-Control must be
  // replaced by the proxy's own value, and ETag, Set-Cookie and X-Upstream must disappear.
  route.headers.emplace_back("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
  route.headers.emplace_back("ETag", "\"abc\"");
  route.headers.emplace_back("Set-Cookie", "a=b");
  route.headers.emplace_back("Cache-Control", "max-age=600");
  route.headers.emplace_back("X-Upstream", "1");
  site_.set_route("/api/tv/channel", route);

  HttpResult r = http_get(port_, "/api/tv/channel?x=1&y=%20",
                          {{"Cookie", "session=1"},
                           {"Range", "bytes=0-1"},
                           {"If-None-Match", "\"abc\""},
                           {"Authorization", "Bearer t"},
                           {"X-Custom", "z"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"channel":1})");
  HeaderList own;
  // Date and content-length are left out because they are not the proxy's choice. The rest is
  // compared as a whole list, so one extra upstream header is enough to fail.
  for (const auto& h : r.headers)
    if (h.first != "date" && h.first != "content-length") own.push_back(h);
  EXPECT_EQ(own, (HeaderList{{"content-type", "application/json"},
                             {"cache-control", "no-store"},
                             {"access-control-allow-origin", "*"},
                             {"last-modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}));

  const RecordedRequest up = only_request("/api/tv/channel");
  EXPECT_EQ(up.method, "GET");
  EXPECT_EQ(up.target, "/api/tv/channel?x=1&y=%20");
  // The client sent no Cache-Control, so this value comes from the proxy. The headers the client
  // did send are checked for absence below.
  EXPECT_EQ(up.header("cache-control"), "no-cache");
  EXPECT_EQ(up.header("user-agent"), std::string("TIV-Zadaz-K27/") + kTestAppVersion);
  for (const char* name : {"cookie", "range", "if-none-match", "authorization", "x-custom", "origin"}) {
    EXPECT_FALSE(up.header(name)) << name << " was forwarded";
  }
  EXPECT_EQ(up.body, "");
}

TEST_F(ProxyTest, TheUpstreamTargetIsThePathAndQueryExactlyAsReceived) {
  start();
  // The path keeps an encoded slash and an empty segment, and the query holds text that looks like
  // dot segments. Decoding or tidying any of them would change the target compared below.
  site_.set_route("/api/tv/a%2Fb//c", Route::ok("ok", "text/plain"));
  const std::string target = "/api/tv/a%2Fb//c?x=/../y&z=%2e%2e&w=.";
  HttpResult r = http_get(port_, target);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "ok");
  // Looks at all requests rather than those for one path, so a request sent under a rewritten path
  // would be seen too.
  const auto all = site_.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method + " " + all[0].target, "GET " + target);
}

// Calls the proxy's HTTP client directly, since the server refuses dot segments before they get
// this far. Without path_as_is the segments are resolved, so "/api/tv/x/../y" arrives as
// "/api/tv/y". No route is set for either, so the recorded target is checked and the status is
// not.
TEST_F(ProxyTest, TheProxyClientSendsDotSegmentsAsGivenWhenAsked) {
  start();
  for (bool as_is : {true, false}) {
    site_.clear_requests();
    tiv_k27_core::http::Request req;
    req.url = site_.url("/api/tv/x/../y");
    req.path_as_is = as_is;
    auto res = pool_.run(fx_->state->proxy_client->send(std::move(req)));
    ASSERT_TRUE(res.has_value()) << res.error().message;
    const auto all = site_.requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].target, as_is ? "/api/tv/x/../y" : "/api/tv/y");
  }
}

TEST_F(ProxyTest, APathWithADotSegmentIsNotForwarded) {
  start();
  // Both targets exist upstream, so a forwarded request would bring back a real answer. The first
  // path in the list starts with a proxied prefix but resolves to this manifest, which
  // is_proxied_path() refuses when asked for directly.
  site_.set_route("/social/k27-latest/manifest.json", Route::ok("{}", "application/json"));
  site_.set_route("/etc", Route::ok("secret", "text/plain"));
  // The dots come plain, encoded in either letter case and half encoded, in the middle and at the
  // end of the path. "/tv-hls/.%2e/etc", for instance, decodes to the segment "..".
  for (const std::string target : {
           "/api/trading/../../social/k27-latest/manifest.json",
           "/api/tv/x/../../../../../etc",
           "/api/tv/..",
           "/api/tv/.",
           "/api/tv/./x",
           "/api/world/a/.",
           "/tv-hls/%2e%2e/etc",
           "/tv-hls/%2E%2E/etc",
           "/tv-hls/.%2e/etc",
           "/tv-hls/%2E./etc",
           "/tv-hls/%2e/x",
           "/api/desk/x/%2E",
           "/world/canon/portrait/../../etc?x=1",
       }) {
    for (const char* method : {"GET", "HEAD"}) {
      HttpResult r = http_request(port_, method, target);
      EXPECT_EQ(r.status, 400u) << method << " " << target;
      // A HEAD answer has no body, so the text can be compared for GET alone.
      if (std::string(method) == "GET") EXPECT_EQ(r.body, "invalid path") << target;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << target;
    }
  }
  // The refusal has to come before anything goes upstream. The message is evaluated on failure
  // only, so front() is not called on an empty list.
  EXPECT_TRUE(site_.requests().empty()) << site_.requests().front().target;
  // Dots inside a segment, or in the query, are ordinary.
  site_.set_route("/api/tv/a..b/.x/x./%2e%2e%2e", Route::ok("fine", "text/plain"));
  HttpResult ok = http_get(port_, "/api/tv/a..b/.x/x./%2e%2e%2e?up=../..");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "fine");
}

TEST_F(ProxyTest, HeadGoesUpstreamAsHeadAndAnswersWithoutBody) {
  start();
  site_.set_route("/social/hls.min.js", Route::ok("var hls;", "application/javascript"));
  HttpResult r = http_request(port_, "HEAD", "/social/hls.min.js");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-type"), "application/javascript");
  EXPECT_EQ(only_request("/social/hls.min.js").method, "HEAD");
}

TEST_F(ProxyTest, UpstreamErrorStatusesArePassedOnWithTheirBody) {
  // An error status from upstream is a normal answer for the proxy: status, body and content type
  // pass through and the usual two headers are added. The 503 "offline" answer is kept for an
  // upstream that gives no answer.
  start();
  site_.set_route("/api/world/missing", Route{.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "<h1>404</h1>"});
  site_.set_route("/api/desk/fail", Route::with_status(500, "server trouble"));
  HttpResult nf = http_get(port_, "/api/world/missing");
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.body, "<h1>404</h1>");
  EXPECT_EQ(nf.header("content-type"), "text/html");
  EXPECT_EQ(nf.header("cache-control"), "no-store");
  EXPECT_EQ(nf.header("access-control-allow-origin"), "*");
  HttpResult err = http_get(port_, "/api/desk/fail");
  EXPECT_EQ(err.status, 500u);
  EXPECT_EQ(err.body, "server trouble");
  EXPECT_EQ(err.header("content-type"), "application/octet-stream");  // none upstream
}

TEST_F(ProxyTest, ContentTypeAndLastModifiedMustBeVisibleAscii) {
  start();
  // What the upstream sends and what the client must see. For last_modified an empty optional
  // means that the header must be missing, while an unusable content type falls back to
  // application/octet-stream.
  struct Case {
    const char* path;
    HeaderList upstream;
    std::optional<std::string> content_type;
    std::optional<std::string> last_modified;
  };
  // A tab is accepted, but bytes above ASCII and the DEL character 0x7f make a value unusable. An
  // empty Content-Type is usable and stays empty; the fallback is not put in its place.
  const std::vector<Case> cases = {
      {"/api/trading/plain", {}, "application/octet-stream", std::nullopt},
      {"/api/trading/tab", {{"Content-Type", "text/plain;\tcharset=x"}}, "text/plain;\tcharset=x", std::nullopt},
      {"/api/trading/high", {{"Content-Type", "text/plain; name=\xc3\xa9"}}, "application/octet-stream", std::nullopt},
      {"/api/trading/empty", {{"Content-Type", ""}}, "", std::nullopt},
      {"/api/trading/lm", {{"Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT"}}, "application/octet-stream",
       "Thu, 01 Jan 2026 00:00:00 GMT"},
      {"/api/trading/lm-bad", {{"Last-Modified", "Thu, 01 Jan 2026 \x7f"}}, "application/octet-stream", std::nullopt},
  };
  for (const Case& c : cases) site_.set_route(c.path, Route{.status = 200, .headers = c.upstream, .body = "b"});
  for (const Case& c : cases) {
    HttpResult r = http_get(port_, c.path);
    EXPECT_EQ(r.status, 200u) << c.path;
    EXPECT_EQ(r.header("content-type"), c.content_type) << c.path;
    EXPECT_EQ(r.header("last-modified"), c.last_modified) << c.path;
    EXPECT_EQ(r.body, "b");
  }
}

TEST_F(ProxyTest, RedirectsAreFollowedUpstream) {
  start();
  // The proxy follows the redirect itself, so the client sees the final 200 and not the 302.
  site_.set_route("/tv-hls/", Route::redirect(302, site_.url("/tv-hls/live.m3u8")));
  site_.set_route("/tv-hls/live.m3u8", Route::ok("#EXTM3U", "application/vnd.apple.mpegurl"));
  HttpResult r = http_get(port_, "/tv-hls/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "#EXTM3U");
  EXPECT_EQ(r.header("content-type"), "application/vnd.apple.mpegurl");
}

TEST_F(ProxyTest, NotProxiedPathsStayLocal) {
  start();
  // These routes would answer "upstream", so a path forwarded by mistake would show in the body as
  // well as in the request count. The POST shows that a proxied path is not forwarded for that
  // method.
  site_.set_route("/api/world", Route::ok("upstream"));
  site_.set_route("/api/world-live-stream/x", Route::ok("upstream"));
  EXPECT_EQ(http_get(port_, "/api/world").body, "asset not found");
  EXPECT_EQ(http_get(port_, "/api/world-live-stream/x").body, "asset not found");
  EXPECT_EQ(http_request(port_, "POST", "/api/tv/x").body, "not found");
  EXPECT_EQ(site_.requests().size(), 0u);
}

TEST_F(ProxyTest, UnreachableUpstreamAnswers503Offline) {
  uint16_t closed_port = 0;
  {
    asio::io_context ioc;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // which leaves a port number with no listener behind it, so connecting is refused quickly.
    asio::ip::tcp::acceptor probe(ioc, {asio::ip::address_v4::loopback(), 0});
    closed_port = probe.local_endpoint().port();
  }
  start({}, "http://127.0.0.1:" + std::to_string(closed_port));
  HttpResult r = http_get(port_, "/api/k27-latest");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "offline");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // The proxy's own failure text goes without the cross-origin header that forwarded answers
  // carry.
  EXPECT_FALSE(r.header("access-control-allow-origin"));
}

TEST_F(ProxyTest, NoAnswerWithinTheRequestLimitAnswers503) {
  ServerSettings settings;
  settings.proxy_request_timeout = 300ms;
  start(settings);
  Route slow = Route::ok("late");
  slow.head_delay = 5s;
  site_.set_route("/api/tv/slow", slow);
  const auto started = std::chrono::steady_clock::now();
  HttpResult r = http_get(port_, "/api/tv/slow");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "offline");
  // The upstream answers after 5 s, so less than 4 s shows that the 300 ms limit ended the wait
  // and not the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(ProxyTest, TheRequestLimitReplacesTheWholeRequestLimit) {
  ServerSettings settings;
  // The delay of 700 ms lies between the two limits. If the 200 ms limit still applied, the client
  // would get 503 instead of the upstream's text.
  settings.proxy_total_timeout = 200ms;
  settings.proxy_request_timeout = 5s;
  start(settings);
  Route slow = Route::ok("in time");
  slow.head_delay = 700ms;
  site_.set_route("/api/tv/slowish", slow);
  HttpResult r = http_get(port_, "/api/tv/slowish");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "in time");
}

TEST_F(ProxyTest, ABodyThatStallsGivesTheUpstreamStatusWithAnEmptyBody) {
  ServerSettings settings;
  settings.proxy_request_timeout = 500ms;
  start(settings);
  Route stall = Route{.status = 206,
                      .headers = {{"Content-Type", "text/plain"}, {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"}},
                      .body = "0123456789"};
  // The head and "012" arrive, then the pause of 10 s outlasts the 500 ms limit. The status and
  // headers are known by then and are passed on, but the partial body is replaced by an empty one.
  stall.stall_after_bytes = 3;
  stall.stall_for = 10s;
  site_.set_route("/api/tv/stall", stall);
  HttpResult r = http_get(port_, "/api/tv/stall");
  EXPECT_EQ(r.status, 206u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("last-modified"), "Wed, 21 Oct 2026 07:28:00 GMT");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
}

TEST_F(ProxyTest, ADroppedBodyGivesTheUpstreamStatusWithAnEmptyBody) {
  start();
  Route drop = Route::ok("0123456789", "text/plain");
  // The connection ends after 4 of 10 bytes, so this failure needs no time limit. The outcome
  // matches the stalled body: upstream status and type, and none of "0123".
  drop.drop_after_bytes = 4;
  site_.set_route("/api/desk/drop", drop);
  HttpResult r = http_get(port_, "/api/desk/drop");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-type"), "text/plain");
}

}  // namespace
