// Static files of the local server over real loopback sockets: cache then
// seed, path refusals, HEAD from metadata, read failures, content types.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "server/router.hpp"
#include "server/static_files.hpp"
#include "server_test_helpers.hpp"

namespace {

using namespace server_test;
using tiv_k27_app::server::content_type_for_path;
using tiv_k27_app::server::handle_request;
using tiv_k27_app::server::Request;
using tiv_k27_app::server::Response;
using tiv_k27_app::server::serve_static;

// Counts the times a file is opened, through inotify.
class OpenWatch {
 public:
  // Non-blocking mode matters: opens() reads until the queue is dry, and on a blocking descriptor
  // that last read would hang. The file must exist before the watch is made, since inotify
  // resolves the path when the watch is added.
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool usable() const { return fd_ >= 0; }
  // Opens reported so far (events are queued by the kernel when the open happens).
  int opens() {
    // A watch on a single file yields events without a name, 16 bytes each, so one read can take
    // up to 256 of them.
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // An empty queue shows up as -1 with EAGAIN, which ends the loop like any other error.
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        // The kernel merges an event into the previous one when both are identical and still
        // unread, so the count is a lower bound: fit to tell zero from at least one, not to count
        // exactly.
        if (ev->mask & IN_OPEN) ++opens_;
        // Records have variable length: the fixed header plus `len` bytes of name.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  // Reading consumes the events, so the total is kept here and repeated calls to opens() give the
  // sum since construction.
  int opens_ = 0;
};

// gtest builds a new fixture for each test, so each one has its own temporary cache and seed,
// server and port, and files written by one test are not seen by another.
class StaticTest : public ServerTest {
 protected:
  // The seed has to be switched on here; by default the engine gets no seed directory at all. The
  // server is already running when the tests write their files, so they rely on lookup at request
  // time.
  void SetUp() override {
    StateOptions options;
    options.with_seed = true;
    start_state(std::move(options));
  }
  // `rel` must not begin with a slash: joining an absolute path with operator/ discards the left
  // side and would write outside the temporary directory.
  void cache_file(const std::string& rel, const std::string& bytes) { write_file_bytes(fx_->cache_dir() / rel, bytes); }
  void seed_file(const std::string& rel, const std::string& bytes) { write_file_bytes(fx_->seed_dir() / rel, bytes); }
};

TEST_F(StaticTest, CacheFirstThenSeed) {
  seed_file("viewer/index.html", "<p>seed</p>");
  // The query takes no part in the file lookup: the file on disk is plain index.html.
  HttpResult r = http_get(port_, "/viewer/index.html?deck=EXT&mode=desktop");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "<p>seed</p>");
  cache_file("viewer/index.html", "<p>cache</p>");
  r = http_get(port_, "/viewer/index.html?deck=EXT&mode=desktop");
  EXPECT_EQ(r.body, "<p>cache</p>");
  // Checked by index, so the order of the headers is part of what is tested, not just their
  // presence.
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-type", "text/html; charset=utf-8"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"cache-control", "no-cache, must-revalidate"}));
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"access-control-allow-origin", "*"}));
}

TEST_F(StaticTest, WhatIsNoRegularFileInTheCacheLeavesTheAnswerToTheSeed) {
  fs::create_directories(fx_->cache_dir() / "kinds");
  fs::create_directories(fx_->cache_dir() / "kinds" / "dir.js");
  // Opening a FIFO for reading blocks until a writer appears, and there is none here; a server
  // that opened it before checking its type would hang the request.
  ASSERT_EQ(::mkfifo((fx_->cache_dir() / "kinds" / "fifo.js").c_str(), 0600), 0);
  // gone.js is never created, so the link exists while its target does not.
  fs::create_symlink(fx_->cache_dir() / "kinds" / "gone.js", fx_->cache_dir() / "kinds" / "dangling.js");
  for (const std::string name : {"dir.js", "fifo.js", "dangling.js"}) {
    seed_file("kinds/" + name, "seed " + name);
    HttpResult get = http_get(port_, "/kinds/" + name);
    EXPECT_EQ(get.status, 200u) << name;
    EXPECT_EQ(get.body, "seed " + name);
    // HEAD must choose the same file as GET. For dir.js the seed text "seed dir.js" gives a
    // content-length of 11.
    HttpResult head = http_request(port_, "HEAD", "/kinds/" + name);
    EXPECT_EQ(head.status, 200u) << name;
    EXPECT_EQ(head.header("content-length"), std::to_string(("seed " + name).size())) << name;
  }
  // Without a seed file the answer is 404, also for the FIFO (nothing waits on it).
  fs::remove(fx_->seed_dir() / "kinds" / "fifo.js");
  EXPECT_EQ(http_get(port_, "/kinds/fifo.js").status, 404u);
}

