// Tests of the sync pass against the local content site on 127.0.0.1 with real
// cache directories: downloads, verification, staging, previous copies, the
// silent pass-overs, every abort and its offline status, the macOS update
// check, and overlapping passes over one cache.
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/content_site.hpp"
#include "support/env_guard.hpp"
#include "support/io_pool.hpp"
#include "support/loopback_http.hpp"
#include "support/manifest_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/datetime.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/full_flush.hpp"
#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/manifest.hpp"
#include "tiv_k27_core/sync_status.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tiv_k27_core::UtcDateTime;
using tiv_k27_core::manifest::AssetEntry;
using tiv_k27_core::manifest::BundleSection;
using tiv_k27_core::manifest::K27Manifest;
using tiv_k27_core::manifest::manifest_to_text;
using tiv_k27_core::manifest::parse_manifest;
using tiv_k27_core::manifest::sha256_bytes;
using tiv_k27_core::sync::ChangedAsset;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_core::sync::SyncState;
using tiv_k27_core::sync::SyncStatus;
using tiv_k27_test::ContentSite;
using tiv_k27_test::EnvGuard;
using tiv_k27_test::free_port;
using tiv_k27_test::IoPool;
using tiv_k27_test::read_file_bytes;
using tiv_k27_test::Route;
using tiv_k27_test::TempDir;
using tiv_k27_test::write_file_bytes;

// serve() registers the manifest under this path and make_engine() builds its default URL from it,
// so both must keep using the same constant or a pass would not find the manifest.
constexpr const char* kManifestPath = "/k27/manifest.json";
// Given to the engine as the running version and expected back as app_version. It must differ from
// the sample manifest's "3.1.0", because some update-check rows depend on the two versions being
// unequal.
constexpr const char* kAppVersion = "3.0.0-test";

// A section without assets adds no downloads, so a test pushes just the entries it is about. The
// base_url lies in the reserved .invalid domain, which cannot resolve; assets get complete URLs
// from asset() instead. bundle_sha is a readable label rather than a real digest, and the web
// section's label comes back in the status.
BundleSection empty_section(const std::string& bundle_sha) {
  BundleSection b;
  b.version = "1";
  b.base_url = "https://example.invalid/";
  b.bundle_sha256 = bundle_sha;
  return b;
}

// The sample manifest at `version`, each bundle with a digest of its own.
K27Manifest base_manifest(const std::string& version = "k27-2026.01") {
  // Only the web label contains the version. That lets a test tell from bundle_sha256 which of two
  // manifests a status was filled from. The mac section stays as the sample has it.
  K27Manifest m = tiv_k27_test::sample_manifest();
  m.version = version;
  m.web = empty_section("websha-" + version);
  m.mobile = empty_section("mobilesha");
  m.viewer = empty_section("viewersha");
  return m;
}

// The names are sorted because directory iteration has no defined order. Errors go to the
// error_code, so a missing directory gives an empty list instead of an exception; an "is empty"
// check on the result therefore also passes when the directory does not exist.
std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives a test its own home, cache directory, content site and engine. The usual order is asset(),
// then serve(), then sync(). Members are destroyed in reverse order of declaration, so the engine
// goes before the site, the directories and the pool whose executor it was given.
class SyncPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home directory is where a pass looks for .config/tiv/owner_sync.token. Without this
    // redirection a token file of the person running the tests could change which refusals abort a
    // pass.
    env_.point_home_at(tmp_ / "home");
    // Requests go straight to the loopback site, never through a proxy.
    env_.clear_proxies();
    cache_ = tmp_ / "cache";
    engine_ = make_engine(cache_);
  }

  // Stops the workers while the engine, the site and the temporary directory still exist. Left to
  // member destruction, the pool would be the last to go, after the things a running pass uses.
  void TearDown() override { pool_.stop(); }

  // Without override_sha the installed package is judged by the marker file in the cache; without
  // url the engine asks the fixture's own site.
  K27SyncEngine make_engine(const fs::path& cache, std::optional<std::string> override_sha = std::nullopt,
                            std::optional<std::string> url = std::nullopt) {
    tiv_k27_core::http::ClientOptions options;
    options.user_agent = "tiv-k27-test/1.0";
    // The limits are short because the site is local, but the total must stay above the one-second
    // head delay of the overlapping-passes test and below the 60 seconds that sync() waits.
    options.connect_timeout = 2s;
    options.total_timeout = 10s;
    auto engine = K27SyncEngine::new_(pool_.executor(), url.value_or(site_.url(kManifestPath)), cache,
                                      std::nullopt, kAppVersion, std::move(override_sha), options);
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed construction
    // is thrown and gtest reports it as a failure of the running test.
    if (!engine) throw std::runtime_error("engine: " + engine.error().message);
    return std::move(*engine);
  }

  // Runs the coroutine on the pool and blocks the test thread for its result, with 60 seconds as
  // the ceiling.
  SyncStatus sync(const K27SyncEngine& engine) { return pool_.run(engine.sync_once(), 60s); }
  SyncStatus sync() { return sync(engine_); }

  // The manifest is turned into text here, so later changes to m reach the site only through
  // another serve(). Calling it again replaces the route, which is how a test gives the next pass
  // a new manifest.
  void serve(const K27Manifest& m) {
    site_.set_route(kManifestPath, Route::ok(manifest_to_text(m), "application/json"));
  }

  // Serves `content` at "/files/<name>" and gives the entry that names it.
  AssetEntry asset(const std::string& path, const std::string& content, const std::string& name = "",
                   const std::string& query = "") {
    // By default the route comes from the path: "web/js/deep/app.js" is served at
    // "/files/web_js_deep_app.js". Two contents for one path need different names, otherwise the
    // second call replaces the body that the first entry's digest describes.
    const std::string route = "/files/" + (name.empty() ? flat(path) : name);
    site_.set_route(route, Route::ok(content, "application/octet-stream"));
    AssetEntry a;
    a.id = path;
    a.path = path;
    a.url = site_.url(route + query);
    // The query belongs to the URL alone; the route is registered without it, and requests are
    // looked up by path.
    a.bytes = content.size();
    // Size and digest start out true to the content. Tests of failures overwrite a field or the
    // route after this call.
    a.sha256 = sha256_bytes(content);
    return a;
  }

  // Distinct paths can flatten to the same name, for example "a/b" and "a_b", so such a pair needs
  // explicit names in asset().
  static std::string flat(std::string s) {
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
  }
  static std::string route_of(const AssetEntry& a) {
    std::string path = a.url.substr(a.url.find("/files/"));
    return path.substr(0, path.find('?'));
  }

  // Checks what the offline statuses have in common; version, updated_at and bundle_sha256 are
  // left to the caller since they depend on the saved manifest. It compares with engine_ and
  // cache_, so it suits passes of the fixture's engine only.
  void expect_offline(const SyncStatus& s, const std::string& failure_text) {
    EXPECT_EQ(s.status, SyncState::Offline);
    EXPECT_EQ(s.message, "mode cache local (" + failure_text + ")");
    EXPECT_TRUE(s.changed_assets.empty());
    EXPECT_FALSE(s.app_update_available);
    EXPECT_EQ(s.remote_app_sha256, "");
    // The remote version falls back to the running one even when the manifest was fetched and
    // named another, as happens when an asset aborts the pass.
    EXPECT_EQ(s.remote_app_version, kAppVersion);
    EXPECT_EQ(s.app_version, kAppVersion);
    EXPECT_EQ(s.manifest_url, engine_.manifest_url);
    EXPECT_EQ(s.cache_dir, cache_.string());
    // The files are counted again now, so the cache must not be changed between the pass and this
    // check.
    EXPECT_EQ(s.cached_files, tiv_k27_core::sync::count_cached_files(cache_));
  }

  // Two worker threads, as in the application's runtime: a pass may resume
  // on either of them.
  IoPool pool_{2};
  EnvGuard env_;
  TempDir tmp_{"k27-sync-pass"};
  ContentSite site_;
  fs::path cache_;
  // Default-constructed at first and assigned in SetUp, since building a real engine needs the
  // redirected environment and the cache path.
  K27SyncEngine engine_;
};

