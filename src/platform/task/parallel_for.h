// Runs the items of a fan-out side by side on the process's pool, with bounded width.
//
// The calling thread takes items too, and up to `width - 1` tasks of the pool help it;
// whoever is free takes the next item not yet started, so each item runs once, in order of
// start. The call returns when every started item has finished: nothing it handed out
// outlives it. Helpers the pool refuses leave their share to the caller, so a pool at its
// ceiling makes the fan-out narrower, never fails it.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/error/error.h"
#include "platform/task/elastic_pool.h"

namespace nta::task {

// Where helpers come from: a pool, a bounded share of one, or none (the caller alone).
class Helpers {
 public:
  Helpers() = default;
  Helpers(ElasticPool* pool) : pool_(pool) {}  // NOLINT: either converts
  Helpers(PoolShare* share) : share_(share) {}  // NOLINT
  bool Post(std::function<void()> fn) const;
  bool empty() const { return !pool_ && !share_; }

 private:
  ElasticPool* pool_ = nullptr;
  PoolShare* share_ = nullptr;
};

// fn(i) for each i in [0, n). An item that throws stops the start of the items after it
// (those before it still run); once the started ones have finished, the exception of the
// lowest item that threw is rethrown: the first in item order, as a loop would throw it.
void ParallelFor(Helpers helpers, size_t n, size_t width, const std::function<void(size_t)>& fn);

// The same for items that can fail: the failure of the lowest item that failed, with the
// items after it not started.
Status ParallelForStatus(Helpers helpers, size_t n, size_t width, const std::function<Status(size_t)>& fn);

}  // namespace nta::task
