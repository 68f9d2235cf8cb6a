// Forwarding of the proxied paths to the maker's web site.
#include "server/proxy.hpp"

#include <array>
#include <optional>

#include "server/shared_state.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::server {

namespace http = tiv_k27_core::http;

namespace {

// Selects the paths that are answered by the upstream site and relays the exchange.
// is_proxied_path() tests a path against the two tables; proxy_to_site() then sends the request
// through the shared client and builds a new response from the result. Of the upstream headers
// only Content-Type and Last-Modified are carried over, each after a check that its value can be
// written back.
constexpr std::array<std::string_view, 6> kPrefixes{
    "/api/world/", "/api/trading/", "/api/tv/", "/api/desk/", "/world/canon/portrait/", "/tv-hls/",
};

constexpr std::array<std::string_view, 5> kExactPaths{
    "/api/world-live-stream",
    "/api/k27-latest",
    "/social/hls.min.js",
    "/social/market_ticks.json",
    "/social/k27-latest/agents_vivants_unifies.json",
};

// Visible ASCII or tab only: such a value can be written back as a header.
bool is_passable_header_value(std::string_view value) {
  // CR and LF fall below 0x20 and are refused, so a value cannot end its header line early. An
  // empty value passes.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string> passable_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The first header with the name decides: if its value is refused, a later one with the same
    // name is not tried.
    if (tiv_k27_core::sync::equals_ignore_ascii_case(n, name)) {
      if (is_passable_header_value(v)) return v;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A "." or ".." segment, also with its dots percent-encoded ("%2e", "%2E").
bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    std::size_t dots = 0;
    while (!segment.empty() && dots <= 2) {
      if (segment.front() == '.') {
        segment.remove_prefix(1);
      } else if (segment.starts_with("%2e") || segment.starts_with("%2E")) {
        segment.remove_prefix(3);
      } else {
        break;
      }
      ++dots;
    }
    if (segment.empty() && (dots == 1 || dots == 2)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

bool is_proxied_path(std::string_view path) {
  for (auto prefix : kPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  for (auto exact : kExactPaths) {
    if (path == exact) return true;
  }
  return false;
}

boost::asio::awaitable<Response> proxy_to_site(std::shared_ptr<SharedAppState> state, bool head,
                                               std::string path_with_query) {
  // The upstream path is sent as received, so a dot segment would climb out
  // of the listed prefix on the site: refused, as for static files.
  const std::string_view path = std::string_view(path_with_query).substr(0, path_with_query.find('?'));
  if (has_dot_segment(path)) co_return text_response(400, "invalid path");

  http::Request upstream;
  upstream.method = head ? "HEAD" : "GET";
  upstream.url = state->settings.proxy_origin + path_with_query;
  upstream.path_as_is = true;
  upstream.headers = {{"Cache-Control", "no-cache"}};
  upstream.timeout = state->settings.proxy_request_timeout;

  auto result = co_await state->proxy_client->send(std::move(upstream));

  unsigned upstream_status = 0;
  HeaderList upstream_headers;
  std::string body;
  if (result) {
    upstream_status = result->status;
    upstream_headers = std::move(result->headers);
    if (!head) body = std::move(result->body);
  } else if (result.error().stage == http::FailureStage::Body) {
    // The head arrived but the body did not: the status and headers stay,
    // the body is empty.
    upstream_status = result.error().status;
    upstream_headers = std::move(result.error().headers);
  } else {
    co_return text_response(503, "offline");
  }

  Response r;
  r.status = (upstream_status >= 100 && upstream_status <= 999) ? upstream_status : 502;
  r.headers.emplace_back("content-type",
                         passable_header(upstream_headers, "content-type").value_or("application/octet-stream"));
  r.headers.emplace_back("cache-control", "no-store");
  r.headers.emplace_back("access-control-allow-origin", "*");
  if (auto last_modified = passable_header(upstream_headers, "last-modified")) {
    r.headers.emplace_back("last-modified", std::move(*last_modified));
  }
  r.body = body_from_bytes(std::move(body));
  co_return r;
}

}  // namespace tiv_k27_app::server
