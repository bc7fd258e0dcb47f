// A connection's request bodies: their room in the body budget, the body a handler asks
// for while it is still on the wire (read by the I/O loop while the handler's fiber is
// parked), the short rest of one the answer did not need, and lingering after a refusal.
#include "platform/http/connection.h"

#include <boost/beast/core/read_size.hpp>

#include <sys/ioctl.h>

#include "platform/task/core_tokens.h"

#include <algorithm>

namespace nta::http {

template <typename Stream>
void Connection<Stream>::BodyEntry() {
  if (body_entry_) return;
  body_entry_ = std::make_unique<BodyBudget::Entry>();
  body_entry_->owner = this->weak_from_this();
  body_entry_->share = server_->body_share;
  // Its client's flow until its caller is known (ChargeBodyTo).
  body_entry_->flow = server_->body_budget->JoinFlow(task::AddressFlow(remote_));
}

// Called by the handler once its request's organization is known: the loop reads no body
// of this connection meanwhile (a body still on the wire is read only once the handler asks),
// and the ledger counts what is taken from then on there too.
template <typename Stream>
void Connection<Stream>::ChargeBodyTo(Ledger::OrgRoom org, Ledger::FlowRoom flow) {
  BodyEntry();
  // Its loop's turns are its organization's from now on (read on the loop only once the
  // handler hands the body's read to it).
  if (org) {
    flow_ = OrgFlow(org.get());
    flow_org_ = org;
  }
  server_->body_budget->ChargeTo(*body_entry_, std::move(org), std::move(flow));
}

// On the loop: one turn of `turn`, behind the flows ahead and this flow's connections ahead.
template <typename Stream>
void Connection<Stream>::AskTurn(Turn turn) {
  if (!stream_.get_executor().running_in_this_thread()) {
    return asio::post(stream_.get_executor(), [self = this->shared_from_this(), turn] { self->AskTurn(turn); });
  }
  turn_ = turn;
  if (flow_.empty()) flow_ = AddressFlow(remote_);
  // A header that has had a turn goes on first, so that its flow's headers are finished one
  // at a time, in the order they began taking turns.
  const bool first = turn == Turn::kHeader && header_in_turns_;
  if (turn == Turn::kHeader) header_in_turns_ = true;
  turns_->Ask(flow_, this->shared_from_this(), first);
}

template <typename Stream>
void Connection<Stream>::AskTimeoutTurn() {
  timeout_asked_ = true;
  if (flow_.empty()) flow_ = AddressFlow(remote_);
  turns_->Ask(flow_, this->shared_from_this());
}

// A time-out asked before a read is ended first; each turn does one of them.
template <typename Stream>
void Connection<Stream>::TakeTurn() {
  if (timeout_asked_) {
    timeout_asked_ = false;
    return EndTimeout();
  }
  switch (std::exchange(turn_, Turn::kNone)) {
    case Turn::kHeader:
      if (phase_.load() == Phase::kClosed) return FreeRequestParts();
      return ReadHeaderBytes();
    case Turn::kBody:
      return IssueBodyRead(turn_why_);
    case Turn::kDiscard:
      return IssueDiscard();
    case Turn::kNone:
      return;
  }
}

// Bodies shed for this one's room: their room is given back already; each is told 503 on
// its own loop where it can still be, and its memory goes when its read has come back.
template <typename Stream>
void Connection<Stream>::ShedOthers(Ledger::Sheds& shed) {
  for (auto& victim : shed) {
    LOG_DEBUG("http: request bodies over their budget; shedding a slow one, from {}", victim->Remote());
    if (victim.get() == this) continue;
    if (victim->Executor() == Executor()) {
      victim->ShedBody();
    } else {
      asio::post(victim->Executor(), [victim] { victim->ShedBody(); });
    }
  }
}

// Room in the process's body budget, `room` bytes in all, for a body that will hold
// `total` bytes at most; false when there is none. Taken as the body's bytes come, and
// given back when its request ends. Slow bodies are shed for it when the budget is full.
template <typename Stream>
bool Connection<Stream>::TakeBodyRoom(uint64_t room, uint64_t total) {
  if (room <= x_->body_room) return true;
  const size_t more = static_cast<size_t>(room - x_->body_room);
  BodyEntry();
  Ledger::Sheds shed;
  const bool got = server_->body_budget->Take(*body_entry_, more, total, shed);
  ShedOthers(shed);
  if (!got) return false;
  x_->body_room += more;
  return true;
}

// The head of a request whose body is still on the wire stays (as its fields) until the
// request ends: it is charged with the body, not as an unfinished header, and is shed with
// the body once that is read slowly. It is made already, and its route may answer it from
// the head alone (a refused credential, a length over the cap): counted, never refused.
template <typename Stream>
bool Connection<Stream>::ChargeParkedHead(size_t bytes) {
  BodyEntry();
  const bool got = server_->body_budget->ChargeHead(*body_entry_, bytes);
  if (got) x_->head_room += bytes;
  return got;
}

// What the body holds beyond `room` bytes goes back to the budget (its parked head stays).
template <typename Stream>
void Connection<Stream>::KeepBodyRoom(uint64_t room) {
  if (x_->body_room <= room || !body_entry_) return;
  server_->body_budget->Keep(*body_entry_, static_cast<size_t>(room + x_->head_room));
  x_->body_room = room;
}

template <typename Stream>
void Connection<Stream>::GiveBodyRoom() {
  if (body_entry_) server_->body_budget->Release(*body_entry_);
  if (x_) x_->body_room = x_->head_room = 0;
}

// On its loop: this connection's body room was given to others. A body being read ends
// as refused for want of room (503 with Retry-After, from the handler or the connection);
// otherwise (its body no longer read) it is closed.
template <typename Stream>
void Connection<Stream>::ShedBody() {
  const Phase p = phase_.load();
  if (x_ && x_->body_read_since != std::chrono::steady_clock::time_point{} &&
      (p == Phase::kReadingBody || p == Phase::kAwaitingBody)) {
    x_->body_shed = true;
    beast::error_code e;
    Socket().cancel(e);
    return;
  }
  Close();
}

// The room a body's next read may fill: small at first, so that a body announced and never
// sent holds next to nothing, then as large as what the body brought so far.
template <typename Stream>
size_t Connection<Stream>::BodyStep() const {
  const size_t first = Limits().body_step_bytes;
  const size_t most = std::max(first, Limits().read_room_bytes);
  size_t step = std::clamp(codec_->Body().size(), first, most);
  if (auto left = codec_->LengthLeft(); left && *left > 0) step = static_cast<size_t>(std::min<uint64_t>(step, *left));
  return step;
}

// On the loop, before a body's read: a body that has brought nothing for the body idle time,
// or less than the minimum rate over the time it has been read, is ended (OnBodyIdle). One
// timer per body read, moved on only when it fires.
template <typename Stream>
void Connection<Stream>::WatchBodyIdle() {
  const auto now = std::chrono::steady_clock::now();
  if (x_->body_read_since == std::chrono::steady_clock::time_point{}) x_->body_read_since = now;
  const auto idle = Limits().body_idle_timeout;
  if (x_->body_seen == std::chrono::steady_clock::time_point{}) x_->body_seen = now;
  if (body_timer_) return;
  auto at = BodyRateDeadline();
  if (idle.count() > 0) at = std::min(at, x_->body_seen + idle);
  if (at == std::chrono::steady_clock::time_point::max()) return;
  body_timer_ = std::make_unique<Timer>(stream_.get_executor());
  body_timer_->expires_at(at);
  body_timer_->async_wait([weak = this->weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !self->body_timer_ || self->body_timer_->expiry() > Timer::clock_type::now()) return;
    self->OnBodyIdle();
  });
}

