// Tests of the self-update steps against the local content site, with real zip
// archives, the real unzip and mv commands and a relaunch that only records.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/content_site.hpp"
#include "support/env_guard.hpp"
#include "support/io_pool.hpp"
#include "support/temp_dir.hpp"
#include "support/update_fixture.hpp"
#include "tiv_k27_core/datetime.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/manifest.hpp"
#include "tiv_k27_core/self_update.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tiv_k27_core::Result;
using tiv_k27_core::UtcDateTime;
using tiv_k27_core::manifest::K27Manifest;
using tiv_k27_core::manifest::sha256_bytes;
using tiv_k27_core::sync::AppUpdateResult;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_core::sync::PlatformCommands;
using tiv_k27_core::sync::ProcessExit;
using tiv_k27_core::sync::UpdaterOptions;
using tiv_k27_test::ContentSite;
using tiv_k27_test::EnvGuard;
using tiv_k27_test::IoPool;
using tiv_k27_test::kBundleName;
using tiv_k27_test::kZipName;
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

// A zip holding "<bundle>/Contents/MacOS/tiv-yacht-k27-app" with `content`,
// plus a readme beside the bundle.
std::string make_bundle_zip(const fs::path& scratch, const std::string& content, const std::string& bundle = kBundleName) {
  // Each call gets a stage directory of its own (stage0, stage1 and so on), so files from an
  // earlier package in the same scratch directory cannot end up in the new archive. The zip is
  // written beside the stage and not inside it, which keeps it out of its own content.
  static std::atomic<int> counter{0};
  const fs::path stage = scratch / ("stage" + std::to_string(counter++));
  write_file_bytes(stage / bundle / "Contents" / "MacOS" / "tiv-yacht-k27-app", content);
  write_file_bytes(stage / bundle / "Contents" / "Info.plist", "<plist/>");
  write_file_bytes(stage / "README.txt", "release notes");
  return zip_directory(stage, scratch / (stage.filename().string() + ".zip"));
}

// Records relaunch calls in place of starting anything. The callback may run on a pool thread
// while the test thread reads, hence the lock, and get returns a copy so that callers hold no
// reference into the guarded vector.
struct RelaunchLog {
  std::mutex mutex;
  std::vector<fs::path> calls;
  void add(const fs::path& p) {
    std::lock_guard lock(mutex);
    calls.push_back(p);
  }
  std::vector<fs::path> get() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Gives each test a temporary home, an installed bundle containing "old build", a content site and
// an engine whose cache is support/cache. A typical test calls serve_package, changes the
// manifest, the route or the options, runs update, and then inspects the bundle, the backups, the
// work directories and the marker.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.point_home_at(tmp_ / "home");
    cache_ = tmp_ / "support" / "cache";
    apps_ = tmp_ / "Applications";
    installed_ = apps_ / kBundleName;
    fs::create_directories(apps_);
    write_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app", "old build");
    auto engine = K27SyncEngine::new_(pool_.executor(), site_.url(kManifestPath), cache_, std::nullopt,
                                      "3.0.0-k27.1", std::nullopt);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an engine that
    // was never built.
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    engine_ = std::move(*engine);
  }

  // Stops the pool while the other members still exist. pool_ is declared first and so destroyed
  // last, after the site, the log and the engine that coroutines and callbacks use.
  void TearDown() override { pool_.stop(); }

  // Blocks the test thread until the coroutine ends, with a limit of 60 seconds. The awaitable is
  // move-only, hence the std::move.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return pool_.run(std::move(aw), 60s);
  }

  // Serves a fresh bundle zip and the manifest that names it.
  K27Manifest serve_package(const std::string& content, const std::string& version = "3.1.0") {
    zip_bytes_ = make_bundle_zip(tmp_ / "scratch", content);
    // Digest and size are taken from the very bytes the site serves, so the manifest is consistent
    // by construction. Tests for bad downloads change the route or the digest afterwards. Both
    // values stay in members for later comparison.
    digest_ = sha256_bytes(zip_bytes_);
    site_.set_route(kZipPath, Route::ok(zip_bytes_, "application/zip"));
    K27Manifest m = package_manifest(site_.url(kZipPath), digest_, zip_bytes_.size(), version);
    // The manifest is served as well as returned: sync_once fetches it over HTTP, while
    // apply_mac_update takes the object directly.
    site_.set_route(kManifestPath, Route::ok(tiv_k27_core::manifest::manifest_to_text(m), "application/json"));
    return m;
  }

  // Replaces only the relaunch; the other commands keep their defaults, so bundles are really
  // unpacked and moved. Tests that need a failing step overwrite that single command.
  UpdaterOptions options() {
    UpdaterOptions o;
    o.total_timeout = 20s;
    o.commands.relaunch = [this](const fs::path& p) { relaunches_.add(p); };
    return o;
  }

  // installed_ is read at the time of the call, so a test can point it elsewhere before updating.
  Result<AppUpdateResult> update(const K27Manifest& m, UpdaterOptions o, bool relaunch = true) {
    return run(tiv_k27_core::sync::apply_mac_update(engine_, m, installed_, relaunch, std::move(o)));
  }

  // Backups sit beside the cache directory, not inside it.
  fs::path backups() const { return tmp_ / "support" / "backups"; }
  std::vector<fs::path> work_dirs() const { return list_dir(cache_ / ".tmp"); }

  IoPool pool_{1};
  EnvGuard env_;
  TempDir tmp_{"k27-self-update"};
  ContentSite site_;
  fs::path cache_, apps_, installed_;
  K27SyncEngine engine_;
  RelaunchLog relaunches_;
  std::string zip_bytes_, digest_;
};

