// Tests of the application context: identity and configuration, the built-in
// start page and its brotli stream, the two icons, the permission tables and
// the property list embedded in the executable.
#include "context/app_context.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ctx = tiv_k27_app::context;
namespace fs = std::filesystem;

namespace {

// Checks the built application context against the files it should come from and against fixed
// expected values. Most tests read one shared context from context(), load the matching source
// file under kSourceDir with read_file, and compare bytes, sizes or counts. Small parsers for
// brotli headers, icns, PNG and ELF64 let the tests look inside binary data without relying on the
// code under test. Those helpers mostly record non-fatal failures and return something harmless,
// so callers assert sizes before indexing into a result.
const fs::path kSourceDir = TIV_K27_TEST_SOURCE_DIR;

// Opens in binary mode so the bytes can be compared exactly with embedded data. A failed open is
// recorded as a failure but does not stop the test: the caller then gets an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << p;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Built on first use and then shared by the tests of this process, which is why it is handed out
// as const. A test that needs a second, independent context has to build its own.
const ctx::AppContext& context() {
  static const ctx::AppContext c = ctx::build_app_context();
  return c;
}

// Each byte passes through uint8_t before widening; a negative char would otherwise be
// sign-extended and set the upper bits. Bytes 00 00 01 00 give 256. There is no range check, so
// the caller makes sure that at + 4 does not pass the end.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// The LZ77 window bits announced by a brotli stream header (RFC 7932, 9.1).
int brotli_wbits(std::span<const std::uint8_t> stream) {
  if (stream.empty()) return -1;
  std::uint32_t bits = stream[0] | (stream.size() > 1 ? std::uint32_t(stream[1]) << 8 : 0);
  // The code is read from the lowest bit up. A first bit of 0 is the whole code and means 16, as
  // in 0x62.
  if ((bits & 1) == 0) return 16;
  // Three more bits follow a leading 1. For 0x1b (binary 00011011) they are 101, so n3 is 5 and
  // the window is 22.
  const std::uint32_t n3 = (bits >> 1) & 7;
  if (n3 != 0) return 17 + int(n3);
  // Reached when those three bits are zero; the next three then choose the small windows. For 0xa1
  // (binary 10100001) they are 010, so the result is 8 + 2 = 10.
  const std::uint32_t n3b = (bits >> 4) & 7;
  if (n3b == 1) return -1;  // large-window marker, not RFC 7932
  return n3b == 0 ? 17 : 8 + int(n3b);
}

// ---- icns ------------------------------------------------------------------

struct IcnsElement {
  std::string type;
  std::string data;
};

// Splits an icns file into its elements in file order. The 8-byte file header holds the magic and
// the total length; each element then starts with a 4-byte type and a big-endian length that
// counts its own 8-byte header, hence len - 8 bytes of data.
std::vector<IcnsElement> parse_icns(const std::string& file) {
  std::vector<IcnsElement> out;
  EXPECT_GE(file.size(), 8u);
  EXPECT_EQ(file.substr(0, 4), "icns");
  EXPECT_EQ(be32(file, 4), file.size());
  std::size_t pos = 8;
  while (pos + 8 <= file.size()) {
    const std::uint32_t len = be32(file, pos + 4);
    EXPECT_GE(len, 8u);
    EXPECT_LE(pos + len, file.size());
    // The expectations above only record a failure. This break is what keeps a length of 0 from
    // looping forever on the same position, and an oversized one from moving past the end.
    if (len < 8 || pos + len > file.size()) break;
    out.push_back({file.substr(pos, 4), file.substr(pos + 8, len - 8)});
    pos += len;
  }
  // Also catches a tail of fewer than 8 bytes, which the loop leaves unread.
  EXPECT_EQ(pos, file.size());
  return out;
}

// Decodes the icns run-length scheme of one element holding three planes (R, G, B).
std::string icns_unrle(const std::string& data, std::size_t pixels) {
  std::string planes;
  std::size_t i = 0;
  // Runs are decoded into one continuous string, so a run may cross from one plane into the next.
  // The last run may also overshoot pixels * 3, which is why callers check the size of the result.
  while (i < data.size() && planes.size() < pixels * 3) {
    const auto c = std::uint8_t(data[i++]);
    // A control byte below 0x80 announces c + 1 literal bytes: 0x00 copies 1 and 0x7F copies 128.
    // If fewer remain, the empty result makes the caller's size check fail.
    if (c < 0x80) {
      const std::size_t n = c + 1u;
      if (i + n > data.size()) return {};
      planes.append(data, i, n);
      i += n;
    } else {
      if (i >= data.size()) return {};
      // From 0x80 up, the next byte is repeated c - 0x80 + 3 times: 0x80 gives 3 copies and 0xFF
      // gives 130.
      planes.append(std::size_t(c - 0x80 + 3), data[i++]);
    }
  }
  EXPECT_EQ(i, data.size()) << "bytes left after the three planes";
  return planes;
}

// interlace starts at -1 because 0 is a real value, and the one the icon test expects; a header
// that was never read must not look like a match.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour_type = 0, interlace = -1;
};

