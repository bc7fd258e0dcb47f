// A PostgreSQL connection pool over libpq.
//
// Statements take positional parameters ($1, $2, ...) passed apart from the statement
// text, so values never change what a statement does. Every call is bounded by its
// context: a statement still running at the deadline is cancelled on the server.
// Server errors keep their SQLSTATE code (SQLState()); results are copied out as text
// and read with Row::Scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"

// libpq's result (PGresult).
struct pg_result;

namespace nta::postgres {

// A statement parameter in text form; nullopt is NULL. A text holding a NUL byte is
// refused before anything is sent (PostgreSQL texts cannot hold one).
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

inline Param Text(std::string_view v) { return std::string(v); }
inline Param Int(int64_t v) { return std::to_string(v); }
inline Param Bool(bool v) { return std::string(v ? "true" : "false"); }
inline const Param Null = std::nullopt;

// A single-row read found no row.
extern const Error ErrNoRows;

// SQLSTATE codes the callers look for.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kQueryCanceled = "57014";

// The SQLSTATE of the first server error in the chain of err, if any.
std::optional<std::string> SQLState(const Error& err);
// True when some error in the chain is a server error (any code).
bool IsServerError(const Error& err);
// A server error as the pool reports it: "ERROR: <message> (SQLSTATE <code>)".
Error ServerError(std::string_view message, std::string_view sqlstate);

// The values of a result's rows, in one text one after another (each followed by a NUL
// byte) with where each one starts: the rows of a result share it instead of holding a
// string per value.
struct RowValues {
  static constexpr size_t kNull = static_cast<size_t>(-1);
  struct Cell {
    size_t offset = 0;
    size_t length = kNull;  // kNull: NULL
  };
  std::string text;
  std::vector<Cell> cells;

  // Adds a value (nullopt: NULL).
  void Add(std::optional<std::string_view> v) {
    if (!v) {
      cells.push_back(Cell{});
      return;
    }
    cells.push_back(Cell{text.size(), v->size()});
    text.append(*v);
    text.push_back('\0');
  }
};

class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> values);
  // The `size` values of `values` from cell `first` on.
  Row(std::shared_ptr<const RowValues> values, size_t first, size_t size)
      : values_(std::move(values)), first_(first), size_(size) {}
  // Row `row` of a statement's result, of `size` columns, read where libpq keeps it: the
  // rows of one result share it, and it goes with the last of them.
  Row(std::shared_ptr<const pg_result> result, size_t row, size_t size)
      : result_(std::move(result)), first_(row), size_(size) {}

  size_t Size() const { return size_; }
  bool IsNull(size_t i) const { return i >= size_ || !Value(i); }
  // A copy of the value; std::out_of_range past the last column.
  std::optional<std::string> Raw(size_t i) const;

  // Reads the columns in order into the given variables: std::string, int64_t, int32_t,
  // bool, double, or std::optional of these (NULL gives nullopt; NULL into a plain
  // type is an error). The column count must match.
  template <typename... T>
  Status Scan(T*... out) const {
    if (sizeof...(T) != size_)
      return Fail("can't scan into dest: number of columns " + std::to_string(size_) + " does not match the " +
                  std::to_string(sizeof...(T)) + " destinations");
    size_t i = 0;
    Status st;
    ((st ? (st = Convert(i++, out), 0) : 0), ...);
    return st;
  }

 private:
  // The value of column i (< Size()), NUL-terminated; nullopt for NULL.
  std::optional<std::string_view> Value(size_t i) const {
    if (result_) return ResultValue(i);
    const RowValues::Cell& c = values_->cells[first_ + i];
    if (c.length == RowValues::kNull) return std::nullopt;
    return std::string_view(values_->text.data() + c.offset, c.length);
  }
  std::optional<std::string_view> ResultValue(size_t i) const;
  Status Convert(size_t i, std::string* out) const;
  Status Convert(size_t i, int64_t* out) const;
  Status Convert(size_t i, int32_t* out) const;
  Status Convert(size_t i, bool* out) const;
  Status Convert(size_t i, double* out) const;
  template <typename T>
  Status Convert(size_t i, std::optional<T>* out) const {
    if (!Value(i)) {
      out->reset();
      return {};
    }
    T v{};
    if (auto st = Convert(i, &v); !st) return st;
    *out = std::move(v);
    return {};
  }

  // One of the two holds the values.
  std::shared_ptr<const RowValues> values_;
  std::shared_ptr<const pg_result> result_;
  // The first cell in values_, or the row of result_.
  size_t first_ = 0;
  size_t size_ = 0;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  // Rows affected (INSERT/UPDATE/DELETE) or returned.
  int64_t affected = 0;
};

