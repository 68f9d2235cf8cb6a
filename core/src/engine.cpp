// Construction of the sync engine (HTTP client, cache root, seed copy) and its
// two lookups on the cache: the cached manifest and the installed-package digest.
#include "tiv_k27_core/engine.hpp"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include <tiv_k27/build_settings.hpp>

#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_core::sync {

namespace fs = std::filesystem;

// Builds the engine in steps that each return their error at once: HTTP client, cache directory,
// then seed copy, so a refused client leaves no new directory behind. The two lookups read from
// cache_dir afresh on every call, so they see what was last written there. Both answer nothing,
// not an error, when the content is missing or unusable.
Result<K27SyncEngine> K27SyncEngine::new_(boost::asio::any_io_executor executor,
                                          std::optional<std::string> manifest_url,
                                          std::optional<fs::path> cache_dir, std::optional<fs::path> seed_dir,
                                          std::string app_version,
                                          std::optional<std::string> installed_sha_override,
                                          std::optional<http::ClientOptions> client_options) {
  http::ClientOptions options;
  // Supplied options replace the defaults as a whole: the timeouts and the user agent built from
  // app_version then play no part.
  if (client_options) {
    options = std::move(*client_options);
  } else {
    options.user_agent = std::string(tiv_k27::kProductToken) + "/" + app_version;
    options.connect_timeout = std::chrono::seconds(8);
    options.total_timeout = std::chrono::seconds(45);
  }
  auto client = http::make_http_client(std::move(executor), std::move(options));
  if (!client) return std::unexpected(std::move(client.error()));

  fs::path root = cache_dir ? std::move(*cache_dir) : default_cache_dir();
  if (auto made = create_dir_all(root); !made) return std::unexpected(std::move(made.error()));

  // An explicit argument wins over the environment variable, which is looked up only inside
  // default_manifest_url.
  std::string url = manifest_url ? std::move(*manifest_url) : manifest::default_manifest_url();

  K27SyncEngine engine{
      .manifest_url = std::move(url),
      .cache_dir = std::move(root),
      .app_version = std::move(app_version),
      .seed_dir = std::move(seed_dir),
      .installed_sha_override = std::move(installed_sha_override),
      .http_client = std::move(*client),
  };

  if (engine.seed_dir) {
    struct stat st {};
    // A seed directory that does not exist is passed over.
    if (::stat(engine.seed_dir->c_str(), &st) == 0) {
      // Runs after create_dir_all, so the target directory exists; a failed copy fails the whole
      // construction.
      if (auto copied = copy_seed_tree(*engine.seed_dir, engine.cache_dir); !copied)
        return std::unexpected(std::move(copied.error()));
    }
  }
  return engine;
}

std::optional<K27Manifest> K27SyncEngine::local_manifest() const {
  auto bytes = read_whole_file(cache_dir / "manifest.json");
  if (!bytes) return std::nullopt;
  auto parsed = manifest::parse_manifest(*bytes);
  // A damaged manifest counts as no manifest, just like an absent file.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> K27SyncEngine::installed_sha_marker() const {
  // Only an override of 64 characters, the length of a hex SHA-256, is used; any other length
  // falls through to the marker file. Lower case matches the form sha256_file writes, so digests
  // can be compared as plain strings.
  if (installed_sha_override && installed_sha_override->size() == 64) return ascii_lower(*installed_sha_override);
  auto bytes = read_whole_file(cache_dir / ".installed_mac_sha256");
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  // Trimming comes before the length test: 64 digits and a line feed are 65 bytes, yet still pass.
  std::string text = ascii_lower(trim_unicode_space(*bytes));
  if (text.size() != 64) return std::nullopt;
  return text;
}

}  // namespace tiv_k27_core::sync
