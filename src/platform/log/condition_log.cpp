/*
 * Thins a recurring condition to a few log lines. Hit and Clear update the shared counters and
 * build the text under mu_, then write it once the lock is released. A hit inside the period is
 * only counted and leaves the line empty.
 */
#include "platform/log/condition_log.h"

#include <fmt/format.h>

namespace nta::log {

namespace {
double Seconds(ConditionLog::Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

void ConditionLog::Hit(std::string_view detail, Clock::time_point now) {
  std::string line;
  {
    sync::MutexLock lock(mu_);
    ++total_;
    ++since_line_;
    if (!active_.load(std::memory_order_relaxed)) {
      active_.store(true, std::memory_order_relaxed);
      started_ = now;
      last_line_ = now;
      // The first hit has a line of its own, so the next count leaves it out; total_ still
      // includes it.
      since_line_ = 0;
      line = fmt::format("{}: {}", what_, detail);
    } else if (now - last_line_ >= period_) {
      line = fmt::format("{}: {} more times in the last {:.1f}s (last: {})", what_, since_line_,
                         Seconds(now - last_line_), detail);
      last_line_ = now;
      since_line_ = 0;
    }
  }
  if (!line.empty() && Enabled(level_)) Write(level_, __FILE__, __LINE__, __func__, line);
}

void ConditionLog::Clear(Clock::time_point now) {
  if (!active_.load(std::memory_order_relaxed)) return;
  std::string line;
  {
    sync::MutexLock lock(mu_);
    // Another thread may have ended the condition since the unlocked look; without this second
    // one, both would write the ending line.
    if (!active_.load(std::memory_order_relaxed)) return;
    active_.store(false, std::memory_order_relaxed);
    line = fmt::format("{}: over after {} times in {:.1f}s", what_, total_, Seconds(now - started_));
    total_ = 0;
    since_line_ = 0;
  }
  if (Enabled(level_)) Write(level_, __FILE__, __LINE__, __func__, line);
}

}  // namespace nta::log