TEST_F(SyncPassTest, EmptySectionsGiveSyncedAndWriteTheManifest) {
  K27Manifest m = base_manifest();
  serve(m);
  // The two clock readings bracket the pass, so last_check_utc can be checked without knowing its
  // exact value.
  const UtcDateTime before = tiv_k27_core::utc_now();
  SyncStatus s = sync();
  const UtcDateTime after = tiv_k27_core::utc_now();

  EXPECT_EQ(s.status, SyncState::Synced);
  EXPECT_FALSE(s.message.has_value());
  EXPECT_TRUE(s.changed_assets.empty());
  EXPECT_EQ(s.version, "k27-2026.01");
  EXPECT_EQ(s.updated_at, m.updated_at);
  EXPECT_GE(s.last_check_utc, before);
  EXPECT_LE(s.last_check_utc, after);
  EXPECT_EQ(s.manifest_url, site_.url(kManifestPath));
  EXPECT_EQ(s.bundle_sha256, "websha-k27-2026.01");
  EXPECT_EQ(s.app_version, kAppVersion);
  // These two values come from the mac section of the sample manifest, which base_manifest()
  // leaves alone.
  EXPECT_EQ(s.remote_app_version, "3.1.0");
  EXPECT_EQ(s.remote_app_sha256, std::string(64, 'e'));
  EXPECT_EQ(s.cache_dir, cache_.string());
  EXPECT_EQ(s.cached_files, 1u);  // manifest.json; hidden directories are not counted

  // Both working directories are expected even though this pass had nothing to stage or to keep.
  EXPECT_TRUE(fs::is_directory(cache_ / ".tmp"));
  EXPECT_TRUE(fs::is_directory(cache_ / ".prev"));
  auto saved = parse_manifest(read_file_bytes(cache_ / "manifest.json"));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(*saved, m);
  // The saved text ends with a newline that the served text does not have. The parsed comparison
  // above would not notice a change in that formatting.
  EXPECT_EQ(read_file_bytes(cache_ / "manifest.json"), manifest_to_text(m) + "\n");
}