PngHeader png_header(const std::string& png) {
  PngHeader h;
  // 33 bytes are the 8-byte signature plus the complete IHDR chunk: 4 for the length, 4 for the
  // type, 13 of data and 4 for the checksum. The same test is repeated as an if because the
  // expectation does not return.
  EXPECT_GE(png.size(), 33u);
  if (png.size() < 33) return h;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The IHDR data starts at offset 16, after the signature, chunk length and chunk type; width and
  // height are its first two big-endian words.
  h.width = be32(png, 16);
  h.height = be32(png, 20);
  h.depth = std::uint8_t(png[24]);
  h.colour_type = std::uint8_t(png[25]);
  h.interlace = std::uint8_t(png[28]);
  return h;
}

// ---- ELF -------------------------------------------------------------------

// The contents of a named section of an ELF64 file; nullopt when absent.
std::optional<std::string> elf_section(const fs::path& file, std::string_view name) {
  const std::string elf = read_file(file);
  // The size test comes first, so the magic, the class byte and the header copy below all stay
  // inside the file.
  if (elf.size() < sizeof(Elf64_Ehdr) || elf.compare(0, 4, ELFMAG) != 0 || elf[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << file << " is not an ELF64 file";
    return std::nullopt;
  }
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  // Headers are copied out with memcpy, since a string's bytes need not be aligned for the ELF
  // structures. The lambda checks nothing itself and must not be called before the table bounds
  // test that follows.
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, elf.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  if (eh.e_shoff + std::size_t(eh.e_shnum) * eh.e_shentsize > elf.size()) return std::nullopt;
  // Section names are not stored in the headers: sh_name is an offset into this string table,
  // where each name ends with a NUL.
  const Elf64_Shdr names = section(eh.e_shstrndx);
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    const char* sname = elf.data() + names.sh_offset + sh.sh_name;
    if (name == sname) {
      // A NOBITS section occupies no bytes in the file, so its offset and size do not describe
      // readable contents.
      if (sh.sh_type == SHT_NOBITS || sh.sh_offset + sh.sh_size > elf.size()) return std::nullopt;
      return elf.substr(sh.sh_offset, sh.sh_size);
    }
  }
  return std::nullopt;
}

// Shared by the tests of the text and of the section in the test executable, so both are held to
// the same layout.
void expect_plist(const std::string& plist) {
  EXPECT_TRUE(plist.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
  EXPECT_NE(plist.find("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"),
            std::string::npos);
  EXPECT_NE(plist.find("<plist version=\"1.0\">\n<dict>\n"), std::string::npos);
  // Searching for the three entries and the closing tags as one string also fixes their order,
  // their tab indentation and that nothing stands between them.
  const std::string keys =
      "\t<key>CFBundleName</key>\n\t<string>TIV Zadaz K27</string>\n"
      "\t<key>CFBundleShortVersionString</key>\n\t<string>3.0.0</string>\n"
      "\t<key>CFBundleVersion</key>\n\t<string>3.0.0</string>\n</dict>\n</plist>";
  EXPECT_NE(plist.find(keys), std::string::npos) << plist;
  // A terminating NUL of a string literal that ended up in the section would be caught here.
  EXPECT_EQ(plist.find('\0'), std::string::npos);
}

}  // namespace

