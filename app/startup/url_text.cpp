// Percent-encoding of a URL's path, query and fragment as the URL Standard's
// parser does it, and the strict parse built on it.
#include "startup/url_text.hpp"

#include <boost/url/parse.hpp>

#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::startup {
namespace {

enum class Part { Path, Query, Fragment };

bool is_special_scheme(std::string_view scheme) {
  const std::string lower = tiv_k27_core::sync::ascii_lower(scheme);
  return lower == "http" || lower == "https" || lower == "ws" || lower == "wss" || lower == "ftp" || lower == "file";
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The URL Standard's percent-encode sets: the C0 control set (controls and
// everything above "~") plus the characters each part adds.
bool url_standard_encodes(Part part, unsigned char c, bool special) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (part) {
    case Part::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}';
    case Part::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || (special && c == '\'');
    case Part::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  }
  return false;
}

// What RFC 3986 allows as it stands in a path, query or fragment (besides a
// "%" that begins an escape): unreserved, sub-delims, ":", "@", "/", "?".
bool rfc3986_allows(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '?':
      return true;
    default:
      return false;
  }
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Index where the path begins: after "scheme://authority"; the authority
// ends at the first "/", "?" or "#" (or "\" for a special scheme). Without
// "://" nothing is treated as path, query or fragment.
std::size_t path_start(std::string_view url, bool& special) {
  special = false;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || url.substr(colon + 1, 2) != "//") return url.size();
  special = is_special_scheme(url.substr(0, colon));
  const std::string_view ends = special ? "/?#\\" : "/?#";
  const auto end = url.find_first_of(ends, colon + 3);
  return end == std::string_view::npos ? url.size() : end;
}

std::string encode(std::string_view raw, bool strict) {
  // Tab and newline anywhere, C0 controls and spaces at both ends.
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
  std::size_t last = text.size();
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
  // The parser reads text, not bytes: what is not UTF-8 becomes U+FFFD (the
  // same lossy reading as a path's display text).
  text = tiv_k27_core::sync::path_display(std::filesystem::path(text.substr(first, last - first)));

  bool special = false;
  const std::size_t start = path_start(text, special);
  std::string out = text.substr(0, start);
  out.reserve(text.size() + 16);
  Part part = Part::Path;
  for (std::size_t i = start; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (part == Part::Path && c == '?') {
      part = Part::Query;
      out += '?';
      continue;
    }
    if (part != Part::Fragment && c == '#') {
      part = Part::Fragment;
      out += '#';
      continue;
    }
    if (part == Part::Path && special && c == '\\') {
      out += '/';
      continue;
    }
    bool escape = url_standard_encodes(part, c, special);
    if (strict && !escape) {
      escape = c == '%' ? !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) : !rfc3986_allows(c);
    }
    if (escape) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string url_standard_text(std::string_view url) { return encode(url, /*strict=*/false); }

std::optional<boost::urls::url> parse_url_leniently(std::string_view url) {
  const std::string strict = encode(url, /*strict=*/true);
  auto parsed = boost::urls::parse_uri(strict);
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

}  // namespace tiv_k27_app::startup
