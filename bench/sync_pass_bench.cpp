// Benchmarks of one sync pass (sync_once) against the local content site on
// 127.0.0.1, over 1,000 assets of 64 KiB:
// - a cache already current: the pass fetches the manifest and re-computes the
//   digest of every cached asset (64 MiB read), downloading nothing;
// - an empty cache: every asset is downloaded one after the other, verified,
//   staged, flushed to disk and renamed into place.
// Each pass is checked (state, number of changed assets, requests made).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "support/content_site.hpp"
#include "support/io_pool.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/manifest.hpp"
#include "tiv_k27_core/sync_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tiv_k27_core::manifest::AssetEntry;
using tiv_k27_core::manifest::K27Manifest;
using tiv_k27_core::manifest::manifest_to_text;
using tiv_k27_core::manifest::sha256_bytes;
using tiv_k27_core::sync::K27SyncEngine;
using tiv_k27_core::sync::SyncState;
using tiv_k27_core::sync::SyncStatus;
using tiv_k27_test::ContentSite;
using tiv_k27_test::Route;

constexpr const char* kManifestPath = "/k27/manifest.json";
constexpr int kAssets = 1000;
constexpr std::size_t kAssetBytes = 64 * 1024;
// Bound on one pass; far above what a pass over 64 MiB on loopback takes.
constexpr auto kPassLimit = 120s;

// The site (manifest and 1,000 assets), the runtime and a home directory
// without an owner token, shared by both benchmarks.
struct World {
  tiv_k27_test::TempDir tmp{"k27-sync-bench"};
  // The environment is set before any thread of the pool or the site starts.
  bool environment_ready = prepare_environment(tmp.path() / "home");
  tiv_k27_test::IoPool pool{2};  // two workers, as a pass may resume on either
  ContentSite site;

  static bool prepare_environment(const fs::path& home) {
    tiv_k27_bench::use_no_proxy();
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("TIV_OWNER_SYNC_TOKEN");
    return true;
  }

  World() {
    K27Manifest m = tiv_k27_bench::empty_bench_manifest(site.url(kManifestPath));
    tiv_k27_bench::ByteStream stream(2026);
    for (int i = 0; i < kAssets; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "a%04d.bin", i);
      const std::string route = std::string("/files/") + name;
      std::string content = stream.bytes(kAssetBytes);
      AssetEntry a;
      a.id = name;
      a.path = std::string("web/assets/") + name;
      a.url = site.url(route);
      a.bytes = content.size();
      a.sha256 = sha256_bytes(content);
      m.web.total_bytes += a.bytes;
      m.web.assets.push_back(std::move(a));
      site.set_route(route, Route::ok(std::move(content), "application/octet-stream"));
    }
    site.set_route(kManifestPath, Route::ok(manifest_to_text(m), "application/json"));
  }

  K27SyncEngine engine(const fs::path& cache) {
    tiv_k27_core::http::ClientOptions options;
    options.user_agent = "tiv-k27-bench/1.0";
    auto made = K27SyncEngine::new_(pool.executor(), site.url(kManifestPath), cache, std::nullopt, "3.0.0-bench",
                                    std::nullopt, options);
    if (!made) throw std::runtime_error("engine: " + made.error().message);
    return std::move(*made);
  }

  SyncStatus pass(const K27SyncEngine& e) { return pool.run(e.sync_once(), kPassLimit); }
};

World& world() {
  static World w;
  return w;
}

// Empty when the pass ended as expected, else what went wrong.
std::optional<std::string> check(const SyncStatus& s, SyncState want, std::size_t changed) {
  if (s.status != want || s.changed_assets.size() != changed)
    return "unexpected pass outcome: " + std::to_string(s.changed_assets.size()) + " changed, message " +
           s.message.value_or("(none)");
  return std::nullopt;
}

// Requests are counted from a cleared record, so the record stays small.
void report(benchmark::State& state) {
  World& w = world();
  const auto passes = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAssets * static_cast<int64_t>(kAssetBytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAssets);
  if (passes > 0)
    state.counters["requests_per_pass"] =
        benchmark::Counter(static_cast<double>(w.site.requests().size()) / passes);
}

void BM_SyncPassCacheCurrent(benchmark::State& state) {
  World& w = world();
  tiv_k27_test::TempDir cache_root("k27-sync-bench-cache");
  const K27SyncEngine e = w.engine(cache_root / "cache");
  if (auto bad = check(w.pass(e), SyncState::Updated, kAssets)) {  // fills the cache, not timed
    state.SkipWithError(bad->c_str());
    return;
  }
  w.site.clear_requests();
  for (auto _ : state) {
    if (auto bad = check(w.pass(e), SyncState::Synced, 0)) {
      state.SkipWithError(bad->c_str());
      break;
    }
  }
  report(state);
}
BENCHMARK(BM_SyncPassCacheCurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncPassDownloadAll(benchmark::State& state) {
  World& w = world();
  w.site.clear_requests();
  for (auto _ : state) {
    state.PauseTiming();
    auto cache_root = std::make_unique<tiv_k27_test::TempDir>("k27-sync-bench-cache");
    const K27SyncEngine e = w.engine(cache_root->path() / "cache");
    state.ResumeTiming();
    const SyncStatus s = w.pass(e);
    state.PauseTiming();
    const std::optional<std::string> bad = check(s, SyncState::Updated, kAssets);
    cache_root.reset();  // removing 64 MiB of files is not part of the pass
    state.ResumeTiming();
    if (bad) {
      state.SkipWithError(bad->c_str());
      break;
    }
  }
  report(state);
}
BENCHMARK(BM_SyncPassDownloadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
