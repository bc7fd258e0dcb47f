#include "platform/task/core_tokens.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

namespace nta::task {

namespace {

// The instance this thread holds an outer token of, and how many nested tokens it holds
// under it.
thread_local const CoreTokens* t_holder = nullptr;
thread_local size_t t_nested = 0;
// The instance whose granted token this thread holds untaken (Held), and that grant.
thread_local CoreTokens* t_granted = nullptr;
thread_local std::shared_ptr<CoreTokens::Lent> t_lent;

}  // namespace

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A granted token until its task takes it up, or it goes back (under mu_).
struct CoreTokens::Lent {
  // When its task began to run (Held), in steady-clock ticks; 0 until then. A task still
  // waiting for a CPU holds nobody up: the cores are busy anyway.
  std::atomic<int64_t> started{0};
  bool over = false;  // taken up, given back or reclaimed: out of lent_
  std::list<std::shared_ptr<Lent>>::iterator pos;
};

struct CoreTokens::Waiter {
  // Cancelled by the parent context, by its deadline, or by Give() to hand over or offer a
  // token: one place to sleep on for all three. Made afresh for each sleep. For a queued
  // start: the start's own context.
  Context wake;
  std::chrono::steady_clock::time_point since;
  bool granted = false;  // a token was handed to this waiter
  bool woken = false;    // woken to try for a free token (counted in woken_)
  // Set for a queued start (Admit), which no thread sleeps for: it is owned by the queue.
  std::function<void(Grant)> start;
};

CoreTokens::CoreTokens(size_t count, std::chrono::nanoseconds handoff_after)
    : count_(count ? count : UsableCpus()), handoff_after_(handoff_after), free_(count_) {}

CoreTokens::Grant& CoreTokens::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    if (lent_) owner_->Return(lent_);
    owner_ = other.owner_;
    lent_ = std::move(other.lent_);
  }
  return *this;
}

CoreTokens::Grant::~Grant() {
  if (lent_) owner_->Return(lent_);
}

CoreTokens::Held::Held(Grant grant) {
  // One admitted task per thread at a time; a thread holding a token already lets the
  // grant go back.
  if (!grant.lent_ || t_granted || t_holder) return;
  t_granted = grant.owner_;
  t_lent = std::move(grant.lent_);
  t_lent->started.store(std::max<int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()),
                        std::memory_order_relaxed);
}

CoreTokens::Held::~Held() {
  if (CoreTokens* owner = t_granted) owner->GiveBackGranted();
}

CoreTokens::Token::Token(Token&& other) noexcept : owner_(other.owner_), nested_(other.nested_) {
  other.owner_ = nullptr;
}

CoreTokens::Token& CoreTokens::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = other.owner_;
    nested_ = other.nested_;
    other.owner_ = nullptr;
  }
  return *this;
}

void CoreTokens::Token::Release() {
  CoreTokens* owner = owner_;
  if (!owner) return;
  owner_ = nullptr;
  if (nested_) {
    if (t_nested > 0) --t_nested;
    return;
  }
  if (t_holder == owner) t_holder = nullptr;
  owner->Give();
}

std::shared_ptr<CoreTokens::Lent> CoreTokens::Lend() {
  auto lent = std::make_shared<Lent>();
  lent->pos = lent_.insert(lent_.end(), lent);
  return lent;
}

void CoreTokens::Reclaim(std::chrono::steady_clock::time_point now) {
  // At most one grant per token: a short list.
  const int64_t until = (now - kUnusedGrantFor).time_since_epoch().count();
  for (auto it = lent_.begin(); it != lent_.end();) {
    const int64_t started = (*it)->started.load(std::memory_order_relaxed);
    if (started == 0 || started > until) {
      ++it;
      continue;
    }
    (*it)->over = true;
    it = lent_.erase(it);
    ++free_;
  }
}

std::optional<CoreTokens::Token> CoreTokens::TakeGranted() {
  if (t_granted != this) return std::nullopt;
  t_granted = nullptr;
  std::shared_ptr<Lent> lent = std::exchange(t_lent, nullptr);
  {
    sync::MutexLock lock(mu_);
    if (!Unlend(*lent)) return std::nullopt;  // it went back while the task waited
  }
  return Outer();
}

