// The listener: the server's shared state (options, router, loops, pools, the live
// sessions), accepting, TLS set-up, the connection limit and the graceful stop. Internal
// to the server.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/ledger.h"
#include "platform/http/server.h"
#include "platform/task/elastic_pool.h"
#include "platform/log/condition_log.h"
#include "platform/log/log.h"
#include "platform/sync/mutex.h"

namespace nta::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Streams bound to the concrete executor of their loop: no type-erased executor on the
// hot path. A plain connection holds its socket alone: Beast's timed stream around it
// costs three timers per connection, idle or not, where plain listeners arm none by
// default.
using LoopExecutor = asio::io_context::executor_type;
using LoopSocket = tcp::socket::rebind_executor<LoopExecutor>::other;
using PlainStream = LoopSocket;
using TLSStream = beast::ssl_stream<beast::basic_stream<tcp, LoopExecutor, beast::unlimited_rate_policy>>;

struct ConnectionFlow;

// The flow a connection belongs to before any request on it has told who the caller is:
// its client's address flow (task::AddressFlow). Connections are grouped by this name.
std::string ConnectionFlowName(const std::string& remote);

struct SessionBase {
  using Clock = std::chrono::steady_clock;
  virtual ~SessionBase() = default;
  virtual void Close() = 0;       // on its own strand
  virtual void CloseIfIdle() = 0;  // on its own strand
  // Its header (or its idle wait before one) is past its time: closed if it still waits.
  // On its own strand.
  virtual void HeaderTimedOut() {}
  // Whether it waits for a header (idle, unfinished, or handshaking): it may be closed for
  // a newcomer at the connection limit. Exact on its own strand, a hint elsewhere.
  virtual bool AwaitsHeader() const { return false; }
  // Its body's room was taken for others: told 503 where it still can be, else closed.
  // On its own strand.
  virtual void ShedBody() { Close(); }
  // On the handler's side, while it owns the request: the body's room counts as `org`'s
  // and `flow`'s from now on.
  virtual void ChargeBodyTo(Ledger::OrgRoom /*org*/, Ledger::FlowRoom /*flow*/) {}
  virtual asio::any_io_executor Executor() = 0;
  virtual const std::string& Remote() const = 0;
  // The session, or null once its last owner has let it go (it is being destroyed).
  virtual std::shared_ptr<SessionBase> Shared() = 0;
  // Its links in the server's list of live sessions, under the server's mu: a list of
  // its own would cost a node per connection, and idle connections are counted in bytes.
  SessionBase* prev_session = nullptr;
  SessionBase* next_session = nullptr;
  // Its flow, and its links among the flow's sessions (the oldest first), under the mu.
  ConnectionFlow* flow = nullptr;
  SessionBase* prev_in_flow = nullptr;
  SessionBase* next_in_flow = nullptr;
  // Under the mu: chosen to be closed for a newcomer at the connection limit.
  bool evicting = false;
  // When its wait for a header (or its idle wait) ends, in the steady clock's ticks; zero
  // for none. Written by its owner, read by the listener's sweep.
  std::atomic<Clock::rep> header_deadline{0};
};

// The connections of one flow at one listener, under the server's mu.
struct ConnectionFlow {
  std::string name;
  size_t count = 0;
  SessionBase* oldest = nullptr;
  SessionBase* newest = nullptr;
  // A look found none of its connections waiting for a header: not looked again before this.
  std::chrono::steady_clock::time_point none_waiting_until;
};

// Bytes held by headers not yet complete, and by TLS handshakes, across the connections of
// every server that shares it. Past its limit, for a taker whose flow (its address) is
// within its share, the flows beyond theirs give way first; then the connections whose
// unfinished headers are oldest are closed, as a proxy's overload manager sheds load past a
// memory threshold:
// plain listeners have no header time-out, so a header sent slowly or never finished is
// bounded by this alone. A header is whole once parsed: a request waiting for its body
// holds its head in the body budget, not here.
class HeaderBudget {
 public:
  // A connection's share. Linked while its header is unfinished and holds bytes.
  using Entry = Ledger::Holder;

  explicit HeaderBudget(size_t limit) : ledger_({.limit = limit, .victims = Ledger::Victims::kOldest}) {}