TEST_F(SyncPassTest, DownloadsAMissingAssetIntoNewParentDirectories) {
  K27Manifest m = base_manifest();
  const std::string content = "console.log('k27');\n";
  // None of "web", "web/js" and "web/js/deep" exists yet, so the pass has to create three levels
  // before the rename.
  m.web.assets.push_back(asset("web/js/deep/app.js", content));
  serve(m);

  SyncStatus s = sync();
  ASSERT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
  ASSERT_EQ(s.changed_assets.size(), 1u);
  EXPECT_EQ(s.changed_assets[0], (ChangedAsset{"web/js/deep/app.js", sha256_bytes(content), content.size()}));
  EXPECT_EQ(read_file_bytes(cache_ / "web/js/deep/app.js"), content);
  // Nothing to keep: no previous copy, and the staging file was renamed away.
  EXPECT_FALSE(fs::exists(cache_ / ".prev" / "web"));
  EXPECT_TRUE(list_names(cache_ / ".tmp").empty());
  // The asset and manifest.json.
  EXPECT_EQ(s.cached_files, 2u);

  auto reqs = site_.requests_for("/files/web_js_deep_app.js");
  ASSERT_EQ(reqs.size(), 1u);
  // The query value is the first 16 of the digest's 64 hex characters.
  EXPECT_EQ(reqs[0].target, "/files/web_js_deep_app.js?v=" + sha256_bytes(content).substr(0, 16));
  EXPECT_EQ(reqs[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(reqs[0].header("Pragma"), std::nullopt);
  // No token is configured in this test, so the header has to be absent, not merely empty.
  EXPECT_EQ(reqs[0].header("X-TIV-Owner-Sync"), std::nullopt);
}

// The cached file holds the right bytes while the manifest gives their digest in upper case. A
// case-sensitive comparison would download the file again on each pass.
TEST_F(SyncPassTest, CurrentFileIsNotDownloadedWhateverTheDigestCase) {
  K27Manifest m = base_manifest();
  const std::string content = "same bytes";
  AssetEntry a = asset("viewer/index.html", content);
  std::string upper = a.sha256;
  // The lambda takes unsigned char because toupper is undefined for negative char values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  a.sha256 = upper;
  m.viewer.assets.push_back(a);
  write_file_bytes(cache_ / "viewer/index.html", content);
  serve(m);

  SyncStatus s = sync();
  EXPECT_EQ(s.status, SyncState::Synced) << s.message.value_or("");
  EXPECT_TRUE(s.changed_assets.empty());
  // Zero requests shows that the decision rests on hashing the local file, not on an answer from
  // the server.
  EXPECT_EQ(site_.request_count(route_of(a)), 0u);
}

TEST_F(SyncPassTest, ReplacedFileKeepsOnePreviousGeneration) {
  write_file_bytes(cache_ / "web/data/table.json", "version one");
  // A distinct mode makes it visible below that the previous copy keeps the permissions of the
  // file it came from.
  fs::permissions(cache_ / "web/data/table.json", fs::perms(0640));

  K27Manifest m = base_manifest();
  m.web.assets.push_back(asset("web/data/table.json", "version two"));
  serve(m);
  SyncStatus s = sync();
  ASSERT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
  EXPECT_EQ(read_file_bytes(cache_ / "web/data/table.json"), "version two");
  EXPECT_EQ(read_file_bytes(cache_ / ".prev/web/data/table.json"), "version one");
  EXPECT_EQ(fs::status(cache_ / ".prev/web/data/table.json").permissions() & fs::perms::all, fs::perms(0640));

  // The path is unchanged, so asset() also replaces the body on the same route.
  m.web.assets[0] = asset("web/data/table.json", "version three");
  serve(m);
  s = sync();
  ASSERT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
  EXPECT_EQ(read_file_bytes(cache_ / "web/data/table.json"), "version three");
  // One generation is kept: replacing "version two" pushed it into .prev over "version one", which
  // is now gone.
  EXPECT_EQ(read_file_bytes(cache_ / ".prev/web/data/table.json"), "version two");

  // A third pass finds everything current.
  s = sync();
  EXPECT_EQ(s.status, SyncState::Synced);
}

TEST_F(SyncPassTest, DownloadUrlCarriesTheDigestPrefix) {
  struct Row {
    std::string query;             // already in the asset URL
    std::string sha_override;      // empty: the real digest
    std::string expected_suffix;   // of the target the server receives, after the route path
  };
  const std::string content = "prefix test";
  const std::string digest = sha256_bytes(content);
  // A question mark already in the URL makes the separator "&", even when nothing follows it,
  // hence "?&v=". Digests shorter than 16 characters are used whole, and the 17-character one
  // loses its last character.
  const std::vector<Row> rows = {
      {"", "", "?v=" + digest.substr(0, 16)},
      {"?k=1", "", "?k=1&v=" + digest.substr(0, 16)},
      {"?", "", "?&v=" + digest.substr(0, 16)},
      {"", "abc", "?v=abc"},
      {"", "0123456789abcdef", "?v=0123456789abcdef"},
      {"", "0123456789abcdef0", "?v=0123456789abcdef"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query + " " + row.sha_override);
    site_.clear_requests();
    std::error_code ec;
    // A row with the real digest leaves a valid file behind. Without the removal the next such row
    // would find it current and send no request.
    fs::remove(cache_ / "web/p.bin", ec);
    K27Manifest m = base_manifest();
    AssetEntry a = asset("web/p.bin", content, "p.bin", row.query);
    if (!row.sha_override.empty()) a.sha256 = row.sha_override;
    m.web.assets.push_back(a);
    serve(m);
    SyncStatus s = sync();
    auto reqs = site_.requests_for("/files/p.bin");
    // An impossible digest does not prevent the download; the mismatch is found from the received
    // bytes, so the request can be examined in those rows too.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/files/p.bin" + row.expected_suffix);
    if (row.sha_override.empty()) EXPECT_EQ(s.status, SyncState::Updated);
    else EXPECT_EQ(s.status, SyncState::Offline);
  }
}

// An empty digest does not mean "skip the check": the file is requested with a bare "?v=" and then
// refused like another mismatch.
TEST_F(SyncPassTest, ShortOrEmptyDigestAbortsWithTheMismatchText) {
  for (const std::string& sha : {std::string("abc"), std::string()}) {
    SCOPED_TRACE(sha);
    K27Manifest m = base_manifest();
    AssetEntry a = asset("web/short.bin", "payload", "short.bin");
    a.sha256 = sha;
    m.web.assets.push_back(a);
    serve(m);
    site_.clear_requests();
    SyncStatus s = sync();
    expect_offline(s, "SHA256 mismatch for web/short.bin: expected " + sha + ", got " + sha256_bytes("payload"));
    auto reqs = site_.requests_for("/files/short.bin");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/files/short.bin?v=" + sha);
    // The refused bytes must not stay behind in the staging directory.
    EXPECT_TRUE(list_names(cache_ / ".tmp").empty());
  }
}

TEST_F(SyncPassTest, DigestMismatchLeavesTheCacheAlone) {
  write_file_bytes(cache_ / "web/app.css", "old css");
  K27Manifest m = base_manifest();
  AssetEntry a = asset("web/app.css", "served css");
  // Upper case on purpose: the message must repeat the manifest's digest as written, although
  // digests are compared without regard to case.
  const std::string expected = std::string(64, 'A');
  a.sha256 = expected;
  m.web.assets.push_back(a);
  serve(m);

  SyncStatus s = sync();
  expect_offline(s, "SHA256 mismatch for web/app.css: expected " + expected + ", got " + sha256_bytes("served css"));
  EXPECT_EQ(read_file_bytes(cache_ / "web/app.css"), "old css");
  EXPECT_TRUE(list_names(cache_ / ".tmp").empty());
  // An empty .prev shows that the old file is set aside only after the new bytes have been
  // verified.
  EXPECT_TRUE(list_names(cache_ / ".prev").empty());
  EXPECT_FALSE(fs::exists(cache_ / "manifest.json"));
}

// Without a token, a 401 or 403 on these paths skips the asset and the pass carries on. The asset
// listed last proves that the work continued past both refusals.
TEST_F(SyncPassTest, OwnerOnlyAssetRefusedWithoutTokenIsPassedOver) {
  for (unsigned status : {401u, 403u}) {
    SCOPED_TRACE(status);
    std::error_code ec;
    // Otherwise x/after.txt from the 401 round would be current in the 403 round, and that round
    // would report no changes.
    fs::remove_all(cache_ / "x", ec);
    K27Manifest m = base_manifest();
    AssetEntry owner = asset("x/d5.glb", "model");
    // asset() has just registered a successful answer for this route; this replaces it while the
    // entry keeps its digest.
    site_.set_route(route_of(owner), Route::with_status(status, "no"));
    AssetEntry kit = asset("x/Kits_Bloc4_/part.png", "kit");
    site_.set_route(route_of(kit), Route::with_status(status, "no"));
    m.viewer.assets = {owner, kit, asset("x/after.txt", "after")};
    serve(m);

    SyncStatus s = sync();
    ASSERT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
    ASSERT_EQ(s.changed_assets.size(), 1u);
    EXPECT_EQ(s.changed_assets[0].path, "x/after.txt");
    EXPECT_FALSE(fs::exists(cache_ / "x/d5.glb"));
    // Passed-over assets do not hold back the manifest save.
    EXPECT_TRUE(fs::exists(cache_ / "manifest.json"));
  }
}

// The counterpart of the previous test: once a token is sent, a refusal of the same path is a real
// failure and ends the pass.
TEST_F(SyncPassTest, OwnerOnlyAssetRefusedWithTokenAborts) {
  // The engine was already built in SetUp, so this works only because the token is looked up after
  // construction.
  env_.set("TIV_OWNER_SYNC_TOKEN", "owner-secret");
  K27Manifest m = base_manifest();
  AssetEntry ok = asset("x/first.txt", "first");
  AssetEntry owner = asset("x/d5.glb", "model");
  site_.set_route(route_of(owner), Route::with_status(403, "no"));
  // The accepted asset comes first because the refusal ends the pass; in the other order it would
  // not be requested and its header could not be checked.
  m.viewer.assets = {ok, owner};
  serve(m);

  SyncStatus s = sync();
  expect_offline(s, "asset x/d5.glb HTTP 403 Forbidden");
  // The token travels on every asset request and on the manifest request.
  auto first = site_.requests_for(route_of(ok));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header("X-TIV-Owner-Sync"), "owner-secret");
  auto refused = site_.requests_for(route_of(owner));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].header("X-TIV-Owner-Sync"), "owner-secret");
  EXPECT_EQ(refused[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(site_.requests_for(kManifestPath).at(0).header("X-TIV-Owner-Sync"), "owner-secret");
}

TEST_F(SyncPassTest, OwnerOnlyAssetWithTokenFileIsDownloaded) {
  // The file ends with a newline, which must be gone from the header value checked below.
  write_file_bytes(tmp_ / "home/.config/tiv/owner_sync.token", "file-token\n");
  K27Manifest m = base_manifest();
  // hd_mac is an optional section, so it has to be given a value before assets can be added.
  m.hd_mac = empty_section("hd");
  m.hd_mac->assets.push_back(asset("hd/D7.GLB", "hd model"));
  serve(m);
  SyncStatus s = sync();
  ASSERT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
  auto reqs = site_.requests_for("/files/hd_D7.GLB");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-TIV-Owner-Sync"), "file-token");
}

// A failing status aborts the pass unless the path is one of the owner-only kind. The 401 and 403
// rows show that the status alone is not enough to pass an asset over.
TEST_F(SyncPassTest, RefusedOrdinaryAssetAborts) {
  struct Row {
    std::string path;
    unsigned status;
    std::string expected;
  };
  // 599 has no registered reason phrase, which gives the placeholder text. 304 counts as a failure
  // too, since there is no file from which the answer could be completed.
  const std::vector<Row> rows = {
      {"web/missing.js", 404, "asset web/missing.js HTTP 404 Not Found"},
      {"web/forbidden.js", 403, "asset web/forbidden.js HTTP 403 Forbidden"},
      {"web/d8.glb", 401, "asset web/d8.glb HTTP 401 Unauthorized"},
      {"web/odd.js", 599, "asset web/odd.js HTTP 599 <unknown status code>"},
      {"web/moved.js", 304, "asset web/moved.js HTTP 304 Not Modified"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    K27Manifest m = base_manifest();
    AssetEntry a = asset(row.path, "content");
    // A 304 response carries no body in HTTP, so that row is served an empty one.
    site_.set_route(route_of(a), Route::with_status(row.status, row.status == 304 ? "" : "nope"));
    m.web.assets.push_back(a);
    serve(m);
    expect_offline(sync(), row.expected);
  }
}

// Refused paths neither abort the pass nor cause a request. "a..b.txt" would not leave the cache,
// yet it is refused as well, so two dots are not accepted even inside a name.
TEST_F(SyncPassTest, UnsafePathsArePassedOverSilently) {
  K27Manifest m = base_manifest();
  for (const std::string& p : {std::string("../escape.txt"), std::string("/abs.txt"), std::string("a..b.txt"),
                              std::string("web\\win.txt"), std::string()}) {
    // The number of entries so far gives the route names unsafe0 to unsafe4, which the loop below
    // counts on. The path is set afterwards so that the route does not depend on its odd
    // characters.
    AssetEntry a = asset(p.empty() ? "empty" : p, "x", "unsafe" + std::to_string(m.web.assets.size()));
    a.path = p;
    m.web.assets.push_back(a);
  }
  m.web.assets.push_back(asset("web/safe.txt", "safe"));
  serve(m);
  SyncStatus s = sync();
  ASSERT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
  ASSERT_EQ(s.changed_assets.size(), 1u);
  EXPECT_EQ(s.changed_assets[0].path, "web/safe.txt");
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(site_.request_count("/files/unsafe" + std::to_string(i)), 0u);
  // This is where "../escape.txt" would land when resolved against the cache directory.
  EXPECT_FALSE(fs::exists(tmp_ / "escape.txt"));
}

// Sections are filled here in a different order from the expected one, so the result shows the
// engine's own order: web, viewer, avatars, hd_mac. Within a section the manifest's order holds,
// with 2.js before 1.js. The mobile section is not downloaded.
TEST_F(SyncPassTest, WorkListOrderAndSectionsSynced) {
  K27Manifest m = base_manifest();
  m.avatars = empty_section("av");
  m.hd_mac = empty_section("hd");
  m.hd_mac->assets.push_back(asset("hd/1.bin", "hd1"));
  m.avatars->assets.push_back(asset("av/1.png", "av1"));
  m.viewer.assets.push_back(asset("viewer/2.js", "v2"));
  m.viewer.assets.push_back(asset("viewer/1.js", "v1"));
  m.web.assets.push_back(asset("web/1.js", "w1"));
  m.mobile.assets.push_back(asset("mobile/never.js", "m"));
  serve(m);

  SyncStatus s = sync();
  ASSERT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
  std::vector<std::string> paths;
  for (const auto& c : s.changed_assets) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"web/1.js", "viewer/2.js", "viewer/1.js", "av/1.png", "hd/1.bin"}));
  EXPECT_EQ(site_.request_count("/files/mobile_never.js"), 0u);
  EXPECT_FALSE(fs::exists(cache_ / "mobile"));
  // Requests went out one after the other in the same order.
  std::vector<std::string> order;
  // The manifest request is in the log too, so only asset routes are kept.
  for (const auto& r : site_.requests())
    if (r.path.starts_with("/files/")) order.push_back(r.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/files/web_1.js", "/files/viewer_2.js", "/files/viewer_1.js",
                                             "/files/av_1.png", "/files/hd_1.bin"}));
}

