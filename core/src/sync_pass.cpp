// One sync pass: fetch the remote manifest, bring every listed asset of the
// synced bundles in the cache in line with it (verify, download, verify, stage
// in ".tmp", keep the previous copy in ".prev", rename into place), record the
// manifest as "manifest.json" and describe the outcome as a SyncStatus. Any
// failure ends the pass early and yields an "offline" status instead.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "file_writes.hpp"
#include "tiv_k27_core/datetime.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/http_client.hpp"
#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/manifest.hpp"
#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_core::sync {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using manifest::AssetEntry;

namespace {

// Distinguishes staging files written by this process within one millisecond,
// so that overlapping passes staging the same path never share a file.
std::atomic<uint64_t> g_staging_sequence{0};

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Appends "&" when the URL already holds a "?" anywhere, else "?".
const char* query_separator(std::string_view url) { return url.find('?') != std::string_view::npos ? "&" : "?"; }

// The first 16 bytes of the digest text as the manifest wrote it (all of it
// when shorter). A digest is hexadecimal text; should it hold a multi-byte
// UTF-8 character across the 16th byte, the cut moves back to the start of
// that character so the URL never carries half a character.
std::string digest_prefix(std::string_view sha) {
  if (sha.size() <= 16) return std::string(sha);
  size_t cut = 16;
  while (cut > 0 && (static_cast<unsigned char>(sha[cut]) & 0xC0) == 0x80) --cut;
  return std::string(sha.substr(0, cut));
}

// "<path with every / as _>.<millis>.<sequence>.tmp"
std::string staging_name(std::string_view rel_path) {
  std::string flat(rel_path);
  for (char& c : flat)
    if (c == '/') c = '_';
  const int64_t millis = unix_millis_now();
  const uint64_t sequence = g_staging_sequence.fetch_add(1, std::memory_order_relaxed);
  return flat + "." + std::to_string(millis) + "." + std::to_string(sequence) + ".tmp";
}

Error os_error(int err) { return Error::from_errno(err); }

// Creates (or truncates) the staging file, writes the whole body, flushes it
// and closes it. On failure the file is closed and left where it is.
Status write_staging_file(const fs::path& file, std::string_view body) {
  const int fd = file_writes::open_for_writing(file);
  if (fd < 0) return std::unexpected(os_error(errno));
  Status written = file_writes::write_all(fd, body);
  if (written) written = file_writes::flush_to_disk(fd, file_writes::FlushOf::StagingFile);
  // Once the data is on stable storage, a close error changes nothing.
  ::close(fd);
  return written;
}

// Keeps the target's former content (and permission bits) at `prev`,
// replacing an older previous copy. Failures are ignored by the caller.
void keep_previous_copy(const fs::path& target, const fs::path& prev) {
  if (!create_dir_all(prev.parent_path())) return;
  std::error_code ec;
  fs::copy_file(target, prev, fs::copy_options::overwrite_existing, ec);
}

// The offline status: built from the cached manifest, with the failure's one
// line (never its cause) in the message.
SyncStatus offline_status(const K27SyncEngine& engine, const UtcDateTime& started, const Error& error) {
  const std::optional<K27Manifest> cached = engine.local_manifest();
  SyncStatus s;
  s.status = SyncState::Offline;
  s.version = cached ? cached->version : std::string("local-seed");
  s.updated_at = cached ? cached->updated_at : started;
  s.last_check_utc = started;
  s.manifest_url = engine.manifest_url;
  s.bundle_sha256 = cached ? cached->web.bundle_sha256 : std::string();
  s.cached_files = count_cached_files(engine.cache_dir);
  s.app_version = engine.app_version;
  s.remote_app_version = engine.app_version;
  s.app_update_available = false;
  s.remote_app_sha256.clear();
  s.cache_dir = path_display(engine.cache_dir);
  s.message = "mode cache local (" + error.message + ")";
  return s;
}

// Every step of a pass up to and including the status of a successful one.
// Any error returned here becomes the offline status.
asio::awaitable<Result<SyncStatus>> run_pass(const K27SyncEngine& engine, UtcDateTime started) {
  Result<K27Manifest> fetched = co_await engine.fetch_remote_manifest();
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  const K27Manifest& m = *fetched;

  // Work list: web, viewer, then avatars and hd_mac when present; each in
  // manifest order, without de-duplication.
  std::vector<const AssetEntry*> work;
  auto add_section = [&work](const manifest::BundleSection& section) {
    for (const AssetEntry& a : section.assets) work.push_back(&a);
  };
  add_section(m.web);
  add_section(m.viewer);
  if (m.avatars) add_section(*m.avatars);
  if (m.hd_mac) add_section(*m.hd_mac);

  const fs::path staging_dir = engine.cache_dir / ".tmp";
  const fs::path prev_dir = engine.cache_dir / ".prev";
  if (auto made = create_dir_all(staging_dir); !made) co_return std::unexpected(std::move(made.error()));
  if (auto made = create_dir_all(prev_dir); !made) co_return std::unexpected(std::move(made.error()));

  const std::optional<std::string> token = read_owner_sync_token();
  std::vector<ChangedAsset> changed;

  const std::shared_ptr<http::HttpClient> client = engine.http_client;

  for (const AssetEntry* asset : work) {
    if (!is_safe_rel_path(asset->path)) continue;
    const fs::path target = engine.cache_dir / asset->path;

    if (auto current = manifest::sha256_file(target);
        current && equals_ignore_ascii_case(current->sha256, asset->sha256))
      continue;

    const std::string url =
        asset->url + query_separator(asset->url) + "v=" + digest_prefix(asset->sha256);
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers.emplace_back("Cache-Control", "no-cache");
    if (token) request.headers.emplace_back("X-TIV-Owner-Sync", *token);
    // A refused answer is decided on its status line; its body is not wanted.
    request.skip_body_unless_success = true;
    // The body is held to what the manifest declares; with nothing declared
    // the client's fixed ceiling holds.
    if (asset->bytes != 0) request.max_body_bytes = asset->bytes;

    if (!client) co_return std::unexpected(Error{"GET " + url, "the engine has no HTTP client"});
    auto outcome = co_await client->send(std::move(request));
    if (!outcome) {
      const http::Failure& failure = outcome.error();
      if (failure.stage == http::FailureStage::BeforeHead)
        co_return std::unexpected(Error{"GET " + url, failure.message});
      if (failure.body_too_large && asset->bytes != 0 && is_success(failure.status))
        co_return std::unexpected(Error{"asset " + asset->path + " body exceeds the " + std::to_string(asset->bytes) +
                                            " bytes the manifest declares",
                                        failure.message});
      co_return std::unexpected(Error{failure.message, std::nullopt});
    }

    const unsigned status = outcome->status;
    if (!is_success(status)) {
      if ((status == 401 || status == 403) && !token && is_owner_restricted_asset(asset->path)) continue;
      co_return std::unexpected(Error{"asset " + asset->path + " HTTP " + http::status_text(status), std::nullopt});
    }

    const std::string body = std::move(outcome->body);
    const std::string digest = manifest::sha256_bytes(body);
    if (!equals_ignore_ascii_case(digest, asset->sha256)) {
      co_return std::unexpected(Error{
          "SHA256 mismatch for " + asset->path + ": expected " + asset->sha256 + ", got " + digest, std::nullopt});
    }

    const fs::path staging = staging_dir / staging_name(asset->path);
    if (auto written = write_staging_file(staging, body); !written)
      co_return std::unexpected(std::move(written.error()));

    if (auto made = create_dir_all(target.parent_path()); !made) co_return std::unexpected(std::move(made.error()));

    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) keep_previous_copy(target, prev_dir / asset->path);

    if (::rename(staging.c_str(), target.c_str()) != 0) co_return std::unexpected(os_error(errno));

    changed.push_back(ChangedAsset{asset->path, digest, static_cast<uint64_t>(body.size())});
  }

