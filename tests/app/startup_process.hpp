// Shared pieces of the tests that run the real executable: the child process
// helpers of tests/support under this suite's names, a GET with time limits,
// the sync log reader and a content manifest builder for the local content
// site.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/content_site.hpp"
#include "support/loopback_http.hpp"
#include "support/manifest_fixture.hpp"
#include "support/temp_dir.hpp"

namespace startup_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tiv_k27_test::child_environment;
using tiv_k27_test::ChildProcess;
using tiv_k27_test::find_program;
using tiv_k27_test::free_port;
using tiv_k27_test::HttpResult;
using tiv_k27_test::temp_home_environment;

// The lines of a file (without their line feeds); empty when it cannot be read.
inline std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::stringstream in(tiv_k27_test::read_file_bytes(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The parsed lines of a sync log whose "trigger" (pass lines) or "event"
// (other lines) is `kind`; lines that are not JSON are skipped.
inline std::vector<nlohmann::ordered_json> log_entries(const fs::path& log, const std::string& kind) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : read_lines(log)) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if ((j.contains("trigger") && j["trigger"] == kind) || (j.contains("event") && j["event"] == kind)) {
      out.push_back(std::move(j));
    }
  }
  return out;
}

// One GET on a new connection to 127.0.0.1:port that asks for the connection
// to be closed, every read and write bounded by `limit`. Throws on transport
// errors.
inline HttpResult http_get(uint16_t port, const std::string& target, std::chrono::milliseconds limit = 15s) {
  return tiv_k27_test::http_request(port, "GET", target, {{"connection", "close"}}, {}, limit);
}

// A manifest document for yacht "K27" with the given web assets (path ->
// bytes), each served by `site` under "/assets/<path>"; the other bundles are
// empty. Its macOS package carries `app_version`, so no update is offered.
inline std::string manifest_json(tiv_k27_test::ContentSite& site,
                                 const std::vector<std::pair<std::string, std::string>>& web_assets,
                                 const std::string& version, const std::string& app_version) {
  return tiv_k27_test::site_manifest(site, web_assets, version, app_version, site.url("/k27/manifest.json")).dump(2);
}

}  // namespace startup_test
