#include <utility>

#include "platform/http/listener.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/http/fiber.h"
#include "platform/http/request_reader.h"

namespace nta::http {

namespace {


// One connection. Stream is PlainStream or TLSStream.
template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <typename... Args>
  Session(std::shared_ptr<Server::Impl> server, std::string remote, Args&&... args)
      : server_(std::move(server)), stream_(std::forward<Args>(args)...), remote_(std::move(remote)) {}

  ~Session() override {
    server_->header_budget->Release(budget_entry_);
    GiveBodyRoom();
    server_->Unregister(this);
  }

  asio::any_io_executor Executor() override { return stream_.get_executor(); }
  const std::string& Remote() const override { return remote_; }

  void Start() {
    if constexpr (kTLS) {
      // A handshake in progress holds OpenSSL's buffers and state: it counts against the
      // unfinished-header budget until it ends, so that handshakes never finished are shed
      // with the oldest unfinished headers.
      if (!HoldHeaderBytes(Limits().tls_handshake_bytes)) return;
      ArmHeaderTimer();
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
    } else {
      ReadHeader();
    }
  }

  void Close() override {
    std::lock_guard lock(io_mu_);
    CloseLocked();
  }

  void CloseIfIdle() override {
    if (!busy_) Close();
  }

 private:
  // Under io_mu_ (a handler thread may be writing the answer). A body read in progress on
  // the loop ends with operation_aborted and hands the handler a broken connection.
  void CloseLocked() {
    server_->header_budget->Release(budget_entry_);
    // The client is gone: the request in flight stops its work.
    if (request_ctx_) request_ctx_->Cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    closed_ = true;
  }

  static constexpr bool kTLS = !std::is_same_v<Stream, PlainStream>;
  const http::Limits& Limits() const { return server_->options.limits; }

  // Room in the process's body budget for a body that will hold `total` bytes at most;
  // false when there is none. Given back when the request ends.
  bool TakeBodyRoom(uint64_t total) {
    if (total <= body_room_) return true;
    const size_t more = static_cast<size_t>(total - body_room_);
    if (!server_->body_budget->TryTake(more, total)) return false;
    body_room_ += more;
    return true;
  }
  void GiveBodyRoom() {
    if (body_room_ == 0) return;
    server_->body_budget->Give(body_room_);
    body_room_ = 0;
  }

  void ArmHeaderTimer() {
    auto& opts = Limits();
    auto& lowest = beast::get_lowest_layer(stream_);
    if (opts.read_header_timeout.count() > 0) {
      lowest.expires_after(opts.read_header_timeout);
    } else {
      lowest.expires_never();
    }
  }

  void OnHandshake(beast::error_code ec) {
    server_->header_budget->Release(budget_entry_);
    if (ec) {
      LOG_DEBUG("TLS handshake with {} failed: {}", remote_, ec.message());
      return;
    }
    if (server_->options.tls && server_->options.tls->client_auth != ClientAuth::kNone) {
      if (X509* peer = SSL_get1_peer_certificate(stream_.native_handle())) {
        char buf[512];
        X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
        peer_subject_ = buf;
        X509_free(peer);
      }
    }
    ReadHeader();
  }

  void ReadHeader() {
    if (server_->stopping) return Close();
    ArmRead();
  }