  if (auto saved = manifest::save_manifest(engine.cache_dir / "manifest.json", m); !saved)
    co_return std::unexpected(std::move(saved.error()));

  // A macOS update is offered only for a full digest of a non-empty package.
  const std::string remote_sha = ascii_lower(m.mac.sha256);
  bool update_available = false;
  if (remote_sha.size() == 64 && m.mac.bytes != 0) {
    if (auto marker = engine.installed_sha_marker())
      update_available = *marker != remote_sha;
    else
      update_available = m.mac.version != engine.app_version;
  }

  SyncStatus s;
  s.status = changed.empty() ? SyncState::Synced : SyncState::Updated;
  s.version = m.version;
  s.updated_at = m.updated_at;
  s.last_check_utc = started;
  s.manifest_url = engine.manifest_url;
  s.bundle_sha256 = m.web.bundle_sha256;
  s.changed_assets = std::move(changed);
  s.cached_files = count_cached_files(engine.cache_dir);
  s.app_version = engine.app_version;
  s.remote_app_version = m.mac.version;
  s.app_update_available = update_available;
  s.remote_app_sha256 = remote_sha;
  s.cache_dir = path_display(engine.cache_dir);
  s.message.reset();
  co_return s;
}

}  // namespace

boost::asio::awaitable<SyncStatus> K27SyncEngine::sync_once() const {
  // The start time comes first, before any request is made.
  const UtcDateTime started = utc_now();
  Result<SyncStatus> outcome = co_await run_pass(*this, started);
  if (outcome) co_return std::move(*outcome);
  co_return offline_status(*this, started, outcome.error());
}

}  // namespace tiv_k27_core::sync
