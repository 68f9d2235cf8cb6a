// The window shell's catalogue of its core commands and permissions, and the
// resolution of a capability (a permission set for a window pattern) into
// the grant the shell checks on every call of a core command.
#pragma once

#include <string_view>

#include "context/app_context.hpp"

namespace tiv_k27_app::context {

// The nine core command groups with their allow/deny permissions and default
// sets, and the core default set that gathers them.
CoreCatalogue make_core_catalogue();

// Resolves `permission_set` (a set or permission identifier of the catalogue)
// into the commands it allows, each for local content in the windows matching
// `window_pattern`. Unknown identifiers contribute nothing.
ResolvedGrant resolve_local_grant(const CoreCatalogue& catalogue, std::string_view permission_set,
                                  std::string_view window_pattern);

}  // namespace tiv_k27_app::context
