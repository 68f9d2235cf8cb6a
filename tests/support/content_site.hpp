// Local content site for tests: a real HTTP/1.1 server on 127.0.0.1 that
// serves fixed routes, records every request and injects faults.
//
// Usage:
//   tiv_k27_test::ContentSite site;                       // listens on an ephemeral port
//   site.set_route("/k27/manifest.json", Route::ok(json, "application/json"));
//   site.set_route("/a.bin", Route{.status = 200, .body = "abc", .stall_after_bytes = 1});
//   site.set_route("/old", Route::redirect(302, site.url("/new")));
//   std::string url = site.url("/k27/manifest.json");     // "http://127.0.0.1:<port>/k27/manifest.json"
//   ... run the code under test ...
//   auto reqs = site.requests_for("/k27/manifest.json");  // what arrived, in arrival order
//   EXPECT_EQ(reqs.at(0).header("user-agent"), "...");
//
// Behaviour:
// - Routes match on the request target's path (everything before the first
//   '?'), byte for byte: no percent-decoding, no normalisation. An unrouted
//   path gets 404 with body "not found". Any method is accepted on a route; a
//   HEAD request gets the route's head (status, headers, Content-Length of the
//   body) and no body.
// - A route may produce its body on the fly instead of holding it:
//   `generated_bytes` bytes of a fixed pattern (`pattern_bytes` gives the same
//   bytes to a test), or `endless`: pattern bytes after `body` until the peer
//   goes away (at most `endless_cap` bytes, so the loop stays bounded). An
//   endless answer has no Content-Length and ends with the connection, unless
//   the route names its own length header.
// - The response head carries the route's headers in order, exactly as given
//   (names as written), plus "Content-Length: <body size>" unless the route
//   already names Content-Length or Transfer-Encoding. No Date or Server header
//   is added.
// - Connections are kept alive (HTTP/1.1) unless the request says
//   "Connection: close", the request is HTTP/1.0 without keep-alive, the route
//   has a "Connection: close" header, or a fault drops the connection.
// - Every request is recorded (method, target with query, headers with names
//   as received, body) when its head has been read, before any stall, so a
//   test can poll for it while the answer is still pending.
// - Faults, per route, applied in this order: `head_delay` (wait before
//   anything is sent), `drop_before_head` (close without answering),
//   head sent, then the body: `drop_after_bytes` (send that many body bytes,
//   then close) or `stall_after_bytes` (send that many body bytes, wait
//   `stall_for`, then send the rest). A wrong body is just a route with that
//   body; a redirect is a status plus a Location header.
// - Routes and records may be changed and read from any thread at any time; a
//   request uses the route as it was when its head arrived.
// - The destructor stops the server at once, cutting stalled answers short.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tiv_k27_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First header with this name, compared ignoring ASCII case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

struct Route {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // Fault: wait this long before anything of the answer is sent.
  std::chrono::milliseconds head_delay{0};
  // Fault: close the connection without answering (after head_delay).
  bool drop_before_head = false;
  // Fault: send the head and this many body bytes, then close the connection.
  std::optional<std::size_t> drop_after_bytes;
  // Fault: send the head and this many body bytes, wait `stall_for`, then send the rest.
  std::optional<std::size_t> stall_after_bytes;
  std::chrono::milliseconds stall_for{std::chrono::minutes(10)};
  // Body made on the fly: this many bytes of the fixed pattern, after `body`.
  std::optional<std::uint64_t> generated_bytes;
  // Fault: after `body`, pattern bytes without end (bounded by endless_cap).
  bool endless = false;
  std::uint64_t endless_cap = std::uint64_t{8} << 30;

  // 200 with the body and, when given, a Content-Type header.
  static Route ok(std::string body, std::string content_type = {});
  // Any status with a body (for example 404, 500).
  static Route with_status(unsigned status, std::string body = {});
  // A redirect: the status (301, 302, 303, 307, 308) and a Location header.
  static Route redirect(unsigned status, std::string location);
  // 200 with `bytes` pattern bytes made while sending (nothing held in memory).
  static Route generated(std::uint64_t bytes);
  // 200 whose body never ends (see `endless`).
  static Route endless_body();
};

// The first `n` bytes of the pattern that generated and endless bodies send.
std::string pattern_bytes(std::uint64_t n);
// SHA-256 (lower-case hex) of the first `n` pattern bytes, computed in pieces.
std::string pattern_sha256(std::uint64_t n);

struct RecordedRequest {
  std::string method;   // "GET", "HEAD", ...
  std::string target;   // as sent, with the query: "/k27/manifest.json?x=1"
  std::string path;     // target before the first '?'
  HeaderList headers;   // in arrival order, names as received
  std::string body;
  std::size_t connection = 0;  // 1-based number of the connection it came on
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

class ContentSite {
 public:
  ContentSite();  // binds 127.0.0.1:0 and starts its own io_context thread
  ~ContentSite();
  ContentSite(const ContentSite&) = delete;
  ContentSite& operator=(const ContentSite&) = delete;

  unsigned short port() const;
  std::string origin() const;                       // "http://127.0.0.1:<port>"
  std::string url(std::string_view target) const;   // origin() + target ("/x?y")

  void set_route(std::string path, Route route);    // adds or replaces
  void remove_route(const std::string& path);
  void clear_routes();

  std::vector<RecordedRequest> requests() const;    // every request so far, in arrival order
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  std::size_t request_count(std::string_view path) const;
  void clear_requests();
  std::size_t connections_accepted() const;         // TCP connections accepted so far
  // Answers finished (dropped and cut ones included). An answer sent in
  // pieces (a stall) counts once the client's TCP has acknowledged its last
  // byte, so a test knows those bytes are waiting in the client's socket.
  std::size_t answers_sent() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tiv_k27_test
