// Bodies timing out together (a crowd that opened at once and went silent) are ended a batch
// per slice of their loop's time, in the order they came due, so that the loop serves other
// connections between the batches rather than writing thousands of 408s before its next
// read. Internal to the server.
#pragma once

#include <algorithm>
#include <chrono>

namespace nta::http {

class TimeoutTurns {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr unsigned kPerSlice = 64;
  static constexpr std::chrono::milliseconds kSlice{5};

  explicit TimeoutTurns(unsigned per_slice = kPerSlice, Clock::duration slice = kSlice)
      : per_slice_(per_slice), slice_(slice) {}

  // When a time-out that came due at `now` may be ended: `now`, or the start of a later slice
  // once the slices before it hold `per_slice` each. Asked once per time-out.
  Clock::time_point Turn(Clock::time_point now) {
    if (at_ + slice_ <= now) {
      at_ = now;
      taken_ = 0;
    }
    if (taken_ == per_slice_) {
      at_ += slice_;
      taken_ = 0;
    }
    ++taken_;
    return std::max(now, at_);
  }

 private:
  const unsigned per_slice_;
  const Clock::duration slice_;
  Clock::time_point at_;  // the slice being filled
  unsigned taken_ = 0;
};

}  // namespace nta::http
