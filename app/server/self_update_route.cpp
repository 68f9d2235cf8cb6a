// POST /api/app/apply-update: fetches the remote manifest, installs its macOS
// package over the installed bundle and relaunches it, then logs the update
// and answers with the result (or {"error":…,"ok":false} with 502 or 500).
#include "server/self_update_route.hpp"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "server/shared_state.hpp"
#include "server/sync_log.hpp"
#include "tiv_k27_core/datetime.hpp"
#include "tiv_k27_core/self_update.hpp"

namespace tiv_k27_app::server {

namespace {

// {"error":"…","ok":false}: the keys in byte-wise order, as the JSON value prints them.
Response failure_response(unsigned status, const std::string& error) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = error;
  body["ok"] = false;
  return json_value_response(status, body);
}

}  // namespace

boost::asio::awaitable<Response> apply_update_route(std::shared_ptr<SharedAppState> state) {
  try {
    auto manifest = co_await state->engine.fetch_remote_manifest();
    if (!manifest) co_return failure_response(502, manifest.error().message);

    auto result = co_await tiv_k27_core::sync::apply_mac_update(state->engine, *manifest, state->app_bundle,
                                                                /*relaunch=*/true);
    if (!result) co_return failure_response(500, result.error().message);

    append_sync_log(*state, tiv_k27_core::sync::app_self_update_log_line(tiv_k27_core::utc_now(), *result));
    co_return json_value_response(200, *result);
  } catch (const std::exception& e) {
    co_return failure_response(500, e.what());
  }
}

}  // namespace tiv_k27_app::server