// The body is no longer read by the loop (whole, refused, or waiting for its handler): its
// time stops counting against its rate.
template <typename Stream>
void Connection<Stream>::StopBodyWatch() {
  body_timer_.reset();
  if (!x_ || x_->body_read_since == std::chrono::steady_clock::time_point{}) return;
  x_->body_read_for += std::chrono::steady_clock::now() - x_->body_read_since;
  x_->body_read_since = {};
}

// When the body, bringing nothing more, falls below the minimum rate: after the grace, and
// once the time it has been read exceeds what its bytes pay for.
template <typename Stream>
std::chrono::steady_clock::time_point Connection<Stream>::BodyRateDeadline() const {
  const uint64_t rate = Limits().min_body_rate;
  if (rate == 0 || x_->body_read_since == std::chrono::steady_clock::time_point{})
    return std::chrono::steady_clock::time_point::max();
  const auto paid = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(x_->body_brought) / static_cast<double>(rate)));
  const auto needed = std::max<std::chrono::steady_clock::duration>(Limits().min_rate_grace, paid);
  return x_->body_read_since + (needed - x_->body_read_for);
}

// The body's timer fired: once its time-out is due, the body's flow is asked for a turn to
// end it (EndTimeout), so that many due at once are ended in turns with everything else on
// the loop rather than before its next read; unless bytes came meanwhile (the timer then
// waits again).
template <typename Stream>
void Connection<Stream>::OnBodyIdle() {
  const Phase p = phase_.load();
  if (!x_ || (p != Phase::kReadingBody && p != Phase::kAwaitingBody)) return;
  if (x_->timeout_turn != std::chrono::steady_clock::time_point{}) return;  // asked already
  const auto now = std::chrono::steady_clock::now();
  const auto idle = Limits().body_idle_timeout;
  const bool idle_out = idle.count() > 0 && x_->body_seen + idle <= now;
  const bool slow = BodyRateDeadline() <= now;
  if (!idle_out && !slow) {
    body_timer_.reset();
    return WatchBodyIdle();
  }
  x_->timeout_turn = now;
  AskTimeoutTurn();
}

