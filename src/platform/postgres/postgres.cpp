#include "platform/postgres/postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "platform/log/log.h"
#include "platform/postgres/shares.h"

namespace nta::postgres {

const Error ErrNoRows = Error::Sentinel("no rows in result set");

namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;

std::mutex& CodesMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// One shared error value per SQLSTATE, so a code survives any wrapping.
std::map<std::string, Error, std::less<>>& Codes() {
  static auto* codes = new std::map<std::string, Error, std::less<>>;
  return *codes;
}

Error CodeSentinel(std::string_view code) {
  std::lock_guard g(CodesMutex());
  auto& codes = Codes();
  auto it = codes.find(code);
  if (it == codes.end()) it = codes.emplace(std::string(code), Error::Sentinel("SQLSTATE " + std::string(code))).first;
  return it->second;
}

std::optional<std::string> CodeOf(const Error& e) {
  std::lock_guard g(CodesMutex());
  for (const auto& [code, sentinel] : Codes())
    if (e == sentinel) return code;
  return std::nullopt;
}

// libpq messages: "ERROR:  text\nDETAIL: ..." -> "text".
std::string FirstLine(std::string_view what) {
  auto nl = what.find('\n');
  if (nl != std::string_view::npos) what = what.substr(0, nl);
  for (std::string_view prefix : {"ERROR:", "FATAL:"}) {
    if (what.starts_with(prefix)) {
      what.remove_prefix(prefix.size());
      break;
    }
  }
  while (!what.empty() && (what.front() == ' ')) what.remove_prefix(1);
  while (!what.empty() && (what.back() == ' ' || what.back() == '\r')) what.remove_suffix(1);
  return std::string(what);
}

Error ContextError(const Context& ctx, std::string_view what) {
  Error cause = ctx.Err() ? ErrDeadlineExceeded : ctx.Err().error();
  return Wrap(cause, "{}", what);
}

}  // namespace

std::optional<std::string> SQLState(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause())
    if (auto code = CodeOf(*e)) return code;
  return std::nullopt;
}

bool IsServerError(const Error& err) { return SQLState(err).has_value(); }

namespace {
const std::string kShareKey = "postgres-pool-share";
}  // namespace

Context WithShare(const Context& ctx, std::string share) { return ctx.WithValue(kShareKey, std::move(share)); }

std::string_view ShareOf(const Context& ctx) {
  const auto* share = ctx.ValueAs<std::string>(kShareKey);
  return share ? std::string_view(*share) : std::string_view();
}

Error ServerError(std::string_view message, std::string_view sqlstate) {
  return Error(fmt::format("ERROR: {} (SQLSTATE {})", message, sqlstate), CodeSentinel(sqlstate));
}

// ---- rows ----

Status Row::Convert(size_t i, std::string* out) const {
  if (!values_[i]) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into text", i));
  *out = *values_[i];
  return {};
}

Status Row::Convert(size_t i, int64_t* out) const {
  if (!values_[i]) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into an integer", i));
  const std::string& s = *values_[i];
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec != std::errc() || p != s.data() + s.size())
    return Fail(fmt::format("can't scan into dest[{}]: {:?} is not an integer", i, s));
  return {};
}

Status Row::Convert(size_t i, int32_t* out) const {
  int64_t v = 0;
  if (auto st = Convert(i, &v); !st) return st;
  if (v < INT32_MIN || v > INT32_MAX) return Fail(fmt::format("can't scan into dest[{}]: {} is out of range", i, v));
  *out = static_cast<int32_t>(v);
  return {};
}

Status Row::Convert(size_t i, bool* out) const {
  if (!values_[i]) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into a boolean", i));
  const std::string& s = *values_[i];
  if (s == "t" || s == "true") {
    *out = true;
  } else if (s == "f" || s == "false") {
    *out = false;
  } else {
    return Fail(fmt::format("can't scan into dest[{}]: {:?} is not a boolean", i, s));
  }
  return {};
}

Status Row::Convert(size_t i, double* out) const {
  if (!values_[i]) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into a number", i));
  const std::string& s = *values_[i];
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return Fail(fmt::format("can't scan into dest[{}]: {:?} is not a number", i, s));
  return {};
}

