// The WebKitGTK window shell under a virtual X server: the window's title,
// size, minimum size, position and icons; the bridge round trip (command
// answers, events from another thread) from a page of an allowed origin; the
// refusal of the bridge to a foreign top-level page, to a foreign frame
// inside an allowed page and to a window other than "main"; the start page
// on the application's own scheme; and screenshots of what was painted.
//
// Each test runs in a child process of this program, on an X server of its
// own (Xvfb with -displayfd, so parallel tests never race for a display
// number), with HOME and the XDG directories in a temporary directory.
#include "shell/shell.hpp"

#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/content_site.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"

#if defined(TIV_K27_HAVE_GTK)
#include <gtk/gtk.h>
#endif

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace shell = tiv_k27_app::shell;
using tiv_k27_test::ContentSite;
using tiv_k27_test::Route;

namespace {

// Set by run_in_child_session() for the process it starts and read by in_child(). Without it the
// child would take the parent's branch and start another child, without end.
constexpr const char* kChildMarker = "TIV_K27_WINDOW_TEST_CHILD";
// The window searches use the plain ASCII part, "TIV Zadaz K27"; the full string with its dash is
// compared through xprop and through window.get_title.
const std::string kTitle = "TIV Zadaz K27 — BRISENOVA";
// Larger than the 1440x900 main window, so that a centred window has a position other than 0,0 and
// lies wholly inside a screenshot of the screen.
constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;
constexpr auto kPageWait = 30s;

// Presence alone counts; the variable's value is not looked at.
bool in_child() { return std::getenv(kChildMarker) != nullptr; }

// Runs the current test again in a child process on its own X server.
void run_in_child_session() {
#if !defined(TIV_K27_HAVE_GTK)
  GTEST_SKIP() << "built without the WebKitGTK window shell";
#else
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();

  tiv_k27_test::TempDir tmp("tiv-k27-window");
  tiv_k27_test::XServer xserver;
  std::string display;
  if (auto xvfb = tiv_k27_test::find_program("Xvfb")) {
    std::string why;
    ASSERT_TRUE(xserver.start(*xvfb, tmp / "xvfb", kScreenWidth, kScreenHeight, why)) << why;
    display = xserver.display();
  } else if (const char* existing = std::getenv("DISPLAY"); existing && *existing) {
    display = existing;
  } else {
    GTEST_SKIP() << "neither Xvfb nor a display is available";
  }

  auto overrides = tiv_k27_test::temp_home_environment(tmp.path(), /*runtime_dir=*/true);
  overrides["DISPLAY"] = display;
  overrides["GDK_BACKEND"] = "x11";
  overrides["NO_AT_BRIDGE"] = "1";
  overrides["LC_ALL"] = "C.UTF-8";
  overrides[kChildMarker] = "1";
  // Under LeakSanitizer, allocations that the system's font and JavaScript
  // libraries keep until exit are not ours to report.
  const fs::path suppressions = tmp / "lsan.supp";
  tiv_k27_test::write_file_bytes(suppressions, "leak:libfontconfig.so\nleak:libjavascriptcoregtk\n");
  overrides["LSAN_OPTIONS"] = "suppressions=" + suppressions.string() + ":print_suppressions=0";

  const std::vector<std::string> args = {"--gtest_filter=" + filter, "--gtest_color=no"};
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::create_directories(tmp / "child");
  std::unique_ptr<tiv_k27_test::ChildProcess> child;
  try {
    child = std::make_unique<tiv_k27_test::ChildProcess>(self, args, tiv_k27_test::child_environment(overrides),
                                                         tmp / "child");
  } catch (const std::exception& e) {
    FAIL() << "cannot start the test's child process: " << e.what();
  }
  const auto status = child->wait(100s);
  const std::string output = child->stdout_text() + child->stderr_text();
  ASSERT_TRUE(status.has_value()) << "the child process did not finish in time\n" << output;
  if (output.find("[  SKIPPED ] 1 test") != std::string::npos && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    GTEST_SKIP() << output;
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
#endif
}

// ---- in the child: tools that look at the X server ---------------------

std::string capture(const std::string& command) {
  // The command line is handed to the shell as it stands, with stderr mixed into the result so
  // that a tool's complaint shows up in failure messages. `timeout` bounds a tool that hangs at 20
  // seconds. If popen fails the result is empty, which callers see as no match.
  std::string out;
  FILE* pipe = ::popen(("timeout 20 " + command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// One row of xwininfo's output. x and y are relative to the root window, so they can be used
// directly as pixel positions in a screenshot of the whole screen.
struct XWindow {
  std::string id;
  int width = 0, height = 0, x = 0, y = 0;
};

// The top-level X windows whose name holds `name`.
std::vector<XWindow> find_windows(const std::string& name) {
  std::vector<XWindow> found;
  const std::string tree = capture("xwininfo -root -children");
  std::istringstream lines(tree);
  // A matching row ends like "1440x900+0+0  +80+50": size, position relative to the parent, then
  // position on the root window. Groups 3 and 4 are the size, 7 and 8 the root position; 5 and 6
  // are not used. Offsets may be negative, and rows without a quoted name do not match.
  const std::regex row(R"re(^\s*(0x[0-9a-f]+) "(.*)": .*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)\s*$)re");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    if (m[2].str().find(name) == std::string::npos) continue;
    found.push_back({m[1].str(), std::stoi(m[3].str()), std::stoi(m[4].str()), std::stoi(m[7].str()),
                     std::stoi(m[8].str())});
  }
  return found;
}

// Pixels row by row from the top left, three bytes each and no padding, so a 1600x1000 screen
// takes 4,800,000 bytes.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// A screenshot of the whole screen, read through ImageMagick's import as PPM.
std::optional<Image> screenshot(const fs::path& file) {
  // The result of the command is not looked at: if import fails and leaves no file, the magic
  // number below stays empty and the function returns nothing.
  capture("import -silent -window root -depth 8 ppm:" + file.string());
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  in >> magic;
  if (magic != "P6") return std::nullopt;
  // Reads one header number after skipping white space and comment lines. If nothing can be read
  // the result is -1 or 0, and both are turned down by the checks after the header.
  auto next_number = [&in]() {
    int value = -1;
    while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
    in >> value;
    return value;
  };
  Image image;
  image.width = next_number();
  image.height = next_number();
  const int max = next_number();
  // Exactly one white space byte separates the header from the pixels. Skipping white space in
  // general could swallow pixel bytes that happen to have the value of a space or newline.
  in.get();
  if (image.width <= 0 || image.height <= 0 || max != 255) return std::nullopt;
  // The cast comes first so that the whole product is computed in size_t and not in int.
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
  // A short read sets the fail state, so a truncated file is turned down instead of being counted
  // with zero bytes at its end.
  if (!in) return std::nullopt;
  return image;
}

struct Rgb {
  int r, g, b;
};

// Pixels of `area` within `tolerance` of `colour` on every channel.
std::size_t count_colour(const Image& image, const XWindow& area, Rgb colour, int tolerance) {
  std::size_t count = 0;
  for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, image.height); ++y) {
    for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, image.width); ++x) {
      // Row offset plus column, times three channels: in a 1600 pixel wide image, x 80 and y 50
      // start at byte (50 * 1600 + 80) * 3 = 240240.
      const unsigned char* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
      if (std::abs(p[0] - colour.r) <= tolerance && std::abs(p[1] - colour.g) <= tolerance &&
          std::abs(p[2] - colour.b) <= tolerance) {
        ++count;
      }
    }
  }
  return count;
}