TEST_F(StaticTest, LeadingSlashesAreAllRemoved) {
  cache_file("viewer/index.html", "v");
  EXPECT_EQ(http_get(port_, "//viewer/index.html").body, "v");
  EXPECT_EQ(http_get(port_, "///viewer/index.html").body, "v");
  // Nothing is left once the slashes are gone, and an empty path counts as invalid (400), not as
  // missing (404).
  HttpResult empty = http_get(port_, "//");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, "invalid path");
}

TEST_F(StaticTest, RefusedAndMissingPaths) {
  // The file exists and its name has no parent segment, yet the table expects 400: two dots in a
  // row are refused anywhere in the path, before any lookup.
  cache_file("models/a..b.glb", "x");
  // The directory is literally named %2e%2e. Serving from it shows that the path is not
  // percent-decoded; with decoding, the request would turn into a parent segment and be refused.
  cache_file("%2e%2e/x.txt", "percent is a plain name");
  fs::create_directories(fx_->cache_dir() / "viewer" / "assets");
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/models/a..b.glb", 400, "invalid path"},
      {"GET", "/../secret", 400, "invalid path"},
      {"GET", "/viewer/..", 400, "invalid path"},
      {"HEAD", "/a/../b.png", 400, ""},
      {"GET", "/%2e%2e/x.txt", 200, "percent is a plain name"},
      {"GET", "/viewer/assets", 404, "asset not found"},
      {"GET", "/viewer/assets/", 404, "asset not found"},
      {"GET", "/nothing.js", 404, "asset not found"},
      {"HEAD", "/nothing.js", 404, ""},
  };
  for (const Case& c : cases) {
    HttpResult r = http_request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    // Error answers are plain text whatever the extension asked for, so /nothing.js is not
    // labelled as JavaScript, and HEAD carries the same type as GET.
    if (c.status != 200) EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
  }
}

TEST_F(StaticTest, BackslashIsRefusedByTheHandler) {
  // On Linux a backslash is an ordinary character in a file name, so this file really exists and
  // the 400 cannot be mistaken for a failed lookup.
  cache_file("a\\b.js", "x");
  // Whether the HTTP parser lets a backslash through is its own affair; the
  // handler refuses it either way.
  Response direct = serve_static(*fx_->state, "/a\\b.js", false);
  EXPECT_EQ(direct.status, 400u);
  EXPECT_EQ(direct.body, "invalid path");
  Request req;
  req.method_string("GET");
  req.target("/a\\b.js");
  req.version(11);
  Response routed = pool_.run(handle_request(fx_->state, req, port_));
  EXPECT_EQ(routed.status, 400u);
  EXPECT_EQ(routed.body, "invalid path");
  RawClient raw(port_);
  raw.send("GET /a\\b.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = raw.read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 10s);
  // Only the status is compared here, because the answer may come from the parser or from the
  // handler and their bodies may differ.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
}

TEST_F(StaticTest, HeadAnswersFromMetadataWithoutOpeningTheFile) {
  const std::string bytes(12345, 'm');
  cache_file("models/ship.glb", bytes);
  // Created after cache_file, whose own write opens the file, and before the HEAD request, so that
  // only opens by the server are counted.
  OpenWatch watch(fx_->cache_dir() / "models" / "ship.glb");
  ASSERT_TRUE(watch.usable());

  HttpResult head = http_request(port_, "HEAD", "/models/ship.glb");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  const HeaderList expected = {{"content-type", "model/gltf-binary"},
                               {"content-length", "12345"},
                               {"cache-control", "no-cache, must-revalidate"},
                               {"access-control-allow-origin", "*"}};
  // Must stop the test when it fails: the next line forms begin() + 4, which is undefined for a
  // shorter list.
  ASSERT_GE(head.headers.size(), 4u);
  EXPECT_EQ(HeaderList(head.headers.begin(), head.headers.begin() + 4), expected);
  EXPECT_EQ(head.header_count("content-length"), 1u);
  EXPECT_EQ(watch.opens(), 0);

  HttpResult get = http_get(port_, "/models/ship.glb");
  EXPECT_EQ(get.body, bytes);
  EXPECT_GE(watch.opens(), 1);  // the check itself sees opens
}

TEST_F(StaticTest, SeedFileHeadGivesItsSize) {
  seed_file("web/only-in-seed.css", "body{}");
  HttpResult head = http_request(port_, "HEAD", "/web/only-in-seed.css");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "6");
  EXPECT_EQ(head.header("content-type"), "text/css; charset=utf-8");
}

