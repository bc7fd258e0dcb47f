/*
 * Checks the duration notation in both directions and the cron waits built on it. Most tests loop
 * over a table of inputs and expected results, so a new case is usually one more row. The cron
 * tests mostly pass a fixed instant built by At, which keeps their waits exact; the last one reads
 * the real clock and can therefore check only bounds.
 */
#include "utils/duration.h"

#include <gtest/gtest.h>

namespace nta::utils {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Values) {
  // The rows near the limit pin the int64 nanosecond range: 15250w is 2562000h, just under the
  // maximum of about 2562047h. The two byte escapes are the UTF-8 micro sign and Greek mu, both
  // accepted for microseconds. Fraction digits finer than a nanosecond are dropped, as the last
  // row shows.
  const std::pair<std::string, Duration> cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"1h30m", 5400s},
      {"7d", 604800s},
      {"1w2d", 216h},
      {"1.5h", 5400s},
      {".5s", 500ms},
      {"-2d", -48h},
      {"1.5d", 36h},
      {"-2w", -336h},
      {"1.s", 1s},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {"15250w", std::chrono::hours(15250 * 168)},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"9223372036.854775807s", Duration(INT64_MAX)},
      {"0.000000001s", 1ns},
      {"1.0000000000000000000000001s", 1s},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseDuration(in);
    // Stops the test before the value of a failed result is read below.
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Text();
    EXPECT_EQ(got->count(), want.count()) << in;
  }
}

