// Parsing of semantic version texts ("MAJOR.MINOR.PATCH[-pre][+build]").
#include <charconv>

#include "context/app_context.hpp"

namespace tiv_k27_app::context {
namespace {

// A numeric identifier: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars skips no spaces and accepts no plus sign, and for an unsigned type no minus sign
  // either. A value above 18446744073709551615 sets ec. The test of end rejects text left over, as
  // in "3x".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // After a trailing dot, start equals the text's size, which substr permits; the part is then
    // empty and the text is rejected.
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      const bool digit = c >= '0' && c <= '9';
      const bool alnum = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      all_digits = all_digits && digit;
    }
    // With the flag set, "rc.01" fails but "rc.0" and "01a" pass, because the rule covers purely
    // numeric parts only.
    if (numeric_without_leading_zero && all_digits && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Cuts the text from the right: "1.2.3-rc.1+b-5" gives build "b-5", then pre-release "rc.1", and
// leaves "1.2.3" for the numbers.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build text must go first, since it may contain hyphens: in "1.0.0+a-b" the hyphen does not
  // start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const auto dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, dot1));
  const auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(text.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace tiv_k27_app::context