// ---- connections ----

// One libpq connection, non-blocking, with what cancels its statements.
struct Link {
  PGconn* pg = nullptr;
  PGcancel* cancel = nullptr;
  // A ROLLBACK was sent when its transaction was given back; its answer is read before
  // the connection is used again.
  bool rollback_unread = false;

  Link() = default;
  Link(Link&& o) noexcept
      : pg(std::exchange(o.pg, nullptr)),
        cancel(std::exchange(o.cancel, nullptr)),
        rollback_unread(std::exchange(o.rollback_unread, false)) {}
  Link& operator=(Link&& o) noexcept {
    if (this != &o) {
      Close();
      pg = std::exchange(o.pg, nullptr);
      cancel = std::exchange(o.cancel, nullptr);
      rollback_unread = std::exchange(o.rollback_unread, false);
    }
    return *this;
  }
  ~Link() { Close(); }

  bool Ok() const { return pg && PQstatus(pg) == CONNECTION_OK; }

 private:
  void Close() {
    if (cancel) PQfreeCancel(std::exchange(cancel, nullptr));
    if (pg) PQfinish(std::exchange(pg, nullptr));
  }
};

namespace {

// How long the cancellation of a statement past its deadline, and then its answer, are
// awaited before the connection is given up: a server that is there answers in
// milliseconds, and the caller's answer waits this much past its deadline at most.
constexpr milliseconds kCancelGrace{500};

// The first members of libpq's cancel handle, laid out so since 9.x: the server's address
// and the backend's key. libpq's own PQcancel connects and waits for the server without
// any bound, which holds the caller forever when the server is silent.
struct CancelKey {
  struct {
    sockaddr_storage addr;
    socklen_t addr_len;
  } raddr;
  int be_pid;
  int be_key;
};

// The cancel handle's key, when its layout is the one known: it names the backend of
// the connection.
const CancelKey* KeyOf(const Link& l) {
  const auto* key = reinterpret_cast<const CancelKey*>(l.cancel);
  if (!key || key->be_pid != PQbackendPID(l.pg) || key->raddr.addr_len > sizeof key->raddr.addr) return nullptr;
  return key;
}

// Sends the cancel request of the backend behind `key` and waits for the server to take
// it, until `until` at most. False when it could not be sent in time.
bool SendCancel(const CancelKey* key, Clock::time_point until) {
  int fd = ::socket(key->raddr.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto wait = [&](short events) {
    pollfd p{fd, events, 0};
    for (;;) {
      auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&key->raddr.addr), key->raddr.addr_len) != 0) {
    if (errno != EINPROGRESS || !wait(POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Length, the cancel request code (1234 << 16 | 5678), the backend's pid and key.
  const uint32_t packet[4] = {htonl(16), htonl(80877102), htonl(static_cast<uint32_t>(key->be_pid)),
                              htonl(static_cast<uint32_t>(key->be_key))};
  if (::send(fd, packet, sizeof packet, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof packet)) return false;
  // The server closes the connection once it has acted on the request.
  char byte;
  return wait(POLLIN) && ::recv(fd, &byte, 1, 0) >= 0;
}

struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;

// Waits until the socket is ready for `events`, or `until` has passed (never without
// one): 1 when ready, 0 when the time has passed, -1 when the wait failed.
int WaitFor(PGconn* pg, short events, std::optional<Clock::time_point> until) {
  pollfd p{PQsocket(pg), events, 0};
  if (p.fd < 0) return -1;
  for (;;) {
    int timeout = -1;
    if (until) {
      auto left = *until - Clock::now();
      timeout = left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::min<int64_t>(std::chrono::ceil<milliseconds>(left).count(), INT_MAX));
    }
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return 1;
    if (r == 0) {
      if (!until || Clock::now() >= *until) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

// How often a statement's wait looks whether its context was cancelled (a client gone).
constexpr milliseconds kCancelCheck{50};

// The I/O of one call on a connection, bounded by the call's deadline: a statement still
// running when it passes, or when `ctx` is cancelled, is cancelled on the server, and its
// answer awaited kCancelGrace longer before the connection is given up.
class Exchange {
 public:
  Exchange(Link& link, std::optional<Clock::time_point> until, bool cancel_at_deadline, const Context* ctx = nullptr)
      : link_(link), until_(until), cancel_at_deadline_(cancel_at_deadline), ctx_(ctx) {}

  // Sends what libpq holds for the server. False when the connection failed or the
  // deadline passed first.
  bool Flush() {
    // Bounded: every turn sends something, reads something, or ends at the deadline.
    for (;;) {
      int r = PQflush(link_.pg);
      if (r == 0) return true;
      if (r < 0) return Broke();
      int w = WaitFor(link_.pg, POLLIN | POLLOUT, until_);
      if (w == 0) {
        // Half a message may be out: the session cannot be used again.
        timed_out_ = true;
        return Broke();
      }
      if (w < 0 || !PQconsumeInput(link_.pg)) return Broke();
    }
  }

  // Reads what has arrived without waiting: for an answer that is likely in already,
  // one read instead of a wait and a read.
  bool ReadArrived() {
    if (PQconsumeInput(link_.pg)) return true;
    return Broke();
  }

  // The next result of the command being answered; null at the end of its results, and
  // null with Failed() when the connection failed or the answer did not come in time.
  ResultPtr Next() {
    while (PQisBusy(link_.pg)) {
      int w = WaitSlice();
      if (w == 0) {
        if (cancel_at_deadline_ && !cancelled_) {
          until_ = Clock::now() + kCancelGrace;
          Cancel();
          continue;
        }
        timed_out_ = true;
        Broke();
        return nullptr;
      }
      if (w < 0 || !PQconsumeInput(link_.pg)) {
        Broke();
        return nullptr;
      }
    }
    return ResultPtr(PQgetResult(link_.pg));
  }

  // Reads the results of the current command up to its end, keeping the one that tells
  // its outcome: the first error, else the last result.
  ResultPtr Outcome() {
    ResultPtr kept;
    while (auto r = Next()) {
      auto st = PQresultStatus(r.get());
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
        // No call here copies: the session is in a state nothing here can end.
        unexpected_ = true;
        Broke();
        return nullptr;
      }
      if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) kept = std::move(r);
    }
    return kept;
  }

  bool Failed() const { return failed_; }
  bool TimedOut() const { return timed_out_; }
  bool Cancelled() const { return cancelled_; }
  bool Unexpected() const { return unexpected_; }

 private:
  bool Broke() {
    failed_ = true;
    return false;
  }

  // WaitFor up to the deadline, in slices while a cancellable context is watched; a
  // cancelled context counts as the deadline passed.
  int WaitSlice() {
    if (!ctx_ || !cancel_at_deadline_ || cancelled_) return WaitFor(link_.pg, POLLIN, until_);
    for (;;) {
      auto slice = Clock::now() + kCancelCheck;
      bool last = until_ && *until_ <= slice;
      int w = WaitFor(link_.pg, POLLIN, last ? until_ : std::optional<Clock::time_point>(slice));
      if (w != 0 || last || ctx_->Done()) return w;
    }
  }

  void Cancel() {
    cancelled_ = true;
    if (const CancelKey* key = KeyOf(link_)) {
      if (!SendCancel(key, *until_))
        LOG_WARN("Could not cancel a PostgreSQL statement past its deadline: the server did not take the request "
                 "within {} ms", kCancelGrace.count());
      return;
    }
    // A libpq whose handle is laid out otherwise: its own cancel, unbounded.
    char err[256] = "no cancel handle";
    if (!link_.cancel || !PQcancel(link_.cancel, err, sizeof err))
      LOG_WARN("Could not cancel a PostgreSQL statement past its deadline: {}", FirstLine(err));
  }

  Link& link_;
  std::optional<Clock::time_point> until_;
  bool cancel_at_deadline_;
  const Context* ctx_;
  bool failed_ = false;
  bool timed_out_ = false;
  bool cancelled_ = false;
  bool unexpected_ = false;
};

// Notices and warnings of the server ("there is no transaction in progress") are not
// errors of the call: they are dropped.
void DropNotice(void*, const char*) {}

}  // namespace

// ---- pool ----

// A call waiting for a connection; served (under the pool's lock) with an idle one, or
// with leave to dial one.
struct PoolWaiter {
  std::condition_variable cv;
  bool served = false;
  std::optional<Link> link;
};

struct Pool::Impl {
  explicit Impl(PoolOptions o) : options(std::move(o)), shares(options.max_conns) {}

  PoolOptions options;
  std::string database;

  mutable std::mutex mu;
  std::vector<Link> idle;
  size_t open = 0;
  bool closed = false;
  Shares<PoolWaiter*> shares;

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

  // Hands what is free to the waiters, share after share. Runs after every change that
  // frees a connection or lowers a share's count.
  void Serve() {
    while (Free()) {
      auto w = shares.Next();
      if (!w) return;
      (*w)->link = TakeFree();
      (*w)->served = true;
      (*w)->cv.notify_one();
    }
  }

  // A connection, or the leave to dial one, that a call gives up without using.
  void Drop(std::string_view share) {
    std::lock_guard g(mu);
    --open;
    shares.Give(share);
    Serve();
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
    std::lock_guard g(mu);
    if (discard || closed || !l.Ok()) {
      --open;
      drop.emplace(std::move(l));
    } else {
      idle.push_back(std::move(l));
    }
    shares.Give(share);
    Serve();
  }
};

struct ConnImpl {
  std::shared_ptr<Pool::Impl> pool;
  // The share the connection counts against.
  std::string share;
  Link link;
  bool discard = false;
  // A transaction's BEGIN not sent yet: it goes with the first statement.
  bool begin_unsent = false;
  // BEGIN failed: the transaction never started.
  bool begin_failed = false;
};

namespace {

// The rows of a statement's result, copied out.
Rows CopyRows(const PGresult* r) {
  Rows out;
  const int ncols = PQnfields(r);
  const int nrows = PQntuples(r);
  out.columns.reserve(ncols);
  for (int c = 0; c < ncols; ++c) out.columns.emplace_back(PQfname(r, c));
  out.rows.reserve(nrows);
  for (int i = 0; i < nrows; ++i) {
    std::vector<std::optional<std::string>> values;
    values.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(r, i, c))
        values.emplace_back(std::nullopt);
      else
        values.emplace_back(std::in_place, PQgetvalue(r, i, c), static_cast<size_t>(PQgetlength(r, i, c)));
    }
    out.rows.emplace_back(std::move(values));
  }
  const char* n = PQcmdTuples(const_cast<PGresult*>(r));
  out.affected = *n ? std::strtoll(n, nullptr, 10) : 0;
  return out;
}

// The failure of a call whose connection failed: lost, or past its deadline. Either way
// the session cannot be used again.
std::unexpected<Error> Broken(ConnImpl& ci, const Context& ctx, const Exchange& x) {
  ci.discard = true;
  if (x.TimedOut()) return Fail(ContextError(ctx, "timeout"));
  if (x.Unexpected()) return Fail("PostgreSQL: unexpected COPY result");
  std::string why = FirstLine(PQerrorMessage(ci.link.pg));
  if (ctx.Done()) return Fail(ContextError(ctx, "connection lost: " + why));
  return Fail("PostgreSQL connection lost: " + why);
}

// The outcome of one statement from its result.
Result<Rows> Outcome(ConnImpl& ci, const Context& ctx, const Exchange& x, const PGresult* r) {
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return CopyRows(r);
    case PGRES_FATAL_ERROR: {
      const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      if (x.Cancelled() || (code && code == kQueryCanceled && ctx.Done())) return Fail(ContextError(ctx, "timeout"));
      std::string message = FirstLine(PQresultErrorMessage(r));
      if (!code || !*code) {
        // An error of libpq's own: the state of the session is unknown, do not reuse it.
        ci.discard = true;
        return Fail("PostgreSQL: " + message);
      }
      return Fail(ServerError(message, code));
    }
    default:
      ci.discard = true;
      return Fail(std::string("PostgreSQL: unexpected result: ") + PQresStatus(PQresultStatus(r)));
  }
}

// Reads the answer of a ROLLBACK sent when the connection was last given back. False
// when the connection is not fit for another user.
bool Settle(Link& l, const Context& ctx) {
  if (!l.rollback_unread) return true;
  l.rollback_unread = false;
  Exchange x(l, ctx.Deadline(), false);
  // The answer was sent back while the connection sat idle: usually it is here already.
  if (!x.ReadArrived()) return false;
  bool ok = true;
  while (auto r = x.Next())
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) ok = false;
  return ok && !x.Failed() && l.Ok();
}

