// One date-time module for the whole program: a UTC instant with nanoseconds
// (leap second 60 kept), the RFC 3339 reader with the manifest's leniencies,
// and the two written forms ("Z" with a 0/3/6/9-digit fraction, and "+00:00").
#pragma once

#include <cstdint>
#include <compare>
#include <string>
#include <string_view>

#include "tiv_k27_core/error.hpp"

namespace tiv_k27_core {

// A UTC calendar instant. `second` may be 60 (a leap second read from a
// document is kept and written back as 60). `year` may leave 0..9999 when an
// offset moves a date across that edge.
struct UtcDateTime {
  int64_t year = 1970;
  uint8_t month = 1;   // 1..12
  uint8_t day = 1;     // 1..31
  uint8_t hour = 0;    // 0..23
  uint8_t minute = 0;  // 0..59
  uint8_t second = 0;  // 0..60
  uint32_t nanosecond = 0;

  auto operator<=>(const UtcDateTime&) const = default;
};

// Current UTC time with the clock's full precision.
UtcDateTime utc_now();
// Current time as milliseconds since 1970-01-01T00:00:00Z (truncated).
int64_t unix_millis_now();
// Current time as whole seconds since the epoch.
int64_t unix_seconds_now();

// RFC 3339 reading: "T"/"t"/space separator, optional fraction, optional white
// space before the offset, "Z"/"z"/"UTC" in any case or +/-/U+2212 hh[:]mm
// (at most 23:59), trailing white space; converted to UTC.
Result<UtcDateTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z"
std::string format_rfc3339_z(const UtcDateTime& t);
// Same with "+00:00" in place of "Z".
std::string format_rfc3339_offset(const UtcDateTime& t);

}  // namespace tiv_k27_core
