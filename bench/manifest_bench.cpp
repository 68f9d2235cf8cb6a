// Benchmarks of the manifest reader and writer on a manifest of 10,000 assets
// spread over the four synced bundles: parse_manifest of its written text, and
// manifest_to_text of the records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tiv_k27_core/manifest.hpp"

namespace {

using tiv_k27_core::UtcDateTime;
using tiv_k27_core::manifest::AssetEntry;
using tiv_k27_core::manifest::BundleSection;
using tiv_k27_core::manifest::K27Manifest;
using tiv_k27_core::manifest::manifest_to_text;
using tiv_k27_core::manifest::parse_manifest;
using tiv_k27_core::manifest::sha256_bytes;

// Must equal the sum of the section counts in big_manifest (4000 + 0 + 4000 + 1000 + 1000), since
// both benchmarks report it as items per iteration.
constexpr int kAssets = 10000;

// Builds one bundle whose assets are numbered first to first + count - 1. The digests are taken
// over names and paths, not file contents, so no asset data has to exist.
BundleSection section(const std::string& name, int first, int count) {
  BundleSection b;
  b.version = "k27-2026.02." + name;
  b.base_url = "https://cdn.example.invalid/k27/" + name + "/";
  b.viewer_url = b.base_url + "index.html";
  b.manifest_url = b.base_url + "bundle.json";
  b.bundle_sha256 = sha256_bytes(name);
  for (int i = first; i < first + count; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "%s/assets/part-%05d.bin", name.c_str(), i);
    AssetEntry a;
    a.id = name + "-" + std::to_string(i);
    // Set before url and sha256, which are both derived from it.
    a.path = rel;
    a.url = "https://cdn.example.invalid/k27/" + a.path;
    // Sizes differ by asset: index 0 gives 4096 bytes, index 4000 gives 4096 + 148000 = 152096.
    a.bytes = 4096u + static_cast<uint64_t>(i) * 37u;
    a.sha256 = sha256_bytes(a.path);
    b.total_bytes += a.bytes;
    b.assets.push_back(std::move(a));
  }
  return b;
}

K27Manifest big_manifest() {
  K27Manifest m;
  m.schema = "k27.manifest.v3";
  m.version = "k27-2026.02.14";
  m.yacht = "K27";
  // The last field is nanoseconds, 0.125 s here, so the time carries a fraction.
  m.updated_at = UtcDateTime{2026, 2, 14, 9, 30, 0, 125000000};
  m.manifest_url = "https://cdn.example.invalid/k27/manifest.json";
  // Filled by position, so the values must follow the field order of the struct.
  m.mac = {"TIV Zadaz K27", "3.1.0", "arm64", "k27-mac.zip", "https://cdn.example.invalid/k27/k27-mac.zip",
           "https://cdn.example.invalid/k27/k27-mac.dmg", 91234567u, std::string(64, 'd'), 81234567u,
           std::string(64, 'e'), "native", 30, "11.0"};
  m.pc = {"TIV Zadaz K27", "3.1.0", "x64", "k27-pc.zip", "https://cdn.example.invalid/k27/k27-pc.zip",
          71234567u, std::string(64, 'f'), 812, "native"};
  m.web = section("web", 0, 4000);
  // A count of 0 skips the loop: the bundle has its version and URLs but no assets.
  m.mobile = section("mobile", 0, 0);
  m.viewer = section("viewer", 4000, 4000);
  m.avatars = section("avatars", 8000, 1000);
  m.hd_mac = section("hd_mac", 9000, 1000);
  return m;
}

const K27Manifest& manifest() {
  // Built on the first call and then shared, so the 10,000 path digests are not recomputed each
  // time a benchmark function is entered.
  static const K27Manifest m = big_manifest();
  return m;
}

void BM_ParseManifest(benchmark::State& state) {
  // Written once outside the loop, so only parsing, and freeing the parsed result, is timed.
  const std::string text = manifest_to_text(manifest());
  for (auto _ : state) {
    auto parsed = parse_manifest(text);
    if (!parsed) {
      state.SkipWithError(("parse_manifest failed: " + parsed.error().message).c_str());
      break;
    }
    benchmark::DoNotOptimize(parsed->web.assets.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAssets);
  state.counters["manifest_bytes"] = benchmark::Counter(static_cast<double>(text.size()));
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond);

void BM_ManifestToText(benchmark::State& state) {
  const K27Manifest& m = manifest();
  // Kept outside the loop because each text is destroyed at the end of its iteration; the input is
  // constant, so the last size holds for all.
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = manifest_to_text(m);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAssets);
  state.counters["manifest_bytes"] = benchmark::Counter(static_cast<double>(size));
}
BENCHMARK(BM_ManifestToText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
