// A connection's request bodies: their room in the body budget, the body a handler asks
// for while it is still on the wire (read by the I/O loop while the handler's fiber is
// parked), the short rest of one the answer did not need, and lingering after a refusal.
#include "platform/http/connection.h"

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace nta::http {

// Room in the process's body budget for a body that will hold `total` bytes at most;
// false when there is none. Given back when the request ends.
template <typename Stream>
bool Connection<Stream>::TakeBodyRoom(uint64_t total) {
  if (total <= x_.body_room) return true;
  const size_t more = static_cast<size_t>(total - x_.body_room);
  if (!server_->body_budget->TryTake(more, total)) return false;
  x_.body_room += more;
  return true;
}

template <typename Stream>
void Connection<Stream>::GiveBodyRoom() {
  if (x_.body_room == 0) return;
  server_->body_budget->Give(x_.body_room);
  x_.body_room = 0;
}

// On the handler's fiber, when the chain first asks for a body still on the wire: the
// fiber gives its thread back, the I/O loop reads the body (ReadBodyStep), and a pool
// thread takes the fiber up again with the outcome. No thread waits on the client meanwhile.
template <typename Stream>
BodyOutcome Connection<Stream>::AwaitBody(std::string& body) {
  if (!x_.body_on_wire || !parser_) return BodyOutcome::kBroken;
  x_.body_on_wire = false;
  if (x_.over_cap && !x_.prefix_ok) {
    // Announced over the cap: nothing of it is read, and the connection ends after the answer.
    x_.shape.keep_alive = false;
    x_.body_left_unread = true;
    return BodyOutcome::kTooLarge;
  }
  Fiber* fiber = Fiber::Current();
  if (!fiber) return BodyOutcome::kBroken;  // the server runs a pending body's chain on a fiber
  if (!Enter(Phase::kAwaitingBody)) return BodyOutcome::kBroken;
  fiber->Suspend([self = this->shared_from_this()](std::shared_ptr<Fiber> f) {
    auto ex = self->stream_.get_executor();
    asio::post(ex, [self, f = std::move(f)]() mutable {
      self->waiting_ = std::move(f);
      self->StartBodyRead();
    });
  });
  // Taken up again: the loop has read the body, or failed to.
  if (phase_.load() == Phase::kFailed) return BodyOutcome::kBroken;
  // (Closed meanwhile, it stays closed: the answer then goes nowhere.)
  Enter(Phase::kRunning);
  const beast::error_code ec = x_.body_ec;
  if (!ec) {
    body = std::move(parser_->get().body());
    return BodyOutcome::kRead;
  }
  x_.shape.keep_alive = false;
  x_.body_left_unread = true;
  if (ec == bhttp::error::unexpected_body) {
    // The route's early look refused the body: the chain goes on with what was read.
    LOG_DEBUG("http: request from {} refused: its body's first bytes", remote_);
    body = std::move(parser_->get().body());
    body.resize(std::min(body.size(), x_.prefix_bytes));
    return BodyOutcome::kPrefixRefused;
  }
  if (ec == bhttp::error::body_limit) {
    LOG_DEBUG("http: request from {} refused: body over the limit", remote_);
    return BodyOutcome::kTooLarge;
  }
  if (ec == bhttp::error::buffer_overflow) {
    LOG_DEBUG("http: request from {} refused: no room for its body in the budget", remote_);
    return BodyOutcome::kNoRoom;
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
    LOG_DEBUG("http: request from {} refused: {}", remote_, ec.message());
    return BodyOutcome::kMalformed;
  }
  Enter(Phase::kFailed);
  return BodyOutcome::kBroken;
}

// On the loop, while the handler's fiber waits: 100 Continue when the client asked for
// it, then the body, read by ReadBodyStep.
template <typename Stream>
void Connection<Stream>::StartBodyRead() {
  if (phase_.load() == Phase::kClosed) return EndBodyRead(asio::error::operation_aborted);
  if (x_.expect_continue) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return asio::async_write(stream_, asio::buffer(kContinue),
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->EndBodyRead(ec);
                               self->ReadBodyStep();
                             });
  }
  ReadBodyStep();
}

// Feeds what is buffered to the parser under the reader's limits and reads on until the
// body ends. unexpected_body: the route's early look refused it; buffer_overflow: the
// body budget had no room for it.
template <typename Stream>
void Connection<Stream>::ReadBodyStep() {
  beast::error_code ec = FeedBody(*parser_, buffer_, TrailerRoom());
  const auto& got = parser_->get().body();
  const bool asked = !ec || got.size() >= x_.prefix_bytes;
  if (x_.prefix_ok && asked) {
    bool ok = (*x_.prefix_ok)(std::string_view(got.data(), std::min(got.size(), x_.prefix_bytes)));
    x_.prefix_ok = nullptr;
    if (!ok) return EndBodyRead(bhttp::error::unexpected_body);
    // Announced over the cap, and past the early look: refused now.
    if (x_.over_cap) return EndBodyRead(bhttp::error::body_limit);
  }
  if (ec != bhttp::error::need_more) return EndBodyRead(ec);
  // Room for what this read may add, before it can arrive. (The body never grows past the
  // route's cap: a length over it is refused there.) A length was reserved whole when the
  // body began; a chunked body's string is given the room it took, doubling, so that what
  // it holds is what the budget counts.
  auto length = parser_->content_length();
  if (length) {
    if (!TakeBodyRoom(std::min<uint64_t>(x_.body_cap, *length))) return EndBodyRead(bhttp::error::buffer_overflow);
  } else if (const uint64_t need = got.size() + buffer_.size() + Limits().read_room_bytes; need > x_.body_room) {
    const uint64_t want = std::min<uint64_t>(x_.body_cap, std::max<uint64_t>(need, 2 * x_.body_room));
    if (!TakeBodyRoom(want)) return EndBodyRead(bhttp::error::buffer_overflow);
    parser_->get().body().reserve(static_cast<size_t>(want));
  }
  ReserveBodyRoom();
  auto room = buffer_.prepare(beast::read_size(buffer_, Limits().read_room_bytes));
  auto done = [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    self->buffer_.commit(n);
    if (ec == asio::error::eof) {
      // The end of the stream within a body: the parser says how it is malformed.
      ec = {};
      self->parser_->put_eof(ec);
      return self->EndBodyRead(ec ? ec : beast::error_code(bhttp::error::partial_message));
    }
    if (ec) return self->EndBodyRead(ec);
    self->ReadBodyStep();
  };
  if constexpr (kTLS) {
    stream_.async_read_some(room, std::move(done));
  } else {
    Socket().async_read_some(room, std::move(done));
  }
}

