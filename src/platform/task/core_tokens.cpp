#include "platform/task/core_tokens.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace nta::task {

namespace {

// The instance this thread holds an outer token of, and how many nested tokens it holds
// under it.
thread_local const CoreTokens* t_holder = nullptr;
thread_local size_t t_nested = 0;

}  // namespace

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

struct CoreTokens::Waiter {
  // Cancelled by the parent context, by its deadline, or by Give() to hand over or offer a
  // token: one place to sleep on for all three. Made afresh for each sleep.
  Context wake;
  std::chrono::steady_clock::time_point since;
  bool granted = false;  // a token was handed to this waiter
  bool woken = false;    // woken to try for a free token (counted in woken_)
};

CoreTokens::CoreTokens(size_t count, std::chrono::nanoseconds handoff_after)
    : count_(count ? count : UsableCpus()), handoff_after_(handoff_after), free_(count_) {}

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
    if (!w->woken && !w->granted) {
      w->woken = true;
      ++woken_;
      return w;
    }
  return nullptr;
}

void CoreTokens::Give() {
  std::optional<Context> wake, also;
  {
    sync::MutexLock lock(mu_);
    if (!waiters_.empty() && std::chrono::steady_clock::now() - waiters_.front()->since >= handoff_after_) {
      // Passed over long enough: this token is the longest waiter's.
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      if (w->woken) --woken_;
      w->woken = false;
      w->granted = true;
      wake = w->wake;  // the waiter may return as soon as mu_ is released
      // It may have been the one woken for a token still free: another tries for that.
      if (Waiter* next = NextToWake()) also = next->wake;
    } else {
      ++free_;
      if (Waiter* next = NextToWake()) wake = next->wake;
    }
  }
  if (wake) wake->Cancel();
  if (also) also->Cancel();
}

Result<CoreTokens::Token> CoreTokens::Acquire(const Context& ctx) {
  if (auto nested = Nested()) return std::move(*nested);
  std::optional<Waiter> slot;
  std::list<Waiter*>::iterator pos;
  {
    sync::MutexLock lock(mu_);
    if (Status done = ctx.Err(); !done) return Fail(done.error());
    auto now = std::chrono::steady_clock::now();
    if (MayTakeFree(now)) {
      --free_;
      return Outer();
    }
    slot.emplace(Waiter{.wake = ctx.WithCancel(), .since = now});
    pos = waiters_.insert(waiters_.end(), &*slot);
  }
  Waiter& w = *slot;
  for (;;) {
    w.wake.SleepFor(std::chrono::hours(24));
    std::optional<Context> pass_on;
    {
      sync::MutexLock lock(mu_);
      Status done = ctx.Err();
      if (w.granted) {
        if (done) return Outer();
        // Granted, but the context ended meanwhile: the token goes on (below).
      } else {
        if (w.woken) {
          w.woken = false;
          --woken_;
        }
        if (done && free_ > 0) {
          waiters_.erase(pos);
          --free_;
          return Outer();
        }
        if (done) {
          // A running thread took it first (or a long sleep ran out): sleep again,
          // keeping this waiter's place.
          w.wake = ctx.WithCancel();
          continue;
        }
        waiters_.erase(pos);
        // A free token this waiter was woken for needs another waiter to try for it.
        if (Waiter* next = NextToWake()) pass_on = next->wake;
      }
    }
    if (w.granted) break;
    if (pass_on) pass_on->Cancel();
    return Fail(ctx.Err().error());
  }
  Give();
  return Fail(ctx.Err().error());
}

std::optional<CoreTokens::Token> CoreTokens::TryAcquire() {
  if (auto nested = Nested()) return nested;
  sync::MutexLock lock(mu_);
  if (!MayTakeFree(std::chrono::steady_clock::now())) return std::nullopt;
  --free_;
  return Outer();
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
