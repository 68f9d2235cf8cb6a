// Routing of the local server over real loopback sockets: the status and
// sync-now routes, the redirects, the fall-through rules of the routing
// table and the Origin guard of the two action routes.
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "server/router.hpp"
#include "server/status_broadcast.hpp"
#include "server/sync_log.hpp"
#include "server_test_helpers.hpp"

namespace {

using namespace server_test;
using tiv_k27_app::server::BroadcastResult;
using tiv_k27_app::server::split_target;
using tiv_k27_app::server::StatusReceiver;
using tiv_k27_app::server::sync_log_entry;

// SetUp puts this origin into the trusted list, so the guard tests expect it to pass although it
// is neither the server's own origin nor that of the content site.
constexpr const char* kShellOrigin = "tivk27app://localhost";

// Counting newlines equals counting entries as long as each entry is a single line with a newline
// after it, the form SyncNowRunsAPass checks byte for byte.
std::size_t log_line_count(const fs::path& log) {
  return count_of(read_file_bytes(log), "\n");
}

class RoutesTest : public ServerTest {
 protected:
  // All tests here share one setup. The content site offers a single asset that is not in the
  // cache yet, so the first successful pass has exactly one change to report.
  void SetUp() override {
    StateOptions options;
    options.settings.trusted_origins = {kShellOrigin};
    start_state(std::move(options), {{"web/app.js", "console.log('k27');"}});
  }
};

TEST_F(RoutesTest, StatusRouteAnswersTheStoredStatusByteForByte) {
  for (const char* target : {"/api/sync/status", "/api/sync/status?fresh=1"}) {
    HttpResult r = http_get(port_, target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, fx_->initial().to_json());
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
  // The JSON keys in their fixed order, "message" present for the initial status.
  auto parsed = nlohmann::ordered_json::parse(http_get(port_, "/api/sync/status").body);
  EXPECT_EQ(parsed.begin().key(), "status");
  EXPECT_EQ(parsed["status"], "syncing");
  EXPECT_EQ(parsed["message"], "initialisation");
}

TEST_F(RoutesTest, SyncNowRunsAPassStoresLogsBroadcastsAndAnswersItsStatus) {
  // Subscribed before the request, so that the status published by the pass is waiting in this
  // receiver when it is read below.
  StatusReceiver rx = fx_->state->status_broadcast.subscribe(pool_.executor());
  HttpResult r = http_request(port_, "POST", "/api/sync/now");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  auto json = nlohmann::json::parse(r.body);
  EXPECT_EQ(json["status"], "updated");
  ASSERT_EQ(json["changed_assets"].size(), 1u);
  EXPECT_EQ(json["changed_assets"][0]["path"], "web/app.js");
  EXPECT_EQ(read_file_bytes(fx_->cache_dir() / "web" / "app.js"), "console.log('k27');");

  // Stored: the status route now answers the same bytes.
  const SyncStatus stored = fx_->state->current_status.read();
  EXPECT_EQ(r.body, stored.to_json());
  EXPECT_EQ(http_get(port_, "/api/sync/status").body, r.body);
  // Logged with the trigger "manual".
  EXPECT_EQ(read_file_bytes(fx_->log_path()), sync_log_entry(stored, "manual") + "\n");
  // Broadcast.
  auto got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<SyncStatus>(*got));
  EXPECT_EQ(std::get<SyncStatus>(*got), stored);
  // The manifest request carried the cache-busting query.
  ASSERT_EQ(site_.request_count("/k27/manifest.json"), 1u);
  // The path is matched without its query, so the stored target is searched for it.
  EXPECT_NE(site_.requests_for("/k27/manifest.json")[0].target.find("?t="), std::string::npos);
}

TEST_F(RoutesTest, SyncNowOfAFailedPassIsStill200WithTheOfflineStatus) {
  // The content site fails, but the pass itself ran to its end. The failure is therefore told in
  // the JSON, as "offline" with a message, and not in the HTTP status, and it is logged like a
  // good pass.
  site_.set_route("/k27/manifest.json", Route::with_status(503, "maintenance"));
  HttpResult r = http_request(port_, "POST", "/api/sync/now");
  ASSERT_EQ(r.status, 200u);
  auto json = nlohmann::json::parse(r.body);
  EXPECT_EQ(json["status"], "offline");
  EXPECT_TRUE(json.contains("message"));
  EXPECT_EQ(log_line_count(fx_->log_path()), 1u);
}

// The redirect ignores the method and drops the query: "/viewer?x=1" leads to the same location as
// "/".
TEST_F(RoutesTest, EntryPathsRedirectToTheViewerWithAnyMethod) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"}) {
    for (const char* target : {"/", "/viewer", "/viewer/", "/viewer?x=1"}) {
      HttpResult r = http_request(port_, method, target);
      EXPECT_EQ(r.status, 302u) << method << " " << target;
      EXPECT_EQ(r.header("location"), "/viewer/index.html") << method << " " << target;
      EXPECT_EQ(r.body, "");
      // Only the location and what the transport adds.
      for (const auto& [name, value] : r.headers) {
        EXPECT_TRUE(name == "location" || name == "date" || name == "content-length") << name;
      }
    }
  }
}

