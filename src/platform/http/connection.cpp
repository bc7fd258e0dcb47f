// The connection's phases, reading a header block, handing the request to its task once,
// and writing the answer (from the task where the socket takes it at once).
#include "platform/http/connection.h"

#include "platform/task/core_tokens.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace nta::http {

namespace {

// Memory for the wait of an idle connection, which each of them holds while it idles:
// Asio gives an operation a block its thread recycled from any earlier one (often an
// accept's, several times as large); this one is made at its own size.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const {
    return true;
  }
};

template <typename F>
struct ExactlyAllocated {
  F f;
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  template <typename... Args>
  void operator()(Args&&... args) {
    f(std::forward<Args>(args)...);
  }
};
// Spelt out for compilers without deduction for aggregates (the fuzz build's clang).
template <typename F>
ExactlyAllocated(F) -> ExactlyAllocated<F>;

}  // namespace

// In place: made afresh and assigned, it cost a few hundred instructions a request. Every
// member is set as a new Exchange holds it (connection.h lists them in this order).
void Exchange::Reset() {
  constexpr size_t kKeepPath = 256;
  writer.Recycle();
  match.reset();
  if (path.capacity() > kKeepPath) {
    std::string().swap(path);
  } else {
    path.clear();
  }
  shape = AnswerShape{};
  arrival = {};
  expect_continue = false;
  body_on_wire = false;
  over_cap = false;
  body_left_unread = false;
  body_cap = 0;
  body_room = 0;
  head_room = 0;
  body_seen = {};
  timeout_turn = {};
  body_timed_out = false;
  body_too_slow = false;
  body_shed = false;
  body_brought = 0;
  body_read_for = {};
  body_read_since = {};
  prefix_ok = nullptr;
  prefix_bytes = 0;
  body_end = BodyOutcome::kBroken;
  body_end_reason = {};
  waiting.reset();
  drain_left = 0;
  discarded = 0;
}

std::unique_ptr<RequestCodec> RequestPool::TakeCodec(const Limits& limits) {
  std::unique_ptr<RequestCodec> codec;
  {
    sync::MutexLock lock(mu_);
    if (!codecs_.empty()) {
      codec = std::move(codecs_.back());
      codecs_.pop_back();
    }
  }
  if (!codec) return std::make_unique<RequestCodec>(limits);
  codec->Reset(limits);
  return codec;
}

std::unique_ptr<Exchange> RequestPool::TakeExchange() {
  {
    sync::MutexLock lock(mu_);
    if (!exchanges_.empty()) {
      auto x = std::move(exchanges_.back());
      exchanges_.pop_back();
      return x;
    }
  }
  return std::make_unique<Exchange>();
}

// What a part holds for its request (fields, bodies) goes here, outside the lock; only
// the shells are kept.
void RequestPool::Give(std::unique_ptr<RequestCodec> codec) {
  codec->Clear();
  sync::MutexLock lock(mu_);
  if (codecs_.size() < kKeep) codecs_.push_back(std::move(codec));
}

void RequestPool::Give(std::unique_ptr<Exchange> x) {
  x->Reset();
  sync::MutexLock lock(mu_);
  if (exchanges_.size() < kKeep) exchanges_.push_back(std::move(x));
}

template <typename Stream>
bool Connection<Stream>::Follows(Phase from, Phase to) {
  using P = Phase;
  if (to == P::kClosed) return true;
  switch (from) {
    case P::kHandshaking:
      return to == P::kReadingHeader;
    case P::kReadingHeader:
      return to == P::kReadingBody || to == P::kRunning || to == P::kWriting;
    case P::kReadingBody:
      return to == P::kRunning || to == P::kWriting;
    case P::kRunning:
      return to == P::kAwaitingBody || to == P::kWriting || to == P::kFailed;
    case P::kAwaitingBody:
      return to == P::kRunning || to == P::kFailed;
    case P::kFailed:
      return false;
    case P::kWriting:
      return to == P::kReadingHeader || to == P::kDraining || to == P::kLingering || to == P::kShuttingDown;
    case P::kDraining:
      return to == P::kReadingHeader;
    case P::kLingering:
    case P::kShuttingDown:
    case P::kClosed:
      return false;
  }
  return false;
}

