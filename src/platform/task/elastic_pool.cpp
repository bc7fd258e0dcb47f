#include "platform/task/elastic_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "platform/alloc/alloc.h"
#include "platform/log/log.h"

namespace nta::task {

namespace {

size_t PageBytes() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

struct ElasticPool::Worker {
  ElasticPool* pool = nullptr;
  pthread_t thread{};
  sync::CondVar cv;
  // Under the pool's mu_. Not annotated: the analysis cannot tell that `pool` is the
  // ElasticPool whose member functions touch these, so it would refuse every use.
  std::function<void()> task;
  bool has_task = false;
  bool burst = false;  // its task is a burst task
  bool in_idle = false;
  std::list<Worker*>::iterator idle_pos;
  std::list<std::unique_ptr<Worker>>::iterator self;
  // The thread's stack, mapped by the pool with a guard page below it. glibc would keep
  // the stacks of joined threads mapped for reuse (up to 40 MiB of them); after a burst
  // of retired threads that is address space and mappings that never go back. This one
  // is unmapped as the thread is joined.
  void* stack = nullptr;
  size_t stack_map_bytes = 0;

  bool MapStack(size_t bytes) {
    const size_t page = PageBytes();
    bytes = (std::max<size_t>(bytes, PTHREAD_STACK_MIN) + page - 1) / page * page;
    void* base = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return false;
    ::mprotect(base, page, PROT_NONE);  // the guard: an overflow faults
    stack = base;
    stack_map_bytes = bytes + page;
    return true;
  }
  void UnmapStack() {
    if (stack) ::munmap(stack, stack_map_bytes);
    stack = nullptr;
    stack_map_bytes = 0;
  }
  void Join() {
    pthread_join(thread, nullptr);
    UnmapStack();
  }
};

ElasticPool::ElasticPool(Options options)
    : options_(std::move(options)),
      refusals_(options_.name + ": the system refuses new threads; tasks are refused until it gives one",
                options_.refusal_log_every) {}

ElasticPool::~ElasticPool() { Stop(); }

void* ElasticPool::ThreadMain(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  w->pool->Run(w);
  return nullptr;
}

bool ElasticPool::Post(std::function<void()> fn) { return Submit(std::move(fn), false); }

bool ElasticPool::PostBurst(std::function<void()> fn) { return Submit(std::move(fn), true); }

bool ElasticPool::Submit(std::function<void()> fn, bool burst) {
  std::list<std::unique_ptr<Worker>> exited;
  bool posted = false;
  bool queued = false;
  Worker* wake = nullptr;
  int thread_error = -1;  // of a thread started here: 0, or the system's refusal
  size_t threads = 0;
  std::function<void()> dropped;
  {
    sync::MutexLock lock(mu_);
    exited.swap(exited_);
    if (burst && !stopped_ && idle_.empty() && burst_running_ >= std::max<size_t>(1, options_.burst_threads)) {
      // Taken by a thread running a burst task when it ends (so one is sure to come).
      burst_queue_.push_back(std::move(fn));
      ++stats_.queued;
      queued = true;
    } else if (!stopped_ && stats_.in_flight >= options_.max_threads && queue_.size() < options_.max_queued) {
      queue_.push_back(std::move(fn));
      ++stats_.queued;
      queued = true;
    } else if (!stopped_ && stats_.in_flight < options_.max_threads) {
      if (!idle_.empty()) {
        Worker* w = idle_.front();
        idle_.pop_front();
        w->in_idle = false;
        --stats_.idle;
        w->task = std::move(fn);
        w->has_task = true;
        w->burst = burst;
        wake = w;
        posted = true;
      } else {
        // A retired worker's record is reused, never freed while the pool lives: a wake-up
        // sent after the lock is let go may reach a record whose thread has since retired.
        std::unique_ptr<Worker> owned;
        if (!spare_.empty()) {
          owned = std::move(spare_.front());
          spare_.pop_front();
        } else {
          owned = std::make_unique<Worker>();
        }
        Worker* w = owned.get();
        w->pool = this;
        w->task = std::move(fn);
        w->has_task = true;
        w->burst = burst;
        live_.push_back(std::move(owned));
        w->self = std::prev(live_.end());
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        int rc = EAGAIN;  // as pthread_create answers when it cannot map a stack
        if (w->MapStack(options_.stack_bytes)) {
          pthread_attr_setstack(&attr, static_cast<char*>(w->stack) + PageBytes(), w->stack_map_bytes - PageBytes());
          // The new thread starts by taking mu_, so it sees the worker fully set up.
          rc = options_.create_thread ? options_.create_thread(&w->thread, &attr, &ElasticPool::ThreadMain, w)
                                      : pthread_create(&w->thread, &attr, &ElasticPool::ThreadMain, w);
          if (rc != 0) w->UnmapStack();
        }
        pthread_attr_destroy(&attr);
        if (rc == 0) {
          ++stats_.threads;
          stats_.peak_threads = std::max(stats_.peak_threads, stats_.threads);
          posted = true;
        } else {
          ++stats_.refused_by_system;
          // The refused task's captures go when the lock is let go, not with the spare record.
          dropped = std::move(w->task);
          w->task = nullptr;
          w->has_task = false;
          w->burst = false;
          spare_.splice(spare_.end(), live_, std::prev(live_.end()));
        }
        thread_error = rc;
        threads = stats_.threads;
      }
    }
    if (posted) {
      if (burst) ++burst_running_;
      ++stats_.in_flight;
      stats_.peak_in_flight = std::max(stats_.peak_in_flight, stats_.in_flight);
    } else if (!queued) {
      ++stats_.refused;
    }
  }
  // Woken after the lock is let go: woken under it, the thread would only block again on
  // the mutex, one more sleep and wake-up per task.
  if (wake) wake->cv.Signal();
  if (thread_error > 0) {
    refusals_.Hit(fmt::format("error {} ({} running)", thread_error, threads));
  } else if (thread_error == 0) {
    refusals_.Clear();
  }
  JoinExited(exited);
  return posted || queued;
}

void ElasticPool::Run(Worker* w) {
  pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
  sync::MutexLock lock(mu_);
  for (;;) {
    while (w->has_task) {
      std::function<void()> fn = std::move(w->task);
      w->task = nullptr;
      w->has_task = false;
      lock.Unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        LOG_ERROR("{}: task failed: {}", options_.name, e.what());
      } catch (...) {
        LOG_ERROR("{}: task failed with an unknown exception", options_.name);
      }
      fn = nullptr;  // its captures are released before the thread counts as free
      lock.Lock();
      NextLocked(w);
    }
    if (stopped_) break;
    // Most recently idle first: busy periods reuse warm threads, and the ones at the back,
    // idle longest, are those that retire.
    idle_.push_front(w);
    w->idle_pos = idle_.begin();
    w->in_idle = true;
    ++stats_.idle;
    const auto idle_until = std::chrono::steady_clock::now() + options_.idle_time;
    while (!w->has_task && !stopped_)
      if (!w->cv.WaitUntil(mu_, idle_until)) break;
    if (w->in_idle) {  // not taken by Post: timed out or stopped
      idle_.erase(w->idle_pos);
      w->in_idle = false;
      --stats_.idle;
    }
    if (!w->has_task) break;
  }
  --stats_.threads;
  // A retiring thread joins those that retired before it: an exited thread's stack stays
  // mapped until it is joined, and after a burst no Post may come to join them. So at most
  // the last one to retire waits for the next Post or Stop.
  std::list<std::unique_ptr<Worker>> before;
  before.swap(exited_);
  exited_.splice(exited_.end(), live_, w->self);
  // The last thread of a burst retires: the pool has been idle for its idle time.
  const bool emptied = live_.empty() && !stopped_;
  if (live_.empty()) all_exited_.SignalAll();
  if (before.empty() && !emptied) return;
  lock.Unlock();
  for (auto& e : before) e->Join();
  // What the burst freed inside malloc's heaps stays resident until a trim: free() only
  // gives back the top of a heap, and a burst's allocations leave free pages all through
  // them (between bursts of uploads the troughs grew 40% in 30 bursts; a trim gave it all back).
  if (emptied) alloc::GiveBack();
  if (before.empty()) return;
  lock.Lock();
  spare_.splice(spare_.end(), before);
}

void ElasticPool::NextLocked(Worker* w) {
  --stats_.in_flight;
  const bool was_burst = w->burst;
  if (was_burst) --burst_running_;
  w->burst = false;
  // A thread that ran a burst task takes the next of the burst first: the burst's waiting
  // tasks count on those threads to come for them. Others take what waits for a thread
  // at the maximum first.
  std::deque<std::function<void()>>* from = nullptr;
  if (was_burst && !burst_queue_.empty()) {
    from = &burst_queue_;
  } else if (!queue_.empty()) {
    from = &queue_;
  } else if (!burst_queue_.empty()) {
    from = &burst_queue_;
  }
  if (!from) return;
  w->task = std::move(from->front());
  from->pop_front();
  w->has_task = true;
  --stats_.queued;
  ++stats_.in_flight;
  if (from == &burst_queue_) {
    w->burst = true;
    ++burst_running_;
  }
}

void ElasticPool::JoinExited(std::list<std::unique_ptr<Worker>>& exited) {
  if (exited.empty()) return;
  for (auto& w : exited) w->Join();
  sync::MutexLock lock(mu_);
  spare_.splice(spare_.end(), exited);
}

void ElasticPool::Stop() {
  sync::MutexLock stop_lock(stop_mu_);
  std::list<std::unique_ptr<Worker>> exited;
  {
    sync::MutexLock lock(mu_);
    stopped_ = true;
    for (Worker* w : idle_) w->cv.Signal();
    while (!live_.empty()) all_exited_.Wait(mu_);
    exited.swap(exited_);
  }
  JoinExited(exited);
}

bool ElasticPool::Stopped() const {
  sync::MutexLock lock(mu_);
  return stopped_;
}

ElasticPool::Stats ElasticPool::GetStats() const {
  sync::MutexLock lock(mu_);
  return stats_;
}

PoolShare::PoolShare(std::shared_ptr<ElasticPool> pool, size_t max)
    : pool_(std::move(pool)), max_(std::max<size_t>(1, max)), in_flight_(std::make_shared<std::atomic<size_t>>(0)) {}

bool PoolShare::Post(std::function<void()> fn) {
  for (size_t now = in_flight_->load(std::memory_order_relaxed);;) {
    if (now >= max_) return false;
    if (in_flight_->compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) break;
  }
  // Counted out as the task ends, whether it ran or was dropped by a stopping pool.
  struct Out {
    std::shared_ptr<std::atomic<size_t>> count;
    ~Out() {
      if (count) count->fetch_sub(1, std::memory_order_relaxed);
    }
  };
  auto out = std::make_shared<Out>();
  out->count = in_flight_;
  if (pool_->Post([fn = std::move(fn), out]() mutable {
        fn();
        fn = nullptr;
      }))
    return true;
  return false;  // `out`, the last owner once the pool dropped the task, counts it out
}

}  // namespace nta::task
