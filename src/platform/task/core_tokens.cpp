#include "platform/task/core_tokens.h"

#include <openssl/sha.h>
#include <sched.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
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
  // Cancelled by the parent context, by its deadline, or by Settle to hand over or offer a
  // token: one place to sleep on for all three. Made afresh for each sleep. For a queued
  // start: the start's own context.
  Context wake;
  std::chrono::steady_clock::time_point since;
  Flow* flow = nullptr;
  std::list<Waiter*>::iterator pos;
  bool granted = false;  // a token was handed to this waiter
  bool woken = false;    // woken to try for a free token (counted in woken_)
  // Set for a queued start (Admit), which no thread sleeps for: it is owned by the queue.
  std::function<void(Grant)> start;
};

struct CoreTokens::Flow {
  std::string name;
  std::list<Waiter*> queue;  // front: waiting longest
  std::list<Flow*>::iterator in_round;
};

namespace {

// The flow a request's waits belong to; renamed once its organization is known.
struct FlowCell {
  mutable sync::Mutex mu;
  std::string name NTA_GUARDED_BY(mu);
  std::string listener;  // fixed when made
};
using FlowCellPtr = std::shared_ptr<FlowCell>;
const std::string kFlowKey = "task.flow";

}  // namespace

const Error ErrFlowQueueFull =
    Error::Sentinel("too many requests of this client wait for the CPU - please retry later");

std::string AddressFlow(std::string_view remote) {
  const size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

// Prefixed: no principal's flow is a client address's, nor a credential's an organization's.
std::string OrganizationFlow(std::string_view org) { return fmt::format("org:{}", org); }

std::string CredentialFlow(std::string_view credential, std::string_view remote) {
  // A digest, so that the name (which may be logged) never shows the credential; eight of
  // its bytes tell credentials apart. A fleet sends one credential over and over: the last
  // one's digest is kept per thread.
  thread_local std::string last_credential, last_digest;
  if (last_digest.empty() || credential != last_credential) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(credential.data()), credential.size(), digest);
    last_digest.clear();
    for (int i = 0; i < 8; ++i) fmt::format_to(std::back_inserter(last_digest), "{:02x}", digest[i]);
    last_credential.assign(credential);
  }
  std::string name = "cred:";
  name += last_digest;
  name += '@';
  name += AddressFlow(remote);
  return name;
}

Context WithFlow(const Context& ctx, std::string name, std::string listener) {
  auto cell = std::make_shared<FlowCell>();
  cell->listener = std::move(listener);
  {
    sync::MutexLock lock(cell->mu);
    cell->name = std::move(name);
  }
  return ctx.WithValue(kFlowKey, FlowCellPtr(std::move(cell)));
}

void NameFlow(const Context& ctx, std::string name) {
  const FlowCellPtr* cell = ctx.ValueAs<FlowCellPtr>(kFlowKey);
  if (!cell || !*cell) return;
  sync::MutexLock lock((*cell)->mu);
  (*cell)->name = std::move(name);
}

std::string FlowOf(const Context& ctx) {
  const FlowCellPtr* cell = ctx.ValueAs<FlowCellPtr>(kFlowKey);
  if (!cell || !*cell) return {};
  sync::MutexLock lock((*cell)->mu);
  return (*cell)->name;
}

CoreTokens::CoreTokens(size_t count, std::chrono::nanoseconds handoff_after, size_t flow_queue)
    : count_(count ? count : UsableCpus()),
      handoff_after_(handoff_after),
      flow_queue_(std::max<size_t>(1, flow_queue)),
      free_(count_) {}

void CoreTokens::OnRefused(std::function<void(const std::string& listener)> count) { on_refused_ = std::move(count); }

void CoreTokens::Refused(const Context& ctx) {
  if (!on_refused_) return;
  const FlowCellPtr* cell = ctx.ValueAs<FlowCellPtr>(kFlowKey);
  on_refused_(cell && *cell ? (*cell)->listener : std::string());
}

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