bool CoreTokens::Unlend(Lent& lent) {
  if (lent.over) return false;
  lent.over = true;
  lent_.erase(lent.pos);
  return true;
}

void CoreTokens::Return(const std::shared_ptr<Lent>& lent) {
  {
    sync::MutexLock lock(mu_);
    if (!Unlend(*lent)) return;
  }
  Give();
}

bool CoreTokens::GiveBackGranted() {
  if (t_granted != this) return false;
  t_granted = nullptr;
  Return(std::exchange(t_lent, nullptr));
  return true;
}

std::optional<CoreTokens::Token> CoreTokens::Nested() {
  if (t_holder != this) return std::nullopt;
  ++t_nested;
  return Token(this, true);
}

CoreTokens::Token CoreTokens::Outer() {
  if (!t_holder) t_holder = this;
  return Token(this, false);
}

bool CoreTokens::MayTakeFree(std::chrono::steady_clock::time_point now) const {
  if (free_ == 0) return false;
  return waiters_.empty() || now - waiters_.front()->since < handoff_after_;
}

CoreTokens::Waiter* CoreTokens::NextToWake() {
  if (woken_ >= free_) return nullptr;
  for (Waiter* w : waiters_)
    if (!w->woken && !w->granted && !w->start) {
      w->woken = true;
      ++woken_;
      return w;
    }
  return nullptr;
}

void CoreTokens::Pump(Starts& run) {
  // A start is granted a free token once no thread ahead of it could still take that
  // token: each woken thread counts against one free token. A start whose context is done
  // is met on the way and run without one (Sweep finds those further back).
  for (auto it = waiters_.begin(); it != waiters_.end() && free_ > woken_;) {
    Waiter* w = *it;
    if (!w->start) {
      if (!w->woken) break;  // its turn: NextToWake wakes it
      ++it;
      continue;
    }
    std::shared_ptr<Lent> lent;
    if (!w->wake.Done()) {
      --free_;
      lent = Lend();
    }
    run.emplace_back(std::move(w->start), std::move(lent));
    it = waiters_.erase(it);
    delete w;
  }
}

void CoreTokens::Run(Starts& run) {
  for (auto& [start, lent] : run) start(lent ? Grant(this, std::move(lent)) : Grant());
  run.clear();
}

void CoreTokens::Give() {
  std::optional<Context> wake, also;
  Starts run;
  {
    sync::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    Reclaim(now);
    Waiter* front = waiters_.empty() ? nullptr : waiters_.front();
    if (front && !front->start && now - front->since >= handoff_after_) {
      // Passed over long enough: this token is the longest waiter's.
      waiters_.pop_front();
      if (front->woken) --woken_;
      front->woken = false;
      front->granted = true;
      wake = front->wake;  // the waiter may return as soon as mu_ is released
    } else {
      ++free_;
    }
    // Queued starts ahead of the threads not yet woken take what is free (a start first in
    // line takes this token, whatever its wait); threads are woken to try for the rest.
    Pump(run);
    if (Waiter* next = NextToWake()) (wake ? also : wake) = next->wake;
  }
  if (wake) wake->Cancel();
  if (also) also->Cancel();
  Run(run);
}

std::chrono::nanoseconds CoreTokens::SleepBound(std::chrono::steady_clock::time_point now) const {
  if (lent_.empty()) return std::chrono::hours(24);
  std::chrono::nanoseconds bound = kUnusedGrantFor;  // a task not yet running may start meanwhile
  for (const auto& lent : lent_) {
    const int64_t started = lent->started.load(std::memory_order_relaxed);
    if (started == 0) continue;
    const auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(started)) + kUnusedGrantFor;
    bound = std::min<std::chrono::nanoseconds>(bound, at - now);
  }
  return std::max<std::chrono::nanoseconds>(bound, std::chrono::microseconds(100));
}

