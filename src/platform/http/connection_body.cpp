// A connection's request bodies: their room in the body budget, the body a handler asks
// for while it is still on the wire (read by the I/O loop while the handler's fiber is
// parked), the short rest of one the answer did not need, and lingering after a refusal.
#include "platform/http/connection.h"

#include <boost/beast/core/read_size.hpp>

#include <algorithm>

namespace nta::http {

// Room in the process's body budget for a body that will hold `total` bytes at most;
// false when there is none. Given back when the request ends.
template <typename Stream>
bool Connection<Stream>::TakeBodyRoom(uint64_t total) {
  if (total <= x_->body_room) return true;
  const size_t more = static_cast<size_t>(total - x_->body_room);
  if (!server_->body_budget->TryTake(more, total)) return false;
  x_->body_room += more;
  return true;
}

template <typename Stream>
void Connection<Stream>::GiveBodyRoom() {
  if (!x_ || x_->body_room == 0) return;
  server_->body_budget->Give(x_->body_room);
  x_->body_room = 0;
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
  // A body of known length within the cap takes its room before any of it is kept, the
  // bytes that came with the head included: without room it is answered 503 however its
  // bytes happened to arrive.
  if (auto left = codec_->LengthLeft(); left && !x_->over_cap && !TakeBodyRoom(*left))
    return EndBodyRead(BodyOutcome::kNoRoom, "no room for its body in the budget");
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

// Feeds what is buffered to the codec until it needs more, ends or refuses.
template <typename Stream>
CodecEvent Connection<Stream>::FeedBuffered() {
  for (;;) {
    size_t used = 0;
    auto data = Buf().data();
    const CodecEvent ev = codec_->Feed(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
    Buf().consume(used);
    if (ev != CodecEvent::kBody) return ev;
  }
}

// Feeds what is buffered to the codec and reads on until the body ends. For the handler,
// the route's early look at the first bytes runs as soon as they are in, and the body
// grows only into room taken from the budget.
template <typename Stream>
void Connection<Stream>::ReadBodyStep(BodyRead why) {
  const CodecEvent ev = FeedBuffered();
  if (why != BodyRead::kToDrop) {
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
  if (why != BodyRead::kToDrop) {
    // Room for what this read may add, before it can arrive. (The body never grows past
    // the route's cap: a length over it is refused there.) A length was reserved whole when
    // the body began; a chunked body's string is given the room it took, doubling, so that
    // what it holds is what the budget counts.
    const size_t got = codec_->Body().size();
    if (auto left = codec_->LengthLeft()) {
      if (!TakeBodyRoom(std::min<uint64_t>(x_->body_cap, *left)))
        return BodyEnded(why, BodyOutcome::kNoRoom, "no room for its body in the budget");
    } else if (const uint64_t need = got + Buf().size() + Limits().read_room_bytes; need > x_->body_room) {
      const uint64_t want = std::min<uint64_t>(x_->body_cap, std::max<uint64_t>(need, 2 * x_->body_room));
      if (!TakeBodyRoom(want)) return BodyEnded(why, BodyOutcome::kNoRoom, "no room for its body in the budget");
      codec_->Body().reserve(static_cast<size_t>(want));
    }
  }
  ReserveBodyRoom();
  auto room = Buf().prepare(beast::read_size(Buf(), Limits().read_room_bytes));
  auto done = [self = this->shared_from_this(), why](beast::error_code ec, size_t n) {
    self->Buf().commit(n);
    if (ec == asio::error::eof) {
      // The end of the stream within a body: the codec says how it is malformed.
      self->codec_->FeedEnd();
      return self->BodyEnded(why, BodyOutcome::kMalformed, self->codec_->Refusal().reason);
    }
    if (ec) return self->BodyEnded(why, BodyOutcome::kBroken, {});
    self->ReadBodyStep(why);
  };
  if constexpr (kTLS) {
    stream_.async_read_some(room, std::move(done));
  } else {
    Socket().async_read_some(room, std::move(done));
  }
}

// On the loop: a body read ended, for whom it was read.
template <typename Stream>
void Connection<Stream>::BodyEnded(BodyRead why, BodyOutcome outcome, std::string_view reason) {
  switch (why) {
    case BodyRead::kForHandler:
      return EndBodyRead(outcome, reason);
    case BodyRead::kBeforeHandler:
      if (outcome == BodyOutcome::kRead) return Dispatch();
      if (outcome == BodyOutcome::kBroken) return Close();
      LOG_DEBUG("http: request from {} refused: {}", remote_, reason);
      return WriteError(400);
    case BodyRead::kToDrop: {
      if (outcome == BodyOutcome::kBroken) return Close();
      DropCodec();
      if (outcome != BodyOutcome::kRead) x_->shape.keep_alive = false;
      OutgoingResponse out = std::move(*x_->held_answer);
      return Write(std::move(out));
    }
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
  if (server_->tasks->Post([fiber]() mutable { Fiber::Run(std::move(fiber)); })) return;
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
void Connection<Stream>::ReserveBodyRoom() {
  // Beast reads at most the buffer's free space per call: make room for the body (up to
  // 64 KiB) so that it arrives in a few large reads, not hundreds of small ones.
  const uint64_t read_room = Limits().read_room_bytes;
  auto left = codec_->LengthLeft();
  uint64_t want = Buf().size() + std::min(left ? *left : read_room, read_room);
  if (Buf().capacity() < want) Buf().reserve(static_cast<size_t>(want));
}

// The chain answered without asking for the body: a short rest is read and dropped so
// that the connection can serve the next request; a longer one (or one the client holds
// back for 100 Continue) is not read at all, and the connection ends after the answer.
template <typename Stream>
void Connection<Stream>::AnswerWithoutBody(OutgoingResponse out) {
  x_->body_on_wire = false;
  const uint64_t drain_bytes = Limits().short_body_bytes;
  const auto length = codec_ ? codec_->LengthLeft() : std::nullopt;
  uint64_t held = Buf().size();
  if (!codec_ || x_->expect_continue || !length || *length - std::min<uint64_t>(*length, held) > drain_bytes ||
      !x_->shape.keep_alive) {
    x_->shape.keep_alive = false;
    x_->body_left_unread = true;
    DropCodec();
    return Write(std::move(out));
  }
  if (!Enter(Phase::kDraining)) return;
  codec_->DropBody();
  x_->held_answer = std::make_unique<OutgoingResponse>(std::move(out));
  ReadBodyStep(BodyRead::kToDrop);
}

template <typename Stream>
void Connection<Stream>::Finish() {
  if constexpr (kTLS) {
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
// connection and a small scratch buffer, nothing more.
template <typename Stream>
void Connection<Stream>::Linger() {
  if (!Enter(Phase::kLingering)) return Close();
  beast::error_code e;
  Socket().shutdown(tcp::socket::shutdown_send, e);
  if (e) return Close();
  ExpireAfter(Limits().linger);
  if (!x_->scratch) x_->scratch = std::make_unique<std::array<char, 16 * 1024>>();
  Discard();
}

template <typename Stream>
void Connection<Stream>::Discard() {
  auto done = [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    self->x_->discarded += n;
    if (ec || self->x_->discarded > self->Limits().linger_bytes) return self->Close();
    self->Discard();
  };
  // Through the timed stream on TLS (its time-out), from the socket otherwise.
  beast::get_lowest_layer(stream_).async_read_some(asio::buffer(*x_->scratch), std::move(done));
}

#define NTA_CONNECTION_BODY(S)                                     \
  template bool Connection<S>::TakeBodyRoom(uint64_t);             \
  template void Connection<S>::GiveBodyRoom();                     \
  template BodyOutcome Connection<S>::AwaitBody(std::string&);     \
  template void Connection<S>::StartBodyRead();                    \
  template CodecEvent Connection<S>::FeedBuffered();               \
  template void Connection<S>::ReadBodyStep(BodyRead);             \
  template void Connection<S>::BodyEnded(BodyRead, BodyOutcome, std::string_view); \
  template void Connection<S>::EndBodyRead(BodyOutcome, std::string_view); \
  template void Connection<S>::ReserveBodyRoom();                  \
  template void Connection<S>::AnswerWithoutBody(OutgoingResponse); \
  template void Connection<S>::Finish();                           \
  template void Connection<S>::Linger();                           \
  template void Connection<S>::Discard();
NTA_CONNECTION_BODY(PlainStream)
NTA_CONNECTION_BODY(TLSStream)

}  // namespace nta::http