TEST_F(StaticTest, AFileThatCannotBeReadAnswers500) {
  // /proc/self/mem is a regular file whose reading from offset 0 fails.
  fs::create_directories(fx_->cache_dir() / "broken");
  // The server runs inside the test process, so "self" is this process. Address 0 is not mapped,
  // which makes the first read fail.
  fs::create_symlink("/proc/self/mem", fx_->cache_dir() / "broken" / "mem.bin");
  HttpResult get = http_get(port_, "/broken/mem.bin");
  EXPECT_EQ(get.status, 500u);
  EXPECT_EQ(get.body, "read failed");
  EXPECT_EQ(get.header("content-type"), "text/plain; charset=utf-8");
  // HEAD does not read the file, so it cannot notice the failure: it answers 200 with the size the
  // file system states, which is 0 for this file.
  HttpResult head = http_request(port_, "HEAD", "/broken/mem.bin");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "0");
}

// Counterpart of the dangling link above: a link is judged by what it leads to, so this one is
// answered from the cache with no seed file present.
TEST_F(StaticTest, SymbolicLinksToRegularFilesAreFollowed) {
  cache_file("real/target.json", "{}");
  fs::create_symlink(fx_->cache_dir() / "real" / "target.json", fx_->cache_dir() / "link.json");
  HttpResult r = http_get(port_, "/link.json");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{}");
}

TEST_F(StaticTest, ContentTypesOnTheWire) {
  struct Case {
    const char* name;
    const char* type;
  };
  // The last extension decides, in any letter case: two.tar.js counts as .js. A name whose only
  // dot comes first (.png) has no extension, and extensions outside the known set fall back to
  // application/octet-stream, even .txt and .htm.
  const Case cases[] = {
      {"a.js", "application/javascript; charset=utf-8"},
      {"a.mjs", "application/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.png", "image/png"},
      {"img/LOGO.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"a.gltf", "model/gltf+json"},
      {"a.glb", "model/gltf-binary"},
      {"a.wasm", "application/wasm"},
      {"page.htm", "application/octet-stream"},
      {"a.gif", "application/octet-stream"},
      {"a.txt", "application/octet-stream"},
      {"a.mp4", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"x/.hidden", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"two.tar.js", "application/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    cache_file(c.name, "x");
    HttpResult r = http_get(port_, std::string("/") + c.name);
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.header("content-type"), c.type) << c.name;
  }
}

TEST_F(StaticTest, EveryByteOfFilesOfAnySize) {
  // Around the read sizes: empty, one byte, one block, a block either side,
  // and a file of several blocks.
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 300001u}) {
    std::string bytes(size, '\0');
    // The size shifts the pattern, so files differ in their first byte too: size 65536 starts with
    // 0, size 300001 with 225.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) & 0xff);
    const std::string name = "sizes/f" + std::to_string(size) + ".bin";
    cache_file(name, bytes);
    HttpResult r = http_get(port_, "/" + name);
    EXPECT_EQ(r.status, 200u) << size;
    EXPECT_EQ(r.header("content-length"), std::to_string(size));
    // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing up to 300001 binary bytes.
    EXPECT_TRUE(r.body == bytes) << "body of " << size << " bytes differs (got " << r.body.size() << ")";
  }
}

