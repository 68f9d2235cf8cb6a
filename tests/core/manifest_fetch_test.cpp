// Tests of the remote manifest fetch against the local content site on
// 127.0.0.1: the cache-busting URL, the request headers and the owner header,
// and every failure text with its cause kept out of the message.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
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
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/datetime.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tiv_k27_core::Result;
using tiv_k27_core::UtcDateTime;
using tiv_k27_core::manifest::K27Manifest;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_test::ContentSite;
using tiv_k27_test::EnvGuard;
using tiv_k27_test::free_port;
using tiv_k27_test::HeaderList;
using tiv_k27_test::IoPool;
using tiv_k27_test::Route;
using tiv_k27_test::TempDir;
using tiv_k27_test::write_file_bytes;

// Serves as route key, engine URL path and lookup key for recorded requests. Lookups ignore the
// query: a request received as "/k27/manifest.json?t=..." is still found under this bare path.
constexpr const char* kManifestPath = "/k27/manifest.json";
constexpr const char* kUserAgent = "tiv-k27-test/1.0";

ordered_json section_json() {
  return ordered_json{{"version", "1"},
                      {"base_url", "https://example.invalid/web/"},
                      {"total_bytes", 0},
                      {"bundle_sha256", std::string(64, 'a')},
                      {"assets", ordered_json::array()}};
}

// The digest is 64 times 'b', while the pc part uses 'c' and the web, mobile and viewer sections
// use 'a', so a check on mac.sha256 also shows that the value came from the right part.
ordered_json mac_json() {
  return ordered_json{{"name", "TIV Zadaz K27"}, {"version", "3.1.0"},
                      {"arch", "arm64"},         {"filename", "k27-mac.zip"},
                      {"url", "https://example.invalid/k27-mac.zip"},
                      {"bytes", 10},             {"sha256", std::string(64, 'b')},
                      {"engine", "native"},      {"auto_sync_interval_s", 30},
                      {"min_macos", "11.0"}};
}

ordered_json pc_json() {
  return ordered_json{{"name", "TIV Zadaz K27"}, {"version", "3.1.0"}, {"arch", "x64"},
                      {"filename", "k27-pc.zip"}, {"url", "https://example.invalid/k27-pc.zip"},
                      {"bytes", 5},              {"sha256", std::string(64, 'c')},
                      {"files_count", 3},        {"engine", "native"}};
}

// A valid manifest document in object form.
ordered_json manifest_json(const std::string& yacht = "K27") {
  // ordered_json keeps insertion order, and the array form in BodyReadingRules lists its values in
  // this same order, from schema to viewer. A key added or moved here has to be matched there.
  return ordered_json{{"schema", "k27.manifest.v3"},
                      {"version", "k27-2026.01"},
                      {"yacht", yacht},
                      {"updated_at", "2026-01-02T03:04:05Z"},
                      {"manifest_url", "https://example.invalid/manifest.json"},
                      {"mac", mac_json()},
                      {"pc", pc_json()},
                      {"web", section_json()},
                      {"mobile", section_json()},
                      {"viewer", section_json()}};
}

// Index of the first header with this name (ASCII case ignored), or -1.
int header_index(const HeaderList& headers, const std::string& name) {
  // The scan stops at the first match, so a repeated header goes unnoticed here. Callers must rule
  // out -1 before they index the list with the result.
  for (size_t i = 0; i < headers.size(); ++i) {
    const std::string& n = headers[i].first;
    if (n.size() != name.size()) continue;
    bool same = true;
    // The cast to unsigned char is required because std::tolower is undefined for negative char
    // values. The loop condition ends the comparison at the first differing character.
    for (size_t k = 0; k < n.size() && same; ++k) same = std::tolower(static_cast<unsigned char>(n[k])) ==
                                                         std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return static_cast<int>(i);
  }
  return -1;
}

