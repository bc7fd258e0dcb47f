// Time texts, conversions and durations.
//   0: RFC 3339 texts through both parsers; what parses formats back to the same instant.
//   1: conversions of any 64-bit counts (seconds, nanoseconds, milliseconds, durations,
//      offsets): total, and what they give formats and parses back.
//   2: duration texts; what parses formats back to the same duration.
// fuzz-modules: platform_time platform_error platform_stack
#include <cstring>

#include "fuzz.h"
#include "platform/time/time.h"

namespace {

using nta::time::Duration;
using nta::time::Time;

int64_t Take(std::string_view& rest) {
  int64_t v = 0;
  size_t n = std::min<size_t>(8, rest.size());
  std::memcpy(&v, rest.data(), n);
  rest.remove_prefix(n);
  return v;
}

// Instants a text can hold: years 0000-9999 whatever the offset.
bool Writable(const Time& t) { return t.Unix() >= -62167219200 + 86400 && t.Unix() < 253402300800 - 86400; }

void RoundTrip(const Time& t) {
  for (const std::string& text : {t.FormatTrimmed(), t.FormatMillis(), t.FormatSeconds()}) {
    auto back = Time::Parse(text);
    NTA_FUZZ_CHECK(back.has_value(), text);
    NTA_FUZZ_CHECK(back->OffsetSeconds() == t.OffsetSeconds(), text);
    NTA_FUZZ_CHECK(back->Unix() == t.Unix(), text);
  }
  auto exact = Time::Parse(t.FormatTrimmed());
  NTA_FUZZ_CHECK(exact && *exact == t, t.FormatTrimmed());
  auto millis = Time::ParseMillis(t.FormatMillis());
  NTA_FUZZ_CHECK(millis && millis->Nanosecond() == t.Nanosecond() / 1000000 * 1000000, t.FormatMillis());
}

}  // namespace

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  auto [which, rest] = nta::fuzz::Select(data, size);
  switch (which % 3) {
    case 0: {
      for (bool millis : {false, true}) {
        auto t = millis ? Time::ParseMillis(rest) : Time::Parse(rest);
        if (!t) continue;
        NTA_FUZZ_CHECK(t->Nanosecond() >= 0 && t->Nanosecond() < 1000000000, rest);
        RoundTrip(*t);
      }
      break;
    }
    case 1: {
      const int64_t a = Take(rest), b = Take(rest), c = Take(rest);
      const int offset = static_cast<int>(c % (100 * 3600));
      for (const Time& t : {Time::FromUnix(a, b), Time::FromUnix(a), Time::FromUnixMilli(a),
                            Time::FromUnix(a, b).Add(Duration(c)), Time::FromUnixMilli(b).Add(Duration(a))}) {
        NTA_FUZZ_CHECK(t.Nanosecond() >= 0 && t.Nanosecond() < 1000000000);
        (void)t.UnixMilli();
        (void)t.UnixNano();
        (void)t.Sub(Time::FromUnix(b, c));
        const Time shown = t.WithOffset(offset / 60 * 60);
        (void)shown.Local().FormatTrimmed();
        if (Writable(t) && offset > -86400 && offset < 86400) RoundTrip(shown);
      }
      // Milliseconds that a Time can hold come back unchanged.
      NTA_FUZZ_CHECK(Time::FromUnixMilli(a).UnixMilli() == a);
      break;
    }
    default: {
      for (bool extended : {true, false}) {
        auto d = extended ? nta::time::ParseDuration(rest) : nta::time::ParseStandardDuration(rest);
        if (!d) continue;
        const std::string text = nta::time::FormatDuration(*d);
        auto back = nta::time::ParseStandardDuration(text);
        NTA_FUZZ_CHECK(back && *back == *d, text);
      }
    }
  }
  return 0;
}
