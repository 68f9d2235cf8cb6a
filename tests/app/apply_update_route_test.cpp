// POST /api/app/apply-update over a real loopback socket to the local server,
// against the content site, with real zip archives. The new bundle's
// executable is a small script, so the relaunch (a detached start of it)
// only records how it was started.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/shared_state.hpp"
#include "server/transport.hpp"
#include "support/content_site.hpp"
#include "support/env_guard.hpp"
#include "support/io_pool.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "support/update_fixture.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/manifest.hpp"
#include "tiv_k27_core/self_update.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tiv_k27_app::server::SharedAppState;
using tiv_k27_core::manifest::K27Manifest;
using tiv_k27_core::manifest::sha256_bytes;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_core::sync::SyncStatus;
using tiv_k27_test::ContentSite;
using tiv_k27_test::EnvGuard;
using tiv_k27_test::IoPool;
using tiv_k27_test::kBundleName;
using tiv_k27_test::kZipPath;
using tiv_k27_test::list_dir;
using tiv_k27_test::package_manifest;
using tiv_k27_test::read_file_bytes;
using tiv_k27_test::Route;
using tiv_k27_test::TempDir;
using tiv_k27_test::wait_until;
using tiv_k27_test::write_file_bytes;
using tiv_k27_test::zip_directory;

constexpr const char* kManifestPath = "/k27/manifest.json";
// Compared as raw bytes inside whole response bodies, so the accented letters must arrive as plain
// UTF-8 and not as JSON escapes.
constexpr const char* kMessage = "App mise à jour vers 3.1.0 (backup R5 conservé)";

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// One request on a fresh connection to the local server, bounded in time.
HttpAnswer send_to_server(unsigned short port, const std::string& method, const std::string& target) {
  // A missing content-type header becomes an empty string, so a test sees it as a failed
  // comparison and not as an exception.
  const auto res = tiv_k27_test::http_request(port, method, target, {{"connection", "close"}}, {}, 60s);
  return HttpAnswer{res.status, res.header("content-type").value_or(""), res.body};
}

HttpAnswer post_apply_update(unsigned short port) {
  return send_to_server(port, "POST", "/api/app/apply-update");
}