// ---- identity and configuration ----------------------------------------------

TEST(AppContext, IdentityAndConfiguration) {
  const auto& c = context();
  EXPECT_EQ(c.config.product_name, "TIV Zadaz K27");
  EXPECT_EQ(c.config.version, "3.0.0");
  EXPECT_EQ(c.config.identifier, "com.brisenova.yacht-k27");
  EXPECT_FALSE(c.config.main_binary_name);
  EXPECT_EQ(c.config.frontend_dist, "./frontend-dist");
  EXPECT_EQ(c.config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns"}));
  EXPECT_TRUE(c.config.windows.empty()) << "the window is created by the setup step, not declared";
  EXPECT_FALSE(c.config.csp);
  EXPECT_FALSE(c.config.dev_csp);
  EXPECT_FALSE(c.config.dev_url);
  EXPECT_FALSE(c.config.tray_icon);
  EXPECT_TRUE(c.config.asset_protocol_scope.empty());
  EXPECT_TRUE(c.config.plugins.empty());
}

TEST(AppContext, PackageInformation) {
  const auto& p = context().package;
  EXPECT_EQ(p.name, "TIV Zadaz K27");
  EXPECT_EQ(p.version, (ctx::SemanticVersion{3, 0, 0, "", ""}));
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.package_name, "tiv-yacht-k27-app");
}

TEST(AppContext, SourcesDirectoryHoldsTheFrontend) {
  const fs::path dir = context().sources_dir;
  EXPECT_TRUE(dir.is_absolute());
  // Joins the paths just as configured, so this also shows that the relative frontend_dist
  // resolves from sources_dir.
  EXPECT_TRUE(fs::is_regular_file(dir / context().config.frontend_dist / "index.html"));
  // equivalent compares the directories themselves, not their spelling, so a symbolic link or a ./
  // in one path makes no difference.
  EXPECT_TRUE(fs::equivalent(dir, kSourceDir));
}

// Builds a second context through the other entry point and compares it by value with the shared
// one, from the identifier and icons to the decompressed page.
TEST(AppContext, BuildOnLargeStackGivesTheSameContext) {
  const ctx::AppContext c = ctx::build_app_context_on_large_stack();
  EXPECT_EQ(c.config.identifier, context().config.identifier);
  EXPECT_EQ(c.app_icon, context().app_icon);
  EXPECT_EQ(c.window_icon.rgba, context().window_icon.rgba);
  EXPECT_EQ(c.permissions.grant.allowed.size(), 97u);
  EXPECT_EQ(c.asset_bytes("/index.html"), context().asset_bytes("/index.html"));
}

