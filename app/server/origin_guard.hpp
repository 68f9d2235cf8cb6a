// Guards of the loopback server against pages of other sites: the Host
// header must name this server (a page reached through a rebound DNS name
// gets nothing), the two action routes (sync now, apply update) refuse a
// request whose Origin header names an untrusted origin, and answers are
// readable across origins only by the trusted ones.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/response.hpp"

namespace tiv_k27_app::server {

struct SharedAppState;

// True for the server's own origins (http://127.0.0.1:PORT and
// http://localhost:PORT), the proxy origin and the state's trusted origins,
// compared ignoring ASCII case. `server_port` 0 trusts no own origin.
bool is_trusted_origin(const SharedAppState& state, std::string_view origin, uint16_t server_port);

// True when the request has no Origin header or every Origin header it has
// names a trusted origin.
bool origin_allowed(const SharedAppState& state, const Request& request, uint16_t server_port);

// True when the request has no Host header or every Host header it has is
// "127.0.0.1" or "localhost" (ASCII case ignored), alone or followed by
// ":" and `server_port`.
bool host_allowed(const Request& request, uint16_t server_port);

// Access-Control-Allow-Origin of an answer: kept as built ("*") for a
// request without an Origin header; for a request with one, set to that
// origin when it is trusted (origin_allowed) and removed otherwise, with
// "vary: Origin" added either way. Answers without the header are untouched.
void apply_origin_policy(Response& response, const SharedAppState& state, const Request& request,
                         uint16_t server_port);

}  // namespace tiv_k27_app::server