// Plain substring match, with lines returned in log order. A needle such as
// "event":"app_self_update" has to be spelled exactly as the log writes it, with its quotes and no
// space after the colon.
std::vector<std::string> log_lines_with(const fs::path& log, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(read_file_bytes(log));
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// Gives each test its own home, cache, log, installed bundle and content site. A test calls
// serve_package() first, because that fills zip_ and digest_, and then start_server(), which sets
// port_; only after that can requests be sent.
class ApplyUpdateRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.point_home_at(tmp_ / "home");
    cache_ = tmp_ / "support" / "cache";
    log_ = tmp_ / "logs" / "sync.log";
    installed_ = tmp_ / "Applications" / kBundleName;
    // The text "old build" identifies the original bundle: found in a backup it shows the old
    // program was kept, and found at the installed path it shows a failed update replaced nothing.
    write_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app", "old build");
  }

  // Builds the engine and the state over `manifest_url` and starts the server.
  void start_server(const std::string& manifest_url) {
    auto engine = K27SyncEngine::new_(pool_.executor(), manifest_url, cache_, std::nullopt, "3.0.0-k27.1", std::nullopt);
    // A failed ASSERT_ returns from this helper only. The test body then carries on with port_
    // still 0, so the first failure reported is the one to read.
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    auto proxy = tiv_k27_app::server::make_proxy_client(pool_.executor(), "3.0.0-k27.1");
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
    SyncStatus initial;
    initial.message = "initialisation";
    // The engine is moved into the shared state, so the local `engine` must not be used after this
    // line.
    state_ = std::make_shared<SharedAppState>(std::move(*engine), log_, installed_, initial, *proxy);
    auto bound = pool_.run(tiv_k27_app::server::start_asset_server(state_, std::nullopt));
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    // The port is read back from the bound endpoint, so tests have to use port_ and cannot assume
    // a fixed number.
    port_ = bound->port();
  }

  // A zip whose bundle's executable records its own path and arguments.
  std::string make_recording_bundle_zip() {
    // The counter gives every call its own directory and archive: the first uses stage0 and
    // stage0.zip, the next stage1 and stage1.zip, so files of one package never end up in another.
    const fs::path stage = tmp_ / "scratch" / ("stage" + std::to_string(stages_++));
    const fs::path exe = stage / kBundleName / "Contents" / "MacOS" / "tiv-yacht-k27-app";
    // The script prints its own path and then each argument, one per line, into relaunch.tmp and
    // renames that to "relaunched". Because the rename comes last, a test that sees "relaunched"
    // can read it at once without catching a half-written file.
    write_file_bytes(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + (tmp_ / "relaunch.tmp").string() +
                              "\"\nmv \"" + (tmp_ / "relaunch.tmp").string() + "\" \"" + relaunched().string() +
                              "\"\n");
    // Mode 0744: the owner's execute bit is what lets the script be started as a program.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    write_file_bytes(stage / kBundleName / "Contents" / "Info.plist", "<plist/>");
    return zip_directory(stage, tmp_ / "scratch" / (stage.filename().string() + ".zip"));
  }

  // Serves a recording bundle and the manifest that names it.
  K27Manifest serve_package() {
    // The order matters: the digest and the size in the manifest are computed from the very bytes
    // the site serves. Both are kept in members or in the returned manifest, so tests can build
    // expected answers or derive a faulty manifest from a good one.
    zip_ = make_recording_bundle_zip();
    digest_ = sha256_bytes(zip_);
    site_.set_route(kZipPath, Route::ok(zip_, "application/zip"));
    K27Manifest m = package_manifest(site_.url(kZipPath), digest_, zip_.size());
    serve_manifest(m);
    return m;
  }

  // Replaces the manifest route only and may be called while the server runs; the next update
  // request then works from the new manifest.
  void serve_manifest(const K27Manifest& m) {
    site_.set_route(kManifestPath, Route::ok(tiv_k27_core::manifest::manifest_to_text(m), "application/json"));
  }

  fs::path relaunched() const { return tmp_ / "relaunched"; }
  // Backups are expected beside the cache directory, not inside it. The fixture never creates this
  // directory, so its absence shows that no backup was made.
  fs::path backups() const { return tmp_ / "support" / "backups"; }

  // Members are destroyed in reverse order of declaration: state_ is released while pool_ still
  // exists, and the site, the temporary directory and the environment guard outlast both. Keep
  // this order when adding members.
  EnvGuard env_;
  TempDir tmp_{"k27-apply-route"};
  ContentSite site_;
  IoPool pool_{4};
  fs::path cache_, log_, installed_;
  std::shared_ptr<SharedAppState> state_;
  unsigned short port_ = 0;
  int stages_ = 0;
  std::string zip_, digest_;
};

