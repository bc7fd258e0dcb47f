#include "platform/http/ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/listener.h"

namespace nta::http {
namespace {

using namespace std::chrono_literals;

struct Owner : SessionBase {
  void Close() override {}
  void CloseIfIdle() override {}
  asio::any_io_executor Executor() override { return {}; }
  const std::string& Remote() const override { return remote; }
  std::shared_ptr<SessionBase> Shared() override { return nullptr; }
  std::string remote = "peer";
};

struct Held {
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  Ledger::Holder h;
  explicit Held(unsigned share = 0) {
    h.owner = owner;
    h.share = share;
  }
};

// Slow: under 10,000 bytes/s over the last 50 ms.
constexpr Ledger::Rules kSlowest{.limit = 1000, .victims = Ledger::Victims::kSlowest, .window = 50ms, .slow_rate = 10000};

// Brings `per_10ms` bytes every 10 ms for 80 ms for each of `held`.
void Bring(Ledger& ledger, std::initializer_list<std::pair<Held*, size_t>> held) {
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(10ms);
    for (auto [h, n] : held)
      if (n) ledger.Progress(h->h, n);
  }
}

// A holder moving at several times the slow rate is never shed for another's room, however
// much it holds and however long ago it was linked; the slow go first, those holding the
// most for what they bring first, and only as many as make room.
TEST(Ledger, TheSlowGoFirstMostHeldForLeastBroughtAndOnlyAsManyAsMakeRoom) {
  Ledger ledger(kSlowest);
  Held fast, trickle, silent, small_silent;
  Ledger::Sheds shed;
  ASSERT_TRUE(ledger.Set(fast.h, 400, 1000, shed));
  ASSERT_TRUE(ledger.Set(trickle.h, 300, 1000, shed));
  ASSERT_TRUE(ledger.Set(silent.h, 200, 1000, shed));
  ASSERT_TRUE(ledger.Set(small_silent.h, 100, 1000, shed));
  // 100 KB/s, 1 KB/s, nothing.
  Bring(ledger, {{&fast, 1000}, {&trickle, 10}});
  Held taker;
  // 250 more: the silent ones go, the larger first, holding for nothing; the trickler
  // (300 for 1 KB/s) stays, as does the fast one.
  ASSERT_TRUE(ledger.Set(taker.h, 250, 1000, shed));
  ASSERT_EQ(shed.size(), 2u);
  EXPECT_EQ(shed[0], silent.owner);
  EXPECT_EQ(shed[1], small_silent.owner);
  EXPECT_EQ(ledger.InUse(), 400u + 300u + 250u);
  // Shed holders take nothing more until released.
  shed.clear();
  EXPECT_FALSE(ledger.Set(silent.h, 10, 1000, shed));
  // A taker that needs more than the slow ones hold is refused, and nothing is shed for it.
  Held big;
  EXPECT_FALSE(ledger.Set(big.h, 400, 1000, shed));
  EXPECT_TRUE(shed.empty());
  EXPECT_EQ(ledger.InUse(), 950u);
  for (Held* h : {&fast, &trickle, &silent, &small_silent, &taker, &big}) ledger.Release(h->h, true);
  EXPECT_EQ(ledger.InUse(), 0u);
}

// A holder is judged on what it brings, not on whether it takes more room: one whose room
// covers all it will hold, bringing bytes, is not slow. One linked less than a window ago
// is not judged yet; one unlinked (waiting on the server) is not judged at all.
TEST(Ledger, ProgressNotRoomIsWhatIsJudged) {
  Ledger ledger(kSlowest);
  Held covered, waiting, young;
  Ledger::Sheds shed;
  ASSERT_TRUE(ledger.Set(covered.h, 400, 1000, shed));
  ASSERT_TRUE(ledger.Set(waiting.h, 400, 1000, shed));
  ledger.Unlink(waiting.h);
  Bring(ledger, {{&covered, 1000}});
  ASSERT_TRUE(ledger.Set(young.h, 200, 1000, shed));
  Held taker;
  EXPECT_FALSE(ledger.Set(taker.h, 100, 1000, shed));
  EXPECT_TRUE(shed.empty());
  // Once the young one has brought nothing for a window, it goes.
  std::this_thread::sleep_for(60ms);
  ledger.Progress(covered.h, 1000);
  EXPECT_TRUE(ledger.Set(taker.h, 100, 1000, shed));
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0], young.owner);
}

// Oldest first, the taker itself included: for unfinished headers, which show no progress
// until whole.
TEST(Ledger, OldestFirstShedsTheTakerWhenItIsTheOldest) {
  Ledger ledger({.limit = 100, .victims = Ledger::Victims::kOldest});
  Held a, b;
  Ledger::Sheds shed;
  ASSERT_TRUE(ledger.Set(a.h, 60, 100, shed));
  ASSERT_TRUE(ledger.Set(b.h, 30, 100, shed));
  EXPECT_FALSE(ledger.Set(a.h, 80, 100, shed));
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0], a.owner);
  EXPECT_EQ(ledger.InUse(), 30u);
}

// With more than one listener, one holding something leaves an eighth of the limit to one
// holding none; a listener alone may use all of it; anonymous room leaves no reserve.
TEST(Ledger, AListenerHoldingNoneFindsTheReserve) {
  struct Case {
    const char* name;
    unsigned shares;
    bool second_fits;  // a second take of the first listener, into the reserve
  } cases[] = {{"Alone", 1, true}, {"Shared", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger({.limit = 800, .victims = Ledger::Victims::kSlowest, .window = 10s});
    for (unsigned i = 0; i < c.shares; ++i) ledger.AddShare();
    Held first(0), again(0), other(1);
    Ledger::Sheds shed;
    ASSERT_TRUE(ledger.Set(first.h, 600, 800, shed));
    EXPECT_EQ(ledger.Set(again.h, 150, 800, shed), c.second_fits);
    if (c.shares > 1) {
      EXPECT_TRUE(ledger.Set(other.h, 150, 800, shed));
      EXPECT_FALSE(ledger.TryTake(30, 800, 1));
      EXPECT_TRUE(ledger.TryTake(30, 800, Ledger::kNoShare));
      ledger.Give(30, Ledger::kNoShare);
    }
    EXPECT_TRUE(shed.empty());
    for (Held* h : {&first, &again, &other}) ledger.Release(h->h, true);
    EXPECT_EQ(ledger.InUse(), 0u);
  }
}

}  // namespace
}  // namespace nta::http
