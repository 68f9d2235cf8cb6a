// Manifest reader: object and array forms, duplicates, unknown keys, missing
// fields, count and date-time rules, trailing text, and the refusal texts
// with their line and column.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tiv_k27_core/manifest.hpp"

using namespace tiv_k27_core;
using namespace tiv_k27_core::manifest;
using ojson = nlohmann::ordered_json;

namespace {

// The path starts from TIV_K27_TEST_SOURCE_DIR rather than the working directory, so the tests can
// be started from anywhere. The text comes back as raw bytes, which lets a test feed it to
// parse_manifest and also to the general JSON parser.
std::string fixture_text() {
  return tiv_k27_test::read_file_bytes(std::string(TIV_K27_TEST_SOURCE_DIR) +
                                       "/tests/core/fixtures/manifest_sample.json");
}

// A small valid manifest in object form, every field given once.
ojson bundle_json(const std::string& name) {
  // The version, address, id and path are all built from `name`, so a reader that mixed up two
  // bundles would give unequal records. The optional viewer_url and manifest_url are left out,
  // which leaves null elements in the array form.
  return ojson{{"version", name + "-1"},
               {"base_url", "https://content.example.test/" + name + "/"},
               {"total_bytes", 3},
               {"bundle_sha256", "aa"},
               {"assets", ojson::array({ojson{{"id", name + "-a"},
                                              {"path", name + "/a.txt"},
                                              {"url", "https://content.example.test/" + name + "/a.txt"},
                                              {"bytes", 3},
                                              {"sha256", "bb"}}})}};
}

// Leaves out avatars, hd_mac and the three dmg fields of mac, so tests can add them one at a time.
// ordered_json keeps this insertion order in dump(), and several expected columns and text
// searches rely on that order and on these exact values.
ojson base_json() {
  return ojson{
      {"schema", "1"},
      {"version", "2024.05.01"},
      {"yacht", "K27"},
      {"updated_at", "2024-05-01T12:00:00Z"},
      {"manifest_url", "https://content.example.test/manifest.json"},
      {"mac", ojson{{"name", "K27"},
                    {"version", "3.1.0"},
                    {"arch", "arm64"},
                    {"filename", "k27.zip"},
                    {"url", "https://content.example.test/k27.zip"},
                    {"bytes", 10},
                    {"sha256", "cc"},
                    {"engine", "webview"},
                    {"auto_sync_interval_s", 30},
                    {"min_macos", "11.0"}}},
      {"pc", ojson{{"name", "K27"},
                   {"version", "3.0.2"},
                   {"arch", "x86_64"},
                   {"filename", "k27.zip"},
                   {"url", "https://content.example.test/pc.zip"},
                   {"bytes", 11},
                   {"sha256", "dd"},
                   {"files_count", 4},
                   {"engine", "webview2"}}},
      {"web", bundle_json("web")},
      {"mobile", bundle_json("mobile")},
      {"viewer", bundle_json("viewer")},
  };
}

// Dumps `doc` with the string value "@RAW@" replaced by `raw` (for texts a
// general JSON writer cannot produce: -0, 1.0, duplicates, bad syntax).
std::string with_raw(const ojson& doc, const std::string& raw, int indent = -1) {
  // The default indent of -1 puts the whole document on one line, so a byte offset plus one is the
  // column in a refusal.
  std::string text = doc.dump(indent);
  const std::string marker = "\"@RAW@\"";
  const size_t at = text.find(marker);
  // Replaces the first marker and no other. The marker is searched with its quotation marks, so
  // `raw` lands as a bare token: "@RAW@" with raw -0 gives "bytes":-0. A document without the
  // marker comes back unchanged.
  if (at != std::string::npos) text.replace(at, marker.size(), raw);
  return text;
}

// Turns success into the word "accepted", so a text that should have been refused shows up as an
// ordinary string mismatch and the missing error is not touched.
std::string refusal(std::string_view text) {
  auto m = parse_manifest(text);
  if (m) return "accepted";
  return m.error().message;
}

// Object form to array form, recursively, for the records of a manifest.
ojson to_array_form(const ojson& obj, const std::vector<std::string>& keys);

// The array form has no keys, so the position in this list is the meaning of an element. The order
// must match the one the reader expects. Optional keys hold a place too: avatars is index 10 and
// hd_mac index 11, and tests use both numbers.
const std::vector<std::string> kManifestKeys = {"schema",       "version", "yacht",   "updated_at",
                                                "manifest_url", "mac",     "pc",      "web",
                                                "mobile",       "viewer",  "avatars", "hd_mac"};
// Thirteen places, with the optional dmg_url at index 5, followed by dmg_bytes and dmg_sha256.
// Moving an entry breaks the checks that index into the array.
const std::vector<std::string> kMacKeys = {"name",     "version", "arch",      "filename",
                                           "url",      "dmg_url", "dmg_bytes", "dmg_sha256",
                                           "bytes",    "sha256",  "engine",    "auto_sync_interval_s",
                                           "min_macos"};
const std::vector<std::string> kPcKeys = {"name",  "version", "arch",        "filename", "url",
                                          "bytes", "sha256",  "files_count", "engine"};
// The optional viewer_url and manifest_url sit in the middle at indexes 2 and 3, so a bundle
// without them needs two nulls there to keep total_bytes at index 4.
const std::vector<std::string> kBundleKeys = {"version",     "base_url",      "viewer_url", "manifest_url",
                                              "total_bytes", "bundle_sha256", "assets"};
const std::vector<std::string> kAssetKeys = {"id", "path", "url", "bytes", "sha256"};

// Assets are converted first because to_array_form copies each value as it stands and does not
// descend into it. Without this step the bundle would be an array whose assets are still objects.
ojson bundle_array_form(const ojson& b) {
  ojson copy = b;
  ojson assets = ojson::array();
  for (const auto& a : b["assets"]) assets.push_back(to_array_form(a, kAssetKeys));
  copy["assets"] = assets;
  return to_array_form(copy, kBundleKeys);
}

ojson to_array_form(const ojson& obj, const std::vector<std::string>& keys) {
  ojson out = ojson::array();
  // A missing key becomes null instead of being left out, which would shift the later elements.
  // Keys of `obj` that are not listed in `keys` are dropped.
  for (const auto& k : keys) out.push_back(obj.contains(k) ? obj[k] : ojson(nullptr));
  return out;
}

// Works from the inside out: the nested records are replaced in a copy, then the copy itself is
// flattened.
ojson manifest_array_form(const ojson& m) {
  ojson copy = m;
  copy["mac"] = to_array_form(m["mac"], kMacKeys);
  copy["pc"] = to_array_form(m["pc"], kPcKeys);
  for (const char* b : {"web", "mobile", "viewer", "avatars", "hd_mac"}) {
    // An absent or null bundle is left alone, since bundle_array_form reads b["assets"]. The final
    // to_array_form then writes null in its place.
    if (m.contains(b) && !m[b].is_null()) copy[b] = bundle_array_form(m[b]);
  }
  return to_array_form(copy, kManifestKeys);
}

// Reverses the members of objects at each level it reaches but keeps the order of array elements,
// because the order of assets is part of the record. Arrays placed directly inside arrays are
// copied as they are.
ojson reversed(const ojson& obj) {
  ojson out = ojson::object();
  std::vector<std::pair<std::string, ojson>> items;
  for (const auto& item : obj.items()) items.emplace_back(item.key(), item.value());
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    ojson value = it->second;
    if (value.is_object()) value = reversed(value);
    if (value.is_array()) {
      ojson arr = ojson::array();
      for (const auto& e : value) arr.push_back(e.is_object() ? reversed(e) : e);
      value = arr;
    }
    // Each key is new to `out`, and ordered_json appends new keys, so the walk from the back
    // yields the reversed order.
    out[it->first] = value;
  }
  return out;
}

}  // namespace

