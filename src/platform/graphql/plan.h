// The engine's inner records, shared by its parts: the plan an operation keeps between
// runs (collected fields, bindings, arguments and the variables last coerced) and the store
// that keeps them per document; the root run that spreads a query's root fields over the
// calling thread and pool helpers, the scope through which a waiting field calls the
// helpers in, and the runtime that holds them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/graphql/execution.h"

namespace nta::graphql {

struct CollectedField {
  std::string_view key;
  const Selection* first = nullptr;
  std::vector<const Selection*> more;  // later occurrences under the same key, if any
  const FieldDef* def = nullptr;
  bool is_typename = false;
  bool blocking = false;  // bound with BindBlocking
  // Worked out on first use and kept for the other list elements and objects that the
  // same field completes, and for later runs of the document (see Plan). A collected
  // field belongs to one root field's work, so only one thread touches it.
  mutable bool resolved = false;
  mutable bool args_use_vars = false;
  // The field's type is a leaf (scalar or enum), perhaps non-null: its value is written
  // in place, without the walk over type references.
  mutable bool leaf = false;
  mutable bool leaf_non_null = false;
  mutable const FieldFn* fn = nullptr;
  mutable std::optional<Value> args;
  mutable uint64_t args_vars = 0;  // the variables generation args were built with
  mutable const TypeDef* sub_type = nullptr;
  mutable std::unique_ptr<std::vector<CollectedField>> sub;
};


// The work of earlier runs of one operation of a document, kept for the next run: the
// collected root fields with their lazily collected sub-selections, bindings and the
// arguments that use no variables, and the variables last coerced. A plan is used by
// one run at a time (taken from the store and given back), so it needs no lock. A run
// whose collection looked at a variable (@skip or @include with a variable)
// keeps its plan too, marked as depending on them: the next run with other variables
// collects again.
struct Plan {
  bool collected = false;
  bool collection_uses_variables = false;
  std::vector<CollectedField> fields;
  std::vector<size_t> slot_sizes;  // the root fields' last answer sizes
  bool has_variables = false;
  Value raw_variables;
  // The text raw_variables were read from, when they came as text; empty otherwise.
  std::string raw_variables_text;
  std::shared_ptr<const VariableMap> variables;
  uint64_t generation = 0;
};


struct PlanStore {
  struct Entry {
    uint64_t engine = 0;
    const OperationDefinition* op = nullptr;
    std::unique_ptr<Plan> plan;
  };
  static constexpr size_t kMaxEntries = 8;
  std::mutex mu;
  std::vector<Entry> entries;

  std::unique_ptr<Plan> Take(uint64_t engine, const OperationDefinition* op) {
    std::lock_guard lock(mu);
    for (auto& e : entries)
      if (e.engine == engine && e.op == op) return std::move(e.plan);
    return nullptr;
  }
  void Give(uint64_t engine, const OperationDefinition* op, std::unique_ptr<Plan> plan) {
    std::lock_guard lock(mu);
    for (auto& e : entries)
      if (e.engine == engine && e.op == op) {
        if (!e.plan) e.plan = std::move(plan);
        return;
      }
    if (entries.size() < kMaxEntries) entries.push_back({engine, op, std::move(plan)});
  }
};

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


class Runtime {
 public:
  explicit Runtime(RuntimeOptions options)
      : pool(options.helpers ? std::shared_ptr<task::ElasticPool>(options.helpers, &options.helpers->pool())
             : options.pool  ? std::move(options.pool)
                             : std::make_shared<task::ElasticPool>(task::ElasticPool::Options{.name = "graphql"})),
        helpers(std::move(options.helpers)),
        cores(std::move(options.cores)) {}
  std::shared_ptr<task::ElasticPool> pool;
  std::shared_ptr<task::PoolShare> helpers;
  std::shared_ptr<task::CoreTokens> cores;
};

}  // namespace nta::graphql
