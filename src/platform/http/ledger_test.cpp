#include "platform/http/ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// Within one listener's share, organizations share as listeners do: one holding something
// leaves an eighth to one holding none (on top of the listener's eighth for other
// listeners), one alone below that may use the rest, and parses taken as anonymous room
// count as their organization's.
TEST(Ledger, AnOrganizationHoldingNoneFindsTheReserveWithinItsListener) {
  struct Case {
    const char* name;
    size_t first;       // what org A holds
    size_t again;       // a second take of org A
    bool again_fits;
    size_t b_parses;    // the most org B's parses may take after its body's 100
  } cases[] = {
      // 800 in all, two listeners: A may take up to 600 while it holds something (800 less
      // the listener's eighth and its own), B holding none finds the eighth A left.
      {"UpToItsReserves", 400, 200, true, 0},
      {"IntoTheReserve", 400, 250, false, 100},
      {"AtItsMost", 600, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger({.limit = 800, .victims = Ledger::Victims::kSlowest, .window = 10s});
    ledger.AddShare();
    ledger.AddShare();
    auto a = ledger.JoinOrg(0, "org:a");
    auto b = ledger.JoinOrg(0, "org:b");
    EXPECT_EQ(ledger.JoinOrg(0, "org:a"), a);
    EXPECT_NE(ledger.JoinOrg(1, "org:a"), a);  // another listener's room
    Held first(0), again(0), other(0);
    ledger.ChargeTo(first.h, a);
    ledger.ChargeTo(again.h, a);
    ledger.ChargeTo(other.h, b);
    Ledger::Sheds shed;
    ASSERT_TRUE(ledger.Set(first.h, c.first, 800, shed));
    if (c.again) {
      EXPECT_EQ(ledger.Set(again.h, c.again, 800, shed), c.again_fits);
    }
    EXPECT_TRUE(ledger.Set(other.h, 100, 800, shed));
    // B now holds something too: its parses leave the reserve as well.
    EXPECT_FALSE(ledger.TryTake(c.b_parses + 1, 800, 0, b.get()));
    if (c.b_parses) {
      EXPECT_TRUE(ledger.TryTake(c.b_parses, 800, 0, b.get()));
      EXPECT_EQ(b->bytes, 100 + c.b_parses);
      ledger.Give(c.b_parses, 0, b.get());
    }
    EXPECT_TRUE(shed.empty());
    for (Held* h : {&first, &again, &other}) ledger.Release(h->h, true);
    EXPECT_EQ(ledger.InUse(), 0u);
    EXPECT_EQ(a->bytes + b->bytes, 0u);
    EXPECT_EQ(first.h.org, nullptr);  // its next request is no organization's until told
  }
}

// A body whose room was taken before its organization was known moves into the
// organization's count with what it holds; a full ledger sheds among the slow from the
// organization holding most first, whatever each holds for what it brings.
TEST(Ledger, RoomMovesToItsOrganizationAndTheOneHoldingMostIsShedFirst) {
  Ledger ledger({.limit = 1000, .victims = Ledger::Victims::kSlowest, .window = 20ms, .slow_rate = 1u << 30});
  ledger.AddShare();
  auto big = ledger.JoinOrg(0, "org:big");
  auto small = ledger.JoinOrg(0, "org:small");
  Held b1(0), b2(0), s1(0);
  Ledger::Sheds shed;
  ASSERT_TRUE(ledger.Set(b1.h, 300, 1000, shed));
  ledger.ChargeTo(b1.h, big);
  EXPECT_EQ(big->bytes, 300u);
  ASSERT_TRUE(ledger.Set(b2.h, 100, 1000, shed));
  ledger.ChargeTo(b2.h, big);
  // The small organization's one holder holds more for less than either of the big one's.
  ASSERT_TRUE(ledger.Set(s1.h, 350, 1000, shed));
  ledger.ChargeTo(s1.h, small);
  std::this_thread::sleep_for(30ms);  // all of them judged, all slow
  Held taker(0);
  ASSERT_TRUE(ledger.Set(taker.h, 300, 1000, shed));
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0], b1.owner);
  EXPECT_EQ(big->bytes, 100u);
  EXPECT_EQ(small->bytes, 350u);
  for (Held* h : {&b1, &b2, &s1, &taker}) ledger.Release(h->h, true);
  EXPECT_EQ(big->bytes + small->bytes, 0u);
}

