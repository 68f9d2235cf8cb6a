// The real executable with its WebKitGTK window under a virtual X server
// of its own: the window "main" with its title, size and centred position,
// the viewer painted in it (screenshot), and the boot pass in the sync log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <tiv_k27/build_settings.hpp>

#include "startup_process.hpp"
#include "support/content_site.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using startup_test::ChildProcess;
using tiv_k27_test::ContentSite;
using tiv_k27_test::Route;

namespace {

constexpr const char* kManifestPath = "/k27/manifest.json";
constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

// Runs on the test's X server: starts the application, waits (bounded)
// for its window, its boot pass and a painted page, takes the screenshot,
// lists the windows and ends the application.
constexpr const char* kSessionScript = R"sh(#!/bin/sh
set -u
out="$1"; log="$2"; shift 2
"$@" >"$out/app.stdout" 2>"$out/app.stderr" &
app=$!
title='TIV Zadaz K27 — BRISENOVA'
i=0
while [ $i -lt 300 ]; do
  if xwininfo -root -tree 2>/dev/null | grep -F "\"$title\"" >"$out/window.txt"; then break; fi
  kill -0 $app 2>/dev/null || break
  i=$((i + 1)); sleep 0.1
done
i=0
while [ $i -lt 300 ]; do
  grep -q '"trigger":"boot"' "$log" 2>/dev/null && break
  kill -0 $app 2>/dev/null || break
  i=$((i + 1)); sleep 0.1
done
# The page has painted once the screen shows more than a few colours.
i=0
while [ $i -lt 100 ]; do
  import -window root "$out/shot.png" 2>/dev/null
  n=$(convert "$out/shot.png" -format %k info: 2>/dev/null)
  [ "${n:-0}" -gt 16 ] && break
  kill -0 $app 2>/dev/null || break
  i=$((i + 1)); sleep 0.2
done
sleep 0.3
import -window root "$out/shot.png"
xwininfo -root -tree >"$out/tree.txt" 2>&1
kill -TERM $app 2>/dev/null
wait $app
echo $? >"$out/app.rc"
)sh";

// Output of a short helper program (ImageMagick), bounded in time.
std::string run_tool(const std::string& program, const std::vector<std::string>& args, const fs::path& out_dir) {
  fs::create_directories(out_dir);
  const auto path = startup_test::find_program(program);
  if (!path) return {};
  ChildProcess tool(*path, args, startup_test::child_environment({}), out_dir);
  if (!tool.wait(30s)) return {};
  return tool.stdout_text();
}

// The session's settings on the test's X server: no accessibility bus, as on
// a bare X server (the application itself keeps the toolkit quiet about
// it), and the application's cache, seed and manifest.
void add_session_settings(tiv_k27_test::EnvironmentOverrides& overrides, const tiv_k27_test::XServer& xserver,
                          const fs::path& dir, const fs::path& seed, const std::string& manifest_url) {
  overrides.insert_or_assign("DISPLAY", xserver.display());
  overrides.insert_or_assign("GDK_BACKEND", "x11");
  for (const char* unset : {"NO_AT_BRIDGE", "WEBKIT_A11Y_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    overrides.insert_or_assign(unset, std::nullopt);
  }
  overrides.insert_or_assign("LC_ALL", "C.UTF-8");
  overrides.insert_or_assign("TIV_K27_CACHE_DIR", (dir / "cache").string());
  overrides.insert_or_assign("TIV_K27_SEED_DIR", seed.string());
  overrides.insert_or_assign("TIV_K27_MANIFEST_URL", manifest_url);
}

}  // namespace

