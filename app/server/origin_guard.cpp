// Host check of every request, Origin check of the action routes and the
// cross-origin header of the answers.
#include "server/origin_guard.hpp"

#include <algorithm>
#include <string>

#include "server/shared_state.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::server {

using tiv_k27_core::sync::equals_ignore_ascii_case;

// Compares request headers, ignoring ASCII case, with the server's loopback names and the
// configured origins. The verdict on a single origin value feeds the check over a request's Origin
// fields, which in turn decides whether a response keeps its cross-origin header. The Host check
// stands apart and uses only the loopback names and the port.
bool is_trusted_origin(const SharedAppState& state, std::string_view origin, uint16_t server_port) {
  if (server_port != 0) {
    const std::string port = std::to_string(server_port);
    if (equals_ignore_ascii_case(origin, "http://127.0.0.1:" + port) ||
        equals_ignore_ascii_case(origin, "http://localhost:" + port)) {
      return true;
    }
  }
  if (!state.settings.proxy_origin.empty() && equals_ignore_ascii_case(origin, state.settings.proxy_origin)) {
    return true;
  }
  for (const auto& trusted : state.settings.trusted_origins) {
    if (!trusted.empty() && equals_ignore_ascii_case(origin, trusted)) return true;
  }
  return false;
}

// A request without an Origin field passes; when the field is repeated, one untrusted value is
// enough to refuse.
bool origin_allowed(const SharedAppState& state, const Request& request, uint16_t server_port) {
  for (const auto& field : request) {
    if (!equals_ignore_ascii_case(field.name_string(), "origin")) continue;
    if (!is_trusted_origin(state, field.value(), server_port)) return false;
  }
  return true;
}

bool host_allowed(const Request& request, uint16_t server_port) {
  const std::string port = ":" + std::to_string(server_port);
  for (const auto& field : request) {
    if (!equals_ignore_ascii_case(field.name_string(), "host")) continue;
    std::string_view host = field.value();
    // With port 8080, "localhost:8080" is cut to "localhost" and passes, while "localhost:9090"
    // keeps its suffix and is refused.
    if (server_port != 0 && host.ends_with(port)) host.remove_suffix(port.size());
    if (!equals_ignore_ascii_case(host, "127.0.0.1") && !equals_ignore_ascii_case(host, "localhost")) return false;
  }
  return true;
}

void apply_origin_policy(Response& response, const SharedAppState& state, const Request& request,
                         uint16_t server_port) {
  auto& headers = response.headers;
  const auto allow = std::find_if(headers.begin(), headers.end(), [](const auto& h) {
    return equals_ignore_ascii_case(h.first, "access-control-allow-origin");
  });
  if (allow == headers.end()) return;
  const auto origin = request.find(boost::beast::http::field::origin);
  if (origin == request.end()) return;
  if (origin_allowed(state, request, server_port)) {
    // Replaces the route's value, such as the event stream's "*", with the one origin that asked.
    allow->second = std::string(origin->value());
  } else {
    headers.erase(allow);  // the browser withholds the answer from the page
  }
  // The answer now depends on the Origin sent, so a cache must not reuse it for another one.
  headers.emplace_back("vary", "Origin");
}

}  // namespace tiv_k27_app::server
