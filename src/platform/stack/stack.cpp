#include "platform/stack/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace nta::stack {

namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif
#else
constexpr bool kInstrumented = false;
#endif
constexpr size_t kMargin = kInstrumented ? 128 * 1024 : 64 * 1024;
}  // namespace

size_t Margin() { return kMargin; }
bool Instrumented() { return kInstrumented; }

namespace detail {

namespace {
constexpr uintptr_t kUnknown = UINTPTR_MAX;
}  // namespace

thread_local constinit uintptr_t limit = kUnknown;

namespace {

uintptr_t LimitOf(Bounds b) {
  // A stack smaller than the margin leaves nothing to recurse with: every check refuses.
  return reinterpret_cast<uintptr_t>(b.low) + (b.bytes <= kMargin ? b.bytes : kMargin);
}

Bounds ThreadBounds() {
  Bounds b;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    b.low = static_cast<const char*>(addr);
    b.bytes = size;
  }
  pthread_attr_destroy(&attr);
  return b;
}

}  // namespace

bool Slow(uintptr_t frame) {
  if (limit == kUnknown) {
    Bounds b = ThreadBounds();
    // Bounds the system cannot tell leave the thread unchecked rather than refusing all.
    limit = b.low ? LimitOf(b) : 0;
  }
  return frame < limit;
}

}  // namespace detail

size_t Left() {
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (detail::limit == detail::kUnknown) detail::Slow(frame);
  if (!detail::limit || frame <= detail::limit) return 0;
  return static_cast<size_t>(frame - detail::limit);
}

Scope::Scope(Bounds bounds) : saved_(detail::limit) { detail::limit = detail::LimitOf(bounds); }

Scope::~Scope() { detail::limit = saved_; }

void SetThread(Bounds bounds) { detail::limit = detail::LimitOf(bounds); }

}  // namespace nta::stack

namespace nta::stack {

namespace {
struct Job {
  void (*fn)(void*);
  void* arg;
};
void* JobMain(void* p) {
  auto* job = static_cast<Job*>(p);
  job->fn(job->arg);
  return nullptr;
}
}  // namespace

bool RunOnStack(size_t bytes, void (*fn)(void*), void* arg) {
  // Mapped here, with a guard page below, as the pool maps its threads' stacks: the
  // system then carves the thread's own data out of these bytes too, as it does there,
  // instead of adding room for it.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  bytes = (bytes + page - 1) / page * page;
  void* base = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
  ::mprotect(base, page, PROT_NONE);
  Job job{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, static_cast<char*>(base) + page, bytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &JobMain, &job);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_join(thread, nullptr);
  ::munmap(base, bytes + page);
  return rc == 0;
}

}  // namespace nta::stack
