// POST /api/app/apply-update over a real loopback socket to the local server,
// against the content site, with real zip archives. The new bundle's
// executable is a small script, so the relaunch (a detached start of it)
// only records how it was started.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/shared_state.hpp"
#include "server/transport.hpp"
#include "support/content_site.hpp"
#include "support/io_pool.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/manifest.hpp"
#include "tiv_k27_core/self_update.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tiv_k27_app::server::SharedAppState;
using tiv_k27_core::UtcDateTime;
using tiv_k27_core::manifest::K27Manifest;
using tiv_k27_core::manifest::sha256_bytes;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_core::sync::SyncStatus;
using tiv_k27_test::ContentSite;
using tiv_k27_test::IoPool;
using tiv_k27_test::read_file_bytes;
using tiv_k27_test::Route;
using tiv_k27_test::TempDir;
using tiv_k27_test::wait_until;
using tiv_k27_test::write_file_bytes;

constexpr const char* kBundleName = "TIV Zadaz K27.app";
constexpr const char* kZipName = "TIV-Zadaz-K27-mac.zip";
constexpr const char* kZipPath = "/pkg/TIV-Zadaz-K27-mac.zip";
constexpr const char* kManifestPath = "/k27/manifest.json";
constexpr const char* kMessage = "App mise à jour vers 3.1.0 (backup R5 conservé)";

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// One request on a fresh connection to the local server, bounded in time.
HttpAnswer send_to_server(unsigned short port, bhttp::verb method, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  bhttp::request<bhttp::string_body> req(method, target, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::connection, "close");
  req.prepare_payload();
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  boost::system::error_code result = asio::error::timed_out;
  bool done = false;
  socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    bhttp::async_write(socket, req, [&](boost::system::error_code wec, std::size_t) {
      if (wec) {
        result = wec;
        done = true;
        return;
      }
      bhttp::async_read(socket, buffer, res, [&](boost::system::error_code rec, std::size_t) {
        result = rec;
        done = true;
      });
    });
  });
  io.run_for(60s);
  if (!done) throw std::runtime_error("no answer from the local server in time");
  if (result) throw boost::system::system_error(result);
  return HttpAnswer{res.result_int(), std::string(res[bhttp::field::content_type]), res.body()};
}

HttpAnswer post_apply_update(unsigned short port) {
  return send_to_server(port, bhttp::verb::post, "/api/app/apply-update");
}

std::string zip_directory(const fs::path& stage, const fs::path& zip_file) {
  auto rc = tiv_k27_core::sync::run_command(
      {"/bin/sh", "-c", "cd \"$1\" && zip -qr \"$2\" .", "sh", stage.native(), zip_file.native()});
  if (!rc || !rc->success()) throw std::runtime_error("zip failed");
  return read_file_bytes(zip_file);
}

K27Manifest make_manifest(const std::string& zip_url, const std::string& sha, std::uint64_t bytes) {
  K27Manifest m;
  m.schema = "k27.manifest.v3";
  m.version = "k27-2026.01";
  m.yacht = "K27";
  m.updated_at = UtcDateTime{2026, 1, 2, 3, 4, 5, 0};
  m.manifest_url = "https://example.invalid/manifest.json";
  m.mac.name = "TIV Zadaz K27";
  m.mac.version = "3.1.0";
  m.mac.arch = "arm64";
  m.mac.filename = kZipName;
  m.mac.url = zip_url;
  m.mac.bytes = bytes;
  m.mac.sha256 = sha;
  m.mac.engine = "native";
  m.mac.auto_sync_interval_s = 30;
  m.mac.min_macos = "11.0";
  m.pc.name = "TIV Zadaz K27";
  m.pc.version = "3.1.0";
  m.pc.arch = "x64";
  m.pc.filename = "k27-pc.zip";
  m.pc.url = "https://example.invalid/pc.zip";
  m.pc.sha256 = std::string(64, '0');
  m.pc.engine = "native";
  for (auto* b : {&m.web, &m.mobile, &m.viewer}) {
    b->version = "1";
    b->base_url = "https://example.invalid/";
    b->bundle_sha256 = std::string(64, 'a');
  }
  return m;
}