TEST(AppWindow, TheMainWindowShowsTheViewerAndTheBootPassRuns) {
#if !defined(TIV_K27_HAVE_GTK)
  GTEST_SKIP() << "built without the WebKitGTK window shell";
#else
  const auto xvfb = startup_test::find_program("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  for (const char* tool : {"xwininfo", "import", "convert"}) {
    if (!startup_test::find_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  ContentSite site;
  site.set_route(kManifestPath,
                 Route::ok(startup_test::manifest_json(site, {{"web/a.txt", "alpha"}}, "window-v1",
                                                       tiv_k27::kAppVersion),
                           "application/json"));
  tiv_k27_test::TempDir dir("h9-window");
  auto overrides = startup_test::temp_home_environment(dir.path(), /*runtime_dir=*/true);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const fs::path log = dir / "home" / "Library" / "Logs" / "TIV-Zadaz-K27" / "sync.log";
  const fs::path script = dir / "session.sh";
  tiv_k27_test::write_file_bytes(script, kSessionScript);
  ::chmod(script.c_str(), 0755);

  tiv_k27_test::XServer xserver;
  std::string why;
  ASSERT_TRUE(xserver.start(*xvfb, dir / "xvfb", kScreenWidth, kScreenHeight, why)) << why;
  add_session_settings(overrides, xserver, dir.path(), fs::path(TIV_K27_TEST_SOURCE_DIR) / "demo" / "seed",
                       site.url(kManifestPath));
  const auto env = startup_test::child_environment(overrides);
  ChildProcess session("/bin/sh", {script.string(), out.string(), log.string(), TIV_K27_APP_EXE}, env, dir.path());
  const auto status = session.wait(100s);
  ASSERT_TRUE(status.has_value()) << "the session did not finish in time";
  const std::string app_stderr = tiv_k27_test::read_file_bytes(out / "app.stderr");

  // The window "main": its title, its inner size and its centred position.
  const std::string window = tiv_k27_test::read_file_bytes(out / "window.txt");
  ASSERT_FALSE(window.empty()) << "no window titled \"TIV Zadaz K27 — BRISENOVA\"\nwindows:\n"
                               << tiv_k27_test::read_file_bytes(out / "tree.txt") << "\napp stderr:\n"
                               << app_stderr << "\nsession stderr:\n" << session.stderr_text();
  // Its geometry as listed at the end of the session (when it first
  // appears it may not have been placed yet).
  std::string placed;
  {
    std::stringstream tree(tiv_k27_test::read_file_bytes(out / "tree.txt"));
    for (std::string line; std::getline(tree, line);) {
      if (line.find("\"TIV Zadaz K27 \u2014 BRISENOVA\"") != std::string::npos) placed = line;
    }
  }
  ASSERT_FALSE(placed.empty()) << tiv_k27_test::read_file_bytes(out / "tree.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(placed, m, std::regex(R"((\d+)x(\d+)\+(-?\d+)\+(-?\d+))"))) << placed;
  const int width = std::stoi(m[1].str()), height = std::stoi(m[2].str());
  const int x = std::stoi(m[3].str()), y = std::stoi(m[4].str());
  EXPECT_EQ(width, 1440) << placed;
  EXPECT_EQ(height, 900) << placed;
  EXPECT_NEAR(x, (kScreenWidth - 1440) / 2, 2) << placed;
  EXPECT_NEAR(y, (kScreenHeight - 900) / 2, 2) << placed;

  // The screenshot is not blank: the viewer page painted several colours,
  // and the window's lower part shows the viewer's background colour.
  const fs::path shot = out / "shot.png";
  ASSERT_TRUE(fs::exists(shot)) << app_stderr;
  const std::string colours = run_tool("convert", {shot.string(), "-format", "%k", "info:"}, dir / "tool1");
  ASSERT_FALSE(colours.empty());
  EXPECT_GT(std::stoi(colours), 16) << "distinct colours in the screenshot";
  const std::string crop = std::to_string(1) + "x1+" + std::to_string(x + 700) + "+" + std::to_string(y + 850);
  const std::string pixel = run_tool("convert", {shot.string(), "-crop", crop, "txt:-"}, dir / "tool2");
  EXPECT_NE(pixel.find("#0B1B33"), std::string::npos) << "viewer background expected at " << crop << ": " << pixel;

  // The sync loop ran the boot pass after the window was up.
  const auto boots = startup_test::log_entries(log, "app_boot");
  ASSERT_EQ(boots.size(), 1u) << tiv_k27_test::read_file_bytes(log);
  const auto passes = startup_test::log_entries(log, "boot");
  ASSERT_EQ(passes.size(), 1u) << tiv_k27_test::read_file_bytes(log);
  EXPECT_EQ(passes[0]["version"], "window-v1");
  EXPECT_EQ(tiv_k27_test::read_file_bytes(out / "app.stdout"), "");
  EXPECT_EQ(app_stderr, "") << "nothing goes to the console";
#endif
}

namespace {

// Runs on the test's X server: starts the application and ends it once
// the test has seen what it needs (the file "done") or the time is up.
constexpr const char* kReportSessionScript = R"sh(#!/bin/sh
set -u
out="$1"; shift
"$@" >"$out/app.stdout" 2>"$out/app.stderr" &
app=$!
i=0
while [ $i -lt 600 ]; do
  [ -e "$out/done" ] && break
  kill -0 $app 2>/dev/null || break
  i=$((i + 1)); sleep 0.1
done
kill -TERM $app 2>/dev/null
wait $app
echo $? >"$out/app.rc"
)sh";

// The demo viewer with a reporter after its own script: the deck it shows,
// its address, the window event and the answer of get_sync_status, each sent
// as JSON text to the content site.
std::string reporting_viewer_page(const std::string& report_origin) {
  std::string page = tiv_k27_test::read_file_bytes(fs::path(TIV_K27_TEST_SOURCE_DIR) / "demo/seed/viewer/index.html");
  const std::string reporter = R"(<script>
(function () {
  function send(kind, text) {
    fetch(")" + report_origin + R"(/seen/" + kind + "?t=" + encodeURIComponent(text), { mode: "no-cors" });
  }
  send("deck", document.getElementById("deck").textContent);
  send("href", location.href);
  window.tivShell.listen("k27-sync-update", function (e) { send("event", JSON.stringify(e.payload)); });
  window.tivShell.invoke("get_sync_status").then(function (s) { send("answer", JSON.stringify(s)); },
                                                 function (e) { send("answer", "error " + e.message); });
})();
</script>
)";
  const auto end = page.find("</body>");
  page.insert(end == std::string::npos ? page.size() : end, reporter);
  return page;
}

// The decoded "t" of the first request the site received at `path`.
std::optional<std::string> reported(ContentSite& site, const std::string& path) {
  auto requests = site.requests_for(path);
  if (requests.empty()) return std::nullopt;
  auto url = boost::urls::parse_origin_form(requests.front().target);
  if (!url) return std::nullopt;
  auto it = url->params().find("t");
  if (it == url->params().end()) return std::nullopt;
  return std::string((*it).value);
}

}  // namespace

TEST(AppWindow, TheViewerShowsADeckWithABlankAndAnAccentAndThePageGetsTheStatusInOrder) {
#if !defined(TIV_K27_HAVE_GTK)
  GTEST_SKIP() << "built without the WebKitGTK window shell";
#else
  const auto xvfb = startup_test::find_program("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";

  ContentSite site;
  Route manifest = Route::ok(startup_test::manifest_json(site, {{"web/a.txt", "alpha"}}, "window-deck",
                                                         tiv_k27::kAppVersion),
                             "application/json");
  // Held back so that the page listens before the boot pass's event.
  manifest.head_delay = 3000ms;
  site.set_route(kManifestPath, manifest);
  tiv_k27_test::TempDir dir("h12-window-deck");
  const fs::path seed = dir / "seed";
  for (const char* file : {"viewer.js", "viewer.css"}) {
    tiv_k27_test::write_file_bytes(seed / "viewer" / file,
                                   tiv_k27_test::read_file_bytes(fs::path(TIV_K27_TEST_SOURCE_DIR) / "demo/seed/viewer" / file));
  }
  tiv_k27_test::write_file_bytes(seed / "viewer" / "index.html", reporting_viewer_page(site.origin()));
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const fs::path script = dir / "session.sh";
  tiv_k27_test::write_file_bytes(script, kReportSessionScript);
  ::chmod(script.c_str(), 0755);

  auto overrides = startup_test::temp_home_environment(dir.path(), /*runtime_dir=*/true);
  tiv_k27_test::XServer xserver;
  std::string why;
  ASSERT_TRUE(xserver.start(*xvfb, dir / "xvfb", kScreenWidth, kScreenHeight, why)) << why;
  add_session_settings(overrides, xserver, dir.path(), seed, site.url(kManifestPath));
  ChildProcess session("/bin/sh", {script.string(), out.string(), TIV_K27_APP_EXE, "--deck", "pont sup\u00e9rieur"},
                       startup_test::child_environment(overrides), dir.path());
  const fs::path log = dir / "home" / "Library" / "Logs" / "TIV-Zadaz-K27" / "sync.log";
  auto port = [&]() -> std::string {
    const auto boots = startup_test::log_entries(log, "app_boot");
    return boots.empty() ? std::string() : boots[0]["addr"].get<std::string>().substr(std::string("http://127.0.0.1:").size());
  };

  // The page's answer (before the boot pass ends) and the route's text then.
  const bool answered = tiv_k27_test::wait_until([&] { return reported(site, "/seen/answer").has_value(); }, 60s, 20ms);
  std::string route_before;
  if (answered && !port().empty()) {
    route_before = startup_test::http_get(static_cast<uint16_t>(std::stoi(port())), "/api/sync/status").body;
  }
  const bool evented = tiv_k27_test::wait_until([&] { return reported(site, "/seen/event").has_value(); }, 30s, 20ms);
  std::string route_after;
  if (evented && !port().empty()) {
    route_after = startup_test::http_get(static_cast<uint16_t>(std::stoi(port())), "/api/sync/status").body;
  }
  tiv_k27_test::write_file_bytes(out / "done", "");
  const auto status = session.wait(60s);
  ASSERT_TRUE(status.has_value()) << "the session did not finish in time";
  const std::string app_stderr = tiv_k27_test::read_file_bytes(out / "app.stderr");
  ASSERT_TRUE(answered) << "the viewer did not report; app stderr:\n" << app_stderr;

  // The viewer shows the deck, from the address the window was given.
  EXPECT_EQ(reported(site, "/seen/deck"), std::optional<std::string>("PONT SUP\u00c9RIEUR"));
  EXPECT_EQ(reported(site, "/seen/href"),
            std::optional<std::string>("http://127.0.0.1:" + port() +
                                       "/viewer/index.html?deck=PONT%20SUP%C3%89RIEUR&mode=desktop"));
  // The page reads the status with its keys in the record's order: the same
  // text as the status route.
  EXPECT_EQ(reported(site, "/seen/answer"), std::optional<std::string>(route_before));
  ASSERT_TRUE(evented) << app_stderr;
  EXPECT_EQ(reported(site, "/seen/event"), std::optional<std::string>(route_after));
  EXPECT_NE(route_after.find(R"("changed_assets":[{"path":"web/a.txt","sha256":")"), std::string::npos) << route_after;
  EXPECT_EQ(app_stderr, "") << "nothing goes to the console";
#endif
}
