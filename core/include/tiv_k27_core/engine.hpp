// The sync engine: manifest URL, cache root, seed, HTTP client; the remote
// manifest fetch, the sync pass and the application self-update.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tiv_k27_core/error.hpp"
#include "tiv_k27_core/http_client.hpp"
#include "tiv_k27_core/manifest.hpp"
#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_core::sync {

using manifest::K27Manifest;

struct K27SyncEngine {
  std::string manifest_url;
  std::filesystem::path cache_dir;
  std::string app_version;
  std::optional<std::filesystem::path> seed_dir;
  std::optional<std::string> installed_sha_override;
  std::shared_ptr<http::HttpClient> http_client;

  // Builds the client (User-Agent "<product token>/<app_version>", 8 s connect,
  // 45 s whole request), creates the cache root and copies the seed into it.
  // `client_options` lets tests shorten the limits; by default the values above.
  static Result<K27SyncEngine> new_(boost::asio::any_io_executor executor,
                                    std::optional<std::string> manifest_url,
                                    std::optional<std::filesystem::path> cache_dir,
                                    std::optional<std::filesystem::path> seed_dir, std::string app_version,
                                    std::optional<std::string> installed_sha_override,
                                    std::optional<http::ClientOptions> client_options = std::nullopt);

  std::optional<K27Manifest> local_manifest() const;
  std::optional<std::string> installed_sha_marker() const;

  boost::asio::awaitable<Result<K27Manifest>> fetch_remote_manifest() const;
  boost::asio::awaitable<SyncStatus> sync_once() const;
};

// Copies the seed tree into the cache without overwriting anything.
Status copy_seed_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tiv_k27_core::sync
