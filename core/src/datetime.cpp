// The program's one date-time module: the current UTC time, the RFC 3339
// reader used for manifest dates, and the two written forms.
#include "tiv_k27_core/datetime.hpp"

#include <chrono>
#include <cstdio>

#include "unicode_white_space.hpp"

namespace tiv_k27_core {

namespace {

// Refusal texts of the reader, one per kind of fault.
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// The date `days` after 1970-01-01 at the given time of day.
UtcDateTime utc_date_time(int64_t days, int64_t hour, int64_t minute, int64_t second, uint32_t nanosecond) {
  UtcDateTime t;
  unsigned m = 1, d = 1;
  civil_from_days(days, t.year, m, d);
  t.month = static_cast<uint8_t>(m);
  t.day = static_cast<uint8_t>(d);
  t.hour = static_cast<uint8_t>(hour);
  t.minute = static_cast<uint8_t>(minute);
  t.second = static_cast<uint8_t>(second);
  t.nanosecond = nanosecond;
  return t;
}

// Decodes the UTF-8 character at `pos` (the input is valid UTF-8 when it
// comes from a JSON string; a stray byte decodes as itself and is never space).
char32_t char_at(std::string_view s, size_t pos, size_t& len) {
  const auto b = static_cast<unsigned char>(s[pos]);
  size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (pos + extra >= s.size()) extra = 0;
  char32_t c = extra == 0 ? b : (b & (0x3F >> extra));
  for (size_t k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  len = extra + 1;
  return c;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  std::string_view rest() const { return s_.substr(pos_); }
  void advance(size_t n) { pos_ += n; }

  void skip_white_space() {
    while (!at_end()) {
      size_t len = 1;
      if (!is_unicode_white_space(char_at(s_, pos_, len))) return;
      pos_ += len;
    }
  }

  // Exactly `n` ASCII digits.
  const char* digits(size_t n, int64_t& value) {
    value = 0;
    for (size_t k = 0; k < n; ++k) {
      if (at_end()) return kTooShort;
      const char c = peek();
      if (c < '0' || c > '9') return kInvalid;
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return nullptr;
  }

  const char* literal(char expected) {
    if (at_end()) return kTooShort;
    if (peek() != expected) return kInvalid;
    ++pos_;
    return nullptr;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Writes the date and time of day, and the fraction the nanoseconds need.
std::string format_without_offset(const UtcDateTime& t) {
  char year[32];
  if (t.year >= 0 && t.year <= 9999) {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(t.year));
  } else {
    std::snprintf(year, sizeof year, "%+05lld", static_cast<long long>(t.year));
  }
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%s-%02u-%02uT%02u:%02u:%02u", year, unsigned{t.month},
                        unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
  std::string out(buf, static_cast<size_t>(n));
  const uint32_t ns = t.nanosecond;
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", ns / 1000000);
    } else if (ns % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", ns / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", ns);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

UtcDateTime utc_now() {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t secs = floor_div(ns, 1000000000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = secs - days * 86400;
  return utc_date_time(days, sod / 3600, sod % 3600 / 60, sod % 60, static_cast<uint32_t>(ns - secs * 1000000000));
}

int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Result<UtcDateTime> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  const char* fault = nullptr;
  auto refuse = [](const char* why) { return fail(why); };

  // Date. A four-digit year; a signed year of four or more digits is also read,
  // so that the written form of a year outside 0..9999 reads back.
  int64_t year = 0;
  if (!sc.at_end() && (sc.peek() == '+' || sc.peek() == '-')) {
    const bool negative = sc.peek() == '-';
    sc.advance(1);
    size_t count = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      if (count == 9) return refuse(kOutOfRange);
      year = year * 10 + (sc.peek() - '0');
      sc.advance(1);
      ++count;
    }
    if (count < 4) return refuse(sc.at_end() ? kTooShort : kInvalid);
    if (negative) year = -year;
  } else if ((fault = sc.digits(4, year))) {
    return refuse(fault);
  }
  int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if ((fault = sc.literal('-')) || (fault = sc.digits(2, month))) return refuse(fault);
  if (month < 1 || month > 12) return refuse(kOutOfRange);
  if ((fault = sc.literal('-')) || (fault = sc.digits(2, day))) return refuse(fault);
  if (day < 1 || day > 31) return refuse(kOutOfRange);

  // Separator between date and time.
  if (sc.at_end()) return refuse(kTooShort);
  if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') return refuse(kInvalid);
  sc.advance(1);

  // Time of day; second 60 is a leap second and is kept.
  if ((fault = sc.digits(2, hour))) return refuse(fault);
  if (hour > 23) return refuse(kOutOfRange);
  if ((fault = sc.literal(':')) || (fault = sc.digits(2, minute))) return refuse(fault);
  if (minute > 59) return refuse(kOutOfRange);
  if ((fault = sc.literal(':')) || (fault = sc.digits(2, second))) return refuse(fault);
  if (second > 60) return refuse(kOutOfRange);

  // Fraction: at least one digit; digits past the ninth are dropped.
  uint32_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.advance(1);
    size_t count = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(sc.peek() - '0');
      ++count;
      sc.advance(1);
    }
    if (count == 0) return refuse(sc.at_end() ? kTooShort : kInvalid);
    for (size_t k = count; k < 9; ++k) nanos *= 10;
  }

  // Offset, after optional white space.
  sc.skip_white_space();
  int64_t offset_minutes = 0;
  const std::string_view rest = sc.rest();
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (rest.size() >= 3 && upper(rest[0]) == 'U' && upper(rest[1]) == 'T' && upper(rest[2]) == 'C') {
    sc.advance(3);
  } else if (!rest.empty() && (rest[0] == 'Z' || rest[0] == 'z')) {
    sc.advance(1);
  } else {
    bool negative = false;
    if (rest.empty()) return refuse(kTooShort);
    if (rest[0] == '+') {
      sc.advance(1);
    } else if (rest[0] == '-') {
      negative = true;
      sc.advance(1);
    } else if (rest.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
      negative = true;
      sc.advance(3);
    } else {
      return refuse(kInvalid);
    }
    int64_t oh = 0, om = 0;
    if ((fault = sc.digits(2, oh))) return refuse(fault);
    if (!sc.at_end() && sc.peek() == ':') sc.advance(1);
    if (!sc.at_end() && sc.peek() >= '6' && sc.peek() <= '9') return refuse(kOutOfRange);
    if ((fault = sc.digits(2, om))) return refuse(fault);
    if (oh > 23) return refuse(kOutOfRange);
    offset_minutes = (oh * 60 + om) * (negative ? -1 : 1);
  }
  sc.skip_white_space();
  if (!sc.at_end()) return refuse(kTooLong);

  // The date must exist.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
    return refuse(kOutOfRange);

  // Move to UTC: shift the minutes of the day; seconds (60 included) and the
  // fraction are unaffected by a whole-minute offset.
  const int64_t total_minutes =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 1440 + hour * 60 +
      minute - offset_minutes;
  const int64_t days = floor_div(total_minutes, 1440);
  const int64_t mod = total_minutes - days * 1440;
  return utc_date_time(days, mod / 60, mod % 60, second, nanos);
}

std::string format_rfc3339_z(const UtcDateTime& t) { return format_without_offset(t) + "Z"; }

std::string format_rfc3339_offset(const UtcDateTime& t) { return format_without_offset(t) + "+00:00"; }

}  // namespace tiv_k27_core
