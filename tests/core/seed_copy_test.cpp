// Seed copy into the cache: fills only what the cache lacks, copies contents
// and permission bits, follows links, stops at the first error, and ends on a
// seed whose directory links form a cycle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tiv_k27_core/engine.hpp"

namespace fs = std::filesystem;
using tiv_k27_core::sync::copy_seed_tree;
using tiv_k27_test::read_file_bytes;
using tiv_k27_test::TempDir;
using tiv_k27_test::write_file_bytes;

namespace {

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the set-id and
// sticky bits as well. A path that cannot be read gives 0, which matches none of the modes
// expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ASSERT_EQ returns only from this function: a failed chmod marks the test as failed, but the test
// body carries on.
void set_mode(const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; }

// Every path below root, relative, links not followed.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  // The iterator lists links but does not descend into linked directories by default, so this ends
  // even on a seed with link cycles.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Real directories get a trailing slash, as in "a/", while files and links get none. The extra
    // link test is needed because is_directory looks through links, and a copied link would
    // otherwise pass for a directory.
    out.insert(fs::relative(it->path(), root).string() + (it->is_directory() && !it->is_symlink() ? "/" : ""));
  }
  return out;
}

}  // namespace

TEST(CopySeedTree, CopiesTheWholeTreeWithContentsAndPermissionBits) {
  TempDir seed, cache;
  write_file_bytes(seed / "viewer" / "index.html", "<html>");
  write_file_bytes(seed / "viewer" / "decks" / "a.json", "{\"a\":1}");
  write_file_bytes(seed / "tools" / "run.sh", "#!/bin/sh\n");
  write_file_bytes(seed / "private.key", "k");
  write_file_bytes(seed / ".hidden", "dot");
  write_file_bytes(seed / ".dotdir" / ".inner", "dot2");
  // A directory without files has to be copied for its own sake, as no file below it would cause
  // it to be made.
  fs::create_directories(seed / "empty" / "nested");
  set_mode(seed / "tools" / "run.sh", 0751);
  set_mode(seed / "private.key", 0600);
  set_mode(seed / "viewer" / "index.html", 0644);
  // Permission bits are copied exactly, whatever the process umask.
  const mode_t old_umask = ::umask(0077);
  // Under the mask 0077 a file merely created with 0751 would end as 0700, so the bits must be set
  // explicitly to match. The mask belongs to the whole process and is restored before the first
  // assertion that could leave the test. The target's parent "deep" does not exist yet either.
  auto done = copy_seed_tree(seed.path(), cache / "deep" / "cache");
  ::umask(old_umask);
  ASSERT_TRUE(done.has_value()) << done.error().message;

  const fs::path root = cache / "deep" / "cache";
  // Comparing whole sets finds entries that are missing as well as entries that should not be
  // there.
  EXPECT_EQ(tree_of(root), tree_of(seed.path()));
  EXPECT_EQ(read_file_bytes(root / "viewer" / "index.html"), "<html>");
  EXPECT_EQ(read_file_bytes(root / "viewer" / "decks" / "a.json"), "{\"a\":1}");
  EXPECT_EQ(read_file_bytes(root / ".hidden"), "dot");
  EXPECT_EQ(read_file_bytes(root / ".dotdir" / ".inner"), "dot2");
  EXPECT_TRUE(fs::is_directory(root / "empty" / "nested"));
  EXPECT_TRUE(fs::is_empty(root / "empty" / "nested"));
  EXPECT_EQ(mode_of(root / "tools" / "run.sh"), 0751u);
  EXPECT_EQ(mode_of(root / "private.key"), 0600u);
  EXPECT_EQ(mode_of(root / "viewer" / "index.html"), 0644u);
}

TEST(CopySeedTree, ExistingCacheFilesAreNeverOverwritten) {
  TempDir seed, cache;
  write_file_bytes(seed / "web" / "app.js", "seed version");
  write_file_bytes(seed / "web" / "empty.js", "seed version");
  write_file_bytes(seed / "web" / "new.js", "seed new");
  write_file_bytes(cache / "web" / "app.js", "newer version from a pass");
  // An empty file still counts as present: the name decides, not the size or content.
  write_file_bytes(cache / "web" / "empty.js", "");
  // The cache and seed modes differ, 0600 against 0755, so a copy that kept the content but
  // carried over the permissions would show.
  set_mode(cache / "web" / "app.js", 0600);
  set_mode(seed / "web" / "app.js", 0755);

  auto done = copy_seed_tree(seed.path(), cache.path());
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(read_file_bytes(cache / "web" / "app.js"), "newer version from a pass");
  EXPECT_EQ(mode_of(cache / "web" / "app.js"), 0600u);
  EXPECT_EQ(read_file_bytes(cache / "web" / "empty.js"), "");
  EXPECT_EQ(read_file_bytes(cache / "web" / "new.js"), "seed new");
}

TEST(CopySeedTree, LinksAreFollowedAndCopiedAsPlainFilesAndDirectories) {
  TempDir outside, seed, cache;
  write_file_bytes(outside / "file.txt", "linked file");
  write_file_bytes(outside / "dir" / "inner.txt", "inner");
  // The link targets lie outside the seed, so the content can reach the cache only by following
  // the links.
  fs::create_symlink(outside / "file.txt", seed / "link.txt");
  fs::create_directory_symlink(outside / "dir", seed / "linkdir");

  auto done = copy_seed_tree(seed.path(), cache.path());
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // Reading the file would succeed through a link too, so the type is checked separately from the
  // content.
  EXPECT_FALSE(fs::is_symlink(cache / "link.txt"));
  EXPECT_EQ(read_file_bytes(cache / "link.txt"), "linked file");
  EXPECT_FALSE(fs::is_symlink(cache / "linkdir"));
  EXPECT_TRUE(fs::is_directory(cache / "linkdir"));
  EXPECT_EQ(read_file_bytes(cache / "linkdir" / "inner.txt"), "inner");
}

