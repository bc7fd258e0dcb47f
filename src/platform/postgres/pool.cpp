// The pool, and the Conn and Tx handles it gives out.
#include "platform/postgres/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/postgres/link.h"
#include "platform/postgres/pipeline.h"
#include "platform/postgres/shares.h"
#include "platform/sync/futex_word.h"

namespace nta::postgres {

using detail::Clock;
using detail::ContextError;
using detail::DropNotice;
using detail::FirstLine;
using detail::Link;
using detail::milliseconds;
using detail::Run;
using detail::RunAll;
using detail::SendRollback;
using detail::Settle;
using detail::StillOpen;
using detail::WaitFor;

// A call waiting for a connection; served (under the pool's lock) with an idle one, or
// with leave to dial one. It sleeps on a word of its own (sync::WaitWord), not on a
// condition variable of the pool's lock: a waiter woken on a condition variable takes
// the lock back marked as contended, and letting it go then costs a wake-up call whether
// anyone waits or not. Shared with whoever serves it, who wakes it once the lock is
// released: by then the call may have stopped waiting, and the wake-up must not reach a
// waiter that is gone.
struct PoolWaiter {
  // Set to 1, then woken, by whoever serves the waiter, and by a pool that closes.
  std::atomic<uint32_t> woken{0};
  bool served = false;
  std::optional<Link> link;

  void Wake() {
    woken.store(1, std::memory_order_release);
    sync::WakeWord(woken);
  }
};
using WaiterPtr = std::shared_ptr<PoolWaiter>;
// The waiters served under the lock, woken after it: a waiter woken while the lock is
// held would only wake to wait again, for the lock.
using Served = std::vector<WaiterPtr>;
void Wake(const Served& served) {
  for (const auto& w : served) w->Wake();
}

struct Pool::Impl {
  explicit Impl(PoolOptions o) : options(std::move(o)), shares(options.max_conns) {}

  PoolOptions options;
  std::string database;

  mutable std::mutex mu;
  std::vector<Link> idle;
  size_t open = 0;
  bool closed = false;
  Shares<WaiterPtr> shares;

  bool Free() const { return !idle.empty() || open < options.max_conns; }

  // A free connection for a call that holds its share's count already: an idle one, else
  // leave to dial (nullopt, counted open).
  std::optional<Link> TakeFree() {
    if (idle.empty()) {
      ++open;
      return std::nullopt;
    }
    Link l = std::move(idle.back());
    idle.pop_back();
    return l;
  }

  // Hands what is free to the waiters, share after share, adding them to `served` to be
  // woken once the lock is released. Runs after every change that frees a connection or
  // lowers a share's count.
  void Serve(Served& served) {
    while (Free()) {
      auto w = shares.Next();
      if (!w) return;
      (*w)->link = TakeFree();
      (*w)->served = true;
      served.push_back(std::move(*w));
    }
  }

  // A connection, or the leave to dial one, that a call gives up without using.
  void Drop(std::string_view share) {
    Served served;
    {
      std::lock_guard g(mu);
      --open;
      shares.Give(share);
      Serve(served);
    }
    Wake(served);
  }

  Result<Link> Dial(const Context& ctx) {
    if (ctx.Done()) return Fail(ContextError(ctx, "failed to connect to PostgreSQL"));
    const auto until = ctx.Deadline() ? *ctx.Deadline() : Clock::now() + options.default_connect_timeout;
    auto failed = [&](std::string_view why) {
      std::string text = "failed to connect to PostgreSQL: " + FirstLine(why);
      return ctx.Done() ? Fail(ContextError(ctx, text)) : Fail(text);
    };
    Link l;
    l.pg = PQconnectStart(options.conninfo.c_str());
    if (!l.pg) return failed("out of memory");
    // Bounded: every step waits at most until the deadline.
    for (auto st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK; st = PQconnectPoll(l.pg)) {
      if (st == PGRES_POLLING_FAILED || PQstatus(l.pg) == CONNECTION_BAD) return failed(PQerrorMessage(l.pg));
      int w = WaitFor(l.pg, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, until);
      if (w == 0) return failed("timeout expired");
      if (w < 0) return failed(std::string("could not wait for the server: ") + std::strerror(errno));
    }
    PQsetNoticeProcessor(l.pg, DropNotice, nullptr);
    if (PQsetnonblocking(l.pg, 1) != 0) return failed(PQerrorMessage(l.pg));
    l.cancel = PQgetCancel(l.pg);
    return l;
  }

  // What a connection handle holds (null once released).
  static ConnImpl* Of(Conn& c) { return c.impl_.get(); }

