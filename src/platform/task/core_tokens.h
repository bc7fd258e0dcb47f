// A fixed number of core tokens bounds how many CPU-heavy sections (inflating and parsing
// an upload, encoding a large answer, executing a GraphQL document) run at once, so CPU
// work never runs wider than the cores however many tasks are in flight. A task holds a
// token only while it computes, never while it waits on a peer.
//
// Every waiter for a token (a sleeping thread or a queued start) belongs to a flow: its
// request's organization once the request's checks have established one, else its
// client's address (NameFlow, WithFlow). Freed tokens go round-robin across the flows
// that wait, first come first served within a flow, so that one client's burst cannot
// hold every other client's work behind it (as Kubernetes' API Priority and Fairness).
// A flow may queue at most `flow_queue` waiters; past that its new work is refused.
//
// A freed token goes first to a running thread that asks for it where no other flow
// waits: it goes on computing without sleeping, and nobody pays a wake-up and a context
// switch for the hand-over. The longest waiter is woken to try for it too, and sleeps
// again if a running thread took it first. Once the longest waiter has waited
// `handoff_after`, or while more than one flow waits, a freed token is handed to the
// waiter whose turn it is directly (and newcomers queue behind it).
//
// The invariant every path keeps (release, a grant given back or reclaimed, a waiter that
// gives up, a start admitted): a token is free only while no one waits, or while each
// free token has a waiter woken to take it. Each of those paths ends in Settle, which
// restores it; Broken() checks it. No sleep outlasts its context or kRecheckAfter.
//
// A thread that already holds a token of the same instance gets a nested token that costs
// nothing, so a CPU section calling another (an engine encoding its answer) cannot
// deadlock with its peers. A token is released on the thread that acquired it.
//
// Work that begins with its CPU section (an upload whose body is in) need not be started
// on a thread only to sleep there for a token: Admit starts it once a token is free, with
// the token granted, so that it is handed over once instead of twice. A queued start waits
// in its flow with the sleeping threads (its flow is its client's address: its checks
// have not run) and is started by the thread whose release grants it; one whose context
// ends while it waits is started without a token, to answer as a waiter that gave up. The
// task takes the granted token up on its own thread (Held); what runs before its CPU
// section (the checks of its request) may wait on a peer, so it gives the grant back
// before it does (GiveBackGranted, GiveBackAnyGranted: outbound calls do), and a task
// that has run kUnusedGrantFor without taking its token up loses it to the next in turn
// all the same (it then asks as anyone does, in its organization's flow once known).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace nta::task {

// CPUs this process may run on (its affinity mask), at least 1.
size_t UsableCpus();

// A flow: whom work and held memory are counted for, as the cores' queues here and the
// HTTP layer's budgets share them out. One definition for both: the client's address
// until the caller is known; then the authenticated principal: the organization, where
// the credential binds one; where a credential may name any organization (Basic
// credentials), the credential at the client's address, so that naming many
// organizations gains nothing. The names of the three kinds never meet.
//
// The flow of a connection from `remote` ("host:port", "[v6]:port"): its address, whatever
// port it comes from.
std::string AddressFlow(std::string_view remote);
// The flow of a caller whose credential binds organization `org`.
std::string OrganizationFlow(std::string_view org);
// The flow of a caller whose credential `credential` may name any organization, from
// `remote`. The credential is kept only as a digest.
std::string CredentialFlow(std::string_view credential, std::string_view remote);

// A child of `ctx` whose token waiters belong to the flow `name` (an AddressFlow),
// until NameFlow renames it; `listener` labels its refusals.
Context WithFlow(const Context& ctx, std::string name, std::string listener = {});
// Renames the flow of `ctx` (made by WithFlow), for the waits still to come: the request's
// principal, once established. Nothing when `ctx` carries no flow.
void NameFlow(const Context& ctx, std::string name);
// The flow of `ctx`; empty (one flow for all such work) when it carries none.
std::string FlowOf(const Context& ctx);

