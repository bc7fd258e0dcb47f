// Handing a request to its task once, and its answer: written from the task where the
// socket takes it at once, else from the I/O loop.
#include "platform/http/connection.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/task/core_tokens.h"
#include "platform/task/elastic_pool.h"

namespace nta::http {

namespace {
// Answers from this size on may wait in the kernel for their reader: their end is watched.
constexpr size_t kWatchDrainFrom = 64u << 10;
}  // namespace

template <typename Stream>
void Connection<Stream>::Dispatch() {
  if (!Enter(Phase::kRunning)) return;
  const RequestHead& head = codec_->Head();
  IncomingRequest in;
  in.method = std::string(head.method);
  // An absolute-form target is served as its path and query, its authority standing
  // for Host (the codec refused a target SplitTarget does not take).
  std::string authority;
  in.target = std::string(head.target);
  if (auto parts = SplitTarget(in.target); parts && !parts->authority.empty()) {
    authority.assign(parts->authority);
    std::string origin = parts->origin_form.starts_with('/') ? std::string(parts->origin_form)
                                                             : "/" + std::string(parts->origin_form);
    in.target = std::move(origin);
  }
  size_t q = in.target.find('?');
  in.raw_query = q == std::string::npos ? std::string() : in.target.substr(q + 1);
  // Decoded once, when the header named the route.
  in.path = std::move(x_->path);
  bool host_seen = false;
  codec_->ForEachField([&](std::string_view name, std::string_view value) {
    if (!authority.empty() && beast::iequals(name, "host")) {
      host_seen = true;
      in.headers.emplace(name, authority);
    } else {
      in.headers.emplace(name, value);
    }
  });
  if (!authority.empty() && !host_seen) in.headers.emplace("Host", authority);
  in.remote_address = remote_;
  in.tls = kTLS;
  if constexpr (kTLS) in.peer_subject = peer_subject_;
  in.version = static_cast<int>(head.version);
  // A tree parsed from the body takes room beside the bodies, at most a large body's share.
  in.body_budget = server_->body_budget;
  in.body_share = server_->body_share;
  in.charge_body_to = this->weak_from_this();
  in.max_parsed_bytes = std::min<uint64_t>(Limits().max_parsed_body_bytes,
                                           Limits().buffered_body_bytes / 8 * Limits().large_body_eighths);
  x_->shape = AnswerShape{head.version, head.is_head, head.keep_alive};
  const bool pending = x_->body_on_wire;
  ReleaseHeaderBytes();
  if (pending) {
    // Parked until its body is read: the header is kept once, in the request's fields,
    // and holds that in the body budget (the buffer its body is read into counts there once
    // the body is read). A finished header is no longer an unfinished one: shedding those
    // must never close requests being served.
    const size_t parked = head.bytes;
    codec_->DropFields();
    if (!ChargeParkedHead(parked)) {
      LOG_DEBUG("http: a parked request from {} was shed meanwhile; answering 503", remote_);
      return Unavailable();
    }
  }
  if (!pending) {
    in.body = std::move(codec_->Body());
    DropCodec();
    // Read whole: the buffer goes now (a pipelined request's bytes keep it), not once the
    // answer is out, so that connections between the two hold none; on a server holding few
    // connections a small one stays for the next request's read, as when idle.
    if (buffer_ && buffer_->size() == 0 && (Lean() || buffer_->capacity() > Limits().first_read_bytes)) buffer_.reset();
  }

  auto match = std::move(*x_->match);
  x_->match.reset();
  if (!pending && match.NonBlocking(in)) {
    RequestContext c(std::move(in), nta::Context::Background());
    server_->router->ServeMatch(c, std::move(match));
    return Write(std::move(c.Outgoing()));
  }
  // A route whose chain computes as soon as its checks pass is started once a core token
  // is free, holding it: one hand-off, where starting it to sleep for the token made two.
  // Not while its body is on the wire: its chain waits for that first.
  std::shared_ptr<task::CoreTokens> cores;
  if (auto* route_cores = match.Cores(); route_cores && !pending) cores = *route_cores;
  // The request's context: cancelled when the client goes away, and ended at the route's
  // deadline, counted from the header's arrival.
  // Its waits for the cores belong to its client's flow until its organization is known.
  nta::Context ctx =
      task::WithFlow(nta::Context::Background(), task::AddressFlow(remote_), server_->options.name).WithCancel();
  if (match.Deadline().count() > 0) ctx = ctx.WithDeadline(x_->arrival + match.Deadline());
  const uint64_t seq = ++requests_;
  {
    sync::MutexLock lock(io_mu_);
    request_ctx_ = ctx;
  }
  if (!pending) WatchPeer(seq);
  // The tracked executor keeps the I/O loop alive while the handler runs on the pool.
  auto io = asio::prefer(stream_.get_executor(), asio::execution::outstanding_work.tracked);
  // `gave_up`: the request waited for a core token until its context ended; its chain runs
  // (without one) and answers that, as when it waited for the token inside its handler.
  auto run = [self = this->shared_from_this(), io, in = std::move(in), match = std::move(match), pending,
              ctx](bool gave_up = false) mutable {
    RequestContext c(std::move(in), ctx);
    if (ctx.Done() && !gave_up) {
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
  if (cores) {
    // Shared by the closures it passes through, never copied: it holds the body.
    auto job = std::make_shared<decltype(run)>(std::move(run));
    const auto admitted = cores->Admit(ctx, [self = this->shared_from_this(), job](task::CoreTokens::Grant grant) {
      const bool gave_up = !grant.granted();
      auto held = std::make_shared<task::CoreTokens::Grant>(std::move(grant));
      const bool posted = self->server_->tasks->Post([job, held, gave_up] {
        task::CoreTokens::Held hold(std::move(*held));
        (*job)(gave_up);
      });
      if (posted) return self->server_->no_thread.Clear();
      // Run by the thread that freed the token, or by the loop.
      if (self->stream_.get_executor().running_in_this_thread()) return self->Overloaded();
      asio::post(self->stream_.get_executor(), [self] { self->Overloaded(); });
    });
    if (admitted == task::CoreTokens::Admitted::kRefused) return FlowQueueFull();
    // A deadline ends the wait on time, not when tokens next move.
    if (admitted == task::CoreTokens::Admitted::kQueued) {
      if (auto deadline = ctx.Deadline()) {
        auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), *deadline);
        timer->async_wait([timer, cores](beast::error_code) { cores->Sweep(); });
      }
    }
    return;
  }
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
  Overloaded();
}

// No thread could be had for the request (the system refused one, or the server is
// stopping): 503, and the connection ends after it.
template <typename Stream>
void Connection<Stream>::Overloaded() {
  server_->no_thread.Hit(remote_);
  Unavailable();
}

// 503 with Retry-After, and the connection ends after it.
template <typename Stream>
void Connection<Stream>::Unavailable() {
  {
    sync::MutexLock lock(io_mu_);
    request_ctx_.reset();
  }
  ++requests_;  // ends the watch on the client
  x_->shape.keep_alive = false;
  OutgoingResponse out;
  out.status = 503;
  out.headers.emplace("Retry-After", kRetryAfterSeconds);
  out.body = "503 Service Unavailable";
  Write(std::move(out));
}

template <typename Stream>
void Connection<Stream>::FlowQueueFull() {
  {
    sync::MutexLock lock(io_mu_);
    request_ctx_.reset();
  }
  ++requests_;  // ends the watch on the client
  OutgoingResponse out;
  out.status = 503;
  out.headers.emplace("Retry-After", kRetryAfterSeconds);
  out.body = "503 Service Unavailable";
  Write(std::move(out));
}

// On the I/O thread, while request `seq` runs with its body read: the client closing
// (or resetting) the connection cancels the request's context. Bytes of a pipelined
// request end the watch; they are left for the next read.
template <typename Stream>
void Connection<Stream>::WatchPeer(uint64_t seq) {
  Socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), seq](beast::error_code ec) {
    if (ec || self->requests_ != seq) return;
    {
      // Answered already: what came is the next request's, for its read (no look needed).
      sync::MutexLock lock(self->io_mu_);
      if (!self->request_ctx_) return;
    }
    char c;
    int fd = self->Socket().native_handle();
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->WatchPeer(seq);
    // A request still waiting for a core token is answered (unseen) when it comes first in line.
    sync::MutexLock lock(self->io_mu_);
    if (self->requests_ == seq && self->request_ctx_) self->request_ctx_->Cancel();
  });
}