TEST(ManifestReading, FixtureReadsEveryField) {
  auto m = parse_manifest(fixture_text());
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->schema, "tiv.k27.manifest/1");
  EXPECT_EQ(m->yacht, "K27");
  EXPECT_EQ(m->updated_at, (UtcDateTime{2024, 5, 1, 10, 0, 0, 250000000}));
  EXPECT_EQ(m->mac.version, "3.1.0");
  EXPECT_EQ(m->mac.dmg_bytes, std::optional<uint64_t>(73400320));
  EXPECT_EQ(m->mac.bytes, 52428800u);
  EXPECT_EQ(m->mac.auto_sync_interval_s, 30u);
  EXPECT_EQ(m->pc.files_count, 412u);
  EXPECT_EQ(m->web.viewer_url, std::optional<std::string>("https://content.example.test/viewer/index.html"));
  EXPECT_EQ(m->web.manifest_url, std::nullopt);
  ASSERT_EQ(m->web.assets.size(), 2u);
  // The accented letter is compared as its two UTF-8 bytes. The escape \xA9 may be followed
  // directly by "r" because r is not a hex digit; a letter from a to f there would be taken into
  // the escape.
  EXPECT_EQ(m->web.assets[1].path, "web/notes/pont sup\xC3\xA9rieur.txt");
  EXPECT_TRUE(m->mobile.assets.empty());
  // An empty checksum text is read as an empty string and is not treated as a missing field.
  EXPECT_EQ(m->mobile.bundle_sha256, "");
  EXPECT_EQ(m->viewer.manifest_url,
            std::optional<std::string>("https://content.example.test/viewer/manifest.json"));
  ASSERT_TRUE(m->avatars.has_value());
  // The expected path holds real quotation marks, one backslash before "tab" and then a real tab
  // character, so it checks that escapes in the fixture are resolved. at(0) throws on an empty
  // list instead of reading past it.
  EXPECT_EQ(m->avatars->assets.at(0).path, "avatars/capitaine \"Jo\"\\tab\t.glb");
  EXPECT_FALSE(m->hd_mac.has_value());
}

TEST(ManifestReading, KeyOrderDoesNotMatter) {
  ojson doc = base_json();
  doc["avatars"] = bundle_json("avatars");
  auto forward = parse_manifest(doc.dump());
  // The indent of 2 also changes the white space, so this one text checks layout and key order
  // together.
  auto backward = parse_manifest(reversed(doc).dump(2));
  ASSERT_TRUE(forward.has_value()) << forward.error().message;
  ASSERT_TRUE(backward.has_value()) << backward.error().message;
  EXPECT_EQ(*forward, *backward);
  // Equal records must also be written as equal text, so the writer cannot depend on the order in
  // which the keys were read.
  EXPECT_EQ(manifest_to_text(*forward), manifest_to_text(*backward));
}

