// The tenancy schema (organizations, regions, proxies, credentials) and its migrations.
//
// Migrations are numbered by their position from 1; the number of the last one applied
// is kept in the version table "public.migrations". Migrating holds a PostgreSQL
// advisory lock for the whole run, so instances starting together apply each migration
// once, one after the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clients/postgres/postgres.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/postgres/postgres.h"

namespace nta::database::model {

using clients::postgres::PostgresClient;

struct Migration {
  std::string name;
  std::string forward;
  std::string reverse;
};

// The tenancy migrations in order.
const std::vector<Migration>& TenancyMigrations();

inline constexpr std::string_view kVersionTable = "public.migrations";

// Runs numbered migrations on one connection, each in a transaction of its own together
// with the change of the stored version.
class Migrator {
 public:
  // Creates the version table (holding 0) when absent. The caller holds the migration lock.
  static Result<Migrator> New(const Context& ctx, postgres::Conn& conn, std::vector<Migration> migrations);

  Result<int64_t> CurrentVersion(const Context& ctx);
  // Applies forward (or reverse) migrations until the stored version is `target`.
  Status MigrateTo(const Context& ctx, int64_t target);
  int64_t Count() const { return static_cast<int64_t>(migrations_.size()); }

 private:
  Migrator(postgres::Conn& conn, std::vector<Migration> migrations) : conn_(&conn), migrations_(std::move(migrations)) {}
  Status Step(const Context& ctx, int64_t number, bool forward);
  postgres::Conn* conn_;
  std::vector<Migration> migrations_;
};

// Brings the tenancy schema to the last migration (deadline 300 s).
Status InitDatabase(const Context& ctx, const PostgresClient& client);
// InitDatabase, logging "Initialized database" at trace level on success.
Status Init(const Context& ctx, const PostgresClient& client);

// The same on a chosen list of migrations up to `target` (tests, tools).
Status MigrateDatabase(const Context& ctx, const PostgresClient& client, const std::vector<Migration>& migrations,
                       int64_t target);

}  // namespace nta::database::model
