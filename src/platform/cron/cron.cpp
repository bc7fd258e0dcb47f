/*
 * Turns cron text into a schedule and computes the next activation after a given instant.
 * ParseStandard takes off an optional zone prefix, hands "@" words to ParseDescriptor and sends
 * five-field text through ParseField and ParseRange, which build one 64-bit set per field.
 * SpecSchedule then searches forward in time against those sets, on the local clock of its own
 * zone or the caller's, while ConstantDelaySchedule only adds its interval. In a set, bit n stands
 * for the field value n.
 */
#include "platform/cron/cron.h"

#include <date/date.h>
#include <date/tz.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/time/duration.h"

namespace nta::cron {

namespace {

using namespace std::chrono;
using Seconds = sys_seconds;
using LocalSeconds = date::local_seconds;
using LocalDays = date::local_days;

// Marks a field written as a star. The largest field value is 59, so bit 63 never collides with
// one; DayMatches reads it.
constexpr uint64_t kStarBit = uint64_t{1} << 63;

// Inclusive limits of one field, with the names accepted in place of numbers, or null where only
// numbers are.
struct Bounds {
  int min, max;
  const std::vector<std::pair<std::string_view, int>>* names;
};

const std::vector<std::pair<std::string_view, int>> kMonthNames = {
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6},
    {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
const std::vector<std::pair<std::string_view, int>> kDayNames = {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3},
                                                                 {"thu", 4}, {"fri", 5}, {"sat", 6}};

const Bounds kMinutes{0, 59, nullptr};
const Bounds kHours{0, 23, nullptr};
const Bounds kDom{1, 31, nullptr};
const Bounds kMonths{1, 12, &kMonthNames};
// Sunday is 0, as in weekday::c_encoding(), which DayMatches compares against. A 7 is rejected as
// above the maximum.
const Bounds kDow{0, 6, &kDayNames};

// Keeps empty pieces, so "1,,2" gives three and the empty one later fails to parse as a number.
// There is at least one piece even for empty input, which lets ParseRange index the first without
// a check. The pieces are views into the input.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Unlike Split, treats a run of whitespace as one separator and yields no empty pieces.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<int> ParseInt(std::string_view expr) {
  std::string_view d = expr;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return Fail(fmt::format("failed to parse int from {}: strconv.Atoi: parsing \"{}\": invalid syntax", expr, expr));
  int64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9')
      return Fail(fmt::format("failed to parse int from {}: strconv.Atoi: parsing \"{}\": invalid syntax", expr, expr));
    v = v * 10 + (c - '0');
    // Tested after each digit, so v is at most 2147483647 before the next multiplication and the
    // 64-bit value cannot overflow.
    if (v > std::numeric_limits<int32_t>::max())
      return Fail(fmt::format("failed to parse int from {}: strconv.Atoi: parsing \"{}\": value out of range", expr, expr));
  }
  int n = static_cast<int>(neg ? -v : v);
  if (n < 0) return Fail(fmt::format("negative number ({}) not allowed: {}", n, expr));
  return n;
}

// Names match whole and in any case: "MON" is 1, while "monday" falls through to ParseInt and
// fails.
Result<int> ParseIntOrName(std::string_view expr, const Bounds& r) {
  if (r.names) {
    std::string lower;
    for (char c : expr) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [name, value] : *r.names)
      if (name == lower) return value;
  }
  return ParseInt(expr);
}

// The step must be positive, or the loop would not advance. Bits(0, 59, 15) sets bits 0, 15, 30
// and 45.
uint64_t Bits(int min, int max, int step) {
  uint64_t bits = 0;
  for (int i = min; i <= max; i += step) bits |= uint64_t{1} << i;
  return bits;
}

// Parses one list item: a star or question mark, a value or a range, each with an optional step.
// For minutes, "10-30/10" gives 10, 20 and 30, and "5/20" runs on to the maximum and gives 5, 25
// and 45.
Result<uint64_t> ParseRange(std::string_view expr, const Bounds& r) {
  auto range_and_step = Split(expr, '/');
  auto low_and_high = Split(range_and_step[0], '-');
  bool single = low_and_high.size() == 1;
  int start, end, step = 1;
  uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    start = r.min;
    end = r.max;
    extra = kStarBit;
  } else {
    auto s = ParseIntOrName(low_and_high[0], r);
    NTA_TRY(s);
    start = *s;
    if (low_and_high.size() == 1) {
      end = start;
    } else if (low_and_high.size() == 2) {
      auto e = ParseIntOrName(low_and_high[1], r);
      NTA_TRY(e);
      end = *e;
    } else {
      return Fail(fmt::format("too many hyphens: {}", expr));
    }
  }
  if (range_and_step.size() == 2) {
    auto st = ParseInt(range_and_step[1]);
    NTA_TRY(st);
    step = *st;
    // "N/step" means "N-max/step".
    if (single) end = r.max;
    if (step > 1) extra = 0;
  } else if (range_and_step.size() > 2) {
    return Fail(fmt::format("too many slashes: {}", expr));
  }
  // These checks must come before Bits, whose shifts need values below 64 and whose loop needs a
  // step other than zero.
  if (start < r.min) return Fail(fmt::format("beginning of range ({}) below minimum ({}): {}", start, r.min, expr));
  if (end > r.max) return Fail(fmt::format("end of range ({}) above maximum ({}): {}", end, r.max, expr));
  if (start > end) return Fail(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr));
  if (step == 0) return Fail(fmt::format("step of range should be a positive number: {}", expr));
  return Bits(start, end, step) | extra;
}