// Takes screenshots until `good` holds for one (the page has painted) or the
// time is up; returns whether it held.
bool wait_for_screenshot(const fs::path& file, const std::function<bool(const Image&)>& good) {
  return tiv_k27_test::wait_until(
      [&] {
        auto image = screenshot(file);
        return image && good(*image);
      },
      20s, 100ms);
}

// ---- in the child: the shell, a page-side report command ---------------

// What pages report through the test's "report" command.
class Reports {
 public:
  void add(const json& report) {
    std::lock_guard lock(m_);
    items_.push_back(report);
    cv_.notify_all();
  }
  // Reports are kept and not consumed, so one that arrived before the call is found at once, and a
  // repeated stage gives its earliest report. A timeout of 0ms checks just what is there already.
  std::optional<json> wait_for(const std::string& stage, std::chrono::milliseconds timeout = kPageWait) {
    std::unique_lock lock(m_);
    std::optional<json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& item : items_) {
        if (item.is_object() && item.value("stage", "") == stage) {
          found = item;
          return true;
        }
      }
      return false;
    });
    // Empty if the time ran out, because the predicate sets `found` only when it matches.
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return items_.size();
  }
  std::string dump() {
    std::lock_guard lock(m_);
    return json(items_).dump();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> items_;
};

// The label "main" matters: the bridge refuses a window with another label, as the test with two
// windows shows. The sizes are read back from the X server in the first test.
shell::WindowOptions main_window(std::string url) {
  return shell::WindowOptions{.label = "main", .title = kTitle, .url = std::move(url), .width = 1440, .height = 900,
                              .min_width = 1024, .min_height = 640, .centered = true, .resizable = true,
                              .visible = true};
}

