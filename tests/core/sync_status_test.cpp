// Sync status record: its compact JSON text, the state strings, the changed
// asset objects and the string escapes.
#include "tiv_k27_core/sync_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

using namespace tiv_k27_core;
using namespace tiv_k27_core::sync;

namespace {

// Fixture shared by the tests below. It leaves message unset, so a test that wants the optional
// last key must set it. The two timestamps differ on purpose: updated_at has no fraction and
// last_check_utc has half a second, so both printed forms appear in the record.
SyncStatus sample_status() {
  SyncStatus s;
  s.status = SyncState::Updated;
  s.version = "2024.05.01-r3";
  s.updated_at = UtcDateTime{2024, 5, 1, 10, 0, 0, 0};
  s.last_check_utc = UtcDateTime{2024, 5, 2, 8, 30, 15, 500000000};
  s.manifest_url = "https://content.example.test/social/k27-latest/manifest.json";
  s.bundle_sha256 = "2222222222222222222222222222222222222222222222222222222222222222";
  // The second asset has a size of 0, which must still be printed as "bytes":0 and not dropped.
  s.changed_assets = {
      {"web/index.html", "3333333333333333333333333333333333333333333333333333333333333333", 1024},
      {"viewer/app.js", "4444444444444444444444444444444444444444444444444444444444444444", 0},
  };
  s.cached_files = 17;
  s.app_version = "3.0.0-k27.1";
  s.remote_app_version = "3.1.0";
  s.app_update_available = true;
  s.remote_app_sha256 = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  s.cache_dir = "/home/user/Library/Application Support/TIV-Zadaz-K27/cache";
  return s;
}

}  // namespace

// Compares the whole text byte for byte, so reordering keys, adding a space or changing a number
// format in to_json fails here. The quotes inside message also show that values pass through
// string escaping.
TEST(SyncStatusJson, FourteenMembersInOrderWithoutSpaces) {
  SyncStatus s = sample_status();
  s.message = "mode cache local (GET https://x/ \"timeout\")";
  EXPECT_EQ(s.to_json(),
            "{\"status\":\"updated\",\"version\":\"2024.05.01-r3\",\"updated_at\":\"2024-05-01T10:00:00Z\","
            "\"last_check_utc\":\"2024-05-02T08:30:15.500Z\","
            "\"manifest_url\":\"https://content.example.test/social/k27-latest/manifest.json\","
            "\"bundle_sha256\":\"2222222222222222222222222222222222222222222222222222222222222222\","
            "\"changed_assets\":[{\"path\":\"web/index.html\","
            "\"sha256\":\"3333333333333333333333333333333333333333333333333333333333333333\",\"bytes\":1024},"
            "{\"path\":\"viewer/app.js\","
            "\"sha256\":\"4444444444444444444444444444444444444444444444444444444444444444\",\"bytes\":0}],"
            "\"cached_files\":17,\"app_version\":\"3.0.0-k27.1\",\"remote_app_version\":\"3.1.0\","
            "\"app_update_available\":true,"
            "\"remote_app_sha256\":\"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\","
            "\"cache_dir\":\"/home/user/Library/Application Support/TIV-Zadaz-K27/cache\","
            "\"message\":\"mode cache local (GET https://x/ \\\"timeout\\\")\"}");
}