TEST_F(ApplyUpdateRouteTest, InstallsLogsAnswersAndIsNoLongerOffered) {
  serve_package();
  start_server(site_.url(kManifestPath));

  HttpAnswer answer = post_apply_update(port_);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");

  // The backup name contains the time of the update and can't be known beforehand, so it is read
  // from disk and then used to build the expected answer.
  auto backed = list_dir(backups());
  ASSERT_EQ(backed.size(), 1u);
  EXPECT_TRUE(std::regex_match(backed[0].filename().string(),
                               std::regex(R"(TIV Zadaz K27\.app\.bak-\d{8}T\d{6}Z-autoupdate)")))
      << backed[0];
  // Comparing the whole text also fixes the order of the keys, which a comparison of parsed JSON
  // would not notice.
  EXPECT_EQ(answer.body, "{\"ok\":true,\"backup_path\":\"" + backed[0].string() +
                             "\",\"new_version\":\"3.1.0\",\"sha256\":\"" + digest_ + "\",\"message\":\"" + kMessage +
                             "\"}");
  EXPECT_EQ(read_file_bytes(backed[0] / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
  // A sync pass compares this marker with the manifest's digest to decide whether an update is
  // offered, which the end of this test relies on.
  EXPECT_EQ(read_file_bytes(cache_ / ".installed_mac_sha256"), digest_ + "\n");

  auto lines = log_lines_with(log_, "\"event\":\"app_self_update\"");
  ASSERT_EQ(lines.size(), 1u);
  // The fraction of the timestamp may be absent or have 3, 6 or 9 digits; the offset is always
  // written as +00:00.
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex("\\{\"ts\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?"
                                          "\\+00:00\",\"event\":\"app_self_update\",\"ok\":true,\"version\":\"3\\.1\\.0\","
                                          "\"sha256\":\"" +
                                          digest_ + "\"\\}")))
      << lines[0];

  // The new bundle's program was started, detached, with no argument.
  ASSERT_TRUE(wait_until([&] { return fs::exists(relaunched()); }, 20s));
  // A single line means no arguments were passed, and its path shows that the installed copy was
  // started, not the one extracted in the work directory.
  EXPECT_EQ(read_file_bytes(relaunched()),
            (installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app").string() + "\n");

  // The next pass reports no update for the same package.
  HttpAnswer pass = send_to_server(port_, "POST", "/api/sync/now");
  ASSERT_EQ(pass.status, 200u) << pass.body;
  auto status = nlohmann::json::parse(pass.body);
  // The engine still reports 3.0.0-k27.1 while the package is 3.1.0, so comparing versions would
  // offer the update again. The installed marker takes precedence, and it equals the remote
  // digest.
  EXPECT_EQ(status["app_update_available"], false);
  EXPECT_EQ(status["remote_app_sha256"], digest_);
}

TEST_F(ApplyUpdateRouteTest, WithoutInstalledBundleTheAnswerHasNullBackup) {
  serve_package();
  // Only the bundle goes; the update has to create the installed path again without anything to
  // back up.
  fs::remove_all(installed_);
  start_server(site_.url(kManifestPath));
  HttpAnswer answer = post_apply_update(port_);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, "{\"ok\":true,\"backup_path\":null,\"new_version\":\"3.1.0\",\"sha256\":\"" + digest_ +
                             "\",\"message\":\"" + kMessage + "\"}");
  EXPECT_TRUE(fs::is_directory(installed_ / "Contents" / "MacOS"));
  EXPECT_FALSE(fs::exists(backups()));
}

// "%Y%m%dT%H%M%SZ" of a Unix time, as the backup names carry it.
std::string utc_stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The stamp takes 16 characters plus the terminator; time 0, for example, gives
  // 19700101T000000Z.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

TEST_F(ApplyUpdateRouteTest, TakenBackupAndWorkDirectoryNamesGetTheNextFreeNumber) {
  serve_package();
  start_server(site_.url(kManifestPath));
  // Whatever second the update runs in, its first backup name and its work
  // directory are already taken, and so is the "-2" backup name.
  const std::time_t now = std::time(nullptr);
  std::vector<fs::path> taken;
  // Covers 123 seconds, from two before now to 120 after, which is longer than the 60 seconds a
  // request may take. With two names per second this makes 246 taken backups.
  for (std::time_t t = now - 2; t <= now + 120; ++t) {
    for (const std::string suffix : {"", "-2"}) {
      const fs::path b = backups() / (std::string(kBundleName) + ".bak-" + utc_stamp(t) + suffix + "-autoupdate");
      write_file_bytes(b / "earlier", "earlier backup");
      taken.push_back(b);
    }
    // Work directories are named by Unix seconds. These stay empty, which later tells them apart
    // from the one the update really used.
    fs::create_directories(cache_ / ".tmp" / ("app_update_" + std::to_string(t)));
  }

  HttpAnswer answer = post_apply_update(port_);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const std::string backup = nlohmann::json::parse(answer.body).at("backup_path").get<std::string>();
  std::smatch m;
  // The plain name and "-2" are taken for every second in the range, so "-3" is the first free
  // one.
  ASSERT_TRUE(std::regex_match(backup, m, std::regex(R"(.*\.bak-(\d{8}T\d{6}Z)-3-autoupdate)"))) << backup;
  EXPECT_EQ(fs::path(backup).parent_path(), backups());
  EXPECT_EQ(read_file_bytes(fs::path(backup) / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
  // The earlier backups are untouched: nothing was moved into them.
  for (const auto& b : taken) {
    // A move onto an existing directory could have put the bundle inside it; finding only the
    // "earlier" file rules that out.
    EXPECT_EQ(list_dir(b), std::vector<fs::path>{b / "earlier"}) << b;
  }
  EXPECT_EQ(list_dir(backups()).size(), taken.size() + 1);
  // The update worked in a directory of its own.
  std::vector<fs::path> numbered;
  // Only a directory that an update has unpacked into contains "extracted", so the pre-made empty
  // ones are skipped.
  for (const auto& d : list_dir(cache_ / ".tmp")) {
    if (fs::exists(d / "extracted")) numbered.push_back(d);
  }
  ASSERT_EQ(numbered.size(), 1u);
  EXPECT_TRUE(std::regex_match(numbered[0].filename().string(), std::regex(R"(app_update_\d+-2)"))) << numbered[0];
  EXPECT_TRUE(fs::exists(numbered[0] / tiv_k27_test::kZipName));
}

TEST_F(ApplyUpdateRouteTest, TwoUpdatesAtOnceReportTheBackupsTheyMade) {
  serve_package();
  start_server(site_.url(kManifestPath));
  auto first = std::async(std::launch::async, [&] { return post_apply_update(port_); });
  auto second = std::async(std::launch::async, [&] { return post_apply_update(port_); });
  // The future of std::async waits in its destructor, so even when this assertion fails the test
  // ends only after both requests have returned.
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  HttpAnswer a = first.get();
  HttpAnswer b = second.get();
  ASSERT_EQ(a.status, 200u) << a.body;
  ASSERT_EQ(b.status, 200u) << b.body;
  const std::string pa = nlohmann::json::parse(a.body).at("backup_path").get<std::string>();
  const std::string pb = nlohmann::json::parse(b.body).at("backup_path").get<std::string>();
  // Both updates can fall within the same second, where the time stamp alone would give them the
  // same backup name.
  EXPECT_NE(pa, pb);
  // Each named backup holds a whole bundle directly, none inside another.
  for (const auto& p : {pa, pb}) {
    // The update that runs second backs up the bundle the first one installed, so both backups
    // contain a program, though only one of them is the old build.
    EXPECT_TRUE(fs::exists(fs::path(p) / "Contents" / "MacOS" / "tiv-yacht-k27-app")) << p;
    EXPECT_FALSE(fs::exists(fs::path(p) / kBundleName)) << p;
  }
  EXPECT_EQ(list_dir(backups()).size(), 2u);
}

TEST_F(ApplyUpdateRouteTest, ManifestFailureAnswers502AndRunsNoStep) {
  serve_package();
  start_server(site_.url(kManifestPath));

  // The server is already running, so the failure meets the manifest fetch made by the update
  // request itself.
  site_.set_route(kManifestPath, Route::with_status(404, "no manifest"));
  HttpAnswer not_found = post_apply_update(port_);
  EXPECT_EQ(not_found.status, 502u);
  EXPECT_EQ(not_found.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(not_found.body, "{\"error\":\"manifest HTTP 404 Not Found\",\"ok\":false}");

  // The connection is dropped before any status line, so the 200 and the body set here never reach
  // the client and the fetch fails in transport.
  site_.set_route(kManifestPath, Route{.status = 200, .body = "{}", .drop_before_head = true});
  HttpAnswer unreachable = post_apply_update(port_);
  EXPECT_EQ(unreachable.status, 502u);
  auto body = nlohmann::json::parse(unreachable.body);
  EXPECT_EQ(body["ok"], false);
  // Only the start is compared, because the value after "?t=" and the transport error's wording
  // vary.
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("GET " + site_.url(kManifestPath) + "?t="))
      << unreachable.body;

  EXPECT_EQ(site_.request_count(kZipPath), 0u);
  // Even the staging directory is missing, which shows that the request ended before the update
  // began any work on disk.
  EXPECT_FALSE(fs::exists(cache_ / ".tmp"));
  EXPECT_TRUE(log_lines_with(log_, "app_self_update").empty());
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
}

TEST_F(ApplyUpdateRouteTest, UpdateFailuresAnswer500WithTheirText) {
  const K27Manifest good = serve_package();
  start_server(site_.url(kManifestPath));

  const fs::path nobundle_stage = tmp_ / "scratch" / "nobundle";
  write_file_bytes(nobundle_stage / "Payload" / "readme.txt", "no bundle here");
  const std::string nobundle_zip = zip_directory(nobundle_stage, tmp_ / "scratch" / "nobundle.zip");
  site_.set_route("/pkg/nobundle.zip", Route::ok(nobundle_zip));
  site_.set_route("/pkg/missing.zip", Route::with_status(404, "missing"));

  struct Case {
    std::string label;
    K27Manifest manifest;
    std::string error;
  };
  std::vector<Case> cases;
  {
    K27Manifest m = good;
    // One character short of the 64 a SHA-256 digest has in hexadecimal; the next case is one too
    // long.
    m.mac.sha256.pop_back();
    cases.push_back({"63 digest characters", m, "manifest mac package metadata incomplete"});
  }
  {
    K27Manifest m = good;
    m.mac.sha256 += "0";
    cases.push_back({"65 digest characters", m, "manifest mac package metadata incomplete"});
  }
  {
    K27Manifest m = good;
    m.mac.url.clear();
    cases.push_back({"empty url", m, "manifest mac package metadata incomplete"});
  }
  {
    K27Manifest m = good;
    m.mac.filename = "sub/pkg.zip";
    cases.push_back({"filename with slash", m, "manifest mac package metadata incomplete"});
  }
  {
    K27Manifest m = good;
    m.mac.url = site_.url("/pkg/missing.zip");
    cases.push_back({"zip 404", m, "download mac zip HTTP 404 Not Found"});
  }
  {
    K27Manifest m = good;
    // The length is right, so the metadata check passes and the package is downloaded; only the
    // comparison with the real digest fails.
    m.mac.sha256 = std::string(64, 'f');
    cases.push_back({"digest mismatch", m, "mac zip SHA256 mismatch: expected " + std::string(64, 'f') + ", got " + digest_});
  }
  {
    K27Manifest m = good;
    m.mac.url = site_.url("/pkg/nobundle.zip");
    // The digest has to match this archive, or the case would stop at the mismatch and never reach
    // the search for a bundle.
    m.mac.sha256 = sha256_bytes(nobundle_zip);
    cases.push_back({"no bundle", m, "no .app bundle found inside mac update archive"});
  }
  {
    site_.set_route("/pkg/endless.zip", Route::endless_body());
    K27Manifest m = good;
    // The declared size is still that of the good package. The download must stop once the body
    // exceeds it, since waiting for this body to end would never finish.
    m.mac.url = site_.url("/pkg/endless.zip");
    cases.push_back({"endless zip", m,
                     "mac zip body exceeds the " + std::to_string(m.mac.bytes) + " bytes the manifest declares"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    serve_manifest(c.manifest);
    HttpAnswer answer = post_apply_update(port_);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    // nlohmann::json sorts object keys and dumps without spaces, which gives "error" before "ok"
    // as in the expected answer.
    EXPECT_EQ(answer.body, nlohmann::json({{"error", c.error}, {"ok", false}}).dump());
    EXPECT_TRUE(answer.body.starts_with("{\"error\":\"")) << answer.body;
  }
  EXPECT_EQ(site_.request_count(kZipPath), 1u);  // only the digest-mismatch case fetched it
  EXPECT_TRUE(log_lines_with(log_, "app_self_update").empty());
  // Checked once after the loop: a backup or marker left by any one of the cases would still be
  // there.
  EXPECT_FALSE(fs::exists(backups()));
  EXPECT_FALSE(fs::exists(cache_ / ".installed_mac_sha256"));
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
}

TEST_F(ApplyUpdateRouteTest, ConcurrentRequestsAreSerialised) {
  serve_package();
  Route slow = Route::ok(zip_, "application/zip");
  // The site sends 10 bytes and then pauses for 2.5 seconds, which holds the first update in its
  // download long enough for the checks below.
  slow.stall_after_bytes = 10;
  slow.stall_for = 2500ms;
  site_.set_route(kZipPath, slow);
  start_server(site_.url(kManifestPath));

  auto first = std::async(std::launch::async, [&] { return post_apply_update(port_); });
  auto second = std::async(std::launch::async, [&] { return post_apply_update(port_); });

  // Both requests have fetched the manifest; while the first download stalls,
  // the second update waits for its turn and downloads nothing.
  ASSERT_TRUE(wait_until([&] { return site_.request_count(kManifestPath) == 2 && site_.request_count(kZipPath) >= 1; },
                         20s));
  // Passes only if the full 700 ms go by without a second download. That window has to stay well
  // below the 2.5 second stall, or the first update could finish and let the second one start.
  EXPECT_FALSE(wait_until([&] { return site_.request_count(kZipPath) >= 2; }, 700ms));
  EXPECT_EQ(first.wait_for(0s) == std::future_status::ready || second.wait_for(0s) == std::future_status::ready,
            false);

  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  HttpAnswer a = first.get();
  HttpAnswer b = second.get();
  EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(b.status, 200u) << b.body;
  // Waiting does not cancel the second update: on its turn it downloads and installs the same
  // package again, hence two downloads, two log lines and two backups.
  EXPECT_EQ(site_.request_count(kZipPath), 2u);
  EXPECT_EQ(log_lines_with(log_, "\"event\":\"app_self_update\"").size(), 2u);
  EXPECT_EQ(list_dir(backups()).size(), 2u);
}

}  // namespace
