// Figures of the local server under load, taken on the real executable
// (headless, every pass offline at once):
//   1. event streams opened in bursts: how many of them stop receiving
//      (no frame after a publication, no keep-alive at 15 s);
//   2. 50,000 event-stream subscribe-and-close cycles: private resident
//      memory (RssAnon) before, right after and 3 s after the churn;
//   3. the open-file limit reached (prlimit --nofile=64:64, 128 idle
//      clients): CPU used while it lasts, and how soon a request is answered
//      once the clients leave.
// Every request goes to 127.0.0.1; every loop is bounded in count and time.
//
//   server_robustness_bench [path/to/tiv-yacht-k27-app]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The empty line at the end completes the request head, so one send is a whole subscription; after
// it the client only reads.
const std::string kStreamRequest = "GET /events/sync HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Failure is reported as -1 instead of an exception, because the churn workers call this on their
// own threads, where an escaping exception would terminate the whole benchmark.
int connect_to(uint16_t port) {
  int fd;
  try {
    fd = tiv_k27_test::connect_loopback(port);
  } catch (const std::exception&) {
    return -1;
  }
  // Bounded blocking reads and writes: a stalled server costs one client five seconds.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// MSG_NOSIGNAL turns a write to a connection the server has closed into an error return; without
// it SIGPIPE would end the benchmark. A partial send counts as failure and is not continued.
bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Matches do not overlap, since each search resumes just past the previous match. `what` must not
// be empty: an empty match would never move the position forward.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// The application over temporary directories, optionally under prlimit.
class App {
 public:
  // Launches the child, then polls it for up to 20 s so that measurements start on a server that
  // already answers. When the time runs out the constructor returns all the same.
  explicit App(const std::string& exe, int nofile_limit = 0) : dir_("k27-robustness") {
    port_ = tiv_k27_test::free_port();
    const auto env = tiv_k27_test::offline_app_environment(dir_.path(), port_);
    std::string program = exe;
    std::vector<std::string> args;
    // prlimit lowers both the soft and the hard limit, then replaces itself with the program after
    // "--", so pid() still names the application and the /proc figures are its own.
    if (nofile_limit > 0) {
      program = tiv_k27_test::find_program("prlimit").value_or("prlimit");
      args = {"--nofile=" + std::to_string(nofile_limit) + ":" + std::to_string(nofile_limit), "--", exe};
    }
    child_ = std::make_unique<tiv_k27_test::ChildProcess>(program, args, tiv_k27_test::child_environment(env),
                                                          dir_.path() / "out");
    const auto deadline = clock_type::now() + 20s;
    while (clock_type::now() < deadline && !answers(2s)) std::this_thread::sleep_for(50ms);
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // A refused connection or a timeout arrives as an exception and becomes false, which lets
  // callers poll while the server is starting or short of descriptors.
  bool answers(std::chrono::milliseconds limit) const {
    try {
      return tiv_k27_test::http_request(port_, "GET", "/api/sync/status", {{"connection", "close"}}, {}, limit).status ==
             200;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Files under /proc report a size of zero, so the text is read until end of file. A process that
  // is gone gives an empty string.
  std::string proc(const std::string& file) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/" + file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  long rss_anon_kib() const {
    std::istringstream in(proc("status"));
    for (std::string line; std::getline(in, line);) {
      // The number follows an 8-character label; stol skips the padding before it and stops at the
      // " kB" unit. Without such a line the result is -1.
      if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
    }
    return -1;
  }
  double cpu_seconds() const {
    const std::string stat = proc("stat");
    // The second field is the command name in parentheses and may itself hold spaces or
    // parentheses, so splitting starts two characters after the last ')', at field 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; rest >> field && i <= 15; ++i) {
      // Fields 14 and 15 are user and system time in clock ticks. With 100 ticks per second, 150
      // and 50 ticks give 2.0 s.
      if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::size_t open_descriptors() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

 private:
  // Declared before child_, so it is destroyed after it: the directory outlives the process object
  // that writes its output there.
  tiv_k27_test::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<tiv_k27_test::ChildProcess> child_;
};

// `raw` keeps everything received since the connection opened, so counts over it are cumulative.
// An fd of -1 marks a stream that is closed or never connected; nothing closes an open one
// automatically.
struct Stream {
  int fd = -1;
  std::string raw;
};

// Reads from every stream until `done` holds for each one or `until` passes.
void read_streams(std::vector<Stream>& streams, const std::function<bool(const Stream&)>& done,
                  clock_type::time_point until) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Stream*> which;
    for (auto& s : streams) {
      // A stream that has ended is skipped even if `done` never held for it, so it cannot keep the
      // loop waiting until the deadline.
      if (s.fd < 0 || done(s)) continue;
      fds.push_back(pollfd{s.fd, POLLIN, 0});
      which.push_back(&s);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    if (fds.empty() || left <= 0) return;
    // A timeout or an interrupted poll goes back to the top, where the remaining time is computed
    // again.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) which[k]->raw.append(buf, static_cast<std::size_t>(n));
      // Zero bytes means the server closed the stream. The text gathered so far stays, so later
      // counts still see it.
      if (n == 0) {
        ::close(which[k]->fd);
        which[k]->fd = -1;
      }
    }
  }
}

void frozen_streams(const std::string& exe) {
  constexpr std::size_t kStreams = 300, kBurst = 15;
  App app(exe);
  std::vector<Stream> streams;
  while (streams.size() < kStreams) {
    const std::size_t first = streams.size();
    // All 15 connections of a burst are made before any request is sent, so the subscriptions
    // reach the server close together; 300 streams take 20 bursts.
    for (std::size_t i = 0; i < kBurst && streams.size() < kStreams; ++i) streams.push_back({connect_to(app.port()), {}});
    for (std::size_t i = first; i < streams.size(); ++i) send_all(streams[i].fd, kStreamRequest);
    std::vector<Stream> none;
    read_streams(streams, [](const Stream& s) { return s.raw.find(": keepalive") != std::string::npos; },
                 clock_type::now() + 5s);
  }
  // Taken after the last burst, so waiting until 18 s past it covers the 15 s interval of the
  // youngest streams too.
  const auto opened = clock_type::now();
  tiv_k27_test::http_request(app.port(), "POST", "/api/sync/now", {{"connection", "close"}}, {}, 30s);
  // Two frames are required because `raw` also holds what arrived while the streams were opening;
  // one alone does not prove delivery after the POST.
  const auto got_frame = [](const Stream& s) { return count_of(s.raw, "event: k27_sync\n") >= 2; };
  read_streams(streams, got_frame, clock_type::now() + 10s);
  std::size_t no_frame = 0;
  for (const auto& s : streams) no_frame += !got_frame(s);
  // The second keep-alive is due 15 s after each stream opened.
  const auto got_tick = [](const Stream& s) { return count_of(s.raw, ": keepalive\n") >= 2; };
  read_streams(streams, got_tick, opened + 18s);
  std::size_t no_tick = 0, frozen = 0;
  for (const auto& s : streams) {
    no_tick += !got_tick(s);
    // A stream missing both counts once: 3 without a frame and 4 without a keep-alive, 2 of them
    // the same, give 5. The frame test runs again here, so a frame that came during the keep-alive
    // wait is credited.
    frozen += !got_frame(s) || !got_tick(s);
  }
  std::printf("| streams opened in bursts of %zu | %zu |\n", kBurst, kStreams);
  std::printf("| no frame after POST /api/sync/now | %zu |\n", no_frame);
  std::printf("| no keep-alive at 15 s | %zu |\n", no_tick);
  std::printf("| frozen (either) | %zu |\n", frozen);
  for (auto& s : streams)
    if (s.fd >= 0) ::close(s.fd);
}

void subscriber_churn(const std::string& exe) {
  constexpr int kCycles = 50000, kThreads = 32;
  App app(exe);
  const long before = app.rss_anon_kib();
  std::atomic<int> next{0}, completed{0};
  const auto started = clock_type::now();
  const auto deadline = started + 120s;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      // The shared counter hands each cycle number to one worker. A failed connection uses up its
      // number, so `completed` can end below 50,000.
      while (next.fetch_add(1) < kCycles && clock_type::now() < deadline) {
        const int fd = connect_to(app.port());
        if (fd < 0) continue;
        if (send_all(fd, kStreamRequest)) {
          char buf[4096];
          ssize_t n;
          // Waiting for the first bytes ensures the server has begun to answer before the client
          // closes; the receive timeout bounds the wait.
          do n = ::recv(fd, buf, sizeof buf, 0);
          while (n < 0 && errno == EINTR);
          if (n > 0) completed.fetch_add(1);
        }
        ::close(fd);
      }
    });
  }
  for (auto& w : workers) w.join();
  const double took = std::chrono::duration<double>(clock_type::now() - started).count();
  // Read after the join, when every client socket is closed; the second reading 3 s later shows
  // what the server gives back once idle.
  const long after = app.rss_anon_kib();
  std::this_thread::sleep_for(3s);
  const long later = app.rss_anon_kib();
  std::printf("| subscribe-and-close cycles (%d clients at once) | %d in %.1f s |\n", kThreads, completed.load(), took);
  std::printf("| RssAnon before | %.1f MiB |\n", before / 1024.0);
  std::printf("| RssAnon right after | %.1f MiB |\n", after / 1024.0);
  std::printf("| RssAnon 3 s after | %.1f MiB |\n", later / 1024.0);
}

