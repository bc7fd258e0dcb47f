/*
 * Schedules paths among waiting workers, with known_ as the authority on each path's state. An
 * offer records the path and puts it in the channel or backlog; Take hands it out, and the worker
 * reports back with Done, Retry or Again. Retry parks it in delayed_ until its time comes or
 * UpstreamReachable releases it early. One mutex guards all changing state and is released while a
 * rescan runs.
 */
#include "backends/nta/work_queue.h"

#include <algorithm>

namespace nta::backends::nta {

WorkQueue::WorkQueue(BackoffPolicy policy, size_t places) : policy_(policy), places_(places) {}

std::chrono::milliseconds WorkQueue::BackoffFor(int failures) const {
  if (failures <= 0) return std::chrono::milliseconds(0);
  auto d = policy_.initial;
  // Stopping at the maximum keeps the doubling from overflowing. With the defaults, failures 1, 2
  // and 6 give 1, 2 and 32 seconds, and from 7 on the result is 60.
  for (int i = 1; i < failures && d < policy_.max; ++i) d *= 2;
  return std::min(d, policy_.max);
}

// The caller has already recorded the path in known_. Only a channel entry wakes a worker, since
// Take does not hand out backlog paths directly.
WorkQueue::Offer WorkQueue::PlaceLocked(const std::string& path) {
  if (channel_.size() < places_) {
    channel_.push_back(path);
    cv_.Signal();
    return Offer::kQueued;
  }
  backlog_.push_back(path);
  return Offer::kBacklog;
}

WorkQueue::Offer WorkQueue::OfferNew(const std::string& path) {
  sync::MutexLock lock(mu_);
  if (known_.contains(path)) return Offer::kKnown;
  if (channel_.size() >= places_) {
    // The path stays out of known_, otherwise the later rescan would skip it as kKnown.
    spilled_ = true;
    return Offer::kFull;
  }
  known_[path] = Entry{};
  return PlaceLocked(path);
}

WorkQueue::Offer WorkQueue::OfferRescanned(const std::string& path) {
  sync::MutexLock lock(mu_);
  if (known_.contains(path)) return Offer::kKnown;
  if (channel_.size() + backlog_.size() >= places_) {
    spilled_ = true;
    return Offer::kFull;
  }
  known_[path] = Entry{};
  return PlaceLocked(path);
}

void WorkQueue::SetRescan(std::function<void()> rescan) {
  sync::MutexLock lock(mu_);
  rescan_ = std::move(rescan);
}

bool WorkQueue::Spilled() const {
  sync::MutexLock lock(mu_);
  return spilled_;
}

WorkQueue::Offer WorkQueue::OfferScanned(const std::string& path) {
  sync::MutexLock lock(mu_);
  if (known_.contains(path)) return Offer::kKnown;
  known_[path] = Entry{};
  return PlaceLocked(path);
}

void WorkQueue::PromoteDueLocked(Clock::time_point now) {
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    std::string path = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    auto it = known_.find(path);
    // delayed_ can hold outdated records, for example after Done on a waiting path. Such a record
    // is dropped unless known_ still shows the path as delayed and due.
    if (it == known_.end() || it->second.state != State::kDelayed || it->second.due > now) continue;
    it->second.state = State::kQueued;
    PlaceLocked(path);
  }
}

std::optional<std::string> WorkQueue::Take(uint64_t generation) {
  sync::MutexLock lock(mu_);
  while (true) {
    // Checked again after each wait or rescan, as the lock was released meanwhile.
    if (closed_ || generation != generation_) return std::nullopt;
    PromoteDueLocked(Clock::now());
    // Files left on disk because the channel was full: fetch them once half the channel
    // is free, so the workers never run dry while the directory still holds documents.
    if (spilled_ && rescan_ && !rescanning_ && channel_.size() + backlog_.size() <= places_ / 2) {
      // Cleared before the rescan so that an overflow during it sets the flag again. rescanning_
      // keeps other workers from starting a second one, and the callback runs unlocked because the
      // offers it makes take mu_ themselves.
      spilled_ = false;
      rescanning_ = true;
      auto rescan = rescan_;
      lock.Unlock();
      rescan();
      lock.Lock();
      rescanning_ = false;
      continue;
    }
    if (!channel_.empty()) {
      std::string path = std::move(channel_.front());
      channel_.pop_front();
      // One path moves up for each one taken, so the channel stays full while a backlog exists.
      if (!backlog_.empty()) {
        channel_.push_back(std::move(backlog_.front()));
        backlog_.pop_front();
      }
      auto it = known_.find(path);
      if (it != known_.end()) it->second.state = State::kInFlight;
      ++in_flight_;
      return path;
    }
    // Sleeps no longer than the earliest due time, when the next pass of the loop promotes that
    // path.
    if (delayed_.empty()) cv_.Wait(mu_);
    else cv_.WaitUntil(mu_, delayed_.begin()->first);
  }
}

void WorkQueue::Done(const std::string& path) {
  sync::MutexLock lock(mu_);
  auto it = known_.find(path);
  if (it == known_.end()) return;
  if (it->second.state == State::kInFlight && in_flight_ > 0) --in_flight_;
  // Once forgotten, the path can be offered again, with its failure count starting from zero.
  known_.erase(it);
}

void WorkQueue::Retry(const std::string& path, bool unreachable) {
  sync::MutexLock lock(mu_);
  auto it = known_.find(path);
  if (it == known_.end()) return;
  if (it->second.state == State::kInFlight && in_flight_ > 0) --in_flight_;
  Entry& e = it->second;
  e.failures = std::min(e.failures + 1, 64);
  e.unreachable = unreachable;
  e.state = State::kDelayed;
  e.due = Clock::now() + BackoffFor(e.failures);
  delayed_.emplace(e.due, path);
  // A waiting worker may have to wake earlier than it planned.
  cv_.SignalAll();
}

void WorkQueue::Again(const std::string& path) {
  sync::MutexLock lock(mu_);
  auto it = known_.find(path);
  if (it == known_.end()) return;
  if (it->second.state == State::kInFlight && in_flight_ > 0) --in_flight_;
  // A fresh entry also clears the failure count, as the newer document has not failed yet.
  it->second = Entry{};
  PlaceLocked(path);
}

void WorkQueue::UpstreamReachable() {
  sync::MutexLock lock(mu_);
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    auto k = known_.find(it->second);
    if (k != known_.end() && k->second.state == State::kDelayed && k->second.unreachable) {
      k->second.state = State::kQueued;
      k->second.unreachable = false;
      // Placed before the erase, which destroys the string being passed. The failure count is
      // kept, so another failed pass continues the longer back-off.
      PlaceLocked(it->second);
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t WorkQueue::NewGeneration() {
  sync::MutexLock lock(mu_);
  ++generation_;
  cv_.SignalAll();
  return generation_;
}

void WorkQueue::Close() {
  sync::MutexLock lock(mu_);
  closed_ = true;
  cv_.SignalAll();
}

WorkQueue::Stats WorkQueue::GetStats() const {
  sync::MutexLock lock(mu_);
  Stats s;
  s.known = known_.size();
  s.channel = channel_.size();
  s.backlog = backlog_.size();
  s.in_flight = in_flight_;
  s.spilled = spilled_;
  // Counted from known_ because delayed_ may contain outdated records.
  for (const auto& [_, e] : known_) s.delayed += e.state == State::kDelayed ? 1 : 0;
  return s;
}

}  // namespace nta::backends::nta