// GoogleTest builds a new fixture object for each test, so recorded requests, routes and the
// temporary directory start afresh. Within one test they persist, and looping tests must reset
// whatever they count or change.
class ManifestFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With home inside the temporary directory, the token file that the engine looks up is the one
    // write_token_file creates, not one belonging to the user who runs the tests.
    env_.point_home_at(tmp_ / "home");
    // Requests go straight to the loopback site, never through a proxy.
    env_.clear_proxies();
    engine_ = make_engine(site_.url(kManifestPath));
  }

  // Runs before the fixture's members are destroyed, so the pool is stopped while the site, the
  // engine and the directory still exist.
  void TearDown() override { pool_.stop(); }

  // Builds an engine on the fixture's pool and cache directory. Tests that wait for a timeout pass
  // a short total, such as 400 ms; the others keep 10 s, which bounds the whole exchange, while
  // connecting has its own 2 s limit.
  K27SyncEngine make_engine(const std::string& url, std::chrono::milliseconds total = 10s) {
    tiv_k27_core::http::ClientOptions options;
    options.user_agent = kUserAgent;
    options.connect_timeout = 2s;
    options.total_timeout = total;
    auto engine = K27SyncEngine::new_(pool_.executor(), url, tmp_ / "cache", std::nullopt, "3.0.0-test",
                                      std::nullopt, options);
    // The ASSERT macros work only in functions returning void, so a failed construction is thrown
    // instead, and GoogleTest reports the exception as a failure of the running test.
    if (!engine) throw std::runtime_error("engine: " + engine.error().message);
    return std::move(*engine);
  }

  // Runs the coroutine on the pool and blocks the test thread for its result. The 60 s allowance
  // lies well above the 10 s and 400 ms client limits, so a slow answer shows up as the engine's
  // own error first.
  Result<K27Manifest> fetch(const K27SyncEngine& engine) { return pool_.run(engine.fetch_remote_manifest(), 60s); }
  Result<K27Manifest> fetch() { return fetch(engine_); }

  // Replaces the route for the manifest path, so a loop can call it once per row. The status is
  // overwritten after the route is built, which lets a refused answer still carry a full body.
  void serve(const std::string& body, unsigned status = 200) {
    Route r = Route::ok(body, "application/json");
    r.status = status;
    site_.set_route(kManifestPath, r);
  }

  // The path is relative to the home directory set in SetUp and is spelled out again in the owner
  // header test, which deletes the file between rows. Both must change together.
  void write_token_file(const std::string& text) {
    write_file_bytes(tmp_ / "home" / ".config" / "tiv" / "owner_sync.token", text);
  }

  // Members are destroyed in reverse order of declaration: the engine goes first and the pool,
  // whose executor it was built with, goes last. Keep the pool at the top.
  IoPool pool_{1};
  EnvGuard env_;
  TempDir tmp_{"k27-manifest-fetch"};
  ContentSite site_;
  K27SyncEngine engine_;
};