TEST_F(SyncPassTest, PathListedTwice) {
  // Same digest in web and viewer: downloaded once.
  K27Manifest m = base_manifest();
  AssetEntry shared = asset("common/logo.svg", "<svg/>");
  m.web.assets.push_back(shared);
  m.viewer.assets.push_back(shared);
  serve(m);
  SyncStatus s = sync();
  ASSERT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
  EXPECT_EQ(s.changed_assets.size(), 1u);
  // The second listing finds the file the first one has just put in place, so it adds neither a
  // request nor a change.
  EXPECT_EQ(site_.request_count(route_of(shared)), 1u);

  // Different digests: both downloaded in turn, the second wins.
  m = base_manifest();
  // Separate route names keep both bodies available; with the default name the second would
  // replace the first and its digest would no longer match.
  m.web.assets.push_back(asset("common/logo.svg", "<svg>one</svg>", "logo-one"));
  m.viewer.assets.push_back(asset("common/logo.svg", "<svg>two</svg>", "logo-two"));
  serve(m);
  s = sync();
  ASSERT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
  ASSERT_EQ(s.changed_assets.size(), 2u);
  EXPECT_EQ(s.changed_assets[0].sha256, sha256_bytes("<svg>one</svg>"));
  EXPECT_EQ(s.changed_assets[1].sha256, sha256_bytes("<svg>two</svg>"));
  EXPECT_EQ(read_file_bytes(cache_ / "common/logo.svg"), "<svg>two</svg>");
  // Two replacements took place: "one" moved "<svg/>" into .prev, then "two" moved "one" there.
  // Only the last step is still visible.
  EXPECT_EQ(read_file_bytes(cache_ / ".prev/common/logo.svg"), "<svg>one</svg>");
}

