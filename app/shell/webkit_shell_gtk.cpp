// The WebKitGTK backend of the window shell: GTK windows holding one web view
// each, the GTK main loop on the main thread, the application's own scheme,
// the icons, and the page-side bridge.
//
// The bridge: a user script defines window.tivShell in every top-level
// document; its calls reach a script-message handler with reply. WebKit does
// not tell the handler which frame posted a message, so each call is judged
// on the top-level view's origin and on a per-process secret that the user
// script holds in a closure and hands only to top-level documents of an
// allowed origin. A cross-origin frame can post to the handler directly, but
// does not know the secret and is refused. Answers and events reach the pages
// from the main thread.
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "shell/shell.hpp"
#include "shell/shell_internal.hpp"

namespace tiv_k27_app::shell {
namespace {

// The page half of the bridge, completed by bridge_script, which replaces @ORIGINS@ with a JSON
// array and @TOKEN@ with a quoted string; both must stay bare JavaScript expressions here. A
// second run in the same document returns at the hasOwnProperty check. deliver walks a copy of the
// listener list, so a callback may unlisten without making the walk skip its neighbour, and a
// throwing callback is rethrown from a timer so that the remaining ones still run. listen wraps
// each callback in its own entry object, so one function registered twice can be removed one
// registration at a time.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'tivShell')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers ? handlers.tivShell : undefined;
  var post = handler ? handler.postMessage.bind(handler) : null;
  var origin = (window.location.protocol + '//' + window.location.host).toLowerCase();
  var granted = @ORIGINS@.indexOf(origin) >= 0;
  var token = granted ? @TOKEN@ : '';
  var listeners = new Map();
  function invoke(command, args) {
    if (!post) return Promise.reject(new Error('the bridge is not available'));
    var message;
    try {
      message = JSON.stringify({ token: token, command: String(command), args: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject(e);
    }
    // Answers arrive as JSON text and are parsed here, so that an object's
    // keys keep the order the program wrote them in.
    return post(message).then(function (text) {
      return JSON.parse(text);
    }, function (e) {
      throw new Error(e && e.message ? e.message : String(e));
    });
  }
  function listen(event, callback) {
    if (typeof callback !== 'function') throw new TypeError('listen needs a callback');
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, []);
    var list = listeners.get(name);
    var entry = { callback: callback };
    list.push(entry);
    return function unlisten() {
      var i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    };
  }
  function deliver(event, payloadText) {
    if (!granted) return;
    var list = listeners.get(event);
    if (!list) return;
    var payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      return;
    }
    list.slice().forEach(function (entry) {
      try {
        entry.callback({ event: event, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }
  Object.defineProperty(window, 'tivShell', {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    enumerable: false, configurable: false, writable: false
  });
})();
)JS";

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Yields 32 lower-case hex digits from 16 random bytes, high half first: the byte 0xA7 becomes
// "a7".
std::string random_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues at `filled` and treats EINTR as a retry; any other error leaves the buffer short
    // for the check below.
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < sizeof bytes) {
    // No kernel randomness: fall back to the standard library's device.
    std::random_device device;
    // All 16 bytes are drawn again, including those the kernel did fill.
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// Queues `fn` on the default main context, which the main thread runs. The
// call never runs inline: g_main_context_invoke would run it on the calling
// thread whenever that thread can acquire the context (before or after the
// loop runs), and GTK must only be touched from the main thread.
void post_to_main(std::function<void()> fn) {
  using Fn = std::function<void()>;
  GSource* source = g_idle_source_new();
  // Idle sources start at a priority below GTK's redraws; the default priority keeps answers and
  // events from waiting behind drawing. Sources of equal priority run in the order they were
  // attached, so posted work keeps its order.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        // Removing the source makes each post run once; GLib then calls the destroy notify, which
        // deletes the heap copy of the function.
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  g_source_attach(source, nullptr);
  // The context holds its own reference after the attach, so this one is given up.
  g_source_unref(source);
}

// "scheme://host[:port]" of the page shown in the view's top-level frame;
// "" when the origin has no host (opaque) or there is no page.
std::string view_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !*uri) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return {};
  std::string text;
  const char* protocol = webkit_security_origin_get_protocol(origin);
  const char* host = webkit_security_origin_get_host(origin);
  if (protocol && *protocol && host && *host) {
    text = std::string(protocol) + "://" + host;
    if (const guint16 port = webkit_security_origin_get_port(origin); port != 0) text += ":" + std::to_string(port);
  }
  webkit_security_origin_unref(origin);
  return normalize_origin(text);
}

// Expects tightly packed rows of 4 bytes per pixel: a 32x32 image needs exactly 4096 bytes with a
// row stride of 128. Any other size, or a zero dimension, gives null, because GdkPixbuf would
// otherwise read past the data. The caller owns the result.
GdkPixbuf* pixbuf_from_rgba(const context::RgbaImage& image) {
  const std::size_t expected = std::size_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.rgba.size() != expected) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the lifetime of `image`; it
  // keeps its own reference to the copy after the unref below.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Returns a pixbuf the caller must unref, or null for empty or undecodable bytes. Every error is
// cleared before the next call because GLib expects the GError pointer to be null on entry.
GdkPixbuf* pixbuf_from_icns(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return nullptr;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("icns", &error);
  g_clear_error(&error);
  // The typed loader is null when gdk-pixbuf has no "icns" module; the generic loader then picks
  // the format from the data.
  if (!loader) loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  g_clear_error(&error);
  // The loader has to be closed before its last unref even when the write failed, and only a
  // successful close shows that the image was complete.
  const bool closed = gdk_pixbuf_loader_close(loader, &error);
  g_clear_error(&error);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it returns, so a reference is taken before the loader goes.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// Matches the end of the path, case included: "/index.html" is text/html, while "/INDEX.HTML"
// falls through to the binary default.
const char* content_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void finish_scheme_request(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body) {
  // The body moves to the heap and the GBytes adopts it, so it is not copied again and lives until
  // WebKit has finished reading the stream, which can be after this function returns.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // Content-Type as a header too, so that fetch() on the page sees it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

class WebKitShell;

// Per-window record whose address is handed to signal handlers as user data, so it must not move
// while they are connected; windows_ therefore holds it through a unique_ptr. `window` and `view`
// are borrowed from GTK, whereas `content` carries a reference that on_window_destroy gives back.
struct WindowEntry {
  WebKitShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

// The shell over one GTK main loop and one web context shared by its windows. GTK objects and
// windows_ are touched on the main thread; work from other threads, such as command answers,
// events and quit requests, gets there through post_to_main. A window leaves windows_ through its
// "destroy" signal, and the last one to go ends the loop.
class WebKitShell final : public Shell {
 public:
  // GTK must already be initialised here. The program and application names are set only if
  // nothing set them before, and ahead of the first window, since GTK derives a window's class
  // from the program name.
  explicit WebKitShell(context::AppContext ctx) : Shell(std::move(ctx)), token_(random_token()) {
    if (!g_get_prgname() && !this->context().package.package_name.empty()) {
      g_set_prgname(this->context().package.package_name.c_str());
    }
    if (!g_get_application_name() && !this->context().config.product_name.empty()) {
      g_set_application_name(this->context().config.product_name.c_str());
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    web_context_ = webkit_web_context_new();
    // WebKit accepts the sandbox setting only before the context has started a web process, so
    // this precedes any view.
    webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
    const std::string scheme(kAppScheme);
    // `this` is the handler's user data without a destroy notify, so requests rely on the shell
    // outliving its web context's use.
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &WebKitShell::on_app_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Treating the scheme as secure keeps its content from counting as mixed content on secure
    // pages; enabling CORS lets pages make cross-origin requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    set_icons();
  }

  ~WebKitShell() override {
    shutdown_executor();
    // Set before the windows go, so that the last one closing does not post a quit.
    destroying_ = true;
    // Each gtk_widget_destroy runs on_window_destroy, which removes an entry from windows_;
    // walking the map directly would invalidate the iterator, hence the separate list.
    std::vector<GtkWidget*> windows;
    for (auto& [label, entry] : windows_) windows.push_back(entry->window);
    for (GtkWidget* window : windows) gtk_widget_destroy(window);
    // Run what is still queued for the main thread (answers, events), bounded.
    for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    g_object_unref(web_context_);
    if (window_icon_) g_object_unref(window_icon_);
    for (GdkPixbuf* icon : app_icons_) g_object_unref(icon);
    g_main_loop_unref(loop_);
  }

  std::string_view backend() const override { return "webkitgtk"; }

  // Checks everything before creating a GTK object, so a refused call leaves nothing to undo. The
  // main-thread rule also lets windows_ do without a lock.
  Status create_window(const WindowOptions& options) override {
    if (std::this_thread::get_id() != main_thread()) {
      return tiv_k27_core::fail("windows are created on the main thread");
    }
    if (options.label.empty()) return tiv_k27_core::fail("a window needs a label");
    if (options.url.empty()) return tiv_k27_core::fail("window " + options.label + " needs a URL");
    if (windows_.contains(options.label)) {
      return tiv_k27_core::fail("a window labelled " + options.label + " already exists");
    }

    auto entry = std::make_unique<WindowEntry>();
    entry->shell = this;
    entry->label = options.label;

    entry->content = webkit_user_content_manager_new();
    const std::string script_text = bridge_script();
    // Injected at document start, so window.tivShell exists before the page's own scripts run. The
    // null lists mean no URL filter: the script itself decides by origin whether it holds the
    // token.
    WebKitUserScript* script =
        webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(entry->content, script);
    webkit_user_script_unref(script);
    const std::string handler(kBridgeName);
    webkit_user_content_manager_register_script_message_handler_with_reply(entry->content, handler.c_str(), nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(entry->content, signal.c_str(), G_CALLBACK(&WebKitShell::on_bridge_message), entry.get());

    // Both properties can be set only at construction, so the view is built with g_object_new.
    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                               "user-content-manager", entry->content, nullptr));
    // The minimum is requested on the view, and the window cannot shrink below its child. A
    // dimension left at 0 becomes 1: a minimum of 1024x0 is requested as 1024x1.
    if (options.min_width > 0 || options.min_height > 0) {
      gtk_widget_set_size_request(GTK_WIDGET(entry->view), std::max(options.min_width, 1),
                                  std::max(options.min_height, 1));
    }

    entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(entry->window);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, options.width, options.height);
    gtk_window_set_resizable(window, options.resizable);
    if (options.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // Without icons the list is null and the window keeps the default icon list from set_icons.
    // The window takes its own references, so only the list cells are freed.
    GList* icons = icon_list();
    if (icons) gtk_window_set_icon_list(window, icons);
    g_list_free(icons);
    gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(entry->view));
    g_signal_connect(entry->window, "destroy", G_CALLBACK(&WebKitShell::on_window_destroy), entry.get());

    webkit_web_view_load_uri(entry->view, options.url.c_str());
    gtk_widget_show(GTK_WIDGET(entry->view));
    if (options.visible) gtk_widget_show(entry->window);
    // Moving the unique_ptr leaves the WindowEntry where it is, so the pointers already given to
    // the signal handlers stay valid.
    windows_.emplace(options.label, std::move(entry));
    return {};
  }

  // May be called from any thread: the code is stored under the mutex and the loop is stopped on
  // the main thread. With several calls, the last code stored before run_loop reads it wins.
  void quit(int exit_code) override {
    {
      std::lock_guard lock(quit_mutex_);
      exit_code_ = exit_code;
    }
    post_to_main([this] {
      if (g_main_loop_is_running(loop_)) {
        g_main_loop_quit(loop_);
      } else {
        // g_main_loop_quit has no effect on a loop that has not started, so a request dispatched
        // early, for example while setup iterates the main context, is remembered for run_loop.
        quit_pending_ = true;
      }
    });
  }

  // Blocks until quit. A failed setup step returns its own exit code without entering the loop,
  // and a quit already recorded skips it.
  int run_loop() override {
    if (!run_setup_step()) return kSetupFailedExitCode;
    if (!quit_pending_) g_main_loop_run(loop_);
    quit_pending_ = false;
    std::lock_guard lock(quit_mutex_);
    return exit_code_;
  }

 protected:
  void run_core_command(const std::string& command, const nlohmann::json&, const Caller& caller,
                        CommandReply reply) override {
    // Command and caller are copied because the references may be gone when the main thread gets
    // to them. The reply is also called there.
    post_to_main([this, command, caller, reply = std::move(reply)] { reply(core_command(command, caller)); });
  }

  void deliver_to_pages(const std::string& event, const std::string& payload_json) override {
    // The payload goes in as a string literal of its JSON text; the page
    // parses it, keeping the order of its keys.
    const auto literal = [](const std::string& text) {
      // Dumping a string as JSON yields a quoted, escaped literal: {"a":1} becomes "{\"a\":1}".
      // Invalid UTF-8 is replaced instead of making dump throw.
      return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string script = "(function(){var s=window.tivShell;if(s&&s.__deliver)s.__deliver(" + literal(event) + "," +
                         literal(payload_json) + ");})();";
    post_to_main([this, script = std::move(script)] {
      for (auto& [label, entry] : windows_) {
        // Checked when the script is about to run and not when the event was queued, since the
        // page may have navigated in between.
        if (!bridge_granted(*entry)) continue;
        webkit_web_view_evaluate_javascript(entry->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

 private:
  // The bridge belongs to the window "main" while its top-level page has an allowed origin.
  bool bridge_granted(const WindowEntry& entry) const {
    return entry.label == context::kMainWindowLabel && is_allowed_origin(view_origin(entry.view));
  }

  std::string bridge_script() const {
    nlohmann::json origins = allowed_origins();
    std::string text(kBridgeScript);
    text = replace_all(std::move(text), "@ORIGINS@", origins.dump());
    text = replace_all(std::move(text), "@TOKEN@", nlohmann::json(token_).dump());
    return text;
  }

  // The window icon (32x32) first, then the application icon in a few sizes.
  GList* icon_list() const {
    GList* list = nullptr;
    if (window_icon_) list = g_list_append(list, window_icon_);
    for (GdkPixbuf* icon : app_icons_) list = g_list_append(list, icon);
    return list;
  }

  // The application icon comes from the icns bytes; without a decodable icns
  // file it is the 32x32 window icon. X11 drops icons above about 256K
  // pixels from a window's icon list, so the large icns image (512x512) is
  // handed over scaled to the usual sizes.
  void set_icons() {
    window_icon_ = pixbuf_from_rgba(this->context().window_icon);
    if (GdkPixbuf* app_icon = pixbuf_from_icns(this->context().app_icon)) {
      const int side = std::max(gdk_pixbuf_get_width(app_icon), gdk_pixbuf_get_height(app_icon));
      for (int size : {256, 128, 64}) {
        // Icons are only scaled down: a side of 512 yields 256, 128 and 64, a side of 100 yields
        // 64 alone, and a side of 48 yields none, so the image is kept at its own size below.
        if (size > side) continue;
        app_icons_.push_back(gdk_pixbuf_scale_simple(app_icon, size, size, GDK_INTERP_HYPER));
      }
      // The extra reference balances the unref that follows, so the vector owns every icon it
      // holds.
      if (app_icons_.empty()) app_icons_.push_back(GDK_PIXBUF(g_object_ref(app_icon)));
      g_object_unref(app_icon);
    }
    // The default list puts the application icon first, the reverse of icon_list.
    GList* list = nullptr;
    for (GdkPixbuf* icon : app_icons_) list = g_list_append(list, icon);
    if (window_icon_) list = g_list_append(list, window_icon_);
    if (list) gtk_window_set_default_icon_list(list);
    g_list_free(list);
  }

  // Runs on the main thread, posted by run_core_command. Listing windows comes first because it
  // needs no calling window; the labels come out sorted, as the map keeps them.
  CommandResult core_command(const std::string& command, const Caller& caller) {
    if (command == "window.list_windows") {
      nlohmann::json labels = nlohmann::json::array();
      for (const auto& [label, entry] : windows_) labels.push_back(label);
      return labels;
    }
    // The calling window can be closed between the call and this posted step, so it is looked up
    // again by label instead of being carried as a pointer.
    auto it = windows_.find(caller.window_label);
    if (it == windows_.end()) return tiv_k27_core::fail("window " + caller.window_label + " not found");
    GtkWindow* window = GTK_WINDOW(it->second->window);
    if (command == "window.get_title") {
      const char* title = gtk_window_get_title(window);
      return nlohmann::json(title ? title : "");
    }
    if (command == "window.get_inner_size") {
      int width = 0, height = 0;
      gtk_window_get_size(window, &width, &height);
      return nlohmann::json{{"width", width}, {"height", height}};
    }
    if (command == "window.is_visible") return nlohmann::json(static_cast<bool>(gtk_widget_get_visible(it->second->window)));
    if (command == "window.is_resizable") return nlohmann::json(static_cast<bool>(gtk_window_get_resizable(window)));
    return tiv_k27_core::fail("command " + command + " is not supported by the WebKitGTK shell");
  }

  // Checks run from the window to the origin, the message's shape and then the token; the first
  // that fails rejects the page's promise, and no command is started. The token is compared only
  // after the message is known to be an object with string fields.
  void handle_bridge_call(WindowEntry& entry, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto refuse = [reply](const std::string& message) {
      webkit_script_message_reply_return_error_message(reply, message.c_str());
    };
    if (entry.label != context::kMainWindowLabel) {
      return refuse("the bridge is not available in window " + entry.label);
    }
    const std::string origin = view_origin(entry.view);
    if (!is_allowed_origin(origin)) {
      return refuse("origin " + (origin.empty() ? std::string("null") : origin) + " may not use the bridge");
    }
    if (!jsc_value_is_string(value)) return refuse("invalid bridge message");
    char* raw = jsc_value_to_string(value);
    // With exceptions turned off, malformed text gives a discarded value, which the next check
    // refuses.
    nlohmann::json message = nlohmann::json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (message.is_discarded() || !message.is_object() || !message.contains("token") ||
        !message["token"].is_string() || !message.contains("command") || !message["command"].is_string()) {
      return refuse("invalid bridge message");
    }
    if (message["token"].get<std::string>() != token_) return refuse("calls from this frame are not accepted");
    // A message without "args" is handled like one whose args are null.
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json(nullptr);

    // The answer may come long after this handler returns, so the reply and its JavaScript context
    // are kept alive by a reference each. Both are released in the posted step after answering,
    // which means a CommandReply has to be called exactly once.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    CommandReply answer = [reply, js](CommandResult result) {
      // The command may finish on another thread; WebKit objects are used and released on the main
      // thread only.
      post_to_main([reply, js, result = std::move(result)] {
        if (result) {
          // The answer's JSON text as a string: the bridge script parses it.
          // A JS value built here could come out with its keys reordered.
          JSCValue* answer_value = jsc_value_new_string(js, result->text().c_str());
          webkit_script_message_reply_return_value(reply, answer_value);
          g_object_unref(answer_value);
        } else {
          webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    invoke(message["command"].get<std::string>(), std::move(args), std::move(answer),
           Caller{entry.label, /*content_is_local=*/true});
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    entry->shell->handle_bridge_call(*entry, value, reply);
    // TRUE tells WebKit that the reply is taken care of, including when it is sent later.
    return TRUE;
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    WebKitShell* self = entry->shell;
    // The view may still hold the content manager after this, so its handler is disconnected
    // before the entry it points to is freed.
    g_signal_handlers_disconnect_by_data(entry->content, entry);
    g_object_unref(entry->content);
    // The entry goes last: `data` points into it.
    auto node = self->windows_.extract(entry->label);
    if (self->windows_.empty() && !self->destroying_) self->quit(0);
  }

  // Serves the program's embedded assets to the host "localhost" and answers 404 for another host,
  // an unparsable URI or an unknown path. An empty path or "/" means "/index.html".
  static void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitShell*>(data);
    std::string host;
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
      if (const char* h = g_uri_get_host(uri)) host = h;
      g_uri_unref(uri);
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path && *raw_path ? raw_path : "/";
    if (path == "/") path = "/index.html";
    std::optional<std::string> body;
    if (host == "localhost") body = self->context().asset_bytes(path);
    if (body) {
      finish_scheme_request(request, 200, content_type_for(path), std::move(*body));
    } else {
      finish_scheme_request(request, 404, "text/plain", "not found");
    }
  }

  // One token for all windows, fixed for the life of the shell; bridge_script hands it out and
  // handle_bridge_call compares it.
  std::string token_;
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  // Null when the context's RGBA data does not match its dimensions; users of it check first.
  GdkPixbuf* window_icon_ = nullptr;
  std::vector<GdkPixbuf*> app_icons_;  // the application icon, largest first
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;  // main thread only
  bool destroying_ = false;
  // Set by the callback that quit posts and read by run_loop, both on the main thread, so it needs
  // no lock.
  bool quit_pending_ = false;
  // Guards exit_code_ only.
  std::mutex quit_mutex_;
  int exit_code_ = 0;
};

}  // namespace

// gtk_init_check reports a missing display by returning false, where gtk_init would end the
// process. The outcome is cached, so a display that appears later is not noticed. The first call
// should come from the main thread, as GTK is tied to the thread that initialises it.
bool gtk_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = gtk_init_check(nullptr, nullptr); });
  return available;
}

// Needs a prior gtk_available() that returned true; make_shell and make_webkit_shell both check it
// before calling.
std::unique_ptr<Shell> make_webkit_shell_gtk(context::AppContext ctx) {
  return std::make_unique<WebKitShell>(std::move(ctx));
}

}  // namespace tiv_k27_app::shell