// The union of the list's items. One plain star among them marks the whole field as a star.
Result<uint64_t> ParseField(std::string_view field, const Bounds& r) {
  uint64_t bits = 0;
  for (auto expr : Split(field, ',')) {
    auto b = ParseRange(expr, r);
    NTA_TRY(b);
    bits |= *b;
  }
  return bits;
}

// Local clock fields of an instant in a zone.
struct Local {
  int year;
  unsigned month, day, hour, minute, second, weekday;
};

// A zone without a tz is UTC, whose local clock equals system time.
LocalSeconds ToLocal(Seconds t, const Zone& z) {
  if (!z.tz()) return LocalSeconds(t.time_since_epoch());
  return z.tz()->to_local(t);
}

Local LocalFields(Seconds t, const Zone& z) {
  LocalSeconds lt = ToLocal(t, z);
  // Rounds down rather than towards zero, so instants before 1970 fall on the right day.
  auto ld = date::floor<days>(lt);
  date::year_month_day ymd{ld};
  date::hh_mm_ss hms{lt - ld};
  date::weekday wd{ld};
  return Local{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(hms.hours().count()),
               unsigned(hms.minutes().count()), unsigned(hms.seconds().count()), wd.c_encoding()};
}

// The instant of a local clock time, with month and day overflow normalised. A clock
// time skipped by a transition takes the offset in effect before it; a repeated one
// the earlier instant.
Seconds MakeDate(int year, int month, int day, int hour, int minute, int second, const Zone& z) {
  // Month 13 becomes January of the next year, and month 0 becomes December of the year before.
  int m0 = month - 1;
  year += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  // The day is counted on from the first of the month, so 32 January comes out as 1 February.
  LocalDays ld = LocalDays(date::year{year} / date::month{unsigned(m0 + 1)} / date::day{1}) + days(day - 1);
  LocalSeconds lt = ld + hours(hour) + minutes(minute) + seconds(second);
  if (!z.tz()) return Seconds(lt.time_since_epoch());
  auto info = z.tz()->get_info(lt);
  return Seconds(lt.time_since_epoch() - info.first.offset);
}

// An activation as an Instant; one past what an Instant holds (year 2262) is its last
// value, so a wait for it is the longest one and never wraps into the past.
Instant ToInstant(Seconds t) {
  // Both limits are rounded inwards to whole seconds and compared as seconds, so the conversion to
  // the finer Instant is made only when the result fits.
  constexpr auto kLast = floor<seconds>(Instant::max()).time_since_epoch().count();
  constexpr auto kFirst = ceil<seconds>(Instant::min()).time_since_epoch().count();
  const auto s = t.time_since_epoch().count();
  if (s > kLast) return Instant::max();
  if (s < kFirst) return Instant::min();
  return Instant(t);
}

// Moves the calendar date and keeps the clock time, so one day across a clock change may last 23
// or 25 hours. Overflow carries on: 31 January plus one month lands in March.
Seconds AddDate(Seconds t, int months, int add_days, const Zone& z) {
  Local f = LocalFields(t, z);
  return MakeDate(f.year, int(f.month) + months, int(f.day) + add_days, int(f.hour), int(f.minute), int(f.second), z);
}

class SpecSchedule final : public Schedule {
 public:
  // Sets of allowed values, not the values themselves: second = 1 is bit 0, so the schedule fires
  // at second 0.
  uint64_t second = 1, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  std::optional<Zone> zone;  // the specification's own zone

  // With both day fields restricted, either may match: "0 0 13 * 5" fires on every 13th and on
  // every Friday. If one is a star, both must match, so "0 0 * * 5" fires on Fridays only.
  bool DayMatches(const Local& f) const {
    bool dom_match = (uint64_t{1} << f.day & dom) != 0;
    bool dow_match = (uint64_t{1} << f.weekday & dow) != 0;
    if ((dom & kStarBit) || (dow & kStarBit)) return dom_match && dow_match;
    return dom_match || dow_match;
  }

