// Shared pieces of the tests that run the real executable: a child process
// with its own environment and captured output, a free loopback port, a
// small blocking HTTP client with time limits, the sync log reader and a
// content manifest builder for the local content site.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "support/content_site.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/manifest.hpp"

extern char** environ;

namespace startup_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A loopback port that was free a moment ago: bound with port 0, read back, closed.
inline uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// This process's environment without any display, without the program's own
// settings, with `overrides` on top (an empty optional removes the name).
inline std::map<std::string, std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.starts_with("TIV_") || name.starts_with("XDG_")) continue;
    env[name] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (value) env[name] = *value; else env.erase(name);
  }
  return env;
}

// A child process started with posix_spawn; standard output and error go to
// files. The destructor kills a child that is still running and reaps it.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const fs::path& output_dir)
      : stdout_path_(output_dir / "stdout.txt"), stderr_path_(output_dir / "stderr.txt") {
    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    for (const auto& a : args) argv_text.push_back(a);
    std::vector<char*> argv;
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
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    const int err = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::to_string(err));
  }
  ~ChildProcess() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    } else {
      ::kill(-pid_, SIGKILL);  // leftovers of its group, if any
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The wait status once the child has ended, within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      const pid_t done = ::waitpid(pid_, &st, WNOHANG);
      if (done == pid_) {
        status_ = st;
        return status_;
      }
      if (done < 0) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool running() {
    if (status_) return false;
    return !wait(0ms).has_value();
  }
  void signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

  std::string stdout_text() const { return tiv_k27_test::read_file_bytes(stdout_path_); }
  std::string stderr_text() const { return tiv_k27_test::read_file_bytes(stderr_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path stdout_path_;
  fs::path stderr_path_;
};

// The lines of a file (without their line feeds); empty when it cannot be read.
inline std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::stringstream in(tiv_k27_test::read_file_bytes(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The parsed lines of a sync log whose "trigger" (pass lines) or "event"
// (other lines) is `kind`; lines that are not JSON are skipped.
inline std::vector<nlohmann::ordered_json> log_entries(const fs::path& log, const std::string& kind) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : read_lines(log)) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if ((j.contains("trigger") && j["trigger"] == kind) || (j.contains("event") && j["event"] == kind)) {
      out.push_back(std::move(j));
    }
  }
  return out;
}

struct HttpResult {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One GET on a new connection to 127.0.0.1:port, every read and write
// bounded by `limit`. Throws on transport errors.
inline HttpResult http_get(uint16_t port, const std::string& target, std::chrono::milliseconds limit = 15s) {
  namespace bhttp = boost::beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
  req.set("host", "127.0.0.1:" + std::to_string(port));
  req.set("connection", "close");
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(socket, buffer, parser);
  HttpResult out;
  out.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = parser.get().body();
  return out;
}

// A manifest document for yacht "K27" with the given web assets (path ->
// bytes), each served by `site` under "/assets/<path>"; the other bundles are
// empty. Its macOS package carries `app_version`, so no update is offered.
inline std::string manifest_json(tiv_k27_test::ContentSite& site,
                                 const std::vector<std::pair<std::string, std::string>>& web_assets,
                                 const std::string& version, const std::string& app_version) {
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < web_assets.size(); ++i) {
    const auto& [path, bytes] = web_assets[i];
    site.set_route("/assets/" + path, tiv_k27_test::Route::ok(bytes, "application/octet-stream"));
    assets.push_back({{"id", "a" + std::to_string(i)},
                      {"path", path},
                      {"url", site.url("/assets/" + path)},
                      {"bytes", bytes.size()},
                      {"sha256", tiv_k27_core::manifest::sha256_bytes(bytes)}});
  }
  auto section = [](nlohmann::ordered_json list) {
    return nlohmann::ordered_json{{"version", "1"},
                                  {"base_url", "https://example.invalid/"},
                                  {"total_bytes", 0},
                                  {"bundle_sha256", "b0"},
                                  {"assets", std::move(list)}};
  };
  nlohmann::ordered_json m;
  m["schema"] = "k27.manifest.v1";
  m["version"] = version;
  m["yacht"] = "K27";
  m["updated_at"] = "2026-03-01T10:00:00Z";
  m["manifest_url"] = site.url("/k27/manifest.json");
  m["mac"] = {{"name", "m"},         {"version", app_version}, {"arch", "arm64"},
              {"filename", "m.zip"}, {"url", ""},              {"bytes", 0},
              {"sha256", ""},        {"engine", "e"},          {"auto_sync_interval_s", 30},
              {"min_macos", "11.0"}};
  m["pc"] = {{"name", "p"}, {"version", "1"}, {"arch", "x64"}, {"filename", "p.zip"}, {"url", ""},
             {"bytes", 0},  {"sha256", ""},   {"files_count", 0}, {"engine", "e"}};
  m["web"] = section(assets);
  m["mobile"] = section(nlohmann::ordered_json::array());
  m["viewer"] = section(nlohmann::ordered_json::array());
  return m.dump(2);
}

}  // namespace startup_test