  // Takes back a connection; one that is broken, discarded or late for a closed pool is
  // closed (outside the lock).
  void Give(Link l, bool discard, std::string_view share) {
    std::optional<Link> drop;
    Served served;
    {
      std::lock_guard g(mu);
      if (discard || closed || !l.Ok()) {
        --open;
        drop.emplace(std::move(l));
      } else {
        idle.push_back(std::move(l));
      }
      shares.Give(share);
      Serve(served);
    }
    Wake(served);
  }
};

Conn::Conn() = default;
Conn::~Conn() { Release(); }

Conn::Conn(std::unique_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

Conn::Conn(Conn&& other) noexcept : impl_(std::move(other.impl_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Conn::Release() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  impl->pool->Give(std::move(impl->link), impl->discard, impl->share);
}

void Conn::Discard() {
  if (impl_) impl_->discard = true;
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Params& params) {
  if (!impl_) return Fail("PostgreSQL: connection already released");
  return Run(*impl_, ctx, sql, params);
}

namespace {

// The first row of a query's result (ErrNoRows when it has none), and the number of rows
// a statement affected: shared by connections and transactions.
Result<Row> FirstRow(Result<Rows> rows) {
  NTA_TRY(rows);
  if (rows->rows.empty()) return Fail(ErrNoRows);
  return std::move(rows->rows.front());
}

Result<int64_t> Affected(Result<Rows> rows) {
  NTA_TRY(rows);
  return rows->affected;
}

}  // namespace

Result<Row> Conn::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  return FirstRow(Query(ctx, sql, params));
}

Result<int64_t> Conn::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  return Affected(Query(ctx, sql, params));
}

Tx::~Tx() {
  if (open_) (void)Rollback(Context::Background().WithTimeout(std::chrono::seconds(5)));
}

Tx::Tx(Tx&& other) noexcept
    : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)), failed_(other.failed_) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (open_) (void)Rollback(Context::Background().WithTimeout(std::chrono::seconds(5)));
    conn_ = std::move(other.conn_);
    open_ = std::exchange(other.open_, false);
    failed_ = other.failed_;
  }
  return *this;
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Params& params) {
  if (!open_) return Fail("tx is closed");
  auto r = conn_.Query(ctx, sql, params);
  if (!r) NoteFailure();
  return r;
}

void Tx::NoteFailure() {
  failed_ = true;
  if (ConnImpl* ci = Pool::Impl::Of(conn_); ci && ci->begin_failed) {
    // The transaction never started: there is nothing to roll back.
    open_ = false;
    conn_.Release();
  }
}

Result<Row> Tx::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  return FirstRow(Query(ctx, sql, params));
}

Result<int64_t> Tx::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  return Affected(Query(ctx, sql, params));
}

std::vector<Result<Rows>> Tx::QueryAll(const Context& ctx, const std::vector<Statement>& statements) {
  return Pipelined(ctx, statements, false);
}

std::vector<Result<Rows>> Tx::QueryAllThenRollback(const Context& ctx, const std::vector<Statement>& statements) {
  return Pipelined(ctx, statements, true);
}

std::vector<Result<Rows>> Tx::Pipelined(const Context& ctx, const std::vector<Statement>& statements,
                                        bool then_rollback) {
  if (statements.empty()) return {};
  ConnImpl* ci = open_ ? Pool::Impl::Of(conn_) : nullptr;
  if (!ci) return std::vector<Result<Rows>>(statements.size(), Fail("tx is closed"));
  auto results = RunAll(*ci, ctx, statements, then_rollback);
  bool rolled_back = false;
  if (then_rollback) {
    rolled_back = results.back().has_value();
    results.pop_back();
  }
  if (std::any_of(results.begin(), results.end(), [](const auto& r) { return !r; })) NoteFailure();
  if (rolled_back && open_) {
    // The server has ended the transaction: the connection goes back as it is.
    open_ = false;
    conn_.Release();
  }
  return results;
}

Status Tx::Commit(const Context& ctx) {
  if (!open_) return Fail("tx is closed");
  // After a failed statement the server has aborted the transaction and COMMIT would
  // quietly roll it back: never report that as success.
  if (failed_) {
    (void)Rollback(ctx);
    return Fail("commit unexpectedly resulted in rollback");
  }
  auto r = conn_.Exec(ctx, "COMMIT");
  open_ = false;
  if (!r) {
    conn_.Discard();
    conn_.Release();
    return Fail(r.error());
  }
  conn_.Release();
  return {};
}

Status Tx::Rollback(const Context& ctx) {
  if (!open_) return {};
  open_ = false;
  ConnImpl* ci = Pool::Impl::Of(conn_);
  Status st = ci ? SendRollback(*ci, ctx) : Fail("PostgreSQL: connection already released");
  if (!st) {
    // The session may still be inside the transaction: never hand it to someone else.
    conn_.Discard();
    conn_.Release();
    return st;
  }
  conn_.Release();
  return {};
}