TEST_F(ManifestFetchTest, GivesTheParsedManifestAndWritesNothing) {
  serve(manifest_json().dump());
  auto m = fetch();
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->yacht, "K27");
  EXPECT_EQ(m->version, "k27-2026.01");
  EXPECT_EQ(m->updated_at, (UtcDateTime{2026, 1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(m->mac.sha256, std::string(64, 'b'));
  EXPECT_EQ(site_.request_count(kManifestPath), 1u);
  // Nothing is written into the cache.
  EXPECT_FALSE(fs::exists(tmp_ / "cache" / "manifest.json"));
  EXPECT_FALSE(fs::exists(tmp_ / "cache" / ".tmp"));
}

// The request URL as the server receives it: the manifest URL, the separator,
// "t=" and the current milliseconds.
TEST_F(ManifestFetchTest, CacheBustingQueryAsReceived) {
  serve(manifest_json().dump());
  struct Row {
    std::string target;           // appended to the origin to form the manifest URL
    std::string expected_prefix;  // of the target the server receives, before the time value
    bool time_sent;               // false when "t=" travels inside a fragment
  };
  // The separator depends on whether a '?' occurs anywhere in the URL text: "?t=" without one,
  // "&t=" with one, even after a bare trailing '?'. In the last two rows the addition lands behind
  // '#', and since a fragment is not sent, the server sees the plain path.
  const std::vector<Row> rows = {
      {"/k27/manifest.json", "/k27/manifest.json?t=", true},
      {"/k27/manifest.json?x=1", "/k27/manifest.json?x=1&t=", true},
      {"/k27/manifest.json?", "/k27/manifest.json?&t=", true},
      {"/k27/manifest.json?a=1&b=2", "/k27/manifest.json?a=1&b=2&t=", true},
      {"/k27/manifest.json#frag", "/k27/manifest.json", false},
      {"/k27/manifest.json#a?b", "/k27/manifest.json", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    // Drops the previous row's requests, so that the count of one below applies to this row alone.
    site_.clear_requests();
    // Works on a copy, so the changed manifest_url does not carry over into later rows.
    K27SyncEngine engine = engine_;
    engine.manifest_url = site_.url(row.target);
    // The clock is read on both sides of the call and the sent value must lie between the
    // readings. The bounds are inclusive because a fast local request can finish within one
    // millisecond.
    const int64_t before = tiv_k27_core::unix_millis_now();
    auto m = fetch(engine);
    const int64_t after = tiv_k27_core::unix_millis_now();
    ASSERT_TRUE(m.has_value()) << m.error().message;
    auto reqs = site_.requests_for(kManifestPath);
    ASSERT_EQ(reqs.size(), 1u);
    if (!row.time_sent) {
      EXPECT_EQ(reqs[0].target, row.expected_prefix);
      continue;
    }
    ASSERT_TRUE(reqs[0].target.starts_with(row.expected_prefix)) << reqs[0].target;
    const std::string value = reqs[0].target.substr(row.expected_prefix.size());
    // Checked before the conversion because std::stoll would accept a sign, leading zeros or
    // trailing text, and would throw on a value without digits.
    ASSERT_TRUE(std::regex_match(value, std::regex("[1-9][0-9]*"))) << value;
    const int64_t t = std::stoll(value);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
}

// The whole request URL, fragment included, as the "GET {}" text shows it when
// nothing answers.
TEST_F(ManifestFetchTest, RequestUrlInTheTransportFailureText) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(free_port());
  const std::string live_hostport = "127.0.0.1:" + std::to_string(site_.port());
  struct Row {
    std::string manifest_url;
    std::string expected_before_time;  // the failure text up to the time value
  };
  const std::vector<Row> rows = {
      {origin + "/m.json", "GET " + origin + "/m.json?t="},
      {origin + "/m.json?a=1", "GET " + origin + "/m.json?a=1&t="},
      {origin + "/m.json?", "GET " + origin + "/m.json?&t="},
      {origin + "/m.json#frag", "GET " + origin + "/m.json#frag?t="},
      {origin + "/m.json#f?g", "GET " + origin + "/m.json#f?g&t="},
      {"", "GET ?t="},
      {"http:///m.json", "GET http:///m.json?t="},
      {"not a url", "GET not a url?t="},
      // No scheme is guessed: a live site behind these URLs gets no request.
      {live_hostport + kManifestPath, "GET " + live_hostport + kManifestPath + "?t="},
      {"localhost:" + std::to_string(site_.port()) + kManifestPath,
       "GET localhost:" + std::to_string(site_.port()) + kManifestPath + "?t="},
      {"//" + live_hostport + kManifestPath, "GET //" + live_hostport + kManifestPath + "?t="},
  };
  serve(manifest_json().dump());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.manifest_url);
    K27SyncEngine engine = engine_;
    engine.manifest_url = row.manifest_url;
    const int64_t before = tiv_k27_core::unix_millis_now();
    auto m = fetch(engine);
    const int64_t after = tiv_k27_core::unix_millis_now();
    ASSERT_FALSE(m.has_value());
    const std::string& text = m.error().message;
    ASSERT_TRUE(text.starts_with(row.expected_before_time)) << text;
    const std::string value = text.substr(row.expected_before_time.size());
    ASSERT_TRUE(std::regex_match(value, std::regex("[1-9][0-9]*"))) << text;
    EXPECT_GE(std::stoll(value), before);
    EXPECT_LE(std::stoll(value), after);
    // The client's reason is kept as the cause, never in the text.
    ASSERT_TRUE(m.error().cause.has_value());
    EXPECT_FALSE(m.error().cause->empty());
    EXPECT_EQ(text.find(*m.error().cause), std::string::npos);
  }
  EXPECT_EQ(site_.requests().size(), 0u);
}

TEST_F(ManifestFetchTest, HeadersInOrderWithoutOwnerToken) {
  serve(manifest_json().dump());
  ASSERT_TRUE(fetch().has_value());
  auto reqs = site_.requests_for(kManifestPath);
  ASSERT_EQ(reqs.size(), 1u);
  const HeaderList& h = reqs[0].headers;
  const int cc = header_index(h, "Cache-Control");
  const int pragma = header_index(h, "Pragma");
  // Both positions must be known to be non-negative before they index the list further down; -1
  // would turn into a huge unsigned index.
  ASSERT_GE(cc, 0);
  ASSERT_GE(pragma, 0);
  EXPECT_LT(cc, pragma);
  EXPECT_EQ(h[cc].second, "no-cache, no-store, must-revalidate");
  EXPECT_EQ(h[pragma].second, "no-cache");
  // No owner header at all, not an empty one.
  EXPECT_EQ(header_index(h, "X-TIV-Owner-Sync"), -1);
  EXPECT_EQ(reqs[0].header("user-agent"), kUserAgent);
  EXPECT_EQ(reqs[0].method, "GET");
  // No conditional request.
  EXPECT_EQ(header_index(h, "If-None-Match"), -1);
  EXPECT_EQ(header_index(h, "If-Modified-Since"), -1);
}

TEST_F(ManifestFetchTest, OwnerHeaderAfterTheFixedHeadersWhenATokenExists) {
  serve(manifest_json().dump());
  struct Row {
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::optional<std::string> expected;
  };
  // Outer white space is trimmed, and a usable environment value wins over the file. "two\nlines"
  // has an inner line break, so it is passed over and the file is used. With a blank variable and
  // no file, or a file that is empty or holds two lines, the request still goes out, but without
  // the header.
  const std::vector<Row> rows = {
      {"env-token", std::nullopt, "env-token"},
      {"  spaced token \t", std::nullopt, "spaced token"},
      {std::nullopt, "file-token\n", "file-token"},
      {"env-wins", "file-token\n", "env-wins"},
      {"two\nlines", "from-file", "from-file"},
      {"   ", std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "first\nsecond\n", std::nullopt},
  };
  const fs::path token_file = tmp_ / "home" / ".config" / "tiv" / "owner_sync.token";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.env.value_or("<no env>") + " / " + row.file.value_or("<no file>"));
    // Both sources are put into a known state for every row, so a token left by an earlier row
    // cannot satisfy or spoil this one.
    if (row.env) env_.set("TIV_OWNER_SYNC_TOKEN", *row.env);
    else env_.unset("TIV_OWNER_SYNC_TOKEN");
    std::error_code ec;
    // The error_code overload does not throw, and a file that is already absent is no error, which
    // is the normal case after a row without a file.
    fs::remove(token_file, ec);
    if (row.file) write_token_file(*row.file);
    site_.clear_requests();
    ASSERT_TRUE(fetch().has_value());
    auto reqs = site_.requests_for(kManifestPath);
    ASSERT_EQ(reqs.size(), 1u);
    const HeaderList& h = reqs[0].headers;
    const int owner = header_index(h, "X-TIV-Owner-Sync");
    if (!row.expected) {
      EXPECT_EQ(owner, -1);
      continue;
    }
    ASSERT_GE(owner, 0);
    EXPECT_EQ(h[owner].second, *row.expected);
    EXPECT_LT(header_index(h, "Cache-Control"), header_index(h, "Pragma"));
    EXPECT_LT(header_index(h, "Pragma"), owner);
  }
}