// On the loop (or from the task through AnswerHere): the answer to the request.
template <typename Stream>
void Connection<Stream>::Write(OutgoingResponse out) {
  if (phase_.load() == Phase::kFailed) return Close();
  if (x_->body_on_wire) return AnswerWithoutBody(std::move(out));
  if (!Enter(Phase::kWriting)) return;
  PrepareAnswer(std::move(out));
  if constexpr (kTLS) {
    WriteRest();
  } else {
    // Sent at once where the socket takes it: no write operation and completion to run.
    Send([](auto then) { then(); }, true);
  }
}

// On the handler thread that ran the chain: nothing else reads or writes the connection
// until it answers, so the answer is written from here and the next request's read armed
// from here, instead of handing both to the I/O thread (a wake-up, and its epoll_ctl, per
// request). Only what the socket takes at once is written here, so that a peer slow to
// read never holds a handler thread: the rest goes out from the I/O thread.
template <typename Stream>
template <typename IO>
void Connection<Stream>::AnswerHere(OutgoingResponse out, const IO& io) {
  if constexpr (!kTLS) {
    if (phase_.load() == Phase::kRunning && !x_->body_on_wire) {
      if (!Enter(Phase::kWriting)) return;
      PrepareAnswer(std::move(out));
      return Send([&io](auto then) { asio::post(io, std::move(then)); });
    }
  }
  asio::post(io, [self = this->shared_from_this(), out = std::move(out)]() mutable { self->Write(std::move(out)); });
}

