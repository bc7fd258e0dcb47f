// How much stack the running thread or fiber has left, for recursions over outside input.
//
// Every recursion whose depth a peer chooses (a JSON reader, the document parser,
// validation, variable coercion, the input decoders, answer writing) calls Exhausted()
// before it goes one level deeper, and refuses the input as too deep when it answers
// true. A depth limit is the contract told to clients; this is what keeps every depth
// the limit accepts from running off the end of a small stack, whatever the build's
// frame sizes.
//
// The bounds are per thread: a thread learns its own the first time it asks, and a stack
// switch (a fiber taken up or left) announces the stack it moves to with a Scope.
// The check itself is one comparison of the frame address with a thread-local limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nta::stack {

// Left below the limit for what a refused level still runs (its error, the unwinding)
// and for the frames between two checks: 64 KiB, and 128 KiB when stack.cpp is built with
// AddressSanitizer, whose frames are many times larger.
size_t Margin();
// Whether this is such a build: there the same stack holds far fewer levels, and tests of
// the deepest inputs take a refusal as too deep where the ordinary build answers.
bool Instrumented();

// A stack's lowest usable address and its size (it grows down from low + bytes).
struct Bounds {
  const char* low = nullptr;
  size_t bytes = 0;
};

namespace detail {
// Below this frame address the running stack is past its margin. Starts at the top of
// the address space, so that a thread's first check finds its bounds (Slow).
extern thread_local constinit uintptr_t limit;
bool Slow(uintptr_t frame);
}  // namespace detail

// Whether the stack in use has less than Margin() left.
[[gnu::always_inline]] inline bool Exhausted() {
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return frame < detail::limit && detail::Slow(frame);
}

// Bytes left above the margin on this thread's stack, 0 when past it: for tests and logs.
size_t Left();

// While it lives, checks on this thread measure `bounds` (a fiber's stack it switched
// to); the ones before come back when it ends. Made and ended on the same stack.
class Scope {
 public:
  explicit Scope(Bounds bounds);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  uintptr_t saved_;
};

// Marks this thread's bounds as `bounds` for good (a thread that mapped its own stack).
void SetThread(Bounds bounds);

}  // namespace nta::stack

namespace nta::stack {

// Runs `fn` on a thread of its own with a stack of `bytes` and waits for it: the stack a
// piece of work gets in the server, for fuzz targets and tests of the deepest inputs.
// False when the system refuses the thread (nothing ran).
bool RunOnStack(size_t bytes, void (*fn)(void*), void* arg);
template <typename F>
bool RunOnStack(size_t bytes, F&& fn) {
  return RunOnStack(bytes, [](void* p) { (*static_cast<F*>(p))(); }, static_cast<void*>(&fn));
}

// The stacks the server gives its work: a pool thread's and a handler fiber's.
inline constexpr size_t kPoolThreadBytes = 256 * 1024;
inline constexpr size_t kFiberBytes = 1024 * 1024;

}  // namespace nta::stack
