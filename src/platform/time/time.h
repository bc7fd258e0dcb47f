// An instant with nanoseconds, plus the UTC offset it was written with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nta::time {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

class Time {
 public:
  Time() = default;
  explicit Time(Nanos instant, int offset_seconds = 0) : instant_(instant), offset_(offset_seconds) {}

  static Time Now();
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixMilli(int64_t millis);

  Nanos Instant() const { return instant_; }
  int OffsetSeconds() const { return offset_; }
  bool IsZero() const { return instant_.time_since_epoch().count() == 0 && offset_ == 0; }

  Time UTC() const { return Time(instant_, 0); }
  Time WithOffset(int offset_seconds) const { return Time(instant_, offset_seconds); }
  Time Add(std::chrono::nanoseconds d) const { return Time(instant_ + d, offset_); }

  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixNano() const { return instant_.time_since_epoch().count(); }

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

  auto operator<=>(const Time& other) const { return instant_ <=> other.instant_; }
  bool operator==(const Time& other) const { return instant_ == other.instant_; }

 private:
  Nanos instant_{};
  int offset_ = 0;
};

}  // namespace nta::time