// False when the server has closed an idle connection (it restarted, or ended the
// session): its last message and end of stream wait on the socket. Read without waiting,
// so that a pool whose server came back hands out a fresh connection, not a dead one.
// An idle connection that is fine has nothing to read, or a notice; bounded: each turn
// reads something.
bool StillOpen(Link& l) {
  for (int turn = 0; turn < 8; ++turn) {
    pollfd p{PQsocket(l.pg), POLLIN, 0};
    if (p.fd < 0) return false;
    int r = ::poll(&p, 1, 0);
    if (r == 0) return true;
    if (r < 0) return errno == EINTR;
    if (!PQconsumeInput(l.pg) || !l.Ok()) return false;
  }
  return l.Ok();
}

// A statement's text and parameters as libpq takes them. Parameters go as text, each
// with its format given (0), as they always have.
struct Args {
  Args(std::string_view sql, const Params& params) : sql(sql) {
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    formats.assign(params.size(), 0);
  }
  int Count() const { return static_cast<int>(values.size()); }
  std::string sql;
  std::vector<const char*> values;
  std::vector<int> formats;
};

// Reads the answer of a ROLLBACK left unread before the connection's next call; false
// (the connection discarded, `failure` set) when the connection is not fit for it.
bool Settled(ConnImpl& ci, const Context& ctx, std::optional<Error>& failure) {
  if (!ci.link.rollback_unread || Settle(ci.link, ctx)) return true;
  ci.discard = true;
  failure = ctx.Done() ? ContextError(ctx, "timeout")
                       : Error("PostgreSQL connection lost: " + FirstLine(PQerrorMessage(ci.link.pg)));
  return false;
}

