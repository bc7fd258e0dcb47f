// Cron expressions and the scheduler's wait, in a handful of zones and at any instant
// the clock type holds: parsing ends with a schedule or an error, and a wait is never
// negative (its activation never lies before now).
//   input: [zone selector][8 bytes: now in nanoseconds][cron expression text]
// fuzz-modules: utils platform_cron platform_time platform_text platform_error platform_stack
#include <array>
#include <cstring>

#include "fuzz.h"
#include "platform/cron/cron.h"
#include "utils/duration.h"

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  static const std::array<const char*, 8> kZones = {"",           "UTC",          "Europe/Paris",        "America/New_York",
                                                    "Asia/Kolkata", "Pacific/Chatham", "Australia/Lord_Howe", "Local"};
  if (size < 9) return 0;
  const char* zone = kZones[data[0] % kZones.size()];
  int64_t ns;
  std::memcpy(&ns, data + 1, 8);
  const std::string_view spec = nta::fuzz::Text(data + 9, size - 9);
  const nta::cron::Instant now{std::chrono::nanoseconds(ns)};
  auto schedule = nta::cron::ParseStandard(spec);
  auto loaded = nta::cron::LoadZone(zone);
  NTA_FUZZ_CHECK(loaded.has_value(), zone);
  if (schedule) {
    auto next = (*schedule)->Next(now, *loaded);
    if (next) NTA_FUZZ_CHECK(*next > now || *next == nta::cron::Instant::max(), spec);
  }
  auto wait = nta::utils::CalculateNapTimeTimezoneAt(spec, zone, now);
  if (!schedule) NTA_FUZZ_CHECK(!wait, spec);
  // Only an activation saturated at the clock's last instant may be reached at once.
  if (wait) NTA_FUZZ_CHECK(*wait > nta::utils::Duration::zero() || now == nta::cron::Instant::max(), spec);
  return 0;
}
