// A fixed number of core tokens bounds how many CPU-heavy sections (inflating and parsing
// an upload, encoding a large answer, executing a GraphQL document) run at once, so CPU
// work never runs wider than the cores however many tasks are in flight. A task holds a
// token only while it computes, never while it waits on a peer.
//
// A freed token goes first to a running thread that asks for it: it goes on computing
// without sleeping, and nobody pays a wake-up and a context switch for the hand-over.
// The longest waiter is woken to try for it too, and sleeps again if a running thread
// took it first. Once the longest waiter has waited `handoff_after`, a freed token is
// handed to it directly (and newcomers queue behind it), so a flood of newcomers cannot
// starve it. Waiters are served in arrival order among themselves.
//
// A thread that already holds a token of the same instance gets a nested token that costs
// nothing, so a CPU section calling another (an engine encoding its answer) cannot
// deadlock with its peers. A token is released on the thread that acquired it.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace nta::task {

// CPUs this process may run on (its affinity mask), at least 1.
size_t UsableCpus();

class CoreTokens {
 public:
  class Token {
   public:
    Token() = default;  // holds nothing
    Token(Token&& other) noexcept;
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { Release(); }

    // Gives the token back early; idempotent.
    void Release();
    bool held() const { return owner_ != nullptr; }

   private:
    friend class CoreTokens;
    Token(CoreTokens* owner, bool nested) : owner_(owner), nested_(nested) {}
    CoreTokens* owner_ = nullptr;
    bool nested_ = false;
  };

  // How long the longest waiter may be passed over by running threads.
  static constexpr std::chrono::microseconds kHandoffAfter{1000};

  // `count` of 0 means UsableCpus().
  explicit CoreTokens(size_t count = 0, std::chrono::nanoseconds handoff_after = kHandoffAfter);
  CoreTokens(const CoreTokens&) = delete;
  CoreTokens& operator=(const CoreTokens&) = delete;

  // Waits for a token until `ctx` is done; then fails with the context's error
  // (context.DeadlineExceeded or context.Canceled), also when it is done on entry.
  Result<Token> Acquire(const Context& ctx);
  // A token if one is free and no waiter has waited past the hand-off time.
  std::optional<Token> TryAcquire();

  size_t count() const { return count_; }
  size_t InUse() const;    // tokens held (or handed to a waiter not yet running)
  size_t Waiting() const;  // tasks waiting for a token

 private:
  struct Waiter;
  std::optional<Token> Nested();
  Token Outer();
  // Returns an outer token: to a starving waiter, else to the free count.
  void Give() NTA_EXCLUDES(mu_);
  // Whether a running thread may take a free token now.
  bool MayTakeFree(std::chrono::steady_clock::time_point now) const NTA_REQUIRES(mu_);
  // The waiter to wake so that each free token has one woken waiter trying for it.
  Waiter* NextToWake() NTA_REQUIRES(mu_);

  const size_t count_;
  const std::chrono::nanoseconds handoff_after_;
  mutable sync::Mutex mu_;
  size_t free_ NTA_GUARDED_BY(mu_);
  size_t woken_ NTA_GUARDED_BY(mu_) = 0;  // waiters woken to try for a free token
  std::list<Waiter*> waiters_ NTA_GUARDED_BY(mu_);  // front: waiting longest
};

}  // namespace nta::task
