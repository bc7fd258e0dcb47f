// What a tree read from outside input holds, charged before it is allocated.
//
// A parser of a request's body (a JSON DOM, the GraphQL engine's values, a backend's copy
// of an upload) takes the bytes it is about to allocate from a ByteCharge first; the
// charge says whether the budget behind it has room. Past its share the parse stops, so
// what a budget counts is what the trees made from bodies hold, not what the bodies
// brought.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory_resource>

#include "platform/error/error.h"

namespace nta::json {

enum class Charged {
  kTaken,    // the bytes are counted
  kNoRoom,   // the budget is full for now: worth a retry
  kOverCap,  // this one request would be past its own cap: never fits
};

class ByteCharge {
 public:
  virtual ~ByteCharge() = default;
  // Counts `bytes` more before the caller allocates them; nothing is counted unless kTaken.
  virtual Charged Take(uint64_t bytes) = 0;
  // Gives back bytes taken earlier whose memory has been freed.
  virtual void Give(uint64_t bytes) = 0;
};

// The refusals of a charge, which handlers answer 503 with Retry-After and 413 (or their
// route's own status for a body that cannot be read).
extern const Error ErrChargeNoRoom;
extern const Error ErrChargeOverCap;

// The status a request refused by its charge is answered with: 503 (with Retry-After)
// while the budget is full, 413 past the request's own cap; 0 for any other error.
inline int ChargeRefusalStatus(const Error& err) {
  if (Is(err, ErrChargeNoRoom)) return 503;
  if (Is(err, ErrChargeOverCap)) return 413;
  return 0;
}

// Takes `bytes` from `charge` (none: nothing to count), failing with one of the two above.
Status TakeCharge(ByteCharge* charge, uint64_t bytes);

// Thrown where a copy is made by code with no error to return (the GraphQL engine's
// argument building and decoders): caught where the request is answered.
struct ChargeRefused {
  Error error;
};
// TakeCharge from the thread's current charge, throwing ChargeRefused when refused.
void TakeOrThrow(uint64_t bytes);
// Before one element is appended to the vector `items`: the buffer it grows into, when it
// grows, taken from the thread's current charge (TakeOrThrow), the old one given back.
template <typename V>
void ChargeAppend(const V& items);
// Blocks taken from the thread's current charge before they are allocated (TakeOrThrow),
// for arenas; given back to no charge, as an arena may outlive its request.
std::pmr::memory_resource* ChargedHeap();

// What glibc's malloc holds for a request of `n` bytes: the request and its size word,
// rounded up to 16, at least 32. The figure the allocator reports as in use.
constexpr uint64_t HeapBytes(uint64_t n) { return n == 0 ? 0 : std::max<uint64_t>(32, (n + 8 + 15) & ~uint64_t{15}); }

// The capacity a std::vector reaches when n elements are appended one at a time.
constexpr uint64_t GrownCapacity(uint64_t n) { return n <= 1 ? n : uint64_t{1} << (64 - __builtin_clzll(n - 1)); }

// The charge that copies made on this thread for the request being served go to (the
// engine's values, decoded scalars), set for the time one request computes. Null outside.
ByteCharge* CurrentCharge();
class ChargeScope {
 public:
  explicit ChargeScope(ByteCharge* charge);
  ~ChargeScope();
  ChargeScope(const ChargeScope&) = delete;
  ChargeScope& operator=(const ChargeScope&) = delete;

 private:
  ByteCharge* previous_;
};

template <typename V>
void ChargeAppend(const V& items) {
  ByteCharge* charge = CurrentCharge();
  if (!charge || items.size() < items.capacity()) return;
  constexpr uint64_t kSize = sizeof(typename V::value_type);
  TakeOrThrow(HeapBytes((items.capacity() == 0 ? 1 : 2 * items.capacity()) * kSize));
  charge->Give(HeapBytes(items.capacity() * kSize));
}

// A charge with a fixed cap and no budget behind it: what a parse outside any request
// takes (tests, benches, stored documents), and the share of one document.
class CappedCharge final : public ByteCharge {
 public:
  explicit CappedCharge(uint64_t cap) : cap_(cap) {}
  Charged Take(uint64_t bytes) override {
    if (bytes > cap_ - std::min(cap_, taken_)) return Charged::kOverCap;
    taken_ += bytes;
    return Charged::kTaken;
  }
  void Give(uint64_t bytes) override { taken_ -= std::min(taken_, bytes); }
  uint64_t Taken() const { return taken_; }

 private:
  uint64_t cap_;
  uint64_t taken_ = 0;
};

}  // namespace nta::json
