// A fixed number of core tokens bounds how many CPU-heavy sections (inflating and parsing
// an upload, encoding a large answer, executing a GraphQL document) run at once, so CPU
// work never runs wider than the cores however many tasks are in flight. A task holds a
// token only while it computes, never while it waits on a peer.
//
// Waiters are served in arrival order: a token freed while others wait goes to the one
// that has waited longest, so a flood of newcomers cannot starve it.
//
// A thread that already holds a token of the same instance gets a nested token that costs
// nothing, so a CPU section calling another (an engine encoding its answer) cannot
// deadlock with its peers. A token is released on the thread that acquired it.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

#include "platform/context/context.h"
#include "platform/error/error.h"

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

  // `count` of 0 means UsableCpus().
  explicit CoreTokens(size_t count = 0);
  CoreTokens(const CoreTokens&) = delete;
  CoreTokens& operator=(const CoreTokens&) = delete;

  // Waits for a token until `ctx` is done; then fails with the context's error
  // (context.DeadlineExceeded or context.Canceled), also when it is done on entry.
  Result<Token> Acquire(const Context& ctx);
  // A token if one is free and nobody waits for it.
  std::optional<Token> TryAcquire();

  size_t count() const { return count_; }
  size_t InUse() const;    // tokens held (or handed to a waiter not yet running)
  size_t Waiting() const;  // tasks waiting for a token

 private:
  struct Waiter;
  std::optional<Token> Nested();
  Token Outer();
  void Give();  // returns an outer token: to the longest waiter, else to the free count

  const size_t count_;
  mutable std::mutex mu_;
  size_t free_;                  // guarded by mu_
  std::list<Waiter*> waiters_;   // guarded by mu_; front: waiting longest
};

}  // namespace nta::task
