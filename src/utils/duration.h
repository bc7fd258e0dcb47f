// Cron waits, and the duration notation (kept in platform/time) under the names callers use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/time/duration.h"

namespace nta::utils {

using time::Duration;
using time::FormatDuration;
using time::ParseDuration;
using time::ParseStandardDuration;

// The time from now until the next activation of the cron specification, now taken in
// the process's local zone. Fails when the specification does not parse, or when it
// has no activation within five years (such as "0 0 30 2 *").
Result<Duration> CalculateNapTime(std::string_view spec);

// The same with now taken in the named IANA zone ("" is UTC, "Local" the process's
// zone). An unknown zone fails before the specification is parsed.
Result<Duration> CalculateNapTimeTimezone(std::string_view spec, std::string_view zone);

// The same at a given instant (an injected clock for callers and tests).
Result<Duration> CalculateNapTimeTimezoneAt(std::string_view spec, std::string_view zone,
                                            std::chrono::sys_time<std::chrono::nanoseconds> now);

}  // namespace nta::utils
