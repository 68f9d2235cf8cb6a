// Start-up settings: environment values, seed and bundle lookups, deck choice.
#include "startup/settings.hpp"

#include <unistd.h>

#include <limits>
#include <system_error>

#include <boost/url/url.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "startup/url_text.hpp"
#include "tiv_k27/build_settings.hpp"
#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::startup {

namespace fs = std::filesystem;
using tiv_k27_core::sync::env_utf8;

// Checks the limit before each multiplication, so the running value neither passes `max` nor
// wraps. `max` must be at least 9, or `max - digit` could itself wrap.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // With max 65535 and value 6553, digit 5 gives (65535 - 5) / 10 = 6553 and passes; digit 6
    // gives 6552 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t sync_interval_from_env() {
  uint64_t interval = 30;
  if (auto raw = env_utf8("TIV_K27_SYNC_INTERVAL_S")) {
    if (auto v = parse_unsigned_decimal(*raw, std::numeric_limits<uint64_t>::max())) interval = *v;
  }
  // The floor comes after parsing, so "0" becomes 5, while text that fails to parse keeps 30.
  return interval < 5 ? 5 : interval;
}

std::optional<uint16_t> port_from_env() {
  auto raw = env_utf8("TIV_K27_PORT");
  if (!raw) return std::nullopt;
  // The 16-bit limit makes the cast below lossless. "0" is a valid result, distinct from no port.
  auto v = parse_unsigned_decimal(*raw, std::numeric_limits<uint16_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<fs::path> current_executable_path() {
  std::error_code ec;
  // The `error_code` overload turns a failed read into an empty result instead of an exception.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

namespace {

bool metadata_readable(const fs::path& p) {
  if (p.empty()) return false;
  // A missing path also sets `ec`, so one test covers both absent and unreadable candidates.
  std::error_code ec;
  (void)fs::status(p, ec);  // follows links
  return !ec;
}

}  // namespace

std::optional<fs::path> choose_seed_dir(const std::optional<fs::path>& executable) {
  // Environment values that are not valid UTF-8 count as absent.
  if (auto env = env_utf8("TIV_K27_SEED_DIR"); env && metadata_readable(fs::path(*env))) {
    return fs::path(*env);
  }
  if (executable && executable->has_parent_path()) {
    // The ".." stays in the returned path and is resolved by the file system on use.
    fs::path candidate = executable->parent_path() / "../Resources/k27-seed";
    if (metadata_readable(candidate)) return candidate;
  }
  fs::path fallback(tiv_k27::kFallbackSeedDir);
  if (metadata_readable(fallback)) return fallback;
  return std::nullopt;
}

fs::path installed_bundle_path(const std::optional<fs::path>& executable) {
  if (executable) {
    for (fs::path p = *executable; !p.empty(); p = p.parent_path()) {
      // Only the extension (after the last dot, not a leading one) has to
      // be "app"; the rest of the name may be any bytes.
      const std::string name = p.filename().string();
      const auto dot = name.rfind('.');
      if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") return p;
      // The parent of "/" is "/" itself, so without this break the walk would never end; a
      // relative path ends by becoming empty.
      if (p == p.parent_path()) break;
    }
  }
  return fs::path("/Applications/TIV Zadaz K27.app");
}

// Only builds the path; no directory or file is created here.
fs::path sync_log_path() {
  if (auto home = tiv_k27_core::sync::home_dir()) {
    return *home / "Library" / "Logs" / "TIV-Zadaz-K27" / "sync.log";
  }
  return fs::path("/tmp/tiv-yacht-k27-sync.log");
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "i" into a dotted capital.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

// The decoded value of the first "deck" pair of a tivk27:// or tivdesk:// link.
// The link is read as the URL Standard reads it: a raw blank, a letter beyond
// ASCII, "|" or a "%" without two hex digits in its query are kept, not
// grounds for passing the link over.
std::optional<std::string> deck_from_link(std::string_view arg) {
  auto parsed = parse_url_leniently(arg);
  if (!parsed) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto param : parsed->params(opts)) {
    if (param.key == "deck") return std::string(param.has_value ? param.value : std::string());
  }
  return std::nullopt;
}

bool is_deck_link(std::string_view arg) {
  return arg.starts_with("tivk27://") || arg.starts_with("tivdesk://");
}

}  // namespace

// Arguments are scanned twice, so "--deck" wins even over a link that stands before it.
std::string choose_deck(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--deck") {
      if (i + 1 < args.size()) return unicode_upper(args[i + 1]);
      // A trailing "--deck" has no value, so the choice moves on to the links.
      break;
    }
  }
  for (const auto& arg : args) {
    if (!is_deck_link(arg)) continue;
    // A link that does not parse or has no "deck" pair is passed over for the next one.
    if (auto deck = deck_from_link(arg)) return unicode_upper(*deck);
  }
  if (auto env = env_utf8("TIV_K27_INITIAL_DECK")) return *env;
  return "EXT";
}

std::string start_url(std::string_view addr, std::string_view deck) {
  std::string url = "http://";
  url += addr;
  url += "/viewer/index.html?deck=";
  url += deck;
  url += "&mode=desktop";
  // The deck goes in as it stands ("&" adds a pair, "#" begins the
  // fragment); the bytes that a URL may not hold there are percent-encoded
  // as the URL Standard's parser would, so the URL always parses and loads.
  return url_standard_text(url);
}

}  // namespace tiv_k27_app::startup