TEST_F(SelfUpdateTest, InstallsPackageBacksUpAndWritesMarker) {
  K27Manifest m = serve_package("new build 3.1.0");
  // A pass before the update establishes the starting point: with no marker written yet, the
  // served package counts as new.
  auto before = run(engine_.sync_once());
  EXPECT_TRUE(before.app_update_available);

  auto result = update(m, options());
  ASSERT_TRUE(result.has_value()) << result.error().message;

  // Backup beside the cache directory, named after the installed bundle and the UTC stamp.
  auto backed = list_dir(backups());
  ASSERT_EQ(backed.size(), 1u);
  const std::string name = backed[0].filename().string();
  std::smatch match;
  // The stamp has eight digits for the date and six for the time, as in 20261221T041500Z. The
  // whole name has to match, so the suffix is checked too.
  ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(TIV Zadaz K27\.app\.bak-(\d{8}T\d{6}Z)-autoupdate)"))) << name;
  EXPECT_EQ(read_file_bytes(backed[0] / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
  ASSERT_TRUE(result->backup_path.has_value());
  EXPECT_EQ(*result->backup_path, backed[0].string());

  // The new bundle is in place; the marker holds the digest.
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "new build 3.1.0");
  // The marker is the lower-case digest plus a newline. The sync pass at the end of this test
  // depends on it.
  EXPECT_EQ(read_file_bytes(cache_ / ".installed_mac_sha256"), digest_ + "\n");
  EXPECT_EQ(relaunches_.get(), std::vector<fs::path>{installed_});

  // Work directory: the archive and the unpacked tree stay.
  auto work = work_dirs();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(std::regex_match(work[0].filename().string(), std::regex(R"(app_update_\d+)")));
  EXPECT_EQ(read_file_bytes(work[0] / kZipName), zip_bytes_);
  EXPECT_EQ(read_file_bytes(work[0] / "extracted" / "README.txt"), "release notes");
  // The bundle was moved out of the unpacked tree, not copied, while the readme beside it stays
  // behind.
  EXPECT_FALSE(fs::exists(work[0] / "extracted" / kBundleName));

  // The download was the package URL as is, with the updater's User-Agent.
  auto reqs = site_.requests_for(kZipPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, kZipPath);
  EXPECT_EQ(reqs[0].header("user-agent"), "TIV-Zadaz-K27-Updater/3.0");
  // The header must be absent altogether, not merely empty.
  EXPECT_FALSE(reqs[0].header("x-tiv-owner-sync").has_value());

  EXPECT_EQ(result->to_json(), "{\"ok\":true,\"backup_path\":\"" + backed[0].string() +
                                   "\",\"new_version\":\"3.1.0\",\"sha256\":\"" + digest_ +
                                   "\",\"message\":\"App mise à jour vers 3.1.0 (backup R5 conservé)\"}");

  // The next pass no longer offers the same package.
  auto after = run(engine_.sync_once());
  // The served manifest has not changed since the first pass; only the installed state has, so the
  // changed answer comes from the update.
  EXPECT_FALSE(after.app_update_available);
  EXPECT_EQ(after.remote_app_sha256, digest_);
}

TEST_F(SelfUpdateTest, WithoutInstalledBundleNothingIsBackedUp) {
  K27Manifest m = serve_package("fresh");
  // With nothing at the installed path the backup step is skipped completely: not even the backups
  // directory is created, and the path in the result is null instead of an empty string.
  fs::remove_all(installed_);
  auto result = update(m, options());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(result->backup_path.has_value());
  EXPECT_FALSE(fs::exists(backups()));
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "fresh");
  EXPECT_EQ(result->to_json(), "{\"ok\":true,\"backup_path\":null,\"new_version\":\"3.1.0\",\"sha256\":\"" + digest_ +
                                   "\",\"message\":\"App mise à jour vers 3.1.0 (backup R5 conservé)\"}");
}