// The time-out's turn: the body's read in flight is cancelled, and ends as timed out; one
// waiting for its turn ends so when it comes. Bytes that came meanwhile let it go on.
template <typename Stream>
void Connection<Stream>::EndTimeout() {
  const Phase p = phase_.load();
  if (!x_ || x_->timeout_turn == std::chrono::steady_clock::time_point{}) return;
  x_->timeout_turn = {};
  if ((p != Phase::kReadingBody && p != Phase::kAwaitingBody) ||
      x_->body_read_since == std::chrono::steady_clock::time_point{})
    return;
  const auto now = std::chrono::steady_clock::now();
  const auto idle = Limits().body_idle_timeout;
  const bool idle_out = idle.count() > 0 && x_->body_seen + idle <= now;
  if (!idle_out && BodyRateDeadline() > now) {
    body_timer_.reset();
    return WatchBodyIdle();
  }
  x_->body_timed_out = true;
  x_->body_too_slow = !idle_out;
  if (read_in_flight_) {
    beast::error_code e;
    Socket().cancel(e);
  }
}

// On the handler's fiber, when the chain first asks for a body still on the wire: the
// fiber gives its thread back, the I/O loop reads the body (ReadBodyStep), and a pool
// thread takes the fiber up again with the outcome. No thread waits on the client meanwhile.
template <typename Stream>
BodyOutcome Connection<Stream>::AwaitBody(std::string& body) {
  if (!x_->body_on_wire || !codec_) return BodyOutcome::kBroken;
  x_->body_on_wire = false;
  if (x_->over_cap && !x_->prefix_ok) {
    // Announced over the cap: nothing of it is read, and the connection ends after the answer.
    x_->shape.keep_alive = false;
    x_->body_left_unread = true;
    return BodyOutcome::kTooLarge;
  }
  Fiber* fiber = Fiber::Current();
  if (!fiber) return BodyOutcome::kBroken;  // the server runs a pending body's chain on a fiber
  if (!Enter(Phase::kAwaitingBody)) return BodyOutcome::kBroken;
  fiber->Suspend([self = this->shared_from_this()](std::shared_ptr<Fiber> f) {
    auto ex = self->stream_.get_executor();
    asio::post(ex, [self, f = std::move(f)]() mutable {
      self->x_->waiting = std::move(f);
      self->StartBodyRead();
    });
  });
  // Taken up again: the loop has read the body, or failed to.
  if (phase_.load() == Phase::kFailed) return BodyOutcome::kBroken;
  // (Closed meanwhile, it stays closed: the answer then goes nowhere.)
  Enter(Phase::kRunning);
  const BodyOutcome outcome = x_->body_end;
  if (outcome == BodyOutcome::kRead) {
    body = std::move(codec_->Body());
    return outcome;
  }
  x_->shape.keep_alive = false;
  x_->body_left_unread = true;
  if (outcome == BodyOutcome::kBroken) {
    Enter(Phase::kFailed);
    return outcome;
  }
  LOG_DEBUG("http: request from {} refused: {}", remote_, x_->body_end_reason);
  if (outcome == BodyOutcome::kPrefixRefused) {
    // The route's early look refused the body: the chain goes on with what was read.
    body = std::move(codec_->Body());
    body.resize(std::min(body.size(), x_->prefix_bytes));
  }
  return outcome;
}