// An unset message removes its key entirely instead of writing null. Other empty-looking values
// are kept: an empty list prints as [], a zero count as 0 and a false flag as false.
TEST(SyncStatusJson, AbsentMessageLeavesTheKeyOut) {
  SyncStatus s = sample_status();
  s.status = SyncState::Synced;
  s.changed_assets.clear();
  s.cached_files = 0;
  s.app_update_available = false;
  const std::string text = s.to_json();
  // Ending with cache_dir and the closing brace proves that nothing, not even a stray comma,
  // follows when message is absent.
  EXPECT_TRUE(
      text.ends_with(",\"cache_dir\":\"/home/user/Library/Application Support/TIV-Zadaz-K27/cache\"}"))
      << text;
  // These searches cover values as well as keys, so they hold only while no fixture string
  // contains "message" or "null".
  EXPECT_EQ(text.find("message"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_NE(text.find(",\"changed_assets\":[],"), std::string::npos);
  EXPECT_NE(text.find(",\"cached_files\":0,"), std::string::npos);
  EXPECT_NE(text.find(",\"app_update_available\":false,"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\"status\":\"synced\","));
}

TEST(SyncStatusJson, KeysAndValuesMatchAGeneralJsonWriter) {
  SyncStatus s = sample_status();
  s.message = "App mise \xC3\xA0 jour vers 3.1.0 (backup R5 conserv\xC3\xA9)\n\t\x01";
  // ordered_json keeps insertion order. Plain nlohmann::json sorts its keys, so its dump could not
  // match; for the same reason the assignments below must follow the order to_json uses.
  nlohmann::ordered_json j;
  j["status"] = "updated";
  j["version"] = s.version;
  j["updated_at"] = "2024-05-01T10:00:00Z";
  j["last_check_utc"] = "2024-05-02T08:30:15.500Z";
  j["manifest_url"] = s.manifest_url;
  j["bundle_sha256"] = s.bundle_sha256;
  j["changed_assets"] = nlohmann::ordered_json::array();
  for (const auto& a : s.changed_assets) {
    nlohmann::ordered_json e;
    e["path"] = a.path;
    e["sha256"] = a.sha256;
    e["bytes"] = a.bytes;
    j["changed_assets"].push_back(e);
  }
  j["cached_files"] = s.cached_files;
  j["app_version"] = s.app_version;
  j["remote_app_version"] = s.remote_app_version;
  j["app_update_available"] = s.app_update_available;
  j["remote_app_sha256"] = s.remote_app_sha256;
  j["cache_dir"] = s.cache_dir;
  j["message"] = *s.message;
  EXPECT_EQ(s.to_json(), j.dump());
}

// The fraction takes 0, 3, 6 or 9 digits, the shortest group that loses nothing. For example,
// 250000 ns is 250 microseconds and prints as .000250, keeping its trailing zero, while 1 ns needs
// all nine digits.
TEST(SyncStatusJson, TimesUseTheFractionTheValueNeeds) {
  struct Case {
    uint32_t nanosecond;
    const char* text;
  };
  const Case cases[] = {
      {0, "10:00:00Z"},
      {500000000, "10:00:00.500Z"},
      {250000, "10:00:00.000250Z"},
      {1, "10:00:00.000000001Z"},
  };
  for (const auto& c : cases) {
    SyncStatus s = sample_status();
    s.last_check_utc = UtcDateTime{2024, 5, 1, 10, 0, 0, c.nanosecond};
    // The closing quote is part of the expected text, so extra digits or a missing Z cannot slip
    // through as a partial match.
    const std::string expected = std::string("\"last_check_utc\":\"2024-05-01T") + c.text + "\"";
    EXPECT_NE(s.to_json().find(expected), std::string::npos) << s.to_json();
  }
}

// The offset is applied while parsing or printing: 12:00 at +02:00 comes out as 10:00Z, with no
// offset left in the text.
TEST(SyncStatusJson, ParsedManifestDateWithOffsetPrintsInUtc) {
  SyncStatus s = sample_status();
  auto t = parse_rfc3339("2024-05-01T12:00:00+02:00");
  // Stops the test here on a failed parse, since dereferencing an empty optional below would be
  // undefined.
  ASSERT_TRUE(t.has_value());
  s.updated_at = *t;
  EXPECT_NE(s.to_json().find("\"updated_at\":\"2024-05-01T10:00:00Z\""), std::string::npos);
}

TEST(SyncStateJson, NamesAreLowerCaseWords) {
  struct Case {
    SyncState state;
    const char* name;
  };
  const Case cases[] = {{SyncState::Synced, "synced"},
                        {SyncState::Syncing, "syncing"},
                        {SyncState::Updated, "updated"},
                        {SyncState::Offline, "offline"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sync_state_name(c.state), c.name);
    EXPECT_EQ(sync_state_to_json(c.state), std::string("\"") + c.name + "\"");
    // Only status is set; checking just the start of the text keeps this independent of the other
    // fields' defaults.
    SyncStatus s;
    s.status = c.state;
    EXPECT_TRUE(s.to_json().starts_with(std::string("{\"status\":\"") + c.name + "\","));
  }
}

TEST(ChangedAssetJson, PathShaBytesInOrder) {
  // The size is 2^64 - 1, the largest uint64_t. Going through a signed type or a double would
  // change the printed digits.
  const ChangedAsset a{"avatars/capitaine \"Jo\".glb", "abcdef", 18446744073709551615ull};
  EXPECT_EQ(a.to_json(),
            "{\"path\":\"avatars/capitaine \\\"Jo\\\".glb\",\"sha256\":\"abcdef\","
            "\"bytes\":18446744073709551615}");
}

TEST(JsonQuote, MinimalEscapes) {
  struct Case {
    std::string input;
    std::string quoted;
  };
  // The NUL case passes an explicit length because construction from a plain literal would stop at
  // the terminator and give an empty string. Only the quote, the backslash and bytes below 0x20
  // are escaped; the slash, 0x7f and multi-byte UTF-8 pass through unchanged.
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"quote \" and backslash \\", "\"quote \\\" and backslash \\\\\""},
      {"a/b", "\"a/b\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x01\x0b\x0e\x1f", "\"\\u0001\\u000b\\u000e\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\xA2",
       "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\xA2\""},
      {"\xC2\x80\xC2\x9F", "\"\xC2\x80\xC2\x9F\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quote(c.input), c.quoted);
    // Same text as a general JSON writer gives for valid UTF-8.
    EXPECT_EQ(json_quote(c.input), nlohmann::json(c.input).dump());
  }
}

// Changing the copy's list element and message must leave the original intact, so the copy may not
// share storage for either. The final check also needs comparison to notice the differing fields.
TEST(SyncStatusCopy, IsIndependentOfTheOriginal) {
  SyncStatus a = sample_status();
  a.message = "one";
  SyncStatus b = a;
  b.changed_assets[0].path = "changed";
  b.message = "two";
  EXPECT_EQ(a.changed_assets[0].path, "web/index.html");
  EXPECT_EQ(*a.message, "one");
  EXPECT_NE(a, b);
}