TEST(ManifestReading, ArrayFormAtEveryLevelReadsTheSameRecord) {
  auto object_form = parse_manifest(fixture_text());
  ASSERT_TRUE(object_form.has_value());
  const ojson array_doc = manifest_array_form(ojson::parse(fixture_text()));
  // Guards the helper itself: if kManifestKeys lost or gained a name, the test would stop here and
  // not with a puzzling refusal from the reader.
  ASSERT_EQ(array_doc.size(), 12u);
  auto array_form = parse_manifest(array_doc.dump(2));
  ASSERT_TRUE(array_form.has_value()) << array_form.error().message;
  EXPECT_EQ(*array_form, *object_form);
  EXPECT_EQ(manifest_to_text(*array_form), manifest_to_text(*object_form));
}

TEST(ManifestReading, ArrayFormNeedsExactlyItsElementCount) {
  const ojson full = manifest_array_form(base_json());
  ASSERT_TRUE(parse_manifest(full.dump()).has_value());

  ojson eleven = full;
  // Index 11 is the hd_mac place, which holds null. Even an optional element that is null has to
  // be there.
  eleven.erase(11);
  // The count is settled at the closing bracket. That is the last byte of a one-line text, so its
  // column equals the size.
  EXPECT_EQ(refusal(eleven.dump()),
            "invalid length 11, expected struct K27Manifest with 12 elements at line 1 column " +
                std::to_string(eleven.dump().size()));

  ojson thirteen = full;
  thirteen.push_back("extra");
  const std::string text = thirteen.dump();
  const size_t extra_at = text.rfind("\"extra\"");
  // After the twelfth element the reader expects the end of the array, so a further value is
  // refused as trailing characters and not as a wrong length. The offset from rfind counts from 0
  // and columns from 1, hence the + 1.
  EXPECT_EQ(refusal(text), "trailing characters at line 1 column " + std::to_string(extra_at + 1));

  // Nested records count their own elements.
  struct Case {
    const char* key;
    const char* words;
    // Elements left after the last one is removed, one fewer than `words` names: 13 becomes 12 for
    // mac.
    size_t found;
  };
  const Case cases[] = {{"mac", "struct MacPackage with 13 elements", 12},
                        {"pc", "struct PcPackage with 9 elements", 8},
                        {"web", "struct BundleSection with 7 elements", 6}};
  for (const auto& c : cases) {
    ojson doc = base_json();
    // The std::string on one side makes this compare characters; two plain char pointers would
    // compare addresses.
    ojson arr = c.key == std::string("mac")  ? to_array_form(doc["mac"], kMacKeys)
                : c.key == std::string("pc") ? to_array_form(doc["pc"], kPcKeys)
                                             : bundle_array_form(doc["web"]);
    arr.erase(arr.size() - 1);
    ASSERT_EQ(arr.size(), c.found);
    doc[c.key] = arr;
    // Checks the message up to the column and leaves the number open, because the record sits in
    // the middle of the document.
    EXPECT_TRUE(refusal(doc.dump())
                    .starts_with("invalid length " + std::to_string(c.found) + ", expected " + c.words +
                                 " at line 1 column "))
        << refusal(doc.dump());
  }
  ojson doc = base_json();
  // The four elements have the kinds that id, path, url and bytes expect, so the reader gets past
  // them and the missing fifth is the first fault it meets.
  doc["web"]["assets"][0] = ojson::array({"id", "path", "url", 3});
  EXPECT_TRUE(refusal(doc.dump())
                  .starts_with("invalid length 4, expected struct AssetEntry with 5 elements at line 1"))
      << refusal(doc.dump());
}

TEST(ManifestReading, ArrayFormRefusesATrailingComma) {
  const std::string text = manifest_array_form(base_json()).dump();
  // Swaps the final bracket for ",]". All twelve elements are present, so the comma is the fault,
  // reported at the bracket after it. With a value there instead of the bracket, the refusal would
  // be "trailing characters".
  const std::string with_comma = text.substr(0, text.size() - 1) + ",]";
  EXPECT_EQ(refusal(with_comma), "trailing comma at line 1 column " + std::to_string(with_comma.size()));
}

TEST(ManifestReading, ArrayFormNeedsOptionalElementsAndTakesNullAsAbsent) {
  ojson doc = base_json();
  doc["avatars"] = bundle_json("avatars");
  ojson arr = manifest_array_form(doc);
  auto with_avatars = parse_manifest(arr.dump());
  ASSERT_TRUE(with_avatars.has_value()) << with_avatars.error().message;
  EXPECT_TRUE(with_avatars->avatars.has_value());
  EXPECT_FALSE(with_avatars->hd_mac.has_value());

  // Index 10 is avatars in kManifestKeys. The element stays in the array, so the count is still
  // twelve.
  arr[10] = nullptr;
  auto without = parse_manifest(arr.dump());
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->avatars.has_value());

  // Optional fields of a nested record must also be present as elements.
  ojson mac = to_array_form(base_json()["mac"], kMacKeys);
  // Confirms that the helper put null at the dmg_url place, since the checks below mean nothing
  // otherwise.
  EXPECT_EQ(mac[5], nullptr);
  ojson m2 = base_json();
  m2["mac"] = mac;
  auto read = parse_manifest(m2.dump());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->mac.dmg_url, std::nullopt);
  EXPECT_EQ(read->mac.dmg_bytes, std::nullopt);
}