// A GET or HEAD that matches no route ends in the asset lookup, with "asset not found" for GET and
// no body for HEAD. Other methods get the plain "not found", even on a path that exists for
// another method. All of these answers are local text without the cross-origin header.
TEST_F(RoutesTest, RoutingTableFallThroughs) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"HEAD", "/api/sync/status", 404, ""},  // static lookup; a HEAD answer has no body
      {"GET", "/api/sync/now", 404, "asset not found"},
      {"POST", "/api/sync/status", 404, "not found"},
      {"OPTIONS", "/api/sync/status", 404, "not found"},
      {"OPTIONS", "/api/sync/now", 404, "not found"},
      {"PUT", "/api/sync/now", 404, "not found"},
      {"DELETE", "/viewer/index.html", 404, "not found"},
      {"PATCH", "/api/tv/x", 404, "not found"},
      {"POST", "/api/tv/x", 404, "not found"},
      {"GET", "/events/sync/", 404, "asset not found"},
      {"HEAD", "/events/sync", 404, ""},
      {"get", "/api/sync/status", 404, "not found"},  // methods are compared exactly
      {"GET", "/API/SYNC/STATUS", 404, "asset not found"},
      {"POST", "/api/sync/now/", 404, "not found"},
  };
  for (const Case& c : cases) {
    HttpResult r = http_request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.method << " " << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_FALSE(r.header("access-control-allow-origin"));
  }
  EXPECT_EQ(site_.request_count("/k27/manifest.json"), 0u);  // no pass ran
}

TEST_F(RoutesTest, OriginGuardOfSyncNow) {
  const std::string own_port = std::to_string(port_);
  // A list, because a request may carry no Origin line, one, or several, and the three are treated
  // differently.
  struct Case {
    std::vector<std::string> origins;
    bool allowed;
  };
  // Scheme and host match in any letter case, but the port must be the server's own; an origin
  // without a port means port 80. "null" and an empty value count as foreign, unlike a missing
  // header. One foreign origin spoils a request that also names a trusted one.
  const std::vector<Case> cases = {
      {{}, true},
      {{"http://127.0.0.1:" + own_port}, true},
      {{"http://localhost:" + own_port}, true},
      {{"HTTP://LOCALHOST:" + own_port}, true},
      {{kShellOrigin}, true},
      {{site_.origin()}, true},  // the proxy origin: the maker's site
      {{"http://127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1)}, false},
      {{"http://127.0.0.1"}, false},
      {{"https://evil.example"}, false},
      {{"null"}, false},
      {{""}, false},
      {{"http://127.0.0.1:" + own_port, "https://evil.example"}, false},
  };
  // Counts the passes that should have run so far. After the six allowed cases it stays at 6, so a
  // refused request that still started a pass would push the manifest count or the log past it.
  std::size_t passes = 0;
  for (const Case& c : cases) {
    HeaderList headers;
    for (const auto& o : c.origins) headers.emplace_back("Origin", o);
    HttpResult r = http_request(port_, "POST", "/api/sync/now", headers);
    std::string label = c.origins.empty() ? "<none>" : c.origins.front();
    if (c.allowed) {
      ++passes;
      EXPECT_EQ(r.status, 200u) << label;
      EXPECT_NO_THROW(nlohmann::json::parse(r.body)) << label;
    } else {
      EXPECT_EQ(r.status, 403u) << label;
      EXPECT_EQ(r.body, "forbidden origin") << label;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("cache-control"), "no-store");
    }
    // A refused request runs no pass and writes no line.
    EXPECT_EQ(site_.request_count("/k27/manifest.json"), passes) << label;
    EXPECT_EQ(log_line_count(fx_->log_path()), passes) << label;
  }
}

// Checks the guard and not the update itself. What the route answers once a request is let in is
// left open, apart from the two codes that would mean "refused" or "no such route".
TEST_F(RoutesTest, OriginGuardOfApplyUpdate) {
  HttpResult refused = http_request(port_, "POST", "/api/app/apply-update", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "forbidden origin");
  // Without an Origin header (or with a trusted one) the update route itself answers.
  for (const HeaderList& headers : {HeaderList{}, HeaderList{{"Origin", kShellOrigin}}}) {
    HttpResult r = http_request(port_, "POST", "/api/app/apply-update", headers);
    EXPECT_NE(r.status, 403u);
    EXPECT_NE(r.status, 404u);
  }
}

// The guard belongs to the two action routes. The last line shows it: a POST with a foreign origin
// to the status path gets the ordinary 404 and not 403.
TEST_F(RoutesTest, OriginHeaderDoesNotMatterOnOtherRoutes) {
  const HeaderList foreign = {{"Origin", "https://evil.example"}};
  tiv_k27_test::write_file_bytes(fx_->cache_dir() / "viewer" / "index.html", "<p>viewer</p>");
  EXPECT_EQ(http_get(port_, "/api/sync/status", foreign).status, 200u);
  HttpResult page = http_get(port_, "/viewer/index.html", foreign);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "<p>viewer</p>");
  EXPECT_EQ(http_get(port_, "/viewer", foreign).status, 302u);
  EXPECT_EQ(http_request(port_, "POST", "/api/sync/status", foreign).status, 404u);
}

