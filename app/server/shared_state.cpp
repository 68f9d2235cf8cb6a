// Construction of the shared state and of the proxy client.
#include "server/shared_state.hpp"

#include <tiv_k27/build_settings.hpp>

namespace tiv_k27_app::server {

// Takes over the parts the server shares and creates the status broadcast itself, with its default
// capacity. The initial status fills the status cell, so a status request can be answered before a
// first sync pass has finished. The proxy client is built beforehand by make_proxy_client() and
// handed in ready to use.
SharedAppState::SharedAppState(K27SyncEngine engine_in, std::filesystem::path log_path_in,
                               std::filesystem::path app_bundle_in, SyncStatus initial_status,
                               std::shared_ptr<tiv_k27_core::http::HttpClient> proxy_client_in,
                               ServerSettings settings_in)
    : engine(std::move(engine_in)),
      log_path(std::move(log_path_in)),
      app_bundle(std::move(app_bundle_in)),
      status_broadcast(StatusBroadcast::kDefaultCapacity),
      proxy_client(std::move(proxy_client_in)),
      current_status(std::move(initial_status)),
      settings(std::move(settings_in)) {}

Result<std::shared_ptr<tiv_k27_core::http::HttpClient>> make_proxy_client(boost::asio::any_io_executor executor,
                                                                          const std::string& app_version,
                                                                          const ServerSettings& settings) {
  tiv_k27_core::http::ClientOptions options;
  options.user_agent = std::string(tiv_k27::kProductToken) + "/" + app_version;
  // Only the connect and whole-request limits are set here; proxy_to_site() puts
  // proxy_request_timeout on each request it sends.
  options.connect_timeout = settings.proxy_connect_timeout;
  options.total_timeout = settings.proxy_total_timeout;
  return tiv_k27_core::http::make_http_client(std::move(executor), std::move(options));
}

}  // namespace tiv_k27_app::server
