/*
 * Drives the work queue as a scanner and a worker would: paths are offered, taken under a
 * generation, then finished with Done, put straight back with Again or delayed with Retry. The
 * cases pin down the result of each kind of offer, how files that did not fit return through the
 * rescan callback, how long a failed path stays away, and how a new generation or Close ends a
 * Take. All but the last case run on one thread, so a path must be ready or fall due before Take
 * can return.
 */
#include "backends/nta/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace nta::backends::nta {
namespace {

using namespace std::chrono_literals;

TEST(WorkQueue, NewDocumentsCompeteForTheChannelScannedOnesWaitInTheBacklog) {
  WorkQueue q({}, 2);
  EXPECT_EQ(q.OfferNew("a"), WorkQueue::Offer::kQueued);
  EXPECT_EQ(q.OfferNew("a"), WorkQueue::Offer::kKnown);
  EXPECT_EQ(q.OfferScanned("b"), WorkQueue::Offer::kQueued);
  // The channel of 2 is full with a and b. The refused c is not remembered, which is why the
  // scanned offer that follows gets kBacklog and not kKnown.
  EXPECT_EQ(q.OfferNew("c"), WorkQueue::Offer::kFull);
  EXPECT_EQ(q.OfferScanned("c"), WorkQueue::Offer::kBacklog);
  EXPECT_EQ(q.OfferScanned("d"), WorkQueue::Offer::kBacklog);
  EXPECT_EQ(q.OfferScanned("a"), WorkQueue::Offer::kKnown);
  auto gen = q.NewGeneration();
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(*q.Take(gen));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto s = q.GetStats();
  EXPECT_EQ(s.in_flight, 4u);
  EXPECT_EQ(s.known, 4u);
  // In flight still counts as known: a rescan must not hand it to a second worker.
  EXPECT_EQ(q.OfferScanned("c"), WorkQueue::Offer::kKnown);
  for (auto p : {"a", "b", "c", "d"}) q.Done(p);
  EXPECT_EQ(q.GetStats().known, 0u);
  EXPECT_EQ(q.OfferScanned("c"), WorkQueue::Offer::kQueued);
}

TEST(WorkQueue, SpilledFilesAreRescannedOnceHalfTheChannelIsFree) {
  WorkQueue q({}, 4);
  std::vector<std::string> disk;  // what the directory holds beyond the channel
  int rescans = 0;
  // The callback stops at the first kFull and leaves that path at the front of disk, so the next
  // rescan starts with it and none is lost.
  q.SetRescan([&] {
    ++rescans;
    while (!disk.empty() && q.OfferRescanned(disk.front()) != WorkQueue::Offer::kFull) disk.erase(disk.begin());
  });
  for (auto p : {"a", "b", "c", "d"}) EXPECT_EQ(q.OfferNew(p), WorkQueue::Offer::kQueued);
  for (auto p : {"e", "f", "g", "h", "i", "j"}) {
    EXPECT_EQ(q.OfferNew(p), WorkQueue::Offer::kFull);
    disk.push_back(p);
  }
  EXPECT_TRUE(q.GetStats().spilled);
  EXPECT_EQ(q.GetStats().known, 4u);
  auto gen = q.NewGeneration();
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) {
    auto p = q.Take(gen);
    ASSERT_TRUE(p);
    got.push_back(*p);
    q.Done(*p);
    EXPECT_LE(q.GetStats().channel, 4u);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
  EXPECT_TRUE(disk.empty());
  EXPECT_GE(rescans, 2);  // the channel refilled twice from disk
  EXPECT_FALSE(q.GetStats().spilled);
}

TEST(WorkQueue, BackoffDoublesUpToItsCap) {
  WorkQueue q({.initial = 1000ms, .max = 60000ms});
  // The delay is initial times 2^(failures-1): the 6th failure gives 32000 ms, the 7th would give
  // 64000 and is cut to 60000. The 64 checks that a long run of failures still yields the cap.
  const std::pair<int, long> cases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {6, 32000}, {7, 60000}, {64, 60000}};
  for (auto [failures, ms] : cases) EXPECT_EQ(q.BackoffFor(failures).count(), ms) << failures;
}

TEST(WorkQueue, FailedPathComesBackOnlyAfterItsBackoff) {
  WorkQueue q({.initial = 150ms, .max = 1000ms});
  auto gen = q.NewGeneration();
  q.OfferNew("a");
  ASSERT_EQ(*q.Take(gen), "a");
  auto start = WorkQueue::Clock::now();
  q.Retry("a", false);
  EXPECT_EQ(q.GetStats().delayed, 1u);
  EXPECT_EQ(q.OfferNew("a"), WorkQueue::Offer::kKnown);
  ASSERT_EQ(*q.Take(gen), "a");
  EXPECT_GE(WorkQueue::Clock::now() - start, 150ms);
  // Second failure: twice as long.
  start = WorkQueue::Clock::now();
  q.Retry("a", false);
  ASSERT_EQ(*q.Take(gen), "a");
  EXPECT_GE(WorkQueue::Clock::now() - start, 300ms);
}

TEST(WorkQueue, ASuccessfulSendReleasesOnlyFilesThatFailedForWantOfAnUpstream) {
  // With a backoff of a minute, the third Take can return promptly only if UpstreamReachable
  // released the path.
  WorkQueue q({.initial = 60000ms, .max = 60000ms});
  auto gen = q.NewGeneration();
  q.OfferNew("down");
  q.OfferNew("refused");
  ASSERT_EQ(*q.Take(gen), "down");
  ASSERT_EQ(*q.Take(gen), "refused");
  q.Retry("down", true);
  q.Retry("refused", false);
  q.UpstreamReachable();
  ASSERT_EQ(*q.Take(gen), "down");
  auto s = q.GetStats();
  EXPECT_EQ(s.delayed, 1u);
  EXPECT_EQ(s.channel, 0u);
}

TEST(WorkQueue, OldGenerationsStopNewOnesKeepThePaths) {
  WorkQueue q;
  auto old_gen = q.NewGeneration();
  auto waiting = std::async(std::launch::async, [&] { return q.Take(old_gen); });
  // Gives the other thread time to block inside Take. If it starts late the result is the same,
  // since its generation is already old by then.
  std::this_thread::sleep_for(20ms);
  auto gen = q.NewGeneration();
  EXPECT_EQ(waiting.get(), std::nullopt);
  q.OfferNew("a");
  EXPECT_EQ(q.Take(old_gen), std::nullopt);
  EXPECT_EQ(*q.Take(gen), "a");
  // A replaced file goes straight back.
  q.Again("a");
  EXPECT_EQ(*q.Take(gen), "a");
  q.Close();
  EXPECT_EQ(q.Take(gen), std::nullopt);
}

}  // namespace
}  // namespace nta::backends::nta
