// Manifest writer: the canonical text byte for byte, its escapes and layout,
// and the durable save (directories, temporary file, rename, failures,
// overlapping saves to one path).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <iterator>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "tiv_k27_core/manifest.hpp"

using namespace tiv_k27_core;
using namespace tiv_k27_core::manifest;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The path starts at the TIV_K27_TEST_SOURCE_DIR macro, so the fixtures are read from the source
// tree and not looked up from the working directory.
std::string fixture(const char* name) {
  return tiv_k27_test::read_file_bytes(std::string(TIV_K27_TEST_SOURCE_DIR) + "/tests/core/fixtures/" + name);
}

// Throws on a parse error because the fatal gtest assertions need a function returning void; gtest
// reports the exception as a failure of the calling test, with the parser's message.
K27Manifest fixture_manifest() {
  auto m = parse_manifest(fixture("manifest_sample.json"));
  if (!m) throw std::runtime_error(m.error().message);
  return *m;
}

// Text fields other than the digest derive from the name: "web" gives version "web-1", asset id
// "web-a" and path "web/a.txt". Sections written under the wrong key therefore show up in a
// comparison. The total of 3 bytes equals the size of the one asset.
BundleSection small_bundle(const std::string& name) {
  BundleSection b;
  b.version = name + "-1";
  b.base_url = "https://content.example.test/" + name + "/";
  b.total_bytes = 3;
  b.bundle_sha256 = "aa";
  b.assets.push_back(
      AssetEntry{name + "-a", name + "/a.txt", "https://content.example.test/" + name + "/a.txt", 3, "bb"});
  return b;
}

// Smallest complete record: every optional field is left unset. Several tests spell out its values
// as literal text, among them the array form in EveryInputFormGivesTheSameCanonicalText, so a
// changed value here has to be changed there as well.
K27Manifest small_manifest() {
  K27Manifest m;
  m.schema = "1";
  m.version = "2024.05.01";
  m.yacht = "K27";
  // The last member is the nanosecond; with zero the written time has no fraction, 10:00:00Z.
  m.updated_at = UtcDateTime{2024, 5, 1, 10, 0, 0, 0};
  m.manifest_url = "https://content.example.test/manifest.json";
  // Filled by position. The three empty optionals are dmg_url, dmg_bytes and dmg_sha256, followed
  // by bytes 10 and sha256 "cc". Neighbouring members are often strings, so reordering the struct
  // would compile and silently shift the values.
  m.mac =
      MacPackage{"K27",        "3.1.0",      "arm64",      "k27.zip", "https://content.example.test/k27.zip",
                 std::nullopt, std::nullopt, std::nullopt, 10,        "cc",
                 "webview",    30,           "11.0"};
  m.pc = PcPackage{"K27", "3.0.2", "x86_64", "pc.zip",  "https://content.example.test/pc.zip",
                   11,    "dd",    4,        "webview2"};
  m.web = small_bundle("web");
  m.mobile = small_bundle("mobile");
  m.viewer = small_bundle("viewer");
  return m;
}

// The same record as a general JSON writer's ordered object.
ojson bundle_to_json(const BundleSection& b) {
  // An ordered_json object keeps its keys in insertion order, so the order of these assignments is
  // itself the expected key order. Optional keys are inserted only when they hold a value, since
  // an inserted empty one would be dumped as null.
  ojson j;
  j["version"] = b.version;
  j["base_url"] = b.base_url;
  if (b.viewer_url) j["viewer_url"] = *b.viewer_url;
  if (b.manifest_url) j["manifest_url"] = *b.manifest_url;
  j["total_bytes"] = b.total_bytes;
  j["bundle_sha256"] = b.bundle_sha256;
  // Set to an array before the loop so that a bundle without assets dumps as [] and not as null,
  // which is what an untouched value would give.
  j["assets"] = ojson::array();
  for (const auto& a : b.assets) {
    ojson e;
    e["id"] = a.id;
    e["path"] = a.path;
    e["url"] = a.url;
    e["bytes"] = a.bytes;
    e["sha256"] = a.sha256;
    j["assets"].push_back(e);
  }
  return j;
}

