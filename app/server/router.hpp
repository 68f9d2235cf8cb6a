// Request routing of the local server: the status and sync-now routes, the
// event stream, the self-update, the proxied paths, the entry redirects and
// the static files, chosen by method and raw path in a fixed order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/response.hpp"

namespace tiv_k27_app::server {

struct SharedAppState;

// The path of a request target exactly as received (no decoding, no
// normalisation, query excluded) and the path followed by "?" and the query
// when the target holds a "?". An absolute-form target gives its path.
struct RequestTarget {
  std::string path;
  std::string path_with_query;
};
RequestTarget split_target(std::string_view target);

// Exactly one response per request; never fails. `server_port` is the port
// the request arrived on (its origins are trusted by the action routes).
// A Host header naming anything but this server answers 403 "forbidden
// host"; the answer's Access-Control-Allow-Origin follows the request's
// Origin (apply_origin_policy).
//
//   GET  /api/sync/status        status (stored copy)
//   GET  /events/sync            event stream
//   POST /api/app/apply-update   self-update      (Origin guard)
//   POST /api/sync/now           sync now, "manual" (Origin guard)
//   GET|HEAD proxied path        forwarded to the site
//   any  / /viewer /viewer/      302 to /viewer/index.html
//   GET|HEAD other               static file
//   else                         404 "not found"
boost::asio::awaitable<Response> handle_request(std::shared_ptr<SharedAppState> state, Request request,
                                                uint16_t server_port);

}  // namespace tiv_k27_app::server
