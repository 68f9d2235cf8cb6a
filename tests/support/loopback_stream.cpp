// A bounded, signal-proof TCP connection to 127.0.0.1 for test clients.
#include "support/loopback_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/error.hpp>

namespace tiv_k27_test {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the error number as an argument so that callers can save errno before a close() that might
// change it.
[[noreturn]] void throw_errno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

// Rounds down to whole milliseconds and stops at 0, because poll() takes a negative timeout as
// "wait for ever". With 1999.6 ms left it gives 1999; past the deadline it gives 0, which only
// checks readiness.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool poll_one(int fd, short events, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so signals don't extend the wait: with a limit of 15000 ms and a
  // signal after 4000 ms, the next poll gets about 11000.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, left_ms(deadline));
    // poll() also reports errors and hang-ups this way, so true means that the next socket call
    // won't block, not that it will succeed.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw_errno(errno, "poll");
  }
}

// When a constructor throws, the destructor doesn't run, so each failure after the socket is
// opened has to close `fd_` itself.
LoopbackStream::LoopbackStream(std::uint16_t port, std::chrono::milliseconds limit) : limit_(limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_errno(errno, "socket");
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect goes on in the background, also after EINTR.
    if (errno != EINPROGRESS && errno != EINTR) {
      const int err = errno;
      ::close(fd_);
      throw_errno(err, "connect");
    }
    // The socket turns writable when the attempt ends, even if it was refused; SO_ERROR below
    // tells the two apart.
    if (!poll_one(fd_, POLLOUT, limit)) {
      ::close(fd_);
      throw_errno(ETIMEDOUT, "connect");
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd_);
      throw_errno(err, "connect");
    }
  }
}

LoopbackStream::~LoopbackStream() {
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackStream::close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Marks the descriptor as gone, so a second close() and the destructor do nothing and can't
  // close a number the process has since reused. Later sends and receives fail with EBADF.
  fd_ = -1;
}

void LoopbackStream::send_all(std::string_view bytes, std::optional<std::chrono::milliseconds> limit) {
  // One deadline covers the whole message, however many partial sends it takes.
  const auto deadline = Clock::now() + limit.value_or(limit_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send() may take only part: if it accepts 600 of 1000 bytes, the loop goes on with the
      // remaining 400.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "send");
    if (!poll_one(fd_, POLLOUT, std::chrono::milliseconds(left_ms(deadline)))) throw_errno(ETIMEDOUT, "send");
  }
}

std::optional<std::size_t> LoopbackStream::receive_some(char* out, std::size_t size, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Reading comes before polling, so bytes that have already arrived are returned even with a
    // limit of 0. `size` must be above 0, since a zero-length read would look like the end of the
    // stream.
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "recv");
    // A readable report is not the end of the stream: only a read of 0 is.
    if (!poll_one(fd_, POLLIN, std::chrono::milliseconds(left_ms(deadline)))) return std::nullopt;
  }
}

// Adapts receive_some() to Beast's error codes: its three outcomes and its exceptions all end up
// in `ec`.
std::size_t LoopbackStream::read_into(char* out, std::size_t size, boost::system::error_code& ec) {
  try {
    auto n = receive_some(out, size, limit_);
    if (!n) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    // Beast needs eof as an error, not as a count of 0; it is how a response body without a length
    // is known to be complete.
    ec = *n == 0 ? boost::system::error_code(boost::asio::error::eof) : boost::system::error_code();
    return *n;
  } catch (const std::system_error& e) {
    // The errno value is kept but moved to Boost's system category, so it compares equal to Asio's
    // own codes, such as connection_reset.
    ec = boost::system::error_code(e.code().value(), boost::system::system_category());
    return 0;
  }
}

// Unlike send_all(), returns after the first successful send, perhaps with fewer than `size`
// bytes; Beast calls again for the rest, and each call gets a fresh deadline.
std::size_t LoopbackStream::write_from(const char* data, std::size_t size, boost::system::error_code& ec) {
  const auto deadline = Clock::now() + limit_;
  for (;;) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    // poll_one() throws when poll() itself fails, but this path must report through `ec`, so the
    // exception is converted here.
    try {
      if (!poll_one(fd_, POLLOUT, std::chrono::milliseconds(left_ms(deadline)))) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
    } catch (const std::system_error& e) {
      ec = boost::system::error_code(e.code().value(), boost::system::system_category());
      return 0;
    }
  }
}

}  // namespace tiv_k27_test
