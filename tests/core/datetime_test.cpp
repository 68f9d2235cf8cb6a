// Date-time module: RFC 3339 reading with its leniencies, the "Z" and
// "+00:00" written forms, and the current-time functions.
#include "tiv_k27_core/datetime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace tiv_k27_core;

namespace {

// Runs the date-time functions over tables of input and expected text. reformat chains the parser
// to the Z writer, so a reading row passes only when both agree: accepted input comes back as UTC
// text, refused input as "refused: " plus the error message. The writing tests start from
// UtcDateTime values instead, and a round trip then joins the two directions. The clock test
// brackets utc_now between two millisecond readings, with unix_millis turning the broken-down time
// back into a count.
std::string reformat(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return "refused: " + parsed.error().message;
  return format_rfc3339_z(*parsed);
}

// Counts days with the std::chrono calendar instead of the module under test, then adds the time
// of day. 1970-01-02T00:00:01.5 gives 86,400,000 + 1,000 + 500 = 86,401,500. Nanoseconds are cut
// down to whole milliseconds, not rounded.
int64_t unix_millis(const UtcDateTime& t) {
  using namespace std::chrono;
  // The inner std::chrono::day must stay qualified: the variable named day is already in scope
  // inside its own initializer and would hide the type.
  const sys_days day{year{static_cast<int>(t.year)} / month{t.month} / std::chrono::day{t.day}};
  return duration_cast<milliseconds>(day.time_since_epoch()).count() +
         ((t.hour * 60 + t.minute) * 60 + t.second) * 1000LL + t.nanosecond / 1000000;
}

}  // namespace

