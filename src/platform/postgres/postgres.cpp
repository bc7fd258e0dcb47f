#include "platform/postgres/postgres.h"

#include <pqxx/pqxx>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/log/log.h"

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

std::string WithConnectTimeout(const std::string& conninfo, long seconds) {
  const bool uri = conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://");
  if (uri) return conninfo + (conninfo.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=" +
                  std::to_string(seconds);
  return conninfo + " connect_timeout=" + std::to_string(seconds);
}

Error ContextError(const Context& ctx, std::string_view what) {
  Error cause = ctx.Err() ? ErrDeadlineExceeded : ctx.Err().error();
  return Wrap(cause, "{}", what);
}

// Cancels statements still running at their context's deadline.
class Watchdog {
 public:
  ~Watchdog() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  uint64_t Add(Clock::time_point deadline, pqxx::connection_base* conn) {
    std::lock_guard g(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    uint64_t id = ++next_;
    entries_.emplace(id, Entry{deadline, conn, false});
    // Wake the thread only when it would sleep past this deadline: statements usually
    // share the same time-out, and a wake-up per statement costs more than the check.
    if (deadline < wake_at_) cv_.notify_all();
    return id;
  }

  // True when the statement was cancelled. Waits for a cancel in progress, so the
  // connection is never cancelled after it went back to the pool.
  bool Remove(uint64_t id) {
    std::lock_guard g(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    bool fired = it->second.fired;
    entries_.erase(it);
    return fired;
  }

 private:
  struct Entry {
    Clock::time_point deadline;
    pqxx::connection_base* conn;
    bool fired;
  };

  void Run() {
    std::unique_lock g(mu_);
    while (!stop_) {
      auto next = Clock::time_point::max();
      auto now = Clock::now();
      for (auto& [id, e] : entries_) {
        if (e.fired) continue;
        if (e.deadline <= now) {
          e.fired = true;
          try {
            e.conn->cancel_query();
          } catch (const std::exception& ex) {
            LOG_WARN("Could not cancel a PostgreSQL statement past its deadline: {}", ex.what());
          }
        } else {
          next = std::min(next, e.deadline);
        }
      }
      wake_at_ = next;
      if (next == Clock::time_point::max())
        cv_.wait(g);
      else
        cv_.wait_until(g, next);
      wake_at_ = Clock::time_point::min();  // awake: Add need not notify
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 0;
  bool stop_ = false;
  // When the thread next wakes of its own accord; min() while it is awake (or not yet
  // started, in which case it scans the entries first thing).
  Clock::time_point wake_at_ = Clock::time_point::min();
  std::thread thread_;
};

}  // namespace

std::optional<std::string> SQLState(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause())
    if (auto code = CodeOf(*e)) return code;
  return std::nullopt;
}

bool IsServerError(const Error& err) { return SQLState(err).has_value(); }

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

// ---- pool ----

struct Pool::Impl {
  PoolOptions options;
  std::string database;
  Watchdog watchdog;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<pqxx::connection>> idle;
  size_t open = 0;
  bool closed = false;

  Result<std::unique_ptr<pqxx::connection>> Dial(const Context& ctx) {
    if (ctx.Done()) return Fail(ContextError(ctx, "failed to connect to PostgreSQL"));
    auto budget = ctx.Deadline() ? ctx.Remaining() : options.default_connect_timeout;
    long seconds = std::max<long>(1, static_cast<long>(std::ceil(budget.count() / 1000.0)));
    try {
      auto c = std::make_unique<pqxx::connection>(WithConnectTimeout(options.conninfo, seconds));
      return c;
    } catch (const pqxx::sql_error& e) {
      return Fail(Wrap(ServerError(FirstLine(e.what()), e.sqlstate()), "failed to connect to PostgreSQL"));
    } catch (const std::exception& e) {
      if (ctx.Done()) return Fail(ContextError(ctx, "failed to connect to PostgreSQL: " + FirstLine(e.what())));
      return Fail("failed to connect to PostgreSQL: " + FirstLine(e.what()));
    }
  }

  void Give(std::unique_ptr<pqxx::connection> c, bool discard) {
    std::unique_ptr<pqxx::connection> drop;
    {
      std::lock_guard g(mu);
      if (discard || closed || !c || !c->is_open()) {
        drop = std::move(c);
        --open;
      } else {
        idle.push_back(std::move(c));
      }
    }
    cv.notify_one();
  }
};

struct ConnImpl {
  std::shared_ptr<Pool::Impl> pool;
  std::unique_ptr<pqxx::connection> c;
  bool discard = false;
};

namespace {

Result<Rows> Run(ConnImpl& ci, const Context& ctx, std::string_view sql, const Params& params) {
  // libpq takes parameters as C strings: a NUL byte would silently cut the value short.
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i] && params[i]->find('\0') != std::string::npos)
      return Fail(fmt::format("statement parameter ${} holds a NUL byte", i + 1));
  if (ctx.Done()) return Fail(ContextError(ctx, "timeout"));
  std::vector<const char*> ptrs;
  ptrs.reserve(params.size());
  for (const auto& p : params) ptrs.push_back(p ? p->c_str() : nullptr);

  std::optional<uint64_t> watch;
  if (auto d = ctx.Deadline()) watch = ci.pool->watchdog.Add(*d, ci.c.get());
  auto cancelled = [&] { return watch && ci.pool->watchdog.Remove(*std::exchange(watch, std::nullopt)); };

  try {
    pqxx::nontransaction tx(*ci.c);
    // Without parameters the simple protocol runs, which allows several statements.
    pqxx::result r = params.empty() ? tx.exec(std::string(sql))
                                    : tx.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(ptrs));
    if (watch) ci.pool->watchdog.Remove(*watch);
    Rows out;
    const auto ncols = r.columns();
    out.columns.reserve(ncols);
    for (pqxx::row_size_type i = 0; i < ncols; ++i) out.columns.emplace_back(r.column_name(i));
    out.rows.reserve(r.size());
    for (const auto& row : r) {
      std::vector<std::optional<std::string>> values;
      values.reserve(ncols);
      for (const auto& f : row) {
        if (f.is_null())
          values.emplace_back(std::nullopt);
        else
          values.emplace_back(std::string(f.c_str(), f.size()));
      }
      out.rows.emplace_back(std::move(values));
    }
    out.affected = static_cast<int64_t>(r.affected_rows());
    return out;
  } catch (const pqxx::broken_connection& e) {
    cancelled();
    ci.discard = true;
    if (ctx.Done()) return Fail(ContextError(ctx, "connection lost: " + FirstLine(e.what())));
    return Fail("PostgreSQL connection lost: " + FirstLine(e.what()));
  } catch (const pqxx::sql_error& e) {
    bool was_cancelled = cancelled();
    if (was_cancelled || (e.sqlstate() == kQueryCanceled && ctx.Done())) {
      Error cause = ctx.Err() ? ErrDeadlineExceeded : ctx.Err().error();
      return Fail(Wrap(cause, "timeout"));
    }
    return Fail(ServerError(FirstLine(e.what()), e.sqlstate()));
  } catch (const std::exception& e) {
    cancelled();
    // Unknown state of the session: do not reuse it.
    ci.discard = true;
    return Fail(std::string("PostgreSQL: ") + FirstLine(e.what()));
  }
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
  impl->pool->Give(std::move(impl->c), impl->discard);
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
  if (!r) failed_ = true;
  return r;
}

Result<Row> Tx::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  return FirstRow(Query(ctx, sql, params));
}