TEST_F(ManifestFetchTest, TokenIsReadAfreshOnEveryCall) {
  serve(manifest_json().dump());
  ASSERT_TRUE(fetch().has_value());
  // The file appears between two calls on the same engine. The second request must carry it
  // although the first found none, so neither a token nor its absence may be remembered by the
  // engine.
  write_token_file("created-later\n");
  ASSERT_TRUE(fetch().has_value());
  write_token_file("changed\n");
  ASSERT_TRUE(fetch().has_value());
  auto reqs = site_.requests_for(kManifestPath);
  ASSERT_EQ(reqs.size(), 3u);
  // Requests are recorded in call order: index 0 precedes the file, 1 follows its creation and 2
  // its change.
  EXPECT_EQ(reqs[0].header("X-TIV-Owner-Sync"), std::nullopt);
  EXPECT_EQ(reqs[1].header("X-TIV-Owner-Sync"), "created-later");
  EXPECT_EQ(reqs[2].header("X-TIV-Owner-Sync"), "changed");
}

TEST_F(ManifestFetchTest, TokenTheClientRefusesNeverLeaves) {
  serve(manifest_json().dump());
  // The literals are split because a hex escape takes in as many hex digits as follow, and 'c' and
  // 'd' are hex digits. Unlike a value with a line break, which is skipped in favour of the file,
  // these control characters reach the client, which refuses to build the request.
  for (const std::string& token : {std::string("ab\x01" "cd"), std::string("ab\x7f" "cd")}) {
    env_.set("TIV_OWNER_SYNC_TOKEN", token);
    const int64_t before = tiv_k27_core::unix_millis_now();
    auto m = fetch();
    ASSERT_FALSE(m.has_value());
    const std::string prefix = "GET " + site_.url(kManifestPath) + "?t=";
    ASSERT_TRUE(m.error().message.starts_with(prefix)) << m.error().message;
    EXPECT_GE(std::stoll(m.error().message.substr(prefix.size())), before);
    EXPECT_TRUE(m.error().cause.has_value());
  }
  // Checked after the loop without clearing in between, so zero covers both tokens.
  EXPECT_EQ(site_.request_count(kManifestPath), 0u);
}

