// Transport of the local server over real loopback sockets: binding, the
// bytes on the wire (lower-case names, date, framing), persistent
// connections, and the response builders.
#include <regex>

#include <boost/asio/ip/v6_only.hpp>

#include "server/event_stream.hpp"
#include "server/response.hpp"
#include "server_test_helpers.hpp"

namespace {

using namespace server_test;
using tiv_k27_app::server::address_text;
using tiv_k27_app::server::http_date;
using tiv_k27_app::server::json_status_response;
using tiv_k27_app::server::json_value_response;
using tiv_k27_app::server::Response;
using tiv_k27_app::server::start_asset_server;
using tiv_k27_app::server::text_response;

// True once `raw` holds `count` complete responses framed by content-length.
bool has_responses(const std::string& raw, std::size_t count) {
  // pos is where the next response starts. The loop steps over complete responses only, so bytes
  // after the last counted one are ignored and a true result means "at least count". A count of 0
  // is true even for an empty string.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    // The slice ends two bytes past `end`, which keeps the CRLF closing the last field and leaves
    // out the empty line. Only the lower-case name sets the length. A head without it counts as
    // having an empty body, so a chunked answer cannot be measured here.
    for (const auto& [n, v] : head_fields(raw.substr(pos, end + 2 - pos))) {
      if (n == "content-length") length = std::stoul(v);
    }
    // If the empty line is found at 96 and content-length is 20, the response needs 96 + 4 + 20 =
    // 120 bytes, and the next one is looked for from position 120.
    if (raw.size() < end + 4 + length) return false;
    pos = end + 4 + length;
  }
  return true;
}