TEST(SemanticVersion, Parse) {
  struct Case {
    const char* text;
    std::optional<ctx::SemanticVersion> want;
  };
  // The refusals mark the edges of the grammar: a leading zero is rejected in a core number and in
  // a numeric pre-release part (01), yet accepted in build metadata (007). The last row is above
  // the 64-bit unsigned maximum, so overflow must give nullopt instead of a wrapped number.
  const Case cases[] = {
      {"3.0.0", ctx::SemanticVersion{3, 0, 0, "", ""}},
      {"10.20.30", ctx::SemanticVersion{10, 20, 30, "", ""}},
      {"1.2.3-alpha.1+build.5", ctx::SemanticVersion{1, 2, 3, "alpha.1", "build.5"}},
      {"1.2.3+007", ctx::SemanticVersion{1, 2, 3, "", "007"}},
      {"3.0", std::nullopt},
      {"3.0.0.0", std::nullopt},
      {"03.0.0", std::nullopt},
      {"3.0.0-", std::nullopt},
      {"3.0.0-01", std::nullopt},
      {"3.0.0+", std::nullopt},
      {"+3.0.0", std::nullopt},
      {"a.b.c", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(ctx::parse_semantic_version(tc.text), tc.want) << tc.text;
}

// ---- built-in asset table ----------------------------------------------------

TEST(AssetTable, OneEntryThatDecompressesToTheStartPage) {
  const auto& a = context().assets;
  // Fatal on purpose: the next line dereferences begin(), which needs a non-empty map.
  ASSERT_EQ(a.files.size(), 1u);
  ASSERT_EQ(a.files.begin()->first, "/index.html");
  EXPECT_TRUE(a.global_csp_hashes.empty());
  EXPECT_TRUE(a.page_csp_hashes.empty());

  const std::string page = read_file(kSourceDir / "frontend-dist" / "index.html");
  const auto stream = a.files.at("/index.html");
  // Shows that the table holds compressed data; a plain copy of the page would have the same size.
  EXPECT_LT(stream.size(), page.size());
  EXPECT_EQ(ctx::brotli_decompress(stream), page);
  EXPECT_EQ(context().asset_bytes("/index.html"), page);
  EXPECT_EQ(brotli_wbits(stream), 22);
}

// Checks the brotli_wbits helper itself, covering its three successful branches: 0x62 takes the
// single-bit form, 0xa1 the longest form and the others the three-bit form. For 0x13 the three
// bits are 001, giving 17 + 1 = 18.
TEST(AssetTable, WindowBitsOfKnownStreamHeaders) {
  // First header bytes written by the brotli tool for windows of 10, 16, 18, 22 and 24 bits.
  const std::pair<std::uint8_t, int> headers[] = {{0xa1, 10}, {0x62, 16}, {0x13, 18}, {0x1b, 22}, {0x1f, 24}};
  for (const auto& [byte, bits] : headers) {
    const std::uint8_t stream[] = {byte, 0x00};
    EXPECT_EQ(brotli_wbits(stream), bits) << int(byte);
  }
}

// Lookup is by exact key: a missing or extra slash, another letter case or a bare directory does
// not fall back to the start page.
TEST(AssetTable, OtherPathsAreAbsent) {
  for (const char* path : {"/", "index.html", "/viewer/index.html", "/INDEX.HTML", "/index.html/", ""}) {
    EXPECT_FALSE(context().asset_bytes(path)) << path;
  }
}

TEST(AssetTable, BrokenStreamsAreRefused) {
  const auto stream = context().assets.files.at("/index.html");
  EXPECT_FALSE(ctx::brotli_decompress(stream.first(stream.size() / 2))) << "truncated";
  EXPECT_FALSE(ctx::brotli_decompress({})) << "empty";
  // Copied into a vector because the table entry is only a view. The stream is complete here, so
  // refusing it shows that decompression must consume the whole input, not just reach the end
  // marker.
  std::vector<std::uint8_t> trailing(stream.begin(), stream.end());
  trailing.push_back(0x42);
  EXPECT_FALSE(ctx::brotli_decompress(trailing)) << "bytes after the stream";
  std::vector<std::uint8_t> junk(64, 0xff);
  EXPECT_FALSE(ctx::brotli_decompress(junk));
}

TEST(StartPage, FollowsThePageRules) {
  const std::string page = read_file(kSourceDir / "frontend-dist" / "index.html");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.back(), '\n');
  EXPECT_NE(page[page.size() - 2], '\n') << "one final line feed";
  EXPECT_EQ(page.find('\r'), std::string::npos);
  EXPECT_EQ(page.find('\t'), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n") || page.starts_with("<!DOCTYPE html>\n"));
  EXPECT_NE(page.find("<html lang=\"fr\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"UTF-8\""), std::string::npos);
  EXPECT_NE(page.find("<title>TIV Zadaz K27 — Initialisation</title>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"box\">"), std::string::npos);
  EXPECT_NE(page.find("<h1>NORVELA · ZADAZ K27</h1>"), std::string::npos);
  // Equal counts mean no tag is left unclosed and no bare angle bracket stands alone in the text
  // or the style block.
  EXPECT_EQ(std::count(page.begin(), page.end(), '<') - std::count(page.begin(), page.end(), '>'), 0);

  // The tag searches run on a lower-case copy, so <SCRIPT is found too. The lambda takes unsigned
  // char because tolower is undefined for negative values other than EOF, and the page contains
  // non-ASCII UTF-8 bytes.
  std::string lower = page;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (const char* tag : {"<script", "<link", "<img", "<form", "<iframe", "<object", "<embed"}) {
    EXPECT_EQ(lower.find(tag), std::string::npos) << tag;
  }
  EXPECT_EQ(std::count(lower.begin(), lower.end(), '\0'), 0);
  // The first and the last match are at the same position unless there is a second block.
  EXPECT_EQ(lower.find("<style>"), lower.rfind("<style>")) << "one style block";
  EXPECT_EQ(lower.find("<p>"), lower.rfind("<p>")) << "one paragraph";

  // Two-space indentation: leading spaces only, in steps of two, one level at a time.
  std::istringstream lines(page);
  std::string line;
  std::size_t previous = 0;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    if (line.empty()) continue;
    // A line of spaces only gives npos; the assertion ends the test before that value reaches the
    // arithmetic below.
    const std::size_t indent = line.find_first_not_of(' ');
    ASSERT_NE(indent, std::string::npos) << "line " << n << " holds only spaces";
    EXPECT_EQ(indent % 2, 0u) << "line " << n;
    // Indentation may grow by one level per line but drop by any amount: 2 to 4 passes, 2 to 6
    // fails and 6 to 0 passes. Empty lines were skipped above and leave previous as it was.
    EXPECT_LE(indent, previous + 2) << "line " << n;
    EXPECT_NE(line.back(), ' ') << "trailing space on line " << n;
    previous = indent;
  }

  // Each declaration is searched for as exact text anywhere in the page, so a change of spacing
  // fails, while the rule it belongs to is not checked.
  for (const char* style : {"margin: 0;", "width: 100%;", "height: 100%;", "background: #070a10;",
                            "color: #f2d594;", "font-family: -apple-system, BlinkMacSystemFont, sans-serif;",
                            "display: flex;", "align-items: center;", "justify-content: center;",
                            "text-align: center;", "padding: 28px 36px;",
                            "border: 1px solid rgba(212, 176, 106, 0.35);", "border-radius: 14px;",
                            "background: rgba(12, 18, 30, 0.92);", "margin: 0 0 8px;", "font-size: 16px;",
                            "letter-spacing: 0.1em;", "font-size: 12px;", "color: #98a6b8;"}) {
    EXPECT_NE(page.find(style), std::string::npos) << style;
  }
}

// ---- icons -------------------------------------------------------------------

TEST(Icons, ApplicationIconIsTheIcnsFile) {
  const std::string icns = read_file(kSourceDir / "icons" / "icon.icns");
  const auto& icon = context().app_icon;
  // Must be fatal: std::equal below is given no end for icns and would read past it if the icon
  // were longer.
  ASSERT_EQ(icon.size(), icns.size());
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), icns.begin(),
                         [](std::uint8_t a, char b) { return a == std::uint8_t(b); }));
}

