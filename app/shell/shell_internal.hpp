// Helpers shared by the shell's backends; not part of the shell's interface.
#pragma once

#include <string>
#include <string_view>

namespace tiv_k27_app::shell {

// "scheme://host[:port]" in lower case, without a trailing slash and without
// the default port of http (80) or https (443); "" when `origin` is not of
// that form.
std::string normalize_origin(std::string_view origin);

}  // namespace tiv_k27_app::shell

#if defined(TIV_K27_HAVE_GTK)
#include <memory>

#include "context/app_context.hpp"

namespace tiv_k27_app::shell {
class Shell;
// Defined by the WebKitGTK backend. gtk_available initialises GTK once
// (gtk_init_check) and tells whether a display could be opened.
bool gtk_available();
std::unique_ptr<Shell> make_webkit_shell_gtk(context::AppContext ctx);
}  // namespace tiv_k27_app::shell
#endif
