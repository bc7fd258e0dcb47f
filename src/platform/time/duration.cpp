/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Both public parsers go
 * through Parse and differ only in whether days and weeks are accepted. Parse strips the sign,
 * adds up number-and-unit pairs with a range check at each step, and applies the sign last.
 * FormatDuration works the other way, peeling off the fraction first and then seconds, minutes and
 * hours.
 */
#include "platform/time/duration.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace nta::time {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds in one unit. No unit has length 0, so 0 serves as the mark of an unknown one.
int64_t UnitLength(std::string_view u, bool extended) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * int64_t{1000000000};
  if (u == "h") return 3600 * int64_t{1000000000};
  if (extended && u == "d") return 86400 * int64_t{1000000000};
  if (extended && u == "w") return 7 * 86400 * int64_t{1000000000};
  return 0;
}

Result<Duration> Parse(std::string_view orig, bool extended) {
  // Quotes `orig`, because `s` shrinks as the text is consumed.
  auto invalid = [&] { return Fail(fmt::format("time: invalid duration \"{}\"", orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit; with the sign already removed, "+0" and "-0" pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  int64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Integer part.
    int64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Keeps v * 10 in range; the digit added next can still overflow, hence the second check.
      if (v > kMax / 10) return invalid();
      if (__builtin_add_overflow(v * 10, s[i] - '0', &v)) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    int64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Once f is full, further digits are consumed but no longer counted: they cost precision,
        // not an error.
        if (overflow) continue;
        if (f > kMax / 10) {
          overflow = true;
          continue;
        }
        int64_t y;
        if (__builtin_add_overflow(f * 10, s[j] - '0', &y)) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows in step with f, so ".25" ends with f = 25 and scale = 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point suffice: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Fail(fmt::format("time: missing unit in duration \"{}\"", orig));
    // The unit reaches up to the next digit or point, so in "1h30m" the first is "h" and "30m"
    // remains.
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    int64_t unit = UnitLength(u, extended);
    if (unit == 0) return Fail(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", u, orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    // For "1.5h" f is 5 and scale 10, so the part is 5 * 360,000,000,000 ns, which is 30 minutes.
    if (f > 0) {
      // Below one unit, so it fits; the sum may not.
      const auto part = static_cast<int64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (__builtin_add_overflow(v, part, &v)) return invalid();
    }
    // Keeps total within 0 and kMax, so negating it at the end cannot overflow.
    if (total > kMax - v) return invalid();
    total += v;
  }
  return Duration(neg ? -total : total);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) { return Parse(text, true); }
Result<Duration> ParseStandardDuration(std::string_view text) { return Parse(text, false); }

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, since the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  auto frac = [](uint64_t v, int digits) {
    // v's last `digits` decimal digits as a fraction without trailing zeros.
    std::string s;
    bool print = false;
    for (int i = 0; i < digits; ++i) {
      int digit = static_cast<int>(v % 10);
      // Digits come from the right, so zeros are skipped until the first nonzero one. 1,500,000
      // with six digits gives ".5" and the rest 1, printed as "1.5ms".
      print = print || digit != 0;
      if (print) s.insert(s.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) s.insert(s.begin(), '.');
    return std::make_pair(s, v);
  };
  if (u < 1000000000) {
    // Below one second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    auto [f, rest] = frac(u, prec);
    out = std::to_string(rest) + f + unit;
  } else {
    auto [f, secs] = frac(u, 9);
    // Smaller units are written even when zero: 5400 s gives "0s", then "30m0s", then "1h30m0s".
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace nta::time
