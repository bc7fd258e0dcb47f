// In-process named locks.
//
// A lock may be released on another thread than the one that took it (a handler hands
// the region lock to the writer), so it is a flag under a mutex rather than a mutex.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "kv/kv.h"

namespace nta::kv {
namespace {

struct NamedLock {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};

// Locks are made on first use of a name and kept for the life of the process, so the
// registry is never destroyed (holders may outlive static destruction).
NamedLock& LockFor(std::string_view name) {
  static auto* mu = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<NamedLock>, std::less<>>;
  std::lock_guard guard(*mu);
  auto it = locks->find(name);
  if (it == locks->end()) it = locks->emplace(std::string(name), std::make_unique<NamedLock>()).first;
  return *it->second;
}

// Waits for the lock within ctx. Cancellation has no wake-up of its own, so the wait
// looks at the context at least every 50 ms.
Status Acquire(NamedLock& lock, const Context& ctx) {
  std::unique_lock guard(lock.mu);
  while (lock.held) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto until = Context::Clock::now() + std::chrono::milliseconds(50);
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    lock.cv.wait_until(guard, until);
  }
  lock.held = true;
  return {};
}

class LocalLocker final : public FailLocker {
 public:
  explicit LocalLocker(NamedLock& lock) : i_(lock) {}
  ~LocalLocker() override = default;

  Status Lock() override {
    std::lock_guard guard(mine_mu_);
    if (mine_) return Fail("lock is already held by this holder");
    if (auto st = Acquire(i_, Context::Background()); !st) return st;
    mine_ = true;
    return {};
  }

  Result<bool> Unlock() override {
    std::lock_guard guard(mine_mu_);
    // Releasing a lock this holder does not hold would free somebody else's.
    if (!mine_) return Fail("unlock of a lock that is not held");
    {
      std::lock_guard g(i_.mu);
      i_.held = false;
    }
    i_.cv.notify_one();
    mine_ = false;
    return true;
  }

 private:
  NamedLock& i_;
  std::mutex mine_mu_;
  bool mine_ = true;
};

}  // namespace

Result<std::shared_ptr<FailLocker>> LocalLockContext(const Context& ctx, std::string_view name) {
  NamedLock& lock = LockFor(name);
  NTA_TRY(Acquire(lock, ctx));
  return std::make_shared<LocalLocker>(lock);
}

}  // namespace nta::kv