  // A listener's share of the budget.
  unsigned AddShare() { return ledger_.AddShare(); }
  // A flow's room (a connection's address: its caller is not known yet).
  Ledger::FlowRoom JoinFlow(std::string_view name) { return ledger_.JoinFlow(name); }
  // The unfinished header of `e` now holds `bytes`. When the total is over the limit,
  // the oldest entries (`e` itself among them, possibly) are unlinked until it is not:
  // their room counts as given back at once, and their owners are given in `evicted`,
  // each once, to be closed. False when `e` is shed, now or before (its close posted to
  // its loop, not yet run): it takes nothing more and closes itself.
  bool Hold(Entry& e, size_t bytes, Ledger::Sheds& evicted) {
    return ledger_.Set(e, bytes, ledger_.Limit(), evicted);
  }
  // The header of `e` is complete, or its connection gone.
  void Release(Entry& e) { ledger_.Release(e); }
  size_t InUse() const { return ledger_.InUse(); }
  // Entries shed since the budget was made.
  size_t Shed() const { return ledger_.Shed(); }

 private:
  Ledger ledger_;
};

// Bytes of request bodies buffered at once, across the connections of every server that
// shares it: a body's bytes and the buffer it is read into, and the heads of requests whose
// body is still on the wire. A body is charged as its bytes arrive, a step at a time taken
// before it is read into, and gives it all back when its request ends: what the budget
// counts is what is held, never what a length announced. A body that finds no room is
// answered 503 with Retry-After rather than growing memory. Bodies larger than a short one
// take at most `large_eighths` of the limit, so that short requests (another tenant's small
// upload, a query) still find room while large ones fill it.
class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection's share. Linked while its body is being read: it may then be shed.
  using Entry = Ledger::Holder;

  // Where room is short, bodies being read that bring less than `slow_rate` bytes/s, or
  // nothing for `stall`, are shed, those holding most for what they bring first.
  BodyBudget(size_t limit, uint64_t short_bytes, unsigned large_eighths,
             std::chrono::milliseconds stall = kDefaultLimits.body_stall, uint64_t slow_rate = 0)
      : ledger_({.limit = limit, .victims = Ledger::Victims::kSlowest, .window = stall, .slow_rate = slow_rate}),
        limit_(limit),
        large_limit_(limit / 8 * std::min(large_eighths, 8u)),
        short_bytes_(short_bytes) {}

  // A listener's share of the budget.
  unsigned AddShare() { return ledger_.AddShare(); }
  // An organization's room within a listener's share, and a body's room counted there once
  // its request's organization is known.
  Ledger::OrgRoom JoinOrg(unsigned share, std::string_view name) { return ledger_.JoinOrg(share, name); }
  // A flow's room (the connection's address until its caller is known, then its principal).
  Ledger::FlowRoom JoinFlow(std::string_view name) { return ledger_.JoinFlow(name); }
  void ChargeTo(Entry& e, Ledger::OrgRoom org, Ledger::FlowRoom flow = nullptr) {
    ledger_.ChargeTo(e, std::move(org), std::move(flow));
  }
  // Takes `more` bytes for `e`, a body that will hold `total` bytes at most, and links it
  // as being read. Where there is no room, slow bodies being read are shed first (their
  // owners given in `shed`, to be closed: their room counts as given back at once); false
  // when there is still none, or `e` was shed itself.
  bool Take(Entry& e, size_t more, uint64_t total, Ledger::Sheds& shed) {
    return ledger_.Add(e, more, Cap(total), shed);
  }
  // `more` bytes for the trees parsed from a request's body (`total`: all it will hold),
  // by the same rule as a body's room; `e` is never shed for others (what it holds is made).
  bool TakeFixed(Entry& e, size_t more, uint64_t total, Ledger::Sheds& shed, std::string_view flow = {}) {
    return ledger_.AddFixed(e, more, Cap(total), shed, flow);
  }
  // The head of a request parked while its body is on the wire: memory made already,
  // counted even past the limit (the body's own room then finds less); false when `e` was shed.
  bool ChargeHead(Entry& e, size_t bytes) { return ledger_.Charge(e, bytes); }
  // The body of `e` brought `n` bytes.
  void Progress(Entry& e, size_t n) { ledger_.Progress(e, n); }
  // `e` keeps only `bytes` of what it holds; the rest is given back.
  void Keep(Entry& e, size_t bytes) { ledger_.Keep(e, bytes); }
  // `e`'s body is read whole (or no longer read): it keeps its room, and can no longer be shed.
  void Settle(Entry& e) { ledger_.Unlink(e); }
  // Gives back all that `e` holds: its request has ended, or its connection. Where what
  // the budget holds has fallen far from a burst of large requests, `on_fall` is called:
  // the allocator is asked to give back what they freed (a burst of parses and answers
  // refused for room leaves no large answer behind, whose end would ask it).
  void Release(Entry& e) {
    if (ledger_.Release(e, true, kTrimFrom)) Fell();
  }
  // What to call on such a fall (the first listener's trim); set once, kept after.
  void OnFall(std::function<void()> f) {
    std::lock_guard lock(fall_mu_);
    if (!on_fall_) on_fall_ = std::move(f);
  }
  // Anonymous room, shed from no one: for callers that hold no entry (a listener's share
  // when `share` is given, else none).
  bool TryTake(size_t more, uint64_t total, unsigned share = Ledger::kNoShare, Ledger::Org* org = nullptr) {
    return ledger_.TryTake(more, Cap(total), share, org);
  }
  void Give(size_t bytes, unsigned share = Ledger::kNoShare, Ledger::Org* org = nullptr) {
    ledger_.Give(bytes, share, org);
  }
  size_t InUse() const { return ledger_.InUse(); }
  size_t Shed() const { return ledger_.Shed(); }

 private:
  size_t Cap(uint64_t total) const { return total > short_bytes_ ? large_limit_ : limit_; }
  void Fell() {
    std::function<void()> f;
    {
      std::lock_guard lock(fall_mu_);
      f = on_fall_;
    }
    if (f) f();
  }
  // Bursts smaller than this leave too little behind to be worth a trim.
  static constexpr size_t kTrimFrom = 64u << 20;

  std::mutex fall_mu_;
  std::function<void()> on_fall_;
  Ledger ledger_;
  const size_t limit_;
  const size_t large_limit_;
  const uint64_t short_bytes_;
};

