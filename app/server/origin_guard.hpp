// Guard of the two action routes (sync now, apply update) against requests
// sent by pages of other sites: a request that carries an Origin header must
// name a trusted origin.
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

}  // namespace tiv_k27_app::server
