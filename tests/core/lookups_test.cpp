// Lookups without state: text helpers, the default manifest URL and cache
// root, the cached file count, the asset path rules, the owner token and the
// application bundle search. HOME points at temporary directories throughout.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tiv_k27/build_settings.hpp>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace fs = std::filesystem;
using namespace tiv_k27_core::sync;
using tiv_k27_test::EnvGuard;
using tiv_k27_test::TempDir;
using tiv_k27_test::write_file_bytes;

namespace {

// Used in failure messages. The quotes make blanks at the ends visible and keep a missing value
// apart from an empty one.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "(nothing)"; }

}  // namespace

// ---- text helpers ---------------------------------------------------------

TEST(Utf8, ValidityFollowsTheStrictRules) {
  struct Case {
    // A std::string and not a C string, so that a sample can contain a NUL; such samples pass
    // their length explicitly.
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a valid character
      {"\xC0\x80", false},             // overlong NUL
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x80\x80", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF0\x80\x80\x80", false},     // overlong
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},     // invalid lead byte
      {"\xFF", false},
      {"\x80", false},                 // lone continuation byte
      {"\xE2\x82", false},             // truncated
      {"ab\xC3", false},               // truncated at the end
  };
  // PrintToString escapes bytes that cannot be shown, so a failure names the sample even if it is
  // not valid text.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, PathDisplayReplacesEachIllFormedPartWithOneReplacementCharacter) {
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;
    std::string shown;
  };
  // Some literals are split, as in "\xFF" "b", because a hex escape takes all hex digits that
  // follow it and would swallow the "b". The replacement count depends on how far a sequence was
  // well formed: a cut-off sequence gives one character, while bytes that cannot belong together
  // give one each.
  const Case cases[] = {
      {"/tmp/a.txt", "/tmp/a.txt"},
      {"/tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"a\xFF\xFE" "b", "a" + R + R + "b"},
      {"\xE2\x82" "x", R + "x"},            // truncated three-byte sequence: one replacement
      {"\xF0\x9F\x98" "x", R + "x"},        // truncated four-byte sequence: one replacement
      {"\xED\xA0\x80", R + R + R},          // surrogate: the lead byte stops at its second byte
      {"\xC0\x80", R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(path_display(fs::path(c.raw)), c.shown) << testing::PrintToString(c.raw);
}

TEST(TrimUnicodeSpace, RemovesEveryWhiteSpaceCharacterAtBothEndsOnly) {
  // Twenty-five characters of one to three bytes, so the trimming has to step over whole
  // characters and not single bytes.
  const std::vector<std::string> spaces = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  for (const auto& s : spaces) {
    // The same character stands at both ends and in the middle; the middle one has to stay.
    EXPECT_EQ(trim_unicode_space(s + "a" + s + "b" + s), "a" + s + "b") << testing::PrintToString(s);
    // Text made up of white space alone shrinks to nothing, with the scans from both ends meeting.
    EXPECT_EQ(trim_unicode_space(s + s), "") << testing::PrintToString(s);
  }
}

TEST(TrimUnicodeSpace, KeepsCharactersWithoutTheWhiteSpaceProperty) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the last sample the blanks around the bad byte go and the byte itself stays, so trimming
  // neither fails on ill-formed text nor repairs it.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},      // U+200B zero width space
      {"a\xE1\xA0\x8E", "a\xE1\xA0\x8E"},            // U+180E Mongolian vowel separator
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},      // U+FEFF byte-order mark
      {std::string("\0a\0", 3), std::string("\0a\0", 3)},
      {" \xC3\xA9 ", "\xC3\xA9"},
      {" \xFF ", "\xFF"},                            // an ill-formed byte stops the trimming
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(AsciiCase, OnlyAToZAreFolded) {
  EXPECT_EQ(ascii_lower("AbC-\xC3\x84-Z09"), "abc-\xC3\x84-z09");
  EXPECT_TRUE(equals_ignore_ascii_case("ABCdef", "abcDEF"));
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
  // The second bytes, 0x84 and 0xA4, differ by 0x20 just as "A" and "a" do. Folding by that bit
  // without checking the letter range would make them equal.
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ outside ASCII
  // 0x40 and 0x60 also differ by 0x20 and sit directly before "A" and "a", so a range that starts
  // one too early fails here.
  EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));
}