template <typename Stream>
bool Connection<Stream>::Enter(Phase next) {
  Phase cur = phase_.load(std::memory_order_acquire);
  do {
    if (!Follows(cur, next)) {
      if (cur != Phase::kClosed) {
        LOG_ERROR("http: connection from {}: no step from phase {} to {}", remote_,
                  static_cast<int>(cur), static_cast<int>(next));
      }
      return false;
    }
  } while (!phase_.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
  // A header waiting for its body holds its room in the header budget until the body is
  // read (or not needed: the answer goes out), or its connection ends.
  if (cur == Phase::kAwaitingBody || next == Phase::kWriting || next == Phase::kFailed) ReleaseHeaderBytes();
  return true;
}

template <typename Stream>
Connection<Stream>::~Connection() {
  ReleaseHeaderBytes();
  GiveBodyRoom();
  ReleaseAnswer();
  server_->Unregister(this);
}

template <typename Stream>
void Connection<Stream>::Start() {
  if constexpr (kTLS) {
    phase_ = Phase::kHandshaking;
    // A handshake in progress holds OpenSSL's buffers and state: it counts against the
    // unfinished-header budget until it ends, so that handshakes never finished are shed
    // with the oldest unfinished headers.
    if (!HoldHeaderBytes(Limits().tls_handshake_bytes)) return;
    // The header time-out runs from accept, over the handshake.
    HeaderDeadlineIn(Limits().read_header_timeout);
    beast::get_lowest_layer(stream_).expires_never();
    stream_.async_handshake(ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
  } else {
    ReadHeader(true);
  }
}

// Nothing a pending operation may still write (the buffer a read decrypts into, the
// codec, a parked fiber, an answer) is freed here: the socket is closed, which ends them,
// and what they held goes when they come back. A header shed for the budget has its room
// given back already; its buffer goes when its read returns: a TLS read whose receive has
// finished decrypts into it when its completion runs. A plain read queued on this loop's
// reactor is only cancelled by the close (one that finished wrote already), so an
// unfinished plain header's buffer and codec go at once, on the loop: past the budget,
// shed ones waiting behind a busy loop's completions would otherwise hold uncounted memory.
template <typename Stream>
void Connection<Stream>::Close() {
  sync::MutexLock lock(io_mu_);
  const bool reading = phase_.load() == Phase::kReadingHeader;
  CloseLocked();
  if constexpr (!kTLS) {
    if (reading && stream_.get_executor().running_in_this_thread()) FreeRequestParts();
  }
}

template <typename Stream>
void Connection<Stream>::CloseIfIdle() {
  if (AwaitsHeader()) Close();
}

// On the loop, from the listener's sweep: a header (or an idle wait, or a handshake) past
// its time. A deadline moved meanwhile (the next request came) is left to a later sweep.
template <typename Stream>
void Connection<Stream>::HeaderTimedOut() {
  const auto at = header_deadline.load(std::memory_order_relaxed);
  if (at == 0 || at > Clock::now().time_since_epoch().count() || !AwaitsHeader()) return;
  LOG_DEBUG("http: connection from {} closed: {}", remote_,
            idle_wait_ ? "idle past the idle time-out" : "its header not complete within the header time-out");
  Close();
}

// Under the connection's lock: a handler thread may be writing the answer. A body read in progress on
// the loop ends with operation_aborted and hands the handler a broken connection.
template <typename Stream>
void Connection<Stream>::CloseLocked() {
  ReleaseHeaderBytes();
  // The client is gone: the request in flight stops its work.
  if (request_ctx_) request_ctx_->Cancel();
  beast::error_code ec;
  Socket().shutdown(tcp::socket::shutdown_both, ec);
  Socket().close(ec);
  phase_.store(Phase::kClosed, std::memory_order_release);
}

template <typename Stream>
void Connection<Stream>::OnHandshake(beast::error_code ec) {
  ReleaseHeaderBytes();
  if (ec) {
    LOG_DEBUG("TLS handshake with {} failed: {}", remote_, ec.message());
    return;
  }
  if constexpr (kTLS) {
    if (server_->options.tls && server_->options.tls->client_auth != ClientAuth::kNone) {
      if (X509* peer = SSL_get1_peer_certificate(stream_.native_handle())) {
        char buf[512];
        X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
        peer_subject_ = buf;
        X509_free(peer);
      }
    }
  }
  ReadHeader(true);
}

template <typename Stream>
void Connection<Stream>::ReadHeader(bool first) {
  if (server_->stopping) return Close();
  ArmRead(first);
}

// Starts the next exchange and reads its header; on the I/O thread, or on the handler
// thread that holds the connection (under io_mu_). `first`: the connection's first
// header, whose time-out (TLS) runs from accept.
template <typename Stream>
void Connection<Stream>::ArmRead(bool first) {
  // The rest of a body its answer did not need comes first (on the loop: the answer was
  // written from there).
  if (x_ && x_->drain_left > 0) return DrainRest();
  if (phase_.load() != Phase::kReadingHeader && !Enter(Phase::kReadingHeader)) return;
  auto& opts = Limits();
  GiveBodyRoom();
  DropExchange();
  // An idle connection holds no codec, and on a server holding many connections no buffer
  // either: both are made when bytes come (a pipelined request's are here already). While
  // a header arrives the buffer grows with its bytes, up to the header limit.
  DropCodec();
  const bool lean = Lean();
  if (lean) DropSpares();
  if (Buffered() == 0 && (lean || (buffer_ && buffer_->capacity() > opts.first_read_bytes))) buffer_.reset();
  if (buffer_) buffer_->max_size(HeaderRoom());
  // An idle keep-alive connection has its own time-out until the next request's first
  // byte (the header time-out where it has none); then the header time-out runs. A TLS
  // connection's first header goes on with the time-out its handshake began.
  NeverExpire();
  idle_wait_ = !first && Buffered() == 0;
  if (idle_wait_) {
    HeaderDeadlineIn(opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_header_timeout);
  } else if (!first || !kTLS) {
    HeaderDeadlineIn(opts.read_header_timeout);
  }
  if (Buffered() > 0) {
    // A pipelined request is parsed on the loop.
    BeginRequest();
    return asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->ParseHeaderBytes(); });
  }
  // TLS reads the header through its stream, whose records a wait on the socket cannot see.
  if (kTLS || !lean) return ReadHeaderBytes();
  WaitForRequest();
}