// A pass has no rollback: files placed before the failure stay new, later ones stay old, and the
// saved manifest still describes the old version.
TEST_F(SyncPassTest, FailureOnTheThirdOfFive) {
  K27Manifest first = base_manifest("k27-old");
  for (int i = 0; i < 5; ++i)
    first.web.assets.push_back(asset("web/f" + std::to_string(i), "old " + std::to_string(i), "old" + std::to_string(i)));
  serve(first);
  ASSERT_EQ(sync().status, SyncState::Updated);
  const std::string saved = read_file_bytes(cache_ / "manifest.json");

  K27Manifest second = base_manifest("k27-new");
  for (int i = 0; i < 5; ++i)
    second.web.assets.push_back(asset("web/f" + std::to_string(i), "new " + std::to_string(i), "new" + std::to_string(i)));
  // Set after the loop, because asset() registers a successful answer for this route.
  site_.set_route("/files/new2", Route::with_status(404, "gone"));
  serve(second);

  SyncStatus s = sync();
  expect_offline(s, "asset web/f2 HTTP 404 Not Found");
  // The status describes the manifest saved by the earlier pass, not the one just fetched and not
  // completed.
  EXPECT_EQ(s.version, "k27-old");
  EXPECT_EQ(s.bundle_sha256, "websha-k27-old");
  EXPECT_EQ(s.updated_at, first.updated_at);
  EXPECT_EQ(read_file_bytes(cache_ / "web/f0"), "new 0");
  EXPECT_EQ(read_file_bytes(cache_ / "web/f1"), "new 1");
  EXPECT_EQ(read_file_bytes(cache_ / "web/f2"), "old 2");
  EXPECT_EQ(read_file_bytes(cache_ / "web/f4"), "old 4");
  EXPECT_EQ(read_file_bytes(cache_ / ".prev/web/f0"), "old 0");
  // Compared byte for byte, so even rewriting the old manifest in another form would be noticed.
  EXPECT_EQ(read_file_bytes(cache_ / "manifest.json"), saved);
  // f3 follows the failed f2, and work stops at the first failure.
  EXPECT_EQ(site_.request_count("/files/new3"), 0u);

  // Once the file is back, the next pass does not download the first two again.
  site_.set_route("/files/new2", Route::ok("new 2"));
  s = sync();
  ASSERT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
  // f2, f3 and f4. The first two already match the new digests from the aborted pass.
  EXPECT_EQ(s.changed_assets.size(), 3u);
  // The log was not cleared, so this count covers both passes: the single request dates from the
  // aborted one.
  EXPECT_EQ(site_.request_count("/files/new0"), 1u);
  EXPECT_EQ(site_.request_count("/files/new1"), 1u);
  EXPECT_EQ(parse_manifest(read_file_bytes(cache_ / "manifest.json")).value().version, "k27-new");
}

TEST_F(SyncPassTest, NoCachedManifestAndNoNetwork) {
  // The port is chosen so that nothing is expected to listen there and the connection fails at
  // once.
  const std::string url = "http://127.0.0.1:" + std::to_string(free_port()) + "/k27/manifest.json";
  engine_ = make_engine(cache_, std::nullopt, url);
  const int64_t before = tiv_k27_core::unix_millis_now();
  SyncStatus s = sync();
  const int64_t after = tiv_k27_core::unix_millis_now();
  EXPECT_EQ(s.status, SyncState::Offline);
  EXPECT_EQ(s.version, "local-seed");
  // Without a saved manifest there is no date to report, so the time of the check stands in for
  // it.
  EXPECT_EQ(s.updated_at, s.last_check_utc);
  EXPECT_EQ(s.bundle_sha256, "");
  EXPECT_EQ(s.manifest_url, url);
  ASSERT_TRUE(s.message.has_value());
  std::smatch match;
  // Only "GET " and the URL: nothing of the network error itself.
  ASSERT_TRUE(std::regex_match(*s.message, match,
                               std::regex("mode cache local \\(GET " + std::regex_replace(url, std::regex("[.?]"), "\\$&") +
                                          "\\?t=([1-9][0-9]*)\\)")))
      << *s.message;
  EXPECT_GE(std::stoll(match[1].str()), before);
  EXPECT_LE(std::stoll(match[1].str()), after);
  EXPECT_TRUE(s.changed_assets.empty());
  EXPECT_EQ(s.remote_app_version, kAppVersion);
  EXPECT_FALSE(s.app_update_available);
  // The cache is not touched when the manifest cannot be fetched.
  EXPECT_FALSE(fs::exists(cache_ / ".tmp"));
  EXPECT_FALSE(fs::exists(cache_ / ".prev"));
}

