/*
 * Checks the Time class from text to instant and back. Most tests walk a table or a loop: a value
 * is built through Parse, FromUnix or FromUnixMilli, then read back through the accessors, the
 * formatters, Sub or the epoch counts and compared with literals worked out beforehand. One test
 * takes its expected text from the C library instead, and the last one sets the process zone
 * through a guard before asking for local times. ASSERT stands where later lines dereference the
 * result, EXPECT where the test can go on after a mismatch.
 */
#include "platform/time/time.h"
#include "platform/time/testing/zone_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

namespace nta::time {
namespace {

TEST(Time, FormatsAndParses) {
  auto t = Time::ParseMillis("2024-01-02T03:04:05.678Z");
  ASSERT_TRUE(t.has_value());
  // The fraction is not part of Unix(): the .678 is held apart as nanoseconds, so the count is
  // that of 03:04:05 exactly.
  EXPECT_EQ(t->Unix(), 1704164645);
  EXPECT_EQ(t->FormatMillis(), "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(t->FormatSeconds(), "2024-01-02T03:04:05Z");

  // The clock is written one hour ahead of UTC, so 03:04:05.600+01:00 is the instant
  // 02:04:05.600Z. Formatting keeps the written offset until UTC() replaces it, and trimming turns
  // .600 into .6.
  auto off = Time::ParseMillis("2024-01-02T03:04:05.600+01:00");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->FormatTrimmed(), "2024-01-02T03:04:05.6+01:00");
  EXPECT_EQ(off->UTC().FormatMillis(), "2024-01-02T02:04:05.600Z");
  EXPECT_EQ(Time::FromUnix(0).FormatTrimmed(), "1970-01-01T00:00:00Z");
}

TEST(Time, StrictMillisRefuses) {
  // In order: no fraction, one digit, four digits, no zone, month 13, 30 February, an offset
  // without its colon, and text that is no time at all.
  for (const char* bad : {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05.6Z", "2024-01-02T03:04:05.6789Z",
                          "2024-01-02T03:04:05.678", "2024-13-02T03:04:05.678Z", "2024-02-30T03:04:05.678Z",
                          "2024-01-02T03:04:05.678+0100", "x"}) {
    EXPECT_FALSE(Time::ParseMillis(bad).has_value()) << bad;
  }
  // The digit count is a rule of ParseMillis alone; Parse takes no fraction as well as all nine
  // digits.
  EXPECT_TRUE(Time::Parse("2024-01-02T03:04:05Z").has_value());
  EXPECT_TRUE(Time::Parse("2024-01-02T03:04:05.123456789-07:00").has_value());
}

// The edges of the range and of the old nanosecond type, in the order of their instants.
TEST(Time, BoundaryInstants) {
  constexpr int64_t kMax = INT64_MAX;
  constexpr int64_t kMin = INT64_MIN;
  // One row gives the text to parse and what must come out of it. The unix and nanos fields are
  // the instant in UTC, whereas millis, trimmed and seconds are written in the row's own offset.
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
    int offset;
    const char* millis;
    const char* trimmed;
    const char* seconds;
    const char* utc;  // FormatTrimmed of UTC()
    int64_t unix_milli, unix_nano;
    bool zero;
  };
  // The first row lies 14 hours before the zero value: -62135596800 - 50400 = -62135647200, so its
  // UTC form falls in year 0000, as the last row's falls in year 10000. The two 1677 rows straddle
  // the smallest nanosecond count: ...224192 is exactly INT64_MIN, and ...224191, one less,
  // saturates to it. Rows must stay in ascending order, because the loop compares neighbours.
  const Case cases[] = {
      {"0001-01-01T00:00:00+14:00", -62135647200, 0, 50400, "0001-01-01T00:00:00.000+14:00",
       "0001-01-01T00:00:00+14:00", "0001-01-01T00:00:00+14:00", "0000-12-31T10:00:00Z", -62135647200000, kMin, false},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z",
       "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800000, kMin, true},
      {"0001-01-01T14:00:00+14:00", Time::kZeroUnix, 0, 50400, "0001-01-01T14:00:00.000+14:00",
       "0001-01-01T14:00:00+14:00", "0001-01-01T14:00:00+14:00", "0001-01-01T00:00:00Z", -62135596800000, kMin, true},
      {"1677-09-21T00:12:43.145224191Z", -9223372037, 145224191, 0, "1677-09-21T00:12:43.145Z",
       "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224191Z", -9223372036855,
       kMin, false},
      {"1677-09-21T00:12:43.145224192Z", -9223372037, 145224192, 0, "1677-09-21T00:12:43.145Z",
       "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z", -9223372036855,
       kMin, false},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z",
       "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z", -1, -1000000, false},
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z",
       "1970-01-01T00:00:00Z", 0, 0, false},
      {"1970-01-01T00:00:00.5-14:00", 50400, 500000000, -50400, "1970-01-01T00:00:00.500-14:00",
       "1970-01-01T00:00:00.5-14:00", "1970-01-01T00:00:00-14:00", "1970-01-01T14:00:00.5Z", 50400500,
       50400500000000, false},
      {"2262-04-11T23:47:16.854775807Z", 9223372036, 854775807, 0, "2262-04-11T23:47:16.854Z",
       "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z", 9223372036854,
       kMax, false},
      {"2262-04-12T00:00:00Z", 9223372800, 0, 0, "2262-04-12T00:00:00.000Z", "2262-04-12T00:00:00Z",
       "2262-04-12T00:00:00Z", "2262-04-12T00:00:00Z", 9223372800000, kMax, false},
      {"2300-01-01T00:00:00.000Z", 10413792000, 0, 0, "2300-01-01T00:00:00.000Z", "2300-01-01T00:00:00Z",
       "2300-01-01T00:00:00Z", "2300-01-01T00:00:00Z", 10413792000000, kMax, false},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, "9999-12-31T23:59:59.999Z",
       "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999999Z", 253402300799999,
       kMax, false},
      {"9999-12-31T23:59:59.999999999-14:00", 253402351199, 999999999, -50400, "9999-12-31T23:59:59.999-14:00",
       "9999-12-31T23:59:59.999999999-14:00", "9999-12-31T23:59:59-14:00", "10000-01-01T13:59:59.999999999Z",
       253402351199999, kMax, false},
  };
  // Empty for the first row, which has no neighbour to be compared with.
  std::optional<Time> previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanosecond(), c.nanos);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
    EXPECT_EQ(t->FormatMillis(), c.millis);
    EXPECT_EQ(t->FormatTrimmed(), c.trimmed);
    EXPECT_EQ(t->FormatSeconds(), c.seconds);
    EXPECT_EQ(t->UTC().FormatTrimmed(), c.utc);
    // Milliseconds are floored, not cut towards zero: -9223372037 s and 145224191 ns give
    // -9223372037000 + 145 = -9223372036855.
    EXPECT_EQ(t->UnixMilli(), c.unix_milli);
    EXPECT_EQ(t->UnixNano(), c.unix_nano);
    EXPECT_EQ(t->IsZero(), c.zero);
    // FromUnix yields offset 0, yet this holds for rows with other offsets too, since equality
    // looks only at seconds and nanoseconds.
    EXPECT_EQ(*t, Time::FromUnix(c.unix, c.nanos));
    // The three-digit form reads back strictly to the same millisecond.
    auto strict = Time::ParseMillis(c.millis);
    ASSERT_TRUE(strict.has_value());
    EXPECT_EQ(strict->FormatMillis(), c.millis);
    if (previous) {
      // Ordered as the table; equal instants written in other offsets compare equal.
      const bool same = previous->Unix() == c.unix && previous->Nanosecond() == c.nanos;
      // The second and third rows are the equal pair: 00:00Z and 14:00+14:00 are both the zero
      // instant.
      EXPECT_EQ(*previous == *t, same);
      EXPECT_EQ(*previous < *t, !same);
      EXPECT_FALSE(*t < *previous);
      // Only the sign is checked, because neighbours such as year 1 and 1677 lie further apart
      // than a Duration reaches and their difference saturates.
      EXPECT_EQ(t->Sub(*previous) >= Duration::zero(), true);
      EXPECT_EQ(previous->Sub(*t) <= Duration::zero(), true);
    }
    previous = *t;
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().FormatTrimmed(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // IsZero needs both parts to match, so a single nanosecond past the zero value is enough to
  // leave it.
  EXPECT_FALSE(Time().Add(std::chrono::nanoseconds(1)).IsZero());
}

