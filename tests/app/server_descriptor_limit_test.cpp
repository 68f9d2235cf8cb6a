// The real executable under a low open-file limit: while every descriptor is
// taken by idle clients the accept loop waits instead of spinning, and once
// the clients leave, new requests are answered again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "startup_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tiv_k27_test::wait_until;

// User plus system CPU time of a process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name (which is in parentheses and may hold spaces).
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

bool answers(uint16_t port) {
  try {
    return startup_test::http_get(port, "/api/sync/status", 2s).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(DescriptorLimit, AcceptingPausesWhileDescriptorsAreExhaustedAndResumesWhenTheyAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime tests whether memory is readable through a pipe
  // it opens; with every descriptor taken that fails and a dynamic type
  // check reports a false error, which ends the process.
  GTEST_SKIP() << "needs free descriptors in sanitizer builds";
#endif
  const auto prlimit = startup_test::find_program("prlimit");
  ASSERT_TRUE(prlimit.has_value()) << "prlimit (util-linux) is needed";
  constexpr int kLimit = 64;
  tiv_k27_test::TempDir dir("k27-nofile");
  const uint16_t port = startup_test::free_port();
  const auto env = tiv_k27_test::offline_app_environment(dir.path(), port);
  startup_test::ChildProcess app(*prlimit, {"--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit), "--", TIV_K27_APP_EXE},
                                 startup_test::child_environment(env), dir.path() / "out");
  // Start-up is over once the boot pass has been logged: the server answers
  // from its first moments, but the window shell and the sync loop come after.
  const fs::path log = dir.path() / "home" / "Library" / "Logs" / "TIV-Zadaz-K27" / "sync.log";
  ASSERT_TRUE(wait_until([&] { return !startup_test::log_entries(log, "boot").empty() || !app.running(); }, 20s))
      << app.stderr_text();
  ASSERT_TRUE(app.running()) << app.stderr_text();
  ASSERT_TRUE(answers(port));

  // Idle clients take every descriptor the server may open.
  std::vector<int> idle;
  for (int i = 0; i < 2 * kLimit; ++i) idle.push_back(tiv_k27_test::connect_loopback(port));
  ASSERT_TRUE(wait_until([&] { return open_descriptors(app.pid()) >= kLimit - 1; }, 10s))
      << open_descriptors(app.pid()) << " descriptors open; running " << app.running() << "\n" << app.stderr_text();

  // While the limit is reached the process stays nearly idle.
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long before = cpu_ticks(app.pid());
  const auto started = std::chrono::steady_clock::now();
  wait_until([&] { return std::chrono::steady_clock::now() - started >= 1500ms; }, 3s, 100ms);
  const double cpu_share = static_cast<double>(cpu_ticks(app.pid()) - before) / ticks_per_second /
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(cpu_share, 0.2) << "share of one CPU used while descriptors were exhausted";

  // Once the clients leave, requests are answered again.
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(wait_until([&] { return answers(port); }, 10s))
      << "running " << app.running() << ", wait status " << app.wait(0ms).value_or(-1) << "\n" << app.stderr_text();
}

}  // namespace