// Bytes of answers waiting for their readers, across the connections of every server that
// shares it: what the socket did not take at once and what the kernel holds of it, from the
// answer's first wait for its reader until it is out or its connection gone. A large answer
// takes its room before its first byte is written (Reserve): where there is none it is
// refused 503 instead. A reader is judged by its own minimum rate (the drain watch), never
// cut here for being briefly quiet: only a flow holding beyond its share gives way, the
// answer holding most for what its reader takes first; what a closed connection held goes
// back once its write has come back.
class AnswerBudget {
 public:
  // A connection's share, linked while its answer waits for its reader.
  using Entry = Ledger::Holder;

  explicit AnswerBudget(size_t limit, std::chrono::milliseconds window = std::chrono::milliseconds(1000),
                        uint64_t slow_rate = 0)
      : ledger_({.limit = limit, .victims = Ledger::Victims::kNone, .window = window, .slow_rate = slow_rate}) {}

  unsigned AddShare() { return ledger_.AddShare(); }
  Ledger::FlowRoom JoinFlow(std::string_view name) { return ledger_.JoinFlow(name); }
  // What `e` holds counts as `flow`'s from now on: its request's caller's.
  void ChargeTo(Entry& e, Ledger::FlowRoom flow) { ledger_.ChargeTo(e, nullptr, std::move(flow)); }
  // Room for an answer of `bytes` not yet begun, by the flow rule; false when there is none
  // (it is then refused, nothing of it written).
  bool Reserve(Entry& e, size_t bytes, Ledger::Sheds& shed) { return ledger_.Set(e, bytes, ledger_.Limit(), shed); }
  // The answer of `e` holds `bytes` (made already: held even past the limit). Over the
  // limit, answers of flows beyond their share are unlinked until it is not (where `e`'s
  // flow is within its own), and their owners given in `shed`, to be closed; `e` itself
  // only when it was shed already (its close posted to another loop), so that it closes itself.
  void Hold(Entry& e, size_t bytes, Ledger::Sheds& shed) {
    if (!ledger_.Set(e, bytes, ledger_.Limit(), shed, true))
      if (auto owner = e.owner.lock()) shed.push_back(std::move(owner));
  }
  // The reader of `e` took `n` bytes.
  void Progress(Entry& e, size_t n) { ledger_.Progress(e, n); }
  // The answer of `e` is out, or its connection gone. True when what answers hold has
  // fallen far enough from a burst that the allocator should be asked to give back.
  bool Release(Entry& e) { return ledger_.Release(e, false, kTrimFrom); }
  size_t InUse() const { return ledger_.InUse(); }

 private:
  // Bursts smaller than this leave too little behind to be worth a trim.
  static constexpr size_t kTrimFrom = 16u << 20;
  Ledger ledger_;
};

