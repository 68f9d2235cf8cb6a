// The real executable started headless with its settings in the environment:
// the boot line, the initial status while the boot pass is running, the
// boot pass, the static files from the seed, the port setting, the fatal
// start-up failures and the end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <boost/asio/ip/tcp.hpp>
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

// Besides serving the manifest, the request count of this path tells the tests that the boot pass
// has begun.
constexpr const char* kManifestPath = "/k27/manifest.json";
// Limit for start-up steps. The waits poll and end early, so a slow machine is tolerated without
// slowing down a fast one.
constexpr auto kStartWait = 20s;
// Compared byte for byte with what the server returns and with the copy in the cache.
const std::string kSeedPage = "<!doctype html><title>seed viewer</title><p id=\"seed\">from the seed</p>\n";

// One run of the executable over temporary directories: HOME, the XDG
// directories, the cache and a seed with a viewer page.
class AppRun {
 public:
  // Prepares files and settings but starts nothing, so a test can still change settings with
  // set_env. The site is kept by reference and has to outlive the run. The cache name can be
  // chosen to try unusual paths.
  explicit AppRun(ContentSite& site, std::string cache_name = "cache") : site_(site), cache_name_(std::move(cache_name)) {
    tiv_k27_test::write_file_bytes(seed() / "viewer" / "index.html", kSeedPage);
    // The general environment is assigned first; the settings after it are added to that map and
    // would be lost in the opposite order.
    env_ = startup_test::temp_home_environment(dir_.path());
    env_["TIV_K27_CACHE_DIR"] = cache().string();
    env_["TIV_K27_SEED_DIR"] = seed().string();
    env_["TIV_K27_MANIFEST_URL"] = site.url(kManifestPath);
    env_["TIV_K27_HEADLESS_RECORD"] = record().string();
  }

  fs::path root() const { return dir_.path(); }
  fs::path home() const { return dir_ / "home"; }
  fs::path cache() const { return dir_ / cache_name_; }
  fs::path seed() const { return dir_ / "seed"; }
  // Lies below home(), so it is found only if the child's HOME points to that same folder.
  fs::path log() const { return home() / "Library" / "Logs" / "TIV-Zadaz-K27" / "sync.log"; }
  // What the headless shell records: the window it was told to open and the
  // events it would have sent to the page.
  fs::path record() const { return dir_ / "headless-record.jsonl"; }
  // The record mixes window lines and event lines. The prefix, such as {"window", picks one kind
  // and keeps the order in which they were written.
  std::vector<std::string> record_lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : startup_test::read_lines(record())) {
      if (line.starts_with(prefix)) out.push_back(std::move(line));
    }
    return out;
  }

  // An empty optional stands for a variable that is not set, which differs from one set to "". It
  // has effect only before start(), where the child's environment is put together.
  void set_env(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }

  ChildProcess& start(const std::vector<std::string>& args = {}) {
    fs::create_directories(dir_ / "out");
    // Taken before the launch because one site may serve several runs in a row. terminate() needs
    // to see a request made by this process, not one left over from an earlier run.
    requests_at_start_ = site_.request_count(kManifestPath);
    process_ = std::make_unique<ChildProcess>(TIV_K27_APP_EXE, args, startup_test::child_environment(env_), dir_ / "out");
    return *process_;
  }
  // Valid only after start(); before that there is no process to refer to.
  ChildProcess& process() { return *process_; }

  // The boot line, once written (the process is watched while waiting).
  std::optional<ordered_json> boot_line(std::chrono::milliseconds limit = kStartWait) {
    // Polls the log every 10 ms and gives up early when the process has ended. An empty result
    // therefore means either that time ran out or that the executable stopped without a boot line.
    std::optional<ordered_json> found;
    wait_until(
        [&] {
          auto lines = startup_test::log_entries(log(), "app_boot");
          if (!lines.empty()) found = lines.front();
          return found.has_value() || !process_->running();
        },
        limit, 10ms);
    return found;
  }
  uint16_t port_of(const ordered_json& boot) const {
    static const std::regex addr_re(R"(^http://127\.0\.0\.1:([0-9]+)$)");
    std::smatch m;
    // Kept in a named string because the match results point into it and are read after the match.
    const std::string addr = boot.at("addr").get<std::string>();
    if (!std::regex_match(addr, m, addr_re)) return 0;
    return static_cast<uint16_t>(std::stoul(m[1].str()));
  }
  // The trigger is the value looked up in the log: "boot" finds the boot pass, while "app_boot"
  // finds the boot line.
  std::vector<ordered_json> pass_lines(const std::string& trigger) const {
    return startup_test::log_entries(log(), trigger);
  }

  // SIGTERM once the shell's loop runs (its setup step has started the boot
  // pass, which asks for the manifest), then the exit status within a bounded
  // time. Before the loop runs, SIGTERM has its default effect.
  std::optional<int> terminate() {
    // Compares with the count taken at start(), so a request from an earlier run on the same site
    // does not end the wait. It also ends when the process is already gone.
    wait_until([&] { return site_.request_count(kManifestPath) > requests_at_start_ || !process_->running(); },
               kStartWait);
    process_->signal(SIGTERM);
    // Empty if the process is still there after ten seconds, which expect_clean_exit reports as a
    // failure.
    return process_->wait(10s);
  }

 private:
  ContentSite& site_;
  tiv_k27_test::TempDir dir_{"h9-e2e"};
  std::string cache_name_;
  std::map<std::string, std::optional<std::string>> env_;
  // Declared after the temporary directory and so destroyed before it: the process object goes
  // first, then the folders the process was using.
  std::unique_ptr<ChildProcess> process_;
  std::size_t requests_at_start_ = 0;
};

