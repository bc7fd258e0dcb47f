#include "platform/time/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace nta::time {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? kMin : kMax;
  return r;
}

// Days since 1970-01-01 of a proleptic Gregorian date of the four-digit years a text holds
// (H. Hinnant's algorithm), in unsigned arithmetic: counted from year -400 so that nothing
// is negative, which keeps parsing as fast as it was.
int64_t DaysFromYear0To9999(unsigned y, unsigned m, unsigned d) {
  y = y + 400 - (m <= 2);
  const unsigned era = y / 400;
  const unsigned yoe = y - era * 400;
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + doe - 719468 - 146097;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// The date of a count of days since 1970-01-01 (H. Hinnant's algorithm), in 64 bits so
// that any count of seconds has a date.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

enum class Fraction { fixed3, trimmed, none };

// a mod b for b > 0, in [0, b): the remainder never overflows where a floored quotient
// times b would (the last day before INT64_MIN seconds).
int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

std::string Format(int64_t sec, int32_t nsec, int offset, Fraction fraction) {
  // Day and second of the day of the instant, then moved by the offset: exact at both
  // ends of the 64-bit seconds, where the local second itself would not fit.
  const int64_t in_day = FloorMod(sec, kSecondsPerDay) + offset;
  const int64_t day = FloorDiv(sec, kSecondsPerDay) + FloorDiv(in_day, kSecondsPerDay);
  const auto since_midnight = static_cast<unsigned>(FloorMod(in_day, kSecondsPerDay));
  const Civil c = CivilFromDays(day);

  char buf[64];
  char* p = buf;
  if (c.year >= 0 && c.year <= 9999) {
    const auto y = static_cast<unsigned>(c.year);
    p = Put2(Put2(p, y / 100), y % 100);
  } else {
    p = fmt::format_to(p, "{:04}", c.year);
  }
  *p++ = '-';
  p = Put2(p, c.month);
  *p++ = '-';
  p = Put2(p, c.day);
  *p++ = 'T';
  p = Put2(p, since_midnight / 3600);
  *p++ = ':';
  p = Put2(p, since_midnight / 60 % 60);
  *p++ = ':';
  p = Put2(p, since_midnight % 60);
  if (fraction == Fraction::fixed3 || (fraction == Fraction::trimmed && nsec != 0)) {
    char digits[9];
    auto n = static_cast<uint32_t>(nsec);
    for (int i = 8; i >= 0; --i, n /= 10) digits[i] = static_cast<char>('0' + n % 10);
    int keep = 3;
    if (fraction == Fraction::trimmed) {
      keep = 9;
      while (digits[keep - 1] == '0') --keep;
    }
    *p++ = '.';
    for (int i = 0; i < keep; ++i) *p++ = digits[i];
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    const int64_t a = offset < 0 ? -static_cast<int64_t>(offset) : offset;
    const int64_t h = a / 3600;
    if (h < 100) p = Put2(p, static_cast<unsigned>(h));
    else p = fmt::format_to(p, "{}", h);
    *p++ = ':';
    p = Put2(p, static_cast<unsigned>(a / 60 % 60));
  }
  return std::string(buf, p);
}

// Inlined: called a dozen times per text, it is most of the parsing work.
[[gnu::always_inline]] inline bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

Result<Time> ParseImpl(std::string_view s, bool exactly_millis) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("parsing time \"{}\": {}", s, why));
  };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
    return bad("not RFC 3339");
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month)))
    return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0) return bad("missing fractional digits");
    if (exactly_millis && n != 3) return bad("expected exactly three fractional digits");
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  } else if (exactly_millis) {
    return bad("expected exactly three fractional digits");
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return bad("bad zone offset");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone");
  }
  if (pos != s.size()) return bad("extra text after time");
  const int64_t local = DaysFromYear0To9999(static_cast<unsigned>(year), static_cast<unsigned>(month),
                                            static_cast<unsigned>(day)) * kSecondsPerDay +
                        hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nanos).WithOffset(offset);
}

}  // namespace

int LocalOffset(int64_t unix_seconds) {
  const auto at = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::localtime_r(&at, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Time Time::Now() {
  std::timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec).Local();
}

// The instant `secs` + `carry` seconds + `nanos` (in [0, 1e9)), clamped to the first and
// the last instant a Time holds.
Time Time::Clamped(int64_t secs, int64_t carry, int64_t nanos) {
  Time t;
  if (__builtin_add_overflow(secs, carry, &t.sec_)) {
    t.sec_ = carry < 0 ? kMin : kMax;
    nanos = carry < 0 ? 0 : kNanosPerSecond - 1;
  }
  t.nsec_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::FromUnix(int64_t secs, int64_t nanos) {
  return Clamped(secs, FloorDiv(nanos, kNanosPerSecond), FloorMod(nanos, kNanosPerSecond));
}

Time Time::FromUnixMilli(int64_t millis) {
  return FromUnix(FloorDiv(millis, 1000), FloorMod(millis, 1000) * 1'000'000);
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  const int64_t nanos = nsec_ + FloorMod(ns, kNanosPerSecond);  // in [0, 2e9)
  Time t = *this;
  if (__builtin_add_overflow(sec_, FloorDiv(ns, kNanosPerSecond), &t.sec_))
    return Clamped(sec_, ns < 0 ? kMin : kMax, 0).WithOffset(offset_);
  t = Clamped(t.sec_, nanos / kNanosPerSecond, nanos % kNanosPerSecond);
  t.offset_ = offset_;
  return t;
}


namespace {

// sec * per + part (0 <= part < per), saturated; exact wherever the result fits, also
// where sec * per alone would not (the last second before INT64_MIN).
int64_t Scaled(int64_t sec, int64_t per, int64_t part) {
  int64_t whole;
  if (sec < 0) {
    // Negative seconds count from the next one down: (sec + 1) * per never overflows
    // where the sum fits, and part - per is negative.
    if (__builtin_mul_overflow(sec + 1, per, &whole)) return kMin;
    return SaturatingAdd(whole, part - per);
  }
  if (__builtin_mul_overflow(sec, per, &whole)) return kMax;
  return SaturatingAdd(whole, part);
}

}  // namespace

Duration Time::Sub(const Time& other) const {
  int64_t secs;
  if (__builtin_sub_overflow(sec_, other.sec_, &secs)) return Duration(sec_ < other.sec_ ? kMin : kMax);
  int64_t nanos = static_cast<int64_t>(nsec_) - other.nsec_;
  if (nanos < 0) {
    if (__builtin_sub_overflow(secs, 1, &secs)) return Duration(kMin);
    nanos += kNanosPerSecond;
  }
  return Duration(Scaled(secs, kNanosPerSecond, nanos));
}

int64_t Time::UnixMilli() const { return Scaled(sec_, 1000, nsec_ / 1'000'000); }

int64_t Time::UnixNano() const { return Scaled(sec_, kNanosPerSecond, nsec_); }

std::string Time::FormatMillis() const { return Format(sec_, nsec_, offset_, Fraction::fixed3); }
std::string Time::FormatTrimmed() const { return Format(sec_, nsec_, offset_, Fraction::trimmed); }
std::string Time::FormatSeconds() const { return Format(sec_, nsec_, offset_, Fraction::none); }

Result<Time> Time::Parse(std::string_view text) { return ParseImpl(text, false); }
Result<Time> Time::ParseMillis(std::string_view text) { return ParseImpl(text, true); }

}  // namespace nta::time
