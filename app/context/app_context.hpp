// The application context: the fixed description of the application that
// start-up hands to the window shell (identity and configuration, the
// built-in start page, the two icons, package information and the tables
// that decide which of the shell's own core commands a window may call).
// Everything here is fixed at build time; nothing is read from disk.
// Free of GUI toolkit types so that every shell backend can consume it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tiv_k27_app::context {

// The one window the grant names; the setup step creates the window with this label.
inline constexpr std::string_view kMainWindowLabel = "main";

// A semantic version (major.minor.patch with optional pre-release and build texts).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when absent
  std::string build;        // empty when absent

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]" (no leading zeros, no sign).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// A window declared by the configuration (the configuration declares none:
// the setup step creates the window itself).
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
};

// The configuration record. Only the settings below carry program values;
// absent optionals and empty lists are the shell's defaults.
struct AppConfig {
  std::string product_name;                       // "TIV Zadaz K27"
  std::string version;                            // "3.0.0"
  std::string identifier;                         // "com.brisenova.yacht-k27"
  std::optional<std::string> main_binary_name;    // none
  std::string frontend_dist;                      // "./frontend-dist", relative to the sources directory
  std::vector<std::string> bundle_icons;          // icon files, in bundle order
  std::vector<WindowConfig> windows;              // none
  std::optional<std::string> csp;                 // none
  std::optional<std::string> dev_csp;             // none
  std::optional<std::string> dev_url;             // none
  std::optional<std::string> tray_icon;           // none
  std::vector<std::string> asset_protocol_scope;  // none: the file-serving protocol reaches no local file
  std::map<std::string, std::string> plugins;     // none
};

// The built-in asset table: path -> one brotli stream (RFC 7932) of the
// file's bytes, compressed at build time. The byte spans point at constant
// data of the program.
struct AssetTable {
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;
  std::vector<std::string> global_csp_hashes;                       // empty
  std::map<std::string, std::vector<std::string>> page_csp_hashes;  // empty
};

// Decompresses one brotli stream; nullopt when the stream is invalid or truncated.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// A raw 8-bit RGBA image, rows from top to bottom, not premultiplied.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PackageInfo {
  std::string name;          // the product name
  SemanticVersion version;   // 3.0.0
  std::string authors;       // empty
  std::string description;   // empty
  std::string package_name;  // "tiv-yacht-k27-app"
};

// ---- permission tables -------------------------------------------------
//
// The shell's core commands are named "<group>.<command>", for example
// "window.get_title" or "app.get_version"; the groups are "app", "event",
// "image", "menu", "path", "resources", "tray", "webview" and "window".
// Permission identifiers: "core.<group>.allow.<command>",
// "core.<group>.deny.<command>", "core.<group>.default" and "core.default".
// The application's own window commands (get_sync_status, trigger_sync_now)
// are not core commands and are not restricted by these tables.

// A permission: the commands it allows or denies.
struct Permission {
  std::string identifier;
  std::string description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
};

// A named set of permissions (by identifier).
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

// One core command group of the shell with its allow/deny permissions and default set.
struct CoreCommandGroup {
  std::string name;                                   // "window", "menu", ...
  std::vector<std::string> commands;                  // full command names, "window.get_title", ...
  std::map<std::string, Permission> permissions;      // by identifier: one allow and one deny per command
  PermissionSet default_set;                          // "core.<group>.default"
};

// The shell's catalogue of core permissions.
struct CoreCatalogue {
  std::vector<CoreCommandGroup> groups;  // the nine groups
  PermissionSet core_default;            // "core.default": gathers the nine default sets
};

enum class ExecutionContext { local, remote };

// One resolved entry of the grant: where a command may be called from.
struct ResolvedCommand {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> windows;   // window-name patterns, shell-style wildcards (fnmatch)
  std::vector<std::string> webviews;  // web view name patterns; empty: none
  std::optional<std::string> scope;   // none
};

// The application's capabilities as the shell holds them after resolution.
struct ResolvedGrant {
  std::map<std::string, ResolvedCommand, std::less<>> allowed;  // by command name
  std::map<std::string, ResolvedCommand, std::less<>> denied;   // empty
  std::map<std::string, std::string> command_scopes;            // empty
  std::map<std::string, std::string> global_scopes;             // empty
  bool has_app_manifest = false;                                 // the application declares no permissions
};

struct PermissionTables {
  CoreCatalogue catalogue;
  ResolvedGrant grant;
};

// ---- the context -------------------------------------------------------

struct AppContext {
  AppConfig config;
  AssetTable assets;
  RgbaImage window_icon;                 // 32 x 32, 4096 bytes
  std::vector<std::uint8_t> app_icon;    // the bytes of icons/icon.icns
  PackageInfo package;
  PermissionTables permissions;
  std::string sources_dir;               // build-time directory of the configuration

  // The decompressed bytes of a built-in asset ("/index.html"); nullopt when
  // the path is not in the table or its stream does not decompress.
  std::optional<std::string> asset_bytes(std::string_view path) const;
};

// Builds the context from the program's constant data. Cannot fail on the
// program's own values; throws std::runtime_error if building fails all the same.
AppContext build_app_context();

// Runs build_app_context on a short-lived thread with an 8 MiB stack and
// waits for it (start-up calls this). If the thread cannot be started, or
// building the context fails, writes one fixed line to standard error and
// ends the process with exit status 101.
AppContext build_app_context_on_large_stack();

// True when `command` is one of the shell's core commands (in the catalogue).
bool is_core_command(const AppContext& ctx, std::string_view command);

// The check the shell makes for every call of one of its core commands:
// allowed iff the grant allows `command` for local content (when
// `content_is_local`) in a window whose label matches one of the entry's
// window patterns, and no denial matches.
bool is_core_command_allowed(const AppContext& ctx, std::string_view window_label, bool content_is_local,
                             std::string_view command);

// The embedded property list (XML) as it is stored in the executable.
std::string_view embedded_info_plist();

}  // namespace tiv_k27_app::context
