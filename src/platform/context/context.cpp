#include "platform/context/context.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/sync/mutex.h"

namespace nta {

const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrCanceled = Error::Sentinel("context canceled");

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: the earliest along the chain
  std::string key;
  std::any value;
  bool has_value = false;

  // The root is never cancelled, so its children need no link to it: every request
  // and task starts from it, and one shared list there would serialise them all.
  bool root = false;

  mutable sync::Mutex mu;
  mutable sync::CondVar cv;
  bool cancelled NTA_GUARDED_BY(mu) = false;
  // `cancelled` as it is read without the lock: Done() is asked on every chunk of a
  // GraphQL answer and by every outbound call, and one lock per question was the most of
  // its cost. Set with `cancelled`, under the lock.
  std::atomic<bool> ended{false};
  std::vector<std::weak_ptr<State>> children NTA_GUARDED_BY(mu);
  size_t prune_at NTA_GUARDED_BY(mu) = 8;  // size that triggers dropping expired links

  void CancelTree() {
    if (root) return;
    std::vector<std::weak_ptr<State>> kids;
    {
      sync::MutexLock lock(mu);
      if (cancelled) return;
      cancelled = true;
      ended.store(true, std::memory_order_release);
      kids.swap(children);
    }
    cv.SignalAll();
    for (auto& w : kids)
      if (auto c = w.lock()) c->CancelTree();
  }

  bool IsCancelled() const { return ended.load(std::memory_order_acquire); }
};

namespace {

std::shared_ptr<Context::State> Child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent->deadline;
  if (parent->root) return s;  // nothing to inherit: no value, no cancellation
  s->parent = parent;
  sync::MutexLock lock(parent->mu);
  if (parent->cancelled) {
    sync::MutexLock own(s->mu);  // nobody else holds s yet: never contended
    s->cancelled = true;
    s->ended.store(true, std::memory_order_relaxed);
  } else {
    // Expired links are dropped when the list has doubled since the last pass, so a
    // context with many short-lived children costs constant time per child.
    if (parent->children.size() >= parent->prune_at) {
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->prune_at = std::max<size_t>(8, 2 * parent->children.size());
    }
    parent->children.push_back(s);
  }
  return s;
}

}  // namespace

Context Context::Background() {
  static State* const root = [] {
    auto* s = new State();  // lives as long as the process
    s->root = true;
    return s;
  }();
  // A handle without a control block: copies of the root count no references, so the
  // threads that all start from it share no counter.
  return Context(std::shared_ptr<State>(std::shared_ptr<State>(), root));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = Child(state_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  return Made(s);
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

Context Context::WithCancel() const { return Made(Child(state_)); }

Context Context::WithoutDeadline() const {
  auto s = Child(state_);
  s->deadline.reset();
  return Made(s);
}

Context Context::WithValue(std::string key, std::any value) const {
  auto s = Child(state_);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Made(s);
}

void Context::Cancel() const { state_->CancelTree(); }

bool Context::Done() const {
  if (state_->deadline && Clock::now() >= *state_->deadline) return true;
  return state_->IsCancelled();
}

Status Context::Err() const {
  if (state_->IsCancelled()) return Fail(ErrCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) return Fail(ErrDeadlineExceeded);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::chrono::milliseconds Context::Remaining() const {
  if (state_->IsCancelled()) return std::chrono::milliseconds(0);
  if (!state_->deadline) return std::chrono::hours(24 * 365);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*state_->deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  State& s = *state_;
  const bool to_deadline = s.deadline && *s.deadline < until;
  if (to_deadline) until = *s.deadline;
  sync::MutexLock lock(s.mu);
  while (!s.cancelled)
    if (!s.cv.WaitUntil(s.mu, until)) break;
  return !to_deadline && !s.cancelled;
}

const std::any* Context::Value(const std::string& key) const {
  for (const State* s = state_.get(); s; s = s->parent.get())
    if (s->has_value && s->key == key) return &s->value;
  return nullptr;
}

}  // namespace nta