// On the loop, while the handler's fiber waits: 100 Continue when the client asked for
// it, then the body, read by ReadBodyStep.
template <typename Stream>
void Connection<Stream>::StartBodyRead() {
  if (phase_.load() == Phase::kClosed) return EndBodyRead(BodyOutcome::kBroken, {});
  if (x_->expect_continue) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return asio::async_write(stream_, asio::buffer(kContinue),
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->EndBodyRead(BodyOutcome::kBroken, {});
                               self->ReadBodyStep(BodyRead::kForHandler);
                             });
  }
  ReadBodyStep(BodyRead::kForHandler);
}

// Feeds what is buffered to the codec until it needs more, ends or refuses (with no buffer,
// what was read into the body's place).
template <typename Stream>
CodecEvent Connection<Stream>::FeedBuffered() {
  for (;;) {
    size_t used = 0;
    std::string_view bytes;
    if (buffer_) {
      auto data = buffer_->data();
      bytes = std::string_view(static_cast<const char*>(data.data()), data.size());
    }
    const CodecEvent ev = codec_->Feed(bytes, used);
    if (used > 0) buffer_->consume(used);
    if (ev != CodecEvent::kBody) return ev;
  }
}

// Feeds what is buffered to the codec and reads on until the body ends. For the handler,
// the route's early look at the first bytes runs as soon as they are in, and the body
// grows only into room taken from the budget.
template <typename Stream>
void Connection<Stream>::ReadBodyStep(BodyRead why) {
  // What came with the head or an earlier read is charged before the body takes it: a body
  // that arrived whole in one read holds as much as one read piece by piece.
  {
    const auto left = codec_->LengthLeft();
    const uint64_t buffered = left ? std::min<uint64_t>(Buffered(), *left) : Buffered();
    const uint64_t held = codec_->Body().size() + buffered;
    if (held > x_->body_room && !TakeBodyRoom(held, left ? codec_->Body().size() + *left : held))
      return NoBodyRoom(why, codec_->Body().size());
  }
  const CodecEvent ev = FeedBuffered();
  {
    const auto& got = codec_->Body();
    const bool asked = ev == CodecEvent::kEnd || got.size() >= x_->prefix_bytes;
    if (x_->prefix_ok && asked) {
      bool ok = (*x_->prefix_ok)(std::string_view(got.data(), std::min(got.size(), x_->prefix_bytes)));
      x_->prefix_ok = nullptr;
      if (!ok) return BodyEnded(why, BodyOutcome::kPrefixRefused, "its body's first bytes");
      // Announced over the cap, and past the early look: refused now.
      if (x_->over_cap) return BodyEnded(why, BodyOutcome::kTooLarge, "body over the limit");
    }
  }
  if (ev == CodecEvent::kEnd) return BodyEnded(why, BodyOutcome::kRead, {});
  if (ev == CodecEvent::kRefused) {
    const auto& refusal = codec_->Refusal();
    return BodyEnded(why, refusal.status == 413 ? BodyOutcome::kTooLarge : BodyOutcome::kMalformed, refusal.reason);
  }
  size_t step;
  if (Buffered() == 0 && codec_->Placeable()) {
    // A body of announced length is read straight into its place (the room made for its
    // length): no buffer beside it, and no copy from one. What it holds is what it brought
    // and the step its next read may add.
    buffer_.reset();
    step = BodyStep();
    if constexpr (!kTLS) {
      // What the socket holds of it already has arrived: taken in one read rather than in
      // the first steps' small ones.
      int arrived = 0;
      if (step < Limits().read_room_bytes && ::ioctl(Socket().native_handle(), FIONREAD, &arrived) == 0 &&
          static_cast<size_t>(arrived) > step)
        step = static_cast<size_t>(std::min<uint64_t>(
            {static_cast<uint64_t>(arrived), Limits().read_room_bytes, *codec_->LengthLeft()}));
    }
    const uint64_t held = codec_->Body().size();
    if (!TakeBodyRoom(held + step, held + *codec_->LengthLeft())) return NoBodyRoom(why, held);
  } else {
    // Room for what the body keeps and what this read may add, taken before the read:
    // what the budget counts is what arrived, and a step. (The body never grows past the
    // route's cap: a length over it is refused there.)
    // The buffer read into is held beside the body's copy and counted with it: kept to the
    // step, not to the largest read it ever made.
    step = BodyStep();
    const size_t want = Buf().size() + step;
    if (Buf().capacity() > want) Buf().shrink_to_fit();
    const uint64_t held = codec_->Body().size() + Buf().size();
    const auto left = codec_->LengthLeft();
    const uint64_t total = left ? codec_->Body().size() + *left : held + step;
    if (!TakeBodyRoom(codec_->Body().size() + std::max(want, Buf().capacity()), total)) return NoBodyRoom(why, held);
    ReserveBodyRoom(step);
  }
  WatchBodyIdle();
  // The read itself waits for the connection's turn on its loop.
  turn_why_ = why;
  turn_step_ = step;
  AskTurn(Turn::kBody);
}