// Serves as the reference for manifest_to_text: escaping, indentation and commas come from the
// JSON library. The date does not, as it goes through format_rfc3339_z; its written form is
// checked against literals in CountsAndDatesInTheirPlainForms.
ojson manifest_to_json(const K27Manifest& m) {
  ojson j;
  j["schema"] = m.schema;
  j["version"] = m.version;
  j["yacht"] = m.yacht;
  j["updated_at"] = format_rfc3339_z(m.updated_at);
  j["manifest_url"] = m.manifest_url;
  ojson mac;
  mac["name"] = m.mac.name;
  mac["version"] = m.mac.version;
  mac["arch"] = m.mac.arch;
  mac["filename"] = m.mac.filename;
  mac["url"] = m.mac.url;
  // The three dmg keys belong between url and bytes, each one present or absent independently of
  // the others.
  if (m.mac.dmg_url) mac["dmg_url"] = *m.mac.dmg_url;
  if (m.mac.dmg_bytes) mac["dmg_bytes"] = *m.mac.dmg_bytes;
  if (m.mac.dmg_sha256) mac["dmg_sha256"] = *m.mac.dmg_sha256;
  mac["bytes"] = m.mac.bytes;
  mac["sha256"] = m.mac.sha256;
  mac["engine"] = m.mac.engine;
  mac["auto_sync_interval_s"] = m.mac.auto_sync_interval_s;
  mac["min_macos"] = m.mac.min_macos;
  j["mac"] = mac;
  ojson pc;
  pc["name"] = m.pc.name;
  pc["version"] = m.pc.version;
  pc["arch"] = m.pc.arch;
  pc["filename"] = m.pc.filename;
  pc["url"] = m.pc.url;
  pc["bytes"] = m.pc.bytes;
  pc["sha256"] = m.pc.sha256;
  pc["files_count"] = m.pc.files_count;
  pc["engine"] = m.pc.engine;
  j["pc"] = pc;
  j["web"] = bundle_to_json(m.web);
  j["mobile"] = bundle_to_json(m.mobile);
  j["viewer"] = bundle_to_json(m.viewer);
  // The two optional bundles come last, avatars before hd_mac, so without them viewer closes the
  // document.
  if (m.avatars) j["avatars"] = bundle_to_json(*m.avatars);
  if (m.hd_mac) j["hd_mac"] = bundle_to_json(*m.hd_mac);
  return j;
}

// Looks only at direct entries of the directory and matches the ".tmp." inside names such as
// "manifest.json.tmp.<pid>.<n>". The iterator throws if the directory does not exist, so an
// emptiness check cannot pass merely because the directory is missing.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp.") != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace

// manifest_to_text ends at the closing brace while the stored file ends with a newline, hence the
// one added here.
TEST(ManifestText, FixtureIsWrittenInTheCanonicalForm) {
  EXPECT_EQ(manifest_to_text(fixture_manifest()) + "\n", fixture("manifest_sample.written.json"));
}

TEST(ManifestText, MatchesAGeneralJsonWritersTwoSpaceLayout) {
  const K27Manifest samples[] = {fixture_manifest(), small_manifest()};
  // dump(2) indents by two spaces and by default leaves non-ASCII characters as raw UTF-8, the
  // same choices the canonical form makes.
  for (const auto& m : samples) EXPECT_EQ(manifest_to_text(m), manifest_to_json(m).dump(2));

  K27Manifest tricky = small_manifest();
  // The zero byte is appended as a separate string: a std::string built from a plain literal stops
  // at the first zero, so one written inside the literal would cut off the rest.
  tricky.schema = std::string("ctl \x01\x1f\x7f \b\t\n\f\r nul ") + std::string(1, '\0');
  // Covers UTF-8 characters of two, three and four bytes. They have to be valid sequences, because
  // dump throws on malformed UTF-8 under its default settings.
  tricky.version =
      "quote \" backslash \\ slash / accents \xC3\xA9\xC3\xA0 euro \xE2\x82\xAC ship \xF0\x9F\x9A\xA2";
  // An empty string and a zero count are values, not absence: both keys must be written, while
  // dmg_sha256, still unset, must not.
  tricky.mac.dmg_url = "";
  tricky.mac.dmg_bytes = 0;
  tricky.web.assets.clear();
  tricky.hd_mac = small_bundle("hd");
  tricky.viewer.viewer_url = "v";
  EXPECT_EQ(manifest_to_text(tricky), manifest_to_json(tricky).dump(2));
}

TEST(ManifestText, StringEscapes) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"https://x/y", "\"https://x/y\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\xA2", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\xA2\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    K27Manifest m = small_manifest();
    m.schema = c.value;
    const std::string text = manifest_to_text(m);
    // schema is the first key, so a prefix check up to the start of "version" pins the whole
    // written value including both quotes; a stray or missing byte in the escape moves everything
    // after it.
    EXPECT_TRUE(text.starts_with("{\n  \"schema\": " + c.written + ",\n  \"version\": "))
        << text.substr(0, 40);
    // And it reads back to the same text.
    auto back = parse_manifest(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->schema, c.value);
  }
}

