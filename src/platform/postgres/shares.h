// How a pool shared by tenants hands out its connections: no share (an organization, or
// the calls that name none, counted as one more) holds more than half of them, so at
// least one is always left for the others, and waiting calls are served share after
// share, in turn, first come first served within a share.
//
// Not safe for concurrent use: the pool calls it under its own lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nta::postgres {

template <typename Waiter>
class Shares {
 public:
  explicit Shares(size_t connections) : cap_(std::max<size_t>(1, connections / 2)) {}

  // Connections one share may hold at once.
  size_t Cap() const { return cap_; }
  size_t Held(std::string_view share) const {
    auto it = held_.find(share);
    return it == held_.end() ? 0 : it->second;
  }
  bool BelowCap(std::string_view share) const { return Held(share) < cap_; }
  // A call that did not wait takes a connection, or gives one back.
  void Take(std::string_view share) { ++held_[std::string(share)]; }
  void Give(std::string_view share) {
    auto it = held_.find(share);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
  }

  void Wait(std::string_view share, Waiter w) {
    auto it = queues_.find(share);
    if (it == queues_.end()) {
      it = queues_.emplace(std::string(share), std::deque<Waiter>{}).first;
      turns_.push_back(it->first);
    }
    it->second.push_back(w);
  }
  // A waiter that gave up before it was served.
  void Leave(std::string_view share, Waiter w) {
    auto it = queues_.find(share);
    if (it == queues_.end()) return;
    auto& q = it->second;
    q.erase(std::remove(q.begin(), q.end(), w), q.end());
    if (q.empty()) Forget(it);
  }
  bool Waiting() const { return !queues_.empty(); }

  // The waiter to hand the next free connection to: the first of the first share, in
  // turn order, that holds less than its cap. It leaves the queue, its share counts the
  // connection, and the share's next turn comes after every other share's. Nullopt when
  // no waiter may take one.
  std::optional<Waiter> Next() {
    for (auto t = turns_.begin(); t != turns_.end(); ++t) {
      if (!BelowCap(*t)) continue;
      std::string share = *t;
      turns_.erase(t);
      auto it = queues_.find(share);
      Waiter w = it->second.front();
      it->second.pop_front();
      if (it->second.empty()) {
        queues_.erase(it);
      } else {
        turns_.push_back(share);
      }
      Take(share);
      return w;
    }
    return std::nullopt;
  }

  // Every waiter, for a pool that closes.
  template <typename F>
  void ForEachWaiter(F&& f) const {
    for (const auto& [share, q] : queues_)
      for (const auto& w : q) f(w);
  }

 private:
  using Queues = std::map<std::string, std::deque<Waiter>, std::less<>>;
  void Forget(typename Queues::iterator it) {
    turns_.erase(std::find(turns_.begin(), turns_.end(), it->first));
    queues_.erase(it);
  }

  size_t cap_;
  std::map<std::string, size_t, std::less<>> held_;
  Queues queues_;
  // Shares with waiters, the next to be served first.
  std::deque<std::string> turns_;
};

}  // namespace nta::postgres