// The manifest lists one file, web/a.txt with the content "alpha", and names the executable's own
// version, so no application update is on offer.
void serve_manifest(ContentSite& site, const std::string& version, std::chrono::milliseconds delay = 0ms) {
  Route r = Route::ok(startup_test::manifest_json(site, {{"web/a.txt", "alpha"}}, version, tiv_k27::kAppVersion),
                      "application/json");
  // Holds back the answer, which lets a test look at the executable while its pass is still
  // waiting for the manifest.
  r.head_delay = delay;
  site.set_route(kManifestPath, r);
}

void expect_clean_exit(std::optional<int> status) {
  // Ends this helper only; the calling test goes on.
  ASSERT_TRUE(status.has_value()) << "the process did not end";
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
  // The exit code has a meaning only for a process that ended by itself. One killed by a signal
  // fails the check above and is not decoded here.
  if (WIFEXITED(*status)) EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace

TEST(StartupE2E, BootLineThenTheBootPassAndTheServerAnswers) {
  ContentSite site;
  serve_manifest(site, "e2e-v1");
  AppRun run(site);
  // Below the smallest interval the executable accepts, to show that the boot line carries the
  // corrected value.
  run.set_env("TIV_K27_SYNC_INTERVAL_S", "3");
  auto& app = run.start();

  const auto boot = run.boot_line();
  ASSERT_TRUE(boot) << "no boot line; stderr: " << app.stderr_text();
  // ordered_json keeps the keys as they were written, so this compares their order as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : boot->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "event", "addr", "cache_dir", "sync_interval_s"}));
  // Allows no fraction or one of 3, 6 or 9 digits, and requires the offset to be written as
  // +00:00, not as Z.
  static const std::regex ts_re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");
  EXPECT_TRUE(std::regex_match(boot->at("ts").get<std::string>(), ts_re)) << boot->dump();
  EXPECT_EQ(boot->at("event"), "app_boot");
  const uint16_t port = run.port_of(*boot);
  EXPECT_NE(port, 0) << boot->dump();
  EXPECT_EQ(boot->at("cache_dir"), run.cache().string());
  EXPECT_EQ(boot->at("sync_interval_s"), 5) << "3 is raised to the floor of 5";
  const auto lines = startup_test::read_lines(run.log());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("\"event\":\"app_boot\""), std::string::npos) << "the boot line comes first";

  // The boot pass follows, then the status route answers the stored status.
  ASSERT_TRUE(wait_until([&] { return !run.pass_lines("boot").empty(); }, kStartWait));
  const auto pass = run.pass_lines("boot").front();
  EXPECT_EQ(pass["version"], "e2e-v1");
  EXPECT_NE(pass["status"], "offline") << pass.dump();
  const auto status = startup_test::http_get(port, "/api/sync/status");
  EXPECT_EQ(status.status, 200u);
  const auto j = ordered_json::parse(status.body);
  EXPECT_EQ(j["version"], "e2e-v1");
  // The route is compared with the log line of the same pass, so both have to report the same
  // outcome.
  EXPECT_EQ(j["status"], pass["status"]);
  EXPECT_EQ(j["app_version"], tiv_k27::kAppVersion);
  // The file listed in the manifest has really been fetched into the cache, beyond what the status
  // says.
  EXPECT_EQ(tiv_k27_test::read_file_bytes(run.cache() / "web" / "a.txt"), "alpha");

  // The seed's viewer page is served.
  const auto page = startup_test::http_get(port, "/viewer/index.html");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, kSeedPage);

  // Output is checked after the end, so that anything printed during shutdown is included.
  expect_clean_exit(run.terminate());
  EXPECT_EQ(app.stdout_text(), "");
  EXPECT_EQ(app.stderr_text(), "") << "nothing goes to the console";
  // Counted over the whole run, shutdown included: the boot line is written once.
  EXPECT_EQ(startup_test::log_entries(run.log(), "app_boot").size(), 1u);
}