bool CoreTokens::GiveBackAnyGranted() {
  CoreTokens* owner = t_granted;
  return owner && owner->GiveBackGranted();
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

bool CoreTokens::MayTakeFree(const std::string& flow, std::chrono::steady_clock::time_point now) const {
  if (free_ == 0) return false;
  if (waiting_ == 0) return true;
  // Only where this thread's own flow alone waits, and not past the hand-off time.
  if (round_.size() != 1) return false;
  const Flow* only = round_.front();
  return only->name == flow && now - only->queue.front()->since < handoff_after_;
}

bool CoreTokens::Full(const std::string& flow) const {
  auto it = flows_.find(flow);
  return it != flows_.end() && it->second.queue.size() >= flow_queue_;
}

void CoreTokens::Enqueue(Waiter* w, const std::string& flow) {
  auto [it, fresh] = flows_.try_emplace(flow);
  Flow& f = it->second;
  if (fresh) {
    f.name = flow;
    f.in_round = round_.insert(round_.end(), &f);
  }
  w->flow = &f;
  w->pos = f.queue.insert(f.queue.end(), w);
  ++waiting_;
}

void CoreTokens::Dequeue(Waiter* w, bool served) {
  Flow* f = w->flow;
  f->queue.erase(w->pos);
  w->flow = nullptr;
  --waiting_;
  if (w->woken) {
    w->woken = false;
    --woken_;
  }
  if (f->queue.empty()) {
    round_.erase(f->in_round);
    flows_.erase(f->name);
  } else if (served) {
    round_.splice(round_.end(), round_, f->in_round);
  }
}

void CoreTokens::GrantTo(Waiter* w, Moves& moves) {
  Dequeue(w, true);
  if (w->start) {
    std::shared_ptr<Lent> lent;
    if (!w->wake.Done()) {
      --free_;
      lent = Lend();
    }
    moves.run.emplace_back(std::move(w->start), std::move(lent));
    delete w;
    return;
  }
  --free_;
  w->granted = true;
  wakes_underway_.fetch_add(1);
  moves.wake.push_back(w->wake);  // the waiter may return as soon as mu_ is released
}

void CoreTokens::Settle(std::chrono::steady_clock::time_point now, Moves& moves) {
  Reclaim(now);
  while (free_ > 0 && waiting_ > 0) {
    Flow* f = round_.front();
    Waiter* front = f->queue.front();
    if (round_.size() > 1 || front->start || now - front->since >= handoff_after_) {
      // Another flow waits (no running thread may take the token past it), or the
      // longest waiter has been passed over long enough: the token is the next in turn's.
      GrantTo(front, moves);
      continue;
    }
    // One flow waits: wake its first thread not yet woken to try for each free token, and
    // let a running thread of the flow take it first if it asks sooner.
    if (free_ <= woken_) break;
    Waiter* next = nullptr;
    for (Waiter* w : f->queue)
      if (!w->woken) {
        next = w;
        break;
      }
    if (!next) break;
    if (next->start) {
      GrantTo(next, moves);
      continue;
    }
    next->woken = true;
    ++woken_;
    wakes_underway_.fetch_add(1);
    moves.wake.push_back(next->wake);
  }
}

void CoreTokens::Do(Moves& moves) {
  for (const Context& wake : moves.wake) {
    wake.Cancel();
    wakes_underway_.fetch_sub(1);
  }
  moves.wake.clear();
  for (auto& [start, lent] : moves.run) start(lent ? Grant(this, std::move(lent)) : Grant());
  moves.run.clear();
}

void CoreTokens::Give() {
  Moves moves;
  {
    sync::MutexLock lock(mu_);
    ++free_;
    Settle(std::chrono::steady_clock::now(), moves);
  }
  Do(moves);
}

std::chrono::nanoseconds CoreTokens::SleepBound(std::chrono::steady_clock::time_point now) const {
  std::chrono::nanoseconds bound = kRecheckAfter;
  for (const auto& lent : lent_) {
    const int64_t started = lent->started.load(std::memory_order_relaxed);
    if (started == 0) {
      // A task not yet running may start meanwhile, and its grant be due then.
      bound = std::min<std::chrono::nanoseconds>(bound, kUnusedGrantFor);
      continue;
    }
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
  const std::string flow = FlowOf(ctx);
  std::optional<Waiter> slot;
  std::chrono::nanoseconds sleep;
  {
    Moves moves;
    sync::MutexLock lock(mu_);
    if (Status done = ctx.Err(); !done) return Fail(done.error());
    const auto now = std::chrono::steady_clock::now();
    Settle(now, moves);
    if (MayTakeFree(flow, now)) {
      --free_;
      lock.Unlock();
      Do(moves);
      return Outer();
    }
    if (Full(flow)) {
      lock.Unlock();
      Do(moves);
      Refused(ctx);
      return Fail(ErrFlowQueueFull);
    }
    slot.emplace(Waiter{.wake = ctx.WithCancel(), .since = now});
    Enqueue(&*slot, flow);
    Settle(now, moves);  // the newcomer may make two flows wait: free tokens go by turn
    sleep = SleepBound(now);
    lock.Unlock();
    Do(moves);
  }
  Waiter& w = *slot;
  for (;;) {
    w.wake.SleepFor(sleep);
    Moves moves;
    sync::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    Status live = ctx.Err();
    if (!w.granted) {
      if (!live) {
        // Gives up; what it was woken for goes to the next.
        Dequeue(&w, false);
        Settle(now, moves);
        lock.Unlock();
        Do(moves);
        return Fail(live.error());
      }
      if (w.woken && free_ > 0) {
        // The token it was woken for is still free.
        Dequeue(&w, true);
        --free_;
        Settle(now, moves);
        lock.Unlock();
        Do(moves);
        return Outer();
      }
      // A running thread took it first, or the sleep ran out: look again and sleep on,
      // keeping this waiter's place. A fresh wake before Settle, which may cancel it.
      if (w.woken) {
        w.woken = false;
        --woken_;
      }
      w.wake = ctx.WithCancel();
      Settle(now, moves);
      if (!w.granted) {
        sleep = SleepBound(now);
        lock.Unlock();
        Do(moves);
        continue;
      }
    }
    lock.Unlock();
    Do(moves);
    if (live) return Outer();
    // Granted, but the context ended meanwhile: the token goes on.
    Give();
    return Fail(live.error());
  }
}

std::optional<CoreTokens::Token> CoreTokens::TryAcquire(const Context& ctx) {
  if (auto granted = TakeGranted()) return granted;
  if (auto nested = Nested()) return nested;
  const std::string flow = FlowOf(ctx);
  Moves moves;
  bool took = false;
  {
    sync::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    Settle(now, moves);
    if (MayTakeFree(flow, now)) {
      --free_;
      took = true;
    }
  }
  Do(moves);
  if (!took) return std::nullopt;
  return Outer();
}

CoreTokens::Admitted CoreTokens::Admit(const Context& ctx, std::function<void(Grant)> start) {
  std::shared_ptr<Lent> lent;
  if (!ctx.Done()) {
    const std::string flow = FlowOf(ctx);
    Moves moves;
    sync::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    Settle(now, moves);
    if (!MayTakeFree(flow, now)) {
      if (Full(flow)) {
        lock.Unlock();
        Do(moves);
        Refused(ctx);
        return Admitted::kRefused;
      }
      Enqueue(new Waiter{.wake = ctx, .since = now, .start = std::move(start)}, flow);
      Settle(now, moves);
      lock.Unlock();
      Do(moves);
      return Admitted::kQueued;
    }
    --free_;
    lent = Lend();
    lock.Unlock();
    Do(moves);
  }
  start(lent ? Grant(this, std::move(lent)) : Grant());
  return Admitted::kAtOnce;
}

void CoreTokens::Sweep() {
  Moves moves;
  {
    sync::MutexLock lock(mu_);
    Settle(std::chrono::steady_clock::now(), moves);
    std::vector<Waiter*> done;
    for (Flow* f : round_)
      for (Waiter* w : f->queue)
        if (w->start && w->wake.Done()) done.push_back(w);
    for (Waiter* w : done) {
      Dequeue(w, false);
      moves.run.emplace_back(std::move(w->start), nullptr);
      delete w;
    }
  }
  Do(moves);
}

CoreTokens::~CoreTokens() {
  // Starts still queued are run without a token, so that their work is answered.
  Starts run;
  {
    sync::MutexLock lock(mu_);
    for (Flow* f : round_)
      for (Waiter* w : f->queue) {
        if (!w->start) continue;
        run.emplace_back(std::move(w->start), nullptr);
        delete w;
      }
    round_.clear();
    flows_.clear();
    waiting_ = 0;
  }
  for (auto& entry : run) entry.first(Grant());
}

size_t CoreTokens::InUse() const {
  sync::MutexLock lock(mu_);
  return count_ - free_;
}

size_t CoreTokens::Waiting() const {
  sync::MutexLock lock(mu_);
  return waiting_;
}

size_t CoreTokens::FlowsWaiting() const {
  sync::MutexLock lock(mu_);
  return round_.size();
}

std::string CoreTokens::Broken() const {
  sync::MutexLock lock(mu_);
  if (free_ > count_) return "more tokens free than there are";
  size_t waiting = 0, woken = 0, unwoken = 0, asleep = 0;
  if (round_.size() != flows_.size()) return "the round and the flows differ";
  for (const Flow* f : round_) {
    if (f->queue.empty()) return "a flow in the round waits for nothing";
    if (f->queue.size() > flow_queue_) return "a flow queues past its bound";
    for (const Waiter* w : f->queue) {
      ++waiting;
      if (w->granted) return "a granted waiter still queued";
      if (w->woken) {
        ++woken;
        if (!w->wake.Done()) ++asleep;
      } else {
        ++unwoken;
      }
    }
  }
  // A woken waiter may still sleep only while its wake is on its way.
  if (asleep > wakes_underway_.load()) return "a waiter counted woken sleeps";
  if (waiting != waiting_) return "the waiters counted and queued differ";
  if (woken != woken_) return "the woken waiters counted and marked differ";
  // The invariant: a token is free only while no one waits, or while each free token has
  // a waiter woken to take it.
  if (free_ > woken_ && unwoken > 0) return "a token is free while a waiter sleeps";
  if (free_ > 0 && round_.size() > 1) return "a token is free while several flows wait";
  return {};
}

}  // namespace nta::task
