// Listening socket, accept loop and HTTP/1.1 connections of the local server.
#include "server/transport.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <future>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "server/date_header.hpp"
#include "server/router.hpp"
#include "server/shared_state.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes a client may send ahead while a streamed answer is being written;
// beyond this the server stops reading until the stream ends.
constexpr std::size_t kMaxPendingInput = 64 * 1024;
// How long accepting pauses when the process or the system has run out of
// descriptors, buffers or memory.
constexpr auto kExhaustionPause = std::chrono::milliseconds(50);

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
    return false;
  }
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Size limit of a request's head (request line and header fields).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// An HTTP/1.1 request that asks for "100 Continue" before it sends its body.
bool expects_continue(const Request& request) {
  if (request.version() < 11) return false;
  const auto expect = request.find(bhttp::field::expect);
  return expect != request.end() && tiv_k27_core::sync::equals_ignore_ascii_case(expect->value(), "100-continue");
}

tiv_k27_core::Error system_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return tiv_k27_core::Error::from_errno(ec.value());
  }
  return tiv_k27_core::Error{ec.message(), std::nullopt};
}

bool no_body_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

struct PreparedHead {
  std::string text;  // status line, fields and the empty line, as written
  bool keep_alive = true;
};

// Optional white space around a field value is not part of it.
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  value = trim_ows(value);
  // A field's line holds at most 64 KiB.
  if (name.size() + 2 > 0xffff) throw std::length_error("field name too large");
  if (value.size() + 2 > 0xffff) throw std::length_error("field value too large");
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The response head as written: "HTTP/1.x NNN <reason>", the route's fields
// in their order with names in lower case and values without surrounding
// white space, a date header, the framing header the body needs and the
// connection header the request's version asks for, each line ended by
// CRLF, then an empty line; formatted into one buffer.
PreparedHead prepare_head(const Response& res, unsigned version, bool keep_alive, bool streamed,
                          std::size_t body_size) {
  PreparedHead out;
  std::string& h = out.text;
  h.reserve(256);
  const unsigned code = res.status;
  const char status_line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                              static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                              static_cast<char>('0' + (code / 10) % 10), static_cast<char>('0' + code % 10), ' '};
  h.append(status_line, sizeof status_line);
  if (code > 999) throw std::invalid_argument("invalid status-code");
  h += bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  h += "\r\n";
  bool has_date = false, has_length = false, has_framing = false, has_connection = false;
  bool connection_close = false;
  std::string lowered;
  for (const auto& [name, value] : res.headers) {
    // Builders already give lower-case names: only others are copied to lower them.
    const bool has_upper = std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (has_upper) lowered = tiv_k27_core::sync::ascii_lower(name);
    const std::string_view lower = has_upper ? std::string_view(lowered) : std::string_view(name);
    if (lower == "date") has_date = true;
    if (lower == "content-length") has_length = true;
    if (lower == "transfer-encoding") has_framing = true;
    if (lower == "connection") {
      has_connection = true;
      if (tiv_k27_core::sync::equals_ignore_ascii_case(value, "close")) connection_close = true;
    }
    append_field(h, lower, value);
  }
  if (!has_date) append_field(h, "date", current_http_date());

  bool keep = keep_alive && !connection_close;
  if (streamed) {
    if (version == 11) {
      append_field(h, "transfer-encoding", "chunked");
    } else {
      keep = false;  // an HTTP/1.0 client reads a streamed body until the connection closes
    }
  } else if (!has_length && !has_framing && !no_body_status(res.status)) {
    char digits[24];
    const auto [end, ignored] = std::to_chars(digits, digits + sizeof digits, body_size);
    append_field(h, "content-length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  if (!has_connection) {
    if (!keep && version == 11) append_field(h, "connection", "close");
    if (keep && version == 10) append_field(h, "connection", "keep-alive");
  }
  h += "\r\n";
  out.keep_alive = keep;
  return out;
}

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Writes all of `buffers`: first straight away, as far as the socket's buffer
// takes them (a small answer goes out without a trip through the scheduler),
// the rest by an asynchronous write. The socket is in non-blocking mode.
template <class Buffers>
asio::awaitable<bool> write_all(tcp::socket& socket, Buffers buffers) {
  boost::system::error_code ec;
  std::size_t n = 0;
  do n = socket.write_some(buffers, ec);
  while (ec == asio::error::interrupted);
  if (!ec && n == asio::buffer_size(buffers)) co_return true;
  if (ec && !would_block(ec)) co_return false;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(n);
  auto [write_ec, written] = co_await asio::async_write(socket, rest, kTuple);
  co_return !write_ec;
}

