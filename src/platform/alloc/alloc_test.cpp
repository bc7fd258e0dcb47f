#include "platform/alloc/alloc.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace nta::alloc {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// Every case runs in a child process of its own: the settings, and the arenas once made,
// stay for the life of a process, and glibc reads its own settings at the first allocation.
class Alloc : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator takes malloc's place: glibc's arenas and thresholds do
    // not exist in that build.
    GTEST_SKIP() << "malloc is AddressSanitizer's, not glibc's";
#endif
    for (const char* v : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "GLIBC_TUNABLES"})
      if (std::getenv(v)) GTEST_SKIP() << v << " is set";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) std::abort();
  std::fclose(f);
  return resident * ::sysconf(_SC_PAGESIZE);
}

long MinorFaults() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

void* Touched(size_t bytes) {
  void* p = std::malloc(bytes);
  if (!p) std::abort();
  std::memset(p, 1, bytes);
  return p;
}

// malloc's arenas while `n` threads have each allocated and are all alive at once.
size_t ArenasWhileThreadsAllocate(size_t n) {
  std::atomic<size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i)
    threads.emplace_back([&] {
      void* volatile p = std::malloc(4096);  // volatile: the pair is not optimised away
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      std::free(p);
    });
  while (ready.load() < n) std::this_thread::yield();
  char* text = nullptr;
  size_t len = 0;
  FILE* out = ::open_memstream(&text, &len);
  ::malloc_info(0, out);
  std::fclose(out);
  size_t arenas = 0;
  for (std::string_view rest(text, len); rest.find("<heap nr=") != std::string_view::npos;) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
    ++arenas;
  }
  std::free(text);
  go = true;
  for (auto& t : threads) t.join();
  return arenas;
}

TEST_F(Alloc, ABurstOfThreadsSharesTheBoundedArenas) {
  // Unbounded, the threads spread over arenas of their own (up to eight per core).
  EXPECT_EXIT({ std::exit(ArenasWhileThreadsAllocate(16) > 2 ? 0 : 1); }, ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        if (!Configure({.arenas = 2}).arenas) std::exit(2);
        std::exit(ArenasWhileThreadsAllocate(16) <= 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The operator's own settings are kept; the others are still made.
TEST_F(Alloc, TheOperatorsSettingsAreKept) {
  struct Case {
    const char* variable;
    const char* value;
    bool arenas, thresholds;
  };
  for (const Case& c : {Case{"MALLOC_ARENA_MAX", "3", false, true}, Case{"MALLOC_TRIM_THRESHOLD_", "65536", true, false},
                        Case{"MALLOC_MMAP_THRESHOLD_", "65536", true, false},
                        Case{"GLIBC_TUNABLES", "glibc.malloc.arena_max=3", false, true},
                        Case{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=65536", true, false}}) {
    EXPECT_EXIT(
        {
          ::setenv(c.variable, c.value, 1);
          const Applied a = Configure();
          std::exit(a.glibc && a.arenas == c.arenas && a.thresholds == c.thresholds ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.variable << "=" << c.value;
  }
}

// One request's worth: its body, the document inflated from it and a copy, freed again.
void Request() {
  void* body = Touched(40 * kKiB);
  void* doc = Touched(300 * kKiB);
  void* copy = Touched(300 * kKiB);
  std::free(copy);
  std::free(doc);
  std::free(body);
}

// Minor faults of `n` requests after a few to warm the heap, on this thread or a thread of
// its own (which takes the second arena).
long FaultsOfRequests(int n, bool own_thread) {
  long faults = 0;
  auto run = [&] {
    for (int i = 0; i < 8; ++i) Request();
    const long before = MinorFaults();
    for (int i = 0; i < n; ++i) Request();
    faults = MinorFaults() - before;
  };
  if (own_thread) {
    std::thread(run).join();
  } else {
    run();
  }
  return faults;
}

// Freeing one request's memory does not trim the heap that the next request grows again,
// on the main heap and on a thread's arena. At glibc's fixed 128 KiB every request trimmed
// the heap and faulted its ~160 pages back.
TEST_F(Alloc, FreeingOneRequestsMemoryDoesNotTrimTheHeap) {
  constexpr int kRequests = 200;
  for (bool own_thread : {false, true}) {
    EXPECT_EXIT(
        {
          Configure();
          std::exit(FaultsOfRequests(kRequests, own_thread) <= kRequests / 10 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (own_thread ? "thread arena" : "main heap");
    // The same requests under the trim threshold the hot path paid for: the case measures.
    EXPECT_EXIT(
        {
          Configure({.trim_from = 128 * kKiB});
          std::exit(FaultsOfRequests(kRequests, own_thread) >= kRequests * 50 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (own_thread ? "thread arena" : "main heap") << ", 128 KiB";
  }
}

// Blocks from map_from on are mapped and unmapped each time, however many were freed
// before (glibc's dynamic rule would take the second one from a heap, and keep its room).
TEST_F(Alloc, LargeBlocksStayMappedOnTheirOwn) {
  auto mapped_each_time = [] {
    for (int i = 0; i < 4; ++i) {
      void* p = Touched(3 * kMiB / 2);
      const bool mapped = ::mallinfo2().hblkhd >= 3 * kMiB / 2;
      std::free(p);
      if (!mapped) return false;
    }
    return true;
  };
  EXPECT_EXIT({ std::exit(mapped_each_time() ? 1 : 0); }, ::testing::ExitedWithCode(0), "") << "glibc's own rule";
  EXPECT_EXIT(
      {
        Configure();
        std::exit(mapped_each_time() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A burst on many threads whose blocks were freed around what it kept (connection state,
// caches): whether free() alone kept the pages and GiveBack returned them.
bool BurstLeftPagesThatGiveBackReturns() {
  constexpr int kThreads = 16;
  constexpr int kBlocks = 24;
  std::vector<void*> kept(kThreads * kBlocks);
  const long before = ResidentBytes();
  std::atomic<int> holding{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&kept, &holding, t] {
      std::vector<void*> blocks;
      for (int b = 0; b < kBlocks; ++b) {
        blocks.push_back(Touched(150 * kKiB + static_cast<size_t>(b) * 4 * kKiB));
        kept[static_cast<size_t>(t * kBlocks + b)] = Touched(64);
      }
      // All of the burst is held at once before any of it is freed, as in a burst of requests.
      holding.fetch_add(1);
      while (holding.load() < kThreads) std::this_thread::yield();
      for (void* p : blocks) std::free(p);
    });
  for (auto& t : threads) t.join();
  const long freed = ResidentBytes() - before;
  GiveBack();
  const long after = ResidentBytes() - before;
  for (void* p : kept) std::free(p);
  std::fprintf(stderr, "held after free %ld KiB, after GiveBack %ld KiB\n", freed >> 10, after >> 10);
  // The burst touched about 70 MiB.
  return freed > long{32 * kMiB} && after < long{8 * kMiB};
}

TEST_F(Alloc, GiveBackReturnsWhatABurstFreed) {
  EXPECT_EXIT(
      {
        Configure();
        std::exit(BurstLeftPagesThatGiveBackReturns() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nta::alloc
