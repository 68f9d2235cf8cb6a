// Routing table of the local server and the routes it answers itself.
#include "server/router.hpp"

#include "server/event_stream.hpp"
#include "server/origin_guard.hpp"
#include "server/proxy.hpp"
#include "server/publish.hpp"
#include "server/self_update_route.hpp"
#include "server/shared_state.hpp"
#include "server/static_files.hpp"

namespace tiv_k27_app::server {

RequestTarget split_target(std::string_view target) {
  std::string_view rest = target;
  bool absolute = false;
  if (!rest.starts_with('/')) {
    const auto scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
      absolute = true;
      const std::string_view after = rest.substr(scheme_end + 3);
      const auto path_start = after.find_first_of("/?");
      rest = path_start == std::string_view::npos ? std::string_view{} : after.substr(path_start);
    }
  }
  const auto q = rest.find('?');
  RequestTarget t;
  t.path = std::string(q == std::string_view::npos ? rest : rest.substr(0, q));
  if (absolute && t.path.empty()) t.path = "/";
  t.path_with_query = t.path;
  if (q != std::string_view::npos) t.path_with_query += rest.substr(q);
  return t;
}

namespace {

Response redirect_to_viewer() {
  Response r;
  r.status = 302;
  r.headers = {{"location", "/viewer/index.html"}};
  r.body = body_from_bytes({});
  return r;
}

Response forbidden_origin() { return text_response(403, "forbidden origin"); }

// The request is held by reference across the awaits, so the caller must keep it alive until this
// coroutine ends; handle_request does so in its own frame. The first match wins, and a known path
// with another method falls through: GET /api/sync/now ends as a static file lookup, POST
// /api/sync/status as a 404.
boost::asio::awaitable<Response> route_request(std::shared_ptr<SharedAppState> state, const Request& request,
                                               uint16_t server_port) {
  const std::string_view method = request.method_string();
  const RequestTarget target = split_target(request.target());
  const std::string& path = target.path;
  const bool get = method == "GET";
  const bool head = method == "HEAD";
  const bool post = method == "POST";

  if (get && path == "/api/sync/status") {
    co_return json_status_response(state->current_status.read());
  }
  if (get && path == "/events/sync") {
    co_return co_await event_stream_route(std::move(state));
  }
  if (post && path == "/api/app/apply-update") {
    // The guard reads *state, so it must run before the move below, and a refusal starts no
    // update.
    if (!origin_allowed(*state, request, server_port)) co_return forbidden_origin();
    co_return co_await apply_update_route(std::move(state));
  }
  if (post && path == "/api/sync/now") {
    if (!origin_allowed(*state, request, server_port)) co_return forbidden_origin();
    std::string trigger(kTriggerManual);  // a named local: no temporary inside the co_await
    SyncStatus status = co_await run_sync_and_publish(std::move(state), std::move(trigger));
    // Answers with the status of this very pass; the stored one may already come from an
    // overlapping pass.
    co_return json_status_response(status);
  }
  // Tested before the static files, which would otherwise take every GET or HEAD of these paths.
  if ((get || head) && is_proxied_path(path)) {
    co_return co_await proxy_to_site(std::move(state), head, target.path_with_query);
  }
  if (path == "/" || path == "/viewer" || path == "/viewer/") {
    co_return redirect_to_viewer();
  }
  if (get || head) {
    co_return serve_static(*state, path, head);
  }
  co_return text_response(404, "not found");
}

}  // namespace

// The Host check comes first, so a refused request reaches no route. The state is copied into
// route_request, not moved, because the origin policy still needs it once the route has answered.
boost::asio::awaitable<Response> handle_request(std::shared_ptr<SharedAppState> state, Request request,
                                                uint16_t server_port) {
  if (!host_allowed(request, server_port)) co_return text_response(403, "forbidden host");
  Response response = co_await route_request(state, request, server_port);
  apply_origin_policy(response, *state, request, server_port);
  co_return response;
}

}  // namespace tiv_k27_app::server
