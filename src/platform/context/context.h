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
  std::shared_ptr<State> state_;
};

// The shared error values of a finished context ("context deadline exceeded", "context canceled").
extern const Error ErrDeadlineExceeded;
extern const Error ErrCanceled;

}  // namespace nta