TEST(ParseDuration, Errors) {
  // Units are case-sensitive, a sign is accepted only at the front, and a number needs at least
  // one digit. 15251w is 2562168h, one week past the longest value that parses. The quoted input
  // appears in the message unescaped, as the last row shows.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"3y", R"(time: unknown unit "y" in duration "3y")"},
      {"1D", R"(time: unknown unit "D" in duration "1D")"},
      {"15251w", R"(time: invalid duration "15251w")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036.9s", R"(time: invalid duration "9223372036.9s")"},  // the fraction overflows
      {"5000000h5000000h", R"(time: invalid duration "5000000h5000000h")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"s", R"(time: invalid duration "s")"},
      {"1\"x", R"(time: unknown unit ""x" in duration "1"x")"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseDuration(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Text(), want);
  }
  // The common notation has no days.
  auto std_days = ParseStandardDuration("1d");
  ASSERT_FALSE(std_days.has_value());
  EXPECT_EQ(std_days.error().Text(), R"(time: unknown unit "d" in duration "1d")");
}

TEST(FormatDuration, CommonText) {
  // Hours are the largest unit written, so nine days come out as 216h0m0s and do not return to the
  // d or w they may have been parsed from. Below one second the text switches to a single smaller
  // unit with a fraction.
  const std::pair<Duration, std::string> cases[] = {
      {0ns, "0s"}, {5400s, "1h30m0s"}, {1500ms, "1.5s"}, {1500ns, "1.5\xC2\xB5s"}, {-2min, "-2m0s"},
      {7ns, "7ns"}, {216h, "216h0m0s"}, {1500us, "1.5ms"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatDuration(in), want);
}

// Reads the text as UTC. Each separator is consumed as one character, so the dash before the month
// is not taken for a minus sign. The stream state is not examined, so callers must pass the full
// date and time.
std::chrono::sys_time<std::chrono::nanoseconds> At(const char* rfc3339) {
  std::istringstream in(rfc3339);
  std::chrono::sys_seconds t;
  // Minimal parser for the fixed layout used below.
  int y, mo, d, h, mi, s;
  char sep;
  in >> y >> sep >> mo >> sep >> d >> sep >> h >> sep >> mi >> sep >> s;
  t = std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
      std::chrono::seconds(s);
  return t;
}

TEST(CalculateNapTime, WaitsWithInjectedClock) {
  struct Case {
    std::string spec, zone, now;
    Duration want;
  };
  // An activation must be later than now, so 07:00:00 exactly waits 24h. A TZ= or CRON_TZ= prefix
  // overrides the zone argument: 11:59:30 UTC is 06:59:30 in New York, hence 30s even with Paris
  // passed. When day of month and day of week are both restricted, either one matching is enough.
  // "@every" counts from now instead of aligning to the clock.
  const Case cases[] = {
      {"0 7 * * *", "", "2024-01-02T06:59:30", 30s},
      {"0 7 * * *", "", "2024-01-02T07:00:00", 24h},
      {"0 7 * * *", "UTC", "2024-01-02T06:00:00", 1h},
      {"0 7 * * *", "Europe/Paris", "2024-01-02T05:59:30", 30s},  // 06:59:30 in Paris
      {"CRON_TZ=America/New_York 0 7 * * *", "", "2024-01-02T11:59:30", 30s},
      {"TZ=America/New_York 0 7 * * *", "Europe/Paris", "2024-01-02T11:59:30", 30s},
      {"0 0 13 * 5", "", "2024-01-01T00:00:30", 4 * 24h - 30s},   // Friday the 5th comes first
      {"0 0 13 * *", "", "2024-01-01T00:00:30", 12 * 24h - 30s},  // the 13th
      {"0 0 * * fri", "", "2024-01-01T00:00:30", 4 * 24h - 30s},
      {"0 0 1 1 *", "", "2023-12-31T23:59:30", 30s},
      {"*/15 * * * *", "", "2024-01-02T06:59:30", 30s},
      {"5-10/5 9 * jan-mar mon-fri", "", "2024-01-02T09:05:00", 5min},
      {"@hourly", "", "2024-01-02T06:59:30", 30s},
      {"@daily", "", "2024-01-02T23:00:00", 1h},
      {"@every 90s", "", "2024-01-02T06:59:30", 90s},
      {"@every 1h30m", "", "2024-01-02T06:59:30", 90min},
      // 02:30 does not exist in Paris on 2024-03-31: the next one is on April 1st.
      {"30 2 * * *", "Europe/Paris", "2024-03-30T23:00:00", 25h + 30min},
  };
  for (const auto& c : cases) {
    auto got = CalculateNapTimeTimezoneAt(c.spec, c.zone, At(c.now.c_str()));
    ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.spec << " at " << c.now << " in '" << c.zone << "'";
  }
}

TEST(CalculateNapTime, FractionalNow) {
  auto now = At("2024-01-02T06:59:30") + std::chrono::milliseconds(250);
  auto got = CalculateNapTimeTimezoneAt("0 7 * * *", "", now);
  ASSERT_TRUE(got.has_value());
  // The fraction of now counts: 07:00:00 less 06:59:30.250 is 29.75s.
  EXPECT_EQ(*got, 29750ms);
}

TEST(CalculateNapTime, Errors) {
  // Only the first row parses and then finds no activation; the others fail in parsing. A single
  // value is treated as a range of itself, so 60 is reported as an end of range. Weekdays stop at
  // 6, so 7 is not another Sunday. "@every" takes the common notation, without days.
  const std::pair<std::string, std::string> cases[] = {
      {"0 0 30 2 *", R"(cron specification "0 0 30 2 *" has no activation within five years)"},
      {"0 7 * *", "expected exactly 5 fields, found 4: [0 7 * *]"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"* * * * 7", "end of range (7) above maximum (6): 7"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"x * * * *", "failed to parse int from x: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"@foo", "unrecognized descriptor: @foo"},
      {"@every 1d", "failed to parse duration @every 1d: time: unknown unit \"d\" in duration \"1d\""},
      {"", "empty spec string"},
      {"TZ=Bad/Zone 0 7 * * *", "provided bad location Bad/Zone: unknown time zone Bad/Zone"},
  };
  for (const auto& [spec, want] : cases) {
    auto got = CalculateNapTimeTimezoneAt(spec, "", At("2024-01-02T06:59:30"));
    ASSERT_FALSE(got.has_value()) << spec;
    EXPECT_EQ(got.error().Text(), want) << spec;
  }
}

// "@every" intervals up to the longest duration: an activation past the last instant the
// clock holds (year 2262) is that instant, so the wait never wraps into the past.
TEST(CalculateNapTime, LongIntervalsSaturateAtTheLastInstant) {
  using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
  const auto now = At("2024-01-02T06:59:30") + std::chrono::milliseconds(250);
  auto in_range = CalculateNapTimeTimezoneAt("@every 100000h", "", now);
  ASSERT_TRUE(in_range.has_value());
  // The activation falls on a whole second, so the 250ms already elapsed in the current one are
  // taken off the interval.
  EXPECT_EQ(*in_range, 100000h - 250ms);
  for (const char* spec : {"@every 2500000h", "@every 2562047h47m16s", "TZ=Asia/Tokyo @every 2562047h"}) {
    auto got = CalculateNapTimeTimezoneAt(spec, "", now);
    ASSERT_TRUE(got.has_value()) << spec << ": " << got.error().Text();
    // Adding the wait back to now cannot overflow, because the wait is exactly the distance to the
    // last instant.
    EXPECT_EQ(now + *got, Instant::max()) << spec;
  }
  // From before 1970 the same interval still ends within the clock's range.
  auto early = CalculateNapTimeTimezoneAt("@every 2500000h", "", At("1960-01-01T00:00:00"));
  ASSERT_TRUE(early.has_value());
  // 2500000h is about 285 years, so from 1960 it ends around 2245 and nothing is clamped.
  EXPECT_EQ(*early, 2500000h);
}

TEST(CalculateNapTime, UnknownZoneFailsBeforeParsing) {
  // Both arguments are bad, so the message shows which is checked first.
  auto got = CalculateNapTimeTimezoneAt("not a cron spec", "Mars/Olympus", At("2024-01-02T06:59:30"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "unknown time zone Mars/Olympus");
  // The specification here is valid, so the failure must come from the zone name.
  EXPECT_FALSE(CalculateNapTimeTimezone("0 7 * * *", "../etc/passwd").has_value());
}

TEST(CalculateNapTime, RealClockIsWithinADay) {
  for (const char* zone : {"", "Local", "Asia/Tokyo"}) {
    auto got = CalculateNapTimeTimezone("0 7 * * *", zone);
    ASSERT_TRUE(got.has_value()) << zone;
    EXPECT_GT(*got, 0s);
    // The bound is 25h because a day on which clocks go back lasts that long in a zone with
    // daylight saving.
    EXPECT_LE(*got, 25h);
  }
  EXPECT_TRUE(CalculateNapTime("@hourly").has_value());
}

}  // namespace
}  // namespace nta::utils
