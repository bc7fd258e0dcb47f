/*
 * Gives the tenancy store operations one path to PostgreSQL and one set of error shapes.
 * Session::Open checks the arguments and then fills either the transaction or the plain
 * connection; the statement methods use the transaction whenever it is set. A body that writes in
 * a transaction must call Commit, or the destructor rolls its work back.
 */
#include "database/model/operation.h"

#include "error_utils/error_utils.h"
#include "platform/log/log.h"

namespace nta::database::model {

int64_t UnixSeconds(const time::Time& t) { return t.Unix(); }

time::Time LocalTime(int64_t unix_seconds) { return time::Time::FromUnix(unix_seconds).Local(); }

namespace detail {

Session::~Session() {
  // Commit leaves tx_ set, so this call also follows a successful commit. Its result is dropped
  // because a destructor cannot report it.
  if (tx_) (void)tx_->Rollback(ctx_);
}

Result<postgres::Rows> Session::Query(std::string_view sql, const postgres::Params& params) {
  return tx_ ? tx_->Query(ctx_, sql, params) : conn_.Query(ctx_, sql, params);
}

Result<postgres::Row> Session::QueryRow(std::string_view sql, const postgres::Params& params) {
  return tx_ ? tx_->QueryRow(ctx_, sql, params) : conn_.QueryRow(ctx_, sql, params);
}

Result<int64_t> Session::Exec(std::string_view sql, const postgres::Params& params) {
  return tx_ ? tx_->Exec(ctx_, sql, params) : conn_.Exec(ctx_, sql, params);
}

std::vector<Result<postgres::Rows>> Session::QueryAllThenRollback(const std::vector<postgres::Statement>& statements) {
  if (tx_) return tx_->QueryAllThenRollback(ctx_, statements);
  std::vector<Result<postgres::Rows>> out;
  out.reserve(statements.size());
  // Each statement adds exactly one result, failed or not, so callers can find a result by the
  // position of its statement.
  for (const auto& st : statements) out.push_back(conn_.Query(ctx_, st.sql, st.params));
  return out;
}

Status Session::Commit() {
  if (!tx_) return Fail("commit outside a transaction");
  return tx_->Commit(ctx_);
}

Result<Session> Session::Open(Context ctx, const clients::postgres::PostgresClient& client, const Operation& op) {
  // The arguments are checked before the pool is touched, so a refused call takes no connection.
  if (op.required_id && op.required_id->empty()) return std::unexpected(error_utils::InvalidStatusCode(406));
  if (op.offset && *op.offset < 0)
    return std::unexpected(error_utils::InvalidStatusCode(
        400, Error(fmt::format("offset {} is below 0: it counts the rows to skip", *op.offset))));
  auto failed = [&](const Error& cause) {
    return std::unexpected(Wrapped(fmt::format("Failed to fetch connection from pool in {}: ", op.what), cause));
  };
  if (!client.Inner) return failed(Error("PostgreSQL pool is not open"));
  Session s(std::move(ctx));
  if (op.hold == Hold::kTransaction) {
    auto tx = client.Inner->Begin(s.ctx_);
    if (!tx) return failed(tx.error());
    s.tx_.emplace(std::move(*tx));
  } else {
    auto conn = client.Inner->Acquire(s.ctx_);
    if (!conn) return failed(conn.error());
    s.conn_ = std::move(*conn);
  }
  return s;
}

Error Wrapped(std::string_view prefix, const Error& cause) { return Error(std::string(prefix) + cause.Text(), cause); }

std::optional<Error> Duplicate(const Error& err, std::string_view entity) {
  // An empty result means the error is not a duplicate, and the caller goes on to handle it.
  if (postgres::SQLState(err) != postgres::kUniqueViolation) return std::nullopt;
  return error_utils::InvalidStatusCode(409, Wrapped(fmt::format("{} fields already in use: ", entity), err));
}

Error NotFound(const Error& cause) { return error_utils::InvalidStatusCode(404, cause); }

void LogUnexpected(const Error& err) { LOG_ERROR("Could not understand PG Error: {}", err.Text()); }

Error InsertFailure(const Error& err, std::string_view entity, std::string_view failed) {
  if (auto dup = Duplicate(err, entity)) return *dup;
  // Errors the server did not send, such as a lost connection, are logged because they carry no
  // server verdict on the insert.
  if (!postgres::IsServerError(err)) LogUnexpected(err);
  return Wrapped(failed, err);
}

}  // namespace detail
}  // namespace nta::database::model
