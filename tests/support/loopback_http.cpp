// A small blocking HTTP/1.1 client for servers on 127.0.0.1, and a free port.
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/loopback_stream.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Counts every field whose name matches, where `header()` gives only the first, so a test can tell
// a repeated header from a single one.
std::size_t HttpResult::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers)
    if (tiv_k27_core::sync::equals_ignore_ascii_case(h.first, name)) ++n;
  return n;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted by a signal, the connection goes on being made: wait for it.
    int error = errno;
    // Calling connect() again here would fail with EALREADY, so the code polls for writability,
    // which marks the end of the attempt whether it succeeded or failed.
    if (error == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      while ((ready = ::poll(&p, 1, 15000)) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof error;
      // SO_ERROR overwrites `error` with the outcome of the attempt: 0 once connected, otherwise
      // the reason it failed. That 0 is what lets an interrupted connect still return `fd` below.
      if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = ETIMEDOUT;
    }
    if (error != 0) {
      ::close(fd);
      throw std::runtime_error("connect");
    }
  }
  return fd;
}

std::uint16_t free_port() {
  asio::io_context ioc;
  // Port 0 makes the kernel pick an unused port. The acceptor closes on return, so the caller can
  // bind the number itself.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const HeaderList& headers, const std::string& body, std::chrono::milliseconds limit) {
  // Every wait is a poll bounded by `limit` and retried on EINTR.
  LoopbackStream socket(port, limit);
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set("host", "127.0.0.1:" + std::to_string(port));
  // insert() adds rather than replaces, so a name given twice is sent twice, and a "host" entry
  // here joins the one set above.
  for (const auto& [n, v] : headers) req.insert(n, v);
  req.body() = body;
  // The method test matters for an empty POST, which then carries "Content-Length: 0"; a GET
  // without a body gets no length field.
  if (!body.empty() || method == "POST") req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A body above 64 MiB (67,108,864 bytes) makes the read below throw.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer may announce a Content-Length with no body behind it; without skip the parser
  // would wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(socket, buffer, parser);
  HttpResult out;
  const auto& res = parser.get();
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

}  // namespace tiv_k27_test
