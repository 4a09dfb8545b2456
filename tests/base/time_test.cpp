/*
 * Checks the two written forms of a Timestamp, ending in Z for JSON and in +00:00 for storage, and
 * the parsers that read them back. Formatting and parsing are tested as inverses, and the direct
 * stored-to-JSON conversion is held against parsing followed by formatting. Stored text that is no
 * time reads as now, so those tests bracket the result between two clock readings.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace varno {
namespace {

using namespace std::chrono;

// Builds the expected UTC times from calendar fields without going through the parser under test.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// The shortest of three, six or nine digits that loses nothing is expected: 250'000'000 ns gives
// .250, 123'456'000 gives .123456, and 123'456'700 needs all nine. The 1969 row lies one
// nanosecond before the epoch, a count of -1, where rounding toward zero would give the wrong
// second.
TEST(TimeFormat, FractionHasThreeSixOrNineDigitsAndOnlyWhenNotZero) {
  struct Case {
    Timestamp t;
    const char* json;
    const char* stored;
  } cases[] = {
      {at(2026, 1, 5, 10, 0, 0), "2026-01-05T10:00:00Z", "2026-01-05T10:00:00+00:00"},
      {at(2026, 1, 5, 10, 0, 0, 250'000'000), "2026-01-05T10:00:00.250Z", "2026-01-05T10:00:00.250+00:00"},
      {at(2026, 1, 5, 10, 0, 0, 123'456'000), "2026-01-05T10:00:00.123456Z",
       "2026-01-05T10:00:00.123456+00:00"},
      {at(2026, 3, 1, 9, 15, 7, 123'456'700), "2026-03-01T09:15:07.123456700Z",
       "2026-03-01T09:15:07.123456700+00:00"},
      {at(1999, 12, 31, 23, 59, 59, 1), "1999-12-31T23:59:59.000000001Z",
       "1999-12-31T23:59:59.000000001+00:00"},
      {at(1969, 12, 31, 23, 59, 59, 999'999'999), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999999+00:00"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {at(2026, 1, 5, 10, 0, 0, 1'000), "2026-01-05T10:00:00.000001Z", "2026-01-05T10:00:00.000001+00:00"},
      {at(2026, 1, 5, 10, 0, 1), "2026-01-05T10:00:01Z", "2026-01-05T10:00:01+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_json_time(c.t), c.json);
    EXPECT_EQ(format_stored_time(c.t), c.stored);
    EXPECT_EQ(parse_rfc3339(c.stored), c.t) << c.stored;
    EXPECT_EQ(parse_rfc3339(c.json), c.t) << c.json;
    // The text already in the string must survive, as the function appends.
    std::string out = "at ";
    append_json_time(out, c.t);
    EXPECT_EQ(out, std::string("at ") + c.json);
  }
}

// The text-to-text road of stored times gives what the parse-and-format road gives, for the program's
// own forms and for every other text (which takes the long way).
TEST(TimeFormat, StoredTextConvertsToTheJsonFormAsParsingAndFormattingWould) {
  // The first group has the program's own form, including dates near both ends of the nanosecond
  // range. Each later row departs from it in one way, such as .120000, where three digits would
  // do.
  for (const char* text :
       {"2026-01-05T10:00:00+00:00", "2026-01-05T10:00:00.250+00:00", "2026-01-05T10:00:00.123456+00:00",
        "2026-03-01T09:15:07.123456700+00:00", "1678-01-01T00:00:00.000000001+00:00",
        "2261-12-31T23:59:59.999999999+00:00", "2024-02-29T12:00:00+00:00",
        // not the program's own form: a zero or over-long fraction, a leap second, another offset,
        // other separators
        "2026-01-05T10:00:00.000+00:00", "2026-01-05T10:00:00.120000+00:00", "2026-01-05T10:00:00.5+00:00",
        "2026-01-05T10:00:00.123456000+00:00", "2026-12-31T23:59:60+00:00", "2026-01-05T12:00:00+02:00",
        "2026-01-05 10:00:00+00:00", "2026-01-05t10:00:00+00:00", "2026-01-05T10:00:00Z",
        "2026-01-05T10:00:00-00:00"}) {
    std::string out;
    append_json_time_of_stored(out, text);
    EXPECT_EQ(out, format_json_time(parse_stored_time(text))) << text;
  }
  // Years beyond what the nanosecond clock holds are no time: both roads read them as now.
  for (const char* text :
       {"0000-01-01T00:00:00.000000001+00:00", "9999-12-31T23:59:59+00:00", "2262-06-01T00:00:00+00:00"}) {
    const auto before = now_utc();
    std::string out;
    append_json_time_of_stored(out, text);
    const auto read = parse_rfc3339(out);
    ASSERT_TRUE(read.has_value()) << text << " gave " << out;
    // The time went through text, which may carry microseconds alone, so the lower bound is cut to
    // match: a reading ending in .123456789 is compared as .123456.
    EXPECT_GE(*read, std::chrono::floor<std::chrono::microseconds>(before)) << text;
    EXPECT_LE(*read, now_utc()) << text;
  }
}

TEST(TimeParse, AcceptsAnyRfc3339FormAndConvertsToUtc) {
  EXPECT_EQ(parse_rfc3339("2026-03-01 09:15:07Z"), at(2026, 3, 1, 9, 15, 7));
  EXPECT_EQ(parse_rfc3339("2026-03-01t09:15:07z"), at(2026, 3, 1, 9, 15, 7));
  EXPECT_EQ(parse_rfc3339("2026-03-01T11:15:07+02:00"), at(2026, 3, 1, 9, 15, 7));
  // An offset is subtracted to reach UTC, so 00:15:07 at -01:30 becomes 01:45:07.
  EXPECT_EQ(parse_rfc3339("2026-03-01T00:15:07-01:30"), at(2026, 3, 1, 1, 45, 7));
  EXPECT_EQ(parse_rfc3339("2026-03-01T09:15:07.5Z"), at(2026, 3, 1, 9, 15, 7, 500'000'000));
  // The clock has no room for a tenth fraction digit; it is accepted and left out.
  EXPECT_EQ(parse_rfc3339("2026-03-01T09:15:07.1234567891Z"), at(2026, 3, 1, 9, 15, 7, 123'456'789));
}

TEST(TimeParse, RefusesWhatIsNoTime) {
  // The rows cover a missing time or offset, a day and a month the calendar lacks, hour 24, a dot
  // without digits, an offset without its colon, and trailing text. Signed 64-bit nanoseconds
  // around 1970 reach from 1677 to 2262, which excludes the last two.
  for (const char* bad : {"", "not a time", "2026-03-01", "2026-03-01T09:15:07", "2026-02-30T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T09:15:07.Z",
                          "2026-03-01T09:15:07+0200", "2026-03-01T09:15:07Z trailing",
                          // beyond the clock's range: these would wrap around to other dates
                          "2999-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(TimeParse, StoredTextThatDoesNotParseReadsAsNow) {
  auto before = now_utc();
  auto t = parse_stored_time("garbage");
  EXPECT_GE(t, before);
  EXPECT_LE(t, now_utc());
}

}  // namespace
}  // namespace varno
