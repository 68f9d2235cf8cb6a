// Sync engine construction (client settings, cache root, seed copy) and its
// two cache lookups: the cached manifest and the installed-package digest.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tiv_k27/build_settings.hpp>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/engine.hpp"

namespace fs = std::filesystem;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_test::EnvGuard;
using tiv_k27_test::read_file_bytes;
using tiv_k27_test::TempDir;
using tiv_k27_test::write_file_bytes;

namespace {

// Builds sync engines over scratch directories and checks what they hold and what they leave on
// disk. Construction tests go through K27SyncEngine::new_, mostly by way of make, then look at the
// engine's fields and at the files copied from the seed into the cache. Lookup tests take a bare
// engine from plain_engine, place files in its cache root and call the lookup. This document is
// the smallest common input for the manifest lookup, and its variants are derived from it by
// editing the text.
constexpr const char* kManifest = R"({
  "schema": "k27-manifest/1",
  "version": "k27-2024.05.01",
  "yacht": "K27",
  "updated_at": "2024-05-01T12:00:00Z",
  "manifest_url": "https://127.0.0.1:9/social/k27-latest/manifest.json",
  "mac": {
    "name": "TIV Zadaz K27", "version": "3.0.1", "arch": "arm64", "filename": "k27.zip",
    "url": "https://127.0.0.1:9/k27.zip", "bytes": 10,
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "engine": "webview", "auto_sync_interval_s": 30, "min_macos": "11.0"
  },
  "pc": {
    "name": "TIV Zadaz K27", "version": "3.0.1", "arch": "x64", "filename": "k27.exe",
    "url": "https://127.0.0.1:9/k27.exe", "bytes": 1, "sha256": "", "files_count": 1, "engine": "webview"
  },
  "web": {"version": "1", "base_url": "", "total_bytes": 0, "bundle_sha256": "w", "assets": []},
  "mobile": {"version": "1", "base_url": "", "total_bytes": 0, "bundle_sha256": "", "assets": []},
  "viewer": {"version": "1", "base_url": "", "total_bytes": 1, "bundle_sha256": "",
             "assets": [{"id": "i", "path": "viewer/index.html", "url": "https://127.0.0.1:9/i", "bytes": 1,
                         "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}]}
})";

// Gives each test its own cache area and home directory, and takes control of the environment
// variables before any engine is built. Members are initialized in declaration order, so home has
// to stand above home_env, which uses its path.
class EngineTest : public testing::Test {
 protected:
  // Only supplies an executor; no test here runs it, so no asynchronous work is carried out.
  boost::asio::io_context io;
  TempDir tmp;
  TempDir home;
  EnvGuard home_env{"HOME", home.path().c_str()};
  // The defaults test depends on this variable and the next being out of play; a value from the
  // developer's shell would replace the defaults it checks.
  EnvGuard cache_env{"TIV_K27_CACHE_DIR", nullptr};
  EnvGuard url_env{"TIV_K27_MANIFEST_URL", nullptr};

  // Passes no manifest URL, which leaves the choice to the environment or the built-in default.
  // Tests that need their own URL or client options call new_ directly.
  tiv_k27_core::Result<K27SyncEngine> make(std::optional<fs::path> cache, std::optional<fs::path> seed = std::nullopt,
                                           std::optional<std::string> override_sha = std::nullopt) {
    return K27SyncEngine::new_(io.get_executor(), std::nullopt, std::move(cache), std::move(seed), "9.9.9-test",
                               std::move(override_sha));
  }

  // An engine over a cache root without going through construction.
  K27SyncEngine plain_engine(std::optional<std::string> override_sha = std::nullopt) {
    K27SyncEngine e;
    e.cache_dir = tmp / "cache";
    // Does nothing when the directory exists, so a test may ask for several engines over the same
    // cache root.
    fs::create_directories(e.cache_dir);
    e.installed_sha_override = std::move(override_sha);
    return e;
  }
};

}  // namespace

TEST_F(EngineTest, ConstructionFillsTheFieldsAndCreatesTheCacheRoot) {
  // Three levels that do not exist yet, so construction has to create the parents as well as the
  // last directory.
  const fs::path cache = tmp / "a" / "b" / "cache";
  auto engine = K27SyncEngine::new_(io.get_executor(), std::string("http://127.0.0.1:9/m.json"), cache, tmp / "seed",
                                    "9.9.9-test", std::string("override"));
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  EXPECT_EQ(engine->manifest_url, "http://127.0.0.1:9/m.json");
  EXPECT_EQ(engine->cache_dir, cache);
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(engine->app_version, "9.9.9-test");
  // This seed directory was never created; the engine keeps the path and construction still
  // succeeds.
  EXPECT_EQ(engine->seed_dir, std::optional<fs::path>(tmp / "seed"));
  EXPECT_EQ(engine->installed_sha_override, std::optional<std::string>("override"));
  ASSERT_TRUE(engine->http_client);
  const auto& opts = engine->http_client->options();
  EXPECT_EQ(opts.user_agent, std::string(tiv_k27::kProductToken) + "/9.9.9-test");
  // Durations compare by length whatever their unit, so this holds however the option stores it.
  // These are the timeouts used when the caller gives no client options.
  EXPECT_EQ(opts.connect_timeout, std::chrono::seconds(8));
  EXPECT_EQ(opts.total_timeout, std::chrono::seconds(45));
}

// Runs in two stages: with neither variable set, the cache root comes from HOME and the URL from
// the site origin; with both set, they take the place of those defaults.
TEST_F(EngineTest, DefaultsComeFromTheEnvironmentAndTheHomeDirectory) {
  {
    auto engine = make(std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    EXPECT_EQ(engine->cache_dir, home.path() / "Library/Application Support/TIV-Zadaz-K27/cache");
    EXPECT_TRUE(fs::is_directory(engine->cache_dir));
    EXPECT_EQ(engine->manifest_url, std::string(tiv_k27::kSiteOrigin) + "/social/k27-latest/manifest.json");
  }
  // These guards must come before the call to make, because construction is what reads the
  // variables.
  EnvGuard cache("TIV_K27_CACHE_DIR", (tmp / "from-env").c_str());
  EnvGuard url("TIV_K27_MANIFEST_URL", "http://127.0.0.1:9/env.json");
  auto engine = make(std::nullopt);
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  EXPECT_EQ(engine->cache_dir, tmp / "from-env");
  EXPECT_TRUE(fs::is_directory(tmp / "from-env"));
  EXPECT_EQ(engine->manifest_url, "http://127.0.0.1:9/env.json");
}

// Options from the caller are used whole: the user agent stays custom/1 and is not rebuilt from
// the product token and version.
TEST_F(EngineTest, ClientOptionsGivenByTheCallerAreUsed) {
  tiv_k27_core::http::ClientOptions opts;
  opts.user_agent = "custom/1";
  opts.connect_timeout = std::chrono::milliseconds(100);
  opts.total_timeout = std::chrono::milliseconds(200);
  auto engine = K27SyncEngine::new_(io.get_executor(), std::nullopt, tmp / "cache", std::nullopt, "1", std::nullopt, opts);
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  EXPECT_EQ(engine->http_client->options().user_agent, "custom/1");
  EXPECT_EQ(engine->http_client->options().connect_timeout, std::chrono::milliseconds(100));
  EXPECT_EQ(engine->http_client->options().total_timeout, std::chrono::milliseconds(200));
}

// A file in the middle of the path and a file at the path itself give different system errors. The
// second case shows that an existing path is accepted as the cache root only if it is a directory.
TEST_F(EngineTest, CacheRootThatCannotBeCreatedFailsWithTheOperatingSystemText) {
  write_file_bytes(tmp / "file", "x");
  auto under_file = make(tmp / "file" / "cache");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().message, "Not a directory (os error 20)");
  auto is_file = make(tmp / "file");
  ASSERT_FALSE(is_file.has_value());
  EXPECT_EQ(is_file.error().message, "File exists (os error 17)");
}

// The copy works name by name: a file the cache already has is left alone, even with other
// content, while its missing neighbour is added. Dot files, empty directories and permission bits
// come across too.
TEST_F(EngineTest, SeedFillsOnlyWhatTheCacheLacks) {
  write_file_bytes(tmp / "seed" / "viewer" / "index.html", "seed index");
  write_file_bytes(tmp / "seed" / "viewer" / "app.js", "seed app");
  write_file_bytes(tmp / "seed" / ".keep", "");
  fs::create_directories(tmp / "seed" / "media" / "empty");
  // 0750 is unlike the usual mode of a newly created file, so finding it on the copy shows that
  // the mode was carried over.
  ASSERT_EQ(::chmod((tmp / "seed" / "viewer" / "app.js").c_str(), 0750), 0);
  write_file_bytes(tmp / "cache" / "viewer" / "index.html", "");  // already cached, even empty

  auto engine = make(tmp / "cache", tmp / "seed");
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  EXPECT_EQ(read_file_bytes(tmp / "cache" / "viewer" / "index.html"), "");
  EXPECT_EQ(read_file_bytes(tmp / "cache" / "viewer" / "app.js"), "seed app");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "cache" / "viewer" / "app.js").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode: a regular file reads 0100750, and 0750 is
  // left.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(fs::exists(tmp / "cache" / ".keep"));
  EXPECT_TRUE(fs::is_directory(tmp / "cache" / "media" / "empty"));
}