template <typename Stream>
void Connection<Stream>::ExpireAfter(std::chrono::milliseconds after) {
  if constexpr (kTLS) {
    beast::get_lowest_layer(stream_).expires_after(after);
  } else {
    if (!timer_) timer_ = std::make_unique<Timer>(stream_.get_executor());
    timer_->expires_after(after);
    // The timer holds no reference: a connection gone cancels it.
    timer_->async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->timer_ || self->timer_->expiry() > Timer::clock_type::now()) return;
      self->OnExpiry();
    });
  }
}

template <typename Stream>
void Connection<Stream>::NeverExpire() {
  if constexpr (kTLS) {
    beast::get_lowest_layer(stream_).expires_never();
  } else {
    timer_.reset();
  }
}

// A plain connection's time-out passed. The timed stream fails the operation in progress
// with a time-out: a header or idle wait then closes the connection, lingering ends, and
// a refusal still being written lingers after its write failed. So here: the write is
// cancelled (it fails, and the connection goes on as after any failed write), the rest
// closed.
template <typename Stream>
void Connection<Stream>::OnExpiry() {
  if constexpr (!kTLS) {
    timer_.reset();
    if (phase_.load() == Phase::kWriting) {
      beast::error_code ec;
      Socket().cancel(ec);
      return;
    }
    Close();
  }
}

