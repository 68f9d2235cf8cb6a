// The remote manifest fetch: one GET of the engine's manifest URL with a
// cache-busting "t=" query and no-cache headers (plus the owner header when an
// owner token exists), a success status required, the whole body read and
// parsed by the manifest reading rules, and the model code required to be "K27".
#include <cstdint>
#include <string>
#include <utility>

#include "tiv_k27_core/datetime.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/http_client.hpp"
#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace tiv_k27_core::sync {

namespace {

// A manifest is a few kilobytes; anything near this is not one, and a body
// without end must not be held until memory runs out.
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{64} << 20;

}  // namespace

boost::asio::awaitable<Result<K27Manifest>> K27SyncEngine::fetch_remote_manifest() const {
  // The request time value is read once, just before the URL is built. Two
  // calls in the same millisecond send the same URL, which is harmless.
  const int64_t millis = unix_millis_now();
  // Only the presence of a "?" anywhere decides (a "?" in a fragment counts).
  const char* separator = manifest_url.find('?') != std::string::npos ? "&" : "?";
  const std::string request_url = manifest_url + separator + "t=" + std::to_string(millis);

  http::Request request;
  request.method = "GET";
  request.url = request_url;
  request.headers.emplace_back("Cache-Control", "no-cache, no-store, must-revalidate");
  request.headers.emplace_back("Pragma", "no-cache");
  // Read afresh on every call, after the two fixed headers are in place.
  if (auto token = read_owner_sync_token()) request.headers.emplace_back("X-TIV-Owner-Sync", std::move(*token));
  // A refused answer ends the fetch on its status line: its body is not wanted.
  request.skip_body_unless_success = true;
  request.max_body_bytes = kMaxManifestBytes;

  // The handle is held for the whole request, whatever the caller does with
  // the engine meanwhile.
  std::shared_ptr<http::HttpClient> client = http_client;
  if (!client) co_return fail("GET " + request_url, std::string("the engine has no HTTP client"));

  auto outcome = co_await client->send(std::move(request));
  if (!outcome) {
    const http::Failure& failure = outcome.error();
    if (failure.stage == http::FailureStage::BeforeHead) co_return fail("GET " + request_url, failure.message);
    if (failure.status < 200 || failure.status > 299)
      co_return fail("manifest HTTP " + http::status_text(failure.status));
    if (failure.body_too_large) co_return fail("manifest body exceeds 64 MiB", failure.message);
    co_return fail("parse manifest JSON", failure.message);
  }

  const unsigned status = outcome->status;
  if (status < 200 || status > 299) co_return fail("manifest HTTP " + http::status_text(status));

  Result<K27Manifest> parsed = [&] {
    // The body buffer is released as soon as the parse is done.
    std::string body = std::move(outcome->body);
    return manifest::parse_manifest(body);
  }();
  if (!parsed) co_return fail("parse manifest JSON", parsed.error().message);

  if (parsed->yacht != "K27") co_return fail("refused non-K27 manifest yacht=" + parsed->yacht);
  co_return std::move(*parsed);
}

}  // namespace tiv_k27_core::sync