TEST(ManifestReading, OptionalBundlesMayBeNullOrMissing) {
  ojson doc = base_json();
  auto missing = parse_manifest(doc.dump());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->avatars.has_value());
  EXPECT_FALSE(missing->hd_mac.has_value());
  const std::string written = manifest_to_text(*missing);
  EXPECT_EQ(written.find("avatars"), std::string::npos);
  EXPECT_EQ(written.find("hd_mac"), std::string::npos);
  // Absent fields are left out of the written text altogether. The search is sound because no name
  // or value in base_json contains the letters "null".
  EXPECT_EQ(written.find("null"), std::string::npos);

  doc["avatars"] = nullptr;
  doc["hd_mac"] = bundle_json("hd");
  auto mixed = parse_manifest(doc.dump());
  ASSERT_TRUE(mixed.has_value());
  EXPECT_FALSE(mixed->avatars.has_value());
  ASSERT_TRUE(mixed->hd_mac.has_value());
  EXPECT_EQ(mixed->hd_mac->version, "hd-1");
}

TEST(ManifestReading, DuplicatesAreRefusedAtTheSecondKey) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string base = base_json().dump();
  // Lets a case put its own first member in front of the full document, as in {"schema":"x",
  // followed by the rest, which brings the original schema as the second one.
  const std::string body = base.substr(1);  // without the opening brace
  // The column is that of the second key's closing quotation mark. In {"schema":"x","schema" the
  // first key takes columns 2 to 9, the value 11 to 13 and the second key 15 to 22. A first value
  // of null still counts as given. Keys are compared after escapes are resolved, while columns
  // count the bytes as written, so the escaped key ends at 27.
  const std::vector<Case> cases = {
      {"schema", "{\"schema\":\"x\"," + body, "duplicate field `schema` at line 1 column 22"},
      // Refused before the second value is read: that value is not even valid JSON.
      {"schema before bad value", "{\"schema\":\"x\",\"schema\":tru",
       "duplicate field `schema` at line 1 column 22"},
      {"avatars after null", "{\"avatars\":null,\"avatars\":null," + body,
       "duplicate field `avatars` at line 1 column 25"},
      {"avatars after null, bad value", "{\"avatars\":null,\"avatars\":[1,",
       "duplicate field `avatars` at line 1 column 25"},
      {"hd_mac", "{\"hd_mac\":null,\"hd_mac\":{}}", "duplicate field `hd_mac` at line 1 column 23"},
      {"escaped key", "{\"schema\":\"x\",\"sch\\u0065ma\":\"y\"}",
       "duplicate field `schema` at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.name;

  // Nested records and optional fields of nested records.
  ojson doc = base_json();
  doc["mac"]["dmg_url"] = nullptr;
  std::string text = doc.dump();
  // A JSON object in memory holds a key once, so the duplicate has to be made in the text. 14 is
  // the length of "dmg_url":null with its quotation marks.
  text.replace(text.find("\"dmg_url\":null"), 14, "\"dmg_url\":null,\"dmg_url\":\"x\"");
  EXPECT_TRUE(refusal(text).starts_with("duplicate field `dmg_url` at line 1 column ")) << refusal(text);

  ojson doc2 = base_json();
  std::string text2 = doc2.dump();
  // The first match is the asset of web: mac and pc have counts of 10 and 11, and in total_bytes
  // no quotation mark stands before "bytes". The 10 replaced bytes include the comma.
  text2.replace(text2.find("\"bytes\":3,"), 10, "\"bytes\":3,\"bytes\":3,");
  EXPECT_TRUE(refusal(text2).starts_with("duplicate field `bytes` at line 1 column ")) << refusal(text2);
}

TEST(ManifestReading, UnknownKeysAreSkippedWhateverTheirValue) {
  ojson doc = base_json();
  ojson deep = ojson::array();
  // Each round puts two copies of the value into a new array, one of them inside an object. Three
  // rounds turn the empty array into 8 copies, at most 7 levels deep.
  for (int i = 0; i < 3; ++i) deep = ojson::array({deep, ojson{{"k", deep}, {"n", nullptr}}});
  doc["extra"] = deep;
  doc["Schema"] = "capital S names no field";
  doc["mac"]["note"] = ojson{{"a", ojson::array({1, -2.5e-3, true, false, nullptr, "s\"\\u"})}};
  doc["web"]["assets"][0]["x"] = ojson::object();
  std::string text = doc.dump();
  // A very deep value is skipped as well.
  const std::string deeper = std::string(5000, '[') + "{\"a\":\"\\u00e9\"}" + std::string(5000, ']');
  // Inserted just after the opening brace, so the reader meets this value before any known key.
  // With the object inside the 5000 arrays it is 5001 levels deep, and a lower nesting limit would
  // refuse it.
  text.insert(1, "\"deeper\":" + deeper + ",");
  auto m = parse_manifest(text);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  auto plain = parse_manifest(base_json().dump());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*m, *plain);
  const std::string written = manifest_to_text(*m);
  // "x" is searched with its quotation marks because the bare letter also occurs in x86_64.
  for (const char* key : {"extra", "Schema", "note", "deeper", "\"x\""}) {
    EXPECT_EQ(written.find(key), std::string::npos) << key;
  }
}

