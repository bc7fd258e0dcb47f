/*
 * Moves the tenancy schema between numbered versions, with the current version kept in the single
 * row of public.migrations. Init calls InitDatabase, which asks MigrateDatabase for the newest
 * version; that takes an advisory lock and lets a Migrator run one transaction per step.
 * Everything happens on one connection, because both the lock and the open transaction belong to
 * its session. The lock has to be taken before the Migrator is created, since creating it may
 * already write the version row.
 */
#include "database/model/migrations.h"

#include "platform/log/log.h"

namespace nta::database::model {
namespace {

using namespace std::chrono_literals;
using postgres::Int;

// The advisory lock that serialises migration runs across instances ("tenancy1").
constexpr int64_t kMigrationLock = 0x74656e616e637931;

}  // namespace

// A migration's version is its position in the list, counted from 1; the digits in the name play
// no part. New entries belong at the end: a database at version 7 would never run one inserted
// earlier. Order matters in the SQL too, as 007 refers to the table that 005 creates.
const std::vector<Migration>& TenancyMigrations() {
  // Allocated once and never destroyed, so the reference stays valid even while other statics are
  // being torn down.
  static const auto* migrations = new std::vector<Migration>{
      {"001_Create Regions Table",
       "CREATE TABLE IF NOT EXISTS regions ("
       "id TEXT NOT NULL, "
       "description TEXT, "
       "name TEXT NOT NULL, "
       "created BIGINT NOT NULL, "
       "org TEXT NOT NULL, "
       "CONSTRAINT region_prevent_collisions UNIQUE (id), "
       "CONSTRAINT org_name_reuse UNIQUE (org, name))",
       "DROP TABLE regions"},
      {"002_Create Regions Index", "CREATE INDEX IF NOT EXISTS region_org_index ON regions USING btree (org)",
       "DROP INDEX region_org_index"},
      {"003_Create Proxies Table",
       "CREATE TABLE IF NOT EXISTS proxies ("
       "id TEXT NOT NULL, "
       "description TEXT, "
       "name TEXT NOT NULL, "
       "created BIGINT NOT NULL, "
       "active BOOLEAN NOT NULL DEFAULT false, "
       "token_created_at BIGINT DEFAULT NULL, "
       "org TEXT NOT NULL, "
       "region TEXT NOT NULL, "
       "CONSTRAINT proxy_prevent_collisions UNIQUE (id), "
       "CONSTRAINT region_name_reuse UNIQUE (region, name))",
       "DROP TABLE proxies"},
      {"004_Create Proxies Index",
       "CREATE INDEX IF NOT EXISTS proxy_region_org_index ON proxies USING btree (org, region)",
       "DROP INDEX proxy_region_org_index"},
      {"005_Create Organizations Table",
       "CREATE TABLE organizations ("
       "id TEXT NOT NULL PRIMARY KEY, "
       "name TEXT NOT NULL, "
       "description TEXT NOT NULL, "
       "slack_redirect_uri TEXT, "
       "slack_oauth_token TEXT, "
       "slack_authorized_status TEXT, "
       "created BIGINT NOT NULL)",
       "DROP TABLE organizations"},
      {"006_Add Organizations Stripe CustomerID", "ALTER TABLE organizations ADD COLUMN stripe_customer_id TEXT UNIQUE",
       "ALTER TABLE organizations DROP COLUMN stripe_customer_id CASCADE"},
      {"007_Add Credentials Table",
       "CREATE TABLE credentials ("
       "org TEXT NOT NULL REFERENCES organizations (id) ON DELETE CASCADE, "
       "name TEXT NOT NULL, "
       "type TEXT NOT NULL, "
       "credentials TEXT, "
       "PRIMARY KEY (org, name))",
       "DROP TABLE credentials"},
  };
  return *migrations;
}

// Can be run again at no harm to the version: the row with 0 is inserted only into an empty table.
// Without the caller's lock, two instances could both find it empty and insert two rows. The
// Migrator goes on using the connection, which must outlive it.
Result<Migrator> Migrator::New(const Context& ctx, postgres::Conn& conn, std::vector<Migration> migrations) {
  auto created = conn.Exec(ctx,
                           "CREATE TABLE IF NOT EXISTS public.migrations (version integer NOT NULL); "
                           "INSERT INTO public.migrations (version) SELECT 0 "
                           "WHERE NOT EXISTS (SELECT 1 FROM public.migrations)");
  NTA_TRY(created);
  return Migrator(conn, std::move(migrations));
}

Result<int64_t> Migrator::CurrentVersion(const Context& ctx) {
  auto row = conn_->QueryRow(ctx, "SELECT version FROM public.migrations");
  NTA_TRY(row);
  int64_t version = 0;
  NTA_TRY(row->Scan(&version));
  return version;
}

// The number names the migration to apply or undo, not the resulting version: forward 3 leaves
// version 3, reverse 3 leaves version 2.
Status Migrator::Step(const Context& ctx, int64_t number, bool forward) {
  // The list counts from 0, the numbers from 1. MigrateTo passes only 1 to Count(), so at() does
  // not throw.
  const Migration& m = migrations_.at(static_cast<size_t>(number - 1));
  // The outcome of the rollback is ignored so that the caller gets the error that stopped the
  // step.
  auto fail = [&](const Error& cause) -> Status {
    (void)conn_->Exec(ctx, "ROLLBACK");
    return Fail(Wrap(cause, "{} migration {} ({})", forward ? "forward" : "reverse", number, m.name));
  };
  if (auto r = conn_->Exec(ctx, "BEGIN"); !r) return fail(r.error());
  if (auto r = conn_->Exec(ctx, forward ? m.forward : m.reverse); !r) return fail(r.error());
  // Shares the transaction with the script, and PostgreSQL rolls back schema changes too, so
  // schema and version move together or not at all. No WHERE is needed with a single row.
  if (auto r = conn_->Exec(ctx, "UPDATE public.migrations SET version = $1", {Int(forward ? number : number - 1)}); !r)
    return fail(r.error());
  if (auto r = conn_->Exec(ctx, "COMMIT"); !r) return fail(r.error());
  LOG_INFO("Applied {} migration {} ({})", forward ? "forward" : "reverse", number, m.name);
  return {};
}

Status Migrator::MigrateTo(const Context& ctx, int64_t target) {
  if (target < 0 || target > Count())
    return Fail(fmt::format("destination version {} is outside the {} known migrations", target, Count()));
  auto current = CurrentVersion(ctx);
  NTA_TRY(current);
  // A version above the count means the database was migrated with a longer list; it is refused,
  // as the scripts to step back from there are not known here.
  if (*current < 0 || *current > Count())
    return Fail(fmt::format("current version {} is outside the {} known migrations", *current, Count()));
  // At most one of the two loops does anything. From 5 to 7 the first applies 6 and 7; from 7 to 5
  // the second undoes 7, then 6. Steps done before a failure stay committed, and a later run
  // resumes from there.
  for (int64_t v = *current; v < target; ++v)
    if (auto st = Step(ctx, v + 1, true); !st) return st;
  for (int64_t v = *current; v > target; --v)
    if (auto st = Step(ctx, v, false); !st) return st;
  return {};
}

Status MigrateDatabase(const Context& parent, const PostgresClient& client, const std::vector<Migration>& migrations,
                       int64_t target) {
  // One deadline covers getting the connection, waiting for the lock and all the steps together.
  auto ctx = parent.WithTimeout(300s);
  if (!client.Inner) return Fail("Failed to fetch connection from pool in InitDatabase: PostgreSQL pool is not open");
  auto conn = client.Inner->Acquire(ctx);
  NTA_TRY_WRAP(conn, "Failed to fetch connection from pool in InitDatabase");
  // The connection is closed rather than reused: its session holds the advisory lock.
  conn->Discard();

  // Waits while another instance migrates; by the time it is granted, the version read later
  // includes that instance's work. The lock belongs to the session, so the commits and rollbacks
  // of the steps do not release it.
  NTA_TRY_WRAP(conn->Exec(ctx, "SELECT pg_advisory_lock($1)", {Int(kMigrationLock)}), "Failed to create new migrator");
  auto migrator = Migrator::New(ctx, *conn, migrations);
  NTA_TRY_WRAP(migrator, "Failed to create new migrator");
  // The result is kept until after the unlock and checked only then, so a failed migration
  // releases the lock as well.
  auto st = migrator->MigrateTo(ctx, target);
  (void)conn->Exec(ctx, "SELECT pg_advisory_unlock($1)", {Int(kMigrationLock)});
  NTA_TRY_WRAP(st, "Failed to migrate database");
  return {};
}

Status InitDatabase(const Context& ctx, const PostgresClient& client) {
  const auto& migrations = TenancyMigrations();
  // The target is the length of the list, so this path only moves forward or does nothing.
  return MigrateDatabase(ctx, client, migrations, static_cast<int64_t>(migrations.size()));
}

Status Init(const Context& ctx, const PostgresClient& client) {
  if (auto st = InitDatabase(ctx, client); !st) return st;
  LOG_TRACE("Initialized database");
  return {};
}

}  // namespace nta::database::model
