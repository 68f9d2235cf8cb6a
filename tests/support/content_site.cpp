// Local content site for tests: Beast reads the requests, answers are written
// as raw bytes so that faults (stalls, partial bodies, dropped connections)
// can be placed exactly.
#include "support/content_site.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/evp.h>

namespace tiv_k27_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Folds only A to Z, independent of the locale; all other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is a view into `target`, so it is valid only as long as that string; session() copies
// it into the record at once.
std::string_view path_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Beast answers a code it doesn't know with a placeholder in angle brackets; that becomes the
// plain word "Status", so a route may use any number.
std::string status_reason(unsigned status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text.empty() || text.front() == '<') return "Status";
  return std::string(text);
}

// Pattern byte at `offset`: not periodic within any small window, so a body
// cut or shifted by a few bytes has another digest.
void fill_pattern(std::uint64_t offset, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = offset + i;
    // Depends only on the absolute offset, so the bytes are the same however the range is cut into
    // chunks. Offsets 0, 1 and 2 give 0, 131 and 6 (262 & 0xFF). The product alone would repeat
    // every 256 bytes; the shifted terms break that, so offset 8192 gives 1, not 0.
    out[i] = static_cast<char>((at * 131 + (at >> 13) + (at >> 21)) & 0xFF);
  }
}

constexpr std::size_t kPatternChunk = 64 * 1024;

}  // namespace

std::string pattern_bytes(std::uint64_t n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  fill_pattern(0, out.data(), out.size());
  return out;
}

std::string pattern_sha256(std::uint64_t n) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string chunk(kPatternChunk, '\0');
  // For n = 100000 this hashes 65536 and then 34464 bytes, so memory stays at one chunk. With n =
  // 0 the loop is skipped and the digest is that of empty input.
  for (std::uint64_t done = 0; done < n;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kPatternChunk, n - done));
    fill_pattern(done, chunk.data(), take);
    EVP_DigestUpdate(ctx, chunk.data(), take);
    done += take;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xF]);
  }
  return hex;
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