// Holders in flows: `n` of `bytes` each in `flow`, taken by the ledger's rule.
struct FlowHolders {
  std::vector<std::unique_ptr<Held>> held;
  FlowHolders(Ledger& ledger, Ledger::FlowRoom flow, size_t n, size_t bytes) {
    Ledger::Sheds shed;
    for (size_t i = 0; i < n; ++i) {
      held.push_back(std::make_unique<Held>(0));
      held.back()->h.flow = flow;
      EXPECT_TRUE(ledger.Set(held.back()->h, bytes, ledger.Limit(), shed)) << i;
    }
    EXPECT_TRUE(shed.empty());
  }
  size_t Shed(const Ledger::Sheds& shed) const {
    size_t n = 0;
    for (const auto& s : shed)
      for (const auto& h : held) n += s == h->owner;
    return n;
  }
  void Release(Ledger& ledger) {
    for (auto& h : held) ledger.Release(h->h, true);
  }
};

// A full ledger held by one flow moving fast, just linked (not yet judged by any rate):
// a newcomer of another flow within its share finds room, from that flow alone, the
// holder holding most for what it brings first and only as many as make room. Before
// flows, nothing was shed for it (none of them slow) and it was refused.
TEST(Ledger, AFlowBeyondItsShareGivesWayWhateverItsRateOrAge) {
  for (auto victims : {Ledger::Victims::kSlowest, Ledger::Victims::kNone, Ledger::Victims::kOldest}) {
    Ledger ledger({.limit = 1000, .victims = victims, .window = 50ms, .slow_rate = 10});
    ledger.AddShare();
    auto hog = ledger.JoinFlow("10.0.0.1"), other = ledger.JoinFlow("10.0.0.2");
    FlowHolders hogs(ledger, hog, 9, 100);
    Held big(0);
    big.h.flow = hog;
    Ledger::Sheds shed;
    ASSERT_TRUE(ledger.Set(big.h, 100, 1000, shed));
    // Every holder brings plenty; `big` brings least for what it holds.
    for (auto& h : hogs.held) ledger.Progress(h->h, 100000);
    ledger.Progress(big.h, 10);
    Held taker(0);
    taker.h.flow = other;
    ASSERT_TRUE(ledger.Set(taker.h, 150, 1000, shed));
    ASSERT_EQ(shed.size(), 2u);
    EXPECT_EQ(shed[0], big.owner);
    EXPECT_EQ(hogs.Shed(shed), 1u);
    EXPECT_EQ(ledger.InUse(), 950u);
    EXPECT_EQ(other->bytes, 150u);
    EXPECT_EQ(hog->bytes, 800u);
    hogs.Release(ledger);
    for (Held* h : {&big, &taker}) ledger.Release(h->h, true);
    EXPECT_EQ(ledger.InUse(), 0u);
    EXPECT_EQ(hog->bytes + other->bytes, 0u);
  }
}

