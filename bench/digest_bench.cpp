// Benchmarks of the SHA-256 digests. sha256_file streams files of 1 MiB and
// 64 MiB (already in the page cache): throughput, how much the process's peak
// memory grew (it should stay near one 64 KiB read buffer whatever the file
// size) and how many bytes were read per byte of file (each byte once).
// sha256_bytes digests buffers already in memory. A last control reads a
// 64 MiB file whole before digesting it, to show what the memory probe reports
// when a file is not streamed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace {

namespace fs = std::filesystem;
using tiv_k27_bench::bytes_read_so_far;
using tiv_k27_bench::peak_rss_kib;
using tiv_k27_core::manifest::sha256_bytes;
using tiv_k27_core::manifest::sha256_file;

constexpr int64_t kMiB = 1024 * 1024;

// Files made once before any benchmark runs, and the peak memory measured
// right after, which every memory figure is relative to.
struct Fixture {
  std::unique_ptr<tiv_k27_test::TempDir> dir;
  std::map<int64_t, fs::path> files;
  long baseline_peak_kib = 0;
};
Fixture g_fixture;

const fs::path& file_of_size(int64_t size) { return g_fixture.files.at(size); }

void report_memory(benchmark::State& state) {
  state.counters["peak_rss_growth_KiB"] =
      benchmark::Counter(static_cast<double>(peak_rss_kib() - g_fixture.baseline_peak_kib));
}

void BM_Sha256File(benchmark::State& state) {
  const int64_t size = state.range(0);
  const fs::path& file = file_of_size(size);
  const std::optional<uint64_t> read_before = bytes_read_so_far();
  for (auto _ : state) {
    auto digest = sha256_file(file);
    if (!digest || digest->bytes != static_cast<uint64_t>(size)) {
      state.SkipWithError("sha256_file failed or gave a wrong count");
      break;
    }
    benchmark::DoNotOptimize(digest->sha256.data());
  }
  const std::optional<uint64_t> read_after = bytes_read_so_far();
  const int64_t total = static_cast<int64_t>(state.iterations()) * size;
  state.SetBytesProcessed(total);
  report_memory(state);
  if (read_before && read_after && total > 0)
    state.counters["bytes_read_per_file_byte"] =
        benchmark::Counter(static_cast<double>(*read_after - *read_before) / static_cast<double>(total));
}
// Registered first: the memory figures of the streamed digests are not masked
// by buffers that later benchmarks allocate.
BENCHMARK(BM_Sha256File)->Arg(1 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);

void BM_Sha256Bytes(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string buffer = tiv_k27_bench::ByteStream(7).bytes(size);
  for (auto _ : state) {
    std::string digest = sha256_bytes(buffer);
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Bytes)->Arg(64)->Arg(4096)->Arg(64 * 1024)->Arg(1 * kMiB)->Arg(64 * kMiB);

// Control: the whole file in memory, then one digest of the buffer.
void BM_WholeFileInMemoryControl(benchmark::State& state) {
  const int64_t size = state.range(0);
  const fs::path& file = file_of_size(size);
  for (auto _ : state) {
    std::optional<std::string> bytes = tiv_k27_core::sync::read_whole_file(file);
    if (!bytes || bytes->size() != static_cast<std::size_t>(size)) {
      state.SkipWithError("reading the file failed");
      break;
    }
    std::string digest = sha256_bytes(*bytes);
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  report_memory(state);
}
BENCHMARK(BM_WholeFileInMemoryControl)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  g_fixture.dir = std::make_unique<tiv_k27_test::TempDir>("k27-digest-bench");
  for (int64_t size : {1 * kMiB, 64 * kMiB}) {
    fs::path file = g_fixture.dir->path() / ("data-" + std::to_string(size / kMiB) + "MiB.bin");
    tiv_k27_bench::write_pattern_file(file, static_cast<uint64_t>(size), static_cast<uint64_t>(size));
    g_fixture.files.emplace(size, std::move(file));
  }
  // OpenSSL's one-time set-up and the digest's code pages are paid here, by a
  // digest of a short buffer, so the figures below show buffers only.
  benchmark::DoNotOptimize(sha256_bytes("warm-up").data());
  g_fixture.baseline_peak_kib = peak_rss_kib();
  benchmark::AddCustomContext("peak_rss_baseline_KiB", std::to_string(g_fixture.baseline_peak_kib));

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_fixture.files.clear();
  g_fixture.dir.reset();
  return 0;
}