TEST(ManifestText, LayoutOfNestedRecordsAndLists) {
  K27Manifest m = small_manifest();
  // Emptying only the mobile list puts both list layouts into one text: web keeps an asset spread
  // over several lines, mobile must show [] on the line of its key.
  m.mobile.assets.clear();
  const std::string text = manifest_to_text(m);
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema\": \"1\",\n  \"version\": \"2024.05.01\",\n  \"yacht\": \"K27\",\n"
                       "  \"updated_at\": \"2024-05-01T10:00:00Z\",\n"
                       "  \"manifest_url\": \"https://content.example.test/manifest.json\",\n"
                       "  \"mac\": {\n    \"name\": \"K27\",\n"));
  // bytes directly after url shows that the unset dmg fields leave neither a blank line nor a
  // stray comma.
  EXPECT_NE(text.find("    \"url\": \"https://content.example.test/k27.zip\",\n    \"bytes\": 10,\n"),
            std::string::npos);
  EXPECT_NE(text.find("  },\n  \"pc\": {\n"), std::string::npos);
  EXPECT_NE(text.find("    \"assets\": [\n      {\n        \"id\": \"web-a\",\n"), std::string::npos);
  EXPECT_NE(text.find("        \"sha256\": \"bb\"\n      }\n    ]\n  },\n  \"mobile\": {\n"),
            std::string::npos);
  EXPECT_NE(text.find("    \"bundle_sha256\": \"aa\",\n    \"assets\": []\n  },\n  \"viewer\": {\n"),
            std::string::npos);
  // The closing indents are 4 for the asset list, 2 for the bundle and 0 for the document. No
  // comma follows viewer, because the optional bundles after it are absent.
  EXPECT_TRUE(text.ends_with("\n    ]\n  }\n}"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The final newline of a saved file is added by save_manifest and is not part of this text.
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(ManifestText, AbsentOptionalsAreLeftOutAndPresentOnesStandInOrder) {
  K27Manifest m = small_manifest();
  const std::string bare = manifest_to_text(m);
  // Each entry is searched as a plain substring of the whole text. A bare "manifest_url" would
  // match the top-level key, which is always written, so that entry carries the start of a web
  // address to hit only a bundle's own key. "null" rules out writing absent fields as null.
  for (const char* key :
       {"dmg_url", "dmg_bytes", "dmg_sha256", "viewer_url",
        "\"manifest_url\": \"https://content.example.test/web", "avatars", "hd_mac", "null"}) {
    EXPECT_EQ(bare.find(key), std::string::npos) << key;
  }
  m.mac.dmg_url = "https://d/dmg";
  m.mac.dmg_bytes = 5;
  m.mac.dmg_sha256 = "ee";
  m.web.viewer_url = "https://v/";
  m.web.manifest_url = "https://v/m.json";
  m.avatars = small_bundle("avatars");
  m.hd_mac = small_bundle("hd");
  const std::string full = manifest_to_text(m);
  EXPECT_NE(
      full.find(
          "    \"url\": \"https://content.example.test/k27.zip\",\n    \"dmg_url\": \"https://d/dmg\",\n"
          "    \"dmg_bytes\": 5,\n    \"dmg_sha256\": \"ee\",\n    \"bytes\": 10,\n"),
      std::string::npos);
  EXPECT_NE(
      full.find(
          "    \"base_url\": \"https://content.example.test/web/\",\n    \"viewer_url\": \"https://v/\",\n"
          "    \"manifest_url\": \"https://v/m.json\",\n    \"total_bytes\": 3,\n"),
      std::string::npos);
  // The leading newline and exactly two spaces restrict the match to top-level keys, so ids and
  // paths such as "avatars-a" cannot be found by mistake.
  const size_t viewer = full.find("\n  \"viewer\": {");
  const size_t avatars = full.find("\n  \"avatars\": {");
  const size_t hd = full.find("\n  \"hd_mac\": {");
  // A failed find returns npos, the largest size_t, and the "less than" checks below would then
  // pass for a missing key; presence is therefore asserted first.
  ASSERT_NE(avatars, std::string::npos);
  ASSERT_NE(hd, std::string::npos);
  EXPECT_LT(viewer, avatars);
  EXPECT_LT(avatars, hd);
  auto back = parse_manifest(full);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(ManifestText, CountsAndDatesInTheirPlainForms) {
  K27Manifest m = small_manifest();
  m.mac.bytes = 0;
  // The largest 64-bit count shows that the number stays unsigned and exact: a signed conversion
  // would print -1, and a double cannot hold 18446744073709551615.
  m.pc.bytes = UINT64_MAX;
  m.updated_at = UtcDateTime{2024, 5, 1, 10, 0, 0, 500000000};
  std::string text = manifest_to_text(m);
  EXPECT_NE(text.find("\"bytes\": 0,"), std::string::npos);
  EXPECT_NE(text.find("\"bytes\": 18446744073709551615,"), std::string::npos);
  EXPECT_NE(text.find("\"updated_at\": \"2024-05-01T10:00:00.500Z\""), std::string::npos);
  struct Case {
    uint32_t ns;
    const char* written;
  };
  // The fraction grows in groups of three digits, just as long as needed: none for 0, three for
  // 500000000 ns, six for 1000 ns and nine for 1 ns.
  const Case cases[] = {
      {0, "10:00:00Z"}, {500000000, "10:00:00.500Z"}, {1000, "10:00:00.000001Z"}, {1, "10:00:00.000000001Z"}};
  for (const auto& c : cases) {
    m.updated_at.nanosecond = c.ns;
    EXPECT_NE(manifest_to_text(m).find(std::string("\"updated_at\": \"2024-05-01T") + c.written + "\""),
              std::string::npos)
        << c.written;
  }
  // A leap second stays second 60 of its own day and is not carried over into
  // 2017-01-01T00:00:00Z.
  m.updated_at = UtcDateTime{2016, 12, 31, 23, 59, 60, 0};
  EXPECT_NE(manifest_to_text(m).find("\"updated_at\": \"2016-12-31T23:59:60Z\""), std::string::npos);
}

TEST(ManifestText, EveryInputFormGivesTheSameCanonicalText) {
  const std::string canonical = manifest_to_text(small_manifest());
  ojson obj = manifest_to_json(small_manifest());
  // 12:00 at offset +02:00 is the same instant as 10:00Z, so the parser has to convert to UTC for
  // the text to come out canonical.
  obj["updated_at"] = "2024-05-01T12:00:00+02:00";
  // Unknown keys, nested values included, must be dropped on reading, both at the top level and
  // inside a bundle; otherwise they would reappear in the output.
  obj["extra"] = ojson{{"nested", ojson::array({1, 2, ojson::object()})}};
  obj["web"]["unknown"] = true;
  auto with_extras = parse_manifest(obj.dump());
  ASSERT_TRUE(with_extras.has_value()) << with_extras.error().message;
  EXPECT_EQ(manifest_to_text(*with_extras), canonical);

  // The same record with its keys in reverse order and in array form.
  ojson rev = ojson::object();
  // The entries are copied out first because they are then inserted back to front into an object
  // that keeps insertion order. Only the top-level keys are reversed; each nested record keeps its
  // own order.
  std::vector<std::pair<std::string, ojson>> items;
  for (const auto& item : obj.items()) items.emplace_back(item.key(), item.value());
  for (auto it = items.rbegin(); it != items.rend(); ++it) rev[it->first] = it->second;
  auto reversed = parse_manifest(rev.dump(4));
  ASSERT_TRUE(reversed.has_value()) << reversed.error().message;
  EXPECT_EQ(manifest_to_text(*reversed), canonical);

  // In array form fields go by position, with null holding the place of an absent optional. The
  // forms are mixed on purpose: mobile is an object with an array-form asset, viewer an array with
  // an object-form asset, and the last two nulls stand for avatars and hd_mac. 11:00+01:00 is
  // again 10:00Z.
  const std::string array_form =
      "[\"1\",\"2024.05.01\",\"K27\",\"2024-05-01T11:00:00+01:00\",\"https://content.example.test/"
      "manifest.json\","
      "[\"K27\",\"3.1.0\",\"arm64\",\"k27.zip\",\"https://content.example.test/"
      "k27.zip\",null,null,null,10,\"cc\","
      "\"webview\",30,\"11.0\"],"
      "[\"K27\",\"3.0.2\",\"x86_64\",\"pc.zip\",\"https://content.example.test/"
      "pc.zip\",11,\"dd\",4,\"webview2\"],"
      "[\"web-1\",\"https://content.example.test/web/\",null,null,3,\"aa\","
      "[[\"web-a\",\"web/a.txt\",\"https://content.example.test/web/a.txt\",3,\"bb\"]]],"
      "{\"version\":\"mobile-1\",\"base_url\":\"https://content.example.test/mobile/\",\"total_bytes\":3,"
      "\"bundle_sha256\":\"aa\",\"assets\":[[\"mobile-a\",\"mobile/a.txt\",\"https://content.example.test/"
      "mobile/a.txt\","
      "3,\"bb\"]]},"
      "[\"viewer-1\",\"https://content.example.test/viewer/\",null,null,3,\"aa\","
      "[{\"id\":\"viewer-a\",\"path\":\"viewer/a.txt\",\"url\":\"https://content.example.test/viewer/a.txt\","
      "\"bytes\":3,\"sha256\":\"bb\"}]],null,null]";
  auto from_array = parse_manifest(array_form);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message;
  EXPECT_EQ(manifest_to_text(*from_array), canonical);
}

TEST(SaveManifest, CreatesMissingDirectoriesAndLeavesNoTemporaryFile) {
  tiv_k27_test::TempDir dir("k27-save");
  // None of the three directories below the temporary one exists yet, so the save has to create
  // the whole chain.
  const fs::path target = dir / "a" / "b" / "cache" / "manifest.json";
  const K27Manifest m = fixture_manifest();
  auto saved = save_manifest(target, m);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  const std::string written = tiv_k27_test::read_file_bytes(target);
  EXPECT_EQ(written, fixture("manifest_sample.written.json"));
  EXPECT_TRUE(written.ends_with("}\n"));
  EXPECT_FALSE(written.ends_with("\n\n"));
  EXPECT_TRUE(temp_files(target.parent_path()).empty());
  auto back = parse_manifest(written);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);

  // Directories get 0777 less the file-creation mask, the file 0666 less it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // There is no call that only reads the mask, so the two lines above set it to 0 and immediately
  // restore it. With a mask of 022 the directory is expected to be 0755 and the file 0644.
  struct stat st;
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(SaveManifest, ReplacesTheFileThatStandsThere) {
  tiv_k27_test::TempDir dir("k27-save");
  const fs::path target = dir / "manifest.json";
  // The old content is far longer than the new text, so writing over it in place without
  // truncating would leave a tail of x behind.
  tiv_k27_test::write_file_bytes(target, std::string(100000, 'x'));
  K27Manifest m = small_manifest();
  ASSERT_TRUE(save_manifest(target, m).has_value());
  EXPECT_EQ(tiv_k27_test::read_file_bytes(target), manifest_to_text(m) + "\n");
  m.version = "second";
  ASSERT_TRUE(save_manifest(target, m).has_value());
  EXPECT_EQ(tiv_k27_test::read_file_bytes(target), manifest_to_text(m) + "\n");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// Names created in `dir` while `action` runs, in order (inotify).
std::vector<std::string> names_created_during(const fs::path& dir, const std::function<void()>& action) {
  // The watch has to be in place before the action runs; the kernel then queues the events until
  // they are read. IN_NONBLOCK is what ends the read loop: once the queue is empty read returns -1
  // instead of waiting for more.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // A made-up name is returned instead of an empty list, so the caller's check for two names fails
  // and prints the cause.
  if (fd < 0) return {"inotify unavailable"};
  ::inotify_add_watch(fd, dir.c_str(), IN_CREATE);
  action();
  std::vector<std::string> names;
  // The buffer is read through an inotify_event pointer and therefore needs that type's alignment.
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t len = ::read(fd, buf, sizeof buf);
    if (len < 0 && errno == EINTR) continue;
    if (len <= 0) break;
    // One read can deliver several records of different sizes. Each is a fixed header followed by
    // ev->len bytes of name padded with zeros, so the step adds both; building the string from the
    // pointer stops at the first zero and drops the padding.
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0) names.emplace_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);
  return names;
}

TEST(SaveManifest, FailedSavesKeepTheTargetAndLeaveNoTemporaryFile) {
  tiv_k27_test::TempDir dir("k27-save");
  const fs::path target = dir / "manifest.json";
  // A non-empty directory stands at the target path: the rename cannot replace it.
  tiv_k27_test::write_file_bytes(target / "keep.txt", "previous content");
  const K27Manifest m = small_manifest();
  // Repeated so that the cleanup is shown to hold for every failed attempt and earlier failures do
  // not change the result of later ones.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto saved = save_manifest(target, m);
    ASSERT_FALSE(saved.has_value());
    // Error 21 comes from the rename, the last step of the save, so by then a temporary file had
    // been written and had to be removed again.
    EXPECT_EQ(saved.error().message, "Is a directory (os error 21)");
    EXPECT_TRUE(temp_files(dir.path()).empty()) << "attempt " << attempt;
  }
  EXPECT_EQ(tiv_k27_test::read_file_bytes(target / "keep.txt"), "previous content");
  // The one remaining entry is the target directory itself; this also catches leftovers whose name
  // does not contain ".tmp.".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SaveManifest, DirectoryFailuresCarryTheSystemText) {
  tiv_k27_test::TempDir dir("k27-save");
  tiv_k27_test::write_file_bytes(dir / "plain-file", "x");
  // Creating "sub" below a regular file fails with error 20. When the file is itself the parent,
  // as in the next case, the same step reports error 17, so the two texts tell the situations
  // apart.
  auto under_file = save_manifest(dir / "plain-file" / "sub" / "manifest.json", small_manifest());
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().message, "Not a directory (os error 20)");

  // The parent exists but is a file.
  auto parent_is_file = save_manifest(dir / "plain-file" / "manifest.json", small_manifest());
  ASSERT_FALSE(parent_is_file.has_value());
  EXPECT_EQ(parent_is_file.error().message, "File exists (os error 17)");
  EXPECT_EQ(tiv_k27_test::read_file_bytes(dir / "plain-file"), "x");
}