// One request with exactly these Host and Origin lines (none when empty) on
// a new connection; the raw answer once the server has closed it.
struct RawAnswer {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const { return tiv_k27_test::find_header(headers, name); }
  // Lets a test tell one header line from a repeated one, which header() does not show. Names are
  // compared exactly, so they must be given in lower case like the ones used here.
  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
  }
};
// "None when empty" refers to the optional: std::nullopt sends no line, while an empty string
// sends a "Host:" line without a value. The host cases below expect different answers to the two.
RawAnswer raw_request(uint16_t port, const std::string& target, const std::optional<std::string>& host,
                      const std::optional<std::string>& origin) {
  RawClient client(port);
  std::string request = "GET " + target + " HTTP/1.1\r\n";
  if (host) request += "Host: " + *host + "\r\n";
  if (origin) request += "Origin: " + *origin + "\r\n";
  // Asks the server to close after answering, since the end of the connection is what marks the
  // answer as complete here. A stream that is meant to stay open cannot be read this way.
  client.send(request + "Connection: close\r\n\r\n");
  client.wait_closed(10s);
  auto [head, body] = split_head(client.received());
  RawAnswer a;
  // In "HTTP/1.1 200 OK" the code starts at position 9, after "HTTP/1.1 ", and is three digits
  // long. A shorter head leaves the status at 0, which fails the caller's check.
  if (head.size() > 12) a.status = static_cast<unsigned>(std::stoul(head.substr(9, 3)));
  a.headers = head_fields(head);
  a.body = body;
  return a;
}

