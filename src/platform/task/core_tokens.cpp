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
  // Cancelled by the parent context, by its deadline, or by Give() on handing over a
  // token: one place to sleep on for all three.
  Context wake;
  bool granted = false;
};

CoreTokens::CoreTokens(size_t count) : count_(count ? count : UsableCpus()), free_(count_) {}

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

void CoreTokens::Give() {
  std::optional<Context> wake;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    wake = w->wake;  // the waiter may return as soon as mu_ is released
  }
  wake->Cancel();
}

Result<CoreTokens::Token> CoreTokens::Acquire(const Context& ctx) {
  if (auto nested = Nested()) return std::move(*nested);
  std::optional<Waiter> slot;
  std::list<Waiter*>::iterator pos;
  {
    std::lock_guard lock(mu_);
    if (Status done = ctx.Err(); !done) return Fail(done.error());
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      return Outer();
    }
    slot.emplace(Waiter{.wake = ctx.WithCancel()});
    pos = waiters_.insert(waiters_.end(), &*slot);
  }
  Waiter& w = *slot;
  for (;;) {
    w.wake.SleepFor(std::chrono::hours(24));
    std::lock_guard lock(mu_);
    Status done = ctx.Err();
    if (w.granted) {
      if (done) return Outer();
    } else if (!done) {
      waiters_.erase(pos);
      return Fail(done.error());
    } else {
      continue;  // a long sleep ran out; wait on
    }
    // Granted, but the context ended meanwhile: the token goes to the next waiter.
    break;
  }
  Give();
  return Fail(ctx.Err().error());
}

std::optional<CoreTokens::Token> CoreTokens::TryAcquire() {
  if (auto nested = Nested()) return nested;
  std::lock_guard lock(mu_);
  if (free_ == 0 || !waiters_.empty()) return std::nullopt;
  --free_;
  return Outer();
}

size_t CoreTokens::InUse() const {
  std::lock_guard lock(mu_);
  return count_ - free_;
}

size_t CoreTokens::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace nta::task