// A flow past its share never sheds another that is within its own, slow or not: the
// holders spread over 40 organizations (all in one flow, their credential's) cannot shed a
// victim organization's paused bodies, however much more that organization holds. A third
// flow within its share takes from the one beyond, never from the victim.
TEST(Ledger, AFlowPastItsShareShedsNoFlowWithinItsOwn) {
  Ledger ledger({.limit = 1000, .victims = Ledger::Victims::kSlowest, .window = 20ms, .slow_rate = 1u << 30});
  ledger.AddShare();
  auto holders = ledger.JoinFlow("cred:1@10.0.0.1"), victim = ledger.JoinFlow("cred:1@10.0.0.2");
  auto third = ledger.JoinFlow("10.0.0.3");
  auto victim_org = ledger.JoinOrg(0, "org:victim");
  FlowHolders paused(ledger, victim, 2, 150);
  for (auto& h : paused.held) ledger.ChargeTo(h->h, victim_org);
  FlowHolders many(ledger, holders, 35, 20);
  for (size_t i = 0; i < many.held.size(); ++i) ledger.ChargeTo(many.held[i]->h, ledger.JoinOrg(0, fmt::format("org:{}", i)));
  std::this_thread::sleep_for(30ms);  // every holder judged, every one slow
  Ledger::Sheds shed;
  // 300 + 700 = 1000: full. The holders' flow (700, beyond 500) takes more.
  ASSERT_EQ(ledger.InUse(), 1000u);
  Held more(0);
  more.h.flow = holders;
  ledger.ChargeTo(more.h, ledger.JoinOrg(0, "org:more"));
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(ledger.Set(more.h, 20, 1000, shed));
    ledger.Release(more.h, true);
    more.h.flow = holders;
  }
  EXPECT_EQ(paused.Shed(shed), 0u);
  EXPECT_EQ(victim->bytes, 300u);
  // Its own flow's slow holders went for it, one a time.
  EXPECT_EQ(many.Shed(shed), shed.size());
  shed.clear();
  // The third flow (within its share of 333) takes from the flow beyond its share only.
  Held newcomer(0);
  newcomer.h.flow = third;
  ASSERT_TRUE(ledger.Set(newcomer.h, 200, 1000, shed));
  EXPECT_EQ(paused.Shed(shed), 0u);
  EXPECT_EQ(many.Shed(shed), shed.size());
  EXPECT_FALSE(shed.empty());
  shed.clear();
  // The victim's flow asking past its share (300 + 300 > 333) may shed its own slow holders
  // and those of the flow beyond its share, never the third's within its own.
  Held greedy(0);
  greedy.h.flow = victim;
  ledger.Set(greedy.h, 300, 1000, shed);
  EXPECT_EQ(many.Shed(shed) + paused.Shed(shed), shed.size());
  EXPECT_EQ(third->bytes, 200u);
  paused.Release(ledger);
  many.Release(ledger);
  for (Held* h : {&more, &newcomer, &greedy}) ledger.Release(h->h, true);
  EXPECT_EQ(ledger.InUse(), 0u);
  EXPECT_EQ(holders->bytes + victim->bytes + third->bytes, 0u);
}

// The flow that escapes the rule holds no more than its share: another flow asking past its
// own sheds nothing of it, not even a holder silent for long, 1,000 times over.
TEST(Ledger, AFlowWithinItsShareIsNeverShedForAnotherPastItsOwn) {
  Ledger ledger({.limit = 1000, .victims = Ledger::Victims::kSlowest, .window = 20ms, .slow_rate = 1u << 30});
  ledger.AddShare();
  auto a = ledger.JoinFlow("10.0.0.1"), b = ledger.JoinFlow("10.0.0.2");
  FlowHolders at_share(ledger, a, 5, 100);
  FlowHolders other(ledger, b, 4, 100);
  std::this_thread::sleep_for(30ms);  // all judged and slow
  Ledger::Sheds shed;
  for (int i = 0; i < 1000; ++i) {
    Held taker(0);
    taker.h.flow = b;
    // 400 + 150 > 500: past its share. Its own slow holders may go, never a's.
    ledger.Set(taker.h, 150, 1000, shed);
    ledger.Release(taker.h, true);
  }
  EXPECT_EQ(at_share.Shed(shed), 0u);
  EXPECT_EQ(a->bytes, 500u);
  at_share.Release(ledger);
  other.Release(ledger);
}

// The large cap bounds what the taker's listener holds: a listener whose own holders are
// few takes a large share beside another that holds most of the limit.
TEST(Ledger, TheLargeCapIsAShareOfTheTakersListener) {
  Ledger ledger({.limit = 1000, .victims = Ledger::Victims::kSlowest, .window = 1000ms, .slow_rate = 0});
  ledger.AddShare();
  ledger.AddShare();
  Held a(0), b(1), c(1);
  Ledger::Sheds shed;
  ASSERT_TRUE(ledger.Set(a.h, 500, 750, shed));
  // Listener 1 holds none: 300 fits under its cap of 750 (and the eighth kept for others).
  EXPECT_TRUE(ledger.Set(b.h, 300, 750, shed));
  // Its own cap still holds for it.
  EXPECT_FALSE(ledger.Set(c.h, 500, 750, shed));
  for (Held* h : {&a, &b, &c}) ledger.Release(h->h, true);
}

}  // namespace
}  // namespace nta::http