TEST_F(StaticTest, AFileWhoseStatedSizeIsZeroIsReadToItsEnd) {
  // A kernel file reports size 0 yet has content: the answer holds all of it.
  const std::string expected = read_file_bytes("/proc/version");
  // An empty expectation would let an empty answer pass, which is just the error this test is
  // meant to catch.
  ASSERT_FALSE(expected.empty());
  fs::create_directories(fx_->cache_dir() / "proc");
  fs::create_symlink("/proc/version", fx_->cache_dir() / "proc" / "version.txt");
  // This path lies in the cache's own proc directory, not in the system's /proc; only the link
  // leads there.
  HttpResult r = http_get(port_, "/proc/version.txt");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, expected);
}

TEST_F(StaticTest, LargeAndSmallFilesFollowEachOtherOnOneConnection) {
  std::string large(300001, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + 3);
  cache_file("big/one.bin", large);
  cache_file("big/small.txt", "small");
  RawClient raw(port_);
  const std::string get_large = "GET /big/one.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // All three requests go out in one write, before any answer is read, so the server must answer
  // them in order on the same connection.
  raw.send(get_large + get_large + "GET /big/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string expected_tail = "\r\n\r\nsmall";
  const std::string answer = raw.read_until(
      [&](const std::string& r) { return r.size() > 2 * large.size() && r.ends_with(expected_tail); }, 20s);
  std::string rest = answer;
  for (const std::string& body : {large, large, std::string("small")}) {
    const auto [head, after] = split_head(rest);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head.substr(0, 200);
    const auto fields = head_fields(head);
    // head_fields keeps names as written, so this comparison also needs the server to send the
    // name in lower case.
    const auto length = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "content-length"; });
    ASSERT_NE(length, fields.end());
    EXPECT_EQ(length->second, std::to_string(body.size()));
    // Guards the substr below, which throws when the start lies beyond the end of the string.
    ASSERT_GE(after.size(), body.size());
    EXPECT_TRUE(after.compare(0, body.size(), body) == 0) << "body of " << body.size() << " bytes differs";
    rest = after.substr(body.size());
  }
  // Nothing may remain after the third body; a stray byte between answers would already have
  // broken the next status line.
  EXPECT_EQ(rest, "");
}

// Far more than the socket buffers hold: the send runs into a full buffer
// many times and goes on from where it stopped, every byte in order.
TEST_F(StaticTest, AFileLargerThanTheSocketBuffersArrivesWhole) {
  std::string large(16u << 20, '\0');
  // Mixing in i >> 13 makes neighbouring 8 KiB stretches differ, so a repeated or skipped one is
  // noticed: byte 0 is 0, byte 8192 is 1. The multiplier alone repeats every 256 bytes.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 13));
  cache_file("big/huge.bin", large);
  RawClient raw(port_);
  raw.send("GET /big/huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = raw.read_until(
      [&](const std::string& r) {
        const auto end = r.find("\r\n\r\n");
        // The 4 is the blank line itself. Called after each receive, this stays cheap because the
        // search stops at the end of the head, near the start of the buffer.
        return end != std::string::npos && r.size() - end - 4 >= large.size();
      },
      60s);
  const auto [head, body] = split_head(answer);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head.substr(0, 200);
  ASSERT_EQ(body.size(), large.size());
  EXPECT_TRUE(body == large) << "the body differs from the file";
}

// Calls the function directly, with no server or files: the type follows from the path alone. A
// dot in a directory name does not count, .a.png still has an extension after its leading dot,
// bytes that are not valid UTF-8 give the default, and .jsx shows that the whole extension must
// match, not just its beginning.
TEST(ContentTypeForPath, ExtensionRules) {
  EXPECT_EQ(content_type_for_path("/c/dir.png/file"), "application/octet-stream");
  EXPECT_EQ(content_type_for_path("/c/.a.png"), "image/png");
  EXPECT_EQ(content_type_for_path(fs::path("/c/a.\xff\xfe")), "application/octet-stream");
  EXPECT_EQ(content_type_for_path("/c/A.WASM"), "application/wasm");
  EXPECT_EQ(content_type_for_path("/c/a.jsx"), "application/octet-stream");
}

}  // namespace