// Untimed, an idle connection waits for the next request holding neither buffer nor codec.
template <typename Stream>
void Connection<Stream>::WaitForRequest() {
  auto self = this->shared_from_this();
  if (stream_.get_executor().running_in_this_thread()) {
    // On the loop, no readiness can be taken between this look and the wait being queued;
    // bytes that came before it are found by the look.
    char c;
    const ssize_t n = ::recv(Socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return ReadHeaderBytes();
    return Socket().async_wait(tcp::socket::wait_read,
                               ExactlyAllocated{[self](beast::error_code ec) {
                                 if (self->phase_.load() == Phase::kClosed) return;
                                 if (ec) return self->OnReadError(ec);
                                 self->HeaderBegun();
                                 self->ReadHeaderBytes();
                               }});
  }
  // Off the loop, a wait could miss bytes whose arrival the loop saw meanwhile. A read of
  // one byte is queued instead (it tries the socket first), and the rest read after it.
  Socket().async_read_some(asio::buffer(&lead_, 1), [self](beast::error_code ec, size_t n) {
    if (self->phase_.load() == Phase::kClosed) return;
    if (ec == asio::error::eof) {
      self->BeginRequest();
      return self->OnStreamEnd();
    }
    if (ec) return self->OnReadError(ec);
    self->HeaderBegun();
    self->Buf().reserve(self->Limits().first_read_bytes);
    std::memcpy(self->Buf().prepare(n).data(), &self->lead_, n);
    self->Buf().commit(n);
    self->ReadHeaderBytes();
  });
}

// A request's bytes have come (or are about to be read): its codec and its state.
template <typename Stream>
void Connection<Stream>::BeginRequest() {
  if (!codec_) {
    if (spare_codec_) {
      codec_ = std::move(spare_codec_);
      codec_->Reset(Limits());
    } else {
      codec_ = pool_->TakeCodec(Limits());
    }
  }
  if (!x_) x_ = spare_x_ ? std::move(spare_x_) : pool_->TakeExchange();
}

template <typename Stream>
void Connection<Stream>::ReadHeaderBytes() {
  BeginRequest();
  // A request's first read takes a whole small request at once. A header that outgrows it
  // grows in mapped buffers (read_buffer.h), doubling: each one it outgrows goes back to
  // the system, so that what it holds is the capacity the budget counts.
  // A buffer left small by the last request (its parked header given back) grows to a
  // first read first: a header outgrowing that is what takes a mapped buffer.
  if (Buf().capacity() < Limits().first_read_bytes) Buf().reserve(Limits().first_read_bytes);
  if (Buf().capacity() - Buf().size() < 512 && Buf().capacity() < Buf().max_size()) {
    const size_t grown =
        std::min(Buf().max_size(), std::max(2 * Buf().capacity(), ReadBuffer::allocator_type::kMapFrom));
    // Taken from the budget before it is made: the oldest are closed first, and a header
    // shed for it never makes it.
    if (!HoldHeaderBytes(grown + codec_->HeaderBytesHeld())) return;
    Buf().reserve(grown);
  }
  size_t room = beast::read_size(Buf(), 65536);
  if (room == 0) {
    return asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->Refuse(CodecRefusal{431, "header over the limit"});
    });
  }
  // The room is made before the read: an unfinished header holds it against the budget
  // from then on, not only once bytes fill it, and with it the copy of the fields its
  // codec has parsed so far.
  auto room_buffers = Buf().prepare(room);
  if (Buf().size() > 0 && !HoldHeaderBytes(Buf().capacity() + codec_->HeaderBytesHeld())) return;
  auto done = [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    // Closed while the read was in flight: a TLS read may have decrypted into the buffer
    // up to now; nothing can any more.
    if (self->phase_.load() == Phase::kClosed) return self->FreeRequestParts();
    self->Buf().commit(n);
    if (ec == asio::error::eof) return self->OnStreamEnd();
    if (ec) return self->OnReadError(ec);
    if (n > 0) self->HeaderBegun();
    self->ParseHeaderBytes();
  };
  if constexpr (kTLS) {
    stream_.async_read_some(room_buffers, std::move(done));
  } else {
    Socket().async_read_some(room_buffers, std::move(done));
  }
}