TEST(Icons, WindowIconIs32By32Rgba) {
  const auto& w = context().window_icon;
  ASSERT_EQ(w.width, 32u);
  ASSERT_EQ(w.height, 32u);
  ASSERT_EQ(w.rgba.size(), 4096u);
  // Pixels are stored row by row, four bytes each with alpha last: (16, 16) is at (16 * 32 + 16) *
  // 4 + 3 = 2115.
  auto alpha = [&](int x, int y) { return w.rgba[(y * 32 + x) * 4 + 3]; };

  // Collects a triangle of pixels at each corner, those with dx + dy below 3: 3 + 2 + 1 = 6 per
  // corner and 24 in all. The far corners mirror the offsets from 31.
  std::set<std::pair<int, int>> corners;
  for (int cx : {0, 31}) {
    for (int cy : {0, 31}) {
      for (int dx = 0; dx < 3; ++dx) {
        for (int dy = 0; dx + dy < 3; ++dy) corners.insert({cx == 0 ? dx : 31 - dx, cy == 0 ? dy : 31 - dy});
      }
    }
  }
  ASSERT_EQ(corners.size(), 24u);
  int transparent = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool edge = x == 0 || y == 0 || x == 31 || y == 31;
      // Corners are tested before edges because a pixel such as (0, 0) is both. The remaining edge
      // pixels must be partly transparent, neither empty nor opaque.
      if (corners.contains({x, y})) {
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
      } else if (edge) {
        EXPECT_GT(alpha(x, y), 0) << x << "," << y;
        EXPECT_LT(alpha(x, y), 255) << x << "," << y;
      }
      transparent += alpha(x, y) == 0;
    }
  }
  // Since the 24 corner pixels were already expected to have alpha 0, this total rules out a fully
  // transparent pixel elsewhere.
  EXPECT_EQ(transparent, 24);
  EXPECT_EQ(alpha(16, 16), 255);
}

