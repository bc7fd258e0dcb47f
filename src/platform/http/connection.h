// One connection: its phase, who holds it in each phase, and what one request and its
// answer carry. The phases and reading a header are in connection.cpp, the hand-off to the
// handler's task and the answer in connection_task.ipp, bodies read on the I/O loop,
// draining and lingering in connection_body.ipp (both compiled within connection.cpp), the
// answer's wire form in answer_writer.*. Internal to the server.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/context/context.h"
#include "platform/http/answer_writer.h"
#include "platform/http/fiber.h"
#include "platform/http/listener.h"
#include "platform/http/loop_turns.h"
#include "platform/http/read_buffer.h"
#include "platform/http/request_codec.h"
#include "platform/sync/mutex.h"

namespace nta::http {

// Where a connection stands. One owner at a time: the I/O loop in every phase but
// kRunning, where the handler's task holds it (the loop may still close it, under the
// connection's mutex). Every change goes through Connection::Enter, which keeps to the
// transitions listed there; kClosed is final.
enum class Phase : uint8_t {
  kHandshaking,    // TLS handshake in progress (loop)
  kReadingHeader,  // reading the next header block, or idle before it (loop)
  kReadingBody,    // a short body is read before the handler runs (loop)
  kRunning,        // the handler runs, its body read or still on the wire (task)
  kAwaitingBody,   // the handler's fiber is parked while the loop reads its body (loop)
  kFailed,         // the connection broke under a running handler: no answer, then closed (task)
  kWriting,        // the answer goes out (task for what the socket takes at once, then loop)
  kDraining,       // answered, the short unread rest of its body is dropped before the next (loop)
  kLingering,      // sending side shut after a refusal; what still comes is dropped (loop)
  kShuttingDown,   // TLS close_notify (loop)
  kClosed,
};

// One request and its answer: what its header said, where its body stands, the answer's
// wire form. Made when the request's first bytes come, gone once its answer is sent.
struct Exchange {
  AnswerWriter writer;
  std::optional<Router::Match> match;  // found from the header
  std::string path;                    // the decoded path it was found for
  AnswerShape shape;                   // version, HEAD, keep-alive
  std::chrono::steady_clock::time_point arrival;  // of the header: deadlines count from here
  bool expect_continue = false;  // the client waits for 100 Continue before its body
  bool body_on_wire = false;     // the body is still unread, not asked for yet
  bool over_cap = false;         // its announced length is over the route's cap
  bool body_left_unread = false; // answered with body bytes unread: linger after the answer
  uint64_t body_cap = 0;         // the route's cap
  uint64_t body_room = 0;        // taken from the body budget for it, as its bytes came
  uint64_t head_room = 0;        // taken there for its head, parked while its body is on the wire
  // When its body last brought bytes, and whether the body idle time ran out since.
  std::chrono::steady_clock::time_point body_seen;
  // When its time-out came due and asked for its turn (LoopTurns); unset otherwise.
  std::chrono::steady_clock::time_point timeout_turn;
  bool body_timed_out = false;
  bool body_too_slow = false;  // timed out for the minimum rate
  bool body_shed = false;      // its room was taken for others: answered 503
  // For the minimum rate: the bytes the body brought while the loop read it, and for how
  // long it has read it (the running read since `body_read_since`, when set).
  uint64_t body_brought = 0;
  std::chrono::steady_clock::duration body_read_for{};
  std::chrono::steady_clock::time_point body_read_since;
  // The route's early look at the body, until it has been asked.
  const std::function<bool(std::string_view)>* prefix_ok = nullptr;
  size_t prefix_bytes = 0;
  // How the loop's read of an awaited body ended, and why, for the log.
  BodyOutcome body_end = BodyOutcome::kBroken;
  std::string_view body_end_reason;
  std::shared_ptr<Fiber> waiting;  // the handler waiting for the loop's read of its body
  // Of a body its answer did not need: what is still to be dropped once the answer is out.
  uint64_t drain_left = 0;
  // While lingering after the answer: what was dropped.
  size_t discarded = 0;