TEST(StartupE2E, InitialStatusWhileTheBootPassIsStillRunning) {
  struct Case {
    const char* name;
    bool seed_manifest;
    std::string version;
  };
  // With a manifest in the seed the initial version comes from it, here "seed-v7"; without one the
  // fixed "k27-seed" is reported.
  const Case cases[] = {{"seed with a manifest", true, "seed-v7"}, {"seed without a manifest", false, "k27-seed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site for each case, because the wait below looks for a first request and an old count
    // would end it at once.
    ContentSite site;
    // The manifest is held back for longer than the test lasts.
    serve_manifest(site, "e2e-v2", 120s);
    AppRun run(site);
    // Stands for a seed asset that the manifest does not list, used to show that the copy happens
    // before the pass is finished.
    tiv_k27_test::write_file_bytes(run.seed() / "web" / "b.txt", "beta");
    if (c.seed_manifest) {
      tiv_k27_test::write_file_bytes(run.seed() / "manifest.json",
                                     startup_test::manifest_json(site, {}, "seed-v7", tiv_k27::kAppVersion));
    }
    auto& app = run.start();
    const auto boot = run.boot_line();
    ASSERT_TRUE(boot) << "no boot line; stderr: " << app.stderr_text();
    const uint16_t port = run.port_of(*boot);
    // From here on the pass is known to be waiting for the manifest, so the status read next is
    // the initial one and not a result.
    ASSERT_TRUE(wait_until([&] { return site.request_count(kManifestPath) >= 1; }, kStartWait))
        << "the boot pass never asked for the manifest";

    const auto status = startup_test::http_get(port, "/api/sync/status");
    ASSERT_EQ(status.status, 200u);
    const auto j = ordered_json::parse(status.body);
    EXPECT_EQ(j["status"], "syncing");
    EXPECT_EQ(j["message"], "initialisation");
    EXPECT_EQ(j["version"], c.version);
    EXPECT_EQ(j["cached_files"], 0);
    EXPECT_EQ(j["updated_at"], j["last_check_utc"]);
    EXPECT_EQ(j["manifest_url"], site.url(kManifestPath));
    EXPECT_EQ(j["bundle_sha256"], "");
    EXPECT_EQ(j["changed_assets"], ordered_json::array());
    EXPECT_EQ(j["app_version"], tiv_k27::kAppVersion);
    EXPECT_EQ(j["remote_app_version"], tiv_k27::kAppVersion);
    EXPECT_EQ(j["app_update_available"], false);
    EXPECT_EQ(j["cache_dir"], run.cache().string());
    EXPECT_EQ(tiv_k27_test::read_file_bytes(run.cache() / "web" / "b.txt"), "beta") << "the seed was copied";
    // No line for the boot pass yet, which confirms that all the values above were read while it
    // was in progress.
    EXPECT_TRUE(run.pass_lines("boot").empty());

    // SIGTERM ends the headless process with a pass in progress.
    expect_clean_exit(run.terminate());
  }
}

TEST(StartupE2E, PortSettingChoosesTheListeningPort) {
  ContentSite site;
  serve_manifest(site, "e2e-v3");
  const uint16_t chosen = startup_test::free_port();
  struct Case {
    std::string value;
    std::optional<uint16_t> expected;  // none: any port the system chose
  };
  // A leading plus is accepted. "0", "99999", which is above the largest port 65535, and "abc" do
  // not stop the start; the system then picks a port.
  const Case cases[] = {{std::to_string(chosen), chosen}, {"+" + std::to_string(chosen), chosen}, {"0", std::nullopt},
                        {"99999", std::nullopt},           {"abc", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE("TIV_K27_PORT=" + c.value);
    // The chosen port is used by the first two cases in turn, so each run has to be over before
    // the next one starts.
    AppRun run(site);
    run.set_env("TIV_K27_PORT", c.value);
    auto& app = run.start();
    const auto boot = run.boot_line();
    ASSERT_TRUE(boot) << "no boot line; stderr: " << app.stderr_text();
    const uint16_t port = run.port_of(*boot);
    // The boot line has to name the port really bound, also when the setting asked for any free
    // one.
    EXPECT_NE(port, 0) << "never :0";
    if (c.expected) EXPECT_EQ(port, *c.expected);
    EXPECT_EQ(startup_test::http_get(port, "/viewer/index.html").body, kSeedPage);
    expect_clean_exit(run.terminate());
  }
}

TEST(StartupE2E, TheBootLineCarriesTheEffectiveSyncInterval) {
  ContentSite site;
  serve_manifest(site, "e2e-v4");
  // An unset, empty or unreadable value gives 30, and so does " 45" because of its leading blank.
  // "0" is a valid number and is raised to 5, "6" is above that floor and stays, and "007" reads
  // as 7.
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 30}, {"", 30}, {"abc", 30}, {"0", 5}, {"6", 6}, {"+45", 45}, {"007", 7}, {" 45", 30}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    AppRun run(site);
    run.set_env("TIV_K27_SYNC_INTERVAL_S", value);
    auto& app = run.start();
    const auto boot = run.boot_line();
    ASSERT_TRUE(boot) << "no boot line; stderr: " << app.stderr_text();
    EXPECT_EQ(boot->at("sync_interval_s"), expected);
    expect_clean_exit(run.terminate());
  }
}