// Sends the prepared answer with one non-blocking sendmsg; what must follow on the I/O
// thread (the rest, the close, the time-outs' timers) is given to `on_loop`. On the loop,
// `queue_read` queues the next read behind the handlers already ready there: the peer's
// next request has then mostly arrived when it is read, where a read armed at once finds
// nothing and costs a system call more.
template <typename Stream>
template <typename OnLoop>
void Connection<Stream>::Send(OnLoop on_loop, bool queue_read) {
  auto self = this->shared_from_this();
  sync::MutexLock lock(io_mu_);
  if (phase_.load() == Phase::kClosed) return;
  const size_t before = x_->writer.Sent();
  const auto sent = x_->writer.SendNow(Socket().native_handle());
  answer_out_.fetch_add(x_->writer.Sent() - before, std::memory_order_relaxed);
  if (sent == AnswerWriter::SendResult::kFailed) {
    lock.Unlock();
    return on_loop([self] { self->Finish(); });
  }
  if (sent == AnswerWriter::SendResult::kPart) {
    lock.Unlock();
    return on_loop([self] { self->WriteRest(); });
  }
  // The kernel may hold much of a large answer still: the loop watches it go.
  if (x_->writer.Sent() >= kWatchDrainFrom && x_->shape.keep_alive)
    asio::post(stream_.get_executor(), [self] { self->WatchDrain(); });
  // Closing, and dropping the rest of a body the answer did not need, are left to the I/O thread.
  if (!x_->shape.keep_alive || x_->drain_left > 0) {
    lock.Unlock();
    return on_loop([self] { self->AfterWrite({}); });
  }
  if (server_->stopping) return CloseLocked();
  if (queue_read) {
    lock.Unlock();
    return asio::post(stream_.get_executor(), [self] { self->ReadHeader(); });
  }
  ArmRead(false);
}

// Writes what is left of the prepared answer, on the loop, as fast as the peer reads it:
// meanwhile the answer counts against the budget of answers waiting for their readers,
// each write that makes progress puts it behind the others there, and one that makes none
// for the write idle time ends the connection.
template <typename Stream>
void Connection<Stream>::WriteRest() {
  writing_rest_ = true;
  if (!HoldAnswer(static_cast<size_t>(std::max(0, KernelQueued())))) return;
  if (!drain_) WatchDrain();
  if (Limits().write_idle_timeout.count() > 0) ExpireAfter(Limits().write_idle_timeout);
  stream_.async_write_some(x_->writer.Unsent().parts, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    self->x_->writer.Advance(n);
    self->answer_out_.fetch_add(n, std::memory_order_relaxed);
    if (!ec && self->x_->writer.Left() > 0) return self->WriteRest();
    self->AfterWrite(ec);
  });
}

