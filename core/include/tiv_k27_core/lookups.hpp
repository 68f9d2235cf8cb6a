// Path rules, owner token, default directories and the bundle search.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tiv_k27_core/error.hpp"

namespace tiv_k27_core::sync {

// TIV_K27_CACHE_DIR when set and not blank, else the per-user defaults.
std::filesystem::path default_cache_dir();
// Files under dir, hidden entries (names starting with ".") skipped.
uint64_t count_cached_files(const std::filesystem::path& dir);
// False for "", a leading "/", any "..", any backslash; also for a NUL byte.
bool is_safe_rel_path(std::string_view p);
// d4..d7.glb as the last component, or kits_bloc3_/kits_bloc4_ anywhere (ASCII case-insensitive).
bool is_owner_restricted_asset(std::string_view p);
// TIV_OWNER_SYNC_TOKEN, else ~/.config/tiv/owner_sync.token.
std::optional<std::string> read_owner_sync_token();
std::optional<std::filesystem::path> default_owner_sync_token_path();
std::optional<std::string> read_owner_sync_token_from_path(const std::filesystem::path& path);
// First directory entry named "*.app" that is a directory.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& dir);

// Shared helpers of the lookups and their callers.
// Home directory: HOME when set and not empty, else the user database.
std::optional<std::filesystem::path> home_dir();
// Environment value, absent when unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);
// Trims Unicode White_Space at both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Display text of a path: bytes that are not valid UTF-8 become U+FFFD.
std::string path_display(const std::filesystem::path& p);
// Lower-cases A..Z only.
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Whole contents of a file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// Creates a directory and every missing parent (0o777 before the umask); an
// existing directory is no error. Errors carry the operating system's text.
Status create_dir_all(const std::filesystem::path& path);

}  // namespace tiv_k27_core::sync
