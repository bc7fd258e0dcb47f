#pragma once
// The process's allocator, glibc's malloc: its settings, made once at start before any
// thread, and the one call that gives back what a burst of work left free in its heaps.
// Every process-wide malloc setting is made here and nowhere else.
#include <cstddef>

namespace nta::alloc {

struct Settings {
  // glibc gives a thread that finds every arena busy an arena of its own, up to eight per
  // core, and never unmaps one: each keeps its heap's reservation and the free pages in
  // it for the life of the process. The task pool's bursts start and retire thousands of
  // threads; spread over new arenas, each burst grew the address space (VmSize 1.4 GB at
  // rest unbounded, 0.25 GB with two arenas).
  int arenas = 2;
  // Blocks from this size on (a large answer, its encoding's buffers) are mapped on their
  // own and unmapped when freed. Fixed: glibc's dynamic rule raises it to the largest such
  // block freed so far (start-up frees some already), after which large answers came from
  // the arenas and a burst of 300 clients' 2.4 MB answers left hundreds of MiB behind.
  size_t map_from = size_t{1} << 20;
  // free() gives back the free top of a heap only past this: well above what one request
  // allocates and frees (an upload's body, its inflated document and their copies, a few
  // hundred KiB; anything from map_from on is mapped anyway), so that freeing one request's
  // memory never trims the heap the next request grows again (at 128 KiB every upload did,
  // and faulted its pages back). What a burst leaves goes back through GiveBack; a thread
  // arena's top, which only free() trims, keeps at most this much.
  size_t trim_from = size_t{4} << 20;
};

// What Configure did.
struct Applied {
  bool glibc = false;       // malloc is glibc's, not a sanitizer's
  bool arenas = false;      // the arena bound was set (not the operator's)
  bool thresholds = false;  // map_from and trim_from were set (not the operator's)
};

// Called once by main, before any thread starts. A setting the operator made in the
// environment (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, or the
// glibc.malloc tunables of GLIBC_TUNABLES) is kept. Under a sanitizer, whose allocator
// takes malloc's place, nothing is set and GiveBack does nothing.
Applied Configure(const Settings& settings = {});

// A burst has ended (the task pool's last thread retired, what answers hold fell back, a
// burst of connections went): the free pages inside every heap and the main heap's top go
// back to the system. It walks the heaps under their locks: call it from a pool thread,
// never from an I/O loop, and never per request.
void GiveBack();

}  // namespace nta::alloc