TEST(StartupE2E, ACachePathWithAQuoteAndABackslashGivesAValidBootLine) {
  ContentSite site;
  serve_manifest(site, "e2e-v5");
  // The folder's real name is ca"che\dir. Both special characters have to be escaped in the JSON
  // line, or it could not be parsed.
  AppRun run(site, "ca\"che\\dir");
  auto& app = run.start();
  const auto boot = run.boot_line();
  ASSERT_TRUE(boot) << "no parseable boot line; log: " << tiv_k27_test::read_file_bytes(run.log())
                    << " stderr: " << app.stderr_text();
  // After parsing, the escapes are gone and the plain path has to come back.
  EXPECT_EQ(boot->at("cache_dir"), run.cache().string());
  EXPECT_TRUE(fs::is_directory(run.cache()));
  ASSERT_TRUE(wait_until([&] { return !run.pass_lines("boot").empty(); }, kStartWait));
  EXPECT_EQ(run.pass_lines("boot").front()["version"], "e2e-v5");
  expect_clean_exit(run.terminate());
}

namespace {

// For start-up failures that end the process without a signal from the test: exit code 101,
// nothing on stdout, and on stderr a single line made of the prefix, ": " and a description.
void expect_fatal(ChildProcess& app, const std::string& prefix) {
  const auto status = app.wait(kStartWait);
  ASSERT_TRUE(status.has_value()) << "the process did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 101);
  const std::string err = app.stderr_text();
  EXPECT_TRUE(err.starts_with(prefix + ": ")) << err;
  // The 2 accounts for the ": " after the prefix; anything longer means that a description is
  // there.
  EXPECT_GT(err.size(), prefix.size() + 2) << "the error's description follows";
  // Has to stop here when the text is empty, because back() on an empty string is undefined.
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  // The first newline is also the last character, so there is no second line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  EXPECT_EQ(app.stdout_text(), "");
}

}  // namespace

