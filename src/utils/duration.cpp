/*
 * Turns a cron specification into the time left until its next activation. The shorter forms
 * delegate, one filling in the zone "Local" and the other the system clock's reading, to the form
 * taking an explicit instant, which loads the zone, parses the specification, asks the schedule
 * and subtracts.
 */
#include "utils/duration.h"

#include <fmt/format.h>

#include "platform/cron/cron.h"

namespace nta::utils {

Result<Duration> CalculateNapTimeTimezoneAt(std::string_view spec, std::string_view zone,
                                            std::chrono::sys_time<std::chrono::nanoseconds> now) {
  auto tz = cron::LoadZone(zone);
  NTA_TRY(tz);
  auto schedule = cron::ParseStandard(spec);
  NTA_TRY(schedule);
  auto next = (*schedule)->Next(now, *tz);
  if (!next)
    return Fail(fmt::format("cron specification \"{}\" has no activation within five years", spec));
  // Saturated: an activation clamped to the last Instant is farther from a `now` before
  // 1970 than a Duration holds.
  int64_t wait;
  if (__builtin_sub_overflow(next->time_since_epoch().count(), now.time_since_epoch().count(), &wait))
    return Duration::max();
  return Duration(wait);
}

Result<Duration> CalculateNapTimeTimezone(std::string_view spec, std::string_view zone) {
  // The cast gives nanoseconds whatever tick the platform's system clock uses.
  return CalculateNapTimeTimezoneAt(spec, zone, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                    std::chrono::system_clock::now()));
}

Result<Duration> CalculateNapTime(std::string_view spec) { return CalculateNapTimeTimezone(spec, "Local"); }

}  // namespace nta::utils
