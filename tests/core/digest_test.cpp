// SHA-256 of byte buffers and of files streamed in 64 KiB blocks: known
// vectors, the edges of the read buffer, and the two kinds of failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace fs = std::filesystem;
using tiv_k27_core::manifest::sha256_bytes;
using tiv_k27_core::manifest::sha256_file;
using tiv_k27_test::TempDir;
using tiv_k27_test::write_file_bytes;

namespace {

// Checks SHA-256 against fixed digests and then uses the in-memory function as the reference for
// the file reader. Test files are written into a TempDir, and sha256_file gives back either a
// digest with a byte count or an error with a message and an optional cause. The empty digest is
// shared, because an empty buffer and an empty file must agree.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Bytes that differ from block to block, so a misplaced or repeated block
// changes the digest.
std::string pattern_bytes(size_t n) {
  std::string out(n, '\0');
  // The start value is fixed, so each run gets the same bytes, and it must not be zero: the shift
  // and xor steps below would keep a zero state at zero and fill the buffer with one repeated
  // byte.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

}  // namespace

TEST(Sha256Bytes, KnownVectorsInLowerCase) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The three zero bytes need the explicit length, since a std::string built from the bare literal
  // would stop at the first zero and be empty.
  const Case cases[] = {
      {"", kEmptyDigest},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\0\0", 3), "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_bytes(c.input), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

TEST(Sha256File, EmptyFileGivesTheEmptyDigestAndZeroBytes) {
  TempDir dir;
  write_file_bytes(dir / "empty", "");
  auto d = sha256_file(dir / "empty");
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->sha256, kEmptyDigest);
  EXPECT_EQ(d->bytes, 0u);
}

TEST(Sha256File, SizesAroundTheReadBufferDigestWholeAndCountExactly) {
  TempDir dir;
  // One byte below, at and above a full block, then an exact multiple, then three blocks with a
  // tail of 17, which makes 196,625 bytes.
  const size_t sizes[] = {1, 65535, 65536, 65537, 2 * 65536, 3 * 65536 + 17};
  for (size_t n : sizes) {
    const std::string content = pattern_bytes(n);
    const fs::path file = dir / ("f" + std::to_string(n));
    write_file_bytes(file, content);
    auto d = sha256_file(file);
    ASSERT_TRUE(d.has_value()) << n << ": " << d.error().message;
    EXPECT_EQ(d->sha256, sha256_bytes(content)) << n;
    EXPECT_EQ(d->bytes, n);
  }
}

// One million bytes are 15 full blocks plus 16,960 bytes, so this fixed vector also covers a short
// last block.
TEST(Sha256File, MillionLettersMatchTheKnownVector) {
  TempDir dir;
  write_file_bytes(dir / "a", std::string(1000000, 'a'));
  auto d = sha256_file(dir / "a");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->sha256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(d->bytes, 1000000u);
}

// When opening fails, the message names the path and the system's text goes into cause.
TEST(Sha256File, MissingFileFailsWithOpenAndThePath) {
  TempDir dir;
  const fs::path missing = dir / "no such file.bin";
  auto d = sha256_file(missing);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "open " + missing.string());
  ASSERT_TRUE(d.error().cause.has_value());
  EXPECT_EQ(*d.error().cause, "No such file or directory (os error 2)");
}

// Each invalid byte becomes its own U+FFFD, so two bad bytes give two replacements. The file need
// not exist, as only the message matters.
TEST(Sha256File, PathBytesThatAreNotUtf8AreShownAsReplacementCharacters) {
  TempDir dir;
  const fs::path missing = dir / "bad\xff\xfe.bin";
  auto d = sha256_file(missing);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "open " + dir.path().string() + "/bad\xEF\xBF\xBD\xEF\xBF\xBD.bin");
}

// A directory can be opened for reading and fails only at the first read, so the system text is
// the message itself and there is no cause.
TEST(Sha256File, DirectoryFailsWithTheReadErrorAlone) {
  TempDir dir;
  auto d = sha256_file(dir.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "Is a directory (os error 21)");
  EXPECT_FALSE(d.error().cause.has_value());
}

TEST(Sha256File, FollowsALinkToAFile) {
  TempDir dir;
  write_file_bytes(dir / "target", "abc");
  fs::create_symlink(dir / "target", dir / "link");
  auto d = sha256_file(dir / "link");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d->bytes, 3u);
}
