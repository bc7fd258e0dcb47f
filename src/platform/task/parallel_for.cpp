#include "platform/task/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "platform/sync/mutex.h"

namespace nta::task {

bool Helpers::Post(std::function<void()> fn) const {
  if (share_) return share_->Post(std::move(fn));
  if (pool_) return pool_->Post(std::move(fn));
  return false;
}

namespace {

// Shared with the helpers: one posted late (after the caller ran every item) still finds
// the counters here, and takes nothing.
struct Run {
  size_t n = 0;
  const std::function<void(size_t)>* fn = nullptr;  // the caller's; reached only for items not yet finished
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  // Items from here on are not run: the lowest item that failed so far. Items before it
  // all run, so the failure reported is the first in item order.
  std::atomic<size_t> stop_at{SIZE_MAX};
  sync::Mutex mu;
  sync::CondVar all_finished;
  std::exception_ptr failure NTA_GUARDED_BY(mu);
  size_t failed_at NTA_GUARDED_BY(mu) = 0;

  // Takes items until none is left. Items past a failure are counted, not run.
  void Work() {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      if (i < stop_at.load(std::memory_order_relaxed)) {
        try {
          (*fn)(i);
        } catch (...) {
          for (size_t at = stop_at.load(std::memory_order_relaxed);
               i < at && !stop_at.compare_exchange_weak(at, i, std::memory_order_relaxed);) {
          }
          sync::MutexLock lock(mu);
          if (!failure || i < failed_at) {
            failure = std::current_exception();
            failed_at = i;
          }
        }
      }
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        sync::MutexLock lock(mu);
        all_finished.SignalAll();
      }
    }
  }
};

}  // namespace

void ParallelFor(Helpers helpers, size_t n, size_t width, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  width = std::clamp<size_t>(width, 1, n);
  if (width == 1 || helpers.empty()) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto run = std::make_shared<Run>();
  run->n = n;
  run->fn = &fn;
  for (size_t k = 1; k < width; ++k)
    if (!helpers.Post([run] { run->Work(); })) break;
  run->Work();
  if (run->finished.load(std::memory_order_acquire) != n) {
    sync::MutexLock lock(run->mu);
    while (run->finished.load(std::memory_order_acquire) != n) run->all_finished.Wait(run->mu);
  }
  sync::MutexLock lock(run->mu);
  if (run->failure) std::rethrow_exception(run->failure);
}

Status ParallelForStatus(Helpers helpers, size_t n, size_t width, const std::function<Status(size_t)>& fn) {
  struct Failed {
    Error error;
  };
  try {
    ParallelFor(helpers, n, width, [&](size_t i) {
      if (Status st = fn(i); !st) throw Failed{st.error()};
    });
  } catch (Failed& f) {
    return Fail(std::move(f.error));
  }
  return {};
}

}  // namespace nta::task