// One single-threaded I/O context per I/O thread: a connection lives on one of them for
// its whole life, so its handlers never need a strand and completions never wake a
// second thread.
struct IOLoop {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ioc.get_executor()};
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  std::vector<std::unique_ptr<IOLoop>> loops;
  asio::io_context& ioc;  // the first loop's: acceptor, stop and grace timer
  size_t next_loop = 0;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<task::ElasticPool> tasks;  // where handlers run
  bool own_tasks = false;                    // made by this server, stopped with it
  std::optional<asio::steady_timer> grace_timer;
  std::shared_ptr<HeaderBudget> header_budget;
  std::shared_ptr<BodyBudget> body_budget;
  std::shared_ptr<AnswerBudget> answer_budget;
  // This listener's shares of them.
  unsigned header_share = Ledger::kNoShare;
  unsigned body_share = Ledger::kNoShare;
  unsigned answer_share = Ledger::kNoShare;
  // Logged when they start, then as counts, and when they end: they can recur many times a second.
  log::ConditionLog accept_failing{"http: accept failing; retrying every 50ms"};
  log::ConditionLog connection_limit{"http: connection limit reached; closing new connections"};
  log::ConditionLog connection_swap{
      "http: connection limit reached; closing idle connections of the flow holding most for newcomers"};
  log::ConditionLog no_thread{"http: no thread for a request; answering 503"};
  std::atomic<bool> stopping{false};
  std::atomic<uint16_t> port{0};

  sync::Mutex mu;
  std::vector<std::thread> threads NTA_GUARDED_BY(mu);
  SessionBase* sessions NTA_GUARDED_BY(mu) = nullptr;  // the live ones, linked through themselves
  size_t session_count NTA_GUARDED_BY(mu) = 0;
  // Sessions chosen to be closed for newcomers, not yet gone: they leave room already.
  size_t evicting_count NTA_GUARDED_BY(mu) = 0;
  // The live sessions by flow, and the flows by how many they hold (the most last).
  std::unordered_map<std::string, std::unique_ptr<ConnectionFlow>> flows NTA_GUARDED_BY(mu);
  std::set<std::pair<size_t, ConnectionFlow*>> flows_by_count NTA_GUARDED_BY(mu);
  // Closes connections whose header or idle wait is past its time (on the first loop).
  std::optional<asio::steady_timer> sweep_timer;
  // Most connections at once since the allocator was last asked to give memory back.
  size_t sessions_peak NTA_GUARDED_BY(mu) = 0;
  // session_count, for readers that take no lock.
  std::atomic<size_t> open_sessions{0};
  std::chrono::steady_clock::time_point last_trim NTA_GUARDED_BY(mu);
  bool trim_armed NTA_GUARDED_BY(mu) = false;  // a trim waits for trim_timer
  std::optional<asio::steady_timer> trim_timer;  // on the first loop
  sync::CondVar done_cv;  // finished became true
  bool started NTA_GUARDED_BY(mu) = false;
  bool finished NTA_GUARDED_BY(mu) = false;
  bool joined NTA_GUARDED_BY(mu) = false;

  Impl(ServerOptions o, std::shared_ptr<const Router> r)
      : options(std::move(o)), router(std::move(r)), loops(MakeLoops(options.io_threads)), ioc(loops.front()->ioc) {}

  static std::vector<std::unique_ptr<IOLoop>> MakeLoops(unsigned n) {
    std::vector<std::unique_ptr<IOLoop>> v;
    for (unsigned i = 0; i < std::max(1u, n); ++i) v.push_back(std::make_unique<IOLoop>());
    return v;
  }
  // Lets the loops end once nothing is left on them.
  void ReleaseLoopsLocked() NTA_REQUIRES(mu) {
    for (auto& l : loops) l->guard.reset();
  }

  Status SetupTLS();
  Status Listen();
  void Accept();
  void OnAccept(beast::error_code ec, LoopSocket socket);
  void Register(const std::shared_ptr<SessionBase>& s);
  void Unregister(SessionBase* s);
  // At the connection limit: a connection to close for a newcomer of flow `name`, marked
  // as evicting, or null when the newcomer is to be refused.
  std::shared_ptr<SessionBase> EvictForLocked(const std::string& name) NTA_REQUIRES(mu);
  void JoinFlowLocked(SessionBase* s) NTA_REQUIRES(mu);
  void LeaveFlowLocked(SessionBase* s) NTA_REQUIRES(mu);
  // Every so often: closes the connections whose header time-out (or idle time-out) passed.
  void SweepLater();
  void Sweep();
  // The sessions still alive.
  std::vector<std::shared_ptr<SessionBase>> LiveLocked() NTA_REQUIRES(mu);
  void BeginStop();
  // Asks the allocator to give back what connections gone since the last time held.
  void TrimLater();
  // A trim soon, from any thread, unless one is waiting already.
  void TrimSoon();
  // Runs f on the first loop, from any thread, if the server is still there then.
  void PostToFirstLoop(void (*f)(Impl&));
};

// Starts serving an accepted connection (session.cpp); the session registers itself.
void StartPlainSession(const std::shared_ptr<Server::Impl>& server, std::string remote, LoopSocket socket);
void StartTLSSession(const std::shared_ptr<Server::Impl>& server, std::string remote, LoopSocket socket,
                     ssl::context& tls);

}  // namespace nta::http