TEST(Icons, PngFilesAreRgbaOfTheirSizes) {
  // The @2x file has twice the pixels its name states: 256 for 128x128@2x.
  const std::pair<const char*, std::uint32_t> files[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, size] : files) {
    const PngHeader h = png_header(read_file(kSourceDir / "icons" / name));
    EXPECT_EQ(h.width, size) << name;
    EXPECT_EQ(h.height, size) << name;
    EXPECT_EQ(h.depth, 8) << name;
    EXPECT_EQ(h.colour_type, 6) << name;  // RGBA
    EXPECT_EQ(h.interlace, 0) << name;
  }
}

TEST(Icons, IcnsElementsInOrder) {
  const std::string file = read_file(kSourceDir / "icons" / "icon.icns");
  const auto elements = parse_icns(file);
  struct Want {
    const char* type;
    std::uint32_t png_size;  // 0: not a PNG element
  };
  const Want want[] = {{"ic11", 32},  {"ic08", 256}, {"il32", 0},   {"l8mk", 0},  {"ic13", 256}, {"ic09", 512},
                       {"ic10", 1024}, {"is32", 0},   {"s8mk", 0},   {"ic14", 512}, {"ic12", 64},  {"ic07", 128}};
  // Fatal because the loop indexes want with the positions of elements.
  ASSERT_EQ(elements.size(), std::size(want));
  std::map<std::string, std::string> by_type;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    EXPECT_EQ(elements[i].type, want[i].type) << "element " << i;
    // Kept by type for the comparisons after the loop, which no longer depend on the order.
    by_type[elements[i].type] = elements[i].data;
    if (want[i].png_size != 0) {
      const PngHeader h = png_header(elements[i].data);
      EXPECT_EQ(h.width, want[i].png_size) << want[i].type;
      EXPECT_EQ(h.height, want[i].png_size) << want[i].type;
      EXPECT_EQ(h.depth, 8) << want[i].type;
      EXPECT_EQ(h.colour_type, 6) << want[i].type;
    }
  }
  // The 256 and 512 pixel pictures are each stored twice under different types, and the copies
  // must match byte for byte.
  EXPECT_EQ(by_type["ic13"], by_type["ic08"]);
  EXPECT_EQ(by_type["ic14"], by_type["ic09"]);
  EXPECT_EQ(by_type["ic11"], read_file(kSourceDir / "icons" / "32x32.png"));
  EXPECT_EQ(by_type["ic07"], read_file(kSourceDir / "icons" / "128x128.png"));
  EXPECT_EQ(by_type["ic08"], read_file(kSourceDir / "icons" / "128x128@2x.png"));

  // il32 + l8mk are the window icon: RGB planes run-length coded, alpha as the mask.
  const auto& w = context().window_icon;
  // 1024 is 32 * 32 pixels. The sizes are asserted before the loop, since an incomplete decode
  // returns a shorter or empty string.
  const std::string rgb = icns_unrle(by_type["il32"], 1024);
  ASSERT_EQ(rgb.size(), 1024u * 3);
  ASSERT_EQ(by_type["l8mk"].size(), 1024u);
  for (std::size_t p = 0; p < 1024; ++p) {
    EXPECT_EQ(std::uint8_t(by_type["l8mk"][p]), w.rgba[p * 4 + 3]) << "mask pixel " << p;
    for (std::size_t c = 0; c < 3; ++c) {
      // The decoded data is planar and the window icon interleaved. Green of pixel 5 is at 1 *
      // 1024 + 5 = 1029 in one and at 5 * 4 + 1 = 21 in the other.
      EXPECT_EQ(std::uint8_t(rgb[c * 1024 + p]), w.rgba[p * 4 + c]) << "pixel " << p << " channel " << c;
    }
  }
  // The small icon is 16 * 16 = 256 pixels; it has no counterpart to compare with, so only its
  // plane and mask sizes are checked.
  EXPECT_EQ(icns_unrle(by_type["is32"], 256).size(), 256u * 3);
  EXPECT_EQ(by_type["s8mk"].size(), 256u);
}