// Sends the file body with sendfile while the socket takes it. When its
// buffer is full, the next piece is read from the file and written with
// async_write, which then waits for room: its first attempt runs under the
// reactor's own lock, so a readiness report that arrives between the failed
// sendfile and the wait cannot be lost (a bare wait for writability could
// miss it and stall the answer for good). False when the connection broke or
// the file ended before its stated size (the length already sent cannot be
// kept: the connection closes).
asio::awaitable<bool> send_file(tcp::socket& socket, const FileBody& body) {
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = 0;
  const auto end = static_cast<off_t>(body.size);
  std::string piece;
  while (offset < end) {
    const auto chunk = static_cast<std::size_t>(std::min<off_t>(end - offset, off_t{1} << 30));
    const ssize_t n = ::sendfile(socket.native_handle(), body.file->fd, &offset, chunk);
    if (n > 0) continue;
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    piece.resize(static_cast<std::size_t>(std::min<off_t>(end - offset, off_t{64} << 10)));
    ssize_t got;
    do {
      got = ::pread(body.file->fd, piece.data(), piece.size(), offset);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) co_return false;
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(piece.data(), static_cast<std::size_t>(got)), kTuple);
    if (write_ec) co_return false;
    offset += static_cast<off_t>(written);
  }
  co_return true;
}

// What the socket watch of a streamed answer found: set by the wait's
// handler (any thread), read by the connection's task after its wake-up.
struct InputWatch {
  std::atomic<bool> ready{false};
  boost::system::error_code error;  // written before `ready`
};

enum class InputRead { Data, Nothing, Gone };

// One read of what the client has sent, without waiting (the socket is in
// non-blocking mode): Gone only on end of stream or a socket error.
InputRead read_available(tcp::socket& socket, beast::flat_buffer& input) {
  boost::system::error_code ec;
  std::size_t n = 0;
  do {
    n = socket.read_some(input.prepare(4096), ec);
  } while (ec == asio::error::interrupted);
  if (would_block(ec)) return InputRead::Nothing;
  if (ec) return InputRead::Gone;  // end of stream included
  input.commit(n);
  return InputRead::Data;
}

// Writes a streamed body frame by frame while watching the socket, so that a
// client that goes away is noticed at once and its body dropped. The socket
// wait wakes the task through the channel's own wake-up; only this task
// starts operations on the socket.
asio::awaitable<bool> write_stream(tcp::socket& socket, beast::flat_buffer& input, StreamBody& body,
                                   unsigned version) {
  auto watch = std::make_shared<InputWatch>();
  const auto wake = body.frames.waker();
  bool watch_input = true;
  bool wait_pending = false;

  for (;;) {
    if (auto frame = body.frames.try_recv()) {
      boost::system::error_code ec;
      if (version == 11) {
        // The chunk is a named local: g++ 12 may destroy a temporary of a
        // co_await expression twice.
        const auto chunk = bhttp::make_chunk(asio::buffer(*frame));
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, chunk, kTuple);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(*frame), kTuple);
      }
      if (ec) co_return false;
      continue;
    }
    if (body.frames.finished()) break;
    if (watch->ready.exchange(false, std::memory_order_acquire)) {
      wait_pending = false;
      if (watch->error) co_return false;
      // A readiness report may be stale (nothing to read): take only what is
      // there now, so the task never blocks in a read while frames wait.
      switch (read_available(socket, input)) {
        case InputRead::Gone:
          co_return false;  // the client closed or the connection broke
        case InputRead::Nothing:
          break;
        case InputRead::Data:  // a request sent ahead: kept for later
          if (input.size() >= kMaxPendingInput) watch_input = false;
          break;
      }
    }
    if (watch_input && !wait_pending) {
      wait_pending = true;
      socket.async_wait(tcp::socket::wait_read, [watch, wake](const boost::system::error_code& ec) {
        watch->error = ec;
        watch->ready.store(true, std::memory_order_release);
        wake();
      });
    }
    co_await body.frames.wait_ready();
  }
  if (wait_pending) {
    boost::system::error_code ignored;
    socket.cancel(ignored);
    wait_pending = false;
  }
  if (version != 11) co_return false;
  const auto last_chunk = bhttp::make_chunk_last();  // a named local, as above
  auto [ec, n] = co_await asio::async_write(socket, last_chunk, kTuple);
  co_return !ec;
}

// Writes one response; true when the connection stays open for the next request.
asio::awaitable<bool> write_response(tcp::socket& socket, beast::flat_buffer& input, Response res, unsigned version,
                                     bool keep_alive, bool head_request) {
  const bool streamed = res.stream.has_value() && !head_request;
  PreparedHead head = prepare_head(res, version, keep_alive, streamed, res.file ? res.file->size : res.body.size());

  if (!streamed) {
    // The head and the body go out in one gathered write.
    const bool with_body = !head_request && !no_body_status(res.status);
    if (res.file && with_body) {
      if (!co_await write_all(socket, asio::buffer(head.text))) co_return false;
      co_return co_await send_file(socket, *res.file) && head.keep_alive;
    }
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.text),
                                                    with_body ? asio::buffer(res.body) : asio::const_buffer()};
    co_return co_await write_all(socket, buffers) && head.keep_alive;
  }

  if (!co_await write_all(socket, asio::buffer(head.text))) co_return false;
  const bool ok = co_await write_stream(socket, input, *res.stream, version);
  co_return ok && head.keep_alive;
}

