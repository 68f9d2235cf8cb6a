// The engine's self-update: the macOS package of the manifest is downloaded,
// verified, unpacked and swapped in for the installed application bundle, the
// previous bundle kept in "backups" beside the cache directory.
#include "tiv_k27_core/self_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "file_writes.hpp"
#include "tiv_k27_core/datetime.hpp"
#include "tiv_k27_core/http_client.hpp"
#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_core::sync {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultBundleName = "TIV Zadaz K27.app";

// One update at a time in the process. Waiters queue their completion handler
// and are resumed, on their own executor, when the turn passes to them; nobody
// holds a thread while waiting.
class UpdateTurns {
 public:
  asio::awaitable<void> acquire() {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The initiation is a named local, not a temporary of the co_await
    // expression: g++ 12 may destroy such temporaries twice, which here would
    // drop a reference of a strand executor one time too many.
    auto initiation = [this, ex](asio::any_completion_handler<void()> handler) {
          std::unique_lock lock(mutex_);
          if (!busy_) {
            busy_ = true;
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.push_back(Waiter{ex, std::move(handler)});
        };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
  }

  void release() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    // The turn passes straight on: busy_ stays set.
    asio::post(next.executor, std::move(next.handler));
  }

 private:
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };
  std::mutex mutex_;
  bool busy_ = false;
  std::deque<Waiter> waiters_;
};

UpdateTurns& update_turns() {
  static UpdateTurns turns;
  return turns;
}

// Releases the turn when the update ends, however it ends.
struct TurnGuard {
  TurnGuard() = default;
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard() { update_turns().release(); }
};

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

bool package_is_complete(const manifest::MacPackage& pkg) {
  return pkg.sha256.size() == 64 && !pkg.url.empty() && is_plain_file_name(pkg.filename);
}

// Trailing separators and "." components carry no meaning for the bundle and
// cache paths ("/a/b/" and "/a/b/." name "/a/b").
fs::path without_trailing_separators(fs::path p) {
  while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
  return p;
}

// parent(C)/"backups", or C/"backups" when C has no parent.
fs::path backups_dir_for(const fs::path& cache_dir) {
  const fs::path c = without_trailing_separators(cache_dir);
  if (c.has_relative_path()) return c.parent_path() / "backups";
  return cache_dir / "backups";
}

// The installed bundle's last component when it has one that is valid UTF-8.
std::string bundle_file_name(const fs::path& bundle) {
  const fs::path name = without_trailing_separators(bundle).filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || !is_valid_utf8(text)) return kDefaultBundleName;
  return text;
}

// "%Y%m%dT%H%M%SZ"
std::string backup_stamp(const UtcDateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u" "T%02u%02u%02uZ", static_cast<long long>(t.year), unsigned{t.month},
                unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
  return buf;
}

