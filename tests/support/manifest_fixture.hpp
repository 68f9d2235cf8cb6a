// Test helper: sample manifests. A complete K27Manifest record with plausible
// values, and the manifest document of the local content site that serves a
// set of web assets.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/content_site.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace tiv_k27_test {

// Yacht "K27", version "k27-2026.01", updated 2026-01-02T03:04:05Z. Both
// packages "TIV Zadaz K27" 3.1.0 on example.invalid (the macOS one of 1234
// bytes, digest 64 x 'e'; the PC one with digest 64 x '0'); web, mobile and
// viewer are empty bundles, version "1", digest 64 x 'a'.
tiv_k27_core::manifest::K27Manifest sample_manifest();

// A manifest document for yacht "K27" listing `web_assets` (path -> bytes),
// each of them served by `site` under "/assets/<path>"; the other bundles are
// empty. Its macOS package carries `app_version` (no update is offered to an
// application of that version) and its "manifest_url" is `manifest_url`.
nlohmann::ordered_json site_manifest(ContentSite& site, const std::vector<std::pair<std::string, std::string>>& web_assets,
                                     const std::string& version, const std::string& app_version,
                                     const std::string& manifest_url);

}  // namespace tiv_k27_test
