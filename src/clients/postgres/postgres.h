// The handle of the tenancy database's connection pool, opened from the `database` settings.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/postgres/postgres.h"

namespace nta::clients::postgres {

// "postgresql://user:password@host:port/database", with user, password and database
// percent-encoded (letters, digits and "-._~" stay as they are).
std::string ConnectionURI(const config::DatabaseConfig& db);

// Copies share the pool.
struct PostgresClient {
  std::shared_ptr<nta::postgres::Pool> Inner;

  // Takes a connection and queries the configured database.
  Status Ping(const Context& ctx) const;
};

// Opens the pool and its first connection within ctx.
Result<PostgresClient> NewClient(const Context& ctx, const config::DatabaseConfig& db);

// The same from the configuration manager: the settings are copied under its read lock,
// which is released before connecting.
template <typename Manager>
  requires requires(const Manager& m) { m.RLock().Database; m.RUnlock(); }
Result<PostgresClient> NewClient(const Context& ctx, const Manager& manager) {
  config::DatabaseConfig db;
  {
    const auto& cfg = manager.RLock();
    db = cfg.Database;
    manager.RUnlock();
  }
  return NewClient(ctx, db);
}

}  // namespace nta::clients::postgres