  // Resets the request state and starts reading the next header; on the I/O thread, or
  // on the handler thread that holds the connection (under io_mu_).
  void ArmRead() {
    busy_ = false;
    auto& opts = Limits();
    match_.reset();
    parser_.emplace();
    header_bytes_ = 0;
    parser_->header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    // The route's cap is set once the header names the route (an announced length over
    // it is answered by the route, after its checks, rather than by the parser).
    // (Not boost::none: this Beast compares a length with it as a value, and refuses.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A buffer a large request grew is given back once that request is done, so that an
    // idle connection holds little; while a header arrives it grows with its bytes, up to
    // the header limit.
    if (buffer_.size() == 0 && buffer_.capacity() > opts.kept_buffer_bytes) buffer_.shrink_to_fit();
    buffer_.max_size(std::max(opts.max_header_bytes, opts.kept_buffer_bytes));
    // As with Go's servers, an idle keep-alive connection gets the header time-out
    // unless an idle time-out of its own is set.
    auto& lowest = beast::get_lowest_layer(stream_);
    timed_ = true;
    if (!first_ && opts.idle_timeout.count() > 0 && buffer_.size() == 0) {
      lowest.expires_after(opts.idle_timeout);
    } else if (opts.read_header_timeout.count() > 0) {
      if (!first_ || !kTLS) lowest.expires_after(opts.read_header_timeout);
    } else {
      lowest.expires_never();
      timed_ = kTLS;
    }
    first_ = false;
    if (buffer_.size() == 0) return ReadHeaderBytes();
    // A pipelined request is parsed on the loop.
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->ParseHeaderBytes(); });
  }

  void ReadHeaderBytes() {
    size_t room = beast::read_size(buffer_, 65536);
    if (room == 0) {
      return asio::post(stream_.get_executor(),
                        [self = this->shared_from_this()] { self->OnHeader(bhttp::error::buffer_overflow); });
    }
    // The room is made before the read: an unfinished header holds it against the budget
    // from then on, not only once bytes fill it.
    auto room_buffers = buffer_.prepare(room);
    if (buffer_.size() > 0 && !HoldHeaderBytes(buffer_.capacity())) return;
    auto done = [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec == asio::error::eof) {
        // The end of the stream within a header is a malformed request.
        if (!self->parser_->got_some()) return self->OnHeader(bhttp::error::end_of_stream);
        beast::error_code e;
        self->parser_->put_eof(e);
        return self->OnHeader(e);
      }
      if (ec) return self->OnHeader(ec);
      self->ParseHeaderBytes();
    };
    // Without a time-out or TLS the header is read from the socket itself, without the
    // timed stream's operation around each read.
    if (timed_) return stream_.async_read_some(room_buffers, std::move(done));
    beast::get_lowest_layer(stream_).socket().async_read_some(room_buffers, std::move(done));
  }

  // On the loop: parses what is buffered, and reads on while the header is incomplete.
  void ParseHeaderBytes() {
    beast::error_code ec = PutHeader(*parser_, buffer_, header_bytes_);
    if (ec == bhttp::error::need_more) return ReadHeaderBytes();
    if (ec) return OnHeader(ec);
    // The block stayed in the buffer while it arrived: the checks see all of it.
    server_->header_budget->Release(budget_entry_);
    auto block = buffer_.data();
    auto refusal = CheckFraming(parser_->get(), std::string_view(static_cast<const char*>(block.data()), header_bytes_));
    buffer_.consume(header_bytes_);
    if (refusal) return RefuseFraming(*refusal);
    OnHeader({});
  }

  // An unfinished header holds its buffer against the budget of all connections; past it
  // the connections whose unfinished headers are oldest are closed. False when this one
  // was among them.
  bool HoldHeaderBytes(size_t bytes) {
    if (!budget_entry_.owner.lock()) budget_entry_.owner = this->weak_from_this();
    std::vector<std::shared_ptr<SessionBase>> evicted;
    server_->header_budget->Hold(budget_entry_, bytes, evicted);
    bool self_evicted = false;
    for (auto& victim : evicted) {
      LOG_DEBUG("http: unfinished headers over their budget; closing the oldest, from {}", victim->Remote());
      if (victim.get() == this) {
        self_evicted = true;
        continue;
      }
      asio::post(victim->Executor(), [victim] { victim->Close(); });
    }
    if (self_evicted) Close();
    return !self_evicted;
  }

  void RefuseFraming(const FramingRefusal& refusal) {
    busy_ = true;
    beast::get_lowest_layer(stream_).expires_never();
    LOG_DEBUG("http: request from {} refused: {}", remote_, refusal.reason);
    if (refusal.status == 501) return WriteError(501, "501 Not Implemented");
    WriteError(400, "400 Bad Request");
  }

  void OnHeader(beast::error_code ec) {
    busy_ = true;
    if (ec) return OnReadError(ec);
    // Route deadlines count from here, however long the request then waits.
    arrival_ = std::chrono::steady_clock::now();
    // The body may grow the buffer past the header limit while it is read; what it leaves
    // unparsed is bounded by FeedBody.
    buffer_.max_size(std::numeric_limits<size_t>::max());
    parser_->TrailerRoom(TrailerRoom());
    beast::get_lowest_layer(stream_).expires_never();
    auto& req = parser_->get();
    // The route is known from the header: its cap applies while the body is read, so an
    // oversized body is never held whole, and the listener's cap only where it has none.
    path_ = HeaderPath(req.target());
    match_ = server_->router->Lookup(std::string_view(req.method_string().data(), req.method_string().size()), path_);
    uint64_t cap = match_->MaxBodyBytes();
    if (cap == 0) cap = Limits().default_body_bytes;
    parser_->body_limit(cap);
    parser_->eager(true);
    body_pending_ = false;
    broken_ = false;
    continue_sent_ = false;
    expect_continue_ = !parser_->is_done() && beast::iequals(req[bhttp::field::expect], "100-continue") &&
                       req.version() == 11;
    auto length = parser_->content_length();
    over_cap_ = length && *length > cap;
    body_cap_ = cap;
    prefix_ok_ = match_->BodyPrefixOk();
    prefix_bytes_ = match_->BodyPrefixBytes();
    if (parser_->is_done()) return Dispatch();
    // The body's room in the budget is taken before any of it is kept; without room it
    // waits for the handler, which answers 503 if there is still none when it asks.
    const bool room = !over_cap_ && length && TakeBodyRoom(*length);
    // A body that came whole with the header costs nothing more to parse here: the chain
    // then runs with it, without a trip back to this thread.
    if (room && !expect_continue_ && buffer_.size() >= *length) {
      beast::error_code e;
      while (!parser_->is_done() && !e) {
        size_t used = parser_->put(buffer_.data(), e);
        buffer_.consume(used);
        if (used == 0) break;
      }
      if (e && e != bhttp::error::need_more) return OnReadError(e);
      if (parser_->is_done()) return Dispatch();
    }
    // A short body within the cap costs less than a header block: it is read here first,
    // so that the common small request needs no trip back to this thread for it. Not where
    // the route looks at the body's first bytes: those refuse it without waiting for the rest.
    if (room && !expect_continue_ && !prefix_ok_ && *length <= Limits().short_body_bytes) {
      ReserveBodyRoom();
      bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->OnReadError(ec);
        self->Dispatch();
      });
      return;
    }
    // Otherwise the body stays on the wire until the chain asks for it: a request that
    // is refused before (authentication, permission) is answered from its header alone.
    body_pending_ = true;
    Dispatch();
  }

  // On the handler's fiber, when the chain first asks for a body still on the wire: the
  // fiber gives its thread back, the I/O loop reads the body (ReadBodyStep), and a pool thread
  // takes the fiber up again with the outcome. No thread waits on the client meanwhile.
  BodyOutcome AwaitBody(std::string& body) {
    if (!body_pending_ || !parser_) return BodyOutcome::kBroken;
    body_pending_ = false;
    if (over_cap_ && !prefix_ok_) {
      // Announced over the cap: nothing of it is read, and the connection ends after the answer.
      keep_alive_ = false;
      linger_ = true;
      return BodyOutcome::kTooLarge;
    }
    Fiber* fiber = Fiber::Current();
    if (!fiber) return BodyOutcome::kBroken;  // the server runs a pending body's chain on a fiber
    fiber->Suspend([self = this->shared_from_this()](std::shared_ptr<Fiber> f) {
      auto ex = self->stream_.get_executor();
      asio::post(ex, [self, f = std::move(f)]() mutable {
        self->waiting_ = std::move(f);
        self->StartBodyRead();
      });
    });
    // Taken up again: the loop has read the body, or failed to.
    beast::error_code ec = body_ec_;
    if (broken_) return BodyOutcome::kBroken;
    if (!ec) {
      body = std::move(parser_->get().body());
      return BodyOutcome::kRead;
    }
    keep_alive_ = false;
    linger_ = true;
    if (ec == bhttp::error::unexpected_body) {
      // The route's early look refused the body: the chain goes on with what was read.
      LOG_DEBUG("http: request from {} refused: its body's first bytes", remote_);
      body = std::move(parser_->get().body());
      body.resize(std::min(body.size(), prefix_bytes_));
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
    broken_ = true;
    return BodyOutcome::kBroken;
  }

  // On the loop, while the handler's fiber waits: 100 Continue when the client asked for
  // it, then the body, read by ReadBodyStep.
  void StartBodyRead() {
    if (closed_) return EndBodyRead(asio::error::operation_aborted);
    if (expect_continue_) {
      continue_sent_ = true;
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
  void ReadBodyStep() {
    for (;;) {
      beast::error_code ec = FeedBody(*parser_, buffer_, TrailerRoom());
      const auto& got = parser_->get().body();
      const bool asked = !ec || got.size() >= prefix_bytes_;
      if (prefix_ok_ && asked) {
        bool ok = (*prefix_ok_)(std::string_view(got.data(), std::min(got.size(), prefix_bytes_)));
        prefix_ok_ = nullptr;
        if (!ok) return EndBodyRead(bhttp::error::unexpected_body);
        // Announced over the cap, and past the early look: refused now.
        if (over_cap_) return EndBodyRead(bhttp::error::body_limit);
      }
      if (ec != bhttp::error::need_more) return EndBodyRead(ec);
      // Room for what this read may add, before it can arrive. (The body never grows past
      // the route's cap: a length over it is refused there.) A length was reserved whole
      // when the body began; a chunked body's string is given the room it took, doubling,
      // so that what it holds is what the budget counts.
      auto length = parser_->content_length();
      if (length) {
        if (!TakeBodyRoom(std::min<uint64_t>(body_cap_, *length))) return EndBodyRead(bhttp::error::buffer_overflow);
      } else if (const uint64_t need = got.size() + buffer_.size() + Limits().read_room_bytes; need > body_room_) {
        const uint64_t want = std::min<uint64_t>(body_cap_, std::max<uint64_t>(need, 2 * body_room_));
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
        return stream_.async_read_some(room, std::move(done));
      } else {
        return beast::get_lowest_layer(stream_).socket().async_read_some(room, std::move(done));
      }
    }
  }

  // On the loop: the body is read (or failed); the handler's fiber is taken up again by a
  // pool thread. When none can be had it runs here: it only answers.
  void EndBodyRead(beast::error_code ec) {
    // AwaitBody tells a refusal from a broken connection.
    body_ec_ = ec;
    if (!ec) WatchPeer(requests_.load());
    auto fiber = std::move(waiting_);
    if (!fiber) return;
    if (server_->tasks->Post([fiber]() mutable { Fiber::Run(std::move(fiber)); })) return;
    // No thread could be had: the handler is taken up here with a broken connection, so
    // that it only unwinds and closes, never does its work on the loop.
    server_->no_thread.Hit("resuming a request whose body was read");
    broken_ = true;
    Fiber::Run(std::move(fiber));
  }

  size_t TrailerRoom() const {
    const size_t limit = Limits().max_header_bytes;
    return limit - std::min(header_bytes_, limit);
  }

  void ReserveBodyRoom() {
    // Beast reads at most the buffer's free space per call: make room for the body (up
    // to 64 KiB) so that it arrives in a few large reads, not hundreds of small ones.
    const uint64_t read_room = Limits().read_room_bytes;
    auto length = parser_->content_length();
    uint64_t want = buffer_.size() + std::min(length ? *length : read_room, read_room);
    if (buffer_.capacity() < want) buffer_.reserve(static_cast<size_t>(want));
  }

  void OnReadError(beast::error_code ec) {
    // Refusals are logged at debug level: a flood of bad requests must not fill the log.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      LOG_DEBUG("http: request from {} refused: header over the limit", remote_);
      return WriteError(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated) {
      return Close();
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
      LOG_DEBUG("http: request from {} refused: {}", remote_, ec.message());
      return WriteError(400, "400 Bad Request");
    }
    LOG_DEBUG("http: connection from {} closed: {}", remote_, ec.message());
    Close();
  }

  void WriteError(int code, std::string text) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(code));
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = std::move(text);
    res->prepare_payload();
    linger_ = true;
    bhttp::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code, size_t) { self->Finish(); });
  }

  void Dispatch() {
    auto& msg = parser_->get();
    IncomingRequest in;
    in.method = std::string(msg.method_string());
    // An absolute-form target is served as its path and query, its authority standing
    // for Host (CheckFraming refused a target SplitTarget does not take).
    std::string authority;
    in.target = std::string(msg.target());
    if (auto parts = SplitTarget(in.target); parts && !parts->authority.empty()) {
      authority.assign(parts->authority);
      std::string origin = parts->origin_form.starts_with('/') ? std::string(parts->origin_form)
                                                               : "/" + std::string(parts->origin_form);
      in.target = std::move(origin);
    }
    size_t q = in.target.find('?');
    std::string_view raw_path = std::string_view(in.target).substr(0, q);
    in.raw_query = q == std::string::npos ? std::string() : in.target.substr(q + 1);
    // Decoded once, when the header named the route.
    in.path = match_ ? std::move(path_) : DecodePath(raw_path);
    bool host_seen = false;
    for (const auto& field : msg) {
      if (!authority.empty() && field.name() == bhttp::field::host) {
        host_seen = true;
        in.headers.emplace(field.name_string(), authority);
      } else {
        in.headers.emplace(field.name_string(), field.value());
      }
    }
    if (!authority.empty() && !host_seen) in.headers.emplace("Host", authority);
    in.remote_address = remote_;
    in.tls = kTLS;
    in.peer_subject = peer_subject_;
    in.version = static_cast<int>(msg.version());
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();
    const bool pending = body_pending_;
    if (!pending) {
      in.body = std::move(msg.body());
      parser_.reset();
    }

    auto match = match_ ? std::move(*match_) : server_->router->Lookup(in.method, in.path);
    match_.reset();
    if (!pending && match.NonBlocking(in)) {
      RequestContext c(std::move(in), nta::Context::Background());
      server_->router->ServeMatch(c, std::move(match));
      return Write(std::move(c.Outgoing()));
    }
    // The request's context: cancelled when the client goes away, and ended at the route's
    // deadline, counted from the header's arrival.
    nta::Context ctx = nta::Context::Background().WithCancel();
    if (match.Deadline().count() > 0) ctx = ctx.WithDeadline(arrival_ + match.Deadline());
    const uint64_t seq = ++requests_;
    {
      std::lock_guard lock(io_mu_);
      request_ctx_ = ctx;
    }
    if (!pending) WatchPeer(seq);
    // The tracked executor keeps the I/O loop alive while the handler runs on the pool.
    auto io = asio::prefer(stream_.get_executor(), asio::execution::outstanding_work.tracked);
    auto run = [self = this->shared_from_this(), io, in = std::move(in), match = std::move(match), pending,
                ctx = std::move(ctx)]() mutable {
      RequestContext c(std::move(in), ctx);
      if (ctx.Done()) {
        // It waited past its deadline, or its client left: the chain does nothing.
        if (Is(ctx.Err().error(), ErrDeadlineExceeded)) {
          if (auto* answer = match.DeadlineExceeded()) {
            (*answer)(c);
          } else {
            c.String(503, "context deadline exceeded");
          }
        }
        return self->AnswerHere(std::move(c.Outgoing()), io);
      }
      if (pending) {
        c.SetBodySource([self](std::string& body) { return self->AwaitBody(body); }, match.TooLarge());
      }
      self->server_->router->ServeMatch(c, std::move(match));
      self->AnswerHere(std::move(c.Outgoing()), io);
    };
    bool posted;
    if (pending) {
      // Its chain runs on a fiber, which gives the thread back while the loop reads the body.
      auto serve = std::make_shared<decltype(run)>(std::move(run));
      posted = server_->tasks->Post([serve, stack = Limits().fiber_stack_bytes] {
        Fiber::Run(std::make_shared<Fiber>([serve] { (*serve)(); }, stack));
      });
    } else {
      posted = server_->tasks->Post(std::move(run));
    }
    if (posted) return server_->no_thread.Clear();
    // No thread could be had (the system refused one, or the server is stopping).
    server_->no_thread.Hit(remote_);
    {
      std::lock_guard lock(io_mu_);
      request_ctx_.reset();
    }
    ++requests_;  // ends the watch on the client
    keep_alive_ = false;
    Write(OverloadAnswer());
  }

  static OutgoingResponse OverloadAnswer() {
    OutgoingResponse out;
    out.status = 503;
    out.headers.emplace("Retry-After", kRetryAfterSeconds);
    out.body = "503 Service Unavailable";
    return out;
  }

  // On the I/O thread, while request `seq` runs with its body read: the client closing
  // (or resetting) the connection cancels the request's context. Bytes of a pipelined
  // request end the watch; they are left for the next read.
  void WatchPeer(uint64_t seq) {
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), seq](beast::error_code ec) {
      if (ec || self->requests_ != seq) return;
      char c;
      int fd = beast::get_lowest_layer(self->stream_).socket().native_handle();
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->WatchPeer(seq);
      std::lock_guard lock(self->io_mu_);
      if (self->requests_ == seq && self->request_ctx_) self->request_ctx_->Cancel();
    });
  }

  // The chain answered without asking for the body: a short rest is read and dropped so
  // that the connection can serve the next request; a longer one (or one the client holds
  // back for 100 Continue) is not read at all, and the connection ends after the answer.
  void AnswerWithoutBody(OutgoingResponse out) {
    body_pending_ = false;
    const uint64_t drain_bytes = Limits().short_body_bytes;
    auto length = parser_ ? parser_->content_length() : boost::none;
    uint64_t held = buffer_.size();
    if (!parser_ || expect_continue_ || !length || *length - std::min<uint64_t>(*length, held) > drain_bytes ||
        !keep_alive_) {
      keep_alive_ = false;
      linger_ = true;
      parser_.reset();
      return Write(std::move(out));
    }
    parser_->body_limit(*length);
    auto held_out = std::make_shared<OutgoingResponse>(std::move(out));
    bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this(), held_out](beast::error_code ec, size_t) {
      self->parser_.reset();
      if (ec) {
        if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return self->Close();
        self->keep_alive_ = false;
      }
      self->Write(std::move(*held_out));
    });
  }

  void Write(OutgoingResponse out) {
    if (broken_) return Close();
    if (body_pending_) return AnswerWithoutBody(std::move(out));
    PrepareAnswer(std::move(out));
    if constexpr (kTLS) {
      WriteRest(0);
    } else {
      // Sent at once where the socket takes it: no write operation and completion to run.
      Send([](auto then) { then(); }, true);
    }
  }

  // Writes the prepared answer from its byte `sent` on.
  void WriteRest(size_t sent) {
    std::array<asio::const_buffer, 2> wire{asio::buffer(head_text_), asio::buffer(body_)};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(wire);
    rest.consume(sent);
    asio::async_write(stream_, rest, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->AfterWrite(ec);
    });
  }

  void AfterWrite(beast::error_code ec) {
    if (ec || !keep_alive_) return Finish();
    ReadHeader();
  }

  // On the handler thread that ran the chain: nothing else reads or writes the connection
  // until it answers, so the answer is written from here and the next request's read armed
  // from here, instead of handing both to the I/O thread (a wake-up, and its epoll_ctl,
  // per request). Only what the socket takes at once is written here, so that a peer slow
  // to read never holds a handler thread: the rest goes out from the I/O thread.
  template <typename IO>
  void AnswerHere(OutgoingResponse out, const IO& io) {
    if constexpr (!kTLS) {
      if (!broken_ && !body_pending_) {
        PrepareAnswer(std::move(out));
        return Send([&io](auto then) { asio::post(io, std::move(then)); });
      }
    }
    asio::post(io, [self = this->shared_from_this(), out = std::move(out)]() mutable { self->Write(std::move(out)); });
  }

  // Sends the prepared answer with one non-blocking sendmsg; what must follow on the I/O
  // thread (the rest, the close, the time-outs' timers) is given to `on_loop`.
  // On the loop, `queue_read` queues the next read behind the handlers already ready
  // there: the peer's next request has then mostly arrived when it is read, where a read
  // armed at once finds nothing and costs a system call more.
  template <typename OnLoop>
  void Send(OnLoop on_loop, bool queue_read = false) {
    auto self = this->shared_from_this();
    std::unique_lock lock(io_mu_);
    if (closed_) return;
    iovec iov[2] = {{head_text_.data(), head_text_.size()}, {body_.data(), body_.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body_.empty() ? 1 : 2;
    int fd = beast::get_lowest_layer(stream_).socket().native_handle();
    ssize_t n;
    do {
      n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      lock.unlock();
      return on_loop([self] { self->Finish(); });
    }
    size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    if (sent < head_text_.size() + body_.size()) {
      lock.unlock();
      return on_loop([self, sent] { self->WriteRest(sent); });
    }
    // The header time-outs' timers are left to the I/O thread.
    auto& opts = Limits();
    if (!keep_alive_ || opts.read_header_timeout.count() > 0 || opts.idle_timeout.count() > 0) {
      lock.unlock();
      return on_loop([self] { self->AfterWrite({}); });
    }
    if (server_->stopping) return CloseLocked();
    if (queue_read) {
      lock.unlock();
      return asio::post(stream_.get_executor(), [self] { self->ReadHeader(); });
    }
    ArmRead();
  }

  // The answer's wire form in head_text_ and body_; the connection stays open after it
  // when keep_alive_ is still set.
  void PrepareAnswer(OutgoingResponse out) {
    parser_.reset();
    GiveBodyRoom();
    int status = out.status >= 100 && out.status <= 999 ? out.status : 500;
    bool keep = keep_alive_ && !server_->stopping;
    bool no_body = status / 100 == 1 || status == 204 || status == 304;
    body_.clear();
    if (!no_body && !head_) body_ = std::move(out.body);
    keep_alive_ = keep;
    head_text_.clear();
    head_text_.append(version_ == 10 ? std::string_view("HTTP/1.0 ") : std::string_view("HTTP/1.1 "));
    AppendNumber(static_cast<uint64_t>(status));
    head_text_ += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    head_text_.append(reason.data(), reason.size());
    head_text_.append(std::string_view("\r\n"));
    if (PlainHeaders(out.headers, Limits().max_field_bytes)) {
      WriteHeadDirect(out, keep, no_body);
    } else {
      WriteHeadWithFields(out, status, keep, no_body);
    }
    head_text_.append(std::string_view("\r\n"));
  }

  void AppendField(std::string_view name, std::string_view value) {
    head_text_.append(name.data(), name.size());
    head_text_.append(std::string_view(": "));
    head_text_.append(value.data(), value.size());
    head_text_.append(std::string_view("\r\n"));
  }

  void AppendNumber(uint64_t n) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    head_text_.append(digits, static_cast<size_t>(end - digits));
  }

  void AppendLength(uint64_t n) {
    head_text_.append(std::string_view("Content-Length: "));
    AppendNumber(n);
    head_text_.append(std::string_view("\r\n"));
  }

  // Whether the handler's fields can be written as they are: none that framing sets
  // (Beast merges those with its own, and drops "chunked" when it sets the length), and
  // none it would refuse or trim. Then the
  // header comes out as Beast would write it, without building its field list.
  static bool PlainHeaders(const HeaderMap& headers, size_t max_part) {
    auto ows = [](char c) { return c == ' ' || c == '\t'; };
    for (const auto& [name, value] : headers) {
      if (name.size() > max_part || value.size() > max_part) return false;
      if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding"))
        return false;
      if (!value.empty() && (ows(value.front()) || ows(value.back()))) return false;
    }
    return true;
  }

  // The fields in the order Beast gives them: the handler's (already sorted by name,
  // duplicates together), then what keep_alive() and content_length() add, in the order
  // the Beast path below calls them.
  void WriteHeadDirect(const OutgoingResponse& out, bool keep, bool no_body) {
    for (const auto& [name, value] : out.headers) AppendField(name, value);
    // Without a Connection field of the handler's, keep_alive() adds "close" to an
    // HTTP/1.1 answer that ends the connection and "keep-alive" to an HTTP/1.0 one that
    // keeps it.
    auto connection = [&] {
      if (version_ >= 11 && !keep) AppendField("Connection", "close");
      if (version_ < 11 && keep) AppendField("Connection", "keep-alive");
    };
    if (no_body) {
      connection();
    } else if (head_) {
      AppendLength(out.body.size());
      connection();
    } else {
      if (!body_.empty() && out.headers.find(std::string_view("Content-Type")) == out.headers.end())
        AppendField("Content-Type", "text/plain; charset=utf-8");
      connection();
      AppendLength(body_.size());
    }
  }

  // The header built in Beast's fields (its checks, merges and field order).
  void WriteHeadWithFields(const OutgoingResponse& out, int status, bool keep, bool no_body) {
    res_.emplace();
    auto* res = &*res_;
    res->version(version_);
    res->result(static_cast<unsigned>(status));
    for (auto& [name, value] : out.headers) res->insert(name, value);
    if (no_body) {
      res->keep_alive(keep);
      res->erase(bhttp::field::content_length);
    } else if (head_) {
      res->content_length(out.body.size());
      res->keep_alive(keep);
    } else {
      if (!body_.empty() && res->find(bhttp::field::content_type) == res->end()) {
        res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      res->keep_alive(keep);
      res->content_length(body_.size());
    }
    for (const auto& field : *res) AppendField(field.name_string(), field.value());
  }

  void Finish() {
    if constexpr (kTLS) {
      beast::get_lowest_layer(stream_).expires_after(Limits().tls_shutdown);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
    } else if (linger_) {
      Linger();
    } else {
      Close();
    }
  }

  // After an answer to a request whose body was left unread: closing at once, with the
  // client's bytes still arriving, resets the connection and can destroy the answer
  // before the client reads it. The sending side is closed instead, and what still
  // comes is dropped for a while (or until the client closes): clients that send the
  // whole body before reading (most libraries do) then still see the refusal. Dropping
  // costs the connection and a small scratch buffer, nothing more.
  void Linger() {
    const auto linger = Limits().linger;
    beast::error_code e;
    auto& lowest = beast::get_lowest_layer(stream_);
    lowest.socket().shutdown(tcp::socket::shutdown_send, e);
    if (e) return Close();
    lowest.expires_after(linger);
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
    Discard();
  }

  void Discard() {
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(*scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
          self->discarded_ += n;
          if (ec || self->discarded_ > self->Limits().linger_bytes) return self->Close();
          self->Discard();
        });
  }

  std::shared_ptr<Server::Impl> server_;
  Stream stream_;
  std::string remote_;
  std::string peer_subject_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<bhttp::response<bhttp::empty_body>> res_;  // the answer's header
  std::string head_text_;  // its wire form, capacity kept across answers
  std::string body_;
  std::optional<Router::Match> match_;  // of the request being read
  std::string path_;                    // its decoded path, which match_ was found for
  bool body_pending_ = false;    // the body is still on the wire, unasked for
  bool over_cap_ = false;        // its announced length is over the route's cap
  // The route's early look at the body, until it has been asked.
  const std::function<bool(std::string_view)>* prefix_ok_ = nullptr;
  size_t prefix_bytes_ = 0;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool broken_ = false;          // the connection failed while the body was read
  uint64_t body_cap_ = 0;        // the route's cap on the request being read
  uint64_t body_room_ = 0;       // taken from the body budget for it
  beast::error_code body_ec_;    // how the loop's read of a pending body ended
  std::shared_ptr<Fiber> waiting_;  // the handler waiting for that read
  bool linger_ = false;
  size_t discarded_ = 0;
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  bool first_ = true;
  std::chrono::steady_clock::time_point arrival_;  // of the request's header
  std::atomic<uint64_t> requests_{0};              // dispatched to a handler thread
  std::optional<nta::Context> request_ctx_;        // under io_mu_: of the request in flight
  bool timed_ = false;      // the header is read through the stream's timer (or TLS)
  size_t header_bytes_ = 0;  // of the request being read
  HeaderBudget::Entry budget_entry_;
  std::atomic<bool> busy_{false};
  // Orders Close() on the I/O thread against a handler thread's use of the socket.
  std::mutex io_mu_;
  bool closed_ = false;           // under io_mu_
};

}  // namespace

void StartPlainSession(const std::shared_ptr<Server::Impl>& server, std::string remote, LoopSocket socket) {
  auto s = std::make_shared<Session<PlainStream>>(server, std::move(remote), std::move(socket));
  server->Register(s);
  asio::post(s->Executor(), [s] { s->Start(); });
}

void StartTLSSession(const std::shared_ptr<Server::Impl>& server, std::string remote, LoopSocket socket,
                     ssl::context& tls) {
  auto s = std::make_shared<Session<TLSStream>>(server, std::move(remote), std::move(socket), tls);
  server->Register(s);
  asio::post(s->Executor(), [s] { s->Start(); });
}

}  // namespace nta::http
