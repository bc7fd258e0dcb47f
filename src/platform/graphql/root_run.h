// The root run: a query's root fields spread over the calling thread and helpers from the
// runtime's pool, and the scope through which a field that begins to wait calls the
// helpers in.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/task/elastic_pool.h"

namespace nta::graphql {

struct RootRun;
// The run of root fields this thread is taking entries of, so that a field that begins to
// wait (a WaitSection) calls in helpers for the entries still waiting: the engine learns
// that a field waits where it gives its core token back, without watching the clock.
class RootRunScope {
 public:
  explicit RootRunScope(const std::shared_ptr<RootRun>& run);
  ~RootRunScope();
  RootRunScope(const RootRunScope&) = delete;
  RootRunScope& operator=(const RootRunScope&) = delete;

 private:
  const std::shared_ptr<RootRun>* previous_;
};
// Calls in helpers for the run of this thread, if it has entries waiting.
void HelpCurrentRootRun();

// The root fields of one query. Whoever runs an entry (the calling thread or a helper)
// takes the next one not yet started, so each entry runs once and writes its own slot.
struct RootRun {
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> helped{false};
  size_t total = 0;
  size_t max_helpers = 0;
  task::ElasticPool* pool = nullptr;
  task::PoolShare* share = nullptr;  // when set, helpers come from this share of `pool`
  // Lives on the caller's stack: it is reached only for an entry not yet done, and the
  // caller waits for every entry.
  const std::function<void(size_t)>* run = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::exception_ptr> failures;

  bool Waiting() const { return next.load(std::memory_order_relaxed) < total; }

  static void Work(RootRun& r) {
    for (;;) {
      size_t i = r.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= r.total) return;
      try {
        (*r.run)(i);
      } catch (...) {
        r.failures[i] = std::current_exception();
      }
      r.Finished();
    }
  }

  // Counts one entry done and wakes the caller after the last.
  void Finished() {
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == total) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  // Hands the waiting entries to pool workers, once per run.
  static void CallHelpers(const std::shared_ptr<RootRun>& r) {
    if (r->helped.exchange(true)) return;
    size_t waiting = r->total - std::min(r->total, r->next.load(std::memory_order_relaxed));
    size_t n = std::min(waiting, r->max_helpers);
    // A pool at its limit takes no more: the caller then runs what is left itself.
    for (size_t k = 0; k < n; ++k) {
      auto help = [r] {
        if (!r->Waiting()) return;
        RootRunScope scope(r);
        Work(*r);
      };
      if (!(r->share ? r->share->Post(std::move(help)) : r->pool->Post(std::move(help)))) break;
    }
  }
};

}  // namespace nta::graphql