TEST(EnvUtf8, ValueThatIsNotUtf8CountsAsAbsent) {
  {
    // The blank at the end is kept: this function checks the encoding and leaves trimming to its
    // callers.
    EnvGuard env("TIV_K27_TEST_VALUE", "caf\xC3\xA9 ");
    EXPECT_EQ(env_utf8("TIV_K27_TEST_VALUE"), std::optional<std::string>("caf\xC3\xA9 "));
  }
  {
    EnvGuard env("TIV_K27_TEST_VALUE", "bad\xFF");
    EXPECT_EQ(env_utf8("TIV_K27_TEST_VALUE"), std::nullopt);
  }
  {
    // A variable set to nothing is present and gives an empty string, unlike the unset one below.
    EnvGuard env("TIV_K27_TEST_VALUE", "");
    EXPECT_EQ(env_utf8("TIV_K27_TEST_VALUE"), std::optional<std::string>(""));
  }
  EnvGuard env("TIV_K27_TEST_VALUE", nullptr);
  EXPECT_EQ(env_utf8("TIV_K27_TEST_VALUE"), std::nullopt);
}

TEST(HomeDir, HomeWhenSetAndNotEmptyElseTheUserDatabase) {
  TempDir home;
  {
    EnvGuard env("HOME", home.path().string());
    EXPECT_EQ(home_dir(), std::optional<fs::path>(home.path()));
  }
  // getpwuid() returns a pointer to shared storage that a later call may overwrite, so the
  // directory is copied into from_db before home_dir() runs again.
  struct passwd* pw = ::getpwuid(::getuid());
  // A missing entry, a null directory and an empty one all count as no home directory, so the test
  // also holds for a user without an entry.
  const std::optional<fs::path> from_db =
      pw && pw->pw_dir && *pw->pw_dir ? std::optional<fs::path>(pw->pw_dir) : std::nullopt;
  {
    EnvGuard env("HOME", "");
    EXPECT_EQ(home_dir(), from_db);
  }
  EnvGuard env("HOME", nullptr);
  EXPECT_EQ(home_dir(), from_db);
}

// ---- default manifest URL and cache root -----------------------------------

