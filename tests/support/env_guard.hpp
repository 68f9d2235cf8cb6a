// Test helper: environment variables set or removed for one scope and put
// back as they were afterwards.
//
//   tiv_k27_test::EnvGuard home("HOME", dir.path().string());   // one variable
//   tiv_k27_test::EnvGuard env;                                  // several
//   env.set("TIV_K27_PORT", "0");
//   env.unset("TIV_OWNER_SYNC_TOKEN");
//   env.clear_proxies();            // requests go straight to 127.0.0.1
//   env.point_home_at(dir / "home"); // HOME and the XDG directories in it
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tiv_k27_test {

class EnvGuard {
 public:
  EnvGuard() = default;
  // Sets `name` to `value`, or removes it when `value` is null.
  EnvGuard(const std::string& name, const char* value) { set(name, value); }
  EnvGuard(const std::string& name, const std::string& value) { set(name, value); }
  // Restores every variable touched, last change first.
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value) { set(name, value.c_str()); }
  void set(const std::string& name, const char* value);  // null removes
  void unset(const std::string& name) { set(name, nullptr); }

  // Removes the proxy settings (http_proxy, https_proxy, all_proxy, no_proxy,
  // in lower and upper case), so requests go straight to 127.0.0.1.
  void clear_proxies();

  // Points HOME at `home` (created) and XDG_CACHE_HOME / XDG_CONFIG_HOME at
  // ".cache" / ".config" inside it, and removes the owner token variable, so
  // that nothing of the real user's home is read.
  void point_home_at(const std::filesystem::path& home);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // first value of each name
};

// The names clear_proxies() removes.
inline constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Removes the proxy settings for the rest of the process (no restore).
void clear_proxy_environment();

}  // namespace tiv_k27_test
