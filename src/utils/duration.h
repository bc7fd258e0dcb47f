// Durations in the common notation extended by days and weeks, and cron waits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nta::utils {

using Duration = std::chrono::nanoseconds;

// An optional sign and one or more <number><unit> pairs ("1h30m", "1.5d", "-2w"); units
// ns, us, µs, μs, ms, s, m, h, d (24h) and w (7d), case-sensitive. Errors:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<Duration> ParseDuration(std::string_view text);

// The same without the d and w units (the common notation, as "@every" takes it).
Result<Duration> ParseStandardDuration(std::string_view text);

// The common text of a duration: "1h30m0s", "1.5s", "0s", "-2m0s".
std::string FormatDuration(Duration d);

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
