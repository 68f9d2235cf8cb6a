// Chooses the window shell's backend for this process: WebKitGTK when the
// program was built with it and a display can be opened, headless otherwise.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "shell/shell.hpp"
#include "shell/shell_internal.hpp"

namespace tiv_k27_app::shell {
namespace {

bool env_set(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr && *value != '\0';
}

// A socket (or anything) at $XDG_RUNTIME_DIR/<name>.
bool in_runtime_dir(const char* name) {
  const char* dir = ::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  struct stat st {};
  return ::stat((std::string(dir) + "/" + name).c_str(), &st) == 0;
}

}  // namespace

void prepare_process_environment() {
  const bool bus_advertised = env_set("AT_SPI_BUS_ADDRESS") || env_set("DBUS_SESSION_BUS_ADDRESS") ||
                              in_runtime_dir("bus");
  if (bus_advertised) return;
  ::setenv("NO_AT_BRIDGE", "1", /*overwrite=*/0);
  ::setenv("WEBKIT_A11Y_BUS_ADDRESS", "", /*overwrite=*/0);
}

bool display_named() {
  return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY") || env_set("GDK_BACKEND") || in_runtime_dir("wayland-0");
}

Result<std::unique_ptr<Shell>> make_webkit_shell(context::AppContext ctx) {
#if defined(TIV_K27_HAVE_GTK)
  if (!display_named() || !gtk_available()) {
    return tiv_k27_core::fail("no display available for the WebKitGTK window shell");
  }
  return make_webkit_shell_gtk(std::move(ctx));
#else
  (void)ctx;
  return tiv_k27_core::fail("built without the WebKitGTK window shell");
#endif
}

std::unique_ptr<Shell> make_shell(context::AppContext ctx) {
#if defined(TIV_K27_HAVE_GTK)
  if (display_named() && gtk_available()) return make_webkit_shell_gtk(std::move(ctx));
#endif
  return make_headless_shell(std::move(ctx));
}

}  // namespace tiv_k27_app::shell