// A flow queued as many waiters as it may: its new work is refused (503 with Retry-After).
extern const Error ErrFlowQueueFull;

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

  struct Lent;
  // A token granted to a task before it runs (Admit); given back if never held.
  class Grant {
   public:
    Grant() = default;  // no token: the start's context ended while it waited
    Grant(Grant&& other) noexcept = default;
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant();
    bool granted() const { return lent_ != nullptr; }

   private:
    friend class CoreTokens;
    Grant(CoreTokens* owner, std::shared_ptr<Lent> lent) : owner_(owner), lent_(std::move(lent)) {}
    CoreTokens* owner_ = nullptr;
    std::shared_ptr<Lent> lent_;
  };

  // On the thread that runs an admitted task, for as long as the task runs: its granted
  // token is the thread's. The thread's first Acquire (or TryAcquire) of the instance takes
  // it over at no cost, as an outer token, unless it has gone back meanwhile (then it
  // asks as anyone does); left untaken, it is given back when the Held ends.
  class Held {
   public:
    explicit Held(Grant grant);
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
  };

  // How long an admitted task may run without taking its granted token up before the token
  // goes back.
  static constexpr std::chrono::microseconds kUnusedGrantFor{2000};

  // How long the longest waiter may be passed over by running threads.
  static constexpr std::chrono::microseconds kHandoffAfter{1000};

  // The longest a waiter sleeps without looking again, whatever wakes it or fails to.
  static constexpr std::chrono::milliseconds kRecheckAfter{100};

  // How many waiters one flow may queue unless told (the service sets it from its settings).
  // Each waiter is a request in flight: a bound at the connections a flow may hold never
  // refuses a flow that is alone.
  static constexpr size_t kFlowQueue = 4096;

  // `count` of 0 means UsableCpus().
  explicit CoreTokens(size_t count = 0, std::chrono::nanoseconds handoff_after = kHandoffAfter,
                      size_t flow_queue = kFlowQueue);
  // Starts still queued are run with empty Grants.
  ~CoreTokens();
  CoreTokens(const CoreTokens&) = delete;
  CoreTokens& operator=(const CoreTokens&) = delete;

  // Waits for a token until `ctx` is done; then fails with the context's error
  // (context.DeadlineExceeded or context.Canceled), also when it is done on entry. Fails
  // with ErrFlowQueueFull at once when the flow of `ctx` queues as many as it may.
  Result<Token> Acquire(const Context& ctx);
  // A token if one is free, no other flow than that of `ctx` waits, and no waiter has
  // waited past the hand-off time.
  std::optional<Token> TryAcquire(const Context& ctx = Context::Background());

  // Runs `start` with a granted token: at once, on the calling thread, when a running
  // thread could take one now (kAtOnce); else queued in its flow (kQueued) and run, by the
  // thread whose release grants it, outside the lock. A start whose context is done when
  // its turn comes, or when Sweep looks, is run with an empty Grant instead. `start` must
  // not wait: it hands the work to a thread.
  // kRefused: the flow of `ctx` queues as many as it may; `start` is not run.
  enum class Admitted { kAtOnce, kQueued, kRefused };
  Admitted Admit(const Context& ctx, std::function<void(Grant)> start);
  // Runs the queued starts whose context is done (a client gone, a deadline passed) now,
  // with empty Grants, instead of when tokens next move.
  void Sweep();
  // Gives back the granted token this thread holds (Held) and has not taken up, before
  // it waits on a peer; true if there was one.
  bool GiveBackGranted();
  // The same for whichever instance granted it: for code that waits on a peer and does not
  // know the tokens (an outbound call, a shared fetch).
  static bool GiveBackAnyGranted();

  size_t count() const { return count_; }
  size_t InUse() const;    // tokens held (or handed to a waiter not yet running)
  size_t Waiting() const;  // tasks waiting for a token (threads and queued starts)
  size_t FlowsWaiting() const;
  size_t flow_queue() const { return flow_queue_; }

  // Called (outside the lock) for each refusal with the listener of the refused work's flow.
  void OnRefused(std::function<void(const std::string& listener)> count);

  // What of the invariant above does not hold now (empty when all of it does): for tests.
  std::string Broken() const;

 private:
  struct Waiter;
  struct Flow;
  // Starts to run once mu_ is let go, each with its granted token (null: none).
  using Starts = std::vector<std::pair<std::function<void(Grant)>, std::shared_ptr<Lent>>>;
  // What Settle decided, done once mu_ is let go: waiters to wake, starts to run.
  struct Moves {
    std::vector<Context> wake;
    Starts run;
  };
  std::optional<Token> Nested();
  Token Outer();
  // The granted token this thread holds untaken, as an outer token, unless it went back.
  std::optional<Token> TakeGranted() NTA_EXCLUDES(mu_);
  // A grant never taken up goes back, unless it went back already.
  void Return(const std::shared_ptr<Lent>& lent) NTA_EXCLUDES(mu_);
  // Takes a grant out of the lent list; false when it was out already (taken up, given
  // back or reclaimed).
  bool Unlend(Lent& lent) NTA_REQUIRES(mu_);
  // A token granted now, lent until taken up.
  std::shared_ptr<Lent> Lend() NTA_REQUIRES(mu_);
  // Grants whose task has run kUnusedGrantFor without taking them up go back to the free
  // count (Settle hands them on).
  void Reclaim(std::chrono::steady_clock::time_point now) NTA_REQUIRES(mu_);
  // How long a waiter sleeps before it looks again: until the next grant may be reclaimed,
  // at most kRecheckAfter.
  std::chrono::nanoseconds SleepBound(std::chrono::steady_clock::time_point now) const NTA_REQUIRES(mu_);
  // Restores the invariant: reclaims what is due, then hands each free token to the waiter
  // whose turn it is (or wakes one to try for it, where one flow alone waits).
  void Settle(std::chrono::steady_clock::time_point now, Moves& moves) NTA_REQUIRES(mu_);
  // Grants `w` a free token (none to a start whose context is done) and takes it out of
  // its flow, which goes to the back of the round.
  void GrantTo(Waiter* w, Moves& moves) NTA_REQUIRES(mu_);
  void Enqueue(Waiter* w, const std::string& flow) NTA_REQUIRES(mu_);
  // Takes `w` out of its flow; `served`: the flow goes to the back of the round.
  void Dequeue(Waiter* w, bool served) NTA_REQUIRES(mu_);
  // Returns an outer token and hands it on.
  void Give() NTA_EXCLUDES(mu_);
  void Do(Moves& moves) NTA_EXCLUDES(mu_);
  // Whether a running thread of `flow` may take a free token now.
  bool MayTakeFree(const std::string& flow, std::chrono::steady_clock::time_point now) const NTA_REQUIRES(mu_);
  bool Full(const std::string& flow) const NTA_REQUIRES(mu_);
  void Refused(const Context& ctx);

  const size_t count_;
  const std::chrono::nanoseconds handoff_after_;
  const size_t flow_queue_;
  mutable sync::Mutex mu_;
  size_t free_ NTA_GUARDED_BY(mu_);
  size_t woken_ NTA_GUARDED_BY(mu_) = 0;    // waiters woken to try for a free token
  size_t waiting_ NTA_GUARDED_BY(mu_) = 0;  // waiters in all flows
  // Flows with waiters, by name; the round of them, front: the next served.
  std::unordered_map<std::string, Flow> flows_ NTA_GUARDED_BY(mu_);
  std::list<Flow*> round_ NTA_GUARDED_BY(mu_);
  std::function<void(const std::string&)> on_refused_;  // set before use
  // Wakes decided under mu_ and not yet delivered (Do cancels them once mu_ is let go).
  std::atomic<size_t> wakes_underway_{0};
  std::list<std::shared_ptr<Lent>> lent_ NTA_GUARDED_BY(mu_);  // granted, not taken up; front: oldest
};

}  // namespace nta::task