// The body read's turn: one read of at most its step, into the body's place where the codec
// takes it there, else into the buffer. A body shed or timed out while it waited ends here.
template <typename Stream>
void Connection<Stream>::IssueBodyRead(BodyRead why) {
  if (!x_) return Close();
  if (!codec_) return BodyEnded(why, BodyOutcome::kBroken, {});
  if (x_->body_shed || x_->body_timed_out) return OnBodyRead(why, asio::error::operation_aborted, 0, false);
  std::span<char> placed;
  if (Buffered() == 0) placed = codec_->Place(turn_step_);
  asio::mutable_buffer room =
      placed.empty() ? Buf().prepare(beast::read_size(Buf(), turn_step_)) : asio::buffer(placed.data(), placed.size());
  read_in_flight_ = true;
  auto done = [self = this->shared_from_this(), why, in_place = !placed.empty()](beast::error_code ec, size_t n) {
    self->OnBodyRead(why, ec, n, in_place);
  };
  if constexpr (kTLS) {
    stream_.async_read_some(room, std::move(done));
  } else {
    Socket().async_read_some(room, std::move(done));
  }
}

template <typename Stream>
void Connection<Stream>::OnBodyRead(BodyRead why, beast::error_code ec, size_t n, bool in_place) {
  read_in_flight_ = false;
  if (in_place) {
    codec_->Placed(n);
  } else if (n > 0) {
    Buf().commit(n);
  }
  if (n > 0) {
    x_->body_seen = std::chrono::steady_clock::now();
    x_->body_brought += n;
    if (!ec) x_->body_timed_out = false;
    // Progress that a body whose room covers its length shows too.
    if (body_entry_) server_->body_budget->Progress(*body_entry_, n);
  }
  if (ec && x_->body_shed) {
    if (why == BodyRead::kBeforeHandler) {
      StopBodyWatch();
      if (body_entry_) server_->body_budget->Settle(*body_entry_);
      GiveBodyRoom();
      DropCodec();
      return WriteError(503);
    }
    return BodyEnded(why, BodyOutcome::kNoRoom, "its body's room was taken for others");
  }
  if (ec && x_->body_timed_out)
    return BodyEnded(why, BodyOutcome::kTimedOut,
                     x_->body_too_slow ? "its body slower than the minimum rate" : "no body bytes for the body idle time");
  if (ec == asio::error::eof) {
    // The end of the stream within a body: the codec says how it is malformed.
    codec_->FeedEnd();
    return BodyEnded(why, BodyOutcome::kMalformed, codec_->Refusal().reason);
  }
  if (ec) return BodyEnded(why, BodyOutcome::kBroken, {});
  ReadBodyStep(why);
}

