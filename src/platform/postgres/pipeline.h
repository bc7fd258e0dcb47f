// How statements go over one pooled connection: alone or in one pipeline, with a
// transaction's BEGIN sent with its first statement and its ROLLBACK left for the next
// user to read. Internal to platform/postgres: only its own .cpp files include this header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/postgres/link.h"
#include "platform/postgres/postgres.h"

namespace nta::postgres {

struct ConnImpl {
  std::shared_ptr<Pool::Impl> pool;
  // The share the connection counts against.
  std::string share;
  detail::Link link;
  bool discard = false;
  // A transaction's BEGIN not sent yet: it goes with the first statement.
  bool begin_unsent = false;
  // BEGIN failed: the transaction never started.
  bool begin_failed = false;
};

namespace detail {

// Runs one statement on the connection, a transaction's pending BEGIN first.
Result<Rows> Run(ConnImpl& ci, const Context& ctx, std::string_view sql, const Params& params);

// The statements in one pipeline, a transaction's pending BEGIN ahead of them; nothing is
// sent when one of them cannot be. With `then_rollback` ROLLBACK follows them in the same
// pipeline and its result comes last, after theirs; a failed statement makes the server
// skip it too, and the transaction is then still open (aborted) on the server.
std::vector<Result<Rows>> RunAll(ConnImpl& ci, const Context& ctx, const std::vector<Statement>& statements,
                                 bool then_rollback = false);

// Sends ROLLBACK without waiting for its answer: the next user of the connection reads
// it first (Settle). The server ends the transaction on receipt either way.
Status SendRollback(ConnImpl& ci, const Context& ctx);

}  // namespace detail
}  // namespace nta::postgres