TEST(ManifestReading, UnknownValuesMustStillBeWellFormed) {
  // Skipped values are checked for syntax, but with other words than known fields: a comma before
  // the closing bracket is "expected value" here and "trailing comma" in an asset list.
  struct Case {
    const char* raw;
    const char* message;
  };
  // "{"extra":" is 9 bytes, so the raw value starts at column 10.
  const Case cases[] = {
      {"[1,]", "expected value at line 1 column 13"},
      {"{\"a\":1,}", "key must be a string at line 1 column 17"},
      {"{\"a\" 1}", "expected `:` at line 1 column 15"},
      {"[1 2]", "expected `,` or `]` at line 1 column 13"},
      {"01", "invalid number at line 1 column 11"},
      {"nul", "expected ident at line 1 column 13"},
      {"\"\\x\"", "invalid escape at line 1 column 12"},
      {"+1", "expected value at line 1 column 10"},
  };
  for (const auto& c : cases) {
    ojson doc = ojson::object();
    doc["extra"] = "@RAW@";
    // The document has none of the required fields, yet the syntax fault is what is reported,
    // because missing fields are not looked for until the closing brace.
    EXPECT_EQ(refusal(with_raw(doc, c.raw)), c.message) << c.raw;
  }
}

TEST(ManifestReading, CapitalisedKeyNamesNoField) {
  ojson doc = base_json();
  doc.erase("schema");
  ojson with_capital = ojson{{"Schema", "1"}};
  // update() adds the other members after "Schema", so the capitalised key is the first one read.
  // The closing brace is the last byte, which makes the column equal to the size.
  with_capital.update(doc);
  const std::string text = with_capital.dump();
  EXPECT_EQ(refusal(text), "missing field `schema` at line 1 column " + std::to_string(text.size()));
}

TEST(ManifestReading, FirstMissingFieldInDeclarationOrderIsReported) {
  ojson doc = base_json();
  doc.erase("manifest_url");
  // updated_at comes before manifest_url in kManifestKeys, so it is the one reported although it
  // is erased second here.
  doc.erase("updated_at");
  const std::string text = doc.dump(2);
  // Reported at the closing brace, on the last line.
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // The outer closing brace is not indented, hence column 1, and the number of line breaks plus
  // one is its line.
  EXPECT_EQ(refusal(text), "missing field `updated_at` at line " + std::to_string(lines) + " column 1");

  struct Case {
    const char* record;
    const char* field;
  };
  const Case cases[] = {{"mac", "sha256"}, {"pc", "files_count"}, {"web", "assets"}, {"mac", "name"}};
  for (const auto& c : cases) {
    ojson d = base_json();
    d[c.record].erase(c.field);
    EXPECT_TRUE(
        refusal(d.dump()).starts_with(std::string("missing field `") + c.field + "` at line 1 column "))
        << refusal(d.dump());
  }
  ojson d = base_json();
  d["viewer"]["assets"][0].erase("url");
  EXPECT_TRUE(refusal(d.dump()).starts_with("missing field `url` at line 1")) << refusal(d.dump());
}

TEST(ManifestReading, MissingFieldPositionIsTheClosingBrace) {
  // The nested record ends at line 3 column 5.
  const std::string text = "{\n  \"mac\": {\n    }\n}";
  // The outer object lacks its fields as well, but mac closes first, so its first field is the one
  // named.
  EXPECT_EQ(refusal(text), "missing field `name` at line 3 column 5");
}