TEST_F(SyncPassTest, ManifestFailuresBecomeOfflineMessages) {
  // A cached manifest from an earlier pass gives the offline status its fields.
  K27Manifest cached = base_manifest("k27-cached");
  serve(cached);
  ASSERT_EQ(sync().status, SyncState::Synced);

  struct Row {
    Route route;
    std::string expected;
  };
  // Differs from an accepted manifest only in this field, and the refusal message must quote the
  // value as it was sent.
  K27Manifest lower = base_manifest();
  lower.yacht = "k27";
  // The 204 row counts as a success at the HTTP level and fails later, on its empty body. The
  // schema row is valid JSON without the required fields and gives the same text as unreadable
  // JSON.
  const std::vector<Row> rows = {
      {Route::with_status(404, "nope"), "manifest HTTP 404 Not Found"},
      {Route::with_status(599, "nope"), "manifest HTTP 599 <unknown status code>"},
      {Route::ok("{\"schema\": 1}"), "parse manifest JSON"},
      {Route::with_status(204, ""), "parse manifest JSON"},
      {Route::ok(manifest_to_text(lower)), "refused non-K27 manifest yacht=k27"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    site_.set_route(kManifestPath, row.route);
    SyncStatus s = sync();
    expect_offline(s, row.expected);
    EXPECT_EQ(s.version, "k27-cached");
    EXPECT_EQ(s.updated_at, cached.updated_at);
    EXPECT_EQ(s.bundle_sha256, "websha-k27-cached");
  }
}

TEST_F(SyncPassTest, AssetTransportAndBodyFailures) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port()) + "/files/dead.bin";
  K27Manifest m = base_manifest();
  AssetEntry a = asset("web/dead.bin", "dead");
  // The digest still belongs to the entry, so the URL in the message gets the usual 16-character
  // suffix.
  a.url = dead;
  m.web.assets.push_back(a);
  serve(m);
  SyncStatus s = sync();
  expect_offline(s, "GET " + dead + "?v=" + a.sha256.substr(0, 16));

  // A body cut short gives the client's own text.
  m = base_manifest();
  AssetEntry cut = asset("web/cut.bin", std::string(10000, 'c'));
  Route r = Route::ok(std::string(10000, 'c'));
  // The headers promise 10000 bytes and the connection closes after 100, so the failure happens
  // while reading the body, after a good status.
  r.drop_after_bytes = 100;
  site_.set_route(route_of(cut), r);
  m.web.assets.push_back(cut);
  serve(m);
  s = sync();
  EXPECT_EQ(s.status, SyncState::Offline);
  ASSERT_TRUE(s.message.has_value());
  // The exact words come from the HTTP client. The test therefore requires some text between the
  // brackets and rules out only the "GET" form used when the request itself fails.
  EXPECT_TRUE(s.message->starts_with("mode cache local (")) << *s.message;
  EXPECT_FALSE(s.message->starts_with("mode cache local (GET ")) << *s.message;
  EXPECT_GT(s.message->size(), std::string("mode cache local ()").size());
  EXPECT_FALSE(fs::exists(cache_ / "web/cut.bin"));
}

