// Origin check of the action routes.
#include "server/origin_guard.hpp"

#include <string>

#include "server/shared_state.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::server {

using tiv_k27_core::sync::equals_ignore_ascii_case;

// Decides whether an Origin value is accepted by comparing the whole string with the server's own
// two origins, then the proxy origin, then the configured list. origin_allowed() applies this test
// to the Origin fields of a request and stops at the first one refused.
bool is_trusted_origin(const SharedAppState& state, std::string_view origin, uint16_t server_port) {
  if (server_port != 0) {
    const std::string port = std::to_string(server_port);
    if (equals_ignore_ascii_case(origin, "http://127.0.0.1:" + port) ||
        equals_ignore_ascii_case(origin, "http://localhost:" + port)) {
      return true;
    }
  }
  // An unset proxy origin is skipped, because an empty Origin value would otherwise equal it; the
  // list below skips empty entries likewise.
  if (!state.settings.proxy_origin.empty() && equals_ignore_ascii_case(origin, state.settings.proxy_origin)) {
    return true;
  }
  for (const auto& trusted : state.settings.trusted_origins) {
    if (!trusted.empty() && equals_ignore_ascii_case(origin, trusted)) return true;
  }
  return false;
}

bool origin_allowed(const SharedAppState& state, const Request& request, uint16_t server_port) {
  for (const auto& field : request) {
    // The loop goes on after an accepted field, so a repeated Origin header passes only if each of
    // its values does.
    if (!equals_ignore_ascii_case(field.name_string(), "origin")) continue;
    if (!is_trusted_origin(state, field.value(), server_port)) return false;
  }
  return true;
}

}  // namespace tiv_k27_app::server
