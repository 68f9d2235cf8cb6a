// Static files from the cache directory with the seed directory as fallback.
#include "server/static_files.hpp"

#include <array>
#include <optional>
#include <string>
#include <system_error>

#include "server/shared_state.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::server {

namespace fs = std::filesystem;

namespace {

// Turns a request path into a response from a regular file in one of two directories. serve_static
// checks the raw path, settles on the cache file or else the seed file, and takes the content type
// from content_type_for_path, which searches the table below. No state is kept between calls, so
// each request sees the directories as they are then.
struct TypeEntry {
  std::string_view extension;
  std::string_view content_type;
};

constexpr std::array<TypeEntry, 13> kContentTypes{{
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"gltf", "model/gltf+json"},
    {"glb", "model/gltf-binary"},
    {"wasm", "application/wasm"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

// The error_code overload reports a missing path or failed lookup as false instead of throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

}  // namespace

std::string_view content_type_for_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return kOctetStream;
  // Only the text after the last dot counts: "app.min.JS" gives "JS", lowered to "js" below;
  // "app." gives an empty extension, which matches no entry.
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!tiv_k27_core::sync::is_valid_utf8(ext)) return kOctetStream;
  const std::string lower = tiv_k27_core::sync::ascii_lower(ext);
  for (const auto& entry : kContentTypes) {
    // The returned view points at a string literal, so it outlives `name` and `lower`.
    if (entry.extension == lower) return entry.content_type;
  }
  return kOctetStream;
}

Response serve_static(const SharedAppState& state, std::string_view path, bool head) {
  // Joining an absolute path would discard cache_dir, so "//a.js" must become "a.js" first.
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // The ".." test is purely textual, so a name such as "a..b.js" is refused too.
  if (rel.empty() || rel.find("..") != std::string_view::npos || rel.find('\\') != std::string_view::npos) {
    return text_response(400, "invalid path");
  }

  fs::path candidate = state.engine.cache_dir / fs::path(std::string(rel));
  if (!is_regular(candidate) && state.engine.seed_dir) {
    fs::path seed_candidate = *state.engine.seed_dir / fs::path(std::string(rel));
    if (is_regular(seed_candidate)) candidate = std::move(seed_candidate);
  }
  if (!is_regular(candidate)) return text_response(404, "asset not found");

  const std::string content_type(content_type_for_path(candidate));
  Response r;
  r.status = 200;
  if (head) {
    std::error_code ec;
    const auto size = fs::file_size(candidate, ec);
    // HEAD sets its own length because prepare_head would otherwise derive one from the empty
    // body.
    r.headers = {
        {"content-type", content_type},
        {"content-length", std::to_string(ec ? 0 : size)},
        {"cache-control", "no-cache, must-revalidate"},
        {"access-control-allow-origin", "*"},
    };
    return r;
  }

  auto bytes = tiv_k27_core::sync::read_whole_file(candidate);
  if (!bytes) return text_response(500, "read failed");
  r.headers = {
      {"content-type", content_type},
      {"cache-control", "no-cache, must-revalidate"},
      {"access-control-allow-origin", "*"},
  };
  r.body = body_from_bytes(std::move(*bytes));
  return r;
}

}  // namespace tiv_k27_app::server