  // As newly made, for another request; the room of its strings stays (within bounds).
  // It sets each member above in turn: one added here is set there too.
  void Reset();
};

// The codecs and Exchanges of an I/O loop's requests, kept for its next requests and reset
// in place: making them anew (the parser, the answer's head growing again) cost a few
// percent of a small request. A request takes its parts when its bytes come and gives them
// back when it is done with them, on the loop or on the task that answered it; an idle
// connection of a Lean() server holds neither. At most kKeep of each are kept.
class RequestPool : public asio::execution_context::service {
 public:
  using key_type = RequestPool;
  static inline asio::execution_context::id id;
  explicit RequestPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  static RequestPool& Of(asio::io_context& ioc) {
    return asio::use_service<RequestPool>(static_cast<asio::execution_context&>(ioc));
  }

  std::unique_ptr<RequestCodec> TakeCodec(const Limits& limits);
  std::unique_ptr<Exchange> TakeExchange();
  void Give(std::unique_ptr<RequestCodec> codec);
  void Give(std::unique_ptr<Exchange> x);

 private:
  static constexpr size_t kKeep = 16;
  void shutdown() override {}
  sync::Mutex mu_;
  std::vector<std::unique_ptr<RequestCodec>> codecs_ NTA_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Exchange>> exchanges_ NTA_GUARDED_BY(mu_);
};

// Why the loop reads a body: a short one before the handler runs, or the one a handler
// asked for.
enum class BodyRead : uint8_t { kBeforeHandler, kForHandler };

// Where bytes read only to be dropped go (the rest of a body its answer did not need, what
// comes while lingering): one buffer per I/O loop, shared by all its connections, whose
// reads complete one at a time on its thread. What it holds is never looked at.
inline asio::mutable_buffer DropScratch() {
  thread_local std::array<char, 16 * 1024> scratch;
  return asio::buffer(scratch);
}

// Stream is PlainStream (the socket itself) or TLSStream.
template <typename Stream>
class Connection : public SessionBase,
                   public TurnTaker,
                   public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <typename... Args>
  Connection(std::shared_ptr<Server::Impl> server, std::string remote, Args&&... args)
      : server_(std::move(server)),
        stream_(std::forward<Args>(args)...),
        remote_(std::move(remote)),
        pool_(&RequestPool::Of(stream_.get_executor().context())),
        turns_(&LoopTurns::Of(stream_.get_executor().context())) {}
  ~Connection() override;