Result<CoreTokens::Token> CoreTokens::Acquire(const Context& ctx) {
  if (t_granted == this) {
    if (Status done = ctx.Err(); !done) return Fail(done.error());
    if (auto granted = TakeGranted()) return std::move(*granted);
  }
  if (auto nested = Nested()) return std::move(*nested);
  std::optional<Waiter> slot;
  std::list<Waiter*>::iterator pos;
  std::chrono::nanoseconds sleep;
  {
    sync::MutexLock lock(mu_);
    if (Status done = ctx.Err(); !done) return Fail(done.error());
    auto now = std::chrono::steady_clock::now();
    Reclaim(now);
    if (MayTakeFree(now)) {
      --free_;
      return Outer();
    }
    slot.emplace(Waiter{.wake = ctx.WithCancel(), .since = now});
    pos = waiters_.insert(waiters_.end(), &*slot);
    // A grant its task has not taken up goes back after a while, with no release to
    // announce it: the sleep ends by then to look.
    sleep = SleepBound(now);
  }
  Waiter& w = *slot;
  for (;;) {
    w.wake.SleepFor(sleep);
    std::optional<Context> pass_on;
    Starts run;
    bool took = false;
    {
      sync::MutexLock lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      Status done = ctx.Err();
      if (w.granted) {
        if (done) return Outer();
        // Granted, but the context ended meanwhile: the token goes on (below).
      } else {
        if (w.woken) {
          w.woken = false;
          --woken_;
        }
        Reclaim(now);
        if (done && free_ > 0) {
          waiters_.erase(pos);
          --free_;
          took = true;
        } else if (done) {
          // A running thread took it first (or a long sleep ran out): sleep again,
          // keeping this waiter's place.
          w.wake = ctx.WithCancel();
          sleep = SleepBound(now);
          continue;
        } else {
          waiters_.erase(pos);
        }
        // A free token this waiter was woken for (or one that came back) goes to the next.
        Pump(run);
        if (Waiter* next = NextToWake()) pass_on = next->wake;
      }
    }
    if (w.granted) break;
    if (pass_on) pass_on->Cancel();
    Run(run);
    if (took) return Outer();
    return Fail(ctx.Err().error());
  }
  Give();
  return Fail(ctx.Err().error());
}

std::optional<CoreTokens::Token> CoreTokens::TryAcquire() {
  if (auto granted = TakeGranted()) return granted;
  if (auto nested = Nested()) return nested;
  sync::MutexLock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  Reclaim(now);
  if (!MayTakeFree(now)) return std::nullopt;
  --free_;
  return Outer();
}

bool CoreTokens::Admit(const Context& ctx, std::function<void(Grant)> start) {
  std::shared_ptr<Lent> lent;
  if (!ctx.Done()) {
    sync::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    Reclaim(now);
    if (!MayTakeFree(now)) {
      waiters_.push_back(new Waiter{.wake = ctx, .since = now, .start = std::move(start)});
      // What Reclaim freed goes to the queue's front.
      Starts run;
      Pump(run);
      Waiter* next = NextToWake();
      std::optional<Context> wake;
      if (next) wake = next->wake;
      lock.Unlock();
      if (wake) wake->Cancel();
      Run(run);
      return false;
    }
    --free_;
    lent = Lend();
  }
  start(lent ? Grant(this, std::move(lent)) : Grant());
  return true;
}

void CoreTokens::Sweep() {
  Starts run;
  std::optional<Context> wake;
  {
    sync::MutexLock lock(mu_);
    Reclaim(std::chrono::steady_clock::now());
    Pump(run);
    if (Waiter* next = NextToWake()) wake = next->wake;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      Waiter* w = *it;
      if (w->start && w->wake.Done()) {
        run.emplace_back(std::move(w->start), nullptr);
        it = waiters_.erase(it);
        delete w;
      } else {
        ++it;
      }
    }
  }
  if (wake) wake->Cancel();
  Run(run);
}

CoreTokens::~CoreTokens() {
  // Starts still queued are run without a token, so that their work is answered.
  Starts run;
  {
    sync::MutexLock lock(mu_);
    for (Waiter* w : waiters_) {
      if (!w->start) continue;
      run.emplace_back(std::move(w->start), nullptr);
      delete w;
    }
    waiters_.clear();
  }
  for (auto& entry : run) entry.first(Grant());
}

size_t CoreTokens::InUse() const {
  sync::MutexLock lock(mu_);
  return count_ - free_;
}

size_t CoreTokens::Waiting() const {
  sync::MutexLock lock(mu_);
  return waiters_.size();
}

}  // namespace nta::task