  // Tests the fields from month down to second and moves t by one unit of the first that fails. It
  // then starts again from the month, because a step can carry into any larger unit. The result is
  // later than now, even if now is itself an activation.
  std::optional<Instant> Next(Instant now, const Zone& now_zone) const override {
    const Zone& loc = zone ? *zone : now_zone;
    // Start at the next whole second.
    Seconds t = floor<seconds>(now) + seconds(1);
    // False while t still holds the smaller units of now. The first step clears them, and later
    // steps keep them cleared, so t is not truncated again.
    bool added = false;
    // Ends the search for a date that does not exist, such as 30 February, with nullopt.
    const int year_limit = LocalFields(t, loc).year + 5;
    // Each loop below moves t forward; the bound only guards against a zone whose
    // transitions would make the search stand still.
    for (int guard = 0; guard < 10'000'000; ++guard) {
      Local f = LocalFields(t, loc);
      if (f.year > year_limit) return std::nullopt;
      if (!(uint64_t{1} << f.month & month)) {
        if (!added) {
          added = true;
          // Going back to the first also keeps the month step from overflowing: from 31 January it
          // would jump over February.
          t = MakeDate(f.year, int(f.month), 1, 0, 0, 0, loc);
        }
        t = AddDate(t, 1, 0, loc);
        continue;  // re-checks from the year limit, as a wrap does
      }
      if (!DayMatches(f)) {
        if (!added) {
          added = true;
          t = MakeDate(f.year, int(f.month), int(f.day), 0, 0, 0, loc);
        }
        t = AddDate(t, 0, 1, loc);
        // A transition at midnight can move the clock off it; go back to midnight.
        Local g = LocalFields(t, loc);
        if (g.hour != 0) t += g.hour > 12 ? hours(24 - g.hour) : -hours(g.hour);
        continue;
      }
      if (!(uint64_t{1} << f.hour & hour)) {
        if (!added) {
          added = true;
          t = MakeDate(f.year, int(f.month), int(f.day), int(f.hour), 0, 0, loc);
        }
        // Adds elapsed time, not clock time, so t moves forward through a clock change. An hour
        // that the change skips is not visited: a 2:30 run is left out on a day whose clock jumps
        // from 2 to 3.
        t += hours(1);
        continue;
      }
      if (!(uint64_t{1} << f.minute & minute)) {
        if (!added) {
          added = true;
          t = floor<minutes>(t);
        }
        t += minutes(1);
        continue;
      }
      // For "* * * * *" at 10:02:17 the search starts at 10:02:18, where only the second fails,
      // and steps on to 10:03:00.
      if (!(uint64_t{1} << f.second & second)) {
        if (!added) {
          added = true;
          t = floor<seconds>(t);
        }
        t += seconds(1);
        continue;
      }
      return ToInstant(t);
    }
    return std::nullopt;
  }
};

class ConstantDelaySchedule final : public Schedule {
 public:
  // The delay must be a whole number of seconds and at least one, as ParseDescriptor makes it;
  // Next relies on both.
  explicit ConstantDelaySchedule(nanoseconds delay) : delay_(delay) {}
  // now + delay, on a whole second; saturated at the last Instant, so an interval that
  // reaches past it (such as "@every 2500000h") waits as long as it can and never runs.
  std::optional<Instant> Next(Instant now, const Zone&) const override {
    auto nanos = now.time_since_epoch().count() % 1'000'000'000;
    // The remainder is negative before 1970. Shifted into 0 to 999999999, it still measures from
    // the whole second below: 0.3 s before the epoch gives 0.7 s, and a 5 s delay then lands on
    // second 4.
    if (nanos < 0) nanos += 1'000'000'000;
    int64_t next;
    // delay_ is at least one second, so delay_ - nanos is positive.
    if (__builtin_add_overflow(now.time_since_epoch().count(), delay_.count() - nanos, &next)) return Instant::max();
    return Instant(nanoseconds(next));
  }

 private:
  nanoseconds delay_;
};

// The same set that a plain "*" parses to, star mark included.
uint64_t AllBits(const Bounds& r) { return Bits(r.min, r.max, 1) | kStarBit; }