// `extra` goes in front of the empty line, so it must consist of whole field lines, each with its
// own CRLF. Without a connection field, HTTP/1.1 leaves the connection open for more requests.
std::string get_request(const std::string& target, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Tests that only need a running server call start(); those that look at the result of binding
// call start_asset_server themselves, so that they can check the error or the full address.
class TransportTest : public ServerTest {
 protected:
  void SetUp() override { make_state(); }
  // Reads fx_->state at the moment of the call, so make_state must have run before it.
  uint16_t start() { return start_server(pool_, fx_->state); }
};

TEST_F(TransportTest, WithoutAPortOrWithPortZeroTheSystemChoosesOne) {
  for (std::optional<uint16_t> port : {std::optional<uint16_t>{}, std::optional<uint16_t>{0}}) {
    auto bound = pool_.run(start_asset_server(fx_->state, port));
    ASSERT_TRUE(bound) << bound.error().message;
    // The result must carry the number the system picked, not the 0 that was asked for, or no
    // client could be told where to connect.
    EXPECT_NE(bound->port(), 0);
    EXPECT_EQ(bound->address().to_string(), "127.0.0.1");
    EXPECT_EQ(address_text(*bound), "127.0.0.1:" + std::to_string(bound->port()));
    EXPECT_EQ(http_get(bound->port(), "/api/sync/status").status, 200u);
  }
}

TEST_F(TransportTest, AConfiguredFreePortIsUsed) {
  uint16_t port = 0;
  {
    // Binding to port 0 borrows a free number from the system. The inner block closes the probe
    // before the server binds; were it still open, the bind would fail as in the next test.
    asio::io_context ioc;
    asio::ip::tcp::acceptor probe(ioc, {asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  auto bound = pool_.run(start_asset_server(fx_->state, port));
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->port(), port);
}

TEST_F(TransportTest, AConfiguredPortInUseFailsWithTheSystemError) {
  asio::io_context ioc;
  // This constructor opens, binds and listens, and `taken` lives until the test ends, so the
  // server's bind to the same address and port has to fail.
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = taken.local_endpoint().port();
  auto bound = pool_.run(start_asset_server(fx_->state, port));
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().message.find("Address already in use"), std::string::npos) << bound.error().message;
  // 98 is EADDRINUSE in Linux's numbering, so this check is tied to that platform.
  EXPECT_NE(bound.error().message.find("(os error 98)"), std::string::npos) << bound.error().message;
}

TEST_F(TransportTest, BlockingStartGivesTheAddress) {
  // Called directly on the test thread and given the pool's executor, where the other tests pass
  // start_asset_server through pool_.run.
  auto bound = tiv_k27_app::server::start_asset_server_blocking(pool_.executor(), fx_->state, std::nullopt);
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(http_get(bound->port(), "/api/sync/status").status, 200u);
}

TEST_F(TransportTest, OnlyTheIPv4LoopbackIsServed) {
  const uint16_t port = start();
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  // The error_code overload stores a refused connect in ec instead of throwing. Any error
  // satisfies the check, so it also passes on a host without an IPv6 loopback.
  s.connect({asio::ip::address_v6::loopback(), port}, ec);
  EXPECT_TRUE(ec) << "something answered on [::1]:" << port;
}

TEST_F(TransportTest, HeaderNamesAreLowerCaseAndEveryResponseHasADate) {
  const uint16_t port = start();
  tiv_k27_test::write_file_bytes(fx_->cache_dir() / "viewer" / "index.html", "<html></html>");
  const std::regex date_form(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  const std::vector<std::string> requests = {
      get_request("/api/sync/status"),                                  // JSON builder
      get_request("/missing.png"),                                      // text builder, 404
      get_request("/viewer"),                                           // redirect
      get_request("/viewer/index.html"),                                // static file
      "HEAD /viewer/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",            // static HEAD
      "DELETE /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",                          // no route
  };
  for (const auto& request : requests) {
    // A new connection for each request keeps `raw` down to the answer of that one request.
    RawClient client(port);
    client.send(request);
    // A HEAD answer may announce the length of a body that is never sent. has_responses would wait
    // for those bytes until the time limit, so for HEAD the empty line ends the read.
    const bool head = request.starts_with("HEAD");
    const std::string raw =
        client.read_until([&](const std::string& r) { return head ? r.find("\r\n\r\n") != std::string::npos : has_responses(r, 1); }, 10s);
    const auto [head_text, body] = split_head(raw);
    ASSERT_TRUE(head_text.starts_with("HTTP/1.1 ")) << raw;
    const auto fields = head_fields(head_text);
    ASSERT_FALSE(fields.empty()) << raw;
    std::size_t dates = 0;
    for (const auto& [name, value] : fields) {
      // Comparing a name with its own lower-case form catches a capital in any field, without a
      // list of the expected names.
      EXPECT_EQ(name, tiv_k27_core::sync::ascii_lower(name)) << "in answer to " << request;
      if (name == "date") {
        ++dates;
        EXPECT_TRUE(std::regex_match(value, date_form)) << value;
      }
    }
    // The count is needed besides the pattern check: with no date field at all, the branch above
    // would never run and nothing would fail.
    EXPECT_EQ(dates, 1u) << request;
  }
}

TEST_F(TransportTest, StreamedBodyIsChunkedWithLowerCaseFraming) {
  const uint16_t port = start();
  RawClient client(port);
  client.send(get_request("/events/sync"));
  // The event stream announces no length for its body, so the read stops at the end of the head
  // instead of using has_responses.
  const std::string raw = client.read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 10s);
  const auto fields = head_fields(split_head(raw).first);
  HeaderList expected_order = {{"content-type", "text/event-stream; charset=utf-8"},
                               {"cache-control", "no-cache, no-store"},
                               {"connection", "keep-alive"},
                               {"access-control-allow-origin", "*"}};
  // Must stop the test before the next line, where begin() + 4 would run past the end of a shorter
  // list.
  ASSERT_GE(fields.size(), 4u);
  // Only the first four fields have a fixed order; others, such as the date and the transfer
  // encoding, may follow as they like.
  EXPECT_EQ(HeaderList(fields.begin(), fields.begin() + 4), expected_order);
  std::size_t chunked = 0, length = 0;
  for (const auto& [n, v] : fields) {
    EXPECT_EQ(n, tiv_k27_core::sync::ascii_lower(n));
    if (n == "transfer-encoding" && v == "chunked") ++chunked;
    if (n == "content-length") ++length;
  }
  // HTTP/1.1 frames a body either by chunks or by content-length, never by both, so one must
  // appear exactly once and the other not at all.
  EXPECT_EQ(chunked, 1u);
  EXPECT_EQ(length, 0u);
}

TEST_F(TransportTest, TwoRequestsOnOnePersistentConnection) {
  const uint16_t port = start();
  RawClient client(port);
  client.send(get_request("/api/sync/status"));
  ASSERT_TRUE(has_responses(client.read_until([](const std::string& r) { return has_responses(r, 1); }, 10s), 1));
  client.send(get_request("/nothing-here"));
  // The client's buffer still holds the first answer, so the wait is for two responses in all.
  const std::string raw = client.read_until([](const std::string& r) { return has_responses(r, 2); }, 10s);
  ASSERT_TRUE(has_responses(raw, 2)) << raw;
  EXPECT_NE(raw.find("HTTP/1.1 404 Not Found"), std::string::npos);
  // Pipelined requests are answered in order too.
  client.clear();
  // Both requests leave in one send. Their answers have different status codes, 200 and then 302,
  // so the positions of the status lines show the order.
  client.send(get_request("/api/sync/status") + get_request("/viewer/"));
  const std::string both = client.read_until([](const std::string& r) { return has_responses(r, 2); }, 10s);
  ASSERT_TRUE(has_responses(both, 2)) << both;
  EXPECT_LT(both.find("HTTP/1.1 200"), both.find("HTTP/1.1 302"));
  EXPECT_EQ(site_.connections_accepted(), 0u);  // nothing went upstream
}

TEST_F(TransportTest, RequestsSplitAnywhereAreAnsweredInOrder) {
  const uint16_t port = start();
  // The first request is 50 bytes long and the second 42. Cut 3 falls after "GET"; cut 30 falls
  // between the CR and LF of the first request line, which has 29 characters; cut 55 leaves "GET
  // /" of the second request in the first part; cut 91 leaves a single LF for the second send.
  const std::string both = get_request("/api/sync/status") + get_request("/viewer/");
  // Cut inside the request line, inside a field, between the two requests'
  // bytes and inside the final empty line.
  for (const std::size_t cut : {std::size_t{3}, std::size_t{30}, get_request("/api/sync/status").size() + 5,
                                both.size() - 1}) {
    RawClient client(port);
    // TCP may still deliver both parts together, so the answers must be the same whether the
    // server sees one read or two.
    client.send(both.substr(0, cut));
    client.send(both.substr(cut));
    const std::string raw = client.read_until([](const std::string& r) { return has_responses(r, 2); }, 10s);
    ASSERT_TRUE(has_responses(raw, 2)) << "cut " << cut << ": " << raw;
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_LT(raw.find("HTTP/1.1 200"), raw.find("HTTP/1.1 302"));
  }
}

TEST_F(TransportTest, AClientThatStopsSendingGetsItsAnswersAndNothingForAHalfHead) {
  const uint16_t port = start();
  // `answers` is the exact number of complete responses expected for the bytes in `sent`.
  struct Case {
    std::string sent;
    std::size_t answers;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"GET /api/sync/status HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0},
      {get_request("/api/sync/status"), 1},
      {get_request("/api/sync/status") + "GET /api/sync/st", 1},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    if (!c.sent.empty()) client.send(c.sent);
    // Closes the sending direction only, so answers can still be read afterwards.
    client.shutdown_send();
    EXPECT_TRUE(client.wait_closed(10s)) << c.sent;
    // This check and the next fix the exact number: at least `answers`, but not one more. In the
    // last case the full request gets its answer and the half request line after it gets none.
    EXPECT_TRUE(has_responses(client.received(), c.answers)) << c.sent << client.received();
    EXPECT_FALSE(has_responses(client.received(), c.answers + 1)) << c.sent << client.received();
    // With 0 answers the two checks above would let a partial response through, so the buffer
    // itself must be empty.
    if (c.answers == 0) EXPECT_EQ(client.received(), "") << c.sent;
  }
}

TEST_F(TransportTest, AnIdleConnectionIsNotClosedByTheServer) {
  const uint16_t port = start();
  RawClient client(port);
  // Here the time limit is the expected outcome: false means the connection was still open after
  // 1.5 seconds. The request that follows shows it is usable as well.
  EXPECT_FALSE(client.wait_closed(1500ms));
  client.send(get_request("/api/sync/status"));
  EXPECT_TRUE(has_responses(client.read_until([](const std::string& r) { return has_responses(r, 1); }, 10s), 1));
}

TEST_F(TransportTest, ConnectionCloseIsHonoured) {
  const uint16_t port = start();
  RawClient client(port);
  // HTTP/1.1 connections persist by default, so it is this field that makes the server close.
  client.send(get_request("/api/sync/status", "Connection: close\r\n"));
  EXPECT_TRUE(client.wait_closed(10s));
  const auto fields = head_fields(split_head(client.received()).first);
  EXPECT_NE(std::find(fields.begin(), fields.end(), std::make_pair(std::string("connection"), std::string("close"))),
            fields.end());
  EXPECT_TRUE(has_responses(client.received(), 1));
}

TEST_F(TransportTest, Http10KeepsTheConnectionOnlyWhenAsked) {
  const uint16_t port = start();
  {
    RawClient client(port);
    // HTTP/1.0 needs no Host field and closes by default. The status line has to name the client's
    // version, not 1.1.
    client.send("GET /api/sync/status HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.wait_closed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.0 200 OK\r\n")) << client.received();
    EXPECT_TRUE(has_responses(client.received(), 1));
  }
  {
    RawClient client(port);
    client.send("GET /api/sync/status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string raw = client.read_until([](const std::string& r) { return has_responses(r, 1); }, 10s);
    const auto fields = head_fields(split_head(raw).first);
    EXPECT_NE(std::find(fields.begin(), fields.end(),
                        std::make_pair(std::string("connection"), std::string("keep-alive"))),
              fields.end());
    // The full answer is already in, so a server that closes after answering would show it within
    // this short wait.
    EXPECT_FALSE(client.wait_closed(300ms));
  }
}

TEST_F(TransportTest, AMalformedRequestGets400AndTheConnectionEnds) {
  const uint16_t port = start();
  RawClient client(port);
  // After a head that cannot be parsed there is no telling where the next request starts, so the
  // connection cannot be kept.
  client.send("THIS IS NOT HTTP\r\n\r\n");
  EXPECT_TRUE(client.wait_closed(10s));
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400 ")) << client.received();
  // The server goes on serving other connections.
  EXPECT_EQ(http_get(port, "/api/sync/status").status, 200u);
}

TEST_F(TransportTest, HeadersUpTo64KiBAreRead) {
  const uint16_t port = start();
  // Another local tool's cookies ride along with every request to 127.0.0.1.
  const std::string cookies = "cookie: " + std::string(60 * 1024, 'c') + "\r\n";
  // This head comes to 61519 bytes, below the 65536 of 64 KiB. The second client's cookie value
  // alone is 66560 bytes, so that head is over the limit whatever else it holds.
  RawClient big(port);
  big.send(get_request("/api/sync/status", cookies + "connection: close\r\n"));
  EXPECT_TRUE(big.wait_closed(10s));
  EXPECT_TRUE(big.received().starts_with("HTTP/1.1 200 OK\r\n")) << big.received().substr(0, 200);

  RawClient too_big(port);
  too_big.send(get_request("/api/sync/status", "cookie: " + std::string(65 * 1024, 'c') + "\r\n"));
  EXPECT_TRUE(too_big.wait_closed(10s));
  EXPECT_TRUE(too_big.received().starts_with("HTTP/1.1 431 ")) << too_big.received().substr(0, 200);
}

TEST_F(TransportTest, ExpectContinueIsAnsweredAndTheBodyRead) {
  const uint16_t port = start();
  RawClient client(port);
  // Content-Length matches the five bytes of "hello" sent later; a surplus byte would be taken as
  // the start of the next request.
  client.send("POST /api/sync/now HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The client sends its body only once it has been told to go on.
  const std::string interim = client.read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 10s);
  ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << interim;
  // The interim answer has to go first: it is a head without content-length, so has_responses
  // would count it as a complete response and the next wait would end at once.
  client.clear();
  client.send("hello");
  const std::string raw = client.read_until([](const std::string& r) { return has_responses(r, 1); }, 20s);
  ASSERT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find("\"status\":"), std::string::npos);
  // The connection goes on serving.
  client.clear();
  // Also shows that the body was consumed: "hello" left in the server's buffer would run into this
  // request line and spoil it.
  client.send(get_request("/api/sync/status"));
  EXPECT_TRUE(client.read_until([](const std::string& r) { return has_responses(r, 1); }, 10s).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(TransportTest, ExpectContinueWithoutABodyGetsNoInterimAnswer) {
  const uint16_t port = start();
  RawClient client(port);
  client.send("GET /api/sync/status HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n\r\n");
  const std::string raw = client.read_until([](const std::string& r) { return has_responses(r, 1); }, 10s);
  // An interim answer would come first in the buffer, so checking the very start of `raw` rules
  // one out.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
}

TEST_F(TransportTest, ALongAnswerOnOneConnectionDoesNotDelayOthers) {
  const uint16_t port = start();
  // `stream` stays in scope to the end of the test, so its connection is still open while the
  // others are timed.
  RawClient stream(port);
  stream.send(get_request("/events/sync"));
  ASSERT_NE(stream.read_until([](const std::string& r) { return r.find("k27_sync") != std::string::npos; }, 10s).find("k27_sync"),
            std::string::npos);
  // Slow manifest: a sync-now occupies a second connection for a while.
  auto slow = Route::ok(manifest_json(site_, {}), "application/json");
  slow.head_delay = 2s;
  site_.set_route("/k27/manifest.json", slow);
  RawClient busy(port);
  busy.send("POST /api/sync/now HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  // Once the site has seen the manifest request, the sync is inside its 2 s delay. Without this
  // wait the timed request could be answered before the sync began, and would prove nothing.
  ASSERT_TRUE(wait_until([&] { return site_.request_count("/k27/manifest.json") >= 1; }, 10s));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get(port, "/api/sync/status", {}).status, 200u);
  // The limit lies below the 2 s delay, so a status request queued behind the sync would overrun
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_TRUE(has_responses(busy.read_until([](const std::string& r) { return has_responses(r, 1); }, 15s), 1));
}

// ---- builders ----

TEST(ResponseBuilders, JsonStatusResponseHasExactlyItsHeaders) {
  SyncStatus s;
  s.version = "v";
  Response r = json_status_response(s);
  EXPECT_EQ(r.status, 200u);
  // Comparing whole lists checks order and number as well as values, so an added header fails here
  // too.
  EXPECT_EQ(r.headers, (HeaderList{{"content-type", "application/json; charset=utf-8"},
                                   {"cache-control", "no-store, no-cache, must-revalidate"},
                                   {"access-control-allow-origin", "*"}}));
  EXPECT_EQ(r.body, s.to_json());
  EXPECT_FALSE(r.stream.has_value());
}

TEST(ResponseBuilders, JsonValueResponsePrintsCompactSortedObjects) {
  Response r = json_value_response(502, nlohmann::json{{"ok", false}, {"error", "boom"}});
  EXPECT_EQ(r.status, 502u);
  // nlohmann::json keeps object keys sorted, so "error" comes before "ok" although it was given
  // second.
  EXPECT_EQ(r.body, R"({"error":"boom","ok":false})");
  EXPECT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  // Text that is not valid UTF-8 cannot be encoded: "{}" with the same status and headers.
  Response bad = json_value_response(500, nlohmann::json{{"error", std::string("\xff\xfe")}});
  EXPECT_EQ(bad.status, 500u);
  // By default nlohmann's dump() throws on invalid UTF-8, so the builder has to turn that failure
  // into a body while keeping the status it was given.
  EXPECT_EQ(bad.body, "{}");
  EXPECT_EQ(bad.headers, r.headers);
}

// Writes its own text with "z" before "a". A detour through nlohmann::json would sort the keys, so
// the order in the body shows whether the text was passed on unchanged.
struct OrderedRecord {
  std::string to_json() const { return R"({"z":1,"a":2})"; }
};
// Stands for a record whose encoding fails; the exception must end as the body "{}" and not reach
// the caller.
struct FailingRecord {
  std::string to_json() const { throw std::runtime_error("no"); }
};

TEST(ResponseBuilders, JsonValueResponseKeepsARecordsOwnOrder) {
  EXPECT_EQ(json_value_response(200, OrderedRecord{}).body, R"({"z":1,"a":2})");
  EXPECT_EQ(json_value_response(200, FailingRecord{}).body, "{}");
}

TEST(ResponseBuilders, TextResponseHasContentTypeAndCacheControlOnly) {
  Response r = text_response(404, "not found");
  EXPECT_EQ(r.headers, (HeaderList{{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}}));
  EXPECT_EQ(r.body, "not found");
  EXPECT_FALSE(r.header("access-control-allow-origin"));
}

TEST_F(TransportTest, AnEmptyTextHasLengthZeroOnTheWire) {
  // The 302 redirect is the server's empty body; an empty text answer is
  // written the same way.
  const uint16_t port = start();
  RawClient client(port);
  client.send(get_request("/"));
  const std::string raw = client.read_until([](const std::string& r) { return has_responses(r, 1); }, 10s);
  const auto fields = head_fields(split_head(raw).first);
  // has_responses reads a missing length as 0 and would accept such a head, so the field has to be
  // looked for explicitly.
  EXPECT_NE(std::find(fields.begin(), fields.end(), std::make_pair(std::string("content-length"), std::string("0"))),
            fields.end())
      << raw;
  EXPECT_EQ(split_head(raw).second, "");
}

// 784111777 seconds are 9075 whole days and 31777 seconds, which is 08:49:37. 9075 days are 1296
// weeks and 3 days, and three days after the epoch's Thursday is a Sunday. The epoch itself checks
// that the day and the time are padded with zeros.
TEST(ResponseBuilders, HttpDateIsTheImfFixdate) {
  // 784111777 = Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(http_date(std::chrono::system_clock::time_point(std::chrono::seconds(784111777))),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(std::chrono::system_clock::time_point(std::chrono::seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