// On the loop: the waiting answer of this connection holds its bytes in the budget, and
// sheds the connections whose answers have waited longest without progress. False when
// this connection was shed itself meanwhile, and is closed.
// What it holds is the answer not yet written and what the kernel holds of it, `queued`.
template <typename Stream>
bool Connection<Stream>::HoldAnswer(size_t queued) {
  AnswerEntry();
  Ledger::Sheds shed;
  server_->answer_budget->Hold(*answer_entry_, (writing_rest_ ? x_->writer.HeldBytes() : 0) + queued, shed);
  if (CloseShedAnswers(shed)) {
    // What the kernel holds for it goes too.
    ::linger reset{1, 0};
    ::setsockopt(Socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
    return false;
  }
  return true;
}

template <typename Stream>
void Connection<Stream>::AnswerEntry() {
  if (answer_entry_) return;
  answer_entry_ = std::make_unique<AnswerBudget::Entry>();
  answer_entry_->owner = this->weak_from_this();
  answer_entry_->share = server_->answer_share;
  answer_entry_->flow = server_->answer_budget->JoinFlow(task::AddressFlow(remote_));
}

// Closes the connections whose answers were shed for another's room; true when this one
// is among them.
template <typename Stream>
bool Connection<Stream>::CloseShedAnswers(Ledger::Sheds& shed) {
  bool self_shed = false;
  for (auto& victim : shed) {
    LOG_DEBUG("http: answers waiting for their readers over their budget; closing one, to {}", victim->Remote());
    if (victim.get() == this) {
      self_shed = true;
    } else if (victim->Executor() == Executor()) {
      victim->Close();
    } else {
      asio::post(victim->Executor(), [victim] { victim->Close(); });
    }
  }
  return self_shed;
}

// Room for an answer of `bytes` not yet begun, in the flow `flow` (empty: the client's
// address); false when there is none. Answers of flows beyond their share may be shed for it.
template <typename Stream>
bool Connection<Stream>::ReserveAnswer(size_t bytes, const std::string& flow) {
  AnswerEntry();
  auto& budget = *server_->answer_budget;
  if (!flow.empty()) budget.ChargeTo(*answer_entry_, budget.JoinFlow(flow));
  Ledger::Sheds shed;
  const bool got = budget.Reserve(*answer_entry_, bytes, shed);
  CloseShedAnswers(shed);
  return got;
}

// Bytes the kernel holds of what was written (not yet acknowledged by the peer); -1 when it
// cannot say.
template <typename Stream>
int Connection<Stream>::KernelQueued() {
  int queued = 0;
  if (::ioctl(Socket().native_handle(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// The answer's room in the budget goes back; after a burst of held answers the allocator
// is asked to give what they held back to the system.
template <typename Stream>
void Connection<Stream>::ReleaseAnswer() {
  if (!answer_entry_ || !answer_entry_->held.load(std::memory_order_acquire)) return;
  if (server_->answer_budget->Release(*answer_entry_)) server_->TrimSoon();
}

template <typename Stream>
void Connection<Stream>::AfterWrite(beast::error_code ec) {
  writing_rest_ = false;
  if (ec || !x_->shape.keep_alive) {
    // Nothing more goes out: what the answer held goes now, not when the connection ends,
    // and after a failed write what the kernel still holds for the peer goes with it.
    if (ec) {
      ::linger reset{1, 0};
      ::setsockopt(Socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    x_->writer.Recycle();
    ReleaseAnswer();
    // What the kernel still holds of a large answer is counted and its reader judged until
    // it is sent: closed now, it would stay in the kernel, counted nowhere.
    if (!ec && KernelQueued() >= static_cast<int>(kWatchDrainFrom) && Limits().write_idle_timeout.count() > 0) {
      finish_after_drain_ = true;
      return WatchDrain();
    }
    return Finish();
  }
  const bool waited = x_->writer.Sent() >= kWatchDrainFrom;
  ReleaseAnswer();
  if (waited) WatchDrain();
  ReadHeader();
}

// On the loop, while an answer waits for its reader and after a large one has left the
// process: the kernel sends what it holds of it as the peer reads, and what it holds counts
// in the answer budget. A reader that acknowledges nothing for the write idle time, or less
// than the minimum rate on average from the wait's start (after the grace), ends the
// connection, reset, so that what the kernel holds for it goes too. Any progress counts:
// a reader reading its own receive buffer moves the kernel's queue only now and then.
// Looked at a few times a second until the kernel holds nothing.
template <typename Stream>
void Connection<Stream>::WatchDrain() {
  const auto idle = Limits().write_idle_timeout;
  const uint64_t rate = Limits().min_answer_rate;
  const bool writing = writing_rest_;
  const int queued = phase_.load() == Phase::kClosed ? -1 : KernelQueued();
  if ((idle.count() <= 0 && rate == 0) || queued < 0 || (queued == 0 && !writing)) {
    drain_.reset();
    if (!writing) ReleaseAnswer();
    if (finish_after_drain_ && phase_.load() != Phase::kClosed) {
      finish_after_drain_ = false;
      Finish();
    }
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const uint64_t out = answer_out_.load(std::memory_order_relaxed);
  const uint64_t delivered = out - std::min<uint64_t>(out, static_cast<uint64_t>(queued));
  auto reset = [&](std::string_view why) {
    LOG_DEBUG("http: answer to {} {}; closing", remote_, why);
    ::linger reset{1, 0};
    ::setsockopt(Socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    drain_.reset();
    Close();
  };
  if (!drain_) {
    drain_ = std::make_unique<DrainWatch>(stream_.get_executor());
    drain_->start = drain_->since = now;
    drain_->start_delivered = drain_->delivered = delivered;
  } else if (delivered > drain_->delivered) {
    if (answer_entry_) server_->answer_budget->Progress(*answer_entry_, static_cast<size_t>(delivered - drain_->delivered));
    drain_->since = now;
    drain_->delivered = delivered;
  } else if (idle.count() > 0 && now - drain_->since >= idle) {
    return reset(fmt::format("took nothing for {} ms", idle.count()));
  }
  const double secs = std::chrono::duration<double>(now - drain_->start).count();
  if (rate > 0 && now - drain_->start >= Limits().min_rate_grace &&
      static_cast<double>(drain_->delivered - drain_->start_delivered) < static_cast<double>(rate) * secs) {
    return reset("was read slower than the minimum rate");
  }
  // What the kernel holds counts with the answer; shed, the connection has closed itself.
  if (!HoldAnswer(static_cast<size_t>(queued))) {
    drain_.reset();
    return;
  }
  if (drain_->armed) return;
  drain_->armed = true;
  const auto every = idle.count() > 0 ? idle / 8 : std::chrono::milliseconds(1000);
  drain_->timer.expires_after(
      std::clamp<std::chrono::milliseconds>(every, std::chrono::milliseconds(10), std::chrono::milliseconds(500)));
  drain_->timer.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !self->drain_) return;
    self->drain_->armed = false;
    self->WatchDrain();
  });
}

// The answer's wire form; the connection stays open after it while the request's
// keep-alive holds and the server is not stopping.
template <typename Stream>
void Connection<Stream>::PrepareAnswer(OutgoingResponse out) {
  DropCodec();
  GiveBodyRoom();
  const bool large = out.body.size() >= kWatchDrainFrom;
  std::string flow;
  {
    // The request is done: its context goes with it, not kept while the connection idles.
    sync::MutexLock lock(io_mu_);
    if (large && request_ctx_) flow = task::FlowOf(*request_ctx_);
    request_ctx_.reset();
  }
  // A large answer may wait for its reader: it takes its room before its first byte goes,
  // and is refused where there is none, rather than begun and cut.
  if (large && !ReserveAnswer(out.body.size(), flow)) {
    LOG_DEBUG("http: answers waiting for their readers are over their budget; refusing one of {} bytes to {}",
              out.body.size(), remote_);
    out = OutgoingResponse{};
    out.status = 503;
    out.headers.emplace("Retry-After", kRetryAfterSeconds);
    out.headers.emplace("Content-Type", "application/json");
    out.body = R"({"message":"the answers waiting for their readers are over their budget - please retry later"})";
  }
  x_->shape.keep_alive = x_->shape.keep_alive && !server_->stopping;
  x_->writer.Prepare(std::move(out), x_->shape, Limits().max_field_bytes);
}

void StartPlainSession(const std::shared_ptr<Server::Impl>& server, std::string remote, LoopSocket socket) {
  auto s = std::make_shared<Connection<PlainStream>>(server, std::move(remote), std::move(socket));
  server->Register(s);
  asio::post(s->Executor(), [s] { s->Start(); });
}

void StartTLSSession(const std::shared_ptr<Server::Impl>& server, std::string remote, LoopSocket socket,
                     ssl::context& tls) {
  auto s = std::make_shared<Connection<TLSStream>>(server, std::move(remote), std::move(socket), tls);
  server->Register(s);
  asio::post(s->Executor(), [s] { s->Start(); });
}

}  // namespace nta::http
