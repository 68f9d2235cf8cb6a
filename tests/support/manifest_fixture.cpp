// Sample manifests for tests.
#include "support/manifest_fixture.hpp"

namespace tiv_k27_test {

using tiv_k27_core::manifest::K27Manifest;

// Fields not assigned here keep the record's defaults, m.pc.bytes for one. package_manifest starts
// from this record and overwrites part of it, so a change here reaches its callers too.
K27Manifest sample_manifest() {
  K27Manifest m;
  m.schema = "k27.manifest.v3";
  m.version = "k27-2026.01";
  m.yacht = "K27";
  m.updated_at = tiv_k27_core::UtcDateTime{2026, 1, 2, 3, 4, 5, 0};
  m.manifest_url = "https://example.invalid/manifest.json";
  m.mac.name = "TIV Zadaz K27";
  m.mac.version = "3.1.0";
  m.mac.arch = "arm64";
  m.mac.filename = "k27-mac.zip";
  m.mac.url = "https://example.invalid/k27-mac.zip";
  m.mac.bytes = 1234;
  // Sixty-four characters is the length of a SHA-256 digest in hex, and 'e' is a hex digit, so the
  // value has the right form without being computed from a package.
  m.mac.sha256 = std::string(64, 'e');
  m.mac.engine = "native";
  m.mac.auto_sync_interval_s = 30;
  m.mac.min_macos = "11.0";
  m.pc.name = "TIV Zadaz K27";
  m.pc.version = "3.1.0";
  m.pc.arch = "x64";
  m.pc.filename = "k27-pc.zip";
  m.pc.url = "https://example.invalid/k27-pc.zip";
  m.pc.sha256 = std::string(64, '0');
  m.pc.engine = "native";
  // The list holds pointers, so the loop writes into m itself and not into copies.
  for (auto* b : {&m.web, &m.mobile, &m.viewer}) {
    b->version = "1";
    b->base_url = "https://example.invalid/";
    b->bundle_sha256 = std::string(64, 'a');
  }
  return m;
}

// Besides building the document this changes site: each asset gets a route there, with size and
// digest taken from the same bytes that the route is given, so a client that checks its download
// finds them equal.
nlohmann::ordered_json site_manifest(ContentSite& site, const std::vector<std::pair<std::string, std::string>>& web_assets,
                                     const std::string& version, const std::string& app_version,
                                     const std::string& manifest_url) {
  using nlohmann::ordered_json;
  ordered_json assets = ordered_json::array();
  for (std::size_t i = 0; i < web_assets.size(); ++i) {
    const auto& [path, bytes] = web_assets[i];
    site.set_route("/assets/" + path, Route::ok(bytes, "application/octet-stream"));
    // Ids follow the position, so two assets become "a0" and "a1"; a path listed twice gets two
    // ids but shares one route path.
    assets.push_back({{"id", "a" + std::to_string(i)},
                      {"path", path},
                      {"url", site.url("/assets/" + path)},
                      {"bytes", bytes.size()},
                      {"sha256", tiv_k27_core::manifest::sha256_bytes(bytes)}});
  }
  // total_bytes and bundle_sha256 are constants that do not follow the list: two assets of 5 bytes
  // each still give total_bytes 0.
  auto section = [](ordered_json list) {
    return ordered_json{{"version", "1"},
                        {"base_url", "https://example.invalid/"},
                        {"total_bytes", 0},
                        {"bundle_sha256", "b0"},
                        {"assets", std::move(list)}};
  };
  ordered_json m;
  m["schema"] = "k27.manifest.v1";
  m["version"] = version;
  m["yacht"] = "K27";
  m["updated_at"] = "2026-03-01T10:00:00Z";
  m["manifest_url"] = manifest_url;
  m["mac"] = {{"name", "m"},         {"version", app_version}, {"arch", "arm64"},
              {"filename", "m.zip"}, {"url", ""},              {"bytes", 0},
              {"sha256", ""},        {"engine", "e"},          {"auto_sync_interval_s", 30},
              {"min_macos", "11.0"}};
  m["pc"] = {{"name", "p"}, {"version", "1"}, {"arch", "x64"}, {"filename", "p.zip"}, {"url", ""},
             {"bytes", 0},  {"sha256", ""},   {"files_count", 0}, {"engine", "e"}};
  m["web"] = section(std::move(assets));
  m["mobile"] = section(ordered_json::array());
  m["viewer"] = section(ordered_json::array());
  return m;
}

}  // namespace tiv_k27_test
