// The one pool that request handlers and other waiting work run on: a thread per task in
// flight. A task that waits (on a peer, a lock, a slow client) holds only its own thread,
// so it never delays another task behind it; CPU-heavy sections bound their width with
// CoreTokens instead.
//
// Threads are started on demand up to `max_threads`, run with small stacks, and retire
// after `idle_time` without work: a thread left idle by a burst exits at most `idle_time`
// after its last task ended (its own wait times out; nothing else has to wake it), so the
// thread count is back at zero within `idle_time` of the burst's end. What a retired
// thread held goes back with it: its stack, mapped by the pool, is unmapped when the next
// thread to retire (or the next Post) joins it, and the last thread of a burst to retire
// trims malloc's heaps of what the burst freed. When every thread is busy and the pool is
// at its maximum, up to `max_queued` tasks wait in arrival order for the next free thread;
// past that Post refuses, and the caller answers that it is overloaded.
//
// Short tasks of which a burst may come at once (handlers taken up again only to answer a
// refusal: 2,000 bodies timed out together) are posted with PostBurst: they take idle
// threads, and new ones only while fewer than `burst_threads` of them run; the others wait
// in arrival order for the next thread to finish its task. They wait in the pool itself, so
// that Stop runs them as it runs what is queued, and a burst grows the pool by
// `burst_threads`, not by a thread each.
//
// The system refusing a thread is logged once when it starts (WARN), then as a count at
// most every `refusal_log_every`, and once when a thread is started again; never under
// the pool's lock.
#pragma once

#include "platform/log/condition_log.h"
#include "platform/sync/mutex.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <pthread.h>

namespace nta::task {

class ElasticPool {
 public:
  struct Options {
    // Tasks in flight at once (one thread each); the connection limit for a server.
    size_t max_threads = 1024;
    // Tasks that may wait for a thread once `max_threads` are in flight.
    size_t max_queued = 0;
    // Threads that PostBurst's tasks may hold at once before the next waits for a thread to
    // come free (an idle thread is taken whatever their number).
    size_t burst_threads = 16;
    // Every thread's stack. Virtual size; only the pages a task touches cost memory.
    size_t stack_bytes = 256 * 1024;
    // An idle thread exits after this long without a task.
    std::chrono::milliseconds idle_time{10'000};
    // Shown in thread listings (at most 15 characters are kept).
    std::string name = "task";
    // How often a run of refused threads is logged, at most.
    std::chrono::milliseconds refusal_log_every{5'000};
    // Starts a thread (tests put a refusing system in); pthread_create when unset.
    std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)> create_thread;
  };

  struct Stats {
    size_t threads = 0;       // started and not yet exited (busy + idle)
    size_t idle = 0;          // waiting for a task
    size_t in_flight = 0;     // tasks running
    size_t queued = 0;        // tasks waiting for a thread, PostBurst's among them
    size_t peak_threads = 0;  // most threads alive at once since the start
    size_t peak_in_flight = 0;
    size_t refused = 0;  // Posts refused (stopped, at the maximum, or the system refused a thread)
    size_t refused_by_system = 0;  // of those, the system refused a thread
  };

  explicit ElasticPool(Options options);
  ~ElasticPool();  // Stop()

  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Runs `fn` on an idle thread, or on a new one when none is idle, or queues it when
  // `max_threads` tasks are in flight. Returns false, and runs nothing, once stopped or
  // when the queue is full too.
  // A task that throws is logged; the thread lives on.
  bool Post(std::function<void()> fn);
  // As Post, for a short task of a burst: on an idle thread, or a new one while fewer than
  // `burst_threads` burst tasks run; else it waits for the next thread to finish its task,
  // those running burst tasks taking it first. False, and runs nothing, once stopped, or
  // where Post would refuse it.
  bool PostBurst(std::function<void()> fn);

  // Refuses new tasks, lets the running and queued ones finish, and joins every thread. Safe to
  // call more than once; never from one of the pool's own tasks.
  void Stop();

  Stats GetStats() const;
  // Whether Stop() has begun.
  bool Stopped() const;
  const Options& options() const { return options_; }

 private:
  struct Worker;
  static void* ThreadMain(void* arg);
  bool Submit(std::function<void()> fn, bool burst);
  // Gives `w`, whose task just ended, the next task that waits, if any.
  void NextLocked(Worker* w) NTA_REQUIRES(mu_);
  void Run(Worker* w);
  void JoinExited(std::list<std::unique_ptr<Worker>>& exited);
  const Options options_;
  sync::Mutex stop_mu_;  // one Stop() at a time, so each returns with every thread joined
  mutable sync::Mutex mu_;
  sync::CondVar all_exited_;
  bool stopped_ NTA_GUARDED_BY(mu_) = false;
  std::list<std::unique_ptr<Worker>> live_ NTA_GUARDED_BY(mu_);    // every thread started and not yet exited
  std::list<Worker*> idle_ NTA_GUARDED_BY(mu_);                    // front: the most recently idle
  std::list<std::unique_ptr<Worker>> exited_ NTA_GUARDED_BY(mu_);  // finished, still to be joined
  std::list<std::unique_ptr<Worker>> spare_ NTA_GUARDED_BY(mu_);   // joined, kept for the next thread started
  std::deque<std::function<void()>> queue_ NTA_GUARDED_BY(mu_);    // waiting for a thread, the oldest first
  std::deque<std::function<void()>> burst_queue_ NTA_GUARDED_BY(mu_);  // burst tasks waiting, the oldest first
  size_t burst_running_ NTA_GUARDED_BY(mu_) = 0;                       // burst tasks on threads
  Stats stats_ NTA_GUARDED_BY(mu_);
  // A run of threads the system refused, written after mu_ is let go.
  log::ConditionLog refusals_;
};

// A bounded share of a pool: at most `max` of its tasks in flight at once, so that one kind
// of work (the jobs, the helpers of queries) never takes the threads that the pool's
// ceiling keeps for the others. Nothing waits here: past the share, Post refuses.
class PoolShare {
 public:
  PoolShare(std::shared_ptr<ElasticPool> pool, size_t max);
  PoolShare(const PoolShare&) = delete;
  PoolShare& operator=(const PoolShare&) = delete;

  // False, and runs nothing, when `max` tasks of the share are in flight or the pool
  // refuses the task.
  bool Post(std::function<void()> fn);
  // As Post, for a short task of a burst: on an idle thread, or a new one while fewer than
  // `burst_threads` burst tasks run; else it waits for the next thread to finish its task,
  // those running burst tasks taking it first. False, and runs nothing, once stopped, or
  // where Post would refuse it.
  bool PostBurst(std::function<void()> fn);
  size_t InFlight() const { return in_flight_->load(std::memory_order_relaxed); }
  size_t max() const { return max_; }
  ElasticPool& pool() const { return *pool_; }

 private:
  std::shared_ptr<ElasticPool> pool_;
  size_t max_;
  // Shared with the tasks in flight, which count themselves out when they end.
  std::shared_ptr<std::atomic<size_t>> in_flight_;
};

}  // namespace nta::task
