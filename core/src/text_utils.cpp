// Small text and environment helpers: UTF-8 validity and lossy display,
// Unicode White_Space trimming, ASCII case folding, the home directory and
// environment values that count only when they are valid UTF-8.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tiv_k27_core/lookups.hpp"
#include "unicode_white_space.hpp"

namespace tiv_k27_core::sync {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes
// there are ill-formed. On 0, `bad_len` is the length of the maximal ill-formed
// subpart (at least 1), which a lossy decoder replaces by one U+FFFD.
size_t utf8_sequence(std::string_view text, size_t i, size_t& bad_len, char32_t* cp = nullptr) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  bad_len = 1;
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  }
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      bad_len = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      bad_len = k;
      return 0;
    }
    value = (value << 6) | (b & 0x3F);
  }
  if (cp) *cp = value;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t i = 0, bad = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // the common case, without the decoder
      ++i;
      continue;
    }
    const size_t n = utf8_sequence(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string path_display(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  std::string out;
  out.reserve(raw.size());
  size_t i = 0, bad = 0;
  while (i < raw.size()) {
    const size_t n = utf8_sequence(raw, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

std::string trim_unicode_space(std::string_view text) {
  size_t begin = 0, bad = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const size_t n = utf8_sequence(text, begin, bad, &cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const size_t n = utf8_sequence(text, start, bad, &cp);
    if (n != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(result->pw_dir);
  }
}

}  // namespace tiv_k27_core::sync
