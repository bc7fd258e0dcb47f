// Cron specifications: the standard five fields (minute, hour, day of month, month,
// day of week) with lists, ranges, steps, "*", "?" and month/weekday names; the
// descriptors @yearly/@annually, @monthly, @weekly, @daily/@midnight, @hourly and
// "@every <duration>"; and a leading "CRON_TZ=<zone>" or "TZ=<zone>". When both day
// fields are restricted a day matching either counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace date {
class time_zone;
}

namespace nta::cron {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// A time zone from the system tzdata, or UTC.
class Zone {
 public:
  Zone() = default;  // UTC
  static Zone FromTZ(const date::time_zone* tz) {
    Zone z;
    z.tz_ = tz;
    return z;
  }
  const date::time_zone* tz() const { return tz_; }
  std::string Name() const;

 private:
  const date::time_zone* tz_ = nullptr;
};

// "" and "UTC" give UTC, "Local" the process's zone (TZ, else /etc/localtime, else
// UTC); any other text is an IANA name. Unknown names fail with
// "unknown time zone <name>".
Result<Zone> LoadZone(std::string_view name);

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation after `now` (from the next whole second on), found in the
  // schedule's own zone when the specification named one, else in `now_zone`. nullopt
  // when there is none within five years.
  virtual std::optional<Instant> Next(Instant now, const Zone& now_zone) const = 0;
};

// Parses a specification as the standard five-field parser with descriptors does.
Result<std::unique_ptr<Schedule>> ParseStandard(std::string_view spec);

}  // namespace nta::cron
