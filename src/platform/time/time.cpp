#include "platform/time/time.h"

#include <fmt/format.h>

namespace nta::time {
namespace {

using namespace std::chrono;

enum class Fraction { fixed3, trimmed, none };

std::string Format(const Time& t, Fraction fraction) {
  auto local = t.Instant() + seconds(t.OffsetSeconds());
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto since_midnight = local - day;
  auto h = duration_cast<hours>(since_midnight);
  auto m = duration_cast<minutes>(since_midnight - h);
  auto s = duration_cast<seconds>(since_midnight - h - m);
  int64_t ns = (since_midnight - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (fraction == Fraction::fixed3) {
    out += fmt::format(".{:03}", ns / 1000000);
  } else if (fraction == Fraction::trimmed && ns != 0) {
    std::string digits = fmt::format("{:09}", ns);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  int off = t.OffsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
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
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return bad("day out of range");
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
  auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
  return Time(local - seconds(offset), offset);
}

}  // namespace

Time Time::Now() { return Time(time_point_cast<nanoseconds>(system_clock::now()), 0); }

Time Time::FromUnix(int64_t secs, int64_t nanos) { return Time(Nanos(seconds(secs) + nanoseconds(nanos)), 0); }

Time Time::FromUnixMilli(int64_t millis) { return Time(Nanos(milliseconds(millis)), 0); }

int64_t Time::Unix() const { return floor<seconds>(instant_).time_since_epoch().count(); }
int64_t Time::UnixMilli() const { return floor<milliseconds>(instant_).time_since_epoch().count(); }

std::string Time::FormatMillis() const { return Format(*this, Fraction::fixed3); }
std::string Time::FormatTrimmed() const { return Format(*this, Fraction::trimmed); }
std::string Time::FormatSeconds() const { return Format(*this, Fraction::none); }

Result<Time> Time::Parse(std::string_view text) { return ParseImpl(text, false); }
Result<Time> Time::ParseMillis(std::string_view text) { return ParseImpl(text, true); }

}  // namespace nta::time
