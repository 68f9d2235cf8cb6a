// Child processes for tests: program lookup, child environments, a temporary
// HOME, and posix_spawn with output to files.
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

// Starts a program in a process group of its own with its output in files, and collects its wait
// status. temp_home_environment builds overrides, child_environment lays them over a filtered copy
// of this process's variables, and the ChildProcess constructor turns that map into the block for
// posix_spawn. From then on pid_ and status_ are the shared state: status_ stays empty until wait
// has reaped the child, and the other methods decide by it.
extern char** environ;

namespace tiv_k27_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current directory: "/bin::/opt" yields "/bin", "" and
    // "/opt", and the middle one is tried as "./name".
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

Environment child_environment(const EnvironmentOverrides& overrides) {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    // Splits at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.starts_with("TIV_") || name.starts_with("XDG_")) continue;
    env[name] = entry.substr(eq + 1);
  }
  // Applied after the filter, so a dropped TIV_ or XDG_ name can still reach the child when an
  // override supplies it.
  for (const auto& [name, value] : overrides) {
    if (value) env[name] = *value; else env.erase(name);
  }
  return env;
}

EnvironmentOverrides temp_home_environment(const fs::path& root, bool runtime_dir) {
  EnvironmentOverrides env{{"HOME", (root / "home").string()}};
  const std::pair<const char*, const char*> xdg[] = {{"XDG_CACHE_HOME", "xdg/cache"},
                                                     {"XDG_DATA_HOME", "xdg/data"},
                                                     {"XDG_CONFIG_HOME", "xdg/config"},
                                                     {"XDG_STATE_HOME", "xdg/state"}};
  for (const auto& [name, dir] : xdg) env[name] = (root / dir).string();
  if (runtime_dir) env["XDG_RUNTIME_DIR"] = (root / "runtime").string();
  // Relies on each entry so far being a directory with a value; any other kind of variable has to
  // be added after this loop.
  for (const auto& [name, dir] : env) fs::create_directories(*dir);
  if (runtime_dir) ::chmod((root / "runtime").c_str(), 0700);
  return env;
}

EnvironmentOverrides offline_app_environment(const fs::path& root, std::uint16_t port) {
  auto env = temp_home_environment(root);
  env["TIV_K27_CACHE_DIR"] = (root / "cache").string();
  env["TIV_K27_SEED_DIR"] = (root / "seed").string();
  env["TIV_K27_MANIFEST_URL"] = "http://127.0.0.1:" + std::to_string(free_port()) + "/m.json";
  env["TIV_K27_PORT"] = std::to_string(port);
  fs::create_directories(root / "seed");
  fs::create_directories(root / "out");
  return env;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                           const fs::path& output_dir)
    : stdout_path_(output_dir / "stdout.txt"), stderr_path_(output_dir / "stderr.txt") {
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  for (const auto& a : args) argv_text.push_back(a);
  std::vector<char*> argv;
  // The pointers refer into argv_text, so they are taken only once it is complete: a later
  // push_back could move the strings. env_text and envp follow the same order.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [n, v] : env) env_text.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Its own process group, so that everything it starts can be ended with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means the child's own pid becomes its group id, which is what lets the destructor
  // address the group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise be inherited, and a child could then fail to react
  // to signal().
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // posix_spawn does not search PATH, so program must be a path such as find_program returns.
  // Failure comes back as the return value, not through errno.
  const int err = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::to_string(err));
}

namespace {

// The status waitpid() would give for a child that ended as `info` says.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:  // CLD_KILLED
      return info.si_status & 0x7f;
  }
}

}  // namespace

// The child is reaped only here. Until then an ended child stays a zombie,
// which keeps its pid and its process group's id from being reused, so the
// group kill below can only reach what this child left behind, never the
// process of another test that happens to get the same number.
ChildProcess::~ChildProcess() {
  ::kill(-pid_, SIGKILL);  // the child, if still running, and its group's leftovers
  if (!status_) ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT: learn how it ended without reaping it (see the destructor).
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (info.si_pid == pid_) {
      status_ = wait_status_of(info);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool ChildProcess::running() {
  if (status_) return false;
  return !wait(0ms).has_value();
}

void ChildProcess::signal(int sig) {
  // Once the child is reaped, the system may give its pid to another process, so nothing is sent
  // then.
  if (!status_) ::kill(pid_, sig);
}

std::string ChildProcess::stdout_text() const { return read_file_bytes(stdout_path_); }
std::string ChildProcess::stderr_text() const { return read_file_bytes(stderr_path_); }

}  // namespace tiv_k27_test