TEST(DefaultManifestUrl, EnvironmentValueIsTakenUnchangedEvenWhenEmpty) {
  const std::string fallback = std::string(tiv_k27::kSiteOrigin) + "/social/k27-latest/manifest.json";
  struct Case {
    const char* value;
    std::string expected;
  };
  // A value counts as given even if it is empty, blank or no URL at all. Only the unset variable
  // and the one that is not UTF-8 lead to the fallback.
  const Case cases[] = {
      {nullptr, fallback},
      {"", ""},
      {"   ", "   "},
      {" https://example.invalid/m.json ", " https://example.invalid/m.json "},
      {"not a url", "not a url"},
      {"bad\xFF", fallback},
  };
  for (const auto& c : cases) {
    EnvGuard env("TIV_K27_MANIFEST_URL", c.value);
    EXPECT_EQ(tiv_k27_core::manifest::default_manifest_url(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(DefaultCacheDir, EnvironmentValueUntrimmedUnlessBlankThenTheHomeDefault) {
  TempDir home;
  // Held for the whole test so that the home default is a known path while the cases change the
  // other variable.
  EnvGuard home_env("HOME", home.path().string());
  const fs::path home_default = home.path() / "Library" / "Application Support" / "TIV-Zadaz-K27" / "cache";
  struct Case {
    const char* value;
    fs::path expected;
  };
  // Trimming serves just to find out whether the value is blank, counting Unicode spaces too. A
  // value with other text is used as it stands, so the path with outer blanks keeps them and the
  // relative one stays relative. An empty value means the default here, unlike for the manifest
  // URL.
  const Case cases[] = {
      {nullptr, home_default},
      {"", home_default},
      {"   ", home_default},
      {"\t\n\xE3\x80\x80", home_default},
      {"bad\xFF", home_default},
      {" /srv/k27 cache ", " /srv/k27 cache "},
      {"/srv/k27", "/srv/k27"},
      {"relative/dir", "relative/dir"},
  };
  for (const auto& c : cases) {
    EnvGuard env("TIV_K27_CACHE_DIR", c.value);
    EXPECT_EQ(default_cache_dir(), c.expected) << testing::PrintToString(c.value ? c.value : "(unset)");
  }
}

TEST(DefaultCacheDir, ReadsTheEnvironmentAnewAtEveryCall) {
  TempDir a, b;
  // The cache variable must be unset, or it would hide the change of HOME.
  EnvGuard cache_env("TIV_K27_CACHE_DIR", nullptr);
  {
    EnvGuard env("HOME", a.path().string());
    EXPECT_EQ(default_cache_dir(), a.path() / "Library/Application Support/TIV-Zadaz-K27/cache");
  }
  // A result remembered from the first call would still point below the first directory.
  EnvGuard env("HOME", b.path().string());
  EXPECT_EQ(default_cache_dir(), b.path() / "Library/Application Support/TIV-Zadaz-K27/cache");
}

// Runs in a child process under a user id that has no user-database entry and
// without HOME, so no home directory is known at all.
TEST(NoHomeDirectory, CacheRootFallsBackToTmpAndTheTokenFileHasNoPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without a home directory";
  uid_t uid = 0;
  for (uid_t candidate = 61000; candidate < 62000; ++candidate) {
    if (::getpwuid(candidate) == nullptr) {
      uid = candidate;
      break;
    }
  }
  if (uid == 0) GTEST_SKIP() << "no free user id found";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    ::unsetenv("HOME");
    ::unsetenv("TIV_K27_CACHE_DIR");
    ::unsetenv("TIV_OWNER_SYNC_TOKEN");
    if (home_dir().has_value()) ::_exit(11);
    if (default_cache_dir() != fs::path("/tmp/TIV-Zadaz-K27/cache")) ::_exit(12);
    if (default_owner_sync_token_path().has_value()) ::_exit(13);
    if (read_owner_sync_token().has_value()) ::_exit(14);
    ::setenv("TIV_OWNER_SYNC_TOKEN", " tok ", 1);
    if (read_owner_sync_token() != std::optional<std::string>("tok")) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(waited, pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check number " << WEXITSTATUS(status) << " failed in the child";
}

// ---- cached file count ---------------------------------------------------------

TEST(CountCachedFiles, HiddenEntriesAreNeitherCountedNorDescendedInto) {
  TempDir root;
  write_file_bytes(root / "manifest.json", "{}");
  write_file_bytes(root / ".tmp" / "x.123.tmp", "a");
  write_file_bytes(root / ".prev" / "web" / "old.js", "b");
  write_file_bytes(root / ".installed_mac_sha256", "c");
  write_file_bytes(root / "web" / "x", "d");
  // manifest.json and web/x are counted. old.js has an ordinary name in an ordinary folder, but
  // .prev above it keeps it out.
  EXPECT_EQ(count_cached_files(root.path()), 2u);
}

TEST(CountCachedFiles, MissingRootFileRootAndEmptySubdirectories) {
  TempDir root;
  // A root that does not exist counts as empty and is not an error.
  EXPECT_EQ(count_cached_files(root / "missing"), 0u);
  EXPECT_EQ(count_cached_files(root.path()), 0u);
  // Directories themselves add nothing, however deeply they are nested.
  fs::create_directories(root / "empty" / "deeper");
  EXPECT_EQ(count_cached_files(root.path()), 0u);
  write_file_bytes(root / "plain", "x");
  EXPECT_EQ(count_cached_files(root / "plain"), 0u);  // a file cannot be listed
  EXPECT_EQ(count_cached_files(root.path()), 1u);
}

TEST(CountCachedFiles, DeepTreesLinksAndOtherKindsOfEntries) {
  TempDir outside;
  // These files lie outside the counted root, so they can enter the count only through the links
  // made below.
  write_file_bytes(outside / "linked" / "one", "1");
  write_file_bytes(outside / "linked" / "two", "2");
  write_file_bytes(outside / "f", "f");

  TempDir root;
  write_file_bytes(root / "viewer" / "index.html", "h");
  write_file_bytes(root / "viewer" / "decks" / "a" / "b" / "c.json", "c");
  write_file_bytes(root / "viewer" / ".hidden" / "skip.me", "s");
  write_file_bytes(root / "viewer" / ".dotfile", "s");
  fs::create_directory_symlink(outside / "linked", root / "dirlink");  // followed: adds 2
  fs::create_symlink(outside / "f", root / "filelink");                // 1
  fs::create_symlink(root / "nowhere", root / "broken");               // 1
  // Opening a FIFO for reading blocks until a writer appears, so a count that opened its entries
  // would hang here.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);               // 1
  fs::create_directory_symlink(outside / "linked", root / ".hiddenlink");  // hidden: 0
  // A name that starts with "." but is not valid UTF-8 is not treated as hidden.
  write_file_bytes(root / ".\xFF", "n");                                // 1
  // Two files under viewer (index.html and decks/a/b/c.json), two through the directory link, and
  // one each for the file link, the broken link, the FIFO and the name that is not UTF-8: eight in
  // all.
  EXPECT_EQ(count_cached_files(root.path()), 2u + 2u + 1u + 1u + 1u + 1u);
}

TEST(CountCachedFiles, LinkLoopsAreNotFollowedBackIntoTheirOwnPath) {
  TempDir root;
  write_file_bytes(root / "f", "f");
  write_file_bytes(root / "a" / "file", "a");
  fs::create_directory_symlink("..", root / "a" / "self");  // back to the root
  fs::create_directory_symlink(".", root / "here");         // the root itself
  write_file_bytes(root / "x" / "fx", "x");
  write_file_bytes(root / "y" / "fy", "y");
  fs::create_directory_symlink("../y", root / "x" / "to_y");  // x <-> y
  fs::create_directory_symlink("../x", root / "y" / "to_x");
  // f, a/file, x/fx, x/to_y/fy, y/fy, y/to_x/fx: each loop ends where it
  // would enter a directory already on the path.
  EXPECT_EQ(count_cached_files(root.path()), 6u);
  // Many loops side by side stay linear.
  for (int i = 0; i < 12; ++i) fs::create_directory_symlink(".", root / "a" / ("loop" + std::to_string(i)));
  EXPECT_EQ(count_cached_files(root.path()), 6u);
}

TEST(CountCachedFiles, TheStartingDirectoryNameIsNotTested) {
  TempDir root;
  write_file_bytes(root / ".cache" / "a", "a");
  write_file_bytes(root / ".cache" / "b" / "c", "c");
  // The rule about leading dots applies to the entries found, not to the folder the caller names.
  EXPECT_EQ(count_cached_files(root / ".cache"), 2u);
}

// ---- asset path rules -------------------------------------------------------------

TEST(IsSafeRelPath, RefusesEmptyAbsoluteParentBackslashAndNul) {
  struct Case {
    std::string p;
    bool safe;
  };
  // Two dots in a row are refused anywhere, even inside a name such as "a..b.js". The samples with
  // a NUL give their full length (10 + 1 + 7 = 18 for the longer one), because read as a C string
  // that one would end at the harmless "web/app.js". Tilde, leading dot, double slash and control
  // characters are allowed.
  const Case cases[] = {
      {"", false},
      {"/a.js", false},
      {"/", false},
      {"a/../b", false},
      {"..", false},
      {"../x", false},
      {"a..b.js", false},
      {"a\\b.js", false},
      {"\\", false},
      {std::string("a\0.js", 5), false},
      {std::string("web/app.js\0../../x", 18), false},
      {"web/app.js", true},
      {"./a.js", true},
      {"a/", true},
      {"a//b", true},
      {"~/x", true},
      {".hidden", true},
      {"a\tb\x01", true},
      {"caf\xC3\xA9.png", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_rel_path(c.p), c.safe) << testing::PrintToString(c.p);
}

TEST(IsOwnerRestrictedAsset, LastComponentNamesAndNamePartsIgnoringAsciiCase) {
  struct Case {
    std::string p;
    bool owner;
  };
  // The glb names must be the whole last component: "xd4.glb" and "d4.glb.bak" fail, a final slash
  // leaves that component empty, and a backslash does not separate. The kits parts may stand
  // anywhere in the path, even in a folder name as in "Kits_Bloc3_/a.png", but need their closing
  // underscore.
  const Case cases[] = {
      {"models/D4.GLB", true},
      {"d7.glb", true},
      {"d5.glb", true},
      {"a/b/d6.Glb", true},
      {"Kits_Bloc3_/a.png", true},
      {"viewer/kits_bloc4_x.glb", true},
      {"x/KITS_BLOC4_", true},
      {"d8.glb", false},
      {"d4.glb.bak", false},
      {"x/d4.glb/", false},
      {"kits_bloc3.png", false},
      {"kits_bloc5_a.png", false},
      {"dir\\d5.glb", false},
      {"xd4.glb", false},
      {"", false},
      {"web/app.js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_owner_restricted_asset(c.p), c.owner) << c.p;
}

// ---- owner token ------------------------------------------------------------------

class OwnerToken : public testing::Test {
 protected:
  // The order of the three members matters: the other two are initialised from home, and the guard
  // is destroyed before the directory that HOME names.
  TempDir home;
  EnvGuard home_env{"HOME", home.path().string()};
  // Just the path; the file does not exist until a test writes it.
  fs::path token_file = home.path() / ".config" / "tiv" / "owner_sync.token";
};

TEST_F(OwnerToken, DefaultPathIsUnderTheHomeDirectory) {
  // The path is given although no file is there yet.
  EXPECT_EQ(default_owner_sync_token_path(), std::optional<fs::path>(token_file));
}

TEST_F(OwnerToken, EnvironmentFirstThenTheTokenFile) {
  struct Case {
    const char* env;                   // nullptr: unset
    std::optional<std::string> file;   // nullopt: no token file
    std::optional<std::string> expected;
  };
  // A variable is passed over in favour of the file when it is unset, blank, not UTF-8 or still
  // holds a line break after trimming. A blank inside the token is allowed, and a usable variable
  // wins even if there is a file.
  const std::vector<Case> cases = {
      {"abc", std::nullopt, "abc"},
      {"  abc \t", std::nullopt, "abc"},
      {"\xE3\x80\x80tok\xC2\xA0", std::nullopt, "tok"},
      {"a b", std::nullopt, "a b"},
      {"env", "file", "env"},
      {"one\ntwo", "file", "file"},
      {"one\rtwo", "file", "file"},
      {"one\ntwo", std::nullopt, std::nullopt},
      {"", "file", "file"},
      {"  \t ", "file", "file"},
      {"bad\xFF", "file", "file"},
      {nullptr, "file", "file"},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the file of the previous case. Otherwise "one\ntwo" without a file would find the
    // token left by the case before it.
    fs::remove(token_file, ec);
    if (c.file) write_file_bytes(token_file, *c.file);
    EnvGuard env("TIV_OWNER_SYNC_TOKEN", c.env);
    EXPECT_EQ(read_owner_sync_token(), c.expected)
        << "env " << testing::PrintToString(c.env ? c.env : "(unset)") << ", file " << show(c.file);
  }
}

TEST_F(OwnerToken, TokenFileContents) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  // Trimming comes first, so line ends around the token do no harm. A break that remains between
  // two parts, whether line feed or carriage return, makes the whole content unusable; the first
  // line is not taken alone.
  const Case cases[] = {
      {"tok", "tok"},
      {"tok\n", "tok"},
      {"tok\r\n", "tok"},
      {"\n\n  tok \n\n", "tok"},
      {"to k", "to k"},
      {"first\nsecond", std::nullopt},
      {"first\r\nsecond\n", std::nullopt},
      {"first\rsecond", std::nullopt},
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
      {"tok\xFF", std::nullopt},
      {"\xC2\x85tok\xE2\x80\xA8", "tok"},
  };
  for (const auto& c : cases) {
    write_file_bytes(token_file, c.content);
    EXPECT_EQ(read_owner_sync_token_from_path(token_file), c.expected) << testing::PrintToString(c.content);
  }
}

TEST_F(OwnerToken, MissingOrUnreadableTokenFileGivesNothing) {
  EXPECT_EQ(read_owner_sync_token_from_path(token_file), std::nullopt);
  // The token path itself becomes a directory, so it exists but gives no text. The result must be
  // the same as for a missing file.
  fs::create_directories(token_file);  // a directory cannot be read as text
  EXPECT_EQ(read_owner_sync_token_from_path(token_file), std::nullopt);
  EnvGuard env("TIV_OWNER_SYNC_TOKEN", nullptr);
  EXPECT_EQ(read_owner_sync_token(), std::nullopt);
}

TEST_F(OwnerToken, FileIsReadAnewAtEveryCall) {
  EnvGuard env("TIV_OWNER_SYNC_TOKEN", nullptr);
  EXPECT_EQ(read_owner_sync_token(), std::nullopt);
  write_file_bytes(token_file, "first\n");
  EXPECT_EQ(read_owner_sync_token(), std::optional<std::string>("first"));
  // The variable stays unset throughout, so a change from "first" to "second" can come only from
  // reading the file again.
  write_file_bytes(token_file, "second\n");
  EXPECT_EQ(read_owner_sync_token(), std::optional<std::string>("second"));
}

// ---- application bundle search ------------------------------------------------------

TEST(FindAppBundle, FirstDirectoryWithTheExactExtensionApp) {
  TempDir dir;
  write_file_bytes(dir / "readme.txt", "r");
  fs::create_directory(dir / "Foo.APP");
  fs::create_directory(dir / "Bar.app");
  write_file_bytes(dir / "Baz.app", "not a directory");
  // Bar.app is the one entry that qualifies: the extension is compared with its letter case and
  // Baz.app is a plain file. The result therefore does not depend on the listing order.
  EXPECT_EQ(find_app_bundle(dir.path()), std::optional<fs::path>(dir / "Bar.app"));
}

TEST(FindAppBundle, NamesThatDoNotQualify) {
  TempDir dir;
  // For std::filesystem a name whose sole dot comes first has no extension, so ".app" is all stem.
  fs::create_directory(dir / ".app");          // no extension
  fs::create_directory(dir / "app");           // no extension
  fs::create_directory(dir / "x.app.bak");
  fs::create_directory(dir / "x.App");
  fs::create_directory(dir / "x.app ");
  fs::create_symlink(dir / "gone", dir / "Broken.app");  // not a directory
  write_file_bytes(dir / "sub" / "Inner.app" / "f", "f");  // not searched below the folder
  EXPECT_EQ(find_app_bundle(dir.path()), std::nullopt);
}

TEST(FindAppBundle, LinksAndDottedNamesQualify) {
  struct Case {
    const char* name;
    bool link;
  };
  // "..app" does qualify, because its last dot is not the first character and the extension is
  // ".app". The linked case shows that a link to a directory counts as one.
  const Case cases[] = {{"Linked.app", true}, {"a.b.app", false}, {"..app", false}, {".x.app", false}};
  for (const auto& c : cases) {
    // A new folder for each case keeps it down to a single entry, so the bundle found must be the
    // one just made.
    TempDir dir;
    TempDir target;
    if (c.link) fs::create_directory_symlink(target.path(), dir / c.name);
    else fs::create_directory(dir / c.name);
    EXPECT_EQ(find_app_bundle(dir.path()), std::optional<fs::path>(dir / c.name)) << c.name;
  }
}

TEST(FindAppBundle, TakesTheFirstQualifyingEntryInListingOrder) {
  TempDir dir;
  for (const char* name : {"One.app", "Two.app", "Three.app", "Four.app"}) fs::create_directory(dir / name);
  std::optional<fs::path> first;
  // The order of a directory listing is not specified, so the first entry is read from the folder
  // itself instead of being assumed. All four names qualify, and a search that sorted them could
  // pick another one.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    first = dir / entry.path().filename();
    break;
  }
  EXPECT_EQ(find_app_bundle(dir.path()), first);
}

TEST(FindAppBundle, MissingFolderOrFileGivesNothing) {
  TempDir dir;
  EXPECT_EQ(find_app_bundle(dir / "missing"), std::nullopt);
  write_file_bytes(dir / "file.app", "x");
  // The name has the right extension, but a file cannot be searched as a folder. In the next line
  // the same file is an entry of the folder and is passed over because it is not a directory.
  EXPECT_EQ(find_app_bundle(dir / "file.app"), std::nullopt);
  EXPECT_EQ(find_app_bundle(dir.path()), std::nullopt);
}