TEST(ManifestReading, WrongKindsWhereARecordIsExpected) {
  struct Case {
    const char* raw;
    const char* found;
    size_t column;  // "{"mac":" is 7 bytes
  };
  // The fault is placed at the last byte of the value. The value starts at column 8, so the column
  // is 7 plus its length: 5 gives 8 and false gives 12.
  const Case cases[] = {
      {"\"x\"", "string \"x\"", 10},  {"5", "integer `5`", 8},
      {"-5", "integer `-5`", 9},      {"1.5", "floating point `1.5`", 10},
      {"true", "boolean `true`", 11}, {"false", "boolean `false`", 12},
      {"null", "null", 11},
  };
  for (const auto& c : cases) {
    ojson doc = ojson::object();
    doc["mac"] = "@RAW@";
    EXPECT_EQ(refusal(with_raw(doc, c.raw)), std::string("invalid type: ") + c.found +
                                                 ", expected struct MacPackage at line 1 column " +
                                                 std::to_string(c.column))
        << c.raw;
  }
  struct Top {
    const char* text;
    const char* message;
  };
  // Leading spaces count, so 42 after two spaces ends at column 4. At the end of the text the
  // column is the number of bytes read on that line, which is 0 for an empty text and also after a
  // line break.
  const Top tops[] = {
      {"\"manifest\"", "invalid type: string \"manifest\", expected struct K27Manifest at line 1 column 10"},
      {"null", "invalid type: null, expected struct K27Manifest at line 1 column 4"},
      {"  42", "invalid type: integer `42`, expected struct K27Manifest at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& t : tops) EXPECT_EQ(refusal(t.text), t.message) << t.text;

  ojson doc = base_json();
  doc["pc"] = ojson::array({1});
  // 44 is the exact length of the expected words, so it must change with them. The array is also
  // too short, but its first element, the name, is read and refused before the count matters.
  EXPECT_EQ(refusal(doc.dump()).substr(0, 44), "invalid type: integer `1`, expected a string");
  ojson doc2 = base_json();
  doc2["web"] = "web";
  EXPECT_TRUE(refusal(doc2.dump())
                  .starts_with("invalid type: string \"web\", expected struct BundleSection at line 1"));
  ojson doc3 = base_json();
  doc3["web"]["assets"][0] = 7;
  EXPECT_TRUE(
      refusal(doc3.dump()).starts_with("invalid type: integer `7`, expected struct AssetEntry at line 1"));
}

TEST(ManifestReading, TextFieldsTakeStringsOnly) {
  struct Case {
    const char* raw;
    const char* found;
  };
  // Numbers and booleans are quoted in the message, with 1e3 shown as 1000.0, while objects and
  // arrays are named by kind alone.
  const Case cases[] = {{"12", "integer `12`"}, {"true", "boolean `true`"},
                        {"null", "null"},       {"{}", "map"},
                        {"[]", "sequence"},     {"1e3", "floating point `1000.0`"}};
  for (const auto& c : cases) {
    ojson doc = base_json();
    doc["version"] = "@RAW@";
    EXPECT_TRUE(
        refusal(with_raw(doc, c.raw))
            .starts_with(std::string("invalid type: ") + c.found + ", expected a string at line 1 column "))
        << c.raw << " -> " << refusal(with_raw(doc, c.raw));
  }
  // Escapes are resolved; UTF-8 stays as it is.
  ojson doc = base_json();
  doc["version"] = "@RAW@";
  auto m = parse_manifest(with_raw(doc, "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude80\xC3\xA0\""));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->version, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x9A\x80\xC3\xA0");
}

TEST(ManifestReading, StringsMustBeValidJsonAndUtf8) {
  struct Case {
    const char* raw;
    const char* message;
  };
  // "{"schema":" is 10 bytes.
  const Case cases[] = {
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 14"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 15"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 14"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 18"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 17"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 23"},
      {"\"\\uzzzz\"", "invalid escape at line 1 column 17"},
      {"\"\\q\"", "invalid escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"\"abc", "EOF while parsing a string at line 1 column 15"},  // the closing brace is read as text
  };
  for (const auto& c : cases) {
    ojson doc = ojson::object();
    doc["schema"] = "@RAW@";
    // The raw bytes are put in after dump() because the JSON writer itself throws on invalid
    // UTF-8.
    EXPECT_EQ(refusal(with_raw(doc, c.raw)), c.message) << c.raw;
  }
}

TEST(ManifestReading, CountsArePlainUnsignedIntegers) {
  struct Case {
    const char* raw;
    std::optional<uint64_t> value;
    const char* message;  // start of the refusal
  };
  // The largest 64-bit value is taken, and one more turns into a floating point number in the
  // message. A negative integer is an "invalid value", while anything with a fraction or exponent
  // is an "invalid type" even when it is whole, such as 1.0. -0 also counts as floating point.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"42", 42, nullptr},
      {"18446744073709551616", std::nullopt,
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"99999999999999999999999", std::nullopt,
       "invalid type: floating point `100000000000000000000000.0`, expected u64"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"-9223372036854775808", std::nullopt, "invalid value: integer `-9223372036854775808`, expected u64"},
      {"-0", std::nullopt, "invalid type: floating point `-0.0`, expected u64"},
      {"1.0", std::nullopt, "invalid type: floating point `1.0`, expected u64"},
      {"1e3", std::nullopt, "invalid type: floating point `1000.0`, expected u64"},
      {"2E3", std::nullopt, "invalid type: floating point `2000.0`, expected u64"},
      {"0.5", std::nullopt, "invalid type: floating point `0.5`, expected u64"},
      {"1e-7", std::nullopt, "invalid type: floating point `0.0000001`, expected u64"},
      {"1e400", std::nullopt, "number out of range"},
      {"\"12\"", std::nullopt, "invalid type: string \"12\", expected u64"},
      {"null", std::nullopt, "invalid type: null, expected u64"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected u64"},
      {"[]", std::nullopt, "invalid type: sequence, expected u64"},
      {"012", std::nullopt, "invalid number"},
      {"+1", std::nullopt, "expected value"},
      {"1.", std::nullopt, "invalid number"},
      {"1e", std::nullopt, "invalid number"},
      {"12abc", std::nullopt, "expected `,` or `}`"},
  };
  for (const auto& c : cases) {
    ojson doc = base_json();
    doc["mac"]["bytes"] = "@RAW@";
    auto m = parse_manifest(with_raw(doc, c.raw));
    // Tests whether a value is expected, not whether it is nonzero, so the case for 0 takes this
    // branch.
    if (c.value) {
      ASSERT_TRUE(m.has_value()) << c.raw << ": " << m.error().message;
      EXPECT_EQ(m->mac.bytes, *c.value);
    } else {
      ASSERT_FALSE(m.has_value()) << c.raw;
      EXPECT_TRUE(m.error().message.starts_with(c.message)) << c.raw << ": " << m.error().message;
      EXPECT_NE(m.error().message.find(" at line 1 column "), std::string::npos) << m.error().message;
    }
  }
}

TEST(ManifestReading, CountPositionIsAfterTheNumber) {
  const std::string text = "{\n  \"mac\": {\n    \"bytes\": -0\n  }\n}";
  // The column is the last byte of the number: four spaces, "bytes", the colon and a space fill 13
  // columns, and -0 takes 14 and 15.
  EXPECT_EQ(refusal(text), "invalid type: floating point `-0.0`, expected u64 at line 3 column 15");
  const std::string text2 = "{\n  \"web\": {\n    \"total_bytes\": 1.0,\n  }\n}";
  // The trailing comma later on that line is never reached. 1.0 takes columns 20 to 22.
  EXPECT_EQ(refusal(text2), "invalid type: floating point `1.0`, expected u64 at line 3 column 22");
}

TEST(ManifestReading, OptionalCountTakesNullAsAbsent) {
  ojson doc = base_json();
  doc["mac"]["dmg_bytes"] = nullptr;
  auto absent = parse_manifest(doc.dump());
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->mac.dmg_bytes, std::nullopt);
  // Zero is a real count and must stay distinct from an absent one.
  doc["mac"]["dmg_bytes"] = 0;
  auto zero = parse_manifest(doc.dump());
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->mac.dmg_bytes, std::optional<uint64_t>(0));
  doc["mac"]["dmg_bytes"] = "@RAW@";
  EXPECT_TRUE(refusal(with_raw(doc, "-0")).starts_with("invalid type: floating point `-0.0`, expected u64"));
}

