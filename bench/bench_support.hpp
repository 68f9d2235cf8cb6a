// Small helpers shared by the benchmark programs: process memory and read
// counters, deterministic test data, and an environment that keeps every
// request of a benchmark on 127.0.0.1.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/env_guard.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace tiv_k27_bench {

// Peak resident set size of this process so far, in KiB (getrusage).
inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // Linux reports KiB
}

// Bytes this process has asked read() and its kind for so far ("rchar" of
// /proc/self/io; page-cache hits count too). Nothing where the file is missing.
inline std::optional<uint64_t> bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

// Deterministic pseudo-random bytes (splitmix64), the same for the same seed.
class ByteStream {
 public:
  explicit ByteStream(uint64_t seed) : state_(seed) {}
  void fill(char* out, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
      uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      for (int b = 0; b < 8 && i < size; ++b, ++i) out[i] = static_cast<char>(z >> (8 * b));
    }
  }
  std::string bytes(std::size_t size) {
    std::string s(size, '\0');
    fill(s.data(), size);
    return s;
  }

 private:
  uint64_t state_;
};

// Writes `size` pseudo-random bytes to `file` 64 KiB at a time, so that making
// a large file does not itself raise the process's peak memory.
inline void write_pattern_file(const std::filesystem::path& file, uint64_t size, uint64_t seed) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + file.string());
  ByteStream stream(seed);
  std::string block(64 * 1024, '\0');
  for (uint64_t left = size; left > 0;) {
    const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    stream.fill(block.data(), n);
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// Removes every proxy setting from the environment, so the HTTP client of the
// code under test talks to the loopback servers directly and never elsewhere.
inline void use_no_proxy() {
  tiv_k27_test::clear_proxy_environment();
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

// A K27 manifest with no asset yet: the packages point at the closed port
// 127.0.0.1:9 and every bundle section is empty; callers add web assets.
inline tiv_k27_core::manifest::K27Manifest empty_bench_manifest(const std::string& manifest_url) {
  using namespace tiv_k27_core::manifest;
  auto section = [](const std::string& name) {
    BundleSection b;
    b.version = "1";
    b.base_url = "http://127.0.0.1/" + name + "/";
    b.bundle_sha256 = sha256_bytes(name);
    return b;
  };
  K27Manifest m;
  m.schema = "k27.manifest.v3";
  m.version = "k27-bench";
  m.yacht = "K27";
  m.updated_at = tiv_k27_core::UtcDateTime{2026, 2, 1, 0, 0, 0, 0};
  m.manifest_url = manifest_url;
  m.mac = {"TIV Zadaz K27", "3.0.0", "arm64", "k27-mac.zip", "http://127.0.0.1:9/k27-mac.zip",
           std::nullopt, std::nullopt, std::nullopt, 1, std::string(64, 'e'), "native", 30, "11.0"};
  m.pc = {"TIV Zadaz K27", "3.0.0", "x64", "k27-pc.zip", "http://127.0.0.1:9/k27-pc.zip",
          1, std::string(64, 'f'), 1, "native"};
  m.web = section("web");
  m.mobile = section("mobile");
  m.viewer = section("viewer");
  return m;
}

}  // namespace tiv_k27_bench
