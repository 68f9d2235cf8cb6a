// Environment variables set for one scope and restored afterwards.
#include "support/env_guard.hpp"

#include <stdlib.h>

namespace tiv_k27_test {

// Puts changed environment variables back when the guard goes out of scope. All changes made
// through the guard pass through set, which notes the earlier value in saved_;
// clear_proxy_environment bypasses that list, so its removals stay.
EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void EnvGuard::set(const std::string& name, const char* value) {
  // Only the first change of a name is noted: with A at "1", setting "2" and then "3" leaves just
  // "1" in saved_. A variable that did not exist is noted as nullopt and removed again at the end.
  bool known = false;
  for (const auto& s : saved_) known = known || s.first == name;
  if (!known) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void EnvGuard::clear_proxies() {
  for (const char* name : kProxyVariables) unset(name);
}

void EnvGuard::point_home_at(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  set("HOME", home.string());
  set("XDG_CACHE_HOME", (home / ".cache").string());
  set("XDG_CONFIG_HOME", (home / ".config").string());
  unset("TIV_OWNER_SYNC_TOKEN");
}

void clear_proxy_environment() {
  for (const char* name : kProxyVariables) ::unsetenv(name);
}

}  // namespace tiv_k27_test
