// Static files of the local server: every GET or HEAD that no other route
// takes is looked up in the cache directory, then in the seed directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "server/response.hpp"

namespace tiv_k27_app::server {

struct SharedAppState;

// Content-Type by the file's extension (ASCII case ignored); anything else,
// no extension or a name whose only dot is its first character:
// "application/octet-stream".
std::string_view content_type_for_path(const std::filesystem::path& path);

// The answer for the raw request path: leading slashes removed; empty, ".."
// anywhere or a backslash: 400 "invalid path"; cache first, then seed,
// regular files only, else 404 "asset not found"; GET reads the whole file
// (500 "read failed"; from 64 KiB on, the answer holds the open file instead,
// sent from it by the transport), HEAD answers from the metadata without
// opening it.
Response serve_static(const SharedAppState& state, std::string_view path, bool head);

}  // namespace tiv_k27_app::server