TEST(SaveManifest, TemporaryNameReplacesTheExtension) {
  tiv_k27_test::TempDir dir("k27-save");
  // The temporary file is named after the target with "json.tmp.<pid>.<n>" as
  // its extension; each save uses a name of its own.
  const auto created = names_created_during(dir.path(), [&] {
    // A failing ASSERT returns only from the lambda, which is allowed as it returns void; the test
    // itself goes on to the size check below.
    ASSERT_TRUE(save_manifest(dir / "state.txt", small_manifest()).has_value());
    ASSERT_TRUE(save_manifest(dir / "state.txt", small_manifest()).has_value());
  });
  // IN_CREATE reports files created in the directory but not those renamed into it, so state.txt
  // never appears and two saves give exactly two names.
  ASSERT_EQ(created.size(), 2u);
  for (const auto& name : created)
    EXPECT_TRUE(name.starts_with("state.json.tmp." + std::to_string(::getpid()) + ".")) << name;
  EXPECT_NE(created[0], created[1]);
}

TEST(SaveManifest, OverlappingSavesToOnePathNeverMix) {
  tiv_k27_test::TempDir dir("k27-save");
  const fs::path target = dir / "cache" / "manifest.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  // Manifests of different sizes so that a mixed or truncated text would show.
  std::vector<K27Manifest> manifests;
  std::vector<std::string> texts;
  for (int w = 0; w < kWriters; ++w) {
    K27Manifest m = small_manifest();
    m.version = "writer-" + std::to_string(w);
    // Writer 0 keeps the single asset of the small manifest, writer 7 has 1 + 7 * 40 = 281, so the
    // texts differ clearly in length as well as in version.
    for (int k = 0; k < w * 40; ++k) {
      m.web.assets.push_back(AssetEntry{"id" + std::to_string(k), "web/f" + std::to_string(k), "u", 1, "s"});
    }
    manifests.push_back(m);
    texts.push_back(manifest_to_text(m) + "\n");
  }

  // manifests and texts are complete before any thread starts and are only read afterwards, so
  // they need no lock; the flag and the counters are shared between threads and are atomic.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run; the rest
    // outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        if (!save_manifest(target, manifests[w]).has_value()) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      const std::string now = tiv_k27_test::read_file_bytes(target);
      if (now.empty()) continue;  // not written yet
      ++reads;
      bool known = false;
      // Whichever writer renamed last, a read has to equal one complete text; a mixture or a
      // cut-off file matches none.
      for (const auto& t : texts) known = known || now == t;
      if (!known || !parse_manifest(now).has_value()) ++bad_reads;
    }
  });
  // The writers are joined before the flag is set so that the reader overlaps all 8 * 25 = 200
  // saves. Joining the reader before setting done would never return.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
  const std::string final_text = tiv_k27_test::read_file_bytes(target);
  bool known = false;
  // Which writer finishes last is up to the scheduler, so any of the eight texts is accepted as
  // the final content.
  for (const auto& t : texts) known = known || final_text == t;
  EXPECT_TRUE(known);
  EXPECT_TRUE(temp_files(target.parent_path()).empty());
}
