// The viewer in a real browser: headless Chromium loads the viewer page of
// the demo seed from the running executable's local server; the page reads
// the deck from its query and the status from the server (status route and
// event stream), and the dumped DOM shows both.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <tiv_k27/build_settings.hpp>

#include "startup_process.hpp"
#include "support/content_site.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using startup_test::ChildProcess;
using tiv_k27_test::ContentSite;
using tiv_k27_test::Route;
using tiv_k27_test::wait_until;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kManifestPath = "/k27/manifest.json";

// The DOM that headless Chromium dumps after loading `url`; nullopt when it
// does not finish within the outer limit.
std::optional<std::string> dump_dom(const std::string& url, const fs::path& root, std::string* diagnostics) {
  auto env = startup_test::temp_home_environment(root);
  std::vector<std::string> args = {
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--user-data-dir=" + (root / "profile").string(),
      "--virtual-time-budget=5000", "--dump-dom"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses its sandbox to root
  args.push_back(url);
  fs::create_directories(root / "chromium-out");
  ChildProcess browser(kChromium, args, startup_test::child_environment(env), root / "chromium-out");
  const auto status = browser.wait(90s);
  if (diagnostics) *diagnostics = browser.stderr_text();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return browser.stdout_text();
}

std::optional<std::string> first_match(const std::string& text, const std::regex& re) {
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return m[1].str();
}

}  // namespace

TEST(Browser, TheViewerShowsTheDeckAndTheStatusFromTheServer) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";

  ContentSite site;
  site.set_route(kManifestPath,
                 Route::ok(startup_test::manifest_json(site, {{"web/deck-notes.txt", "notes"}}, "browser-v1",
                                                       tiv_k27::kAppVersion),
                           "application/json"));
  tiv_k27_test::TempDir dir("h9-browser");
  auto env = startup_test::temp_home_environment(dir / "app");
  env["TIV_K27_CACHE_DIR"] = (dir / "cache").string();
  env["TIV_K27_SEED_DIR"] = (fs::path(TIV_K27_TEST_SOURCE_DIR) / "demo" / "seed").string();
  env["TIV_K27_MANIFEST_URL"] = site.url(kManifestPath);
  fs::create_directories(dir / "app-out");
  ChildProcess app(TIV_K27_APP_EXE, {}, startup_test::child_environment(env), dir / "app-out");

  const fs::path log = dir / "app" / "home" / "Library" / "Logs" / "TIV-Zadaz-K27" / "sync.log";
  ASSERT_TRUE(wait_until([&] { return !startup_test::log_entries(log, "boot").empty() || !app.running(); }, 20s));
  const auto boots = startup_test::log_entries(log, "app_boot");
  const auto passes = startup_test::log_entries(log, "boot");
  ASSERT_EQ(boots.size(), 1u) << app.stderr_text();
  ASSERT_EQ(passes.size(), 1u) << app.stderr_text();
  const std::string addr = boots[0]["addr"].get<std::string>();
  const std::string pass_status = passes[0]["status"].get<std::string>();
  EXPECT_NE(pass_status, "syncing");

  struct Case {
    std::string deck;
  };
  for (const Case& c : {Case{"EXT"}, Case{"PONT"}}) {
    SCOPED_TRACE(c.deck);
    const std::string url = addr + "/viewer/index.html?deck=" + c.deck + "&mode=desktop&once=1";
    std::string diagnostics;
    tiv_k27_test::TempDir browser_dir("h9-chromium");
    const auto dom = dump_dom(url, browser_dir.path(), &diagnostics);
    ASSERT_TRUE(dom) << "chromium did not finish: " << diagnostics;
    const auto deck = first_match(*dom, std::regex(R"re(<span id="deck">([^<]*)</span>)re"));
    ASSERT_TRUE(deck) << *dom;
    EXPECT_EQ(*deck, c.deck);
    // The status shown is the one the server stored after the boot pass.
    const auto status = first_match(*dom, std::regex(R"re(<p id="state" data-status="([^"]*)")re"));
    ASSERT_TRUE(status) << *dom;
    EXPECT_EQ(*status, pass_status) << *dom;
    const auto version = first_match(*dom, std::regex(R"re(<dd id="version">([^<]*)</dd>)re"));
    ASSERT_TRUE(version) << *dom;
    EXPECT_EQ(*version, "browser-v1") << *dom;
  }
  // The page's requests reached the local server only; the site saw the passes.
  EXPECT_GE(site.request_count(kManifestPath), 1u);
}