// The failure of a call whose statement libpq would not queue.
Error NotQueued(ConnImpl& ci) {
  ci.discard = true;
  std::string why = FirstLine(PQerrorMessage(ci.link.pg));
  if (PQstatus(ci.link.pg) == CONNECTION_BAD) return Error("PostgreSQL connection lost: " + why);
  return Error("PostgreSQL: " + why);
}

// What a statement skipped by its pipeline reports: the server passed over it after an
// earlier statement of the pipeline failed.
const char kSkipped[] = "PostgreSQL: statement skipped: an earlier statement of its pipeline failed";

// Sends the statements in one pipeline - BEGIN ahead of them when `with_begin` - in one
// write, and reads their answers. After a failure the server skips what follows up to
// the pipeline's end. The outer failure is one that no statement has an answer for (the
// connection, or BEGIN, whose failure is then reported); else one result per statement.
Result<std::vector<Result<Rows>>> Pipeline(ConnImpl& ci, const Context& ctx, std::span<const Args> stmts,
                                           bool with_begin) {
  PGconn* pg = ci.link.pg;
  std::optional<Error> failure;
  if (!Settled(ci, ctx, failure)) return Fail(*failure);
  Exchange x(ci.link, ctx.Deadline(), true, &ctx);
  bool queued = PQenterPipelineMode(pg) &&
                (!with_begin || PQsendQueryParams(pg, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0));
  for (size_t i = 0; queued && i < stmts.size(); ++i) {
    const Args& a = stmts[i];
    queued = PQsendQueryParams(pg, a.sql.c_str(), a.Count(), nullptr, a.values.data(), nullptr, a.formats.data(), 0);
  }
  if (!queued || !PQpipelineSync(pg)) return Fail(NotQueued(ci));
  if (!x.Flush()) return Broken(ci, ctx, x);

  ResultPtr begin;
  if (with_begin) {
    begin = x.Outcome();
    if (x.Failed()) return Broken(ci, ctx, x);
  }
  std::vector<ResultPtr> answers;
  answers.reserve(stmts.size());
  for (size_t i = 0; i < stmts.size(); ++i) {
    answers.push_back(x.Outcome());
    if (x.Failed()) return Broken(ci, ctx, x);
  }
  ResultPtr sync = x.Next();
  if (x.Failed()) return Broken(ci, ctx, x);
  if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(pg)) {
    ci.discard = true;
    return Fail("PostgreSQL: " + FirstLine(PQerrorMessage(pg)));
  }
  if (PQstatus(pg) == CONNECTION_BAD) return Broken(ci, ctx, x);
  if (begin && PQresultStatus(begin.get()) != PGRES_COMMAND_OK) {
    ci.begin_failed = true;
    // As when BEGIN went alone: a session whose BEGIN failed is not reused.
    ci.discard = true;
    auto r = Outcome(ci, ctx, x, begin.get());
    NTA_TRY(r);
    return Fail("PostgreSQL: unexpected result of BEGIN");
  }
  std::vector<Result<Rows>> out;
  out.reserve(answers.size());
  for (auto& r : answers) {
    if (!r) {
      ci.discard = true;
      out.push_back(Fail("PostgreSQL: no result for the statement"));
    } else if (PQresultStatus(r.get()) == PGRES_PIPELINE_ABORTED) {
      out.push_back(Fail(kSkipped));
    } else {
      out.push_back(Outcome(ci, ctx, x, r.get()));
    }
  }
  return out;
}

