// An instant with nanoseconds, plus the UTC offset it was written with.
//
// Seconds and nanoseconds are kept apart so that every RFC 3339 time (years 0001-9999)
// and any signed 64-bit count of seconds is one value; the zero value is
// 0001-01-01T00:00:00Z, and the Unix epoch is an ordinary instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/time/duration.h"

namespace nta::time {

// The process's UTC offset (TZ, else /etc/localtime) at the given Unix second; 0 when the
// zone cannot say. The one place that asks the C library about the local zone.
int LocalOffset(int64_t unix_seconds);

class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z, the zero value.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;

  // Now, in the process's local zone.
  static Time Now();
  // The instant `seconds` (plus `nanos`, any sign) after the epoch, in UTC. Instants past
  // either end of the 64-bit seconds are clamped to that end.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixMilli(int64_t millis);

  int64_t Unix() const { return sec_; }
  // 0..999999999: the nanoseconds past Unix().
  int32_t Nanosecond() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  Time UTC() const { return WithOffset(0); }
  Time WithOffset(int offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }
  // The same instant in the process's local zone.
  Time Local() const { return WithOffset(LocalOffset(sec_)); }

  // Clamped to the ends of the 64-bit seconds.
  Time Add(Duration d) const;
  // this - other, saturated to what a Duration holds (about ±292 years).
  Duration Sub(const Time& other) const;

  // For peers that count in milliseconds or nanoseconds since the epoch (floored);
  // instants beyond what an int64 holds saturate.
  int64_t UnixMilli() const;
  int64_t UnixNano() const;

  // 2024-01-02T03:04:05.678Z: exactly three fractional digits (upload times, ids, queue names).
  std::string FormatMillis() const;
  // 2024-01-02T03:04:05.6Z: fractional digits with trailing zeros trimmed, none when whole.
  std::string FormatTrimmed() const;
  // 2024-01-02T03:04:05Z: whole seconds.
  std::string FormatSeconds() const;

  // RFC 3339 with any number of fractional digits (or none), "Z" or ±HH:MM.
  static Result<Time> Parse(std::string_view text);
  // RFC 3339 with exactly three fractional digits, "Z" or ±HH:MM.
  static Result<Time> ParseMillis(std::string_view text);

  // Instants compare; the offsets they were written with do not.
  auto operator<=>(const Time& other) const {
    if (auto c = sec_ <=> other.sec_; c != 0) return c;
    return nsec_ <=> other.nsec_;
  }
  bool operator==(const Time& other) const { return sec_ == other.sec_ && nsec_ == other.nsec_; }

 private:
  static Time Clamped(int64_t secs, int64_t carry, int64_t nanos);

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace nta::time
