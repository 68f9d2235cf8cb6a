// The three steps of download_bench.sh, in one program:
//
//   k27_sync_download make DIR PORT COUNT BYTES OUT
//       writes COUNT assets of BYTES pseudo-random bytes to DIR/files/, their
//       manifest (URLs on http://127.0.0.1:PORT/) to DIR/manifest.json, and
//       DIR/curl.conf: one `curl --config` with the same COUNT asset URLs the
//       pass requests, each saved to OUT/<name>.tmp.
//   k27_sync_download pass MANIFEST_URL CACHE_DIR COUNT
//       one sync_once pass into CACHE_DIR on a runtime pool sized as the
//       application's; checks that COUNT assets changed and prints the pass's
//       own wall time in seconds.
//   k27_sync_download flush DIR
//       for every DIR/<name>.tmp: open, fsync, close and rename to DIR/<name>,
//       the durable-write steps of a pass, for the curl peer.
//
// Only 127.0.0.1 is used.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.hpp"
#include "tiv_k27_core/allowed_cpus.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/manifest.hpp"
#include "tiv_k27_core/sync_status.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

int usage() {
  std::fprintf(stderr,
               "usage: k27_sync_download make DIR PORT COUNT BYTES OUT\n"
               "       k27_sync_download pass MANIFEST_URL CACHE_DIR COUNT\n"
               "       k27_sync_download flush DIR\n");
  return 2;
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

int make(const fs::path& dir, const std::string& port, int count, std::size_t bytes, const fs::path& out) {
  const std::string origin = "http://127.0.0.1:" + port;
  auto m = tiv_k27_bench::empty_bench_manifest(origin + "/manifest.json");
  fs::create_directories(dir / "files");
  tiv_k27_bench::ByteStream stream(2027);
  std::string curl_config;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a%04d.bin", i);
    const std::string content = stream.bytes(bytes);
    write_text(dir / "files" / name, content);
    tiv_k27_core::manifest::AssetEntry a;
    a.id = name;
    a.path = std::string("web/assets/") + name;
    a.url = origin + "/files/" + name;
    a.bytes = content.size();
    a.sha256 = tiv_k27_core::manifest::sha256_bytes(content);
    // The URL the pass sends: "v=" and the first 16 characters of the digest.
    curl_config += "url = \"" + a.url + "?v=" + a.sha256.substr(0, 16) + "\"\n";
    curl_config += "output = \"" + (out / (std::string(name) + ".tmp")).string() + "\"\n";
    m.web.total_bytes += a.bytes;
    m.web.assets.push_back(std::move(a));
  }
  write_text(dir / "manifest.json", tiv_k27_core::manifest::manifest_to_text(m));
  write_text(dir / "curl.conf", curl_config);
  return 0;
}

int pass(const std::string& manifest_url, const fs::path& cache, std::size_t count) {
  tiv_k27_bench::use_no_proxy();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  // As many workers as the application's runtime; BENCH_POOL_THREADS sets
  // another count (to compare with a pool sized by the machine's CPUs).
  unsigned threads = std::max(2u, tiv_k27_core::allowed_cpu_count());
  if (const char* wanted = std::getenv("BENCH_POOL_THREADS")) threads = static_cast<unsigned>(std::atoi(wanted));
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  int rc = 1;
  {
    auto made = tiv_k27_core::sync::K27SyncEngine::new_(io.get_executor(), manifest_url, cache, std::nullopt,
                                                        "3.0.0-bench", std::nullopt);
    if (!made) {
      std::fprintf(stderr, "engine: %s\n", made.error().message.c_str());
    } else {
      const auto start = std::chrono::steady_clock::now();
      auto status = asio::co_spawn(io, made->sync_once(), asio::use_future);
      if (status.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        std::fprintf(stderr, "pass: not done within 2 minutes\n");
        std::_Exit(1);
      }
      const tiv_k27_core::sync::SyncStatus s = status.get();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (s.status != tiv_k27_core::sync::SyncState::Updated || s.changed_assets.size() != count) {
        std::fprintf(stderr, "pass: %zu changed, message %s\n", s.changed_assets.size(),
                     s.message.value_or("(none)").c_str());
      } else {
        std::printf("%.4f\n", seconds);
        rc = 0;
      }
    }
  }
  guard.reset();
  for (auto& t : workers) t.join();
  return rc;
}

int flush(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path file = entry.path();
    if (file.extension() != ".tmp") continue;
    int fd;
    do fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      std::fprintf(stderr, "open %s: %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    ::close(fd);
    fs::path target = file;
    target.replace_extension();
    if (rc != 0 || ::rename(file.c_str(), target.c_str()) != 0) {
      std::fprintf(stderr, "flush %s: %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 6 && args[0] == "make")
      return make(args[1], args[2], std::stoi(args[3]), std::stoul(args[4]), args[5]);
    if (args.size() == 4 && args[0] == "pass") return pass(args[1], args[2], std::stoul(args[3]));
    if (args.size() == 2 && args[0] == "flush") return flush(args[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "k27_sync_download: %s\n", e.what());
    return 1;
  }
  return usage();
}