// No room in the budget for what a body holds and its next step. Before the handler, the
// request goes on to its handler, which answers it (503) after its header-phase checks if
// there is still no room when it asks; `held` is what it keeps meanwhile.
template <typename Stream>
void Connection<Stream>::NoBodyRoom(BodyRead why, uint64_t held) {
  if (why == BodyRead::kBeforeHandler) {
    StopBodyWatch();
    if (body_entry_) server_->body_budget->Settle(*body_entry_);
    KeepBodyRoom(held);
    x_->body_on_wire = true;
    return Dispatch();
  }
  BodyEnded(why, BodyOutcome::kNoRoom, "no room for its body in the budget");
}

// On the loop: a body read ended, for whom it was read.
template <typename Stream>
void Connection<Stream>::BodyEnded(BodyRead why, BodyOutcome outcome, std::string_view reason) {
  // Read whole or given up: its room stays until the request ends, but it is no longer
  // read, so neither idle nor stalled.
  StopBodyWatch();
  if (body_entry_) server_->body_budget->Settle(*body_entry_);
  switch (why) {
    case BodyRead::kForHandler:
      return EndBodyRead(outcome, reason);
    case BodyRead::kBeforeHandler:
      if (outcome == BodyOutcome::kRead) return Dispatch();
      if (outcome == BodyOutcome::kBroken) return Close();
      LOG_DEBUG("http: request from {} refused: {}", remote_, reason);
      // The refusal, and the rest dropped after it, hold no room and no body.
      GiveBodyRoom();
      DropCodec();
      return WriteError(outcome == BodyOutcome::kTimedOut ? 408 : 400);
  }
}

// On the loop: the body is read (or failed); the handler's fiber is taken up again by a
// pool thread. When none can be had it runs here: it only answers.
template <typename Stream>
void Connection<Stream>::EndBodyRead(BodyOutcome outcome, std::string_view reason) {
  // AwaitBody acts on the outcome, on the handler's side.
  x_->body_end = outcome;
  x_->body_end_reason = reason;
  if (outcome == BodyOutcome::kRead) WatchPeer(requests_.load());
  auto fiber = std::move(x_->waiting);
  if (!fiber) return;
  // A handler taken up only to answer a refusal (timed out, shed, broken) is a burst's: a
  // thousand bodies ended together take the threads the pool has, not a thread each.
  auto resume = [fiber]() mutable { Fiber::Run(std::move(fiber)); };
  if (outcome == BodyOutcome::kRead ? server_->tasks->Post(std::move(resume))
                                    : server_->tasks->PostBurst(std::move(resume)))
    return;
  // No thread could be had: the handler is taken up here, on the loop that holds the
  // connection, refused its body as when the body budget has no room, so that it only
  // unwinds, never does its work on the loop, and its 503 with Retry-After is written from
  // here. (A broken connection stays broken: there is no one to answer.)
  server_->no_thread.Hit(remote_);
  if (outcome != BodyOutcome::kBroken) {
    x_->body_end = BodyOutcome::kNoRoom;
    x_->body_end_reason = "no thread to take its handler up again";
  }
  Fiber::Run(std::move(fiber));
}

template <typename Stream>
void Connection<Stream>::ReserveBodyRoom(size_t step) {
  // Beast reads at most the buffer's free space per call: room for the whole step, so that
  // the body arrives in a few large reads, not hundreds of small ones.
  const size_t want = Buf().size() + step;
  if (Buf().capacity() < want) Buf().reserve(want);
}

