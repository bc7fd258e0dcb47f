#include "platform/http/timeout_turns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

namespace nta::http {
namespace {

using namespace std::chrono_literals;
using Clock = TimeoutTurns::Clock;

// Due together, they are ended a batch per slice in the order they came due; due apart, at
// once; a slice left behind is not filled later (no turn is given in the past or bunched).
TEST(TimeoutTurns, ABatchPerSliceInTheOrderTheyCameDue) {
  struct Case {
    const char* name;
    Clock::duration apart;  // between one coming due and the next
    int count;
    Clock::duration last_waits;  // the last one's wait past when it came due
  } cases[] = {
      {"OneBatch", 0ms, 4, 0ms},
      {"ThreeBatches", 0ms, 9, 10ms},
      {"ApartAtOnce", 3ms, 9, 0ms},
      // 1 ms apart, 4 a slice of 5 ms: 40 come due in 40 ms, ended over 46 ms.
      {"FasterThanTheSlices", 1ms, 40, 6ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeoutTurns turns(4, 5ms);
    const Clock::time_point t0 = Clock::now();
    Clock::time_point prev{};
    Clock::duration waited{};
    std::map<int64_t, int> per_slice;
    for (int i = 0; i < c.count; ++i) {
      const Clock::time_point due = t0 + i * c.apart;
      const Clock::time_point turn = turns.Turn(due);
      EXPECT_GE(turn, due);
      EXPECT_GE(turn, prev);
      prev = turn;
      waited = turn - due;
      ++per_slice[(turn - t0) / 5ms];
    }
    EXPECT_EQ(waited, c.last_waits);
    for (auto [slice, n] : per_slice) EXPECT_LE(n, 4) << "slice " << slice;
  }
}

}  // namespace
}  // namespace nta::http