TEST_F(ManifestFetchTest, StatusOutsideSuccessRange) {
  struct Row {
    unsigned status;
    std::string expected;  // empty: success
  };
  // The range ends are covered on both sides: 299 is accepted and 300 refused. Codes without a
  // registered reason phrase, here 420 and 599, show "<unknown status code>" in its place.
  const std::vector<Row> rows = {
      {200, ""},
      {203, ""},
      {299, ""},
      {300, "manifest HTTP 300 Multiple Choices"},
      {304, "manifest HTTP 304 Not Modified"},
      {400, "manifest HTTP 400 Bad Request"},
      {401, "manifest HTTP 401 Unauthorized"},
      {403, "manifest HTTP 403 Forbidden"},
      {404, "manifest HTTP 404 Not Found"},
      {418, "manifest HTTP 418 I'm a teapot"},
      {500, "manifest HTTP 500 Internal Server Error"},
      {503, "manifest HTTP 503 Service Unavailable"},
      {511, "manifest HTTP 511 Network Authentication Required"},
      {420, "manifest HTTP 420 <unknown status code>"},
      {599, "manifest HTTP 599 <unknown status code>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // A refused answer carries a valid manifest: the status alone decides.
    serve(row.status == 304 ? std::string() : manifest_json().dump(), row.status);
    auto m = fetch();
    if (row.expected.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().message;
      continue;
    }
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, row.expected);
    // A refusal by status has no underlying error, so there is no cause, unlike transport and
    // parse failures.
    EXPECT_FALSE(m.error().cause.has_value());
  }
}

TEST_F(ManifestFetchTest, RedirectWithoutAUsableTargetEndsOnItsStatus) {
  // No Location, one that cannot be resolved, one of another scheme.
  for (std::optional<std::string> location :
       {std::optional<std::string>(), std::optional<std::string>("http://[zz/"),
        std::optional<std::string>("mailto:x@y"), std::optional<std::string>("file:///etc/hostname")}) {
    Route r = location ? Route::redirect(302, *location) : Route::with_status(302, "");
    site_.set_route(kManifestPath, r);
    auto m = fetch();
    ASSERT_FALSE(m.has_value()) << location.value_or("no Location");
    EXPECT_EQ(m.error().message, "manifest HTTP 302 Found") << location.value_or("no Location");
  }
}

TEST_F(ManifestFetchTest, RedirectIsFollowed) {
  // The second path has its own route and counter, so the count below proves that the manifest
  // came from the redirect target.
  site_.set_route(kManifestPath, Route::redirect(302, site_.url("/k27/moved.json")));
  site_.set_route("/k27/moved.json", Route::ok(manifest_json().dump()));
  auto m = fetch();
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(site_.request_count("/k27/moved.json"), 1u);
}

TEST_F(ManifestFetchTest, RefusedAnswerWithAStalledBodyGivesItsStatus) {
  Route r = Route::with_status(500, std::string(4096, 'x'));
  // Not one of the 4096 body bytes arrives, so the expected text can come from the response head
  // alone. Reading the body before judging the status would leave the call waiting for its time
  // limit.
  r.stall_after_bytes = 0;
  site_.set_route(kManifestPath, r);
  auto m = fetch();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "manifest HTTP 500 Internal Server Error");
}