  asio::any_io_executor Executor() override { return stream_.get_executor(); }
  const std::string& Remote() const override { return remote_; }
  std::shared_ptr<SessionBase> Shared() override { return this->weak_from_this().lock(); }
  void Start();
  void TakeTurn() override;
  void Close() override;
  void CloseIfIdle() override;
  void HeaderTimedOut() override;
  bool AwaitsHeader() const override {
    const Phase p = phase_.load(std::memory_order_acquire);
    return p == Phase::kReadingHeader || p == Phase::kHandshaking;
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, PlainStream>;
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                           LoopExecutor>;
  struct None {};
  const http::Limits& Limits() const { return server_->options.limits; }
  auto& Socket() {
    if constexpr (kTLS) {
      return beast::get_lowest_layer(stream_).socket();
    } else {
      return stream_;
    }
  }
  // The time-out of what the loop does next (the header, the idle wait, lingering): TLS
  // through its timed stream; a plain connection makes its timer only when one is armed,
  // and its expiry ends what the connection is doing, as the timed stream's would.
  void ExpireAfter(std::chrono::milliseconds after);
  void NeverExpire();
  void OnExpiry();
  // The header's time-out (or the idle wait's), kept by the listener's sweep: from now,
  // zero for none.
  void HeaderDeadlineIn(std::chrono::milliseconds after) {
    header_deadline.store(after.count() > 0 ? (Clock::now() + after).time_since_epoch().count() : 0,
                          std::memory_order_relaxed);
  }
  // The next request's first bytes came after an idle wait: its header's time-out runs now.
  void HeaderBegun() {
    if (!idle_wait_.exchange(false, std::memory_order_relaxed)) return;
    HeaderDeadlineIn(Limits().read_header_timeout);
  }
  void ReleaseHeaderBytes() {
    if (budget_entry_) server_->header_budget->Release(*budget_entry_);
  }
  // The read buffer, made when first needed, for a header (a body's reads raise its limit).
  ReadBuffer& Buf() {
    if (!buffer_) {
      buffer_ = std::make_unique<ReadBuffer>();
      buffer_->max_size(HeaderRoom());
    }
    return *buffer_;
  }
  size_t Buffered() const { return buffer_ ? buffer_->size() : 0; }
  size_t HeaderRoom() const { return std::max(Limits().max_header_bytes, Limits().first_read_bytes); }
  // A server holding this many connections keeps no buffer on an idle one.
  bool Lean() const {
    return server_->open_sessions.load(std::memory_order_relaxed) > Limits().lean_idle_from;
  }
  // The request's parts go back to the loop's pool on a server holding many connections.
  // Below that the connection keeps them, reset, for its next request, as it keeps its
  // buffer: the round trip through the pool's lock cost more than their reset.
  void DropCodec() {
    if (!codec_) return;
    if (Lean()) return pool_->Give(std::move(codec_));
    codec_->Clear();
    spare_codec_ = std::move(codec_);
  }
  void DropExchange() {
    if (!x_) return;
    if (Lean()) return pool_->Give(std::move(x_));
    x_->Reset();
    spare_x_ = std::move(x_);
  }
  void DropSpares() {
    if (spare_codec_) pool_->Give(std::move(spare_codec_));
    if (spare_x_) pool_->Give(std::move(spare_x_));
  }
  // On the loop, once no operation can touch them: a closed connection's buffer and codec.
  void FreeRequestParts() {
    buffer_.reset();
    DropCodec();
    DropSpares();
  }

  // The one place the phase changes: false (and no change) from kClosed, or where `next`
  // does not follow the current phase.
  bool Enter(Phase next);
  static bool Follows(Phase from, Phase to);
  void CloseLocked() NTA_REQUIRES(io_mu_);

  // --- connection.cpp: the header, the hand-off to the handler's task, the answer ---
  void OnHandshake(beast::error_code ec);
  void ReadHeader(bool first = false);
  void ArmRead(bool first);
  void WaitForRequest();
  void BeginRequest();
  void ReadHeaderBytes();
  void ParseHeaderBytes();
  bool HoldHeaderBytes(size_t bytes);
  void OnStreamEnd();
  void Refuse(const CodecRefusal& refusal);
  void OnHead();
  void TakeArrived(uint64_t total);
  void OnReadError(beast::error_code ec);
  void WriteError(int status);
  void Dispatch();
  void Overloaded();
  void Unavailable();
  // The client's flow queues as many requests for the cores as it may: 503, Retry-After.
  void FlowQueueFull();
  void WatchPeer(uint64_t seq);
  void Write(OutgoingResponse out);
  template <typename IO>
  void AnswerHere(OutgoingResponse out, const IO& io);
  template <typename OnLoop>
  void Send(OnLoop on_loop, bool queue_read = false);
  void WriteRest();
  bool HoldAnswer(size_t queued);
  void AnswerEntry();
  bool CloseShedAnswers(Ledger::Sheds& shed);
  bool ReserveAnswer(size_t bytes, const std::string& flow);
  int KernelQueued();
  void ReleaseAnswer();
  void WatchDrain();
  void AfterWrite(beast::error_code ec);
  void PrepareAnswer(OutgoingResponse out);

  // --- connection_body.ipp: the loop's turns, bodies read on the loop, unread rests, lingering ---
  // What a turn asked for does: read the next piece of a header, of a body (for `why`),
  // of a rest dropped while lingering, or end a time-out.
  enum class Turn : uint8_t { kNone, kHeader, kBody, kDiscard };
  void AskTurn(Turn turn);
  void AskTimeoutTurn();
  void EndTimeout();
  void IssueBodyRead(BodyRead why);
  void OnBodyRead(BodyRead why, beast::error_code ec, size_t n, bool placed);
  bool TakeBodyRoom(uint64_t room, uint64_t total);
  bool ChargeParkedHead(size_t bytes);
  void BodyEntry();
  // On the handler's side, while it owns the request: the body's room counts as `org`'s.
  void ChargeBodyTo(Ledger::OrgRoom org, Ledger::FlowRoom flow) override;
  void ShedOthers(Ledger::Sheds& shed);
  void KeepBodyRoom(uint64_t room);
  void GiveBodyRoom();
  size_t BodyStep() const;
  void WatchBodyIdle();
  void StopBodyWatch();
  std::chrono::steady_clock::time_point BodyRateDeadline() const;
  void OnBodyIdle();
  void ShedBody() override;
  BodyOutcome AwaitBody(std::string& body);
  void StartBodyRead();
  CodecEvent FeedBuffered();
  void ReadBodyStep(BodyRead why);
  void NoBodyRoom(BodyRead why, uint64_t held);
  void BodyEnded(BodyRead why, BodyOutcome outcome, std::string_view reason);
  void EndBodyRead(BodyOutcome outcome, std::string_view reason);
  void ReserveBodyRoom(size_t step);
  void AnswerWithoutBody(OutgoingResponse out);
  void DrainRest();
  void Finish();
  void Linger();
  void Discard();
  void IssueDiscard();

  // What an idle connection holds is what each of 10,000 of them costs: what only a
  // request needs lives in its Exchange and codec, what only TLS needs is TLS's.
  std::shared_ptr<Server::Impl> server_;
  Stream stream_;
  std::string remote_;
  [[no_unique_address]] std::conditional_t<kTLS, std::string, None> peer_subject_;
  [[no_unique_address]] std::conditional_t<kTLS, None, std::unique_ptr<Timer>> timer_;
  std::atomic<Phase> phase_{Phase::kReadingHeader};
  // The header deadline set is an idle wait's (the idle time-out), not yet a header's.
  std::atomic<bool> idle_wait_{false};
  char lead_ = 0;  // a request's first byte, read off the loop
  std::unique_ptr<Exchange> x_;  // the request being read or served
  std::unique_ptr<ReadBuffer> buffer_;  // made when bytes come; none on a lean idle connection
  std::unique_ptr<RequestCodec> codec_;  // of the request being read
  // The parts of the last request, reset, while the server is not Lean(); none otherwise.
  std::unique_ptr<RequestCodec> spare_codec_;
  std::unique_ptr<Exchange> spare_x_;
  std::atomic<uint64_t> requests_{0};    // dispatched to a handler thread
  RequestPool* pool_;                    // of the connection's loop
  LoopTurns* turns_;                     // of the connection's loop
  // Made when a header first holds bytes against the budget (most never do).
  std::unique_ptr<HeaderBudget::Entry> budget_entry_;

  // Made when an answer first waits for its reader.
  std::unique_ptr<AnswerBudget::Entry> answer_entry_;
  // While an answer waits for its reader, or the kernel still holds the end of one: the
  // reader is judged by what it acknowledged, not by what the kernel took.
  struct DrainWatch {
    explicit DrainWatch(const LoopExecutor& ex) : timer(ex) {}
    Timer timer;
    std::chrono::steady_clock::time_point start;  // of the wait
    std::chrono::steady_clock::time_point since;  // of its last progress
    uint64_t start_delivered = 0;                 // what the reader had acknowledged then
    uint64_t delivered = 0;                       // and at the last look
    bool armed = false;
  };
  // Bytes of answers handed to the kernel over the connection's life.
  std::atomic<uint64_t> answer_out_{0};
  // On the loop: the rest of an answer is being written from there (WriteRest to AfterWrite).
  bool writing_rest_ = false;
  // On the loop: the answer is out of the process and the connection ends once the kernel
  // has sent what it holds of it (or the reader is judged too slow).
  bool finish_after_drain_ = false;
  std::unique_ptr<DrainWatch> drain_;
  // Made when a body first takes room in the body budget.
  std::unique_ptr<BodyBudget::Entry> body_entry_;
  // Ends a body that brings nothing for the body idle time; only while one is read.
  std::unique_ptr<Timer> body_timer_;
  // On the loop: the turns asked and not yet taken (a read, a time-out: one of each at most),
  // what the read is for and its room, and whether a read is in flight.
  Turn turn_ = Turn::kNone;
  BodyRead turn_why_ = BodyRead::kBeforeHandler;
  bool timeout_asked_ = false;
  bool read_in_flight_ = false;
  // Its header's rest is being read in turns: the next piece goes ahead of its flow's others.
  bool header_in_turns_ = false;
  size_t turn_step_ = 0;
  // The flow its turns are taken for: its client's address, then its organization's once
  // its handler has named it (flow_org_ keeps that one while it is the key).
  std::string flow_;
  Ledger::OrgRoom flow_org_;
  // Orders Close() on the I/O thread against a handler thread's use of the socket.
  sync::Mutex io_mu_;
  std::optional<nta::Context> request_ctx_ NTA_GUARDED_BY(io_mu_);  // of the request in flight
};

// Instantiated whole in connection.cpp, which compiles the files that define its members.
extern template class Connection<PlainStream>;
extern template class Connection<TLSStream>;

}  // namespace nta::http