TEST_F(RoutesTest, HostAndOriginDecideWhoMayReadTheAnswers) {
  const std::string port = std::to_string(port_);
  const std::string other_port = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  const std::string own = "http://127.0.0.1:" + port;
  struct HostCase {
    std::optional<std::string> host;
    bool allowed;
  };
  // A host may leave out its port, but a port that is given must be written exactly like the
  // server's own, without a leading zero. A name that merely begins with an allowed one is
  // refused, and so is an empty value, although a missing line is accepted.
  const std::vector<HostCase> hosts = {
      {std::nullopt, true},
      {"127.0.0.1", true},
      {"127.0.0.1:" + port, true},
      {"localhost", true},
      {"LocalHost:" + port, true},
      {"LOCALHOST", true},
      {"127.0.0.1:" + other_port, false},
      {"localhost:", false},
      {"127.0.0.1:0" + port, false},
      {"evil.example", false},
      {"evil.example:" + port, false},
      {"127.0.0.1.evil.example:" + port, false},
      {"localhost.evil.example", false},
      {"[::1]:" + port, false},
      {"", false},
  };
  struct OriginCase {
    std::optional<std::string> origin;
    std::optional<std::string> allow_origin;  // the expected header; none: left out
  };
  const std::vector<OriginCase> origins = {
      {std::nullopt, "*"},
      {own, own},
      {"http://LOCALHOST:" + port, "http://LOCALHOST:" + port},
      {kShellOrigin, kShellOrigin},
      {site_.origin(), site_.origin()},  // the proxy origin: the maker's site
      {"https://evil.example", std::nullopt},
      {"http://127.0.0.1:" + other_port, std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& h : hosts) {
    for (const auto& o : origins) {
      const std::string label = "host " + h.host.value_or("<none>") + ", origin " + o.origin.value_or("<none>");
      RawAnswer a = raw_request(port_, "/api/sync/status", h.host, o.origin);
      // A refused host decides the answer whatever the origin is, so the origin expectations apply
      // to the six allowed hosts alone.
      if (!h.allowed) {
        EXPECT_EQ(a.status, 403u) << label;
        EXPECT_EQ(a.body, "forbidden host") << label;
        EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8") << label;
        EXPECT_FALSE(a.header("access-control-allow-origin")) << label;
        continue;
      }
      EXPECT_EQ(a.status, 200u) << label;
      EXPECT_TRUE(a.body.starts_with("{\"status\":")) << label;
      EXPECT_EQ(a.header("access-control-allow-origin"), o.allow_origin) << label;
      EXPECT_LE(a.count("access-control-allow-origin"), 1u) << label;
      // Vary is expected for a foreign origin as well. The answer depends on the Origin header in
      // that case too, and a cache must not hand it to a page from another origin.
      EXPECT_EQ(a.header("vary"), o.origin ? std::optional<std::string>("Origin") : std::nullopt) << label;
    }
  }
  EXPECT_EQ(site_.request_count("/k27/manifest.json"), 0u);
}

TEST_F(RoutesTest, EveryRouteFollowsTheHostAndOriginRules) {
  tiv_k27_test::write_file_bytes(fx_->cache_dir() / "viewer" / "index.html", "<p>viewer</p>");
  site_.set_route("/api/tv/x", Route::ok("tv", "text/plain"));
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  for (const std::string target : {"/viewer/index.html", "/api/tv/x", "/events/sync", "/api/sync/status"}) {
    // A rebound DNS name reaches nothing, not even the proxy or a stream.
    RawAnswer rebound = raw_request(port_, target, "evil.example", std::nullopt);
    EXPECT_EQ(rebound.status, 403u) << target;
    EXPECT_EQ(rebound.body, "forbidden host") << target;

    RawClient trusted(port_);
    // Sent without "Connection: close" and read just to the end of the head, because
    // "/events/sync" does not end its body and waiting for a close would run into the time limit.
    trusted.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + own + "\r\n\r\n");
    const std::string head = split_head(trusted.read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 10s)).first;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << target << "\n" << head;
    // The line breaks on both sides make this match a whole header line and not a part of some
    // longer value.
    EXPECT_NE(head.find("\r\naccess-control-allow-origin: " + own + "\r\n"), std::string::npos) << target << "\n" << head;
    EXPECT_NE(head.find("\r\nvary: Origin\r\n"), std::string::npos) << target;

    RawClient foreign(port_);
    foreign.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n");
    const std::string fhead = split_head(foreign.read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 10s)).first;
    EXPECT_TRUE(fhead.starts_with("HTTP/1.1 200 ")) << target << "\n" << fhead;
    EXPECT_EQ(fhead.find("access-control-allow-origin"), std::string::npos) << target << "\n" << fhead;
  }
  // The trusted and the foreign request reach the upstream, which makes two. A third would mean
  // that the request with the refused host had been forwarded.
  EXPECT_EQ(site_.request_count("/api/tv/x"), 2u);  // the two allowed hosts only
  // Text answers never carry the header, with or without an Origin.
  RawAnswer missing = raw_request(port_, "/nothing-here", "127.0.0.1", own);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_FALSE(missing.header("access-control-allow-origin"));
  EXPECT_FALSE(missing.header("vary"));
}

TEST(SplitTarget, PathAndPathWithQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* path_with_query;
  };
  for (const Case& c : {Case{"/a/b", "/a/b", "/a/b"}, Case{"/a?x=1&y", "/a", "/a?x=1&y"}, Case{"/a?", "/a", "/a?"},
                        Case{"/%2e%2e/x?q=%20", "/%2e%2e/x", "/%2e%2e/x?q=%20"}, Case{"//x", "//x", "//x"},
                        Case{"http://h:1/p?q", "/p", "/p?q"}, Case{"http://h", "/", "/"}, Case{"http://h?q", "/", "/?q"},
                        Case{"*", "*", "*"}}) {
    auto t = split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.path_with_query, c.path_with_query) << c.target;
  }
}

}  // namespace