// Makes the WebKitGTK shell with a "report" command; the driver runs on its
// own thread while the main thread runs the loop; the driver's end ends the loop.
int run_session(shell::Shell& s, Reports& reports, const std::vector<shell::WindowOptions>& windows,
                const std::function<void(shell::Shell&)>& driver, bool quit_after_driver = true) {
  s.register_command("report", [&reports](const json& args) -> shell::CommandResult {
    reports.add(args);
    return json(true);
  });
  std::thread worker;
  s.set_setup([&](shell::Shell& self) -> shell::Status {
    // Windows are created before the driver starts, so it can look for them from its first line.
    // If one cannot be created, the error is returned and no driver runs.
    for (const auto& w : windows) {
      if (auto created = self.create_window(w); !created) return created;
    }
    worker = std::thread([&] {
      // A failed ASSERT inside the driver returns from the driver only. quit() still follows, so a
      // failing test ends its loop instead of hanging.
      driver(self);
      if (quit_after_driver) self.quit(0);
    });
    return {};
  });
  const int code = s.run_loop();
  // Not joinable when setup failed before starting the driver. Otherwise the driver may still be
  // running when the loop ends by another cause, and it uses objects owned by the caller.
  if (worker.joinable()) worker.join();
  return code;
}

// ASSERT macros need a function returning void, so the failure is recorded here and a null pointer
// returned, which callers check before going on.
std::unique_ptr<shell::Shell> webkit_shell(tiv_k27_app::context::AppContext ctx) {
  auto made = shell::make_webkit_shell(std::move(ctx));
  if (!made) {
    ADD_FAILURE() << made.error().message;
    return nullptr;
  }
  return std::move(*made);
}

// The script stands after the body's content, so the elements are already parsed when it runs and
// getElementById finds them. The three parts are inserted without escaping.
std::string html_page(const std::string& style, const std::string& body, const std::string& script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><style>" + style + "</style></head><body>" + body +
         "<script>" + script + "</script></body></html>";
}

// Requests of `site` to `path` until one arrived (bounded).
std::optional<std::string> wait_for_request(ContentSite& site, const std::string& path) {
  std::optional<std::string> target;
  tiv_k27_test::wait_until(
      [&] {
        auto requests = site.requests_for(path);
        if (requests.empty()) return false;
        target = requests.front().target;
        return true;
      },
      kPageWait, 20ms);
  return target;
}