// A seed path that does not exist is no error, and the listing shows that nothing was added beside
// the file already cached.
TEST_F(EngineTest, MissingSeedIsPassedOver) {
  write_file_bytes(tmp / "cache" / "kept.txt", "kept");
  auto engine = make(tmp / "cache", tmp / "no-seed-here");
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp / "cache")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});
}

// Unlike a missing seed, one that exists but is not a directory stops construction. The cache root
// is created before the seed is looked at, so it is there even though the call fails.
TEST_F(EngineTest, SeedThatIsAFileFailsConstruction) {
  write_file_bytes(tmp / "seed-file", "x");
  auto engine = make(tmp / "cache", tmp / "seed-file");
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().message, "Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_directory(tmp / "cache"));  // the cache root stays
}

// The same broken link is tried twice. With nothing cached under its name the copy needs the
// target and fails; once the cache holds that name, the link's missing target no longer matters.
TEST_F(EngineTest, BrokenSeedLinkFailsUnlessTheCacheHoldsThatName) {
  fs::create_directories(tmp / "seed");
  fs::create_symlink(tmp / "nowhere", tmp / "seed" / "broken.glb");
  auto failed = make(tmp / "cache", tmp / "seed");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");

  write_file_bytes(tmp / "cache" / "broken.glb", "cached");
  auto engine = make(tmp / "cache", tmp / "seed");
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  EXPECT_EQ(read_file_bytes(tmp / "cache" / "broken.glb"), "cached");
}

