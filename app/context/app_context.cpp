// Builds the application context from the program's constant data, on a
// short-lived thread with an 8 MiB stack at start-up, and carries the
// embedded property list that repeats the identity for the operating system.
#include "context/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "context/core_permissions.hpp"
#include "context/embedded_data.hpp"
#include "tiv_k27/build_settings.hpp"

namespace tiv_k27_app::context {
namespace {

constexpr std::string_view kProductName = "TIV Zadaz K27";
constexpr std::string_view kVersion = "3.0.0";
constexpr std::string_view kIdentifier = "com.brisenova.yacht-k27";
constexpr std::string_view kPackageName = "tiv-yacht-k27-app";

// The property list, byte for byte as it is stored (no final line feed, no NUL).
constexpr std::string_view kInfoPlistText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>CFBundleName</key>\n"
    "\t<string>TIV Zadaz K27</string>\n"
    "\t<key>CFBundleShortVersionString</key>\n"
    "\t<string>3.0.0</string>\n"
    "\t<key>CFBundleVersion</key>\n"
    "\t<string>3.0.0</string>\n"
    "</dict>\n"
    "</plist>";

struct InfoPlistBytes {
  char bytes[kInfoPlistText.size()];
};

constexpr InfoPlistBytes make_info_plist() {
  InfoPlistBytes plist{};
  for (std::size_t i = 0; i < kInfoPlistText.size(); ++i) plist.bytes[i] = kInfoPlistText[i];
  return plist;
}

// Section __info_plist (of segment __TEXT on macOS). `used` keeps it in the
// object file; the reference from build_app_context keeps the object file
// (and so the section) in every executable that builds the context.
#ifdef __APPLE__
__attribute__((section("__TEXT,__info_plist"), used))
#else
__attribute__((section("__info_plist"), used))
#endif
constexpr InfoPlistBytes kInfoPlist = make_info_plist();

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "tiv-k27-context";

[[noreturn]] void fatal(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<AppContext> context;
  std::string failure;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
#if defined(__APPLE__)
  pthread_setname_np(kContextThreadName);
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), kContextThreadName);
#endif
  try {
    job->context = build_app_context();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

std::string_view embedded_info_plist() {
  return std::string_view(kInfoPlist.bytes, sizeof kInfoPlist.bytes);
}

std::optional<std::string> AppContext::asset_bytes(std::string_view path) const {
  const auto it = assets.files.find(path);
  if (it == assets.files.end()) return std::nullopt;
  return brotli_decompress(it->second);
}

AppContext build_app_context() {
  AppContext ctx;

  // 1. Identity and configuration; every other setting keeps its default.
  ctx.config.product_name = std::string(kProductName);
  ctx.config.version = std::string(kVersion);
  ctx.config.identifier = std::string(kIdentifier);
  ctx.config.frontend_dist = "./frontend-dist";
  ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns"};

  // 2. The built-in asset table and a copy of the application icon.
  ctx.assets.files.emplace("/index.html",
                           std::span<const std::uint8_t>(embedded::index_html_br, embedded::index_html_br_size));
  ctx.app_icon.assign(embedded::app_icon_icns, embedded::app_icon_icns + embedded::app_icon_icns_size);

  // 3. Package information.
  const auto version = parse_semantic_version(kVersion);
  if (!version) throw std::runtime_error("invalid package version");
  ctx.package.name = std::string(kProductName);
  ctx.package.version = *version;
  ctx.package.package_name = std::string(kPackageName);

  // 4-6. The shell's core catalogue, and the one capability: the core default
  // set for the window "main", local content only.
  ctx.permissions.catalogue = make_core_catalogue();
  ctx.permissions.grant = resolve_local_grant(ctx.permissions.catalogue, "core.default", kMainWindowLabel);

  // 7. Window icon and build-time sources directory.
  ctx.window_icon.rgba.assign(embedded::window_icon_rgba, embedded::window_icon_rgba + embedded::window_icon_rgba_size);
  ctx.window_icon.width = embedded::window_icon_width;
  ctx.window_icon.height = embedded::window_icon_height;
  ctx.sources_dir = tiv_k27::kSourceDir;

  // A reference from code keeps the property list's section even where the
  // linker drops unreferenced sections.
  [[maybe_unused]] volatile char first = embedded_info_plist().front();
  return ctx;
}

AppContext build_app_context_on_large_stack() {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    fatal(std::string("failed to start the application context thread with an 8 MiB stack: ") + std::strerror(err));
  }
  ContextJob job;
  pthread_t thread;
  int err = pthread_attr_setstacksize(&attr, kContextThreadStack);
  if (err == 0) err = pthread_create(&thread, &attr, &context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    fatal(std::string("failed to start the application context thread with an 8 MiB stack: ") + std::strerror(err));
  }
  pthread_join(thread, nullptr);
  if (!job.context) fatal("error while building the application context: " + job.failure);
  return std::move(*job.context);
}

}  // namespace tiv_k27_app::context