// The chain answered without asking for the body: the answer goes out at once. A short
// rest is then read and dropped (DrainRest) so that the connection can serve the next
// request; a longer one (or one the client holds back for 100 Continue) is not read at
// all, and the connection ends after the answer.
template <typename Stream>
void Connection<Stream>::AnswerWithoutBody(OutgoingResponse out) {
  x_->body_on_wire = false;
  // What came of the body goes with the room it held: the rest is dropped, or not read.
  GiveBodyRoom();
  const uint64_t drain_bytes = Limits().short_body_bytes;
  const auto length = codec_ ? codec_->LengthLeft() : std::nullopt;
  const uint64_t held = Buf().size();
  if (!codec_ || x_->expect_continue || !length || *length - std::min<uint64_t>(*length, held) > drain_bytes ||
      !x_->shape.keep_alive || Limits().drain_timeout.count() <= 0) {
    x_->shape.keep_alive = false;
    x_->body_left_unread = true;
    DropCodec();
    return Write(std::move(out));
  }
  // What is buffered of the rest goes now, with its buffer (a pipelined request's bytes
  // behind it stay); what is still on the wire is dropped once the answer is out.
  const uint64_t buffered = std::min<uint64_t>(*length, held);
  Buf().consume(static_cast<size_t>(buffered));
  x_->drain_left = *length - buffered;
  if (Buffered() == 0) buffer_.reset();
  DropCodec();
  Write(std::move(out));
}

// On the loop, once the answer to a request that did not need its body is out: the rest
// still on the wire is read into the loop's scratch and dropped, for at most the drain
// time, then the next request is read. A rest not in by then closes the connection (its
// answer has been out that long). Nothing is held meanwhile beyond the connection itself,
// so a refusal's rest costs no budget room and no memory of its own.
template <typename Stream>
void Connection<Stream>::DrainRest() {
  if (phase_.load() != Phase::kDraining) {
    if (!Enter(Phase::kDraining)) return;
    ExpireAfter(Limits().drain_timeout);
  }
  auto scratch = DropScratch();
  const size_t room = static_cast<size_t>(std::min<uint64_t>(x_->drain_left, scratch.size()));
  auto done = [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    if (self->phase_.load() == Phase::kClosed) return;
    self->x_->drain_left -= std::min<uint64_t>(n, self->x_->drain_left);
    if (ec) return self->Close();
    if (self->x_->drain_left > 0) return self->DrainRest();
    self->NeverExpire();
    self->ReadHeader();
  };
  if constexpr (kTLS) {
    stream_.async_read_some(asio::buffer(scratch.data(), room), std::move(done));
  } else {
    Socket().async_read_some(asio::buffer(scratch.data(), room), std::move(done));
  }
}

template <typename Stream>
void Connection<Stream>::Finish() {
  if (!x_) return Close();
  // A rest still to drop when the connection ends (the server stopping) is lingered on.
  if (x_->drain_left > 0) x_->body_left_unread = true;
  if constexpr (kTLS) {
    // A refusal with the body still coming lingers as on plain connections: a close_notify
    // exchange would meet the body's records, and closing at once resets the connection
    // before the client has read its answer.
    if (x_->body_left_unread) return Linger();
    if (!Enter(Phase::kShuttingDown)) return Close();
    beast::get_lowest_layer(stream_).expires_after(Limits().tls_shutdown);
    stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
  } else if (x_->body_left_unread) {
    Linger();
  } else {
    Close();
  }
}

// After an answer to a request whose body was left unread: closing at once, with the
// client's bytes still arriving, resets the connection and can destroy the answer before
// the client reads it. The sending side is closed instead, and what still comes is
// dropped for a while (or until the client closes): clients that send the whole body
// before reading (most libraries do) then still see the refusal. Dropping costs the
// connection alone: what comes is read into its loop's scratch buffer (DropScratch).
template <typename Stream>
void Connection<Stream>::Linger() {
  if (!Enter(Phase::kLingering)) return Close();
  beast::error_code e;
  Socket().shutdown(tcp::socket::shutdown_send, e);
  if (e) return Close();
  ExpireAfter(Limits().linger);
  Discard();
}

// Each read of what is dropped takes a turn of the connection's flow, as a body's does.
template <typename Stream>
void Connection<Stream>::Discard() {
  AskTurn(Turn::kDiscard);
}

template <typename Stream>
void Connection<Stream>::IssueDiscard() {
  auto done = [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    self->x_->discarded += n;
    if (ec || self->x_->discarded > self->Limits().linger_bytes) return self->Close();
    self->Discard();
  };
  // Through the timed stream on TLS (its time-out), from the socket otherwise.
  beast::get_lowest_layer(stream_).async_read_some(DropScratch(), std::move(done));
}

}  // namespace nta::http