// Sends one statement - BEGIN ahead of it in the same pipeline when `with_begin` - and
// reads its answer. Without parameters the simple protocol runs, which allows several
// statements in one text; with BEGIN ahead the statement is skipped by the server when
// BEGIN fails (the failure then reported is BEGIN's).
Result<Rows> Call(ConnImpl& ci, const Context& ctx, const Args& a, bool with_begin) {
  if (with_begin) {
    auto results = Pipeline(ci, ctx, std::span<const Args>(&a, 1), true);
    NTA_TRY(results);
    return std::move(results->front());
  }
  PGconn* pg = ci.link.pg;
  std::optional<Error> failure;
  if (!Settled(ci, ctx, failure)) return Fail(*failure);
  Exchange x(ci.link, ctx.Deadline(), true, &ctx);
  bool queued = a.values.empty() ? PQsendQuery(pg, a.sql.c_str())
                                 : PQsendQueryParams(pg, a.sql.c_str(), a.Count(), nullptr, a.values.data(), nullptr,
                                                     a.formats.data(), 0);
  if (!queued) return Fail(NotQueued(ci));
  if (!x.Flush()) return Broken(ci, ctx, x);
  ResultPtr result = x.Outcome();
  if (x.Failed()) return Broken(ci, ctx, x);
  if (PQstatus(pg) == CONNECTION_BAD) return Broken(ci, ctx, x);
  if (!result) {
    ci.discard = true;
    return Fail("PostgreSQL: no result for the statement");
  }
  return Outcome(ci, ctx, x, result.get());
}