// Decodes the query of a request target (as URLSearchParams encodes it).
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  // "rejected%3Acalls+from" becomes "rejected:calls from". Escapes are turned into single bytes,
  // so a UTF-8 character spread over several escapes comes together again. A percent sign without
  // two characters after it is kept as it is.
  auto decode = [](std::string_view text) {
    std::string r;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        r.push_back(' ');
      } else if (text[i] == '%' && i + 2 < text.size()) {
        r.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        r.push_back(text[i]);
      }
    }
    return r;
  };
  std::stringstream pairs(target.substr(q + 1));
  for (std::string pair; std::getline(pairs, pair, '&');) {
    // Pairs are split before decoding, so an encoded "&" or "=" inside a value does not cut it. A
    // pair without "=" gets an empty value, and a repeated name keeps its last one.
    const auto eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
  }
  return out;
}

// `report` adds the stage to the data and returns invoke's promise. `afterPaint` waits for two
// animation frames: the first callback runs before its frame is drawn, so only the second shows
// that a frame has gone by.
const char* kReportOut = R"JS(
const report = (stage, data) => window.tivShell.invoke('report', Object.assign({ stage }, data || {}));
const afterPaint = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
)JS";

}  // namespace

TEST(WebKitWindow, BridgeRoundTripEventsWindowSettingsAndScreenshot) {
  if (!in_child()) return run_in_child_session();
  tiv_k27_test::TempDir tmp("tiv-k27-window-shot");
  ContentSite site;
  const std::string script = std::string(kReportOut) + R"JS(
window.tivShell.listen('test-event', e => report('event', { payload: e.payload, event: e.event }));
window.tivShell.listen('ordered-event', e => report('ordered-event', { text: JSON.stringify(e.payload) }));
(async () => {
  const out = { origin: location.origin };
  out.ordered = JSON.stringify(await window.tivShell.invoke('ordered'));
  out.echo = await window.tivShell.invoke('echo', { text: 'héllo — ✓', n: 7, nested: { a: [1, 2, null] } });
  try { await window.tivShell.invoke('no_such_command'); out.unknown = 'resolved'; }
  catch (e) { out.unknown = e.message; }
  out.title = await window.tivShell.invoke('window.get_title');
  out.name = await window.tivShell.invoke('app.get_name');
  try { await window.tivShell.invoke('window.set_title', { title: 'x' }); out.setter = 'resolved'; }
  catch (e) { out.setter = e.message; }
  await report('ready', out);
  await afterPaint();
  await report('painted');
})().catch(e => report('error', { message: String(e) }));
)JS";
  site.set_route("/bridge.html",
                 Route::ok(html_page("html,body{margin:0;width:100%;height:100%;background:rgb(20,120,200)}"
                                     "#box{position:absolute;left:100px;top:100px;width:600px;height:400px;"
                                     "background:rgb(230,180,40)}",
                                     "<div id=\"box\"></div>", script),
                           "text/html; charset=utf-8"));

  auto s = webkit_shell(tiv_k27_app::context::build_app_context());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->backend(), "webkitgtk");
  s->allow_origin(site.origin());
  std::thread::id main_thread = std::this_thread::get_id();
  // JSON text whose keys are not in alphabetical order reaches the page as written.
  const std::string ordered = R"({"status":"synced","changed_assets":[{"path":"a b","sha256":"ab","bytes":3}],)"
                              R"("cache_dir":"/c\"é","message":"x"})";
  s->register_command("ordered", [&](const json&) -> shell::CommandResult {
    return shell::JsonText::verbatim(ordered);
  });
  s->register_command("echo", [&](const json& args) -> shell::CommandResult {
    return json{{"args", args},
                {"on_executor", s->on_executor()},
                {"on_main_thread", std::this_thread::get_id() == main_thread}};
  });

  Reports reports;
  const int code = run_session(*s, reports, {main_window(site.url("/bridge.html"))}, [&](shell::Shell& self) {
    auto ready = reports.wait_for("ready");
    ASSERT_TRUE(ready) << "the page did not report: " << reports.dump();
    EXPECT_EQ(ready->value("origin", ""), site.origin());
    EXPECT_EQ((*ready)["echo"]["args"], (json{{"text", "héllo — ✓"}, {"n", 7}, {"nested", {{"a", {1, 2, nullptr}}}}}));
    EXPECT_EQ((*ready)["echo"]["on_executor"], true);
    EXPECT_EQ((*ready)["echo"]["on_main_thread"], false);
    EXPECT_EQ((*ready)["unknown"], "command no_such_command not found");
    EXPECT_EQ((*ready)["title"], kTitle);
    EXPECT_EQ((*ready)["name"], "TIV Zadaz K27");
    EXPECT_EQ((*ready)["setter"], "command window.set_title not allowed on window main");

    // An event from yet another thread reaches the page's listener.
    const json payload = {{"status", "synced"}, {"n", 42}, {"text", "événement"}};
    std::thread([&] { EXPECT_TRUE(self.emit("test-event", payload)); }).join();
    auto event = reports.wait_for("event");
    ASSERT_TRUE(event) << reports.dump();
    EXPECT_EQ((*event)["payload"], payload);
    EXPECT_EQ((*event)["event"], "test-event");
    EXPECT_EQ((*ready)["ordered"], ordered) << "the answer keeps its key order";
    EXPECT_TRUE(self.emit("ordered-event", shell::JsonText::verbatim(ordered)));
    auto ordered_event = reports.wait_for("ordered-event");
    ASSERT_TRUE(ordered_event) << reports.dump();
    EXPECT_EQ((*ordered_event)["text"], ordered) << "the payload keeps its key order";

    ASSERT_TRUE(reports.wait_for("painted")) << reports.dump();
    auto windows = find_windows("TIV Zadaz K27");
    ASSERT_EQ(windows.size(), 1u) << capture("xwininfo -root -children");
    const XWindow w = windows.front();
    EXPECT_EQ(w.width, 1440);
    EXPECT_EQ(w.height, 900);
    EXPECT_NEAR(w.x, (kScreenWidth - 1440) / 2, 2) << "centred";
    EXPECT_NEAR(w.y, (kScreenHeight - 900) / 2, 2) << "centred";

    const std::string props = capture("xprop -len 4000000 -id " + w.id + " _NET_WM_NAME WM_NORMAL_HINTS _NET_WM_ICON");
    EXPECT_NE(props.find("\"" + kTitle + "\""), std::string::npos) << props.substr(0, 2000);
    EXPECT_NE(props.find("minimum size: 1024 by 640"), std::string::npos) << props.substr(0, 2000);
    EXPECT_NE(props.find("Icon (32 x 32)"), std::string::npos) << "the window icon";
    const std::regex larger(R"(Icon \((\d+) x (\d+)\))");
    int largest = 0;
    for (auto it = std::sregex_iterator(props.begin(), props.end(), larger); it != std::sregex_iterator(); ++it) {
      largest = std::max(largest, std::stoi((*it)[1].str()));
    }
    EXPECT_EQ(largest, 256) << "the application icon from the icns file, scaled for X11";

    // The page as painted: its blue background and the yellow box.
    std::size_t blue = 0, yellow = 0;
    const bool painted = wait_for_screenshot(tmp / "shot.ppm", [&](const Image& image) {
      blue = count_colour(image, w, {20, 120, 200}, 3);
      yellow = count_colour(image, w, {230, 180, 40}, 3);
      return blue > 1440 * 900 / 2 && yellow > 600 * 400 * 9 / 10;
    });
    EXPECT_TRUE(painted) << "blue pixels " << blue << ", yellow pixels " << yellow;
  });
  EXPECT_EQ(code, 0);
}