TEST(Time, AddAndSubOverTheWholeRange) {
  const Time first = *Time::Parse("0001-01-01T00:00:00Z");
  const Time last = *Time::Parse("9999-12-31T23:59:59.999999999Z");
  const Time epoch = Time::FromUnix(0);
  // Wider than a Duration: saturated, never wrapped.
  EXPECT_EQ(last.Sub(first), Duration::max());
  EXPECT_EQ(first.Sub(last), Duration::min());
  // Going back from the epoch borrows a second: the result is second -1 with 999999999
  // nanoseconds, which keeps the nanoseconds non-negative.
  EXPECT_EQ(epoch.Add(std::chrono::nanoseconds(-1)).FormatTrimmed(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(epoch.Add(std::chrono::nanoseconds(-1)).Sub(epoch), std::chrono::nanoseconds(-1));
  // The year 2300 lies past the last instant an int64 of nanoseconds since the epoch can hold, so
  // a day's step here cannot go through such a count.
  const Time t2300 = *Time::Parse("2300-01-01T00:00:00+05:30");
  const auto day = std::chrono::hours(24);
  EXPECT_EQ(t2300.Add(-day).FormatSeconds(), "2299-12-31T00:00:00+05:30");  // the offset stays
  EXPECT_EQ(t2300.Add(-day).Sub(t2300), -day);
  // Add is bounded by the 64-bit seconds, not by year 9999.
  EXPECT_EQ(last.Add(std::chrono::nanoseconds(1)).FormatTrimmed(), "10000-01-01T00:00:00Z");
  // INT64_MIN + INT64_MAX is -1, so the two steps must end one nanosecond before the start, with
  // nothing lost at the instant in between.
  EXPECT_EQ(first.Add(Duration::min()).Add(Duration::max()).Sub(first), std::chrono::nanoseconds(-1));
  // The ends of the seconds saturate.
  const Time top = Time::FromUnix(INT64_MAX, 999999999);
  EXPECT_EQ(top.Add(std::chrono::seconds(5)).Unix(), INT64_MAX);
  EXPECT_FALSE(top.FormatSeconds().empty());
  // Here even the difference in whole seconds exceeds an int64, so saturation has to be decided
  // before that subtraction could overflow.
  EXPECT_EQ(Time::FromUnix(INT64_MIN).Sub(top), Duration::min());
  EXPECT_EQ(Time::FromUnixMilli(-1).FormatMillis(), "1969-12-31T23:59:59.999Z");
  // Negative nanos borrow from the seconds: 5 s less 1 ns is second 4 with 999999999 ns.
  EXPECT_EQ(Time::FromUnix(5, -1).FormatTrimmed(), "1970-01-01T00:00:04.999999999Z");
}

// Both ends of the 64-bit seconds, in any offset: the day and the clock of the instant,
// moved by the offset, not saturated or wrapped.
TEST(Time, EndsOfTheSecondsFormatExactly) {
  // INT64_MIN falls at 08:29:52, which is 30592 seconds into its day, so the next midnight comes
  // 86400 - 30592 = 55808 seconds later. The second and third rows sit on either side of it.
  const struct {
    int64_t unix;
    int offset;
    const char* text;
  } cases[] = {
      {INT64_MIN, 0, "-292277022657-01-27T08:29:52Z"},
      {INT64_MIN + 55807, 0, "-292277022657-01-27T23:59:59Z"},  // the day begins before INT64_MIN
      {INT64_MIN + 55808, 0, "-292277022657-01-28T00:00:00Z"},
      {INT64_MIN, -3600, "-292277022657-01-27T07:29:52-01:00"},
      {INT64_MIN, 50400, "-292277022657-01-27T22:29:52+14:00"},
      {INT64_MAX, 0, "292277026596-12-04T15:30:07Z"},
      {INT64_MAX, 3600, "292277026596-12-04T16:30:07+01:00"},
      {INT64_MAX, -3600, "292277026596-12-04T14:30:07-01:00"},
  };
  for (const auto& c : cases) {
    // For INT64_MIN with -3600 and INT64_MAX with 3600, the sum of seconds and offset does not fit
    // an int64, so the formatter cannot simply add them.
    EXPECT_EQ(Time::FromUnix(c.unix).WithOffset(c.offset).FormatSeconds(), c.text) << c.unix << " " << c.offset;
  }
}

// Every count converts: the nanoseconds and milliseconds an int64 holds are instants, and
// what lies past the ends of the seconds is clamped to them.
TEST(Time, ConversionsAreTotal) {
  // Counts are split by flooring: INT64_MIN milliseconds become -9223372036854776 s plus 192 ms.
  // Clamping at the low end gives 0 nanoseconds and at the high end 999999999, the outermost
  // instants. The last row carries into INT64_MAX exactly and is not clamped.
  const struct {
    Time got;
    int64_t unix;
    int32_t nanos;
  } cases[] = {
      {Time::FromUnix(0, INT64_MIN), -9223372037, 145224192},
      {Time::FromUnix(0, INT64_MAX), 9223372036, 854775807},
      {Time::FromUnixMilli(INT64_MIN), -9223372036854776, 192000000},
      {Time::FromUnixMilli(INT64_MAX), 9223372036854775, 807000000},
      {Time::FromUnix(INT64_MIN, -1), INT64_MIN, 0},
      {Time::FromUnix(INT64_MIN, INT64_MIN), INT64_MIN, 0},
      {Time::FromUnix(INT64_MAX, 1000000000), INT64_MAX, 999999999},
      {Time::FromUnix(INT64_MIN).Add(Duration::min()), INT64_MIN, 0},
      {Time::FromUnix(INT64_MAX, 999999999).Add(std::chrono::nanoseconds(1)), INT64_MAX, 999999999},
      {Time::FromUnix(INT64_MAX - 1, 999999999).Add(std::chrono::nanoseconds(1)), INT64_MAX, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got.Unix(), cases[i].unix) << i;
    EXPECT_EQ(cases[i].got.Nanosecond(), cases[i].nanos) << i;
  }
  // Back to the same count, also in the last second before INT64_MIN, where the whole
  // seconds alone do not fit (found by fuzzing).
  for (int64_t n : {INT64_MIN, INT64_MIN + 17, INT64_MIN + 999999999, int64_t{-1}, INT64_MAX - 17, INT64_MAX}) {
    // For INT64_MIN the seconds part times 1000 is -9223372036854776000, below the int64 range;
    // only adding the 192 ms brings it back inside.
    EXPECT_EQ(Time::FromUnixMilli(n).UnixMilli(), n) << n;
    EXPECT_EQ(Time::FromUnix(0, n).UnixNano(), n) << n;
  }
  // Sub meets the same edge: -9223372037 s alone is too many nanoseconds, but with the 145224209
  // ns added the difference fits.
  EXPECT_EQ(Time::FromUnix(0, INT64_MIN + 17).Sub(Time::FromUnix(0)), Duration(INT64_MIN + 17));
  EXPECT_EQ(Time::FromUnix(INT64_MIN).UnixNano(), INT64_MIN);  // saturated
  EXPECT_EQ(Time::FromUnix(INT64_MAX).UnixMilli(), INT64_MAX);
  EXPECT_EQ(Time::FromUnixMilli(INT64_MIN).FormatMillis(), "-292275055-05-16T16:47:04.192Z");
}

// The Gregorian leap-year rule: every fourth year, but not centuries unless divisible by 400.
TEST(Time, LeapDays) {
  // 1900 and 2100 are the centuries without a leap day, 1600 and 2000 those with one. The plain
  // dates around them show that only the day is refused, not the year.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2000-02-29T00:00:00Z", true},  {"2024-02-29T00:00:00Z", true},  {"1600-02-29T12:00:00Z", true},
      {"1900-02-29T00:00:00Z", false}, {"2100-02-29T00:00:00Z", false}, {"2023-02-29T00:00:00Z", false},
      {"2000-02-30T00:00:00Z", false}, {"1900-02-28T23:59:59Z", true},  {"2100-03-01T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::Parse(c.text).has_value(), c.ok) << c.text;
  }
  // From 28 February to 1 March is one day in 2100 and two in 2000, so the day count follows the
  // same rule as the parser's check.
  EXPECT_EQ(Time::Parse("2100-03-01T00:00:00Z")->Sub(*Time::Parse("2100-02-28T00:00:00Z")), std::chrono::hours(24));
  EXPECT_EQ(Time::Parse("2000-03-01T00:00:00Z")->Sub(*Time::Parse("2000-02-28T00:00:00Z")), std::chrono::hours(48));
}

// Every instant of the range formats as the C library writes it and parses back, in any
// offset the parser accepts.
TEST(Time, AgreesWithTheCLibraryOverTheRange) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  // The upper bound is 9999-12-31T23:59:59Z.
  std::uniform_int_distribution<int64_t> secs(Time::kZeroUnix, 253402300799);
  std::uniform_int_distribution<int32_t> nanos(0, 999999999);
  // Offsets are drawn in whole minutes, up to 23:59 either way, because ±HH:MM has no room for
  // seconds.
  std::uniform_int_distribution<int> minutes(-(23 * 60 + 59), 23 * 60 + 59);
  for (int i = 0; i < 20000; ++i) {
    const int64_t s = secs(rng);
    // Every fourth value is a whole second and every third is in UTC, so the forms without a
    // fraction and with Z come up often; random draws would rarely give them.
    const int32_t ns = i % 4 == 0 ? 0 : nanos(rng);
    const int off = i % 3 == 0 ? 0 : minutes(rng) * 60;
    const Time t = Time::FromUnix(s, ns).WithOffset(off);
    // The offset is added first and gmtime_r then splits the sum, which gives the local clock
    // without consulting the process zone.
    std::time_t local = static_cast<std::time_t>(s + off);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&local, &tm), nullptr);
    char want[64];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string zone = "Z";
    if (off != 0) {
      // The sign is written separately, so the division works on a positive number: -19800 gives 5
      // and 330 % 60 = 30, hence -05:30.
      const int a = off < 0 ? -off : off;
      char z[16];
      std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
      zone = z;
    }
    char frac[16];
    // Integer division cuts the digits off, as FormatMillis must: 999999999 ns is .999 and never
    // rounds up into the next second.
    std::snprintf(frac, sizeof frac, ".%03d", ns / 1000000);
    // The RFC form has at least four year digits; strftime may write fewer.
    std::string date = want;
    // A year written as 987 has its dash at index 3, so one zero is put in front.
    if (size_t dash = date.find('-'); dash < 4) date.insert(0, 4 - dash, '0');
    ASSERT_EQ(t.FormatSeconds(), date + zone) << s << " " << off;
    ASSERT_EQ(t.FormatMillis(), date + frac + zone) << s << " " << off;
    // The trimmed form drops only zeros, so the round trip can demand the exact nanoseconds; the
    // three-digit form would lose them.
    auto back = Time::Parse(t.FormatTrimmed());
    ASSERT_TRUE(back.has_value()) << t.FormatTrimmed();
    ASSERT_EQ(back->Unix(), s);
    ASSERT_EQ(back->Nanosecond(), ns);
    ASSERT_EQ(back->OffsetSeconds(), off);
    // Turns the broken-down time back into seconds, confirming that the reference text stood for
    // the same instant.
    ASSERT_EQ(::timegm(&tm) - off, s);
  }
}

