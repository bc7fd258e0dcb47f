// For tests of work that other threads finish: waits, bounded, for a condition to hold.
#pragma once

#include <chrono>
#include <thread>

namespace nta::task::testing {

// Whether `pred` holds within ten seconds; asked every millisecond or two.
template <typename Pred>
bool Soon(Pred pred, std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace nta::task::testing