TEST(WebKitWindow, AForeignFrameInAnAllowedPageIsRefusedTheBridge) {
  if (!in_child()) return run_in_child_session();
  ContentSite site;     // the local server's origin: allowed
  ContentSite foreign;  // another loopback port: foreign
  // "ready" is sent from the iframe's load event, so it shows both that the allowed page can use
  // the bridge and that the frame has loaded.
  const std::string host_script = std::string(kReportOut) + R"JS(
window.tivShell.listen('test-event', e => report('event', { payload: e.payload }));
document.getElementById('f').addEventListener('load', () => report('ready', { origin: location.origin }));
)JS";
  site.set_route("/host.html", Route::ok(html_page("", "<iframe id=\"f\" src=\"" + foreign.url("/frame.html") +
                                                           "\"></iframe>",
                                                   host_script),
                                         "text/html; charset=utf-8"));
  // The frame reports through its own server, as it has no bridge. It tries the parent's object,
  // which throws across origins, then the raw handler with a string message and with a plain
  // object. Both outcomes of each call become text, so `send` runs whether it was refused or not.
  const std::string frame_script = R"JS(
const out = { bridge: typeof window.tivShell };
try { out.parent = typeof window.parent.tivShell.invoke; } catch (e) { out.parent = 'blocked'; }
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tivShell;
out.handler = typeof h;
const send = () => fetch('/result?' + new URLSearchParams(out));
if (!h) { send(); } else {
  h.postMessage(JSON.stringify({ token: '', command: 'report', args: { stage: 'iframe' } }))
    .then(v => { out.direct = 'resolved:' + JSON.stringify(v); }, e => { out.direct = 'rejected:' + (e && e.message || e); })
    .then(() => h.postMessage({ command: 'report' }))
    .then(v => { out.object = 'resolved'; }, e => { out.object = 'rejected:' + (e && e.message || e); })
    .then(send);
}
)JS";
  foreign.set_route("/frame.html", Route::ok(html_page("", "", frame_script), "text/html; charset=utf-8"));
  foreign.set_route("/result", Route::ok("ok", "text/plain"));

  auto s = webkit_shell(tiv_k27_app::context::build_app_context());
  ASSERT_NE(s, nullptr);
  s->allow_origin(site.origin());
  Reports reports;
  const int code = run_session(*s, reports, {main_window(site.url("/host.html"))}, [&](shell::Shell& self) {
    ASSERT_TRUE(reports.wait_for("ready")) << "the allowed page did not report: " << reports.dump();
    auto target = wait_for_request(foreign, "/result");
    ASSERT_TRUE(target) << "the frame did not report";
    auto result = query_of(*target);
    EXPECT_EQ(result["bridge"], "undefined") << "the bridge script is not given to frames";
    EXPECT_EQ(result["parent"], "blocked") << "the parent's bridge is out of a foreign frame's reach";
    EXPECT_EQ(result["handler"], "object") << "WebKit gives frames the raw handler";
    EXPECT_EQ(result["direct"], "rejected:calls from this frame are not accepted");
    EXPECT_EQ(result["object"], "rejected:invalid bridge message");

    // The allowed top-level page still gets events.
    EXPECT_TRUE(self.emit("test-event", json{{"n", 1}}));
    EXPECT_TRUE(reports.wait_for("event")) << reports.dump();
    // No waiting is needed: the frame requests /result after its calls have settled, so a report
    // let through would already be in the list.
    EXPECT_FALSE(reports.wait_for("iframe", 0ms)) << "no report came from the frame";
  });
  EXPECT_EQ(code, 0);
}