TEST_F(SelfUpdateTest, MissingParentOfInstalledPathFailsTheSwap) {
  K27Manifest m = serve_package("fresh");
  // The parent directory does not exist and is not created by the update, so the move into place
  // is the step that fails. There is no old bundle here, hence nothing to back up or restore.
  installed_ = tmp_ / "nowhere" / kBundleName;
  auto result = update(m, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "failed to swap new .app into " + installed_.string());
  EXPECT_TRUE(relaunches_.get().empty());
  // The marker is written only after a successful swap; otherwise the next pass would take the
  // package for installed.
  EXPECT_FALSE(fs::exists(cache_ / ".installed_mac_sha256"));
}

TEST_F(SelfUpdateTest, UpperCaseManifestDigestMatches) {
  K27Manifest m = serve_package("upper");
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (auto& c : m.mac.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto result = update(m, options());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The comparison ignores case, but the result and the marker carry the computed lower-case
  // digest, not the manifest's spelling.
  EXPECT_EQ(result->sha256, digest_);
  EXPECT_EQ(read_file_bytes(cache_ / ".installed_mac_sha256"), digest_ + "\n");
}

TEST_F(SelfUpdateTest, IncompletePackageMetadataDownloadsNothing) {
  K27Manifest good = serve_package("x");
  struct Case {
    const char* label;
    // A plain function pointer is enough, since lambdas without captures convert to one.
    void (*edit)(K27Manifest&);
  };
  // A SHA-256 digest has 64 hex digits, so 63 and 65 are the nearest wrong lengths. A filename
  // with a slash, or one of the names "." and "..", would not denote a plain file directly inside
  // the work directory.
  const Case cases[] = {
      {"63 digits", [](K27Manifest& m) { m.mac.sha256.pop_back(); }},
      {"65 digits", [](K27Manifest& m) { m.mac.sha256 += "a"; }},
      {"empty url", [](K27Manifest& m) { m.mac.url.clear(); }},
      {"empty filename", [](K27Manifest& m) { m.mac.filename.clear(); }},
      {"filename with slash", [](K27Manifest& m) { m.mac.filename = "../evil.zip"; }},
      {"filename with inner slash", [](K27Manifest& m) { m.mac.filename = "a/b.zip"; }},
      {"filename dot", [](K27Manifest& m) { m.mac.filename = "."; }},
      {"filename dot dot", [](K27Manifest& m) { m.mac.filename = ".."; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case edits a fresh copy, so exactly one field is wrong at a time.
    K27Manifest m = good;
    c.edit(m);
    auto result = update(m, options());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "manifest mac package metadata incomplete");
  }
  // The metadata check comes before everything else: there is no request, and not even the .tmp
  // directory that holds the work directories.
  EXPECT_EQ(site_.request_count(kZipPath), 0u);
  EXPECT_FALSE(fs::exists(cache_ / ".tmp"));
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
}

TEST_F(SelfUpdateTest, ZipNotFoundReportsStatus) {
  K27Manifest m = serve_package("x");
  site_.set_route(kZipPath, Route::with_status(404, "gone"));
  auto result = update(m, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "download mac zip HTTP 404 Not Found");
  auto work = work_dirs();
  // The work directory is created before the download, so it remains after an HTTP error, but
  // without any archive in it.
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(list_dir(work[0]).empty());
}

TEST_F(SelfUpdateTest, UnreachableZipGivesClientText) {
  K27Manifest m = serve_package("x");
  // The connection is dropped before a response head is sent, so there is no status to report. The
  // wording comes from the HTTP client, which is why the test asks only for some text.
  site_.set_route(kZipPath, Route{.status = 200, .body = zip_bytes_, .drop_before_head = true});
  auto result = update(m, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_TRUE(relaunches_.get().empty());
}

TEST_F(SelfUpdateTest, StalledDownloadEndsAtTheWholeRequestLimit) {
  K27Manifest m = serve_package("x");
  Route stalled = Route::ok(zip_bytes_);
  // Five bytes arrive and then nothing for 30 seconds. With the limit at 400 ms, ending within 15
  // seconds shows that the limit cut the request short and not the end of the stall; the wide
  // margin allows for slow machines.
  stalled.stall_after_bytes = 5;
  stalled.stall_for = 30s;
  site_.set_route(kZipPath, stalled);
  UpdaterOptions o = options();
  o.total_timeout = 400ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto result = update(m, o);
  ASSERT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_FALSE(result.error().message.empty());
  // A cut-off download has to surface as a transfer error; the partial body must not get as far as
  // the digest comparison.
  EXPECT_EQ(result.error().message.find("SHA256"), std::string::npos);
  auto work = work_dirs();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(list_dir(work[0]).empty());
}

TEST_F(SelfUpdateTest, ZipIsHeldToTheDeclaredBytes) {
  K27Manifest m = serve_package("x");
  const std::string expected =
      "mac zip body exceeds the " + std::to_string(zip_bytes_.size()) + " bytes the manifest declares";
  // One byte over the declared size is the tightest failing case; a body of exactly that size is
  // what the successful tests download. The endless body shows that the transfer is stopped while
  // it runs and not measured at its end.
  Route one_over = Route::ok(zip_bytes_ + "!");
  for (const Route& r : {Route::endless_body(), one_over}) {
    site_.set_route(kZipPath, r);
    auto result = update(m, options());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, expected);
  }
  EXPECT_TRUE(relaunches_.get().empty());
  for (const fs::path& work : work_dirs()) EXPECT_TRUE(list_dir(work).empty()) << work;
}

TEST_F(SelfUpdateTest, DigestMismatchLeavesOnlyTheEmptyWorkDirectory) {
  K27Manifest m = serve_package("x");
  // 64 valid hex digits pass the metadata check, so the failure can only come from comparing the
  // digest after the download.
  const std::string wrong = std::string(64, 'b');
  m.mac.sha256 = wrong;
  auto result = update(m, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "mac zip SHA256 mismatch: expected " + wrong + ", got " + digest_);
  auto work = work_dirs();
  ASSERT_EQ(work.size(), 1u);
  // An archive that does not match is deleted, unlike one that matches but cannot be used, as the
  // test after this one shows.
  EXPECT_TRUE(list_dir(work[0]).empty());
  // The digest is checked before the installed bundle is touched, so no backup exists at this
  // point.
  EXPECT_FALSE(fs::exists(backups()));
  EXPECT_FALSE(fs::exists(cache_ / ".installed_mac_sha256"));
}

TEST_F(SelfUpdateTest, ArchiveWithoutBundleKeepsTheUnpackedTree) {
  const fs::path stage = tmp_ / "scratch" / "nobundle";
  write_file_bytes(stage / "Payload" / "tiv-yacht-k27-app", "binary");
  // Inner.app sits one level down. Only a bundle at the top of the unpacked tree is accepted, so
  // this archive counts as having none.
  write_file_bytes(stage / "Nested" / "Inner.app" / "Contents" / "Info.plist", "deep bundles do not count");
  const std::string zip = zip_directory(stage, tmp_ / "scratch" / "nobundle.zip");
  site_.set_route(kZipPath, Route::ok(zip));
  K27Manifest m = package_manifest(site_.url(kZipPath), sha256_bytes(zip), zip.size());
  auto result = update(m, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "no .app bundle found inside mac update archive");
  auto work = work_dirs();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(read_file_bytes(work[0] / "extracted" / "Payload" / "tiv-yacht-k27-app"), "binary");
  // After a matching digest the archive and the unpacked files are kept even though the update
  // fails.
  EXPECT_EQ(read_file_bytes(work[0] / kZipName), zip);
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
}

TEST_F(SelfUpdateTest, CorruptArchiveFailsTheUnpack) {
  const std::string junk = "this is not a zip archive";
  site_.set_route(kZipPath, Route::ok(junk));
  // Size and digest are those of the junk itself, so the download checks pass and the unpack
  // command is the first to notice.
  K27Manifest m = package_manifest(site_.url(kZipPath), sha256_bytes(junk), junk.size());
  auto result = update(m, options());
  ASSERT_FALSE(result.has_value());
  // Only the prefix is fixed, as the exit code is chosen by the unpack tool; the check below
  // merely excludes 0, which would mean success.
  EXPECT_TRUE(result.error().message.starts_with("ditto extraction failed with exit status: "))
      << result.error().message;
  EXPECT_NE(result.error().message, "ditto extraction failed with exit status: 0");
}

TEST_F(SelfUpdateTest, UnpackCommandThatCannotStartGivesSystemText) {
  K27Manifest m = serve_package("x");
  UpdaterOptions o = options();
  // run_command returns an error, not an exit status, when the program cannot be started. The
  // update passes that error on unchanged, without the "extraction failed" prefix used for a
  // non-zero exit.
  o.commands.unpack = [](const fs::path&, const fs::path&) {
    return tiv_k27_core::sync::run_command({"/nonexistent/unpacker"});
  };
  auto result = update(m, o);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

TEST_F(SelfUpdateTest, FailedSwapMovesTheBackupBack) {
  K27Manifest m = serve_package("never installed");
  UpdaterOptions o = options();
  // The original command is copied out before it is replaced; a lambda that called o.commands.move
  // would end up calling itself.
  auto real_move = o.commands.move;
  // Shared ownership is needed because std::function copies its target whenever the options are
  // copied: with a plain captured vector the test would look at a different one from the callback.
  auto calls = std::make_shared<std::vector<std::pair<fs::path, fs::path>>>();
  o.commands.move = [real_move, calls](const fs::path& from, const fs::path& to) -> Result<ProcessExit> {
    calls->emplace_back(from, to);
    // A successful update with an old bundle moves twice: first installed to backup, then unpacked
    // to installed. Failing the second call without touching any file imitates an mv that exits
    // with 1, and a third call has to undo the first.
    if (calls->size() == 2) return ProcessExit{.exited = true, .code = 1};  // the swap
    return real_move(from, to);
  };
  auto result = update(m, o);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "failed to swap new .app into " + installed_.string());
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[0].first, installed_);
  EXPECT_EQ((*calls)[2].first, (*calls)[0].second);  // backup moved back
  EXPECT_EQ((*calls)[2].second, installed_);
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
  // The backup has gone back to its original place, so nothing is left here.
  EXPECT_TRUE(list_dir(backups()).empty());
  EXPECT_FALSE(fs::exists(cache_ / ".installed_mac_sha256"));
  EXPECT_TRUE(relaunches_.get().empty());
}

TEST_F(SelfUpdateTest, SwapCommandThatCannotStartAlsoMovesTheBackupBack) {
  K27Manifest m = serve_package("never installed");
  UpdaterOptions o = options();
  auto real_move = o.commands.move;
  auto count = std::make_shared<int>(0);
  o.commands.move = [real_move, count](const fs::path& from, const fs::path& to) -> Result<ProcessExit> {
    // Here the move returns an error where the previous test returned a non-zero exit. Both ways
    // of failing have to restore the old bundle, but this one reports the system text instead of
    // the swap message.
    if (++*count == 2) return tiv_k27_core::sync::run_command({"/nonexistent/mv"});
    return real_move(from, to);
  };
  auto result = update(m, o);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
  // Three calls again: backup, failed swap and restore.
  EXPECT_EQ(*count, 3);
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
}

TEST_F(SelfUpdateTest, FailedBackupMoveStopsBeforeTheSwap) {
  K27Manifest m = serve_package("x");
  UpdaterOptions o = options();
  auto count = std::make_shared<int>(0);
  o.commands.move = [count](const fs::path&, const fs::path&) -> Result<ProcessExit> {
    ++*count;
    // Ended by signal 9 and not by an exit, which must count as failure as well. The command moves
    // nothing, so the old bundle never leaves its place.
    return ProcessExit{.exited = false, .signal = 9};
  };
  auto result = update(m, o);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "R5 backup move failed for " + installed_.string());
  // A single call means that neither the swap nor a restore was attempted after the failed backup.
  EXPECT_EQ(*count, 1);
  // The directory is created before the move into it, so it exists even though the backup failed.
  EXPECT_TRUE(fs::is_directory(backups()));
}