Route Route::ok(std::string body, std::string content_type) {
  Route r;
  r.body = std::move(body);
  // An empty type adds no header at all, rather than an empty Content-Type.
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Route Route::with_status(unsigned status, std::string body) {
  Route r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Route Route::redirect(unsigned status, std::string location) {
  Route r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Route Route::generated(std::uint64_t bytes) {
  Route r;
  r.generated_bytes = bytes;
  return r;
}

Route Route::endless_body() {
  Route r;
  r.endless = true;
  return r;
}

// The mutex guards `routes` and `records`, which test threads and the server thread share; the two
// counters are atomic and are read without it. After construction, sockets and coroutines are
// touched only by the one thread running `ioc`, so they need no lock.
struct ContentSite::Impl {
  mutable std::mutex mutex;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<RecordedRequest> records;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> answers{0};

  // Must stay declared after the counters and the mutex: members are destroyed in reverse order,
  // and tearing down the io_context destroys suspended sessions, whose AnswerDone still increments
  // `answers`.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;

  // Returns a copy, so the lock isn't held across a co_await and a later set_route() can't change
  // an answer already under way.
  Route route_for(std::string_view path) {
    std::lock_guard lock(mutex);
    auto it = routes.find(path);
    if (it != routes.end()) return it->second;
    Route r = Route::with_status(404, "not found");
    r.headers.emplace_back("Content-Type", "text/plain");
    return r;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Only a closed acceptor ends the loop; after any other accept error it tries again.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // Small answers go out at once instead of waiting on delayed ACKs.
      sock.set_option(tcp::no_delay(true), ec);
      // Pre-increment makes the first connection number 1; the number goes into each record made
      // on that connection.
      std::size_t n = ++connections;
      asio::co_spawn(ioc, session(std::move(sock), n), asio::detached);
    }
  }

  static asio::awaitable<bool> write_all(tcp::socket& sock, std::string_view bytes) {
    if (bytes.empty()) co_return true;
    beast::error_code ec;
    co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Suspends only the calling coroutine, so other connections are still served on the single
  // thread. The socket is used just for its executor.
  static asio::awaitable<void> pause(tcp::socket& sock, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(sock.get_executor(), d);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Sends pattern bytes from offset 0: `count` of them, or until the peer
  // goes away when `count` is empty. False when a write failed.
  static asio::awaitable<bool> write_pattern(tcp::socket& sock, std::optional<std::uint64_t> count,
                                             std::uint64_t cap) {
    std::string chunk(kPatternChunk, '\0');
    // The cap counts only when `count` is empty. Reaching it returns true, the same as a complete
    // body.
    const std::uint64_t total = count.value_or(cap);
    for (std::uint64_t sent = 0; sent < total;) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kPatternChunk, total - sent));
      fill_pattern(sent, chunk.data(), take);
      if (!co_await write_all(sock, std::string_view(chunk.data(), take))) co_return false;
      sent += take;
    }
    co_return true;
  }

  // Waits (at most 1 s, in 1 ms steps) until the peer's TCP has acknowledged
  // every byte written, so the bytes sit in the peer's receive buffer when
  // the answer is counted as sent.
  static asio::awaitable<void> wait_acknowledged(tcp::socket& sock) {
    for (int i = 0; i < 1000; ++i) {
      int unacknowledged = 0;
      // SIOCOUTQ reports the bytes still in the send queue, which for TCP includes those sent but
      // not yet acknowledged. A failing ioctl ends the wait early instead of failing the answer.
      if (::ioctl(sock.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) co_return;
      co_await pause(sock, std::chrono::milliseconds(1));
    }
  }

  static void close(tcp::socket& sock) {
    // Errors are dropped on purpose: the peer may already be gone, which makes shutdown fail.
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  asio::awaitable<void> session(tcp::socket sock, std::size_t conn_no) {
    // Lives across requests because a read may take in the start of the next one; those bytes must
    // be there for the next parser. The parser itself handles one message and is made anew each
    // time round.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      beast::error_code ec;
      co_await http::async_read(sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Also the normal end of a kept-alive connection, when the client closes it. Nothing is
      // recorded or counted as an answer in this case.
      if (ec) {
        close(sock);
        co_return;
      }
      const auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      rec.path = std::string(path_of(rec.target));
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      rec.connection = conn_no;
      bool keep_alive = req.keep_alive();
      bool is_head = req.method() == http::verb::head;
      // Counts this answer as sent when the loop leaves it, by any path.
      struct AnswerDone {
        std::atomic<std::size_t>& n;
        ~AnswerDone() { ++n; }
      } answer_done{answers};
      // Looked up before the record is published, so a test that sees the request and then changes
      // the route doesn't affect this answer. It also has to precede the move of `rec` below.
      Route route = route_for(rec.path);
      {
        std::lock_guard lock(mutex);
        records.push_back(std::move(rec));
      }

      co_await pause(sock, route.head_delay);
      if (route.drop_before_head) {
        close(sock);
        co_return;
      }

      std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + status_reason(route.status) + "\r\n";
      bool has_length = false, has_connection = false;
      for (const auto& [n, v] : route.headers) {
        head += n + ": " + v + "\r\n";
        // Either header turns off the computed length. The body is still written as it stands,
        // with no chunk framing added, so the route must supply bytes that fit its header.
        if (iequals(n, "content-length") || iequals(n, "transfer-encoding")) has_length = true;
        if (iequals(n, "connection")) {
          has_connection = true;
          if (iequals(v, "close")) keep_alive = false;
        }
      }
      // The length is that of the full body even when a fault will cut it: "abc" with 10 generated
      // bytes announces 13, and a 10-byte body dropped after 4 still announces 10, so the client
      // can tell it is incomplete. HEAD gets the same number.
      if (route.endless && !has_length) keep_alive = false;  // the body ends with the connection
      else if (!has_length)
        head += "Content-Length: " + std::to_string(route.body.size() + route.generated_bytes.value_or(0)) + "\r\n";
      if (!keep_alive && !has_connection) head += "Connection: close\r\n";
      head += "\r\n";
      // Tests whether `generated_bytes` is set, not its value, so a set zero also takes the
      // piecewise path.
      const bool made_body = route.generated_bytes || route.endless;
      const bool plain_body = !is_head && !route.drop_after_bytes && !route.stall_after_bytes && !made_body;
      if (plain_body) {
        // Head and body in one write: the common case, no fault to place.
        head += route.body;
        if (!co_await write_all(sock, head)) {
          close(sock);
          co_return;
        }
        if (!keep_alive) {
          close(sock);
          co_return;
        }
        continue;
      }
      if (!co_await write_all(sock, head)) {
        close(sock);
        co_return;
      }

      if (!is_head) {
        std::string_view body = route.body;
        // Takes precedence over a stall and over generated bytes, neither of which happens here.
        // The minimum keeps the count within the body: 100 on a 3-byte body sends 3, and 0 sends
        // the head alone. The write result doesn't matter, since the connection closes either way.
        if (route.drop_after_bytes) {
          co_await write_all(sock, body.substr(0, std::min(*route.drop_after_bytes, body.size())));
          close(sock);
          co_return;
        }
        if (route.stall_after_bytes) {
          // With "abc" and a value of 1, "a" goes out, then the pause, then "bc". A value past the
          // end sends everything before the pause.
          std::size_t first = std::min(*route.stall_after_bytes, body.size());
          if (!co_await write_all(sock, body.substr(0, first))) {
            close(sock);
            co_return;
          }
          co_await pause(sock, route.stall_for);
          body = body.substr(first);
        }
        if (!co_await write_all(sock, body)) {
          close(sock);
          co_return;
        }
        // Of the answers that get here, those without a made body are the stalled ones.
        if (!made_body) co_await wait_acknowledged(sock);
        if (made_body) {
          // `endless` wins when both are set. The pattern starts at offset 0 whatever the length
          // of `body`, so pattern_bytes() matches what follows it. An endless answer closes the
          // connection even if the cap was reached without a write error.
          const auto count = route.endless ? std::nullopt : route.generated_bytes;
          if (!co_await write_pattern(sock, count, route.endless_cap) || route.endless) {
            close(sock);
            co_return;
          }
        }
      }
      if (!keep_alive) {
        close(sock);
        co_return;
      }
    }
  }
};

ContentSite::ContentSite() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so run() finds work and doesn't return at once. Clients
  // connecting before then wait in the listen backlog.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->ioc.run(); });
}

ContentSite::~ContentSite() {
  // stop() makes run() return without waiting for pending timers or writes. The join must come
  // before Impl is released, because the thread uses it through a raw pointer.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroying the io_context (with Impl) destroys the suspended sessions and
  // closes their sockets.
}

// Needs no lock: the port is written once, before the server thread exists.
unsigned short ContentSite::port() const { return impl_->port; }

std::string ContentSite::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string ContentSite::url(std::string_view target) const { return origin() + std::string(target); }

// Takes effect from the next request on, including on connections already open.
void ContentSite::set_route(std::string path, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), std::move(route));
}

void ContentSite::remove_route(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.erase(path);
}

void ContentSite::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
}

// Hands out a copy, so the caller can walk it while further requests arrive.
std::vector<RecordedRequest> ContentSite::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

// Compares with the stored path, which has no query, so an argument containing '?' matches
// nothing.
std::vector<RecordedRequest> ContentSite::requests_for(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t ContentSite::request_count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->records.begin(), impl_->records.end(), [&](const auto& r) { return r.path == path; }));
}

// Leaves the connection and answer counters alone, so connection numbers in later records carry
// on.
void ContentSite::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

std::size_t ContentSite::connections_accepted() const { return impl_->connections.load(); }

// Can lag behind the number of records, since a request is recorded before its answer starts.
std::size_t ContentSite::answers_sent() const { return impl_->answers.load(); }

}  // namespace tiv_k27_test
