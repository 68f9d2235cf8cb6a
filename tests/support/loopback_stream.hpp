// Test helper: a TCP connection to 127.0.0.1 whose every wait is bounded and
// survives signals. The socket is non-blocking; each read, write and the
// connect wait in poll() with the time left and retry on EINTR, so a signal
// landing on the test's thread (a child's SIGCHLD, say) never ends a request
// with "Interrupted system call", and nothing relies on SO_RCVTIMEO.
//
//   tiv_k27_test::LoopbackStream s(port);              // throws on failure
//   s.send_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   char buf[4096];
//   auto n = s.receive_some(buf, sizeof buf, 2s);      // nullopt: time ran out; 0: end of stream
//
// It also meets Beast's SyncReadStream and SyncWriteStream, so
// boost::beast::http::read and write work on it; each such call is bounded by
// `io_limit()`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tiv_k27_test {

class LoopbackStream {
 public:
  explicit LoopbackStream(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(15));
  ~LoopbackStream();
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  int native_handle() const { return fd_; }
  std::chrono::milliseconds io_limit() const { return limit_; }
  void set_io_limit(std::chrono::milliseconds limit) { limit_ = limit; }

  // Sends every byte within `limit`; throws on an error or when time runs out.
  void send_all(std::string_view bytes, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Waits at most `limit` for input: the number of bytes read, 0 at the end
  // of the stream, nothing when the time ran out. Throws on a socket error
  // (a reset included).
  std::optional<std::size_t> receive_some(char* out, std::size_t size, std::chrono::milliseconds limit);
  // Shuts both directions and closes; later calls fail.
  void close();

  // Beast stream interface (first non-empty buffer only; errors as codes).
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return read_into(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) return write_from(static_cast<const char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::size_t read_into(char* out, std::size_t size, boost::system::error_code& ec);
  std::size_t write_from(const char* data, std::size_t size, boost::system::error_code& ec);

  int fd_ = -1;
  std::chrono::milliseconds limit_;
};

// poll() on one descriptor for `events` with the time left until `limit` has
// passed, retried on EINTR: true when ready, false when time ran out. Throws
// when poll itself fails.
bool poll_one(int fd, short events, std::chrono::milliseconds limit);

}  // namespace tiv_k27_test