TEST(WebKitWindow, AForeignTopLevelPageAndOtherWindowsAreRefusedTheBridge) {
  if (!in_child()) return run_in_child_session();
  ContentSite site;
  ContentSite foreign;
  // The same probe runs in both windows. `delivered` is read right after calling __deliver by
  // hand, so it tells whether the page-side script itself holds events back. The relative /result
  // address sends each window's answer to the server its page came from.
  const std::string probe = R"JS(
(async () => {
  const out = { bridge: typeof window.tivShell };
  let delivered = false;
  window.tivShell.listen('x', () => { delivered = true; });
  window.tivShell.__deliver('x', 1);
  out.delivered = String(delivered);
  try { await window.tivShell.invoke('report', { stage: 'refused' }); out.invoke = 'resolved'; }
  catch (e) { out.invoke = 'rejected:' + e.message; }
  try { await window.tivShell.invoke('app.get_name'); out.core = 'resolved'; }
  catch (e) { out.core = 'rejected:' + e.message; }
  await fetch('/result?' + new URLSearchParams(out));
})();
)JS";
  foreign.set_route("/top.html", Route::ok(html_page("", "", probe), "text/html; charset=utf-8"));
  foreign.set_route("/result", Route::ok("ok", "text/plain"));
  site.set_route("/other.html", Route::ok(html_page("", "", probe), "text/html; charset=utf-8"));
  site.set_route("/result", Route::ok("ok", "text/plain"));

  auto s = webkit_shell(tiv_k27_app::context::build_app_context());
  ASSERT_NE(s, nullptr);
  s->allow_origin(site.origin());
  Reports reports;
  // This page comes from the allowed origin, so the window's label is the one reason left for a
  // refusal.
  shell::WindowOptions other{.label = "other", .title = "other", .url = site.url("/other.html"), .width = 400,
                             .height = 300};
  const int code =
      run_session(*s, reports, {main_window(foreign.url("/top.html")), other}, [&](shell::Shell&) {
        auto top = wait_for_request(foreign, "/result");
        ASSERT_TRUE(top) << "the foreign page did not report";
        auto result = query_of(*top);
        EXPECT_EQ(result["bridge"], "object");
        EXPECT_EQ(result["delivered"], "false") << "events are not delivered to a foreign page";
        EXPECT_EQ(result["invoke"], "rejected:origin " + foreign.origin() + " may not use the bridge");
        EXPECT_EQ(result["core"], "rejected:origin " + foreign.origin() + " may not use the bridge");

        auto second = wait_for_request(site, "/result");
        ASSERT_TRUE(second) << "the page in window \"other\" did not report";
        result = query_of(*second);
        EXPECT_EQ(result["invoke"], "rejected:the bridge is not available in window other");
        EXPECT_EQ(result["core"], "rejected:the bridge is not available in window other");
        // Both probes tried the "report" command before requesting /result, so with both answers
        // in, a count of zero is final.
        EXPECT_EQ(reports.count(), 0u) << reports.dump();
      });
  EXPECT_EQ(code, 0);
}