// Writes the whole buffer to `path`, created or truncated (mode 0666 before umask).
Status write_whole_file(const fs::path& path, std::string_view bytes) {
  const int fd = file_writes::open_for_writing(path);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  if (auto written = file_writes::write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(Error::from_errno(errno));
  return {};
}

// The n-th choice of a name's stamp part: "{stamp}", then "{stamp}-2", "{stamp}-3", …
std::string numbered(const std::string& stamp, unsigned n) {
  return n < 2 ? stamp : stamp + "-" + std::to_string(n);
}

// Anything at the path, a dangling symbolic link included.
bool name_taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

asio::awaitable<Result<AppUpdateResult>> run_update_steps(const K27SyncEngine& engine,
                                                          const manifest::MacPackage pkg, const fs::path app_bundle,
                                                          bool relaunch, const UpdaterOptions& options) {
  // 1. Package check.
  if (!package_is_complete(pkg)) co_return fail("manifest mac package metadata incomplete");

  // 2. The updater's own client.
  http::ClientOptions client_options;
  client_options.user_agent = options.user_agent;
  // No connect limit of its own: the whole-request limit bounds the connect too.
  client_options.connect_timeout = std::chrono::milliseconds(0);
  client_options.total_timeout = options.total_timeout;
  auto client = http::make_http_client(co_await asio::this_coro::executor, client_options);
  if (!client) co_return fail(client.error().message);

  // 3. Work directory: a new one, numbered when one of this second exists.
  const fs::path work_root = engine.cache_dir / ".tmp";
  if (auto st = create_dir_all(work_root); !st) co_return std::unexpected(st.error());
  const std::string work_stamp = std::to_string(unix_seconds_now());
  fs::path work_dir;
  for (unsigned n = 1;; ++n) {
    work_dir = work_root / ("app_update_" + numbered(work_stamp, n));
    if (::mkdir(work_dir.c_str(), 0777) == 0) break;
    if (errno != EEXIST) co_return std::unexpected(Error::from_errno(errno));
  }

  // 4. Download, exactly the package's URL.
  http::Request request;
  request.method = "GET";
  request.url = pkg.url;
  request.skip_body_unless_success = true;
  // Held to the size the manifest declares (with none declared, the client's
  // fixed ceiling holds).
  if (pkg.bytes != 0) request.max_body_bytes = pkg.bytes;
  auto response = co_await (*client)->send(std::move(request));
  if (!response) {
    if (response.error().body_too_large && pkg.bytes != 0)
      co_return fail("mac zip body exceeds the " + std::to_string(pkg.bytes) + " bytes the manifest declares");
    co_return fail(response.error().message);
  }
  if (response->status < 200 || response->status > 299) {
    co_return fail("download mac zip HTTP " + http::status_text(response->status));
  }
  const std::string body = std::move(response->body);

  // 5. Verify before anything is written.
  const std::string digest = manifest::sha256_bytes(body);
  if (!equals_ignore_ascii_case(digest, pkg.sha256)) {
    co_return fail("mac zip SHA256 mismatch: expected " + pkg.sha256 + ", got " + digest);
  }

  // 6. Save the archive.
  const fs::path zip_path = work_dir / pkg.filename;
  if (auto st = write_whole_file(zip_path, body); !st) co_return std::unexpected(st.error());

  // 7. Unpack.
  const fs::path extracted = work_dir / "extracted";
  if (auto st = create_dir_all(extracted); !st) co_return std::unexpected(st.error());
  auto unpacked = options.commands.unpack(zip_path, extracted);
  if (!unpacked) co_return fail(unpacked.error().message);
  if (!unpacked->success()) co_return fail("ditto extraction failed with " + unpacked->describe());

  // 8. The new bundle.
  auto new_bundle = find_app_bundle(extracted);
  if (!new_bundle) co_return fail("no .app bundle found inside mac update archive");

  // 9. Back up the installed bundle, when there is one.
  std::optional<fs::path> backup_path;
  if (path_exists(app_bundle)) {
    const fs::path backups = backups_dir_for(engine.cache_dir);
    if (auto st = create_dir_all(backups); !st) co_return std::unexpected(st.error());
    // A name already taken (an update earlier in the same second) gets the
    // next free number: moving onto an existing directory would put the
    // bundle inside that backup.
    const std::string stamp = backup_stamp(utc_now());
    fs::path target;
    for (unsigned n = 1;; ++n) {
      target = backups / (bundle_file_name(app_bundle) + ".bak-" + numbered(stamp, n) + "-autoupdate");
      if (!name_taken(target)) break;
    }
    auto moved = options.commands.move(app_bundle, target);
    if (!moved) co_return fail(moved.error().message);
    if (!moved->success()) co_return fail("R5 backup move failed for " + path_display(app_bundle));
    backup_path = target;
  }

  // 10. Swap the new bundle in; on failure the backup goes back in place.
  auto swapped = options.commands.move(*new_bundle, app_bundle);
  if (!swapped || !swapped->success()) {
    if (backup_path) (void)options.commands.move(*backup_path, app_bundle);
    if (!swapped) co_return fail(swapped.error().message);
    co_return fail("failed to swap new .app into " + path_display(app_bundle));
  }

  // 11. Quarantine: outcome ignored.
  if (options.commands.clear_quarantine) options.commands.clear_quarantine(app_bundle);

  // 12. Marker of the installed package.
  if (auto st = write_whole_file(engine.cache_dir / ".installed_mac_sha256", digest + "\n"); !st) {
    co_return std::unexpected(st.error());
  }

  // 13. Relaunch, not waited for.
  if (relaunch && options.commands.relaunch) options.commands.relaunch(app_bundle);

  // 14. Result.
  AppUpdateResult result;
  result.ok = true;
  if (backup_path) result.backup_path = path_display(*backup_path);
  result.new_version = pkg.version;
  result.sha256 = digest;
  result.message = "App mise à jour vers " + pkg.version + " (backup R5 conservé)";
  co_return result;
}

}  // namespace

std::string AppUpdateResult::to_json() const {
  std::string out = "{\"ok\":";
  out += ok ? "true" : "false";
  out += ",\"backup_path\":";
  out += backup_path ? json_quote(*backup_path) : std::string("null");
  out += ",\"new_version\":" + json_quote(new_version);
  out += ",\"sha256\":" + json_quote(sha256);
  out += ",\"message\":" + json_quote(message);
  out += "}";
  return out;
}

std::string app_self_update_log_line(const UtcDateTime& ts, const AppUpdateResult& result) {
  return "{\"ts\":" + json_quote(format_rfc3339_offset(ts)) + ",\"event\":\"app_self_update\",\"ok\":true,\"version\":" +
         json_quote(result.new_version) + ",\"sha256\":" + json_quote(result.sha256) + "}";
}

asio::awaitable<Result<AppUpdateResult>> apply_mac_update(const K27SyncEngine& engine,
                                                          const manifest::K27Manifest& manifest, fs::path app_bundle,
                                                          bool relaunch, UpdaterOptions options) {
  const manifest::MacPackage pkg = manifest.mac;
  co_await update_turns().acquire();
  TurnGuard turn;
  try {
    co_return co_await run_update_steps(engine, pkg, app_bundle, relaunch, options);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

// Defaults are built inside the coroutine frame rather than as a default
// argument: a temporary argument of a co_await expression is not safe with
// every compiler of our range.
asio::awaitable<Result<AppUpdateResult>> apply_mac_update(const K27SyncEngine& engine,
                                                          const manifest::K27Manifest& manifest, fs::path app_bundle,
                                                          bool relaunch) {
  UpdaterOptions options;
  co_return co_await apply_mac_update(engine, manifest, std::move(app_bundle), relaunch, std::move(options));
}

}  // namespace tiv_k27_core::sync
