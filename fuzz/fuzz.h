// Shared by the fuzz targets: how a target reports a broken promise.
#pragma once

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/stack/stack.h"

// A broken invariant is a finding: say which and abort, which both libFuzzer and the
// replay test take as a failure of the input.
#define NTA_FUZZ_CHECK(cond, ...)                                                         \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      ::nta::fuzz::Detail(__VA_ARGS__);                                                   \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// Defines the target's entry so that its body runs on a stack of `bytes`, the size the
// server gives that work (stack::kPoolThreadBytes for a request's handler), rather than on
// libFuzzer's 8 MiB main stack, which would hide every overflow a deep input causes:
//   NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) { ...data, size... return 0; }
// One thread with that stack runs every input in turn (a thread per input would cost more
// than most inputs).
#define NTA_FUZZ_TARGET(bytes)                                                  \
  static int NtaFuzzOne(const uint8_t* data, size_t size);                      \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {     \
    static const bool set_up = ::nta::fuzz::SetUpOnMainThread();                \
    static ::nta::fuzz::StackRunner runner(bytes);                              \
    (void)set_up;                                                               \
    int rc = 0;                                                                 \
    runner.Run([&] { rc = NtaFuzzOne(data, size); });                           \
    return rc;                                                                  \
  }                                                                             \
  static int NtaFuzzOne(const uint8_t* data, size_t size)

namespace nta::fuzz {

// Before the target's thread runs anything: OpenSSL's first use loads its configuration,
// which gives the loading thread an error state. Loaded first from the target's thread (a
// digest, a TLS context), that state outlived OpenSSL's clean-up at exit and LeakSanitizer
// reported it at every exit; loaded here, on the main thread, the clean-up frees it.
inline bool SetUpOnMainThread() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return true;
}

// A thread with a stack of its own size, mapped with a guard page below as the pool maps
// its threads' (the thread's own data then comes out of it too), that runs what it is
// handed one at a time; stopped and joined when the program ends.
class StackRunner {
 public:
  explicit StackRunner(size_t bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    bytes_ = (bytes + page - 1) / page * page + page;
    map_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map_ == MAP_FAILED) std::abort();
    ::mprotect(map_, page, PROT_NONE);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, static_cast<char*>(map_) + page, bytes_ - page);
    if (pthread_create(&thread_, &attr, &StackRunner::Main, this) != 0) std::abort();
    pthread_attr_destroy(&attr);
  }
  ~StackRunner() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    pthread_join(thread_, nullptr);
    ::munmap(map_, bytes_);
  }
  StackRunner(const StackRunner&) = delete;
  StackRunner& operator=(const StackRunner&) = delete;

  void Run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    job_ = &job;
    cv_.notify_all();
    cv_.wait(lock, [&] { return job_ == nullptr; });
  }

 private:
  static void* Main(void* self) {
    auto* r = static_cast<StackRunner*>(self);
    std::unique_lock lock(r->mu_);
    for (;;) {
      r->cv_.wait(lock, [&] { return r->job_ != nullptr || r->stop_; });
      if (r->job_ == nullptr) return nullptr;
      (*r->job_)();
      r->job_ = nullptr;
      r->cv_.notify_all();
    }
  }
  void* map_ = nullptr;
  size_t bytes_ = 0;
  pthread_t thread_{};
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool stop_ = false;
};

inline void Detail() {}
inline void Detail(std::string_view what) {
  std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<size_t>(what.size(), 4096)), what.data());
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits an input into a leading selector byte and the rest (0 and the whole text when
// empty): lets one target cover several entry points of a parser.
struct Selected {
  uint8_t which = 0;
  std::string_view rest;
};
inline Selected Select(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  return {data[0], Text(data + 1, size - 1)};
}

}  // namespace nta::fuzz
