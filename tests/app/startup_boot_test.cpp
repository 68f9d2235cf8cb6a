// Start-up's boot line of the sync log and the initial sync status.
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "startup/startup.hpp"
#include "startup_process.hpp"
#include "support/content_site.hpp"
#include "support/io_pool.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace fs = std::filesystem;
namespace startup = tiv_k27_app::startup;
using nlohmann::ordered_json;
using tiv_k27_core::UtcDateTime;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_core::sync::SyncState;

// The expected strings are complete lines, so the comparison fixes the key order, the absence of
// spaces and the form of the numbers as well as the values. A change of layout in boot_line has to
// be made here too.
TEST(BootLine, KeysInOrderWithTheOffsetFormOfTheTime) {
  struct Case {
    UtcDateTime now;
    std::string addr;
    std::string cache;
    uint64_t interval;
    std::string expected;
  };
  const Case cases[] = {
      {{2026, 3, 4, 5, 6, 7, 0}, "127.0.0.1:4100", "/c", 5,
       R"({"ts":"2026-03-04T05:06:07+00:00","event":"app_boot","addr":"http://127.0.0.1:4100","cache_dir":"/c","sync_interval_s":5})"},
      {{2026, 12, 31, 23, 59, 60, 250000000}, "127.0.0.1:1", "/home/a/Library/Caches/TIV-Zadaz-K27", 30,
       R"({"ts":"2026-12-31T23:59:60.250+00:00","event":"app_boot","addr":"http://127.0.0.1:1","cache_dir":"/home/a/Library/Caches/TIV-Zadaz-K27","sync_interval_s":30})"},
      {{2026, 1, 2, 3, 4, 5, 123456000}, "127.0.0.1:65535", "/p\u00e9ch\u00e9", std::numeric_limits<uint64_t>::max(),
       R"({"ts":"2026-01-02T03:04:05.123456+00:00","event":"app_boot","addr":"http://127.0.0.1:65535","cache_dir":"/péché","sync_interval_s":18446744073709551615})"},
      {{2026, 1, 2, 3, 4, 5, 1}, "127.0.0.1:80", "/c", 7,
       R"({"ts":"2026-01-02T03:04:05.000000001+00:00","event":"app_boot","addr":"http://127.0.0.1:80","cache_dir":"/c","sync_interval_s":7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(startup::boot_line(c.now, c.addr, c.cache, c.interval), c.expected);
}

TEST(BootLine, ACachePathWithAQuoteAndABackslashStillGivesAValidLine) {
  const std::string cache = "/tmp/we\"ird\\cache\tdir";
  const std::string line = startup::boot_line({2026, 3, 4, 5, 6, 7, 0}, "127.0.0.1:4100", cache, 5);
  // With exceptions switched off, a malformed line comes back as a discarded value, so the next
  // check can fail with the line's text instead of ending the test by a throw.
  const auto parsed = ordered_json::parse(line, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << line;
  EXPECT_EQ(parsed["cache_dir"], cache);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "event", "addr", "cache_dir", "sync_interval_s"}));
  // The log is read back line by line, so a raw line feed inside the text would split one entry
  // into two unparseable halves. The terminating line feed is not part of what boot_line returns.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

namespace {

// Both paths are only computed here. A directory appears once a test writes a file below it or the
// engine creates it, so a case can start without any cache.
struct EngineDirs {
  tiv_k27_test::TempDir dir{"h9-initial"};
  fs::path cache() const { return dir / "cache"; }
  fs::path seed() const { return dir / "seed"; }
};

}  // namespace

TEST(InitialStatus, SyncingInitialisationWithTheCachedManifestsVersion) {
  tiv_k27_test::IoPool pool(1);
  tiv_k27_test::ContentSite site;
  struct Case {
    const char* name;
    bool seed_manifest;
    bool cache_manifest_garbage;
    std::string expected_version;
  };
  // The version comes from the manifest found in the cache after the engine has been built. In the
  // first row the seed's manifest has been copied there, which gives seed-v7; with a missing or
  // unparseable manifest the version is k27-seed.
  const Case cases[] = {
      {"seed manifest copied first", true, false, "seed-v7"},
      {"no manifest anywhere", false, false, "k27-seed"},
      {"unreadable cached manifest", false, true, "k27-seed"},
  };
  for (const auto& c : cases) {
    EngineDirs dirs;
    tiv_k27_test::write_file_bytes(dirs.seed() / "viewer" / "index.html", "<p>seed</p>");
    tiv_k27_test::write_file_bytes(dirs.seed() / "web" / "a.txt", "alpha");
    if (c.seed_manifest) {
      tiv_k27_test::write_file_bytes(dirs.seed() / "manifest.json",
                                     startup_test::manifest_json(site, {}, "seed-v7", "3.0.0-t"));
    }
    if (c.cache_manifest_garbage) tiv_k27_test::write_file_bytes(dirs.cache() / "manifest.json", "{not json");
    // Building the engine is what copies the seed into the cache, so it has to come before
    // initial_status, which reads the cached manifest's version.
    auto engine = K27SyncEngine::new_(pool.executor(), "http://127.0.0.1:9/m.json", dirs.cache(), dirs.seed(),
                                      "3.0.0-t", std::nullopt);
    ASSERT_TRUE(engine) << engine.error().message;
    // The time is passed in, so both time fields can be compared exactly. Its 250000000 ns appear
    // as .250Z in the status JSON, whereas the boot line ends its time with +00:00.
    const UtcDateTime now{2026, 3, 4, 5, 6, 7, 250000000};
    const auto s = startup::initial_status(*engine, now);
    EXPECT_EQ(s.status, SyncState::Syncing) << c.name;
    EXPECT_EQ(s.version, c.expected_version) << c.name;
    EXPECT_EQ(s.updated_at, now);
    EXPECT_EQ(s.last_check_utc, now);
    EXPECT_EQ(s.manifest_url, "http://127.0.0.1:9/m.json");
    EXPECT_EQ(s.bundle_sha256, "");
    EXPECT_TRUE(s.changed_assets.empty());
    EXPECT_EQ(s.cached_files, 0u) << "even though the cache holds the seed's files";
    // The zero above is therefore not a count of the files on disk: the copied seed file is
    // already there.
    EXPECT_TRUE(fs::exists(dirs.cache() / "web" / "a.txt"));
    EXPECT_EQ(s.app_version, "3.0.0-t");
    EXPECT_EQ(s.remote_app_version, "3.0.0-t");
    EXPECT_FALSE(s.app_update_available);
    EXPECT_EQ(s.remote_app_sha256, "");
    EXPECT_EQ(s.cache_dir, tiv_k27_core::sync::path_display(dirs.cache()));
    EXPECT_EQ(s.message, std::optional<std::string>("initialisation"));
    const auto j = ordered_json::parse(s.to_json());
    EXPECT_EQ(j["status"], "syncing");
    EXPECT_EQ(j["updated_at"], "2026-03-04T05:06:07.250Z");
  }
}