// On the loop: parses what is buffered, and reads on while the header is incomplete.
template <typename Stream>
void Connection<Stream>::ParseHeaderBytes() {
  if (phase_.load() == Phase::kClosed) return;
  // The block stays in the buffer while it arrives: the codec's checks see all of it.
  size_t used = 0;
  auto data = Buf().data();
  const CodecEvent ev = codec_->Feed(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
  // The rest of a header that did not come whole waits for the connection's turn.
  if (ev == CodecEvent::kNeedMore) return AskTurn(Turn::kHeader);
  if (ev != CodecEvent::kHead) return Refuse(codec_->Refusal());
  Buf().consume(used);
  // Parsed, the block is kept once, in its fields: a large buffer it grew goes back, only
  // what followed it (a body's first bytes, a pipelined request) moved to one its size.
  // It keeps its room in the budget until the request is handed over (Dispatch).
  if (buffer_->capacity() >= ReadBuffer::allocator_type::kMapFrom) buffer_->shrink_to_fit();
  OnHead();
}

// The end of the stream within a header is a malformed request; before its first byte,
// the client is done.
template <typename Stream>
void Connection<Stream>::OnStreamEnd() {
  if (codec_->FeedEnd() == CodecEvent::kRefused) return Refuse(codec_->Refusal());
  Close();
}

// An unfinished header holds its buffer against the budget of all connections; past it
// the connections whose unfinished headers are oldest are closed. False when this one
// was among them.
template <typename Stream>
bool Connection<Stream>::HoldHeaderBytes(size_t bytes) {
  if (!budget_entry_) {
    budget_entry_ = std::make_unique<HeaderBudget::Entry>();
    budget_entry_->owner = this->weak_from_this();
    budget_entry_->share = server_->header_share;
    budget_entry_->flow = server_->header_budget->JoinFlow(task::AddressFlow(remote_));
  }
  std::vector<std::shared_ptr<SessionBase>> evicted;
  const bool held = server_->header_budget->Hold(*budget_entry_, bytes, evicted);
  // The room of those shed is given back already; their memory goes when their reads
  // come back, after their sockets are closed.
  for (auto& victim : evicted) {
    LOG_DEBUG("http: unfinished headers over their budget; closing the oldest, from {}", victim->Remote());
    if (victim.get() == this) continue;
    if (victim->Executor() == Executor()) {
      victim->Close();
    } else {
      asio::post(victim->Executor(), [victim] { victim->Close(); });
    }
  }
  if (!held) Close();
  return held;
}

// Refusals are logged at debug level: a flood of bad requests must not fill the log.
template <typename Stream>
void Connection<Stream>::Refuse(const CodecRefusal& refusal) {
  LOG_DEBUG("http: request from {} refused: {}", remote_, refusal.reason);
  WriteError(refusal.status);
}

// Reads what has arrived of the next `total` bytes without waiting (plain connections: a
// TLS record may be partly in, and is read by the body's own read). Stops at nothing more,
// the end or an error, which the body's read then meets.
template <typename Stream>
void Connection<Stream>::TakeArrived(uint64_t total) {
  if constexpr (!kTLS) {
    const int fd = Socket().native_handle();
    while (Buf().size() < total) {
      auto room = Buf().prepare(static_cast<size_t>(total - Buf().size()));
      ssize_t n;
      do {
        n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return;
      Buf().commit(static_cast<size_t>(n));
    }
  }
}

template <typename Stream>
void Connection<Stream>::OnHead() {
  header_in_turns_ = false;
  // Route deadlines count from here, however long the request then waits.
  x_->arrival = std::chrono::steady_clock::now();
  // The body may grow the buffer past the header limit while it is read; what it leaves
  // unused is bounded by the codec.
  Buf().max_size(std::numeric_limits<size_t>::max());
  NeverExpire();
  header_deadline.store(0, std::memory_order_relaxed);
  idle_wait_ = false;
  const RequestHead& head = codec_->Head();
  // The route is known from the head: its cap applies while the body is read, so an
  // oversized body is never held whole, and the listener's cap only where it has none.
  x_->path = HeaderPath(head.target);
  x_->match = server_->router->Lookup(head.method, x_->path);
  uint64_t cap = x_->match->MaxBodyBytes();
  if (cap == 0) cap = Limits().default_body_bytes;
  codec_->LimitBody(cap);
  x_->expect_continue = head.expect_continue;
  const auto length = head.content_length;
  x_->over_cap = length && *length > cap;
  x_->body_cap = cap;
  x_->prefix_ok = x_->match->BodyPrefixOk();
  x_->prefix_bytes = x_->match->BodyPrefixBytes();
  if (codec_->Done()) return Dispatch();
  const uint64_t short_bytes = Limits().short_body_bytes;
  const bool known = !x_->over_cap && length;
  // What of a body came with its head (and, for a short one, what of it is in the socket
  // already) is taken at once, into room taken for it first: a body that came whole then
  // costs nothing more to parse here, and the chain runs with it, without a trip back to
  // this thread. A request's first read is small, so that an idle connection holds little.
  if (known && !x_->expect_continue && (*length <= short_bytes || Buf().size() >= *length) &&
      TakeBodyRoom(*length, *length)) {
    if (Buf().size() < *length) TakeArrived(*length);
    if (Buf().size() >= *length) {
      const CodecEvent ev = FeedBuffered();
      if (ev == CodecEvent::kRefused) {
        GiveBodyRoom();
        return Refuse(codec_->Refusal());
      }
      if (ev == CodecEvent::kEnd) {
        if (body_entry_) server_->body_budget->Settle(*body_entry_);
        return Dispatch();
      }
    }
    // The rest is still to come: the body holds room for what came, and takes more as
    // the rest arrives.
    KeepBodyRoom(codec_->Body().size() + Buf().size());
  }
  // What came with the head counts for the body's rate.
  x_->body_brought = codec_->Body().size() + Buf().size();
  // A short body within the cap costs less than a header block: it is read here first,
  // so that the common small request needs no trip back to this thread for it. Not where
  // the route looks at the body's first bytes: those refuse it without waiting for the rest.
  if (known && !x_->expect_continue && !x_->prefix_ok && *length <= short_bytes) {
    if (!Enter(Phase::kReadingBody)) return;
    return ReadBodyStep(BodyRead::kBeforeHandler);
  }
  if (body_entry_) server_->body_budget->Settle(*body_entry_);
  // Otherwise the body stays on the wire until the chain asks for it: a request that
  // is refused before (authentication, permission) is answered from its head alone.
  x_->body_on_wire = true;
  Dispatch();
}

// The stream failed or ended: nothing to answer.
template <typename Stream>
void Connection<Stream>::OnReadError(beast::error_code ec) {
  if (ec != asio::error::eof && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
      ec != asio::error::connection_reset && ec != ssl::error::stream_truncated) {
    LOG_DEBUG("http: connection from {} closed: {}", remote_, ec.message());
  }
  Close();
}

// The connection's own refusal, before any handler ran: the connection ends after it.
template <typename Stream>
void Connection<Stream>::WriteError(int status) {
  if (!Enter(Phase::kWriting)) return;
  x_->body_left_unread = true;
  x_->shape.keep_alive = false;
  x_->writer.PrepareRefusal(status, Limits().max_field_bytes);
  WriteRest();
}

}  // namespace nta::http

// The connection's other concerns, each in a file of its own, are compiled here, so that the
// class is instantiated whole for both streams: no member can be left out of a list.
#include "platform/http/connection_body.ipp"
#include "platform/http/connection_task.ipp"

namespace nta::http {

template class Connection<PlainStream>;
template class Connection<TLSStream>;

}  // namespace nta::http