TEST_F(ManifestFetchTest, BodyReadingRules) {
  const std::string doc = manifest_json().dump();
  struct Row {
    std::string name;
    std::string body;
    bool accepted;
  };
  // The positional form: ten values in the key order of manifest_json, followed by two nulls for
  // positions that the object form leaves out.
  ordered_json array_form = ordered_json::array({"k27.manifest.v3", "k27-2026.01", "K27", "2026-01-02T03:04:05Z",
                                                 "https://example.invalid/manifest.json", mac_json(), pc_json(),
                                                 section_json(), section_json(), section_json(), nullptr, nullptr});
  ordered_json reversed = ordered_json::object();
  {
    ordered_json m = manifest_json();
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    // Inserting the keys back to front into an ordered object yields a document that starts with
    // "viewer" and ends with "schema", which shows that the reader does not depend on key order.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) reversed[*it] = m[*it];
  }
  ordered_json extra = manifest_json();
  extra["unknown_key"] = {{"deep", ordered_json::array({1, 2, {{"x", nullptr}}})}};
  ordered_json offset = manifest_json();
  // Names the same instant as the plain document: 05:04:05 at +02:00 is 03:04:05 UTC. The shared
  // updated_at check below therefore holds for this row too.
  offset["updated_at"] = "2026-01-02T05:04:05+02:00";

  // White space around the document is tolerated, but other content before or after it is refused,
  // even a second valid manifest or a null. "truncated" lacks just the closing brace, and "missing
  // field" is well-formed JSON without the required viewer section.
  const std::vector<Row> rows = {
      {"plain", doc, true},
      {"white space around", " \n\t" + doc + "\n \r\n  ", true},
      {"array form", array_form.dump(), true},
      {"keys reversed", reversed.dump(), true},
      {"extra keys", extra.dump(), true},
      {"other offset", offset.dump(), true},
      {"pretty printed", manifest_json().dump(2), true},
      {"empty body", "", false},
      {"stray character after", doc + "x", false},
      {"second document", doc + doc, false},
      {"null after", doc + " null", false},
      {"byte-order mark", "\xEF\xBB\xBF" + doc, false},
      {"truncated", doc.substr(0, doc.size() - 1), false},
      {"not JSON", "<html>oops</html>", false},
      {"missing field", [] {
         ordered_json m = manifest_json();
         m.erase("viewer");
         return m.dump();
       }(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve(row.body);
    auto m = fetch();
    if (row.accepted) {
      ASSERT_TRUE(m.has_value()) << m.error().message;
      EXPECT_EQ(m->updated_at, (UtcDateTime{2026, 1, 2, 3, 4, 5, 0}));
      EXPECT_EQ(m->version, "k27-2026.01");
      continue;
    }
    ASSERT_FALSE(m.has_value());
    // The refused rows share one message, whether the syntax or the content is at fault; the
    // distinction is left to the cause.
    EXPECT_EQ(m.error().message, "parse manifest JSON");
    // The reading error is kept as the cause.
    ASSERT_TRUE(m.error().cause.has_value());
    EXPECT_FALSE(m.error().cause->empty());
  }
}

TEST_F(ManifestFetchTest, BodyIsHeldTo64MiB) {
  constexpr std::uint64_t k64MiB = std::uint64_t{64} << 20;
  Route declared = Route::generated(k64MiB + 1);  // refused on its Content-Length
  Route padded = Route::ok(std::string(k64MiB + 1, ' '));  // one byte over, length declared truly
  Route endless = Route::endless_body();
  for (const Route* r : {&endless, &declared, &padded}) {
    site_.set_route(kManifestPath, *r);
    auto m = fetch();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, "manifest body exceeds 64 MiB");
  }
  // Exactly 64 MiB is read and parsed: a manifest padded with white space.
  std::string doc = manifest_json().dump();
  doc.append(k64MiB - doc.size(), ' ');
  serve(doc);
  auto m = fetch();
  ASSERT_TRUE(m.has_value()) << m.error().message;
}

TEST_F(ManifestFetchTest, NoContentFailsInTheParse) {
  // 204 lies within the success range, so the status check passes it on, and the empty body then
  // fails as JSON.
  site_.set_route(kManifestPath, Route::with_status(204, ""));
  auto m = fetch();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "parse manifest JSON");
}

