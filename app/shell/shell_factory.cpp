// Chooses the window shell's backend for this process: WebKitGTK when the
// program was built with it and a display can be opened, headless otherwise.
#include "shell/shell.hpp"
#include "shell/shell_internal.hpp"

namespace tiv_k27_app::shell {

Result<std::unique_ptr<Shell>> make_webkit_shell(context::AppContext ctx) {
#if defined(TIV_K27_HAVE_GTK)
  if (!gtk_available()) return tiv_k27_core::fail("no display available for the WebKitGTK window shell");
  return make_webkit_shell_gtk(std::move(ctx));
#else
  (void)ctx;
  return tiv_k27_core::fail("built without the WebKitGTK window shell");
#endif
}

std::unique_ptr<Shell> make_shell(context::AppContext ctx) {
#if defined(TIV_K27_HAVE_GTK)
  if (gtk_available()) return make_webkit_shell_gtk(std::move(ctx));
#endif
  return make_headless_shell(std::move(ctx));
}

}  // namespace tiv_k27_app::shell
