// The real executable with its WebKitGTK window under a virtual X server
// (xvfb-run): the window "main" with its title, size and centred position,
// the viewer painted in it (screenshot), and the boot pass in the sync log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <tiv_k27/build_settings.hpp>

#include "startup_process.hpp"
#include "support/content_site.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using startup_test::ChildProcess;
using tiv_k27_test::ContentSite;
using tiv_k27_test::Route;

namespace {

constexpr const char* kManifestPath = "/k27/manifest.json";
constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

// Runs inside the xvfb-run session: starts the application, waits (bounded)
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

}  // namespace

TEST(AppWindow, TheMainWindowShowsTheViewerAndTheBootPassRuns) {
#if !defined(TIV_K27_HAVE_GTK)
  GTEST_SKIP() << "built without the WebKitGTK window shell";
#else
  const auto xvfb_run = startup_test::find_program("xvfb-run");
  if (!xvfb_run) GTEST_SKIP() << "xvfb-run is not installed";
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

  overrides.insert({
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"LC_ALL", "C.UTF-8"},
      {"TIV_K27_CACHE_DIR", (dir / "cache").string()},
      {"TIV_K27_SEED_DIR", (fs::path(TIV_K27_TEST_SOURCE_DIR) / "demo" / "seed").string()},
      {"TIV_K27_MANIFEST_URL", site.url(kManifestPath)},
  });
  const auto env = startup_test::child_environment(overrides);
  const std::string screen = "-screen 0 " + std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  ChildProcess session(*xvfb_run, {"-a", "-s", screen, script.string(), out.string(), log.string(), TIV_K27_APP_EXE},
                       env, dir.path());
  const auto status = session.wait(100s);
  ASSERT_TRUE(status.has_value()) << "the X session did not finish in time";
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
#endif
}