TEST_F(ManifestFetchTest, ModelCodeMustBeK27Exactly) {
  // The comparison is exact, with no trimming or case folding. The received value goes into the
  // message unchanged, so spaces stay visible, a quote is not escaped and an empty value leaves
  // the text ending in "=".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"k27", "refused non-K27 manifest yacht=k27"},
      {" K27", "refused non-K27 manifest yacht= K27"},
      {"K27 ", "refused non-K27 manifest yacht=K27 "},
      {"K28", "refused non-K27 manifest yacht=K28"},
      {"", "refused non-K27 manifest yacht="},
      {"K\"27", "refused non-K27 manifest yacht=K\"27"},
  };
  for (const auto& [yacht, expected] : rows) {
    SCOPED_TRACE(yacht);
    serve(manifest_json(yacht).dump());
    auto m = fetch();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, expected);
    EXPECT_FALSE(m.error().cause.has_value());
  }
}

TEST_F(ManifestFetchTest, ParseFailureIsReportedBeforeTheModel) {
  // Both documents are wrong in two ways, with a foreign model code and unreadable content. The
  // parse message must win, because the model is compared only after the whole body has been read
  // into a manifest.
  serve(manifest_json("X99").dump() + "garbage");
  auto m = fetch();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "parse manifest JSON");

  ordered_json missing = manifest_json("X99");
  missing.erase("schema");
  serve(missing.dump());
  m = fetch();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "parse manifest JSON");
}

TEST_F(ManifestFetchTest, BodyNotReadCompletely) {
  Route r = Route::ok(manifest_json().dump());
  // The 200 head arrives and the connection breaks after 20 body bytes. A failure past the head is
  // reported with the parse text, not with the "GET" text of a transport failure.
  r.drop_after_bytes = 20;
  site_.set_route(kManifestPath, r);
  auto m = fetch();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "parse manifest JSON");
  ASSERT_TRUE(m.error().cause.has_value());
  EXPECT_FALSE(m.error().cause->empty());
}

TEST_F(ManifestFetchTest, TimeLimitWhileReadingTheBody) {
  // The body stalls after 20 bytes, so the call ends through the total limit; 400 ms keeps the
  // test short. NoResponseHead uses the same limit, but there it expires before the head and gives
  // the "GET" text instead.
  K27SyncEngine engine = make_engine(site_.url(kManifestPath), 400ms);
  Route r = Route::ok(manifest_json().dump());
  r.stall_after_bytes = 20;
  site_.set_route(kManifestPath, r);
  auto m = fetch(engine);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "parse manifest JSON");
  EXPECT_TRUE(m.error().cause.has_value());
}

TEST_F(ManifestFetchTest, NoResponseHead) {
  struct Row {
    std::string name;
    Route route;
  };
  Route dropped = Route::ok(manifest_json().dump());
  dropped.drop_before_head = true;
  Route late = Route::ok(manifest_json().dump());
  // Far longer than the 400 ms total, so the limit expires while the client is still waiting for
  // the head.
  late.head_delay = 5s;
  const std::vector<Row> rows = {{"connection closed", dropped}, {"time limit before the head", late}};
  K27SyncEngine engine = make_engine(site_.url(kManifestPath), 400ms);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    site_.set_route(kManifestPath, row.route);
    auto m = fetch(engine);
    ASSERT_FALSE(m.has_value());
    const std::string prefix = "GET " + site_.url(kManifestPath) + "?t=";
    ASSERT_TRUE(m.error().message.starts_with(prefix)) << m.error().message;
    EXPECT_TRUE(std::regex_match(m.error().message.substr(prefix.size()), std::regex("[1-9][0-9]*")));
    ASSERT_TRUE(m.error().cause.has_value());
    // This also rules out an empty cause, because an empty string would be found at position 0.
    EXPECT_EQ(m.error().message.find(*m.error().cause), std::string::npos);
  }
}

TEST_F(ManifestFetchTest, OneRequestPerCallAndNoRetry) {
  site_.set_route(kManifestPath, Route::with_status(503, "busy"));
  ASSERT_FALSE(fetch().has_value());
  // The counter is not cleared in this test, so it runs on: one request after the 503, two after
  // the next call. An automatic retry in either call would raise it.
  EXPECT_EQ(site_.request_count(kManifestPath), 1u);
  serve(manifest_json().dump());
  ASSERT_TRUE(fetch().has_value());
  EXPECT_EQ(site_.request_count(kManifestPath), 2u);
}

}  // namespace