TEST(ManifestReading, UpdatedAtRules) {
  struct Case {
    const char* value;
    const char* written;  // nullptr: refused
    const char* message;
  };
  // Offsets are applied, so 12:00 at +02:00 is written as 10:00Z. A fraction of .5 is written as
  // .500, and second 60 is kept. The case with the Unicode minus sign splits its literal because
  // \x92 followed directly by 0100 would be read as one long hex escape.
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z", nullptr},
      {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00Z", nullptr},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00Z", nullptr},
      {"2024-05-01T12:00:00 UTC ", "2024-05-01T12:00:00Z", nullptr},
      {"2024-05-01T12:00:00.5-01:00", "2024-05-01T13:00:00.500Z", nullptr},
      {"2024-05-01T12:00:00\xE2\x88\x92"
       "0100",
       "2024-05-01T13:00:00Z", nullptr},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z", nullptr},
      {"2024-05-01T12:00:00", nullptr, "premature end of input"},
      {"2024-02-30T00:00:00Z", nullptr, "input is out of range"},
      {"2024-05-01T12:00:00+24:00", nullptr, "input is out of range"},
      {"2024-05-01T12:00:00Z!", nullptr, "trailing input"},
      {"yesterday", nullptr, "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    ojson doc = base_json();
    doc["updated_at"] = c.value;
    const std::string text = doc.dump();
    auto m = parse_manifest(text);
    // `written` chooses the branch, so a case fills in either `written` or `message` and leaves
    // the other null.
    if (c.written) {
      ASSERT_TRUE(m.has_value()) << c.value << ": " << m.error().message;
      EXPECT_EQ(format_rfc3339_z(m->updated_at), c.written);
      EXPECT_NE(manifest_to_text(*m).find(std::string("\"updated_at\": \"") + c.written + "\""),
                std::string::npos);
    } else {
      ASSERT_FALSE(m.has_value()) << c.value;
      // Reported just after the closing quotation mark of the text.
      const size_t close = text.find('"', text.find("\"updated_at\":\"") + 14);
      EXPECT_EQ(m.error().message, std::string(c.message) + " at line 1 column " + std::to_string(close + 1));
    }
  }
  ojson doc = base_json();
  // A plain number is refused by kind and is not read as a count of seconds.
  doc["updated_at"] = 1714557600;
  EXPECT_TRUE(refusal(doc.dump())
                  .starts_with("invalid type: integer `1714557600`, expected an RFC 3339 formatted date and "
                               "time string at line 1"));
  doc["updated_at"] = nullptr;
  EXPECT_TRUE(
      refusal(doc.dump())
          .starts_with("invalid type: null, expected an RFC 3339 formatted date and time string at line 1"));
}

TEST(ManifestReading, EmptyTextIsAValueAndNullIsAbsent) {
  ojson doc = base_json();
  doc["mac"]["dmg_url"] = "";
  doc["web"]["viewer_url"] = nullptr;
  auto m = parse_manifest(doc.dump());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->mac.dmg_url, std::optional<std::string>(""));
  EXPECT_EQ(m->web.viewer_url, std::nullopt);
  const std::string written = manifest_to_text(*m);
  // The writer puts a space after the colon, and an empty text is written out like any other,
  // while the null viewer_url below leaves no key behind.
  EXPECT_NE(written.find("\"dmg_url\": \"\","), std::string::npos);
  EXPECT_EQ(written.find("viewer_url"), std::string::npos);

  doc["mac"]["dmg_url"] = nullptr;
  auto absent = parse_manifest(doc.dump());
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->mac.dmg_url, std::nullopt);
  EXPECT_EQ(manifest_to_text(*absent).find("dmg_url"), std::string::npos);

  // A required text may be empty but not null.
  doc["mac"]["url"] = "";
  ASSERT_TRUE(parse_manifest(doc.dump()).has_value());
  doc["mac"]["url"] = nullptr;
  EXPECT_TRUE(refusal(doc.dump()).starts_with("invalid type: null, expected a string at line 1"));
}

