// The content manifest: its five records, the one reader (parse_manifest),
// the one writer (save_manifest), SHA-256 digests and the default manifest URL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tiv_k27_core/datetime.hpp"
#include "tiv_k27_core/error.hpp"

namespace tiv_k27_core::manifest {

struct AssetEntry {
  std::string id;
  std::string path;
  std::string url;
  uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const AssetEntry&) const = default;
};

struct BundleSection {
  std::string version;
  std::string base_url;
  std::optional<std::string> viewer_url;
  std::optional<std::string> manifest_url;
  uint64_t total_bytes = 0;
  std::string bundle_sha256;
  std::vector<AssetEntry> assets;
  bool operator==(const BundleSection&) const = default;
};

struct MacPackage {
  std::string name;
  std::string version;
  std::string arch;
  std::string filename;
  std::string url;
  std::optional<std::string> dmg_url;
  std::optional<uint64_t> dmg_bytes;
  std::optional<std::string> dmg_sha256;
  uint64_t bytes = 0;
  std::string sha256;
  std::string engine;
  uint64_t auto_sync_interval_s = 0;
  std::string min_macos;
  bool operator==(const MacPackage&) const = default;
};

struct PcPackage {
  std::string name;
  std::string version;
  std::string arch;
  std::string filename;
  std::string url;
  uint64_t bytes = 0;
  std::string sha256;
  uint64_t files_count = 0;
  std::string engine;
  bool operator==(const PcPackage&) const = default;
};

struct K27Manifest {
  std::string schema;
  std::string version;
  std::string yacht;
  UtcDateTime updated_at;
  std::string manifest_url;
  MacPackage mac;
  PcPackage pc;
  BundleSection web;
  BundleSection mobile;
  BundleSection viewer;
  std::optional<BundleSection> avatars;
  std::optional<BundleSection> hd_mac;
  bool operator==(const K27Manifest&) const = default;
};

// Reads one whole JSON document (object or array form at every level; white
// space may follow it, nothing else; no byte-order mark). The error message
// names the cause followed by the line and column, e.g.
// "missing field `schema` at line 3 column 5".
Result<K27Manifest> parse_manifest(std::string_view bytes);

// The written form: two-space layout, declaration order, absent optionals
// left out, no final line feed (save_manifest adds it).
std::string manifest_to_text(const K27Manifest& m);

// Creates the missing parent directories, writes the text and a final line
// feed to "<target stem>.json.tmp.<pid>.<n>" beside the target (a name of its
// own for every save, so overlapping saves never share one), flushes it to
// stable storage and renames it onto the target. Failures carry the system's
// text "<text> (os error N)" or "failed to write whole buffer"; the target
// keeps its previous content, and a temporary file left by a failed write or
// rename stays on disk.
Status save_manifest(const std::filesystem::path& target, const K27Manifest& m);

// SHA-256 of a file, streamed in 64 KiB blocks.
struct FileDigest {
  std::string sha256;  // 64 lower-case hex characters
  uint64_t bytes = 0;
};
Result<FileDigest> sha256_file(const std::filesystem::path& path);
std::string sha256_bytes(std::string_view bytes);

// TIV_K27_MANIFEST_URL when set, else the maker's site origin followed by
// "/social/k27-latest/manifest.json".
std::string default_manifest_url();

}  // namespace tiv_k27_core::manifest