// On the loop: the body is read (or failed); the handler's fiber is taken up again by a
// pool thread. When none can be had it runs here: it only answers.
template <typename Stream>
void Connection<Stream>::EndBodyRead(beast::error_code ec) {
  // AwaitBody tells a refusal from a broken connection.
  x_.body_ec = ec;
  if (!ec) WatchPeer(requests_.load());
  auto fiber = std::move(waiting_);
  if (!fiber) return;
  if (server_->tasks->Post([fiber]() mutable { Fiber::Run(std::move(fiber)); })) return;
  // No thread could be had: the handler is taken up here with a broken connection, so
  // that it only unwinds and closes, never does its work on the loop.
  server_->no_thread.Hit("resuming a request whose body was read");
  Enter(Phase::kFailed);
  Fiber::Run(std::move(fiber));
}

template <typename Stream>
size_t Connection<Stream>::TrailerRoom() const {
  const size_t limit = Limits().max_header_bytes;
  return limit - std::min(x_.header_bytes, limit);
}

template <typename Stream>
void Connection<Stream>::ReserveBodyRoom() {
  // Beast reads at most the buffer's free space per call: make room for the body (up to
  // 64 KiB) so that it arrives in a few large reads, not hundreds of small ones.
  const uint64_t read_room = Limits().read_room_bytes;
  auto length = parser_->content_length();
  uint64_t want = buffer_.size() + std::min(length ? *length : read_room, read_room);
  if (buffer_.capacity() < want) buffer_.reserve(static_cast<size_t>(want));
}

// The chain answered without asking for the body: a short rest is read and dropped so
// that the connection can serve the next request; a longer one (or one the client holds
// back for 100 Continue) is not read at all, and the connection ends after the answer.
template <typename Stream>
void Connection<Stream>::AnswerWithoutBody(OutgoingResponse out) {
  x_.body_on_wire = false;
  const uint64_t drain_bytes = Limits().short_body_bytes;
  auto length = parser_ ? parser_->content_length() : boost::none;
  uint64_t held = buffer_.size();
  if (!parser_ || x_.expect_continue || !length || *length - std::min<uint64_t>(*length, held) > drain_bytes ||
      !x_.shape.keep_alive) {
    x_.shape.keep_alive = false;
    x_.body_left_unread = true;
    parser_.reset();
    return Write(std::move(out));
  }
  if (!Enter(Phase::kDraining)) return;
  parser_->body_limit(*length);
  auto held_out = std::make_shared<OutgoingResponse>(std::move(out));
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = this->shared_from_this(), held_out](beast::error_code ec, size_t) {
                      self->parser_.reset();
                      if (ec) {
                        if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category())
                          return self->Close();
                        self->x_.shape.keep_alive = false;
                      }
                      self->Write(std::move(*held_out));
                    });
}

template <typename Stream>
void Connection<Stream>::Finish() {
  if constexpr (kTLS) {
    if (!Enter(Phase::kShuttingDown)) return Close();
    beast::get_lowest_layer(stream_).expires_after(Limits().tls_shutdown);
    stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
  } else if (x_.body_left_unread) {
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
  const auto linger = Limits().linger;
  beast::error_code e;
  auto& lowest = beast::get_lowest_layer(stream_);
  lowest.socket().shutdown(tcp::socket::shutdown_send, e);
  if (e) return Close();
  lowest.expires_after(linger);
  if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
  Discard();
}

template <typename Stream>
void Connection<Stream>::Discard() {
  beast::get_lowest_layer(stream_).async_read_some(
      asio::buffer(*scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
        self->discarded_ += n;
        if (ec || self->discarded_ > self->Limits().linger_bytes) return self->Close();
        self->Discard();
      });
}

#define NTA_CONNECTION_BODY(S)                                     \
  template bool Connection<S>::TakeBodyRoom(uint64_t);             \
  template void Connection<S>::GiveBodyRoom();                     \
  template BodyOutcome Connection<S>::AwaitBody(std::string&);     \
  template void Connection<S>::StartBodyRead();                    \
  template void Connection<S>::ReadBodyStep();                     \
  template void Connection<S>::EndBodyRead(beast::error_code);     \
  template size_t Connection<S>::TrailerRoom() const;              \
  template void Connection<S>::ReserveBodyRoom();                  \
  template void Connection<S>::AnswerWithoutBody(OutgoingResponse); \
  template void Connection<S>::Finish();                           \
  template void Connection<S>::Linger();                           \
  template void Connection<S>::Discard();
NTA_CONNECTION_BODY(PlainStream)
NTA_CONNECTION_BODY(TLSStream)

}  // namespace nta::http