TEST(CopySeedTree, FailuresCarryTheOperatingSystemText) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;  // builds "seed" and "cache" under the temp dir
    const char* target;                         // relative to the temp dir
    std::string message;
  };
  // In each case exactly one thing is wrong, so the message can be tied to its cause. The second
  // setup is empty because the absence of the seed is the case itself.
  const std::vector<Case> cases = {
      {"seed is a file",
       [](const TempDir& t) { write_file_bytes(t / "seed", "plain file"); },
       "cache", "Not a directory (os error 20)"},
      {"seed is missing", [](const TempDir&) {}, "cache", "No such file or directory (os error 2)"},
      {"cache root is a file",
       [](const TempDir& t) {
         fs::create_directory(t / "seed");
         write_file_bytes(t / "cache", "plain file");
       },
       "cache", "File exists (os error 17)"},
      {"cache parent is a file",
       [](const TempDir& t) {
         // The same obstacle as in the case before, but the target lies one level below the file,
         // so the error is 20 instead of 17.
         fs::create_directory(t / "seed");
         write_file_bytes(t / "cache", "plain file");
       },
       "cache/sub", "Not a directory (os error 20)"},
      {"broken link in the seed",
       [](const TempDir& t) {
         fs::create_directory(t / "seed");
         // The target "nowhere" is never created. As links are followed, the copy reports the
         // missing target as error 2 instead of copying the link.
         fs::create_symlink(t / "nowhere", t / "seed" / "broken.js");
       },
       "cache", "No such file or directory (os error 2)"},
      {"subdirectory target is a file",
       [](const TempDir& t) {
         // The seed needs web as a directory while the cache has a plain file of that name; the
         // conflict is an error and the file is not replaced.
         write_file_bytes(t / "seed" / "web" / "a.js", "a");
         write_file_bytes(t / "cache" / "web", "in the way");
       },
       "cache", "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one setup from colliding with the next, since they
    // reuse the names seed and cache.
    TempDir t;
    c.setup(t);
    auto done = copy_seed_tree(t / "seed", t / c.target);
    ASSERT_FALSE(done.has_value()) << c.what;
    EXPECT_EQ(done.error().message, c.message) << c.what;
  }
}

TEST(CopySeedTree, BrokenLinkIsPassedOverWhenTheCacheHoldsThatName) {
  TempDir seed, cache;
  // The same kind of link makes the copy fail in the table above. Here the cache already holds the
  // name, so the entry is skipped before its target matters, and the copy goes on to ok.js.
  fs::create_symlink(seed / "nowhere", seed / "broken.js");
  write_file_bytes(seed / "ok.js", "ok");
  write_file_bytes(cache / "broken.js", "cached");
  auto done = copy_seed_tree(seed.path(), cache.path());
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(read_file_bytes(cache / "broken.js"), "cached");
  EXPECT_EQ(read_file_bytes(cache / "ok.js"), "ok");
}

TEST(CopySeedTree, FifoInTheSeedFailsWithoutBlocking) {
  TempDir seed, cache;
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // blocking open would hang the test. Only the presence of a message is checked, not its wording.
  ASSERT_EQ(::mkfifo((seed / "pipe").c_str(), 0644), 0);
  auto done = copy_seed_tree(seed.path(), cache.path());
  ASSERT_FALSE(done.has_value());
  EXPECT_FALSE(done.error().message.empty());
}

TEST(CopySeedTree, DirectoryLinkCyclesEndAndLeaveTheRestCopied) {
  TempDir seed, cache;
  write_file_bytes(seed / "a" / "file", "a");
  write_file_bytes(seed / "x" / "fx", "x");
  write_file_bytes(seed / "y" / "fy", "y");
  // Relative link targets are resolved from the directory that holds the link, so ".." inside a
  // means the seed root.
  fs::create_directory_symlink("..", seed / "a" / "up");        // back to the seed root
  fs::create_directory_symlink(".", seed / "a" / "self");       // to itself
  fs::create_directory_symlink("../y", seed / "x" / "to_y");    // x -> y -> x
  fs::create_directory_symlink("../x", seed / "y" / "to_x");

  auto done = copy_seed_tree(seed.path(), cache.path());
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // Neither a/up nor a/self appears, as both lead to a directory that is already being copied
  // further up the path. The contents of y appear twice, under x/to_y and as y, so only
  // directories on the current path are passed over, not every directory seen before.
  const std::set<std::string> expected = {
      "a/", "a/file",
      // x with y copied below its link; y's link back into x is passed over.
      "x/", "x/fx", "x/to_y/", "x/to_y/fy",
      // y with x copied below its link; x's link back into y is passed over.
      "y/", "y/fy", "y/to_x/", "y/to_x/fx",
  };
  EXPECT_EQ(tree_of(cache.path()), expected);
}

TEST(CopySeedTree, EmptySeedGivesAnEmptyTarget) {
  TempDir seed, cache;
  // With no entries to copy, the target directory itself must still be created.
  auto done = copy_seed_tree(seed.path(), cache / "new");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(fs::is_directory(cache / "new"));
  EXPECT_TRUE(fs::is_empty(cache / "new"));
}
