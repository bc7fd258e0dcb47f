// The shape every tenancy store operation shares: a 60-second deadline, one pooled
// connection or one transaction, the pool failure named after the operation, the
// mapping of duplicates, missing rows and missing identifiers onto HTTP errors, and a
// rollback on every way out of a transaction that was not committed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "clients/postgres/postgres.h"
#include "database/pagination.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/postgres/postgres.h"
#include "platform/time/time.h"

namespace nta::database::model {

// One page of a listing and the total count of the listed kind.
template <typename T>
struct Page {
  std::vector<T> Items;
  PaginationInfo Info;
};

// Times are stored as Unix seconds (truncated) and read back as that instant with the
// offset the process's local zone has at it (TZ, daylight saving).
int64_t UnixSeconds(const time::Time& t);
time::Time LocalTime(int64_t unix_seconds);

namespace detail {

inline constexpr std::chrono::seconds kOperationTimeout{60};

enum class Hold { kConnection, kTransaction };

struct Operation {
  // Completes "Failed to fetch connection from pool in <what>: %w".
  std::string_view what;
  Hold hold = Hold::kConnection;
  // Set for updates: an empty identifier is refused with 406 before any statement.
  std::optional<std::string_view> required_id;
  // Set for listings: an offset below 0 is refused before any statement.
  std::optional<int64_t> offset;
};

// The statements of one operation, on its connection or in its transaction.
class Session {
 public:
  Session(Session&&) = default;
  Session& operator=(Session&&) = delete;
  // An uncommitted transaction is rolled back; the connection goes back to the pool.
  ~Session();

  const Context& ctx() const { return ctx_; }
  Result<postgres::Rows> Query(std::string_view sql, const postgres::Params& params);
  Result<postgres::Row> QueryRow(std::string_view sql, const postgres::Params& params);
  Result<int64_t> Exec(std::string_view sql, const postgres::Params& params);
  // The operation's last statements. In a transaction they go in one round trip with its
  // ROLLBACK (postgres::Tx::QueryAllThenRollback), after which the transaction is over; on
  // a plain connection one after the other, each on its own.
  std::vector<Result<postgres::Rows>> QueryAllThenRollback(const std::vector<postgres::Statement>& statements);
  // Transactions only.
  Status Commit();

  // Checks the operation's arguments, then takes a connection or begins a transaction.
  static Result<Session> Open(Context ctx, const clients::postgres::PostgresClient& client, const Operation& op);

 private:
  explicit Session(Context ctx) : ctx_(std::move(ctx)) {}
  Context ctx_;
  postgres::Conn conn_;
  std::optional<postgres::Tx> tx_;
};

// Runs body(Session&) under the operation's deadline; the result is the body's.
template <typename F>
auto Run(const Context& parent, const clients::postgres::PostgresClient& client, const Operation& op, F&& body)
    -> std::invoke_result_t<F, Session&> {
  auto session = Session::Open(parent.WithTimeout(kOperationTimeout), client, op);
  NTA_TRY(session);
  return std::forward<F>(body)(*session);
}

// "prefix" + the cause's text, the cause reachable.
Error Wrapped(std::string_view prefix, const Error& cause);

// HTTPError 409 "<entity> fields already in use: %w" when err is a unique violation.
std::optional<Error> Duplicate(const Error& err, std::string_view entity);
// HTTPError 404 with the given cause.
Error NotFound(const Error& cause);
// Logs "Could not understand PG Error: %s" at error level.
void LogUnexpected(const Error& err);

// The failure of an insert of organizations and credentials: a duplicate is a 409;
// another server error is "<failed>%w"; anything else is logged first.
Error InsertFailure(const Error& err, std::string_view entity, std::string_view failed);

// Reads one page (at most kPageSize rows after `offset`) with page_sql, whose last
// placeholder is the offset, and the total with count_sql over the same filter.
struct ListingTexts {
  std::string_view fetch_failed;  // "Failed to fetch regions from org "
  std::string_view org;           // follows fetch_failed, then ": " and the cause
  std::string_view scan_failed;
  std::string_view count_failed;
};
template <typename T, typename Scan>
Result<Page<T>> ListPage(Session& s, std::string_view page_sql, std::string_view count_sql, postgres::Params filter,
                         int64_t offset, const ListingTexts& texts, Scan&& scan) {
  postgres::Params page_params = filter;
  page_params.push_back(postgres::Int(offset));
  // The page and the count travel together, with the transaction's end: one round trip
  // for the whole listing.
  auto results = s.QueryAllThenRollback({{page_sql, std::move(page_params)}, {count_sql, std::move(filter)}});
  auto& rows = results[0];
  if (!rows)
    return std::unexpected(Wrapped(std::string(texts.fetch_failed) + std::string(texts.org) + ": ", rows.error()));
  Page<T> page;
  page.Items.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    auto item = scan(row);
    if (!item) return std::unexpected(Wrapped(texts.scan_failed, item.error()));
    page.Items.push_back(std::move(*item));
  }
  auto& count = results[1];
  Status counted = !count                  ? Status(std::unexpected(count.error()))
                   : count->rows.empty()   ? Status(std::unexpected(postgres::ErrNoRows))
                                           : count->rows.front().Scan(&page.Info.TotalElements);
  if (!counted) return std::unexpected(Wrapped(texts.count_failed, counted.error()));
  return page;
}

}  // namespace detail
}  // namespace nta::database::model