TEST(WebKitWindow, TheApplicationSchemeServesTheStartPageAndGrantsTheBridge) {
  if (!in_child()) return run_in_child_session();
  tiv_k27_test::TempDir tmp("tiv-k27-window-start");
  // A page of the application's own scheme besides the start page: it uses
  // the bridge, reads two paths of the scheme, then opens the start page.
  const std::string page = html_page("", "", std::string(kReportOut) + R"JS(
(async () => {
  const out = { origin: location.origin, href: location.href };
  const index = await fetch('/index.html');
  out.index_status = index.status;
  out.index_type = index.headers.get('content-type');
  out.index_has_title = (await index.text()).includes('TIV Zadaz K27');
  out.missing_status = (await fetch('/missing.html')).status;
  out.name = await window.tivShell.invoke('app.get_name');
  await report('ready', out);
  location.href = '/index.html';
})().catch(e => report('error', { message: String(e) }));
)JS");
  // Static because the asset table holds just a span of these bytes, which must stay valid for as
  // long as the shell may serve them.
  static std::vector<std::uint8_t> compressed;
  // Reserves the encoder's worst case. `size` goes in as the room available and comes back as the
  // length written.
  compressed.resize(BrotliEncoderMaxCompressedSize(page.size()));
  std::size_t size = compressed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                                    reinterpret_cast<const std::uint8_t*>(page.data()), &size, compressed.data()));
  // Cut to the real length before the span is taken below, so that the span covers the compressed
  // data alone and no later resize can move the bytes under it.
  compressed.resize(size);
  auto ctx = tiv_k27_app::context::build_app_context();
  ctx.assets.files.emplace("/probe.html", std::span<const std::uint8_t>(compressed));

  auto s = webkit_shell(std::move(ctx));
  ASSERT_NE(s, nullptr);
  Reports reports;
  const std::string url = std::string(shell::kAppOrigin) + "/probe.html";
  // allow_origin() is not called in this test, so the page's successful "ready" report shows that
  // the application's own origin has the bridge without it.
  const int code = run_session(*s, reports, {main_window(url)}, [&](shell::Shell&) {
    auto ready = reports.wait_for("ready");
    ASSERT_TRUE(ready) << "the page of the application's scheme did not report: " << reports.dump();
    EXPECT_EQ((*ready)["origin"], std::string(shell::kAppOrigin));
    EXPECT_EQ((*ready)["index_status"], 200);
    EXPECT_EQ((*ready)["index_type"], "text/html");
    EXPECT_EQ((*ready)["index_has_title"], true);
    EXPECT_EQ((*ready)["missing_status"], 404);
    EXPECT_EQ((*ready)["name"], "TIV Zadaz K27");

    // The start page as painted: its dark background, the box and the gold heading.
    auto windows = find_windows("TIV Zadaz K27");
    ASSERT_EQ(windows.size(), 1u) << capture("xwininfo -root -children");
    // "ready" is reported before the page moves on to /index.html, so the first screenshots may
    // still show the probe page; the polling goes on until the start page's colours appear.
    std::size_t background = 0, box = 0, gold = 0;
    const bool painted = wait_for_screenshot(tmp / "shot.ppm", [&](const Image& image) {
      background = count_colour(image, windows.front(), {7, 10, 16}, 2);
      box = count_colour(image, windows.front(), {12, 17, 28}, 2);
      // The heading is text, whose smoothed edges blend into the background, hence the wider
      // tolerance and the low limit of 20 pixels.
      gold = count_colour(image, windows.front(), {242, 213, 148}, 12);
      return background > 1440 * 900 / 2 && box > 5000 && gold > 20;
    });
    EXPECT_TRUE(painted) << "background " << background << ", box " << box << ", gold " << gold;
  });
  EXPECT_EQ(code, 0);
}

