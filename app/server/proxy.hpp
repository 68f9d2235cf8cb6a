// Paths forwarded to the maker's web site, and the forwarding itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/response.hpp"

namespace tiv_k27_app::server {

struct SharedAppState;

// Six prefixes (the bare prefix included) and five exact paths, compared
// byte for byte and case-sensitively.
bool is_proxied_path(std::string_view path);

// A path holding a "." or ".." segment (plain or with "%2e"/"%2E") answers
// 400 "invalid path" and is not forwarded. Otherwise sends GET (HEAD for a
// HEAD request) of the proxy origin followed by `path_with_query`, exactly
// as received (no dot-segment removal), with the proxy client, one added
// header Cache-Control "no-cache" and the per-request limit; answers with
// the upstream status, Content-Type, Last-Modified and body (503 "offline"
// when no answer came).
boost::asio::awaitable<Response> proxy_to_site(std::shared_ptr<SharedAppState> state, bool head,
                                               std::string path_with_query);

}  // namespace tiv_k27_app::server