// The offset is subtracted to reach UTC, so 12:00 at +02:00 becomes 10:00 and 12:00 at -02:30
// becomes 14:30. The shift may cross a day, a year or the four-digit year range: 0000-01-01T00:00
// at +01:00 lands in year -0001. Second 60 survives it, as 00:59:60 at +01:00 becomes 23:59:60 of
// the day before.
TEST(Rfc3339Reading, AcceptedFormsGiveTheUtcInstant) {
  struct Case {
    const char* input;
    const char* written;
  };
  // The U+2212 literals are split after \x92 because a hex escape takes in every hex digit that
  // follows; joined up, the 02 of the offset would become part of the escape.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00-02:30", "2024-05-01T14:30:00Z"},
      {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00UTC", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00utc", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00uTc", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00 Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00 \t +01:00", "2024-05-01T11:00:00Z"},
      {"2024-05-01T12:00:00 UTC", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00Z  ", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00+0200", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00\xE2\x88\x92"
       "02:00",
       "2024-05-01T14:00:00Z"},  // U+2212
      {"2024-05-01T12:00:00\xE2\x88\x92"
       "0130",
       "2024-05-01T13:30:00Z"},
      {"2024-05-01T12:00:00+23:59", "2024-04-30T12:01:00Z"},
      {"2024-05-01T12:00:00-23:59", "2024-05-02T11:59:00Z"},
      {"2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00-00:00", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500Z"},
      {"2024-05-01T12:00:00.000001Z", "2024-05-01T12:00:00.000001Z"},
      {"2024-05-01T12:00:00.000000001Z", "2024-05-01T12:00:00.000000001Z"},
      {"2024-05-01T12:00:00.0000000019Z", "2024-05-01T12:00:00.000000001Z"},  // digits past the ninth dropped
      {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.12345+01:00", "2024-05-01T11:00:00.123450Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
      {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z"},
      {"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z"},
      {"9999-12-31T23:30:00-01:00", "+10000-01-01T00:30:00Z"},
      {"-0001-12-31T23:00:00Z", "-0001-12-31T23:00:00Z"},
      {"+10000-01-01T00:30:00Z", "+10000-01-01T00:30:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(reformat(c.input), c.written) << c.input;
}

// The message depends on how the text fails. Running out early is a premature end, a wrong
// character in a fixed position is invalid, a well-formed field with an impossible value is out of
// range, and anything but white space after a complete date-time is trailing input. So "+02" ends
// too soon, while "+2:00" has a colon where the second hour digit belongs.
TEST(Rfc3339Reading, RefusesMissingOffsetsImpossibleDatesAndStrayText) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00 ", "premature end of input"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"1900-02-29T00:00:00Z", "input is out of range"},
      {"2024-04-31T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-00-01T00:00:00Z", "input is out of range"},
      {"2024-05-00T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:00+05:60", "input is out of range"},
      {"2024-05-01T12:00:00Zx", "trailing input"},
      {"2024-05-01T12:00:00Z 1", "trailing input"},
      {"2024-05-01T12:00:00+02:00:00", "trailing input"},
      {"2024-05-01T12:00:00X", "input contains invalid characters"},
      {"2024-05-01T12:00:00+2:00", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00,5Z", "input contains invalid characters"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-5-01T12:00:00Z", "input contains invalid characters"},
      {"24-05-01T12:00:00Z", "input contains invalid characters"},
      {"2024/05/01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00Z", "input contains invalid characters"},
      {" 2024-05-01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00:00+02", "premature end of input"},
      {"", "premature end of input"},
      {"now", "input contains invalid characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(reformat(c.input), std::string("refused: ") + c.message) << c.input;
}

// The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120000000 ns is written
// .120, 250000 ns needs six digits as .000250, and 100 ns needs nine as .000000100.
TEST(Rfc3339Writing, FractionWidthFollowsTheValue) {
  struct Case {
    uint32_t nanosecond;
    const char* written;
  };
  const Case cases[] = {
      {0, "2024-05-01T10:00:00Z"},
      {500000000, "2024-05-01T10:00:00.500Z"},
      {1000000, "2024-05-01T10:00:00.001Z"},
      {250000, "2024-05-01T10:00:00.000250Z"},
      {1000, "2024-05-01T10:00:00.000001Z"},
      {1, "2024-05-01T10:00:00.000000001Z"},
      {999999999, "2024-05-01T10:00:00.999999999Z"},
      {120000000, "2024-05-01T10:00:00.120Z"},
      {123456000, "2024-05-01T10:00:00.123456Z"},
      {100, "2024-05-01T10:00:00.000000100Z"},
  };
  for (const auto& c : cases) {
    // The braces fill year, month, day, hour, minute, second and nanosecond by position, so a
    // reordered struct would change the meaning of every sample here.
    const UtcDateTime t{2024, 5, 1, 10, 0, 0, c.nanosecond};
    EXPECT_EQ(format_rfc3339_z(t), c.written);
    std::string offset_form = c.written;
    // Swaps the closing Z for the numeric offset, which holds the two writers to the same text in
    // everything but the suffix.
    offset_form.replace(offset_form.size() - 1, 1, "+00:00");
    EXPECT_EQ(format_rfc3339_offset(t), offset_form);
  }
}

// Years 0 to 9999 take four digits and no sign. Outside that range the sign is required, plus as
// well as minus, and short years are still padded to four digits: -1 becomes -0001 and 10000
// becomes +10000.
TEST(Rfc3339Writing, YearsOutsideFourDigitsCarryASign) {
  EXPECT_EQ(format_rfc3339_z(UtcDateTime{-1, 12, 31, 23, 0, 0, 0}), "-0001-12-31T23:00:00Z");
  EXPECT_EQ(format_rfc3339_z(UtcDateTime{10000, 1, 1, 0, 30, 0, 0}), "+10000-01-01T00:30:00Z");
  EXPECT_EQ(format_rfc3339_z(UtcDateTime{-12345, 1, 1, 0, 0, 0, 0}), "-12345-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_z(UtcDateTime{0, 1, 1, 0, 0, 0, 0}), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_z(UtcDateTime{9999, 12, 31, 23, 59, 59, 0}), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_offset(UtcDateTime{-1, 12, 31, 23, 0, 0, 0}), "-0001-12-31T23:00:00+00:00");
  EXPECT_EQ(format_rfc3339_z(UtcDateTime{2016, 12, 31, 23, 59, 60, 0}), "2016-12-31T23:59:60Z");
}

// Whole values are compared, so a dropped nanosecond or a leap second rolled into the next minute
// would show. The samples include second 60 with a fraction and years on both sides of the
// unsigned range.
TEST(Rfc3339Writing, WrittenFormsReadBackToTheSameInstant) {
  const UtcDateTime samples[] = {
      {2024, 5, 1, 10, 0, 0, 0},         {2024, 5, 1, 10, 0, 0, 1},  {2016, 12, 31, 23, 59, 60, 250000},
      {-1, 12, 31, 23, 0, 0, 500000000}, {10000, 1, 1, 0, 30, 0, 0}, {1, 1, 1, 0, 0, 0, 0},
  };
  for (const auto& t : samples) {
    auto z = parse_rfc3339(format_rfc3339_z(t));
    // ASSERT is needed before the dereference below, since reading the value of a failed parse is
    // not allowed.
    ASSERT_TRUE(z.has_value()) << format_rfc3339_z(t);
    EXPECT_EQ(*z, t);
    auto offset = parse_rfc3339(format_rfc3339_offset(t));
    ASSERT_TRUE(offset.has_value()) << format_rfc3339_offset(t);
    EXPECT_EQ(*offset, t);
  }
}

TEST(CurrentTime, AgreesWithTheSystemClock) {
  // The order of the readings matters: utc_now must fall between the two millisecond readings for
  // the bounds below to hold.
  const int64_t before = unix_millis_now();
  const UtcDateTime now = utc_now();
  const int64_t after = unix_millis_now();
  const int64_t seconds = unix_seconds_now();
  EXPECT_LE(before, unix_millis(now));
  EXPECT_GE(after, unix_millis(now));
  EXPECT_GE(seconds, before / 1000);
  // The seconds are read after the last millisecond reading, so the second may have turned in
  // between: 1,999 ms divides to 1 while the next call may already return 2.
  EXPECT_LE(seconds, after / 1000 + 1);
  EXPECT_GE(now.year, 2024);
  // The system clock does not count leap seconds, so second 60, which the parser accepts in text,
  // is not expected here.
  EXPECT_LT(now.second, 60);
  EXPECT_LT(now.nanosecond, 1000000000u);
  // The text form reads back unchanged.
  auto again = parse_rfc3339(format_rfc3339_z(now));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, now);
}