// The driver's own answer to a request it could not parse; the connection closes after it.
asio::awaitable<void> write_parse_failure(tcp::socket& socket, const boost::system::error_code& ec) {
  unsigned status = 400;
  if (ec == bhttp::error::header_limit) status = 431;
  if (ec == bhttp::error::body_limit) status = 413;
  Response res;
  res.status = status;
  const PreparedHead head = prepare_head(res, 11, false, false, 0);
  co_await write_all(socket, asio::buffer(head.text));
}

// Reads until `parser` has the whole head of a request, as Beast's
// async_read_header does (the same errors: end_of_stream when the client
// closes between requests, partial_message when it closes inside a head),
// but parses what is already buffered and reads what the socket holds
// without waiting first; only when nothing is there does it read
// asynchronously. The socket is in non-blocking mode.
asio::awaitable<boost::system::error_code> read_head(tcp::socket& socket, beast::flat_buffer& input,
                                                     bhttp::request_parser<bhttp::string_body>& parser) {
  boost::system::error_code ec;
  for (;;) {
    if (input.size() != 0) {
      const std::size_t used = parser.put(input.data(), ec);
      input.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      ec = {};
      if (parser.is_header_done()) co_return ec;
    }
    const std::size_t size = beast::read_size(input, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    std::size_t n = 0;
    do n = socket.read_some(input.prepare(size), ec);
    while (ec == asio::error::interrupted);
    if (would_block(ec)) {
      // Nothing there yet: the reactor's read takes over. It tries again
      // under the reactor's own lock before it waits, so bytes that arrive
      // right after the attempt above cannot be missed (a bare readiness
      // wait begun after their edge-triggered report would sleep on).
      std::tie(ec, n) = co_await socket.async_read_some(input.prepare(size), kTuple);
    }
    input.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<void> serve_connection(tcp::socket& socket, const std::shared_ptr<SharedAppState>& state) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const uint16_t port = ec ? 0 : local.port();
  // Reads and writes are tried at once and wait only when the socket is not
  // ready (read_head, write_all); asynchronous operations work either way.
  socket.non_blocking(true, ec);
  if (ec) co_return;
  beast::flat_buffer input;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Browsers send every cookie of 127.0.0.1 whatever the port: leave room
    // for other local tools' cookies. The body limit stays the parser's own.
    parser.header_limit(kHeaderLimit);
    boost::system::error_code read_ec = co_await read_head(socket, input, parser);
    if (!read_ec && !parser.is_done() && expects_continue(parser.get())) {
      // The client holds its body back until it is told to go on.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await write_all(socket, asio::buffer(kContinue))) co_return;
    }
    if (!read_ec && !parser.is_done()) {
      std::tie(read_ec, std::ignore) = co_await bhttp::async_read(socket, input, parser, kTuple);
    }
    if (read_ec) {
      if (read_ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
          read_ec != bhttp::error::end_of_stream && read_ec != bhttp::error::partial_message) {
        co_await write_parse_failure(socket, read_ec);
      }
      co_return;
    }
    Request request = parser.release();
    const bool keep_alive = request.keep_alive();
    const unsigned version = request.version() == 10 ? 10 : 11;
    const bool head_request = request.method_string() == "HEAD";
    Response res = co_await request_service(std::move(request), state, port);
    if (!co_await write_response(socket, input, std::move(res), version, keep_alive, head_request)) co_return;
  }
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string address_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

asio::awaitable<tiv_k27_core::Result<tcp::endpoint>> start_asset_server(std::shared_ptr<SharedAppState> state,
                                                                        std::optional<uint16_t> port) {
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint wanted(asio::ip::address_v4::loopback(), port.value_or(0));
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);  // the listener's usual default
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(system_error(ec));
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_return std::unexpected(system_error(ec));
  }
  asio::co_spawn(executor, accept_loop(std::move(acceptor), std::move(state)), asio::detached);
  co_return bound;
}

tiv_k27_core::Result<tcp::endpoint> start_asset_server_blocking(asio::any_io_executor executor,
                                                                std::shared_ptr<SharedAppState> state,
                                                                std::optional<uint16_t> port) {
  auto future = asio::co_spawn(executor, start_asset_server(std::move(state), port), asio::use_future);
  try {
    return future.get();
  } catch (const std::exception& e) {
    return tiv_k27_core::fail(e.what());
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<SharedAppState> state) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // Only closing the listener (which nothing in the program does) ends the loop.
      if (!acceptor.is_open()) co_return;
      if (is_resource_exhaustion(ec)) {
        // The waiting connection stays queued and the listener stays
        // readable: retrying at once would spin until a descriptor is freed.
        pause.expires_after(kExhaustionPause);
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), connection_task(std::move(socket), state), asio::detached);
  }
}

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<SharedAppState> state) {
  try {
    co_await serve_connection(socket, state);
  } catch (const std::exception&) {
    // The connection ends; nothing is reported.
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<Response> request_service(Request request, std::shared_ptr<SharedAppState> state,
                                          uint16_t server_port) {
  co_return co_await handle_request(std::move(state), std::move(request), server_port);
}

}  // namespace tiv_k27_app::server
