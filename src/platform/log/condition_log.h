// A condition that can recur many times a second (accept failing for want of descriptors,
// the system refusing a thread): logged once when it starts, then with a count at most
// once a period while it lasts, and once when it ends. Never logs under its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "platform/sync/mutex.h"

namespace nta::log {

class ConditionLog {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the condition in every line ("http: accept failing").
  explicit ConditionLog(std::string what, std::chrono::milliseconds period = std::chrono::seconds(5),
                        Level level = Level::warn)
      : what_(std::move(what)), period_(period), level_(level) {}

  // One more occurrence; `detail` (the cause) is written with the first line and each count.
  void Hit(std::string_view detail, Clock::time_point now = Clock::now());
  // The condition was seen to be over (the next success): one line if it was on. Cheap
  // when it was not.
  void Clear(Clock::time_point now = Clock::now());

  bool Active() const { return active_.load(std::memory_order_relaxed); }

 private:
  const std::string what_;
  const std::chrono::milliseconds period_;
  const Level level_;
  std::atomic<bool> active_{false};
  sync::Mutex mu_;
  uint64_t since_line_ NTA_GUARDED_BY(mu_) = 0;  // occurrences since the last line
  uint64_t total_ NTA_GUARDED_BY(mu_) = 0;       // since the condition started
  Clock::time_point started_ NTA_GUARDED_BY(mu_);
  Clock::time_point last_line_ NTA_GUARDED_BY(mu_);
};

}  // namespace nta::log