// A transaction's pending BEGIN, sent alone.
Status SendBegin(ConnImpl& ci, const Context& ctx) {
  ci.begin_unsent = false;
  auto r = Call(ci, ctx, Args("BEGIN", {}), false);
  if (!r) {
    ci.begin_failed = true;
    ci.discard = true;
    return Fail(r.error());
  }
  return {};
}

// libpq takes parameters as C strings: a NUL byte would silently cut the value short.
Status NoNulBytes(const Params& params) {
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i] && params[i]->find('\0') != std::string::npos)
      return Fail(fmt::format("statement parameter ${} holds a NUL byte", i + 1));
  return {};
}

Result<Rows> Run(ConnImpl& ci, const Context& ctx, std::string_view sql, const Params& params) {
  NTA_TRY(NoNulBytes(params));
  if (ctx.Done()) return Fail(ContextError(ctx, "timeout"));
  Args a(sql, params);
  if (!ci.begin_unsent) return Call(ci, ctx, a, false);
  // A statement without parameters may hold several and runs on the simple protocol,
  // which a pipeline cannot carry: BEGIN then goes first on its own.
  if (params.empty()) {
    NTA_TRY(SendBegin(ci, ctx));
    return Call(ci, ctx, a, false);
  }
  ci.begin_unsent = false;
  return Call(ci, ctx, a, true);
}

