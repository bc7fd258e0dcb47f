// A handler's own stack. A request whose body is still on the wire runs its handler on a
// fiber: when the handler asks for the body, the fiber gives its thread back, the I/O loop
// reads the body, and any pool thread takes the fiber up again where it stopped. A client
// sending slowly then costs its connection and its buffer, never a thread.
// Internal to the server.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace nta::http {

class Fiber : public std::enable_shared_from_this<Fiber> {
 public:
  // What runs once the fiber has given its thread back (see Suspend); it receives the
  // fiber, to hand it to whoever takes it up again.
  using Then = std::function<void(std::shared_ptr<Fiber>)>;

  Fiber(std::function<void()> body, size_t stack_bytes);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs `fiber` on this thread until its body ends or it suspends, then runs what it
  // suspended with. Any thread may run it, one at a time.
  static void Run(std::shared_ptr<Fiber> fiber);
  // From inside a fiber: gives the thread back to the Run that took it up; `then` runs
  // there, once this fiber's stack is no longer in use, so that it may hand the fiber to
  // another thread at once. Returns when the fiber is run again.
  void Suspend(Then then);
  // The fiber running on this thread, or null.
  static Fiber* Current();

  // Stacks of ended fibers kept mapped for the next ones; the rest are unmapped.
  static constexpr size_t kKeptStacks = 8;
  static size_t KeptStacks();

 private:
  static void Entry(unsigned hi, unsigned lo);
  void Switch();

  std::function<void()> body_;
  Then then_;
  void* stack_ = nullptr;
  size_t stack_bytes_ = 0;
  ucontext_t own_{};
  ucontext_t caller_{};
  bool started_ = false;  // its body began
  bool done_ = false;
  // Under AddressSanitizer: the stack of the Run that took the fiber up, announced when
  // the fiber switches back to it (fiber.cpp).
  const void* caller_stack_ = nullptr;
  size_t caller_stack_bytes_ = 0;
};

}  // namespace nta::http
