// The application self-update route (POST /api/app/apply-update).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/response.hpp"

namespace tiv_k27_app::server {

struct SharedAppState;

// Fetches the manifest, installs its macOS package over the state's
// app_bundle and answers with the result. The request itself is not read.
boost::asio::awaitable<Response> apply_update_route(std::shared_ptr<SharedAppState> state);

}  // namespace tiv_k27_app::server