TEST(ManifestReading, AssetListIsAlwaysAnArray) {
  ojson doc = base_json();
  doc["web"]["assets"] = ojson::array();
  auto empty = parse_manifest(doc.dump());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->web.assets.empty());
  // The mobile and viewer bundles have one asset each, so this match can come from web alone. The
  // line break straight after the brackets shows that assets is the last member of its bundle.
  EXPECT_NE(manifest_to_text(*empty).find("\"assets\": []\n"), std::string::npos);

  struct Case {
    const char* raw;
    const char* message;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {"\"a\"", "invalid type: string \"a\", expected a sequence"},
      {"[{\"id\":\"a\",\"path\":\"p\",\"url\":\"u\",\"bytes\":1,\"sha256\":\"s\"},]", "trailing comma"},
      {"[{\"id\":\"a\",\"path\":\"p\",\"url\":\"u\",\"bytes\":1,\"sha256\":\"s\"} 1]", "expected `,` or `]`"},
      {"[null]", "invalid type: null, expected struct AssetEntry"},
  };
  for (const auto& c : cases) {
    // Overwrites the list on each round. The marker is left in `doc` after the loop and is
    // replaced by the three-asset list before the next read.
    doc["web"]["assets"] = "@RAW@";
    EXPECT_TRUE(refusal(with_raw(doc, c.raw)).starts_with(std::string(c.message) + " at line 1 column "))
        << c.raw << " -> " << refusal(with_raw(doc, c.raw));
  }

  // Order is kept; both forms may be mixed in one list.
  doc["web"]["assets"] =
      ojson::array({ojson{{"id", "1"}, {"path", "a"}, {"url", "u1"}, {"bytes", 1}, {"sha256", "s1"}},
                    ojson::array({"2", "b", "u2", 2, "s2"}),
                    ojson{{"sha256", "s3"}, {"bytes", 3}, {"url", "u3"}, {"path", "c"}, {"id", "3"}}});
  auto three = parse_manifest(doc.dump());
  ASSERT_TRUE(three.has_value()) << three.error().message;
  ASSERT_EQ(three->web.assets.size(), 3u);
  EXPECT_EQ(three->web.assets[0], (AssetEntry{"1", "a", "u1", 1, "s1"}));
  // This asset came in array form and the third one with its keys reversed, yet both fill the same
  // fields as the first.
  EXPECT_EQ(three->web.assets[1], (AssetEntry{"2", "b", "u2", 2, "s2"}));
  EXPECT_EQ(three->web.assets[2], (AssetEntry{"3", "c", "u3", 3, "s3"}));
}

TEST(ManifestReading, OnlyWhiteSpaceMayFollowTheDocument) {
  const std::string text = base_json().dump();
  for (const char* tail : {"", " ", "\n", "\r\n", "\t \n\n  "}) {
    EXPECT_TRUE(parse_manifest(text + tail).has_value()) << tail;
    // White space before the document is accepted as well.
    EXPECT_TRUE(parse_manifest(std::string(" \n\t\r") + text + tail).has_value()) << tail;
  }
  struct Case {
    const char* tail;
    size_t extra;  // column of the fault past the end of the document
  };
  // For " }" the space is skipped and the brace is the fault, hence 2. A form feed and a no-break
  // space are not JSON white space, so they are refused, the latter at the first of its two bytes.
  const Case cases[] = {{"x", 1}, {" }", 2}, {",", 1}, {"{}", 1}, {"\x0c", 1}, {"\xC2\xA0", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(text + c.tail),
              "trailing characters at line 1 column " + std::to_string(text.size() + c.extra))
        << c.tail;
  }
  EXPECT_EQ(refusal(text + "\n\n  x"), "trailing characters at line 3 column 3");
}

TEST(ManifestReading, ByteOrderMarkIsRefused) {
  const std::string text = "\xEF\xBB\xBF" + base_json().dump();
  // The mark is not skipped as white space, so its first byte is already the fault.
  EXPECT_EQ(refusal(text), "expected value at line 1 column 1");
}

TEST(ManifestReading, SyntaxFaultsInsideRecords) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A cut-off text is reported at its last byte, and the wording tells what was due: after a comma
  // in an array it is a value, and without the comma it is the rest of the list. In the last case
  // the second name has the wrong kind, but the duplicate is refused before its value is read.
  const Case cases[] = {
      {"{\"schema\":\"a\",}", "trailing comma at line 1 column 15"},
      {"{\"schema\" \"a\"}", "expected `:` at line 1 column 11"},
      {"{\"schema\":\"a\" \"b\"}", "expected `,` or `}` at line 1 column 15"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"schema\":\"a\"", "EOF while parsing an object at line 1 column 13"},
      {"{\"schema\":", "EOF while parsing a value at line 1 column 10"},
      {"[\"a\",", "EOF while parsing a value at line 1 column 5"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
      {"{\"mac\":{\"name\":\"n\",\"name\":1}}", "duplicate field `name` at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}
