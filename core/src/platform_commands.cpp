// Child processes of the self-update (started with posix_spawn, arguments one by
// one, never through a shell) and the table of this platform's system commands.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/self_update.hpp"

extern char** environ;

namespace tiv_k27_core::sync {

namespace fs = std::filesystem;

namespace {

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
#ifdef SIGPWR
    case SIGPWR: return "SIGPWR";
#endif
#ifdef SIGEMT
    case SIGEMT: return "SIGEMT";
#endif
#ifdef SIGINFO
    case SIGINFO: return "SIGINFO";
#endif
    default: return nullptr;
  }
}

// Owns the posix_spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Starts the command; the child gets /dev/null as stdin (and as stdout and
// stderr when `quiet`), a clean signal state and none of our other descriptors.
Result<pid_t> start_child(const std::vector<std::string>& argv, bool quiet, bool new_session) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(Error::from_errno(ENOENT));

  SpawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return std::unexpected(Error::from_errno(rc));
  s.actions_ok = true;
  rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return std::unexpected(Error::from_errno(rc));
  s.attr_ok = true;

  rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && quiet) rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && quiet) rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__APPLE__)
  if (rc == 0 && !quiet) rc = posix_spawn_file_actions_addinherit_np(&s.actions, 1);
  if (rc == 0 && !quiet) rc = posix_spawn_file_actions_addinherit_np(&s.actions, 2);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Sockets and files of this process (the listening socket among them) must
  // not live on in the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
  if (rc != 0) return std::unexpected(Error::from_errno(rc));

  // Signals ignored or blocked by this process (SIGPIPE, the headless shell's
  // SIGINT/SIGTERM handling) would otherwise be inherited by the child.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (new_session) {
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#else
    flags |= POSIX_SPAWN_SETPGROUP;
#endif
  }
  rc = posix_spawnattr_setsigmask(&s.attr, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, flags);
  if (rc != 0) return std::unexpected(Error::from_errno(rc));

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawnp(&pid, cargv[0], &s.actions, &s.attr, cargv.data(), environ);
  if (rc != 0) return std::unexpected(Error::from_errno(rc));
  return pid;
}

Result<int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
}

#if defined(__APPLE__)
// The path as an argument text: the path itself when it is valid UTF-8, else
// the empty text (the macOS commands take the bundle path as text).
std::string utf8_or_empty(const fs::path& p) {
  return is_valid_utf8(p.native()) ? p.native() : std::string();
}
#endif

}  // namespace

std::string ProcessExit::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  if (const char* name = signal_name(signal)) text += std::string(" (") + name + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

Result<ProcessExit> run_command(const std::vector<std::string>& argv) {
  auto pid = start_child(argv, /*quiet=*/false, /*new_session=*/false);
  if (!pid) return std::unexpected(pid.error());
  auto status = wait_child(*pid);
  if (!status) return std::unexpected(status.error());
  ProcessExit out;
  if (WIFEXITED(*status)) {
    out.exited = true;
    out.code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    out.exited = false;
    out.signal = WTERMSIG(*status);
#ifdef WCOREDUMP
    out.core_dumped = WCOREDUMP(*status);
#endif
  }
  return out;
}

Status spawn_detached(const std::vector<std::string>& argv, bool new_session) {
  auto pid = start_child(argv, /*quiet=*/true, new_session);
  if (!pid) return std::unexpected(pid.error());
  try {
    std::thread([child = *pid] { (void)wait_child(child); }).detach();
  } catch (const std::system_error&) {
    // No thread could be made for the reaper: the child runs on and is left to
    // be reaped when this process ends.
  }
  return {};
}

std::optional<fs::path> bundle_executable(const fs::path& bundle) {
  const fs::path dir = bundle / "Contents" / "MacOS";
  std::error_code ec;
  const fs::path product = dir / "tiv-yacht-k27-app";
  if (fs::is_regular_file(product, ec)) return product;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  if (files.empty()) return std::nullopt;
  return *std::min_element(files.begin(), files.end());
}

PlatformCommands PlatformCommands::system() {
  PlatformCommands c;
  c.move = [](const fs::path& from, const fs::path& to) {
    return run_command({"/bin/mv", from.native(), to.native()});
  };
#if defined(__APPLE__)
  c.unpack = [](const fs::path& zip, const fs::path& dest) {
    return run_command({"/usr/bin/ditto", "-xk", zip.native(), dest.native()});
  };
  c.clear_quarantine = [](const fs::path& bundle) {
    (void)run_command({"/usr/bin/xattr", "-dr", "com.apple.quarantine", utf8_or_empty(bundle)});
  };
  c.relaunch = [](const fs::path& bundle) { (void)spawn_detached({"/usr/bin/open", "-n", utf8_or_empty(bundle)}, false); };
#else
  // "-o": files left in the directory by an earlier update of the same second
  // are replaced without a question, as ditto does.
  c.unpack = [](const fs::path& zip, const fs::path& dest) {
    return run_command({"unzip", "-q", "-o", zip.native(), "-d", dest.native()});
  };
  // No quarantine attribute on this platform.
  c.relaunch = [](const fs::path& bundle) {
    if (auto exe = bundle_executable(bundle)) (void)spawn_detached({exe->native()}, true);
  };
#endif
  return c;
}

}  // namespace tiv_k27_core::sync