using ::nta::time::testing::ZoneGuard;

TEST(Time, NowAndLocalInTheProcessZone) {
  {
    // Each guard has its own block, so it is destroyed before the next zone is set.
    ZoneGuard zone("Asia/Kolkata");
    EXPECT_EQ(Time::Now().OffsetSeconds(), 19800);
    EXPECT_EQ(Time::FromUnix(0).Local().FormatSeconds(), "1970-01-01T05:30:00+05:30");
    // The offset is looked up from 64-bit seconds, so it also works for an instant beyond the
    // nanosecond range.
    EXPECT_EQ(Time::Parse("2300-01-01T00:00:00Z")->Local().FormatSeconds(), "2300-01-01T05:30:00+05:30");
  }
  {
    ZoneGuard zone("Europe/Berlin");
    // One zone, two offsets: +02:00 in July and +01:00 in January. Local() must therefore ask for
    // the offset at the instant itself, not the one in force now.
    EXPECT_EQ(Time::FromUnix(1719889445).Local().FormatSeconds(), "2024-07-02T05:04:05+02:00");
    EXPECT_EQ(Time::FromUnix(1704164645).Local().FormatSeconds(), "2024-01-02T04:04:05+01:00");
  }
  {
    ZoneGuard zone("UTC");
    const Time now = Time::Now();
    EXPECT_EQ(now.OffsetSeconds(), 0);
    // Only a lower bound can be checked for the current time, and it relies on the machine's clock
    // being set past the start of 2024.
    EXPECT_GT(now, *Time::Parse("2024-01-01T00:00:00Z"));
  }
}

}  // namespace
}  // namespace nta::time
