#include "platform/postgres/pipeline.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace nta::postgres::detail {

namespace {

// The rows of a statement's result, read where libpq keeps them: they share the result,
// which goes with the last of them.
Rows RowsIn(ResultPtr r) {
  Rows out;
  const int ncols = PQnfields(r.get());
  const int nrows = PQntuples(r.get());
  out.columns.reserve(ncols);
  for (int c = 0; c < ncols; ++c) out.columns.emplace_back(PQfname(r.get(), c));
  const char* n = PQcmdTuples(r.get());
  out.affected = *n ? std::strtoll(n, nullptr, 10) : 0;
  if (nrows > 0 && ncols > 0) {
    std::shared_ptr<const pg_result> shared(r.release(), ClearResult{});
    out.rows.reserve(nrows);
    for (int i = 0; i < nrows; ++i) out.rows.emplace_back(shared, static_cast<size_t>(i), static_cast<size_t>(ncols));
  } else {
    // Rows without columns still count.
    out.rows.resize(static_cast<size_t>(nrows));
  }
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

// One statement's rows, or its error, from its result.
Result<Rows> RowsOf(ConnImpl& ci, const Context& ctx, const Exchange& x, ResultPtr result) {
  const PGresult* r = result.get();
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return RowsIn(std::move(result));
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

// A statement's text and parameters as libpq takes them. Parameters go in text form
// (format 0): a Param holds a value's text, and the server reads it as the type the
// statement gives its parameter.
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

// Sends the statements in one pipeline - BEGIN ahead of them when `with_begin`, ROLLBACK
// after them when `with_rollback` - in one write, and reads their answers. After a failure
// the server skips what follows up to the pipeline's end. The outer failure is one that no
// statement has an answer for (the connection, or BEGIN, whose failure is then reported);
// else one result per statement, then ROLLBACK's when sent.
Result<std::vector<Result<Rows>>> Pipeline(ConnImpl& ci, const Context& ctx, std::span<const Args> stmts,
                                           bool with_begin, bool with_rollback = false) {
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
  if (queued && with_rollback) queued = PQsendQueryParams(pg, "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (!queued || !PQpipelineSync(pg)) return Fail(NotQueued(ci));
  if (!x.Flush()) return Broken(ci, ctx, x);

  ResultPtr begin;
  if (with_begin) {
    begin = x.CommandResult();
    if (x.Failed()) return Broken(ci, ctx, x);
  }
  const size_t expected = stmts.size() + (with_rollback ? 1 : 0);
  std::vector<ResultPtr> answers;
  answers.reserve(expected);
  for (size_t i = 0; i < expected; ++i) {
    answers.push_back(x.CommandResult());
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
    // As in SendBegin: a session whose BEGIN failed is not reused.
    ci.discard = true;
    auto r = RowsOf(ci, ctx, x, std::move(begin));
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
    } else if (PQresultStatus(r.get()) == PGRES_COMMAND_OK && PQnfields(r.get()) == 0 && !*PQcmdTuples(r.get())) {
      // BEGIN, ROLLBACK and the like: nothing to copy out.
      out.push_back(Rows{});
    } else {
      out.push_back(RowsOf(ci, ctx, x, std::move(r)));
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
  ResultPtr result = x.CommandResult();
  if (x.Failed()) return Broken(ci, ctx, x);
  if (PQstatus(pg) == CONNECTION_BAD) return Broken(ci, ctx, x);
  if (!result) {
    ci.discard = true;
    return Fail("PostgreSQL: no result for the statement");
  }
  return RowsOf(ci, ctx, x, std::move(result));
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

}  // namespace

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

std::vector<Result<Rows>> RunAll(ConnImpl& ci, const Context& ctx, const std::vector<Statement>& statements,
                                 bool then_rollback) {
  auto all = [&](const Error& err) {
    return std::vector<Result<Rows>>(statements.size() + (then_rollback ? 1 : 0), Fail(err));
  };
  for (const auto& st : statements)
    if (auto ok = NoNulBytes(st.params); !ok) return all(ok.error());
  if (ctx.Done()) return all(ContextError(ctx, "timeout"));
  std::vector<Args> args;
  args.reserve(statements.size());
  for (const auto& st : statements) args.emplace_back(st.sql, st.params);
  const bool with_begin = std::exchange(ci.begin_unsent, false);
  auto results = Pipeline(ci, ctx, args, with_begin, then_rollback);
  if (!results) return all(results.error());
  return std::move(*results);
}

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

}  // namespace nta::postgres::detail