// One statement of a pipeline (Tx::QueryAll), its parameters apart from its text.
struct Statement {
  std::string_view sql;
  Params params;
};

// The share of a pool a call counts against: the organization it acts for. A call takes
// any free connection but a small reserve kept for the shares that hold none, and
// waiting calls are served share after share (shares.h); calls whose context names none
// count as one more share.
Context WithShare(const Context& ctx, std::string share);
// The context's share; empty when it names none.
std::string_view ShareOf(const Context& ctx);

class Pool;
struct ConnImpl;

// A connection taken from the pool; given back when the handle goes (or on Release).
class Conn {
 public:
  Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {});
  // The first row; ErrNoRows when there is none.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // Rows affected.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});

  // Closes the underlying connection when it is given back, instead of reusing it
  // (session state such as advisory locks then ends with it).
  void Discard();
  void Release();
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class Pool;
  explicit Conn(std::unique_ptr<ConnImpl> impl);
  std::unique_ptr<ConnImpl> impl_;
};

// A transaction on one pooled connection, rolled back unless committed.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx();

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // Runs the statements in one pipeline: sent in one write and answered after one wait,
  // in order, one result each. Each text is one statement (the extended protocol, also
  // without parameters). Once one fails the server skips the rest, whose results say so;
  // when the connection fails every result carries that failure.
  std::vector<Result<Rows>> QueryAll(const Context& ctx, const std::vector<Statement>& statements);
  // QueryAll for the last statements of a transaction that is rolled back after them:
  // ROLLBACK goes in the same pipeline, so the whole transaction takes one round trip and
  // the connection goes back to the pool with nothing left to read. When a statement
  // fails the server skips the ROLLBACK too; the transaction then stays open here and
  // ends as any other (Rollback, or the handle going).
  std::vector<Result<Rows>> QueryAllThenRollback(const Context& ctx, const std::vector<Statement>& statements);
  Status Commit(const Context& ctx);
  // Rolling back a finished transaction does nothing.
  Status Rollback(const Context& ctx);

 private:
  friend class Pool;
  explicit Tx(Conn conn) : conn_(std::move(conn)), open_(true) {}
  std::vector<Result<Rows>> Pipelined(const Context& ctx, const std::vector<Statement>& statements,
                                      bool then_rollback);
  // After a failed statement: the server has aborted the transaction, or never began it.
  void NoteFailure();
  Conn conn_;
  bool open_ = false;
  // Set by any failed statement: the server has aborted the transaction.
  bool failed_ = false;
};

struct PoolOptions {
  // A libpq connection URI ("postgresql://...") or key=value string.
  std::string conninfo;
  // Connections at most; 0 means max(4, number of cores).
  size_t max_conns = 0;
  // Bound of a connection attempt when the context has no deadline.
  std::chrono::milliseconds default_connect_timeout{60000};
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool and makes its first connection within ctx.
  static Result<std::shared_ptr<Pool>> Open(const Context& ctx, PoolOptions options);
  ~Pool();

  // Waits, within ctx, for a connection of the share ctx names (ShareOf).
  Result<Conn> Acquire(const Context& ctx);
  Result<Tx> Begin(const Context& ctx);

  // The database the connections are made to.
  const std::string& Database() const;
  size_t MaxConns() const;
  // Connections open now (idle and in use).
  size_t OpenConns() const;
  // Half of the pool (a share holding that many is served after the others when several
  // wait), the connections kept free for shares that hold none, and those a share holds.
  size_t ShareCap() const;
  size_t ShareReserve() const;
  size_t HeldBy(std::string_view share) const;
  // Closes idle connections; later acquisitions fail.
  void Close();

  struct Impl;

 private:
  explicit Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace nta::postgres
