// Start-up settings: unsigned-decimal rule, interval and port, deck choice,
// installed bundle path and seed candidates.
#include "startup/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27/build_settings.hpp"

namespace fs = std::filesystem;
using namespace tiv_k27_app::startup;
using tiv_k27_test::EnvGuard;

// Text that is not wholly a number gives the default of 30, while a number below 5 is raised to 5.
// So "3" gives 5, but "-10" gives 30. One past the 64-bit maximum is also a failed parse and gives
// 30, not the largest value.
TEST(SyncInterval, FollowsTheUnsignedDecimalRuleWithAFloorOfFive) {
  struct Case { const char* value; uint64_t expected; };
  const Case cases[] = {
      {nullptr, 30}, {"", 30}, {"abc", 30}, {" 45", 30}, {"45 ", 30}, {"-10", 30}, {"+", 30}, {"++5", 30},
      {"0", 5}, {"3", 5}, {"5", 5}, {"6", 6}, {"+45", 45}, {"007", 7},
      {"18446744073709551616", 30}, {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    // A null value stands for an unset variable, which is tested apart from an empty one. The
    // guard lives for one pass of the loop, so each case sets its own value.
    EnvGuard env("TIV_K27_SYNC_INTERVAL_S", c.value);
    EXPECT_EQ(sync_interval_from_env(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// There is no default and no clamping: whatever does not fit is absent, so 65536 does not wrap
// round to 0. A plain 0 is kept as a value of its own, which the server takes as a request for a
// system-chosen port.
TEST(Port, AcceptsSixteenBitUnsignedDecimalsOnly) {
  struct Case { const char* value; std::optional<uint16_t> expected; };
  const Case cases[] = {
      {nullptr, std::nullopt}, {"80", 80}, {"+80", 80}, {"0", 0}, {"65535", 65535},
      {"65536", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"80 ", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard env("TIV_K27_PORT", c.value);
    EXPECT_EQ(port_from_env(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// The first "--deck" with an argument after it wins, then the first link with a deck, then the
// environment, then "EXT". A "--deck" at the very end has no value and is passed over.
// Command-line values are upper-cased, but the environment's is kept as it stands, so "ext" stays
// "ext" and an empty value stays empty.
TEST(Deck, CommandLineLinksEnvironmentThenDefault) {
  struct Case { std::vector<std::string> args; const char* env; std::string expected; };
  // Upper-casing follows Unicode and can lengthen the text, as "ß" becomes "SS". Parameter names
  // are percent-decoded before they are compared, so "d%65ck" matches, but the comparison is
  // case-sensitive and "Deck" does not.
  const std::vector<Case> cases = {
      {{"app", "--deck", "ext"}, nullptr, "EXT"},
      {{"app", "--deck", "a", "--deck", "b"}, nullptr, "A"},
      {{"app", "--deck", "straße"}, nullptr, "STRASSE"},
      {{"app", "tivk27://open?deck=int", "--deck"}, nullptr, "INT"},
      {{"app", "tivk27://open?deck=main%20deck"}, nullptr, "MAIN DECK"},
      {{"app", "tivdesk://x/?deck=sun+deck"}, nullptr, "SUN DECK"},
      {{"app", "tivk27://x?deck=a&deck=b"}, nullptr, "A"},
      {{"app", "tivk27://x?Deck=a"}, nullptr, "EXT"},
      {{"app", "TIVK27://x?deck=a"}, nullptr, "EXT"},
      // "%zz" is no escape; the URL Standard keeps it as it stands.
      {{"app", "tivk27://x?deck=%zz", "tivk27://y?deck=ok"}, nullptr, "%ZZ"},
      {{"app", "tivk27://x?other=1"}, "ext", "ext"},
      {{"app"}, "", ""},
      {{"app"}, nullptr, "EXT"},
      {{"app", "tivk27://x?d%65ck=fly"}, nullptr, "FLY"},
  };
  for (const auto& c : cases) {
    EnvGuard env("TIV_K27_INITIAL_DECK", c.env);
    EXPECT_EQ(choose_deck(c.args), c.expected) << c.args.back();
  }
}

// "&" and "#" in a deck are not escaped. With "A&b#c" the query is "deck=A&b", and the fragment
// takes the rest, including the fixed "&mode=desktop".
TEST(StartUrl, InsertsTheDeckAsTheUrlStandardWritesIt) {
  EXPECT_EQ(start_url("127.0.0.1:4100", "EXT"), "http://127.0.0.1:4100/viewer/index.html?deck=EXT&mode=desktop");
  EXPECT_EQ(start_url("127.0.0.1:1", ""), "http://127.0.0.1:1/viewer/index.html?deck=&mode=desktop");
  EXPECT_EQ(start_url("127.0.0.1:1", "A&b#c"), "http://127.0.0.1:1/viewer/index.html?deck=A&b#c&mode=desktop");
  // The bytes the URL Standard's parser writes for the deck: its query set
  // (with "'" for http), the fragment set after a "#", tab and newline
  // dropped, "%" never encoded.
  struct Case { std::string deck; std::string query; };
  // The encoding changes at the first "#". In the query "'" becomes %27 and a backtick stays; in
  // the fragment the backtick becomes %60 and "'" stays. A byte that is not UTF-8 turns into
  // U+FFFD, written %EF%BF%BD. The control-character case passes its length of 7 because a plain
  // literal would end at the embedded NUL.
  const Case cases[] = {
      {"MAIN DECK", "deck=MAIN%20DECK&mode=desktop"},
      {"SUN DECK", "deck=SUN%20DECK&mode=desktop"},
      {"\u00c9T\u00c9", "deck=%C3%89T%C3%89&mode=desktop"},
      {"pont sup\u00e9rieur", "deck=pont%20sup%C3%A9rieur&mode=desktop"},
      {"100%", "deck=100%&mode=desktop"},
      {"100%4", "deck=100%4&mode=desktop"},
      {"%41%zz", "deck=%41%zz&mode=desktop"},
      {"a\"b<c>d'e", "deck=a%22b%3Cc%3Ed%27e&mode=desktop"},
      {"A|B^[]{}\\`+~!$()*,;=:@/?", "deck=A|B^[]{}\\`+~!$()*,;=:@/?&mode=desktop"},
      {"a\tb\nc\rd", "deck=abcd&mode=desktop"},
      {std::string("n\0u\x01l\x1f\x7f", 7), "deck=n%00u%01l%1F%7F&mode=desktop"},
      {"\xff", "deck=%EF%BF%BD&mode=desktop"},
      {"x#a b`\"<>'", "deck=x#a%20b%60%22%3C%3E'&mode=desktop"},
      {"x#y#z", "deck=x#y#z&mode=desktop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_url("127.0.0.1:4100", c.deck), "http://127.0.0.1:4100/viewer/index.html?" + c.query) << c.deck;
  }
}

// The search goes upwards from the executable and stops at the first match, so a nested bundle
// wins over the outer one. Without a match, or without an executable path, the fixed path under
// /Applications is the answer.
TEST(InstalledBundle, NearestAncestorWithTheAppExtension) {
  EXPECT_EQ(installed_bundle_path(fs::path("/x/TIV Zadaz K27.app/Contents/MacOS/tiv")), fs::path("/x/TIV Zadaz K27.app"));
  EXPECT_EQ(installed_bundle_path(fs::path("/x/Outer.app/Contents/Inner.app/Contents/MacOS/tiv")),
            fs::path("/x/Outer.app/Contents/Inner.app"));
  // The extension is compared case-sensitively, so "Big.APP" is no bundle.
  EXPECT_EQ(installed_bundle_path(fs::path("/x/Big.APP/Contents/MacOS/tiv")), fs::path("/Applications/TIV Zadaz K27.app"));
  // In std::filesystem a name that is only ".app" is a stem without an extension, so it does not
  // match.
  EXPECT_EQ(installed_bundle_path(fs::path("/x/.app/tiv")), fs::path("/Applications/TIV Zadaz K27.app"));
  EXPECT_EQ(installed_bundle_path(fs::path("/usr/bin/tiv")), fs::path("/Applications/TIV Zadaz K27.app"));
  EXPECT_EQ(installed_bundle_path(std::nullopt), fs::path("/Applications/TIV Zadaz K27.app"));
}

TEST(SeedDir, FirstCandidateThatExists) {
  const tiv_k27_test::TempDir dir("k27-settings");
  const fs::path& root = dir.path();
  const fs::path exe = root / "B.app" / "Contents" / "MacOS" / "tiv";
  // The executable is never created, only its directory. That directory is needed because the
  // bundle candidate goes through "MacOS/..", which the system resolves only if MacOS exists.
  fs::create_directories(exe.parent_path());
  fs::create_directories(root / "B.app" / "Contents" / "Resources" / "k27-seed");
  std::ofstream(root / "file-seed") << "x";
  {
    EnvGuard env("TIV_K27_SEED_DIR", (root / "missing").c_str());
    // The ".." is part of the expected value: paths compare by their elements, so a normalized
    // result would not be equal.
    EXPECT_EQ(choose_seed_dir(exe), exe.parent_path() / "../Resources/k27-seed");
  }
  {
    EnvGuard env("TIV_K27_SEED_DIR", (root / "file-seed").c_str());
    // Existing is enough for a candidate; a plain file is accepted as well as a directory.
    EXPECT_EQ(choose_seed_dir(exe), root / "file-seed");
  }
  {
    EnvGuard env("TIV_K27_SEED_DIR", "");
    // An empty variable counts as no candidate, and the search moves on to the bundle.
    EXPECT_EQ(choose_seed_dir(exe), exe.parent_path() / "../Resources/k27-seed");
  }
}

TEST(SyncLogPath, HomeOrTmp) {
  {
    EnvGuard env("HOME", "/home/someone");
    EXPECT_EQ(sync_log_path(), fs::path("/home/someone/Library/Logs/TIV-Zadaz-K27/sync.log"));
  }
}

TEST(Deck, MoreLinkAndEnvironmentCases) {
  struct Case { std::vector<std::string> args; const char* env; std::string expected; };
  // The query is split into pairs before decoding, so "%26x" yields "&X" and starts no new pair.
  // Only valid escapes are decoded: "%zz%41" becomes "%zzA" and then "%ZZA". The fragment is cut
  // off first, which leaves "a" of "a#b c|d#e".
  const std::vector<Case> cases = {
      // A "deck" pair without "=" has an empty value.
      {{"app", "tivk27://x?deck"}, nullptr, ""},
      // The argument after "--deck" is taken as it stands, even a link.
      {{"app", "--deck", "tivk27://x?deck=a"}, nullptr, "TIVK27://X?DECK=A"},
      // A link that is no URL is passed over; the environment still applies.
      {{"app", "tivk27://a b?deck=x"}, "Pont", "Pont"},
      // Only the two schemes count, byte for byte.
      {{"app", "tivk27:/x?deck=a"}, nullptr, "EXT"},
      {{"app", "http://x?deck=a"}, nullptr, "EXT"},
      {{"app", "tivdesk://x?deck=%C3%9F"}, nullptr, "SS"},
      // The executable's own path is an argument like the others.
      {{"--deck", "main"}, nullptr, "MAIN"},
      {{"app", "tivk27://x?deck=%26x"}, nullptr, "&X"},
      // What the URL Standard accepts in a link's query is accepted: a raw
      // blank, letters beyond ASCII, "|", "%" without two hex digits, quotes
      // and brackets; tab and newline are dropped, outer blanks trimmed.
      {{"app", "tivk27://open?deck=main deck"}, nullptr, "MAIN DECK"},
      {{"app", "tivdesk://x/?deck=\u00e9t\u00e9"}, nullptr, "\u00c9T\u00c9"},
      {{"app", "tivk27://x?deck=A|B"}, nullptr, "A|B"},
      {{"app", "tivk27://x?deck=100%"}, nullptr, "100%"},
      {{"app", "tivk27://x?deck=%zz%41"}, nullptr, "%ZZA"},
      {{"app", "tivk27://x?deck=a\"<b>{c}^[d]`\\"}, nullptr, "A\"<B>{C}^[D]`\\"},
      {{"app", "tivk27://x?deck=a\tb\nc"}, nullptr, "ABC"},
      {{"app", "tivk27://x?deck=sun deck  "}, nullptr, "SUN DECK"},
      {{"app", "tivk27://x/a b|c?deck=pont"}, nullptr, "PONT"},
      {{"app", "tivk27://x?deck=a#b c|d#e"}, nullptr, "A"},
      {{"app", "tivk27://x?d\u00e9ck=a&deck=b"}, nullptr, "B"},
      // The authority stays strict: a link whose host holds a blank or a
      // bracket is no URL and is passed over.
      {{"app", "tivk27://a b?deck=x", "tivk27://y?deck=ok"}, nullptr, "OK"},
      {{"app", "tivk27://[x?deck=a"}, nullptr, "EXT"},
  };
  for (const auto& c : cases) {
    EnvGuard env("TIV_K27_INITIAL_DECK", c.env);
    EXPECT_EQ(choose_deck(c.args), c.expected) << c.args.back();
  }
  // Unlike start_url, which replaces a bad byte with U+FFFD, choose_deck drops the whole value.
  EnvGuard bad("TIV_K27_INITIAL_DECK", "\xff\xfe");
  EXPECT_EQ(choose_deck({"app"}), "EXT") << "a value that is not UTF-8 counts as absent";
}

TEST(InstalledBundle, TheExecutableItselfAndDottedNames) {
  // The search begins with the path itself, not its parent, so an executable named like a bundle
  // is its own result. The "t.app" case below shows the same inside a real bundle.
  EXPECT_EQ(installed_bundle_path(fs::path("/x/Tool.app")), fs::path("/x/Tool.app"));
  EXPECT_EQ(installed_bundle_path(fs::path("/x/a.b.app/Contents/MacOS/t")), fs::path("/x/a.b.app"));
  EXPECT_EQ(installed_bundle_path(fs::path("/x/app/Contents/MacOS/t")), fs::path("/Applications/TIV Zadaz K27.app"));
  // Only the part after the last dot is the extension, here ".bak"; in "a.b.app" it is ".app".
  EXPECT_EQ(installed_bundle_path(fs::path("/x/K.app.bak/Contents/MacOS/t")), fs::path("/Applications/TIV Zadaz K27.app"));
  EXPECT_EQ(installed_bundle_path(fs::path("/x/K.app/Contents/MacOS/t.app")), fs::path("/x/K.app/Contents/MacOS/t.app"));
  EXPECT_EQ(installed_bundle_path(fs::path("/x/K\xff.app/t")), fs::path("/x/K\xff.app"))
      << "only the extension has to be UTF-8";
}

TEST(SeedDir, LinksAreFollowedAndInvalidValuesFallThrough) {
  const tiv_k27_test::TempDir dir("k27-settings");
  const fs::path& root = dir.path();
  const fs::path exe = root / "B.app" / "Contents" / "MacOS" / "tiv";
  fs::create_directories(exe.parent_path());
  fs::create_directories(root / "B.app" / "Contents" / "Resources" / "k27-seed");
  fs::create_directories(root / "real-seed");
  fs::create_symlink(root / "real-seed", root / "link-seed");
  // "gone" is never created. The existence check follows links, so this one counts as missing
  // while "link-seed" counts as present.
  fs::create_symlink(root / "gone", root / "dangling-seed");
  const fs::path bundle_seed = exe.parent_path() / "../Resources/k27-seed";
  {
    EnvGuard env("TIV_K27_SEED_DIR", (root / "link-seed").c_str());
    EXPECT_EQ(choose_seed_dir(exe), root / "link-seed") << "the path is kept as given";
  }
  {
    EnvGuard env("TIV_K27_SEED_DIR", (root / "dangling-seed").c_str());
    EXPECT_EQ(choose_seed_dir(exe), bundle_seed);
  }
  {
    EnvGuard env("TIV_K27_SEED_DIR", "/tmp/\xff-not-utf8");
    EXPECT_EQ(choose_seed_dir(exe), bundle_seed);
  }
  {
    // Taken unchanged: a trailing blank names another path.
    EnvGuard env("TIV_K27_SEED_DIR", ((root / "real-seed").string() + " ").c_str());
    EXPECT_EQ(choose_seed_dir(exe), bundle_seed);
  }
  {
    EnvGuard env("TIV_K27_SEED_DIR", nullptr);
    // The fallback directory is set at build time and may exist on the machine running the test.
    // It would then be a valid last candidate, so an empty result is expected only where it is
    // absent.
    if (!fs::exists(fs::path(tiv_k27::kFallbackSeedDir))) {
      EXPECT_EQ(choose_seed_dir(root / "elsewhere" / "tiv"), std::nullopt);
      EXPECT_EQ(choose_seed_dir(std::nullopt), std::nullopt);
    }
  }
}

// The limit is inclusive: 10 passes and 11 does not. It applies to the value and not to the number
// of digits, so a long run of leading zeros before 42 is fine. One "+" may come first, but no
// second sign and no separator.
TEST(UnsignedDecimal, WidthLimitAndSign) {
  EXPECT_EQ(parse_unsigned_decimal("+0", 10), std::optional<uint64_t>(0));
  EXPECT_EQ(parse_unsigned_decimal("0000000000000000000000000042", 100), std::optional<uint64_t>(42));
  EXPECT_EQ(parse_unsigned_decimal("10", 10), std::optional<uint64_t>(10));
  EXPECT_EQ(parse_unsigned_decimal("11", 10), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("+-1", 10), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("1_000", 10000), std::nullopt);
  // These two bytes are the UTF-8 form of the Arabic-Indic digit one, a digit to Unicode but not
  // to this parser.
  EXPECT_EQ(parse_unsigned_decimal("\xd9\xa1", 10), std::nullopt) << "only ASCII digits";
}