// The declared size is a ceiling on the body. The endless row would otherwise run until the total
// timeout, and the message would then be a different one.
TEST_F(SyncPassTest, AssetBodyIsHeldToTheDeclaredBytes) {
  struct Row {
    std::string name;
    Route route;
    std::uint64_t declared;
  };
  const std::string content(4096, 'k');
  // 4097 bytes against 4096 declared: the smallest excess that must be refused.
  Route one_over = Route::ok(content + "!");
  Route declared_more = Route::generated(1 << 20);  // refused on its Content-Length
  std::vector<Row> rows = {
      {"endless", Route::endless_body(), 4096},
      {"one byte over", one_over, 4096},
      {"declared length above the manifest's", declared_more, 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    K27Manifest m = base_manifest();
    AssetEntry a = asset("web/big.bin", content);
    a.bytes = row.declared;
    site_.set_route(route_of(a), row.route);
    m.web.assets.push_back(a);
    serve(m);
    expect_offline(sync(), "asset web/big.bin body exceeds the 4096 bytes the manifest declares");
    EXPECT_FALSE(fs::exists(cache_ / "web/big.bin"));
  }
  // At the declared size exactly the asset is taken; "bytes" 0 declares nothing.
  for (std::uint64_t declared : {std::uint64_t{4096}, std::uint64_t{0}}) {
    K27Manifest m = base_manifest();
    // Each round has its own path. With a shared one the second round would find the file current
    // and report Synced.
    AssetEntry a = asset("web/exact-" + std::to_string(declared) + ".bin", content);
    a.bytes = declared;
    m.web.assets.push_back(a);
    serve(m);
    SyncStatus s = sync();
    EXPECT_EQ(s.status, SyncState::Updated) << s.message.value_or("");
  }
}

TEST_F(SyncPassTest, AssetUrlWithoutSchemeIsNotRequested) {
  K27Manifest m = base_manifest();
  AssetEntry a = asset("web/a.txt", "a");
  // route_of() still works on this URL because it searches for "/files/" and ignores what comes
  // before.
  a.url = "127.0.0.1:" + std::to_string(site_.port()) + route_of(a);
  m.web.assets.push_back(a);
  serve(m);
  // The message has the same form as a failed connection; the request count below is what shows
  // that nothing was sent.
  expect_offline(sync(), "GET " + a.url + "?v=" + a.sha256.substr(0, 16));
  EXPECT_EQ(site_.request_count(route_of(a)), 0u);
}

// The body of a large asset is held once (its Content-Length reserved), not
// grown by doubling. Measured in a process of its own (the high-water mark
// of resident memory covers the whole process); the figure goes to the file
// named by K27_PEAK_REPORT, set by the parent for the child it starts.
TEST_F(SyncPassTest, LargeAssetPeakMemoryStaysNearItsSize) {
  // In this style the child is a fresh run of the test program, not a fork of a process whose pool
  // threads are already running. The lines before EXPECT_EXIT therefore run in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::uint64_t kSize = std::uint64_t{100} << 20;
  // The child computes a path in its own temporary directory here, but must write where the parent
  // will read, so it uses the variable and not this one.
  const fs::path report = tmp_ / "peak.txt";
  ::setenv("K27_PEAK_REPORT", report.c_str(), 0);  // the child keeps its parent's
  auto measure = [&] {
    K27Manifest m = base_manifest();
    // The empty content is a placeholder; route, size and digest are replaced below so that no 100
    // MiB string has to be built.
    AssetEntry a = asset("hd/large.bin", "");
    site_.set_route(route_of(a), Route::generated(kSize));
    a.bytes = kSize;
    a.sha256 = tiv_k27_test::pattern_sha256(kSize);
    m.web.assets.push_back(a);
    serve(m);
    // Taken after the manifest and digest are prepared, so their memory is already part of the
    // baseline. The site lives in the same process, and what it needs while sending is counted in
    // the difference.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    SyncStatus s = sync();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // A separate exit code makes a failed pass fail EXPECT_EXIT instead of leaving a figure that
    // means nothing.
    if (s.status != SyncState::Updated) std::_Exit(2);
    // Linux gives ru_maxrss in KiB, hence the factor 1024.
    write_file_bytes(std::getenv("K27_PEAK_REPORT"), std::to_string((after.ru_maxrss - before.ru_maxrss) * 1024));
    // Leaves without running destructors or exit handlers. The figure is already written.
    std::_Exit(0);
  };
  EXPECT_EXIT(measure(), ::testing::ExitedWithCode(0), "");
  const std::string figure = read_file_bytes(report);
  ASSERT_FALSE(figure.empty());
  const double ratio = std::stod(figure) / static_cast<double>(kSize);
  std::printf("peak resident memory above idle for a %llu MiB asset: %.2f x the asset\n",
              static_cast<unsigned long long>(kSize >> 20), ratio);
  RecordProperty("peak_ratio", std::to_string(ratio));
  // For 100 MiB this allows 120 MiB. A buffer that grows by reallocation holds the old and the new
  // block together while copying, which would go past the limit.
  EXPECT_LE(ratio, 1.2);
}

// Expects one full flush for each downloaded asset and one for each saved manifest.
TEST_F(SyncPassTest, StagingFilesAndTheManifestSaveAreFullyFlushed) {
  using tiv_k27_core::file_writes::completed_full_flushes;
  using tiv_k27_core::file_writes::FlushOf;
  K27Manifest m = base_manifest();
  m.web.assets = {asset("web/a.txt", "a"), asset("web/b.txt", "b")};
  serve(m);
  // Only differences from these starting values are checked, so flushes made earlier in the same
  // process do not matter.
  const auto staging = completed_full_flushes(FlushOf::StagingFile);
  const auto saves = completed_full_flushes(FlushOf::ManifestSave);
  ASSERT_EQ(sync().status, SyncState::Updated);
  EXPECT_EQ(completed_full_flushes(FlushOf::StagingFile), staging + 2);
  EXPECT_EQ(completed_full_flushes(FlushOf::ManifestSave), saves + 1);
  // A pass with nothing to download flushes only the manifest.
  ASSERT_EQ(sync().status, SyncState::Synced);
  EXPECT_EQ(completed_full_flushes(FlushOf::StagingFile), staging + 2);
  EXPECT_EQ(completed_full_flushes(FlushOf::ManifestSave), saves + 2);
}

// A failed save has to remove its own temporary file, otherwise repeated failures would slowly
// fill the cache directory.
TEST_F(SyncPassTest, FailedManifestSavesLeaveNoTemporaryFiles) {
  // "manifest.json" is a directory holding a file: every save fails at the rename.
  write_file_bytes(cache_ / "manifest.json/occupied", "x");
  serve(base_manifest());
  std::optional<uint64_t> first_count;
  for (int pass = 0; pass < 4; ++pass) {
    SyncStatus s = sync();
    ASSERT_EQ(s.status, SyncState::Offline);
    // The first pass sets the figure; a visible leftover would raise it by one on each later pass.
    if (!first_count) first_count = s.cached_files;
    EXPECT_EQ(s.cached_files, *first_count) << "pass " << pass;
  }
  EXPECT_EQ(*first_count, 1u);  // manifest.json/occupied
  // The listing also shows hidden names, which cached_files leaves out.
  EXPECT_EQ(list_names(cache_), (std::vector<std::string>{".prev", ".tmp", "manifest.json"}));
}

// Three failures in one cache, at successive stages: creating the staging directory, creating the
// target's parent, and the final rename. What one step leaves behind is part of the counts in the
// next.
TEST_F(SyncPassTest, FileSystemFailures) {
  // ".tmp" cannot be created: a file stands in its place.
  write_file_bytes(cache_ / ".tmp", "not a directory");
  K27Manifest m = base_manifest();
  serve(m);
  expect_offline(sync(), "File exists (os error 17)");
  fs::remove(cache_ / ".tmp");

  // The target's parent cannot be created: the staging file stays in ".tmp".
  write_file_bytes(cache_ / "blocker", "a file");
  m.web.assets = {asset("blocker/inner.txt", "inner")};
  serve(m);
  expect_offline(sync(), "File exists (os error 17)");
  // The staging name is the path with "_" for "/", then two numbers and ".tmp". The complete body
  // is in it because staging comes before the target's parent directory is created.
  auto staged = list_names(cache_ / ".tmp");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(std::regex_match(staged[0], std::regex("blocker_inner\\.txt\\.[0-9]+\\.[0-9]+\\.tmp"))) << staged[0];
  EXPECT_EQ(read_file_bytes(cache_ / ".tmp" / staged[0]), "inner");

  // The rename fails onto a directory that holds files.
  write_file_bytes(cache_ / "web/dir/keep.txt", "keep");
  m.web.assets = {asset("web/dir", "file body")};
  serve(m);
  expect_offline(sync(), "Is a directory (os error 21)");
  // The file left by the previous step and the one from this step; the second pass did not clear
  // the first.
  EXPECT_EQ(list_names(cache_ / ".tmp").size(), 2u);
  EXPECT_EQ(read_file_bytes(cache_ / "web/dir/keep.txt"), "keep");
}

TEST_F(SyncPassTest, ManifestSaveFailureAbortsAfterTheAssets) {
  write_file_bytes(cache_ / "manifest.json/occupied", "x");
  K27Manifest m = base_manifest();
  m.web.assets = {asset("web/a.txt", "a")};
  serve(m);
  SyncStatus s = sync();
  EXPECT_EQ(s.status, SyncState::Offline);
  ASSERT_TRUE(s.message.has_value());
  // The error number is left open here, in contrast to the test above, which fixes the exact text.
  EXPECT_TRUE(std::regex_match(*s.message, std::regex("mode cache local \\(.+ \\(os error [0-9]+\\)\\)"))) << *s.message;
  // The list is empty although web/a.txt was placed: an aborted pass does not report what it had
  // already changed.
  EXPECT_TRUE(s.changed_assets.empty());
  // manifest.json is a directory and cannot be read as a saved manifest, so the fallback version
  // appears.
  EXPECT_EQ(s.version, "local-seed");
  // The asset itself was put in place before the save.
  EXPECT_EQ(read_file_bytes(cache_ / "web/a.txt"), "a");
}

// Walks through the rule for offering an application update. The pass itself stays Synced
// whichever way the check goes.
TEST_F(SyncPassTest, MacUpdateCheck) {
  const std::string remote = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string remote_upper = remote;
  std::transform(remote_upper.begin(), remote_upper.end(), remote_upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  struct Row {
    std::string name;
    std::string sha;
    uint64_t bytes;
    std::string version;
    std::optional<std::string> marker;     // content of ".installed_mac_sha256"
    std::optional<std::string> override_;  // installed-package digest override
    bool expected;
  };
  // An update needs a remote digest of exactly 64 characters and a size above 0. The installed
  // digest is then the override if given, else the marker, and it is compared without regard to
  // case. If there is no marker, or one of the wrong length, the versions decide. In the last row
  // the marker equals the remote digest, yet the differing override wins and gives true.
  const std::vector<Row> rows = {
      {"no marker, other version", remote, 10, "3.1.0", std::nullopt, std::nullopt, true},
      {"no marker, same version", remote, 10, kAppVersion, std::nullopt, std::nullopt, false},
      {"bytes 0", remote, 0, "3.1.0", std::nullopt, std::nullopt, false},
      {"63 characters", remote.substr(0, 63), 10, "3.1.0", std::nullopt, std::nullopt, false},
      {"65 characters", remote + "0", 10, "3.1.0", std::nullopt, std::nullopt, false},
      {"empty digest", "", 10, "3.1.0", std::nullopt, std::nullopt, false},
      {"marker equal", remote, 10, "3.1.0", remote + "\n", std::nullopt, false},
      {"marker in other case", remote, 10, "3.1.0", remote_upper + "\n", std::nullopt, false},
      {"remote in other case", remote_upper, 10, "3.1.0", remote + "\n", std::nullopt, false},
      {"marker differs, same version", remote, 10, kAppVersion, std::string(64, 'f'), std::nullopt, true},
      {"marker of 63 characters: version decides", remote, 10, kAppVersion, remote.substr(0, 63), std::nullopt,
       false},
      {"override equal", remote, 10, "3.1.0", std::string(64, 'f'), remote_upper, false},
      {"override differs", remote, 10, kAppVersion, remote, std::string(64, 'f'), true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A cache for each row, so that a marker from one row cannot influence the next.
    const fs::path cache = tmp_ / ("mac-" + std::to_string(n++));
    K27SyncEngine engine = make_engine(cache, row.override_);
    // Written after the engine is built, so the marker has to be read during the pass.
    if (row.marker) write_file_bytes(cache / ".installed_mac_sha256", *row.marker);
    K27Manifest m = base_manifest();
    m.mac.sha256 = row.sha;
    m.mac.bytes = row.bytes;
    m.mac.version = row.version;
    serve(m);
    SyncStatus s = sync(engine);
    ASSERT_EQ(s.status, SyncState::Synced) << s.message.value_or("");
    EXPECT_EQ(s.app_update_available, row.expected);
    std::string lowered = row.sha;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    // The status gives the remote digest in lower case even when its length rules out an update,
    // as with 63 characters.
    EXPECT_EQ(s.remote_app_sha256, lowered);
    EXPECT_EQ(s.remote_app_version, row.version);
  }
}

// Overlapping passes over one cache stage the same path at the same time; each
// write gets a staging file of its own and every pass succeeds.
TEST_F(SyncPassTest, OverlappingPassesUseDistinctStagingFiles) {
  // The watch below needs an existing directory, so .tmp is created before a pass would do it.
  fs::create_directories(cache_ / ".tmp");
  // Non-blocking, so that the reading loop at the end stops once the queue is empty instead of
  // waiting for another event.
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  // Added before the passes start. Staging files are gone again when the passes end, so the queued
  // creation events are the only trace of their names.
  ASSERT_GE(::inotify_add_watch(inotify, (cache_ / ".tmp").c_str(), IN_CREATE), 0);

  const std::string content(256 * 1024, 'z');
  K27Manifest m = base_manifest();
  AssetEntry a = asset("web/big/model.bin", content);
  // Every pass has asked for the file before the first answer arrives.
  Route slow = Route::ok(content);
  slow.head_delay = 1s;
  site_.set_route(route_of(a), slow);
  m.web.assets.push_back(a);
  serve(m);

  constexpr int kPasses = 4;
  std::vector<std::future<SyncStatus>> passes;
  // Four passes share two worker threads, which works because a waiting coroutine does not occupy
  // its thread. All of them use the same engine_.
  for (int i = 0; i < kPasses; ++i) passes.push_back(pool_.spawn(engine_.sync_once()));
  // Waiting with a limit first turns a hung pass into a failure; calling get() directly would
  // block the test.
  for (auto& p : passes) ASSERT_EQ(p.wait_for(60s), std::future_status::ready);

  int updated = 0;
  for (auto& p : passes) {
    SyncStatus s = p.get();
    ASSERT_NE(s.status, SyncState::Offline) << s.message.value_or("");
    if (s.status == SyncState::Updated) ++updated;
  }
  // Every pass checked the cache before the file was there, so all four download it and report a
  // change.
  EXPECT_EQ(updated, kPasses);
  EXPECT_EQ(site_.request_count(route_of(a)), static_cast<size_t>(kPasses));

  // If two passes wrote to one name at the same time, the second open would find the file and
  // create nothing, leaving fewer than four names here.
  std::set<std::string> created;
  // The kernel writes inotify_event structures into the buffer, so it needs their alignment for
  // the cast below.
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t len = ::read(inotify, buf, sizeof buf);
    // An interrupted read is repeated; an empty queue also gives a negative result and ends the
    // loop.
    if (len < 0 && errno == EINTR) continue;
    if (len <= 0) break;
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if ((ev->mask & IN_CREATE) && ev->len > 0) created.insert(ev->name);
      // Events vary in size: ev->len covers the name and its padding, so the next event starts
      // after both.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(inotify);
  EXPECT_EQ(created.size(), static_cast<size_t>(kPasses));
  for (const std::string& name : created)
    EXPECT_TRUE(std::regex_match(name, std::regex("web_big_model\\.bin\\.[0-9]+\\.[0-9]+\\.tmp"))) << name;

  EXPECT_EQ(read_file_bytes(cache_ / "web/big/model.bin"), content);
  EXPECT_TRUE(list_names(cache_ / ".tmp").empty());
  auto saved = parse_manifest(read_file_bytes(cache_ / "manifest.json"));
  ASSERT_TRUE(saved.has_value());
  // The four saves also overlapped, and the file left at the end must still be one complete
  // manifest.
  EXPECT_EQ(*saved, m);
}

}  // namespace