// Starts from midnight on every day, and each word then narrows or widens the sets. Only "@every"
// returns the other kind of schedule, which takes no account of the zone.
Result<std::unique_ptr<Schedule>> ParseDescriptor(std::string_view d, std::optional<Zone> zone) {
  auto spec = std::make_unique<SpecSchedule>();
  spec->zone = zone;
  spec->second = 1;
  spec->minute = 1;
  spec->hour = 1;
  spec->dom = AllBits(kDom);
  spec->month = AllBits(kMonths);
  spec->dow = AllBits(kDow);
  if (d == "@yearly" || d == "@annually") {
    // Bit 1 is the value 1: the first day here, and January below.
    spec->dom = 1 << 1;
    spec->month = 1 << 1;
  } else if (d == "@monthly") {
    spec->dom = 1 << 1;
  } else if (d == "@weekly") {
    // Bit 0 is Sunday. The day of month keeps its star mark, so DayMatches requires the Sunday.
    spec->dow = 1 << 0;
  } else if (d == "@daily" || d == "@midnight") {
  } else if (d == "@hourly") {
    spec->hour = AllBits(kHours);
  } else if (d.starts_with("@every ")) {
    auto delay = time::ParseStandardDuration(d.substr(7));
    if (!delay) return Fail(fmt::format("failed to parse duration {}: {}", d, delay.error().Text()));
    nanoseconds v = *delay;
    // Zero, negative and sub-second intervals are raised to one second. Longer ones lose their
    // fraction, so 2.7 s becomes 2 s.
    if (v < seconds(1)) v = seconds(1);
    v -= v % seconds(1);
    return std::unique_ptr<Schedule>(std::make_unique<ConstantDelaySchedule>(v));
  } else {
    return Fail(fmt::format("unrecognized descriptor: {}", d));
  }
  return std::unique_ptr<Schedule>(std::move(spec));
}

}  // namespace

std::string Zone::Name() const { return tz_ ? std::string(tz_->name()) : "UTC"; }

// An empty name means UTC. The date library reports an unknown zone by throwing, which becomes an
// error here, except that "Local" falls back to UTC.
Result<Zone> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") {
    const char* env = std::getenv("TZ");
    // A TZ that is set but empty means UTC; only an unset one leads to the system's current zone.
    if (env != nullptr) {
      std::string_view tz = env;
      if (tz.starts_with(':')) tz.remove_prefix(1);
      if (tz.empty() || tz == "UTC") return Zone();
      if (auto z = LoadZone(tz); z) return z;
      return Zone();  // an unusable TZ falls back to UTC, as the C library does
    }
    try {
      return Zone::FromTZ(date::current_zone());
    } catch (const std::exception&) {
      return Zone();
    }
  }
  if (name.find("..") != std::string_view::npos || name.front() == '/' || name.front() == '\\')
    return Fail("time: invalid location name");
  try {
    return Zone::FromTZ(date::locate_zone(name));
  } catch (const std::exception&) {
    return Fail(fmt::format("unknown time zone {}", name));
  }
}

// The five fields are minute, hour, day of month, month and weekday. Any field that fails to parse
// fails the whole specification.
Result<std::unique_ptr<Schedule>> ParseStandard(std::string_view spec) {
  if (spec.empty()) return Fail("empty spec string");
  std::optional<Zone> zone;
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    size_t space = spec.find(' ');
    size_t eq = spec.find('=');
    if (space == std::string_view::npos) return Fail(fmt::format("missing fields after time zone: {}", spec));
    // From "TZ=Europe/Paris 0 6 * * *" this takes "Europe/Paris" and leaves "0 6 * * *" to parse.
    // That zone then overrides the one passed to Next.
    std::string_view name = spec.substr(eq + 1, space - eq - 1);
    auto z = LoadZone(name);
    if (!z) return Fail(fmt::format("provided bad location {}: {}", name, z.error().Text()));
    zone = *z;
    spec = TrimSpace(spec.substr(space));
  }
  if (spec.starts_with("@")) return ParseDescriptor(spec, zone);
  auto fields = Fields(spec);
  if (fields.size() != 5)
    return Fail(fmt::format("expected exactly 5 fields, found {}: {}", fields.size(), text::V(fields)));
  auto s = std::make_unique<SpecSchedule>();
  s->zone = zone;
  s->second = 1;
  const Bounds* bounds[] = {&kMinutes, &kHours, &kDom, &kMonths, &kDow};
  // Must stay in the same order as bounds and as the fields in the text, since one index walks all
  // three.
  uint64_t* targets[] = {&s->minute, &s->hour, &s->dom, &s->month, &s->dow};
  for (int i = 0; i < 5; ++i) {
    auto bits = ParseField(fields[i], *bounds[i]);
    NTA_TRY(bits);
    *targets[i] = *bits;
  }
  return std::unique_ptr<Schedule>(std::move(s));
}

}  // namespace nta::cron
