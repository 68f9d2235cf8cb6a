// Xvfb servers for the window tests, started and stopped one at a time
// across processes (see x_server.hpp).
#include "support/x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

using namespace std::chrono_literals;

namespace tiv_k27_test {
namespace {

// Holds the machine-wide lock of X server starts and stops for one scope.
class XServerLock {
 public:
  XServerLock() {
    fd_ = ::open("/tmp/tiv-k27-test-xservers.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;  // no lock: the servers still start, just unserialised
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~XServerLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  XServerLock(const XServerLock&) = delete;
  XServerLock& operator=(const XServerLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

XServer::~XServer() {
  if (!process_) return;
  XServerLock lock;
  process_->signal(SIGTERM);
  if (!process_->wait(10s)) {
    process_->signal(SIGKILL);
    process_->wait(5s);
  }
}

bool XServer::start(const std::string& program, const std::filesystem::path& output_dir, int width, int height,
                    std::string& why) {
  int fds[2];
  if (::pipe(fds) != 0) return why = "pipe failed", false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // only the write end goes to the server
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const std::vector<std::string> args = {"-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                         "-nolisten",  "tcp"};
  XServerLock lock;
  try {
    std::filesystem::create_directories(output_dir);
    process_ = std::make_unique<ChildProcess>(program, args, child_environment({}), output_dir);
  } catch (const std::exception&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return why = "cannot start Xvfb", false;
  }
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) return why = "Xvfb named no display", false;
  display_ = ":" + number.substr(0, number.find('\n'));
  return true;
}

}  // namespace tiv_k27_test
