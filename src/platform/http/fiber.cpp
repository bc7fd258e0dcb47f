#include "platform/http/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/log/log.h"
#include "platform/stack/stack.h"

#if defined(__SANITIZE_ADDRESS__)
#define NTA_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NTA_FIBER_ASAN 1
#endif
#endif
#ifdef NTA_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace nta::http {

namespace {

thread_local Fiber* current_fiber = nullptr;

// AddressSanitizer keeps each thread's stack bounds, to unpoison what an exception unwinds
// and to place its fake frames: every switch between stacks is announced before it
// (the stack about to run; a null `fake` when the one left is done for good) and
// confirmed after it (which stack was left). Nothing in other builds.
void StartSwitch(void** fake, const void* bottom, size_t bytes) {
#ifdef NTA_FIBER_ASAN
  __sanitizer_start_switch_fiber(fake, bottom, bytes);
#endif
}

void FinishSwitch(void* fake, const void** left_bottom, size_t* left_bytes) {
#ifdef NTA_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, left_bottom, left_bytes);
#endif
}

// LeakSanitizer scans the threads' stacks, not a mapped one: while a fiber lives, what only
// its stack points to (a parked handler's request) is reachable through it.
void StackInUse(const ucontext_t& c, bool in_use) {
#ifdef NTA_FIBER_ASAN
  if (in_use) {
    __lsan_register_root_region(c.uc_stack.ss_sp, c.uc_stack.ss_size);
  } else {
    __lsan_unregister_root_region(c.uc_stack.ss_sp, c.uc_stack.ss_size);
  }
#endif
}

size_t PageBytes() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Stacks are mapped with a guard page below them. A few are kept for reuse, so that a
// request that trickles its body in seldom pays for mmap/munmap; a kept stack gives back
// the pages its last handler touched, so it costs address space only. Every other stack
// is unmapped as its fiber ends: after a burst of parked handlers (thousands at once) the
// process's address space and its count of mappings (two per stack: the stack and its
// guard) go back to where they were, not to a cache as large as the burst.
class StackCache {
 public:
  void* Take(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].bytes == bytes) {
          void* p = kept_[i].base;
          kept_[i] = kept_.back();
          kept_.pop_back();
          return p;
        }
      }
    }
    void* base = ::mmap(nullptr, bytes + PageBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (base == MAP_FAILED) return nullptr;
    ::mprotect(base, PageBytes(), PROT_NONE);  // the guard: an overflow faults
    return base;
  }

  void Give(void* base, size_t bytes) {
    {
      std::lock_guard lock(mu_);
      if (kept_.size() < Fiber::kKeptStacks) {
        ::madvise(static_cast<char*>(base) + PageBytes(), bytes, MADV_DONTNEED);
        kept_.push_back({base, bytes});
        return;
      }
    }
    ::munmap(base, bytes + PageBytes());
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return kept_.size();
  }

 private:
  struct Kept {
    void* base;
    size_t bytes;
  };
  std::mutex mu_;
  std::vector<Kept> kept_;
};

StackCache& Stacks() {
  static auto* cache = new StackCache();  // outlives every fiber, never destroyed
  return *cache;
}

}  // namespace

Fiber::Fiber(std::function<void()> body, size_t stack_bytes) : body_(std::move(body)), stack_bytes_(stack_bytes) {
  stack_ = Stacks().Take(stack_bytes_);
  if (!stack_) {
    LOG_ERROR("http: no memory for a handler stack of {} bytes", stack_bytes_);
    std::abort();
  }
  ::getcontext(&own_);
  own_.uc_stack.ss_sp = static_cast<char*>(stack_) + PageBytes();
  own_.uc_stack.ss_size = stack_bytes_;
  own_.uc_link = nullptr;
  auto self = reinterpret_cast<uintptr_t>(this);
  ::makecontext(&own_, reinterpret_cast<void (*)()>(&Fiber::Entry), 2, static_cast<unsigned>(self >> 32),
                static_cast<unsigned>(self & 0xffffffffu));
}

Fiber::~Fiber() {
  // A fiber dropped while parked never reached its end: its stack stops being a root
  // before it is unmapped or handed to another fiber.
  if (started_ && !done_) StackInUse(own_, false);
  if (stack_) Stacks().Give(stack_, stack_bytes_);
}

void Fiber::Entry(unsigned hi, unsigned lo) {
  auto* self = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
  FinishSwitch(nullptr, &self->caller_stack_, &self->caller_stack_bytes_);
  self->started_ = true;
  StackInUse(self->own_, true);
  try {
    self->body_();
  } catch (const std::exception& e) {
    // Handlers are run behind the router's recovery: nothing should reach here.
    LOG_ERROR("http: handler fiber ended by an exception: {}", e.what());
  } catch (...) {
    LOG_ERROR("http: handler fiber ended by an exception");
  }
  self->body_ = nullptr;
  self->done_ = true;
  // Back to the Run that took it up; this stack is never entered again.
  StackInUse(self->own_, false);
  StartSwitch(nullptr, self->caller_stack_, self->caller_stack_bytes_);
  ::swapcontext(&self->own_, &self->caller_);
}

void Fiber::Run(std::shared_ptr<Fiber> fiber) {
  Fiber* outer = current_fiber;
  current_fiber = fiber.get();
  fiber->Switch();
  current_fiber = outer;
  if (fiber->done_) return;
  Then then = std::move(fiber->then_);
  fiber->then_ = nullptr;
  if (then) then(std::move(fiber));
}

void Fiber::Switch() {
  void* fake = nullptr;
  // The handler's checks of its depth measure its own stack while it runs here.
  stack::Scope scope({static_cast<const char*>(own_.uc_stack.ss_sp), own_.uc_stack.ss_size});
  StartSwitch(&fake, own_.uc_stack.ss_sp, own_.uc_stack.ss_size);
  ::swapcontext(&caller_, &own_);
  FinishSwitch(fake, nullptr, nullptr);
}

void Fiber::Suspend(Then then) {
  then_ = std::move(then);
  void* fake = nullptr;
  StartSwitch(&fake, caller_stack_, caller_stack_bytes_);
  ::swapcontext(&own_, &caller_);
  // Taken up again, possibly on another thread: the Run it came from is the one to go back to.
  FinishSwitch(fake, &caller_stack_, &caller_stack_bytes_);
}

Fiber* Fiber::Current() { return current_fiber; }

size_t Fiber::KeptStacks() { return Stacks().Count(); }

}  // namespace nta::http
