// A connection's read buffer. A large one (a header growing towards its limit) is mapped
// from the system and unmapped when freed: kept by the allocator instead, as the heap
// keeps what it gave, the buffers an unfinished header outgrew stay in the process after
// it, beyond what the unfinished-header budget counts. Internal to the server.
#pragma once

#include <sys/mman.h>

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <new>

// Under AddressSanitizer every buffer comes from the heap, whose freed blocks the sanitizer
// holds back and poisons: a write into a buffer after its release is then reported as
// such, where an unmapped one would fault only while nothing else is mapped there.
#if defined(__SANITIZE_ADDRESS__)
#define NTA_READ_BUFFER_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NTA_READ_BUFFER_FROM_HEAP 1
#endif
#endif

namespace nta::http {

template <typename T>
struct MappedWhenLarge {
  using value_type = T;
  // The size from which glibc maps a block itself until freed blocks raise its threshold.
  static constexpr size_t kMapFrom = size_t{128} << 10;

  MappedWhenLarge() = default;
  template <typename U>
  MappedWhenLarge(const MappedWhenLarge<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
#ifdef NTA_READ_BUFFER_FROM_HEAP
    return static_cast<T*>(::operator new(bytes));
#endif
    if (bytes < kMapFrom) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
#ifdef NTA_READ_BUFFER_FROM_HEAP
    return ::operator delete(p);
#endif
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) return ::operator delete(p);
    ::munmap(p, bytes);
  }
  template <typename U>
  bool operator==(const MappedWhenLarge<U>&) const {
    return true;
  }
};

using ReadBuffer = boost::beast::basic_flat_buffer<MappedWhenLarge<char>>;

}  // namespace nta::http
