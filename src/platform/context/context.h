// Request- and task-scoped cancellation, deadlines and values.
//
// A Context is a cheap handle; children see their parents' cancellation and deadline.
// Outbound calls take one and bound their work by Remaining().
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace nta {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled (Cancel() on it does nothing), no deadline.
  static Context Background();

  // A child that is cancelled `timeout` from now (or earlier, with its parent).
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;
  // A child that Cancel() cancels, together with its own children.
  Context WithCancel() const;
  // A child cancelled with this context but free of its deadline: work that has a bound of
  // its own (an outbound post's time-out) yet ends when its caller hangs up.
  Context WithoutDeadline() const;
  // A child that carries one more value under `key`.
  Context WithValue(std::string key, std::any value) const;
  // This context with one pointer carried in the handle itself, under `tag` (an address
  // its owner chooses): every context made from the result carries it too, and Local()
  // finds it without a walk. For what one run hands its callees and makes anew for every
  // run (the GraphQL work meter), where a child per run cost an allocation and a lock.
  // The handle holds one such pointer: a later WithLocal replaces it.
  Context WithLocal(const void* tag, void* value) const {
    Context c = *this;
    c.local_tag_ = tag;
    c.local_ = value;
    return c;
  }
  // The pointer WithLocal put under `tag` on this context or the one it was made from, or nullptr.
  void* Local(const void* tag) const { return local_tag_ == tag ? local_ : nullptr; }

  void Cancel() const;

  bool Done() const;
  // context.DeadlineExceeded or context.Canceled once Done(), else success.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (a large value without one; zero once done).
  std::chrono::milliseconds Remaining() const;

  // Sleeps until `d` has passed or the context is done; false when it is done.
  bool SleepFor(std::chrono::nanoseconds d) const;

  // The value stored under key by this context or an ancestor, or nullptr.
  const std::any* Value(const std::string& key) const;
  template <typename T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A child's handle, carrying on this one's local pointer.
  Context Made(std::shared_ptr<State> state) const {
    Context c(std::move(state));
    c.local_tag_ = local_tag_;
    c.local_ = local_;
    return c;
  }
  std::shared_ptr<State> state_;
  const void* local_tag_ = nullptr;
  void* local_ = nullptr;
};

// The shared error values of a finished context ("context deadline exceeded", "context canceled").
extern const Error ErrDeadlineExceeded;
extern const Error ErrCanceled;

}  // namespace nta
