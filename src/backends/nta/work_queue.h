// The forwarder's schedule of queue files: which ready files wait for a worker, which
// are being sent, and which wait out a back-off after a failed pass.
//
// One set of known paths lives for the whole life of the forwarder, across
// re-initialisations, so that a rescan of the directory adds only files nobody holds and
// no document is sent twice or dropped. The "channel" has the 1000 places new documents
// compete for; ready files found beyond them (at start, or coming back from a back-off)
// wait in a backlog that refills the channel as workers take paths, instead of being left
// on disk until the next initialisation.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/sync/mutex.h"

namespace nta::backends::nta {

struct BackoffPolicy {
  // Pause before the second pass of a file; it doubles with each further failed pass.
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds max{60000};
};

class WorkQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kChannelPlaces = 1000;

  explicit WorkQueue(BackoffPolicy policy = {}, size_t places = kChannelPlaces);

  enum class Offer {
    kQueued,   // in the channel
    kBacklog,  // known now, waiting for a place in the channel
    kKnown,    // already queued, in flight or backing off: nothing added
    kFull,     // the channel has no place: the file stays on disk and a rescan fetches it
               // once the channel has drained (new documents only)
  };

  // A document just written to disk: queued unless its path is known already (a worker
  // then reads the newer content when it gets to it). When the channel is full the path is
  // not kept in memory; the queue remembers that the directory holds more than the channel
  // and asks for a rescan once the channel has drained.
  Offer OfferNew(const std::string& path);
  // A ready file found by a rescan made because the channel drained: queued while the
  // channel has room, else kFull (and another rescan will follow), so memory stays bounded
  // by the channel however many files wait on disk.
  Offer OfferRescanned(const std::string& path);

  // Called by a worker (outside the queue's lock) when files spilled to disk and the
  // channel has room again for them; it should rescan the directory with OfferRescanned.
  void SetRescan(std::function<void()> rescan);
  // True while files wait on disk that no rescan has picked up yet.
  bool Spilled() const;
  // A ready file found by a rescan: added unless known, to the backlog when the channel
  // is full.
  Offer OfferScanned(const std::string& path);

  // Blocks until a path is ready for this generation of workers and marks it in flight;
  // nullopt once the queue is closed or a newer generation has been started.
  std::optional<std::string> Take(uint64_t generation);

  // Outcomes of a path taken by a worker.
  // Forgotten: sent and removed, gone, or left on disk for the next rescan.
  void Done(const std::string& path);
  // Failed pass: offered again after the file's back-off. `unreachable` marks a pass in
  // which the upstream never answered; such files are retried as soon as a send succeeds.
  void Retry(const std::string& path, bool unreachable);
  // The file was replaced by a newer document while it was being sent: offer it again
  // without delay.
  void Again(const std::string& path);
  // A send succeeded: files waiting only because the upstream was unreachable are due now.
  void UpstreamReachable();

  // Starts a new generation: workers of older ones stop at their next Take.
  uint64_t NewGeneration();
  // Wakes every worker for good.
  void Close();

  struct Stats {
    size_t known = 0, channel = 0, backlog = 0, in_flight = 0, delayed = 0;
    bool spilled = false;
  };
  Stats GetStats() const;
  // The back-off a file's `failures`-th consecutive failed pass earns.
  std::chrono::milliseconds BackoffFor(int failures) const;

 private:
  enum class State { kQueued, kInFlight, kDelayed };
  struct Entry {
    State state = State::kQueued;
    int failures = 0;
    bool unreachable = false;
    Clock::time_point due{};
  };

  // Channel if it has a place, else backlog.
  Offer PlaceLocked(const std::string& path) NTA_REQUIRES(mu_);
  void PromoteDueLocked(Clock::time_point now) NTA_REQUIRES(mu_);

  const BackoffPolicy policy_;
  const size_t places_;
  mutable sync::Mutex mu_;
  sync::CondVar cv_;
  std::unordered_map<std::string, Entry> known_ NTA_GUARDED_BY(mu_);
  std::deque<std::string> channel_ NTA_GUARDED_BY(mu_);
  std::deque<std::string> backlog_ NTA_GUARDED_BY(mu_);
  std::multimap<Clock::time_point, std::string> delayed_ NTA_GUARDED_BY(mu_);
  size_t in_flight_ NTA_GUARDED_BY(mu_) = 0;
  std::function<void()> rescan_ NTA_GUARDED_BY(mu_);
  bool spilled_ NTA_GUARDED_BY(mu_) = false;
  bool rescanning_ NTA_GUARDED_BY(mu_) = false;
  uint64_t generation_ NTA_GUARDED_BY(mu_) = 0;
  bool closed_ NTA_GUARDED_BY(mu_) = false;
};

}  // namespace nta::backends::nta