TEST(StartupE2E, DecksWithBlanksAccentsAndOtherCharactersOpenTheWindowOnAUrlThatLoads) {
  struct Case {
    std::vector<std::string> args;
    // A null pointer means that the variable is not set and the deck comes from the arguments.
    const char* env_deck;
    std::string query;  // what the window is told to load after "?"
  };
  // Decks from arguments and links are put in capitals, while the one from the environment keeps
  // its case: "main deck" becomes MAIN%20DECK, but "pont supérieur" becomes pont%20sup%C3%A9rieur.
  // A "+" in a link counts as a blank. Blanks, quotes, angle brackets and accented letters are
  // percent-encoded as UTF-8 bytes, so É gives %C3%89; "%", "&", "#" and "|" pass unchanged.
  const Case cases[] = {
      {{"--deck", "main deck"}, nullptr, "deck=MAIN%20DECK&mode=desktop"},
      {{"tivk27://open?deck=main%20deck"}, nullptr, "deck=MAIN%20DECK&mode=desktop"},
      {{"tivdesk://x/?deck=sun+deck"}, nullptr, "deck=SUN%20DECK&mode=desktop"},
      {{"--deck", "\u00e9t\u00e9"}, nullptr, "deck=%C3%89T%C3%89&mode=desktop"},
      {{"--deck", "100%"}, nullptr, "deck=100%&mode=desktop"},
      {{}, "pont sup\u00e9rieur", "deck=pont%20sup%C3%A9rieur&mode=desktop"},
      {{"--deck", "a\"<b>'c"}, nullptr, "deck=A%22%3CB%3E%27C&mode=desktop"},
      {{"tivk27://open?deck=main deck"}, nullptr, "deck=MAIN%20DECK&mode=desktop"},
      {{"tivk27://x?deck=A|B"}, nullptr, "deck=A|B&mode=desktop"},
      {{"tivk27://x?deck=%zz"}, nullptr, "deck=%ZZ&mode=desktop"},
      {{"--deck", "A&b#c d"}, nullptr, "deck=A&B#C%20D&mode=desktop"},
  };
  ContentSite site;
  serve_manifest(site, "e2e-deck");
  for (const auto& c : cases) {
    // Names the case in failure output. The row without arguments is the one that has an
    // environment value, so the pointer is not null there.
    const std::string what = c.args.empty() ? std::string("TIV_K27_INITIAL_DECK=") + c.env_deck : c.args.back();
    SCOPED_TRACE(what);
    AppRun run(site);
    run.set_env("TIV_K27_INITIAL_DECK", c.env_deck ? std::optional<std::string>(c.env_deck) : std::nullopt);
    auto& app = run.start(c.args);
    const auto boot = run.boot_line();
    ASSERT_TRUE(boot) << "no boot line; stderr: " << app.stderr_text();
    const uint16_t port = run.port_of(*boot);
    // Ends early if the process has died; the check on the number of windows then fails and shows
    // stderr.
    ASSERT_TRUE(wait_until([&] { return !run.record_lines("{\"window\"").empty() || !app.running(); }, kStartWait));
    const auto windows = run.record_lines("{\"window\"");
    ASSERT_EQ(windows.size(), 1u) << "stderr: " << app.stderr_text();
    const auto window = ordered_json::parse(windows[0]);
    EXPECT_EQ(window["window"], "main");
    const std::string url = window["url"].get<std::string>();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // The port comes from the boot line, so the window has to be sent to the very server that was
    // announced.
    EXPECT_EQ(url, origin + "/viewer/index.html?" + c.query);
    // The sync loop started (the setup step succeeded) and the page loads.
    ASSERT_TRUE(wait_until([&] { return !run.pass_lines("boot").empty() || !app.running(); }, kStartWait))
        << app.stderr_text();
    EXPECT_EQ(run.pass_lines("boot").size(), 1u) << app.stderr_text();
    // Cuts off the origin and requests the rest as it stands, query included, to show that the
    // server accepts the URL the window was given.
    const auto page = startup_test::http_get(port, url.substr(origin.size()));
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, kSeedPage);
    expect_clean_exit(run.terminate());
    EXPECT_EQ(app.stderr_text(), "");
  }
}

