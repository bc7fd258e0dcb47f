// How a pool shared by tenants hands out its connections. A share is an organization, or
// the calls that name none, counted as one more.
//
// A call takes a free connection at once, however many its share holds, as long as that
// leaves the reserve free: one connection in eight (at least one), kept for the shares
// that hold none, so that a tenant arriving while others fill the pool is served at once
// whatever the others wait for. A share alone in the pool uses all of it but the
// reserve. Waiting calls are served share after share, in turn, first come first served
// within a share; when several wait, a share holding less than half of the pool goes
// before one holding more, so that the connections coming back are shared out.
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
  explicit Shares(size_t connections)
      : connections_(std::max<size_t>(1, connections)),
        reserve_(std::max<size_t>(1, connections / 8)),
        cap_(std::max<size_t>(1, connections / 2)) {}

  // Half of the pool: a share holding that many goes after the others when several wait.
  size_t Cap() const { return cap_; }
  // Connections kept free for the shares that hold none.
  size_t Reserve() const { return reserve_; }
  size_t Held(std::string_view share) const {
    auto it = held_.find(share);
    return it == held_.end() ? 0 : it->second;
  }
  bool BelowCap(std::string_view share) const { return Held(share) < cap_; }
  size_t Free() const { return connections_ - std::min(connections_, in_use_); }
  // Whether a call of the share may take a free connection now: any free one when its
  // share holds none, else one beyond the reserve.
  bool MayTake(std::string_view share) const {
    const size_t free = Free();
    return free > 0 && (Held(share) == 0 || free > reserve_);
  }
  // A call that did not wait takes a connection, or gives one back.
  void Take(std::string_view share) {
    ++held_[std::string(share)];
    ++in_use_;
  }
  void Give(std::string_view share) {
    auto it = held_.find(share);
    if (it == held_.end()) return;
    --in_use_;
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
  // turn order, that may take one, a share below half of the pool before the others. It
  // leaves the queue, its share counts the connection, and the share's next turn comes
  // after every other share's. Nullopt when no waiter may take one.
  std::optional<Waiter> Next() {
    auto t = std::find_if(turns_.begin(), turns_.end(),
                          [&](const std::string& s) { return MayTake(s) && BelowCap(s); });
    if (t == turns_.end()) t = std::find_if(turns_.begin(), turns_.end(), [&](const std::string& s) { return MayTake(s); });
    if (t == turns_.end()) return std::nullopt;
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

  size_t connections_;
  size_t reserve_;
  size_t cap_;
  std::map<std::string, size_t, std::less<>> held_;
  size_t in_use_ = 0;  // the sum of held_
  Queues queues_;
  // Shares with waiters, the next to be served first.
  std::deque<std::string> turns_;
};

}  // namespace nta::postgres