// The statements in one pipeline, a transaction's pending BEGIN ahead of them; nothing is
// sent when one of them cannot be.
std::vector<Result<Rows>> RunAll(ConnImpl& ci, const Context& ctx, const std::vector<Statement>& statements) {
  auto all = [&](const Error& err) { return std::vector<Result<Rows>>(statements.size(), Fail(err)); };
  for (const auto& st : statements)
    if (auto ok = NoNulBytes(st.params); !ok) return all(ok.error());
  if (ctx.Done()) return all(ContextError(ctx, "timeout"));
  std::vector<Args> args;
  args.reserve(statements.size());
  for (const auto& st : statements) args.emplace_back(st.sql, st.params);
  const bool with_begin = std::exchange(ci.begin_unsent, false);
  auto results = Pipeline(ci, ctx, args, with_begin);
  if (!results) return all(results.error());
  return std::move(*results);
}

// Sends ROLLBACK without waiting for its answer: the next user of the connection reads
// it first (Settle). The server ends the transaction on receipt either way.
Status SendRollback(ConnImpl& ci, const Context& ctx) {
  if (ci.begin_unsent) NTA_TRY(SendBegin(ci, ctx));
  if (ctx.Done()) return Fail(ContextError(ctx, "timeout"));
  PGconn* pg = ci.link.pg;
  if (ci.link.rollback_unread && !Settle(ci.link, ctx)) return Fail("PostgreSQL connection lost: " + FirstLine(PQerrorMessage(pg)));
  if (!PQsendQuery(pg, "ROLLBACK")) {
    std::string why = FirstLine(PQerrorMessage(pg));
    if (PQstatus(pg) == CONNECTION_BAD) return Fail("PostgreSQL connection lost: " + why);
    return Fail("PostgreSQL: " + why);
  }
  Exchange x(ci.link, ctx.Deadline(), false);
  if (!x.Flush()) return Broken(ci, ctx, x);
  ci.link.rollback_unread = true;
  return {};
}

}  // namespace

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
  if (statements.empty()) return {};
  ConnImpl* ci = open_ ? Pool::Impl::Of(conn_) : nullptr;
  if (!ci) return std::vector<Result<Rows>>(statements.size(), Fail("tx is closed"));
  auto results = RunAll(*ci, ctx, statements);
  if (std::any_of(results.begin(), results.end(), [](const auto& r) { return !r; })) NoteFailure();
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
    impl_->shares.ForEachWaiter([](PoolWaiter* w) { w->cv.notify_one(); });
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
      // Whoever waits while a connection is free is at its share's cap: a call below its
      // own takes it at once.
      if (impl_->shares.BelowCap(share) && impl_->Free()) {
        impl_->shares.Take(share);
        reuse = impl_->TakeFree();
      } else {
        if (ctx.Done()) return Fail(ContextError(ctx, "waiting for a pooled connection"));
        PoolWaiter w;
        impl_->shares.Wait(share, &w);
        // Woken when served or when the pool closes; the context is looked at every 50 ms.
        while (!w.served && !impl_->closed && !ctx.Done()) {
          auto until = Clock::now() + milliseconds(50);
          if (auto d = ctx.Deadline(); d && *d < until) until = *d;
          w.cv.wait_until(g, until);
        }
        if (!w.served) {
          impl_->shares.Leave(share, &w);
          if (impl_->closed) return Fail("closed pool");
          return Fail(ContextError(ctx, "waiting for a pooled connection"));
        }
        reuse = std::move(w.link);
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
  // As when BEGIN was sent here: a finished context fails the transaction before it starts.
  if (ctx.Done()) {
    conn->Discard();
    return Fail(ContextError(ctx, "timeout"));
  }
  // BEGIN goes with the first statement.
  conn->impl_->begin_unsent = true;
  return Tx(std::move(*conn));
}

}  // namespace nta::postgres