Result<int64_t> Tx::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  return Affected(Query(ctx, sql, params));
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
  auto r = conn_.Exec(ctx, "ROLLBACK");
  if (!r) {
    // The session may still be inside the transaction: never hand it to someone else.
    conn_.Discard();
    conn_.Release();
    return Fail(r.error());
  }
  conn_.Release();
  return {};
}

Result<std::shared_ptr<Pool>> Pool::Open(const Context& ctx, PoolOptions options) {
  auto impl = std::make_shared<Impl>();
  if (options.max_conns == 0) options.max_conns = std::max<size_t>(4, std::thread::hardware_concurrency());
  impl->options = std::move(options);
  auto first = impl->Dial(ctx);
  NTA_TRY(first);
  try {
    impl->database = (*first)->dbname();
  } catch (const std::exception& e) {
    return Fail(std::string("PostgreSQL: ") + e.what());
  }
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

void Pool::Close() {
  std::vector<std::unique_ptr<pqxx::connection>> drop;
  {
    std::lock_guard g(impl_->mu);
    impl_->closed = true;
    drop.swap(impl_->idle);
    impl_->open -= drop.size();
  }
  impl_->cv.notify_all();
}

Result<Conn> Pool::Acquire(const Context& ctx) {
  {
    std::unique_lock g(impl_->mu);
    for (;;) {
      if (impl_->closed) return Fail("closed pool");
      while (!impl_->idle.empty()) {
        auto c = std::move(impl_->idle.back());
        impl_->idle.pop_back();
        if (c->is_open()) {
          auto ci = std::make_unique<ConnImpl>();
          ci->pool = impl_;
          ci->c = std::move(c);
          return Conn(std::move(ci));
        }
        --impl_->open;
      }
      if (impl_->open < impl_->options.max_conns) {
        ++impl_->open;
        break;
      }
      if (ctx.Done()) return Fail(ContextError(ctx, "waiting for a pooled connection"));
      auto until = Clock::now() + milliseconds(50);
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      impl_->cv.wait_until(g, until);
    }
  }
  auto c = impl_->Dial(ctx);
  if (!c) {
    {
      std::lock_guard g(impl_->mu);
      --impl_->open;
    }
    impl_->cv.notify_one();
    return Fail(c.error());
  }
  auto ci = std::make_unique<ConnImpl>();
  ci->pool = impl_;
  ci->c = std::move(*c);
  return Conn(std::move(ci));
}

Result<Tx> Pool::Begin(const Context& ctx) {
  auto conn = Acquire(ctx);
  NTA_TRY(conn);
  auto r = conn->Exec(ctx, "BEGIN");
  if (!r) {
    conn->Discard();
    return Fail(r.error());
  }
  return Tx(std::move(*conn));
}

}  // namespace nta::postgres
