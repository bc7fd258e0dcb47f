// The tenancy store as the composition root holds it: the process's pool and the one
// run of the migrations, made by whichever user of the store opens it first.
#pragma once

#include <mutex>

#include "clients/postgres/postgres.h"
#include "platform/context/context.h"
#include "platform/error/error.h"

namespace nta::database::model {

class TenancyStore {
 public:
  TenancyStore() = default;
  TenancyStore(const TenancyStore&) = delete;
  TenancyStore& operator=(const TenancyStore&) = delete;

  // Brings the schema up to date on the given pool (Init) the first time it succeeds;
  // later calls return at once. A failure is returned and the next call tries again.
  // Concurrent callers wait for the one that migrates.
  Status Open(const Context& ctx, const clients::postgres::PostgresClient& client);
  bool IsOpen() const;

 private:
  mutable std::mutex mu_;
  bool open_ = false;
};

}  // namespace nta::database::model
