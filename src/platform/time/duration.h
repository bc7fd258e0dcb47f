// Durations in the common notation extended by days and weeks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nta::time {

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

}  // namespace nta::time