// ---- permission tables -------------------------------------------------------

TEST(Permissions, GroupCountsOfTheDefaultSet) {
  const auto& catalogue = context().permissions.catalogue;
  const std::map<std::string, std::size_t> want = {{"app", 8},  {"event", 4},     {"image", 5},
                                                   {"menu", 22}, {"path", 9},      {"resources", 1},
                                                   {"tray", 16}, {"webview", 4},   {"window", 28}};
  ASSERT_EQ(catalogue.groups.size(), 9u);
  std::size_t total = 0;
  for (const auto& g : catalogue.groups) {
    // Fatal so that want.at below cannot throw for an unexpected group.
    ASSERT_TRUE(want.contains(g.name)) << g.name;
    EXPECT_EQ(g.default_set.identifier, "core." + g.name + ".default");
    EXPECT_EQ(g.default_set.permissions.size(), want.at(g.name)) << g.name;
    total += g.default_set.permissions.size();
    // Every command of the group has an allow and a deny permission.
    EXPECT_EQ(g.permissions.size(), 2 * g.commands.size()) << g.name;
    for (const auto& command : g.commands) {
      EXPECT_TRUE(command.starts_with(g.name + ".")) << command;
      // Drops the group name and its dot: window.get_title becomes get_title, whose entries are
      // core.window.allow.get_title and core.window.deny.get_title.
      const std::string local = command.substr(g.name.size() + 1);
      const auto allow = g.permissions.find("core." + g.name + ".allow." + local);
      const auto deny = g.permissions.find("core." + g.name + ".deny." + local);
      ASSERT_NE(allow, g.permissions.end()) << command;
      ASSERT_NE(deny, g.permissions.end()) << command;
      EXPECT_EQ(allow->second.commands_allow, std::vector<std::string>{command});
      EXPECT_TRUE(allow->second.commands_deny.empty());
      EXPECT_EQ(deny->second.commands_deny, std::vector<std::string>{command});
      EXPECT_TRUE(deny->second.commands_allow.empty());
    }
    for (const auto& id : g.default_set.permissions) {
      // The default set may only grant, never deny, and the next line requires each identifier to
      // exist in the group's own table.
      EXPECT_TRUE(id.starts_with("core." + g.name + ".allow.")) << id;
      EXPECT_TRUE(g.permissions.contains(id)) << id;
    }
  }
  // The sum of the nine expected counts, 8 + 4 + 5 + 22 + 9 + 1 + 16 + 4 + 28; the resolved grant
  // must reach the same number.
  EXPECT_EQ(total, 97u);
  EXPECT_EQ(catalogue.core_default.identifier, "core.default");
  ASSERT_EQ(catalogue.core_default.permissions.size(), 9u);
  // With the size fixed at nine, finding all nine group sets means core.default contains nothing
  // else.
  for (const auto& g : catalogue.groups) {
    EXPECT_NE(std::find(catalogue.core_default.permissions.begin(), catalogue.core_default.permissions.end(),
                        g.default_set.identifier),
              catalogue.core_default.permissions.end())
        << g.name;
  }
}

TEST(Permissions, ResolvedGrantIs97LocalCommandsForMain) {
  const auto& grant = context().permissions.grant;
  ASSERT_EQ(grant.allowed.size(), 97u);
  EXPECT_TRUE(grant.denied.empty());
  EXPECT_TRUE(grant.command_scopes.empty());
  EXPECT_TRUE(grant.global_scopes.empty());
  EXPECT_FALSE(grant.has_app_manifest);
  std::map<std::string, int> per_group;
  for (const auto& [command, entry] : grant.allowed) {
    EXPECT_EQ(entry.context, ctx::ExecutionContext::local) << command;
    EXPECT_EQ(entry.windows, std::vector<std::string>{"main"}) << command;
    EXPECT_TRUE(entry.webviews.empty()) << command;
    EXPECT_FALSE(entry.scope) << command;
    EXPECT_TRUE(ctx::is_core_command(context(), command)) << command;
    // Tallies by the text before the first dot. The result must repeat the group counts of the
    // catalogue, so a command granted under the wrong group shows up even when the total stays at
    // 97.
    per_group[command.substr(0, command.find('.'))]++;
  }
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 9},
                                                   {"resources", 1},
                                                   {"tray", 16},
                                                   {"webview", 4},
                                                   {"window", 28}}));
}