TEST_F(SelfUpdateTest, MarkerWriteFailureIsReportedAfterTheSwap) {
  K27Manifest m = serve_package("new");
  // A directory at the marker's path makes writing that file fail while all earlier steps succeed.
  fs::create_directories(cache_ / ".installed_mac_sha256");
  auto result = update(m, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Is a directory (os error 21)");
  // The swap is not undone when the marker fails: the new bundle stays although the call reports
  // an error. The relaunch comes after the marker and so does not happen.
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "new");
  EXPECT_TRUE(relaunches_.get().empty());
}

TEST_F(SelfUpdateTest, RelaunchFlagFalseStartsNothing) {
  K27Manifest m = serve_package("new");
  auto result = update(m, options(), /*relaunch=*/false);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(relaunches_.get().empty());
}

TEST_F(SelfUpdateTest, TwoUpdatesInARowKeepTwoBackupsAndTwoWorkDirectories) {
  K27Manifest m = serve_package("same package");
  auto first = update(m, options());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto second_start = tiv_k27_core::unix_seconds_now();
  // Backup names carry a time stamp in whole seconds, so the second update waits for the next
  // second to get a name of its own.
  ASSERT_TRUE(wait_until([&] { return tiv_k27_core::unix_seconds_now() > second_start; }, 3s));
  auto second = update(m, options());
  ASSERT_TRUE(second.has_value()) << second.error().message;

  auto backed = list_dir(backups());
  ASSERT_EQ(backed.size(), 2u);
  // The fixed-width stamp makes name order equal to time order, so the first entry is expected to
  // be the original build and the second the bundle that the first update installed.
  EXPECT_EQ(read_file_bytes(backed[0] / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
  EXPECT_EQ(read_file_bytes(backed[1] / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "same package");
  EXPECT_EQ(*second->backup_path, backed[1].string());
  EXPECT_EQ(work_dirs().size(), 2u);
  EXPECT_EQ(relaunches_.get().size(), 2u);
}

TEST_F(SelfUpdateTest, ConcurrentUpdatesRunOneAfterTheOther) {
  K27Manifest m = serve_package("parallel");
  Route slow = Route::ok(zip_bytes_);
  // The delay keeps the first download open long enough for the second update to start beside it;
  // without it the two might follow one another by chance.
  slow.head_delay = 300ms;
  site_.set_route(kZipPath, slow);
  std::vector<std::size_t> downloads_seen_at_relaunch;
  std::mutex seen_mutex;
  UpdaterOptions o = options();
  o.commands.relaunch = [&](const fs::path&) {
    std::lock_guard lock(seen_mutex);
    // Each relaunch notes how many downloads have been requested so far. Run in turn, the updates
    // see 1 and then 2; if they overlapped, the first would already see 2.
    downloads_seen_at_relaunch.push_back(site_.request_count(kZipPath));
  };
  // spawn returns a future without waiting, so both updates are under way together; each receives
  // its own copy of the options.
  auto a = pool_.spawn(tiv_k27_core::sync::apply_mac_update(engine_, m, installed_, true, o));
  auto b = pool_.spawn(tiv_k27_core::sync::apply_mac_update(engine_, m, installed_, true, o));
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value()) << ra.error().message;
  ASSERT_TRUE(rb.has_value()) << rb.error().message;
  // The second download starts only after the first update has ended.
  EXPECT_EQ(downloads_seen_at_relaunch, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "parallel");
}

TEST_F(SelfUpdateTest, TrailingSeparatorsOfTheCacheDirectoryAreIgnored) {
  K27Manifest m = serve_package("slash");
  K27SyncEngine engine = engine_;
  // For std::filesystem the parent of "support/cache/" is "support/cache" itself. Unless the
  // separator is removed first, the backups would land inside the cache and not beside it.
  engine.cache_dir = cache_.string() + "/";
  auto result = run(tiv_k27_core::sync::apply_mac_update(engine, m, installed_, true, options()));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(list_dir(backups()).size(), 1u);
}

// --- result JSON and the log line ---

TEST(AppUpdateResultJson, NullBackupAndEscapedStrings) {
  // A default result already means ok with no backup; the test fills in only the strings.
  AppUpdateResult r;
  r.new_version = "3.2 \"beta\"";
  r.sha256 = std::string(64, 'c');
  r.message = "App mise à jour vers 3.2 \"beta\" (backup R5 conservé)";
  EXPECT_EQ(r.to_json(), "{\"ok\":true,\"backup_path\":null,\"new_version\":\"3.2 \\\"beta\\\"\",\"sha256\":\"" +
                             std::string(64, 'c') +
                             "\",\"message\":\"App mise à jour vers 3.2 \\\"beta\\\" (backup R5 conservé)\"}");
  // Adds a backslash to the path. Parsing the output back proves that the escaping is valid JSON
  // and restores the exact value.
  r.backup_path = "/a/b\\c/TIV Zadaz K27.app.bak-20261221T041500Z-autoupdate";
  auto parsed = nlohmann::json::parse(r.to_json());
  EXPECT_EQ(parsed["backup_path"], *r.backup_path);
}

TEST(AppSelfUpdateLogLine, TemplateWithOffsetTime) {
  AppUpdateResult r;
  r.new_version = "3.1.0";
  r.sha256 = std::string(64, 'd');
  // The log line writes the UTC offset as +00:00, in contrast to the Z used in the manifest.
  EXPECT_EQ(tiv_k27_core::sync::app_self_update_log_line(UtcDateTime{2026, 12, 21, 4, 15, 0, 0}, r),
            "{\"ts\":\"2026-12-21T04:15:00+00:00\",\"event\":\"app_self_update\",\"ok\":true,\"version\":\"3.1.0\","
            "\"sha256\":\"" +
                std::string(64, 'd') + "\"}");
  // 250000000 ns becomes .250. The first 38 characters are the opening 7, the 29 of the time and
  // the closing quote with its comma.
  EXPECT_EQ(tiv_k27_core::sync::app_self_update_log_line(UtcDateTime{2026, 12, 21, 4, 15, 0, 250000000}, r)
                .substr(0, 38),
            "{\"ts\":\"2026-12-21T04:15:00.250+00:00\",");
}

TEST(AppSelfUpdateLogLine, ValuesAreEscapedSoTheLineIsValidJson) {
  AppUpdateResult r;
  // A raw newline in a value would split the entry over two lines of the log, and a raw quote
  // would end the string early.
  r.new_version = "3.1\"\n";
  r.sha256 = std::string(64, 'e');
  const std::string line = tiv_k27_core::sync::app_self_update_log_line(tiv_k27_core::utc_now(), r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["version"], "3.1\"\n");
  EXPECT_EQ(parsed["event"], "app_self_update");
}

// --- child processes and the platform table ---

TEST(RunCommand, ReportsExitCodesSignalsAndStartFailures) {
  auto ok = tiv_k27_core::sync::run_command({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success());
  EXPECT_EQ(ok->describe(), "exit status: 0");

  auto three = tiv_k27_core::sync::run_command({"/bin/sh", "-c", "exit 3"});
  ASSERT_TRUE(three.has_value());
  EXPECT_FALSE(three->success());
  EXPECT_EQ(three->describe(), "exit status: 3");

  // The shell kills itself, so there is no exit code to report and the description names the
  // signal instead.
  auto killed = tiv_k27_core::sync::run_command({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->success());
  EXPECT_EQ(killed->describe(), "signal: 9 (SIGKILL)");

  // A program that cannot be started gives an error result, not an exit status such as the 127 a
  // shell would return.
  auto missing = tiv_k27_core::sync::run_command({"/nonexistent/tool", "arg"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(RunCommand, ArgumentsArePassedOneByOneWithoutAShell) {
  TempDir dir("k27-run");
  const fs::path out = dir / "args";
  // The first argument after the script becomes $0, here the output path, and the remaining four
  // become "$@". printf repeats its format for each, so every argument is followed by a bar:
  // "$HOME" arrives unexpanded, and the empty argument shows as the last, doubled bar.
  auto rc = tiv_k27_core::sync::run_command(
      {"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.native(), "a b", "$HOME", "; echo x", ""});
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(read_file_bytes(out), "a b|$HOME|; echo x||");
}

TEST(RunCommand, ChildSeesNoInheritedDescriptor) {
  TempDir dir("k27-run");
  int fd = ::open(dir.path().c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  // dup2 gives the copy no close-on-exec flag, so an ordinary exec would pass it on. The high
  // number 200 keeps it apart from descriptors the shell opens for itself.
  ASSERT_EQ(::dup2(fd, 200), 200);
  ::close(fd);
  const fs::path out = dir / "fds";
  // The shell looks for descriptor 200 in its own /proc entry. The cat that follows would wait for
  // input if it had inherited a terminal or an open pipe as stdin.
  auto rc = tiv_k27_core::sync::run_command(
      {"/bin/sh", "-c", "{ if [ -e /proc/$$/fd/200 ]; then echo leaked; else echo clean; fi; cat; echo end; } > \"$0\"",
       out.native()});
  ::close(200);
  ASSERT_TRUE(rc.has_value());
  EXPECT_TRUE(rc->success());
  // stdin is /dev/null: cat ends at once.
  EXPECT_EQ(read_file_bytes(out), "clean\nend\n");
}

TEST(BundleExecutable, PrefersTheProductNameThenTheFirstFile) {
  TempDir dir("k27-exe");
  const fs::path bundle = dir / "A.app";
  // A bundle that does not exist gives an empty result, not an error.
  EXPECT_FALSE(tiv_k27_core::sync::bundle_executable(bundle).has_value());
  write_file_bytes(bundle / "Contents" / "MacOS" / "zeta", "z");
  write_file_bytes(bundle / "Contents" / "MacOS" / "beta", "b");
  fs::create_directories(bundle / "Contents" / "MacOS" / "alpha.d");
  // beta wins over zeta although it was created later, so name order decides and not creation
  // order. alpha.d would sort first but is a directory and is passed over.
  EXPECT_EQ(tiv_k27_core::sync::bundle_executable(bundle), bundle / "Contents" / "MacOS" / "beta");
  write_file_bytes(bundle / "Contents" / "MacOS" / "tiv-yacht-k27-app", "main");
  EXPECT_EQ(tiv_k27_core::sync::bundle_executable(bundle), bundle / "Contents" / "MacOS" / "tiv-yacht-k27-app");
}

#if !defined(__APPLE__)
// The real relaunch of this platform: the bundle's executable is started in a
// session of its own, not waited for, and reaped once it ends.
TEST(PlatformRelaunch, StartsTheBundleExecutableDetachedAndReapsIt) {
  TempDir dir("k27-relaunch");
  const fs::path bundle = dir / kBundleName;
  const fs::path exe = bundle / "Contents" / "MacOS" / "tiv-yacht-k27-app";
  const fs::path started = dir / "started";
  const fs::path go = dir / "go";
  // The script writes its pid under another name and renames it, so the file "started" is complete
  // from the moment it appears. It then waits for "go", at most 400 * 0.05 = 20 seconds, so it
  // ends by itself even if the test fails before releasing it.
  write_file_bytes(exe,
                   "#!/bin/sh\n"
                   "echo $$ > \"" + (dir / "pid.tmp").string() + "\"\n"
                   "mv \"" + (dir / "pid.tmp").string() + "\" \"" + started.string() + "\"\n"
                   "i=0\n"
                   "while [ ! -e \"" + go.string() + "\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n");
  fs::permissions(exe, fs::perms::owner_all);

  const auto t0 = std::chrono::steady_clock::now();
  PlatformCommands::system().relaunch(bundle);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not waited for

  ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, 10s));
  const int pid = std::stoi(read_file_bytes(started));
  // Field 6 of /proc/<pid>/stat is the session id: its own session.
  std::string stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  ASSERT_FALSE(stat.empty());
  // The second field is the command name in parentheses, which may itself contain spaces or
  // parentheses. Reading therefore starts two characters after the last closing one, at field 3,
  // the state, and the session is the fourth word from there.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  // The leader of a new session has a session id equal to its pid; the next check confirms that it
  // is not the session of the test.
  EXPECT_EQ(session, std::to_string(pid));
  EXPECT_NE(session, std::to_string(::getsid(0)));

  write_file_bytes(go, "");
  // Once it has ended it is reaped: no zombie stays in the process table.
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 20s));
}

// Processes whose parent is this process (any of its threads), by pid.
std::set<std::string> child_pids() {
  // Linux lists children per thread under /proc/self/task/<tid>/children, each file naming those
  // its thread created, so the lists of all threads are merged. The set also makes two snapshots
  // comparable whatever their order.
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::istringstream pids(read_file_bytes(it->path() / "children"));
    for (std::string pid; pids >> pid;) out.insert(pid);
  }
  return out;
}

TEST(PlatformRelaunch, BundleWithoutExecutableIsIgnored) {
  TempDir dir("k27-relaunch");
  const fs::path started = dir / "started";
  const fs::path go = dir / "go";
  // A program that, if it were started, would say so and stay until told to go.
  const std::string waiting_program = "#!/bin/sh\n"
                                      "touch \"" + started.string() + "\"\n"
                                      "i=0\n"
                                      "while [ ! -e \"" + go.string() + "\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n";
  auto plant = [&](const fs::path& file) {
    write_file_bytes(file, waiting_program);
    fs::permissions(file, fs::perms::owner_all);
  };
  // Contents/MacOS empty, holding only a directory (with a program inside),
  // or missing, with programs elsewhere in the bundle.
  fs::create_directories(dir / "Empty.app" / "Contents" / "MacOS");
  // The directory bears the product name, so a lookup by name alone would pick it; only a regular
  // file counts as the executable.
  plant(dir / "Nested.app" / "Contents" / "MacOS" / "tiv-yacht-k27-app" / "tiv-yacht-k27-app");
  plant(dir / "NoMacOS.app" / "Contents" / "Resources" / "tiv-yacht-k27-app");
  plant(dir / "NoMacOS.app" / "tiv-yacht-k27-app");

  // The comparison is with a snapshot and not with an empty set, so children left by other tests
  // in this process do not matter.
  const std::set<std::string> before = child_pids();
  // Missing.app is never created and covers the case where the bundle itself is absent.
  for (const char* bundle : {"Empty.app", "Nested.app", "NoMacOS.app", "Missing.app"}) {
    EXPECT_EQ(tiv_k27_core::sync::bundle_executable(dir / bundle), std::nullopt) << bundle;
    PlatformCommands::system().relaunch(dir / bundle);  // nothing to start, no failure
    // A started program is a child of this process from the moment the
    // relaunch returns (the start waits for its exec) until it is reaped.
    EXPECT_EQ(child_pids(), before) << bundle;
  }
  // Lets any program that was started after all come to its end, so that a failing test leaves no
  // waiting process behind.
  write_file_bytes(go, "");
  EXPECT_FALSE(fs::exists(started));
}

TEST(PlatformCommandsTable, LinuxHasNoQuarantineStep) {
  // An empty std::function converts to false, which is how the table marks a step that does not
  // exist on the platform. The unpack and move commands must be set everywhere.
  EXPECT_FALSE(static_cast<bool>(PlatformCommands::system().clear_quarantine));
  EXPECT_TRUE(static_cast<bool>(PlatformCommands::system().unpack));
  EXPECT_TRUE(static_cast<bool>(PlatformCommands::system().move));
}
#endif

}  // namespace
