// The window shell's core permissions: the catalogue of its nine core command
// groups (each command has an allow and a deny permission; each group has a
// default set; "core.default" gathers the nine default sets), the resolution
// of a capability into the grant, and the check made on every core command.
#include "context/core_permissions.hpp"

#include <fnmatch.h>

#include <set>
#include <string>
#include <vector>

namespace tiv_k27_app::context {
namespace {

// Turns a fixed table of command groups into a catalogue of allow and deny permissions, resolves a
// permission set against it into a grant, and answers whether a call is permitted. Data flows one
// way: the table feeds the catalogue, the catalogue feeds the resolution, and the checks read the
// finished tables from the context. Identifiers are plain strings that tie the steps together, so
// the catalogue and the resolution must spell them alike. A command without an entry in the grant
// is refused.
struct GroupSpec {
  const char* name;
  const char* description;
  std::vector<const char*> default_commands;  // granted by the group's default set
  std::vector<const char*> other_commands;    // exist in the catalogue, outside the default set
};

// Command names are local to their group here; the full name is "<group>.<command>".
const std::vector<GroupSpec>& group_specs() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Moving a name between a group's two lists changes what "core.default" grants.
  static const std::vector<GroupSpec> specs = {
      {"app",
       "application information and listeners",
       {"get_name", "get_version", "get_identifier", "get_bundle_type", "get_shell_version",
        "supports_multiple_windows", "register_listener", "remove_listener"},
       {"show", "hide", "exit"}},
      {"event", "page events", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"image", "images", {"create_empty", "from_bytes", "from_path", "get_rgba", "get_size"}, {}},
      {"menu",
       "menus",
       {"create", "create_default", "append", "prepend", "insert", "remove", "remove_at", "list_items",
        "get_item", "get_text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked",
        "set_icon", "set_accelerator", "popup", "set_as_app_menu", "set_as_window_menu",
        "set_as_help_menu", "set_as_window_list_menu"},
       {}},
      {"path",
       "paths",
       {"resolve", "resolve_directory", "resolve_program", "join", "normalize", "basename", "dirname",
        "extname", "is_absolute"},
       {}},
      {"resources", "resources held for the page", {"close"}, {}},
      {"tray",
       "tray icons",
       {"create", "find_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_template",
        "set_menu", "clear_menu", "set_title", "clear_title", "set_tooltip", "clear_tooltip", "set_visible",
        "set_menu_on_left_click", "set_temp_dir", "show_menu"},
       {}},
      {"webview",
       "web views",
       {"list_webviews", "get_position", "get_size", "toggle_devtools"},
       {"create", "set_size", "set_position", "set_focus", "set_zoom", "close"}},
      {"window",
       "windows",
       {"list_windows", "get_title", "get_theme", "get_inner_size", "get_outer_size", "get_inner_position",
        "get_outer_position", "get_scale_factor", "get_current_monitor", "get_primary_monitor",
        "list_available_monitors", "get_monitor_at_point", "get_cursor_position", "is_focused",
        "is_visible", "is_enabled", "is_decorated", "is_resizable", "is_closable", "is_minimizable",
        "is_maximizable", "is_minimized", "is_maximized", "is_fullscreen", "is_always_on_top",
        "get_activity_id", "get_scene_id", "toggle_maximize"},
       {"set_title", "set_size", "set_min_size", "set_position", "set_decorations", "set_resizable",
        "set_always_on_top", "set_fullscreen", "set_focus", "set_icon", "center", "minimize", "maximize",
        "unmaximize", "show", "hide", "close"}},
  };
  return specs;
}

constexpr std::string_view kCoreDefault = "core.default";

// For example, "window" and "get_title" give "core.window.allow.get_title". The command is the
// local name; passing the full name would repeat the group.
std::string allow_id(std::string_view group, std::string_view command) {
  return "core." + std::string(group) + ".allow." + std::string(command);
}
std::string deny_id(std::string_view group, std::string_view command) {
  return "core." + std::string(group) + ".deny." + std::string(command);
}

// One matching pattern is enough, and an empty list matches no window. The label is copied because
// fnmatch needs a NUL-terminated string, which a view does not promise. With flags 0, "*" also
// matches slashes and a leading dot, and matching is case-sensitive.
bool window_matches(const std::vector<std::string>& patterns, std::string_view label) {
  const std::string text(label);
  for (const auto& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

// Both conditions must hold: an entry for local content never covers a remote page, even in a
// window whose label matches. The entry's webviews and scope play no part in the decision.
bool entry_applies(const ResolvedCommand& entry, std::string_view window_label, bool content_is_local) {
  const auto wanted = content_is_local ? ExecutionContext::local : ExecutionContext::remote;
  return entry.context == wanted && window_matches(entry.windows, window_label);
}

}  // namespace

CoreCatalogue make_core_catalogue() {
  CoreCatalogue catalogue;
  catalogue.core_default.identifier = std::string(kCoreDefault);
  catalogue.core_default.description = "the default permissions of every core command group";
  for (const auto& spec : group_specs()) {
    CoreCommandGroup group;
    group.name = spec.name;
    group.default_set.identifier = "core." + group.name + ".default";
    group.default_set.description = std::string("default permissions for ") + spec.description;
    // Registers one command in the current group. Both permissions are created for each command,
    // but only the allow identifier can enter the default set, so a default set never denies
    // anything.
    auto add = [&](const char* command, bool in_default) {
      const std::string full = group.name + "." + command;
      group.commands.push_back(full);
      Permission allow{allow_id(group.name, command), "allows " + full, {full}, {}};
      Permission deny{deny_id(group.name, command), "denies " + full, {}, {full}};
      if (in_default) group.default_set.permissions.push_back(allow.identifier);
      // The key is copied before the permission is moved from, because a pair builds its first
      // member before its second. The default set above needs the identifier too, so it must take
      // its copy before this line.
      group.permissions.emplace(allow.identifier, std::move(allow));
      group.permissions.emplace(deny.identifier, std::move(deny));
    };
    for (const char* command : spec.default_commands) add(command, true);
    for (const char* command : spec.other_commands) add(command, false);
    // Must stay ahead of the push_back below, which moves the group and its identifier away.
    catalogue.core_default.permissions.push_back(group.default_set.identifier);
    catalogue.groups.push_back(std::move(group));
  }
  return catalogue;
}

// Works through a list of identifiers, replacing each set by its members until only permissions
// remain. From "core.default" it reaches "core.window.default", then
// "core.window.allow.get_title", which yields the command "window.get_title". "window.set_title"
// is outside its group's default set and so is not granted this way.
ResolvedGrant resolve_local_grant(const CoreCatalogue& catalogue, std::string_view permission_set,
                                  std::string_view window_pattern) {
  // Expand sets into permissions (sets may name sets), then collect the commands.
  std::vector<std::string> pending{std::string(permission_set)};
  // Expanding an identifier only once keeps the loop finite even if sets name each other in a
  // circle. The order of expansion does not matter, since the commands are collected in sets.
  std::set<std::string> seen;
  std::set<std::string> allowed;
  std::set<std::string> denied;
  while (!pending.empty()) {
    // The text is moved out before pop_back destroys the element. Holding it in its own string
    // also keeps it valid when pending grows below.
    const std::string id = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(id).second) continue;
    if (id == catalogue.core_default.identifier) {
      pending.insert(pending.end(), catalogue.core_default.permissions.begin(),
                     catalogue.core_default.permissions.end());
      continue;
    }
    for (const auto& group : catalogue.groups) {
      if (id == group.default_set.identifier) {
        pending.insert(pending.end(), group.default_set.permissions.begin(), group.default_set.permissions.end());
      } else if (auto it = group.permissions.find(id); it != group.permissions.end()) {
        allowed.insert(it->second.commands_allow.begin(), it->second.commands_allow.end());
        // Allowed and denied commands are collected separately. A command may land in both sets;
        // the conflict is settled when a call is checked, where the denial wins.
        denied.insert(it->second.commands_deny.begin(), it->second.commands_deny.end());
      }
    }
  }

  ResolvedGrant grant;
  // One entry serves as the model for all commands, and each map element gets its own copy. The
  // empty webviews list and absent scope are passed on as they are.
  const ResolvedCommand entry{ExecutionContext::local, {std::string(window_pattern)}, {}, std::nullopt};
  for (const auto& command : allowed) grant.allowed.emplace(command, entry);
  for (const auto& command : denied) grant.denied.emplace(command, entry);
  grant.has_app_manifest = false;
  return grant;
}

// Tells whether the command exists, not whether it may be called. The comparison is on the full
// name, so "window.get_title" is found and "get_title" is not.
bool is_core_command(const AppContext& ctx, std::string_view command) {
  for (const auto& group : ctx.permissions.catalogue.groups) {
    for (const auto& name : group.commands) {
      if (name == command) return true;
    }
  }
  return false;
}

// Refusal is the default: an unknown command, a window that does not match or the wrong kind of
// content all give false.
bool is_core_command_allowed(const AppContext& ctx, std::string_view window_label, bool content_is_local,
                             std::string_view command) {
  const auto& grant = ctx.permissions.grant;
  // Denials are tested first so that they override an allow entry for the same command. A denial
  // for other windows or the other kind of content does not count, and the allow entry then
  // decides.
  if (auto it = grant.denied.find(command); it != grant.denied.end() &&
                                            entry_applies(it->second, window_label, content_is_local)) {
    return false;
  }
  auto it = grant.allowed.find(command);
  return it != grant.allowed.end() && entry_applies(it->second, window_label, content_is_local);
}

}  // namespace tiv_k27_app::context