Result<std::shared_ptr<Pool>> Pool::Open(const Context& ctx, PoolOptions options) {
  if (options.max_conns == 0) options.max_conns = std::max<size_t>(4, std::thread::hardware_concurrency());
  auto impl = std::make_shared<Impl>(std::move(options));
  auto first = impl->Dial(ctx);
  NTA_TRY(first);
  const char* db = PQdb(first->pg);
  impl->database = db ? db : "";
  impl->open = 1;
  impl->idle.push_back(std::move(*first));
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::~Pool() { Close(); }

const std::string& Pool::Database() const { return impl_->database; }
size_t Pool::MaxConns() const { return impl_->options.max_conns; }
size_t Pool::OpenConns() const {
  std::lock_guard g(impl_->mu);
  return impl_->open;
}

size_t Pool::ShareCap() const { return impl_->shares.Cap(); }
size_t Pool::ShareReserve() const { return impl_->shares.Reserve(); }
size_t Pool::HeldBy(std::string_view share) const {
  std::lock_guard g(impl_->mu);
  return impl_->shares.Held(share);
}

void Pool::Close() {
  std::vector<Link> drop;
  {
    std::lock_guard g(impl_->mu);
    impl_->closed = true;
    drop.swap(impl_->idle);
    impl_->open -= drop.size();
    impl_->shares.ForEachWaiter([](const WaiterPtr& w) { w->Wake(); });
  }
}

Result<Conn> Pool::Acquire(const Context& ctx) {
  const std::string share(ShareOf(ctx));
  auto conn = [&](Link l) {
    auto ci = std::make_unique<ConnImpl>();
    ci->pool = impl_;
    ci->share = share;
    ci->link = std::move(l);
    return Conn(std::move(ci));
  };
  // Bounded: every turn closes an idle connection for good, or returns.
  for (;;) {
    std::optional<Link> reuse;
    {
      std::unique_lock g(impl_->mu);
      if (impl_->closed) return Fail("closed pool");
      // Whoever waits while a connection is free may not take it (it would take the
      // reserve): a call that may takes it at once, ahead of none.
      if (impl_->Free() && impl_->shares.MayTake(share)) {
        impl_->shares.Take(share);
        reuse = impl_->TakeFree();
      } else {
        if (ctx.Done()) return Fail(ContextError(ctx, "waiting for a pooled connection"));
        auto w = std::make_shared<PoolWaiter>();
        impl_->shares.Wait(share, w);
        g.unlock();
        // Woken when served or when the pool closes; the context is looked at every 50 ms.
        while (w->woken.load(std::memory_order_acquire) == 0 && !ctx.Done()) {
          auto until = Clock::now() + milliseconds(50);
          if (auto d = ctx.Deadline(); d && *d < until) until = *d;
          sync::WaitWord(w->woken, 0, until);
        }
        // Served or not, it is told under the lock: a waiter served just as its context
        // ended takes the connection.
        g.lock();
        if (!w->served) {
          impl_->shares.Leave(share, w);
          if (impl_->closed) return Fail("closed pool");
          return Fail(ContextError(ctx, "waiting for a pooled connection"));
        }
        reuse = std::move(w->link);
      }
    }
    if (!reuse) break;
    // A finished context cannot wait for the answer: the first call reads it, or the
    // connection goes back with it still unread. Otherwise it is read first, and what
    // arrived after it tells whether the server is still there.
    bool fit = reuse->Ok() && (ctx.Done() || Settle(*reuse, ctx));
    if (fit && !reuse->rollback_unread) fit = StillOpen(*reuse);
    if (fit) return conn(std::move(*reuse));
    // Broken or closed by the server while idle, or its ROLLBACK failed: closed, and
    // another one taken in a new turn.
    reuse.reset();
    impl_->Drop(share);
  }
  auto c = impl_->Dial(ctx);
  if (!c) {
    impl_->Drop(share);
    return Fail(c.error());
  }
  return conn(std::move(*c));
}

Result<Tx> Pool::Begin(const Context& ctx) {
  auto conn = Acquire(ctx);
  NTA_TRY(conn);
  // BEGIN waits for the first statement, but a finished context fails the transaction
  // here, before it starts, so the caller learns of it at once.
  if (ctx.Done()) {
    conn->Discard();
    return Fail(ContextError(ctx, "timeout"));
  }
  // BEGIN goes with the first statement.
  conn->impl_->begin_unsent = true;
  return Tx(std::move(*conn));
}

}  // namespace nta::postgres