void descriptor_exhaustion(const std::string& exe) {
  constexpr int kLimit = 64, kIdle = 128;
  App app(exe, kLimit);
  std::vector<int> idle;
  // The kernel can complete connections the server has not accepted yet, so more clients can
  // connect than the server has descriptors for.
  for (int i = 0; i < kIdle; ++i) idle.push_back(connect_to(app.port()));
  const auto deadline = clock_type::now() + 10s;
  while (clock_type::now() < deadline && app.open_descriptors() < kLimit - 1) std::this_thread::sleep_for(20ms);
  const std::size_t open = app.open_descriptors();
  const double cpu0 = app.cpu_seconds();
  const auto t0 = clock_type::now();
  std::this_thread::sleep_for(3s);
  // CPU seconds divided by elapsed seconds: 0.3 s used over 3 s is 0.1, printed as 10.0 %.
  const double share = (app.cpu_seconds() - cpu0) / std::chrono::duration<double>(clock_type::now() - t0).count();
  for (int fd : idle)
    if (fd >= 0) ::close(fd);
  const auto freed = clock_type::now();
  // The clock starts once the idle sockets are closed. Attempts repeat for 10 s, and one begun
  // just before the end may carry the printed wait past that.
  bool answered = false;
  while (!answered && clock_type::now() < freed + 10s) answered = app.answers(1s);
  const double wait_ms = std::chrono::duration<double, std::milli>(clock_type::now() - freed).count();
  std::printf("| descriptors open (limit %d, %d idle clients) | %zu |\n", kLimit, kIdle, open);
  std::printf("| CPU while exhausted (share of one CPU, 3 s) | %.1f %% |\n", share * 100.0);
  std::printf("| first answer after the clients left | %s in %.0f ms |\n", answered ? "answered" : "NOT answered",
              wait_ms);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TIV_K27_APP_EXE
  std::string exe = TIV_K27_APP_EXE;
#else
  std::string exe;
#endif
  // A path on the command line takes precedence over the one compiled in.
  if (argc > 1) exe = argv[1];
  if (exe.empty()) {
    std::fprintf(stderr, "usage: %s path/to/tiv-yacht-k27-app\n", argv[0]);
    return 2;
  }
  std::printf("| figure | value |\n|---|---:|\n");
  // Flushing between the parts makes finished rows visible during the long runs, even when output
  // goes to a pipe or file.
  std::fflush(stdout);
  frozen_streams(exe);
  std::fflush(stdout);
  subscriber_churn(exe);
  std::fflush(stdout);
  descriptor_exhaustion(exe);
  return 0;
}