#if defined(TIV_K27_HAVE_GTK)
TEST(WebKitWindow, ClosingTheLastWindowEndsTheLoopWithStatusZero) {
  if (!in_child()) return run_in_child_session();
  // With a display, the factory chooses the WebKitGTK backend.
  auto s = shell::make_shell(tiv_k27_app::context::build_app_context());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->backend(), "webkitgtk");

  // Should the loop not end by itself, a watchdog ends it with another code.
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // wait_for returns false only if `ended` is still false after 30 seconds. The code 99 then
    // fails the final check, where a loop that did not end would block the test.
    if (!cv.wait_for(lock, 30s, [&] { return ended; })) s->quit(99);
  });

  Reports reports;
  const int code = run_session(
      *s, reports, {main_window(std::string(shell::kStartPageUrl))},
      [&](shell::Shell&) {
        // If no window appears, the driver returns without closing anything and the watchdog ends
        // the loop.
        ASSERT_TRUE(tiv_k27_test::wait_until([] { return !find_windows("TIV Zadaz K27").empty(); }, kPageWait, 50ms));
        // What the window manager's close button does: a delete event on the
        // window, handled on the main thread.
        g_idle_add(
            [](gpointer) -> gboolean {
              // The list is a new one that the caller frees, but the windows in it belong to GTK.
              // g_idle_add may be called from the driver's thread and runs this callback on the
              // main loop; G_SOURCE_REMOVE makes it run once.
              GList* toplevels = gtk_window_list_toplevels();
              for (GList* l = toplevels; l; l = l->next) gtk_window_close(GTK_WINDOW(l->data));
              g_list_free(toplevels);
              return G_SOURCE_REMOVE;
            },
            nullptr);
      },
      /*quit_after_driver=*/false);
  {
    // Set under the lock, so the watchdog cannot check the old value and then miss the wake-up. It
    // is joined before the locals it refers to are destroyed.
    std::lock_guard lock(m);
    ended = true;
  }
  cv.notify_all();
  watchdog.join();
  // Because the driver was told not to quit, status 0 can come only from closing the window; a
  // quit(0) by run_session would have given the same code and hidden a failure.
  EXPECT_EQ(code, 0);
}
#endif