TEST_F(EngineTest, SeedWithADirectoryLinkCycleConstructs) {
  write_file_bytes(tmp / "seed" / "viewer" / "index.html", "i");
  // The target is relative to the link's own directory, so it points back at the seed root.
  // Following it would lead to viewer/loop/viewer/loop and so on; the copy must end and leave the
  // link out.
  fs::create_directory_symlink("..", tmp / "seed" / "viewer" / "loop");
  auto engine = make(tmp / "cache", tmp / "seed");
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  EXPECT_EQ(read_file_bytes(tmp / "cache" / "viewer" / "index.html"), "i");
  EXPECT_FALSE(fs::exists(tmp / "cache" / "viewer" / "loop"));
}

// Whatever makes the file unusable, the caller sees only an empty optional, with no error to tell
// the cases apart. One engine serves all rows and its answers change with the file, so the
// document has to be read again at each call.
TEST_F(EngineTest, LocalManifestReadsTheCachedDocumentOrGivesNothing) {
  K27SyncEngine engine = plain_engine();
  const fs::path file = engine.cache_dir / "manifest.json";
  EXPECT_EQ(engine.local_manifest(), std::nullopt);  // missing

  struct Case {
    std::string text;
    bool reads;
  };
  std::string other_yacht = kManifest;
  // The search includes both quotes, so it finds the yacht value and not the product names, which
  // only end in K27. The five characters are replaced by five.
  other_yacht.replace(other_yacht.find("\"K27\""), 5, "\"X99\"");
  // White space may follow the document, but any other text after it makes it unreadable, and so
  // does a byte order mark in front. "{}" is valid JSON and still gives nothing, because required
  // fields are absent.
  const Case cases[] = {
      {kManifest, true},
      {std::string(kManifest) + "\n \t\r\n", true},
      {std::string(kManifest) + "\nx", false},
      {std::string(kManifest) + "{}", false},
      {other_yacht, true},  // the model code is not tested here
      {"", false},
      {"{", false},
      {"{}", false},
      {"\xEF\xBB\xBF" + std::string(kManifest), false},
  };
  for (const auto& c : cases) {
    write_file_bytes(file, c.text);
    auto m = engine.local_manifest();
    EXPECT_EQ(m.has_value(), c.reads) << c.text.substr(0, 40) << "...";
    if (m) {
      EXPECT_EQ(m->version, "k27-2024.05.01");
      EXPECT_EQ(m->viewer.assets.size(), 1u);
    }
  }
  // The file has to go first, as a directory cannot be created over a name already in use.
  fs::remove(file);
  fs::create_directory(file);  // unreadable as a file
  EXPECT_EQ(engine.local_manifest(), std::nullopt);
}