TEST(Permissions, CheckAllowsOnlyMainWithLocalContent) {
  const auto& c = context();
  for (const auto& [command, entry] : c.permissions.grant.allowed) {
    EXPECT_TRUE(ctx::is_core_command_allowed(c, "main", true, command)) << command;
    EXPECT_FALSE(ctx::is_core_command_allowed(c, "main", false, command)) << command << " from remote content";
    // Near misses of main in case, length and spacing. The last two show that the label asked for
    // is compared as text and does not act as a pattern.
    for (const char* label : {"other", "Main", "MAIN", "main2", "mai", " main", "", "*", "m*"}) {
      EXPECT_FALSE(ctx::is_core_command_allowed(c, label, true, command)) << command << " in " << label;
    }
  }
}

TEST(Permissions, CommandsOutsideTheDefaultSetAreRefused) {
  const auto& c = context();
  // Core commands of the shell that the default set leaves out.
  for (const char* command : {"window.set_title", "window.set_size", "window.set_position",
                              "window.set_decorations", "window.close", "app.show", "app.hide", "app.exit"}) {
    // The two functions answer different questions: is_core_command accepts a command that exists
    // even if it is not granted, while is_core_command_allowed also needs the grant. The second
    // list below must fail both.
    EXPECT_TRUE(ctx::is_core_command(c, command)) << command;
    EXPECT_FALSE(ctx::is_core_command_allowed(c, "main", true, command)) << command;
  }
  // Names that are no core command at all, including the application's own commands.
  for (const char* command : {"window.definitely_not_a_command", "", "window.", "get_title", "core.default",
                              "core.window.allow.get_title", "get_sync_status", "trigger_sync_now",
                              "WINDOW.GET_TITLE"}) {
    EXPECT_FALSE(ctx::is_core_command(c, command)) << command;
    EXPECT_FALSE(ctx::is_core_command_allowed(c, "main", true, command)) << command;
  }
  // Positive controls: the same window and local content are accepted for granted commands, so the
  // refusals above come from the command names.
  EXPECT_TRUE(ctx::is_core_command_allowed(c, "main", true, "window.get_title"));
  EXPECT_TRUE(ctx::is_core_command_allowed(c, "main", true, "app.get_version"));
}

// ---- embedded property list ------------------------------------------------------

TEST(InfoPlist, Text) {
  const std::string plist(ctx::embedded_info_plist());
  expect_plist(plist);
  EXPECT_EQ(plist.find("\n "), std::string::npos) << "tab indentation";
}

TEST(InfoPlist, SectionInThisExecutable) {
  // On Linux /proc/self/exe is the running program, so the test executable itself must carry the
  // section.
  const auto section = elf_section("/proc/self/exe", "__info_plist");
  ASSERT_TRUE(section) << "no __info_plist section";
  // Exact equality also excludes padding or a terminator around the text in the section.
  EXPECT_EQ(*section, ctx::embedded_info_plist());
  expect_plist(*section);
}

#ifdef TIV_K27_APP_EXE
// Compiled only when the build passes the path of the application. The path can be set before that
// program has been built, so a missing file skips the test and does not fail it.
TEST(InfoPlist, SectionInTheApplicationExecutable) {
  const fs::path exe = TIV_K27_APP_EXE;
  if (!fs::exists(exe)) GTEST_SKIP() << "application executable not built";
  const auto section = elf_section(exe, "__info_plist");
  ASSERT_TRUE(section) << "no __info_plist section in " << exe;
  EXPECT_EQ(*section, ctx::embedded_info_plist());
}
#endif