TEST(StartupE2E, TheWindowEventCarriesTheStatusRoutesText) {
  ContentSite site;
  serve_manifest(site, "e2e-order");
  AppRun run(site);
  auto& app = run.start();
  const auto boot = run.boot_line();
  ASSERT_TRUE(boot) << "no boot line; stderr: " << app.stderr_text();
  // Matches the start of a recorded event line up to the payload, so its length also marks where
  // the payload begins.
  const std::string prefix = "{\"event\":\"k27-sync-update\",\"payload\":";
  ASSERT_TRUE(wait_until([&] { return !run.record_lines(prefix).empty() || !app.running(); }, kStartWait));
  const auto events = run.record_lines(prefix);
  ASSERT_EQ(events.size(), 1u) << app.stderr_text();
  ASSERT_TRUE(events[0].ends_with("}"));
  // Drops the prefix in front and the one closing brace of the record line at the end, which
  // leaves exactly the payload's text.
  const std::string payload = events[0].substr(prefix.size(), events[0].size() - prefix.size() - 1);
  const auto status = startup_test::http_get(run.port_of(*boot), "/api/sync/status");
  EXPECT_EQ(status.status, 200u);
  // Compared as text because parsed values could be equal even with another key order or spacing.
  EXPECT_EQ(payload, status.body) << "the same bytes, keys in the record's order";
  EXPECT_TRUE(payload.starts_with(R"({"status":")")) << payload;
  EXPECT_NE(payload.find(R"("changed_assets":[{"path":"web/a.txt","sha256":")"), std::string::npos) << payload;
  expect_clean_exit(run.terminate());
}

TEST(StartupE2E, AHeadlessRunWithoutAHomeFolderPrintsNothing) {
  // A user the system does not know, without HOME: no home folder at all.
  if (::geteuid() != 0) GTEST_SKIP() << "changing to an unknown user needs root";
  const auto setpriv = startup_test::find_program("setpriv");
  // Skipped, not failed, where the tool for changing the user is missing.
  if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
  // Counts up from here until the system has no entry for the number, so the executable can find
  // no home folder through the user database either.
  uid_t uid = 61000;
  while (::getpwuid(uid) != nullptr) ++uid;

  ContentSite site;
  serve_manifest(site, "e2e-nohome");
  tiv_k27_test::TempDir dir("h12-nohome");
  // The child runs as another user than the one that owns this folder and still has to create its
  // cache inside it.
  fs::permissions(dir.path(), fs::perms::all);
  tiv_k27_test::write_file_bytes(dir / "seed" / "viewer" / "index.html", kSeedPage);
  fs::create_directories(dir / "out");
  // Put together by hand because AppRun works with a home folder, which this case must not have.
  // The empty optional removes HOME.
  const auto env = startup_test::child_environment({
      {"HOME", std::nullopt},
      {"TIV_K27_CACHE_DIR", (dir / "cache").string()},
      {"TIV_K27_SEED_DIR", (dir / "seed").string()},
      {"TIV_K27_MANIFEST_URL", site.url(kManifestPath)},
  });
  const std::string id = std::to_string(uid);
  // setpriv replaces itself with the executable, so the process watched and signalled here is the
  // application itself. The group options drop the groups inherited from root.
  ChildProcess app(*setpriv, {"--reuid=" + id, "--regid=" + id, "--clear-groups", TIV_K27_APP_EXE}, env, dir / "out");
  // The boot pass asks for the manifest once the shell's loop runs.
  ASSERT_TRUE(wait_until([&] { return site.request_count(kManifestPath) > 0 || !app.running(); }, kStartWait))
      << app.stderr_text();
  // The wait also ends when the process dies, so this tells a real request from an early exit
  // before the signal is sent.
  ASSERT_TRUE(app.running()) << app.stderr_text();
  app.signal(SIGTERM);
  expect_clean_exit(app.wait(10s));
  EXPECT_EQ(app.stdout_text(), "");
  EXPECT_EQ(app.stderr_text(), "") << "nothing goes to the console";
}

TEST(StartupE2E, ASeedSettingNamingAFileStopsStartUpAtTheEngine) {
  ContentSite site;
  serve_manifest(site, "e2e-v6");
  AppRun run(site);
  const fs::path file = run.root() / "seed-file";
  tiv_k27_test::write_file_bytes(file, "not a directory");
  // Replaces the seed set by the constructor. The path exists but is a file, which is fatal,
  // unlike the missing path in the last test.
  run.set_env("TIV_K27_SEED_DIR", file.string());
  auto& app = run.start();
  expect_fatal(app, "K27SyncEngine init");
  EXPECT_TRUE(startup_test::read_lines(run.log()).empty()) << "no boot line";
  // The failure comes before the sync loop could start, so the manifest was never asked for.
  EXPECT_EQ(site.request_count(kManifestPath), 0u);
}

TEST(StartupE2E, ATakenPortStopsStartUpBeforeTheBootLine) {
  ContentSite site;
  serve_manifest(site, "e2e-v7");
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free one. The acceptor stays open until the test ends, which
  // keeps the port taken while the executable tries to bind it.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::address_v4::loopback(), 0});
  AppRun run(site);
  run.set_env("TIV_K27_PORT", std::to_string(taken.local_endpoint().port()));
  auto& app = run.start();
  expect_fatal(app, "failed to bind the local asset server");
  // Stricter than finding no boot line: the log file has not even been created when binding fails.
  EXPECT_FALSE(fs::exists(run.log())) << tiv_k27_test::read_file_bytes(run.log());
  EXPECT_EQ(site.request_count(kManifestPath), 0u);
  // What came before stays: the cache root and the copied seed.
  EXPECT_EQ(tiv_k27_test::read_file_bytes(run.cache() / "viewer" / "index.html"), kSeedPage);
}

TEST(StartupE2E, AMissingSeedSettingFallsThroughAndStartUpGoesOn) {
  ContentSite site;
  serve_manifest(site, "e2e-v8");
  AppRun run(site);
  // A path that does not exist is passed over, so start-up has to reach the boot line and the boot
  // pass as usual.
  run.set_env("TIV_K27_SEED_DIR", (run.root() / "no-such-seed").string());
  auto& app = run.start();
  const auto boot = run.boot_line();
  ASSERT_TRUE(boot) << "no boot line; stderr: " << app.stderr_text();
  ASSERT_TRUE(wait_until([&] { return !run.pass_lines("boot").empty(); }, kStartWait));
  // The machine running the test may have a fallback seed of its own, which could supply a viewer
  // page. Its absence from the cache can be expected only where that folder does not exist.
  if (!fs::exists(tiv_k27::kFallbackSeedDir)) {
    EXPECT_FALSE(fs::exists(run.cache() / "viewer" / "index.html")) << "no seed was copied";
  }
  expect_clean_exit(run.terminate());
}