// An override counts only if it is exactly 64 characters long as given; otherwise the marker file
// decides. The marker is trimmed before its length is tested, the override is not. Upper-case hex
// plus a line feed is therefore a good marker, trimmed from 65 to 64, but an ignored override.
// Whichever is used is returned in lower case.
TEST_F(EngineTest, InstalledShaMarkerOverrideThenMarkerFile) {
  const std::string lower(64, 'a');
  const std::string upper_hex = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string lower_hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    const char* what;
    std::optional<std::string> override_sha;
    std::optional<std::string> marker;  // nullopt: no marker file
    std::optional<std::string> expected;
  };
  // Only length and encoding are tested, not hex digits, so 64 letters z pass. The row ending in
  // \xFF has 64 bytes and fails as invalid UTF-8. The three bytes \xE3\x80\x80 are U+3000, a space
  // outside ASCII that must be trimmed too.
  const std::vector<Case> cases = {
      {"no override, no marker", std::nullopt, std::nullopt, std::nullopt},
      {"upper-case marker with line feed", std::nullopt, upper_hex + "\n", lower_hex},
      {"marker trimmed of Unicode white space", std::nullopt, "\xE3\x80\x80 " + lower + "\r\n\t", lower},
      {"marker of 63 characters", std::nullopt, std::string(63, 'a') + "\n", std::nullopt},
      {"marker of 65 characters", std::nullopt, std::string(65, 'a'), std::nullopt},
      {"empty marker", std::nullopt, "", std::nullopt},
      {"blank marker", std::nullopt, " \n ", std::nullopt},
      {"marker not UTF-8", std::nullopt, std::string(63, 'a') + "\xFF", std::nullopt},
      {"marker characters not tested", std::nullopt, std::string(64, 'z'), std::string(64, 'z')},
      {"override wins and is lowered", upper_hex, lower, lower_hex},
      {"override wins without a marker", upper_hex, std::nullopt, lower_hex},
      {"override characters not tested", std::string(64, '-'), lower, std::string(64, '-')},
      {"override of 65 characters ignored", upper_hex + "\n", lower, lower},
      {"override of 63 characters ignored", std::string(63, 'b'), std::nullopt, std::nullopt},
      {"override with spaces is not trimmed", " " + std::string(63, 'C'), lower, " " + std::string(63, 'c')},
  };
  for (const auto& c : cases) {
    K27SyncEngine engine = plain_engine(c.override_sha);
    const fs::path marker = engine.cache_dir / ".installed_mac_sha256";
    std::error_code ec;
    // The rows share one cache root, so the previous row's marker must be removed. Otherwise the
    // 63-character override row, which has no marker of its own, would find the digest left by the
    // row before it.
    fs::remove(marker, ec);
    // An empty string still creates a file, which keeps the empty marker apart from the missing
    // one.
    if (c.marker) write_file_bytes(marker, *c.marker);
    EXPECT_EQ(engine.installed_sha_marker(), c.expected) << c.what;
  }
}
