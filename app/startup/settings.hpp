// Start-up settings: the environment and command-line rules read once at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tiv_k27_app::startup {

// One optional leading "+" and one or more ASCII digits, nothing else; the
// value must fit `max`.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max);

// TIV_K27_SYNC_INTERVAL_S: 30 when absent or invalid, at least 5.
uint64_t sync_interval_from_env();
// TIV_K27_PORT: a 16-bit unsigned decimal, or none.
std::optional<uint16_t> port_from_env();

// Path of the running executable, when the platform tells it.
std::optional<std::filesystem::path> current_executable_path();

// First seed candidate whose metadata can be read: TIV_K27_SEED_DIR, then
// <executable dir>/../Resources/k27-seed, then the build's fallback path.
std::optional<std::filesystem::path> choose_seed_dir(const std::optional<std::filesystem::path>& executable);

// The executable or its nearest ancestor whose extension is exactly "app";
// "/Applications/TIV Zadaz K27.app" otherwise.
std::filesystem::path installed_bundle_path(const std::optional<std::filesystem::path>& executable);

// ~/Library/Logs/TIV-Zadaz-K27/sync.log, or /tmp/tiv-yacht-k27-sync.log without a home.
std::filesystem::path sync_log_path();

// "--deck NAME", then tivk27:// or tivdesk:// links with a "deck" query pair,
// upper-cased with the full Unicode mapping; then TIV_K27_INITIAL_DECK as is;
// then "EXT". `args` includes the executable's path as its first element.
std::string choose_deck(const std::vector<std::string>& args);

// Full Unicode upper case of UTF-8 text ("ß" becomes "SS").
std::string unicode_upper(std::string_view text);

// "http://{addr}/viewer/index.html?deck={deck}&mode=desktop" with the deck
// inserted unchanged, then written as the URL Standard's parser writes it
// (a blank becomes "%20", "é" "%C3%A9"; "&" and "#" keep their meaning).
std::string start_url(std::string_view addr, std::string_view deck);

}  // namespace tiv_k27_app::startup