std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> log_lines_with(const fs::path& log, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(read_file_bytes(log));
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

class ApplyUpdateRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp_ / "home" / ".cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "home" / ".config").c_str(), 1);
    ::unsetenv("TIV_OWNER_SYNC_TOKEN");
    cache_ = tmp_ / "support" / "cache";
    log_ = tmp_ / "logs" / "sync.log";
    installed_ = tmp_ / "Applications" / kBundleName;
    write_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app", "old build");
  }

  // Builds the engine and the state over `manifest_url` and starts the server.
  void start_server(const std::string& manifest_url) {
    auto engine = K27SyncEngine::new_(pool_.executor(), manifest_url, cache_, std::nullopt, "3.0.0-k27.1", std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    auto proxy = tiv_k27_app::server::make_proxy_client(pool_.executor(), "3.0.0-k27.1");
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
    SyncStatus initial;
    initial.message = "initialisation";
    state_ = std::make_shared<SharedAppState>(std::move(*engine), log_, installed_, initial, *proxy);
    auto bound = pool_.run(tiv_k27_app::server::start_asset_server(state_, std::nullopt));
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    port_ = bound->port();
  }

  // A zip whose bundle's executable records its own path and arguments.
  std::string make_recording_bundle_zip() {
    const fs::path stage = tmp_ / "scratch" / ("stage" + std::to_string(stages_++));
    const fs::path exe = stage / kBundleName / "Contents" / "MacOS" / "tiv-yacht-k27-app";
    write_file_bytes(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + (tmp_ / "relaunch.tmp").string() +
                              "\"\nmv \"" + (tmp_ / "relaunch.tmp").string() + "\" \"" + relaunched().string() +
                              "\"\n");
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    write_file_bytes(stage / kBundleName / "Contents" / "Info.plist", "<plist/>");
    return zip_directory(stage, tmp_ / "scratch" / (stage.filename().string() + ".zip"));
  }

  // Serves a recording bundle and the manifest that names it.
  K27Manifest serve_package() {
    zip_ = make_recording_bundle_zip();
    digest_ = sha256_bytes(zip_);
    site_.set_route(kZipPath, Route::ok(zip_, "application/zip"));
    K27Manifest m = make_manifest(site_.url(kZipPath), digest_, zip_.size());
    serve_manifest(m);
    return m;
  }

  void serve_manifest(const K27Manifest& m) {
    site_.set_route(kManifestPath, Route::ok(tiv_k27_core::manifest::manifest_to_text(m), "application/json"));
  }

  fs::path relaunched() const { return tmp_ / "relaunched"; }
  fs::path backups() const { return tmp_ / "support" / "backups"; }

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

  auto backed = list_dir(backups());
  ASSERT_EQ(backed.size(), 1u);
  EXPECT_TRUE(std::regex_match(backed[0].filename().string(),
                               std::regex(R"(TIV Zadaz K27\.app\.bak-\d{8}T\d{6}Z-autoupdate)")))
      << backed[0];
  EXPECT_EQ(answer.body, "{\"ok\":true,\"backup_path\":\"" + backed[0].string() +
                             "\",\"new_version\":\"3.1.0\",\"sha256\":\"" + digest_ + "\",\"message\":\"" + kMessage +
                             "\"}");
  EXPECT_EQ(read_file_bytes(backed[0] / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
  EXPECT_EQ(read_file_bytes(cache_ / ".installed_mac_sha256"), digest_ + "\n");

  auto lines = log_lines_with(log_, "\"event\":\"app_self_update\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex("\\{\"ts\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?"
                                          "\\+00:00\",\"event\":\"app_self_update\",\"ok\":true,\"version\":\"3\\.1\\.0\","
                                          "\"sha256\":\"" +
                                          digest_ + "\"\\}")))
      << lines[0];

  // The new bundle's program was started, detached, with no argument.
  ASSERT_TRUE(wait_until([&] { return fs::exists(relaunched()); }, 20s));
  EXPECT_EQ(read_file_bytes(relaunched()),
            (installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app").string() + "\n");

  // The next pass reports no update for the same package.
  HttpAnswer pass = send_to_server(port_, bhttp::verb::post, "/api/sync/now");
  ASSERT_EQ(pass.status, 200u) << pass.body;
  auto status = nlohmann::json::parse(pass.body);
  EXPECT_EQ(status["app_update_available"], false);
  EXPECT_EQ(status["remote_app_sha256"], digest_);
}

TEST_F(ApplyUpdateRouteTest, WithoutInstalledBundleTheAnswerHasNullBackup) {
  serve_package();
  fs::remove_all(installed_);
  start_server(site_.url(kManifestPath));
  HttpAnswer answer = post_apply_update(port_);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, "{\"ok\":true,\"backup_path\":null,\"new_version\":\"3.1.0\",\"sha256\":\"" + digest_ +
                             "\",\"message\":\"" + kMessage + "\"}");
  EXPECT_TRUE(fs::is_directory(installed_ / "Contents" / "MacOS"));
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(ApplyUpdateRouteTest, ManifestFailureAnswers502AndRunsNoStep) {
  serve_package();
  start_server(site_.url(kManifestPath));

  site_.set_route(kManifestPath, Route::with_status(404, "no manifest"));
  HttpAnswer not_found = post_apply_update(port_);
  EXPECT_EQ(not_found.status, 502u);
  EXPECT_EQ(not_found.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(not_found.body, "{\"error\":\"manifest HTTP 404 Not Found\",\"ok\":false}");

  site_.set_route(kManifestPath, Route{.status = 200, .body = "{}", .drop_before_head = true});
  HttpAnswer unreachable = post_apply_update(port_);
  EXPECT_EQ(unreachable.status, 502u);
  auto body = nlohmann::json::parse(unreachable.body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("GET " + site_.url(kManifestPath) + "?t="))
      << unreachable.body;

  EXPECT_EQ(site_.request_count(kZipPath), 0u);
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
    m.mac.sha256 = std::string(64, 'f');
    cases.push_back({"digest mismatch", m, "mac zip SHA256 mismatch: expected " + std::string(64, 'f') + ", got " + digest_});
  }
  {
    K27Manifest m = good;
    m.mac.url = site_.url("/pkg/nobundle.zip");
    m.mac.sha256 = sha256_bytes(nobundle_zip);
    cases.push_back({"no bundle", m, "no .app bundle found inside mac update archive"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    serve_manifest(c.manifest);
    HttpAnswer answer = post_apply_update(port_);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(answer.body, nlohmann::json({{"error", c.error}, {"ok", false}}).dump());
    EXPECT_TRUE(answer.body.starts_with("{\"error\":\"")) << answer.body;
  }
  EXPECT_EQ(site_.request_count(kZipPath), 1u);  // only the digest-mismatch case fetched it
  EXPECT_TRUE(log_lines_with(log_, "app_self_update").empty());
  EXPECT_FALSE(fs::exists(backups()));
  EXPECT_FALSE(fs::exists(cache_ / ".installed_mac_sha256"));
  EXPECT_EQ(read_file_bytes(installed_ / "Contents" / "MacOS" / "tiv-yacht-k27-app"), "old build");
}

TEST_F(ApplyUpdateRouteTest, ConcurrentRequestsAreSerialised) {
  serve_package();
  Route slow = Route::ok(zip_, "application/zip");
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
  EXPECT_FALSE(wait_until([&] { return site_.request_count(kZipPath) >= 2; }, 700ms));
  EXPECT_EQ(first.wait_for(0s) == std::future_status::ready || second.wait_for(0s) == std::future_status::ready,
            false);

  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  HttpAnswer a = first.get();
  HttpAnswer b = second.get();
  EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(b.status, 200u) << b.body;
  EXPECT_EQ(site_.request_count(kZipPath), 2u);
  EXPECT_EQ(log_lines_with(log_, "\"event\":\"app_self_update\"").size(), 2u);
  EXPECT_EQ(list_dir(backups()).size(), 2u);
}

}  // namespace
