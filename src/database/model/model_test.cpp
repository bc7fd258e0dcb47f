/*
 * Runs the tenancy migrations and the region ownership check against a PostgreSQL database
 * supplied by the TenancyDB fixture, then reads the outcome back from the system catalogs and the
 * tables themselves. The tests bring the schema to a version first, the last one or a chosen
 * earlier one, because the tables they fill exist only after that. The last test skips this step
 * on purpose to see the failure. Expected failures are told apart by SQLSTATE and by the opening
 * words of the error text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "database/model/migrations.h"
#include "database/model/regions.h"
#include "database/model/test_db.h"

namespace nta::database::model {
namespace {

using namespace std::chrono_literals;
using postgres::Text;

using testdb::Settings;
using testdb::TenancyDB;

TEST_F(TenancyDB, EmptyDatabaseGetsTheSchemaAndARestartChangesNothing) {
  ASSERT_TRUE(Init(ctx_, client_));
  // The whole sorted list is compared, so an extra table fails as well as a missing one. The
  // version table is listed too, because it lives in the same public schema.
  EXPECT_EQ(Column("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename"),
            (std::vector<std::string>{"credentials", "migrations", "organizations", "proxies", "regions"}));
  EXPECT_EQ(Column("SELECT version FROM public.migrations"), std::vector<std::string>{"7"});
  auto constraints = Column(
      "SELECT conrelid::regclass::text || ':' || conname || ':' || contype::text FROM pg_constraint "
      "WHERE connamespace = 'public'::regnamespace ORDER BY 1");
  // Each entry reads table:constraint:type, where u is unique, p is a primary key and f is a
  // foreign key. A set is enough because only the named constraints must be there; others may
  // exist beside them.
  const std::set<std::string> got(constraints.begin(), constraints.end());
  for (const char* want : {"regions:region_prevent_collisions:u", "regions:org_name_reuse:u",
                           "proxies:proxy_prevent_collisions:u", "proxies:region_name_reuse:u",
                           "organizations:organizations_pkey:p", "credentials:credentials_pkey:p",
                           "credentials:credentials_org_fkey:f"})
    EXPECT_TRUE(got.count(want)) << want;
  EXPECT_EQ(Column("SELECT indexname FROM pg_indexes WHERE indexname IN ('region_org_index', "
                   "'proxy_region_org_index') ORDER BY 1"),
            (std::vector<std::string>{"proxy_region_org_index", "region_org_index"}));
  // The rows are sorted by column name, so "false" belongs to active and the second value to
  // token_created_at.
  EXPECT_EQ(Column("SELECT column_default FROM information_schema.columns WHERE table_name = 'proxies' AND "
                   "column_name IN ('active', 'token_created_at') ORDER BY column_name"),
            (std::vector<std::string>{"false", "NULL"}));

  // These rows give the second start something to lose: a rerun that dropped or rebuilt a table
  // would show in the checks at the end.
  ASSERT_TRUE(Exec("INSERT INTO organizations (id, name, description, created) VALUES ($1, $2, $3, $4)",
                   {Text("org_a"), Text("A"), Text("d"), postgres::Int(1)}));
  ASSERT_TRUE(Exec("INSERT INTO regions (id, name, created, org) VALUES ($1, $2, $3, $4)",
                   {Text("r1"), Text("eu"), postgres::Int(2), Text("org_a")}));
  // A second start, on a new pool.
  auto again = clients::postgres::NewClient(ctx_, Settings(name_));
  ASSERT_TRUE(again);
  ASSERT_TRUE(Init(ctx_, *again));
  again->Inner->Close();
  EXPECT_EQ(Column("SELECT version FROM public.migrations"), std::vector<std::string>{"7"});
  EXPECT_EQ(Column("SELECT id || '/' || org FROM regions"), std::vector<std::string>{"r1/org_a"});
  EXPECT_EQ(Column("SELECT name FROM organizations"), std::vector<std::string>{"A"});
}

// The cases run in order on one database and build on the rows accepted before them. For example
// r2 is refused in org_a because the name "eu" is taken there, and the same id is then accepted in
// org_b because the refused insert left no row.
TEST_F(TenancyDB, ConstraintsOfTheSchema) {
  ASSERT_TRUE(Init(ctx_, client_));
  struct Case {
    std::string sql;
    postgres::Params params;
    std::optional<std::string> sqlstate;  // nullopt: accepted
  };
  const std::string org = "INSERT INTO organizations (id, name, description, created, stripe_customer_id) "
                          "VALUES ($1, 'n', 'd', 0, $2)";
  const std::string region = "INSERT INTO regions (id, name, created, org) VALUES ($1, $2, 0, $3)";
  const std::string proxy = "INSERT INTO proxies (id, name, created, org, region) VALUES ($1, $2, 0, $3, $4)";
  const std::string cred = "INSERT INTO credentials (org, name, type) VALUES ($1, $2, 'gcp-service-account')";
  // 23505 is PostgreSQL's unique violation and 23503 its foreign key violation. The last case gets
  // the second one because credentials must name an existing organization.
  const Case cases[] = {
      {org, {Text("org_a"), postgres::Null}, std::nullopt},
      {org, {Text("org_b"), postgres::Null}, std::nullopt},  // two without a customer
      {org, {Text("org_c"), Text("cus_1")}, std::nullopt},
      {org, {Text("org_d"), Text("cus_1")}, "23505"},
      {region, {Text("r1"), Text("eu"), Text("org_a")}, std::nullopt},
      {region, {Text("r2"), Text("eu"), Text("org_a")}, "23505"},  // name reused in the org
      {region, {Text("r2"), Text("eu"), Text("org_b")}, std::nullopt},
      {region, {Text("r1"), Text("us"), Text("org_b")}, "23505"},  // id taken by another org
      {proxy, {Text("p1"), Text("px"), Text("org_a"), Text("r1")}, std::nullopt},
      {proxy, {Text("p2"), Text("px"), Text("org_a"), Text("r1")}, "23505"},
      {cred, {Text("org_a"), Text("key")}, std::nullopt},
      {cred, {Text("org_a"), Text("key")}, "23505"},
      {cred, {Text("org_b"), Text("key")}, std::nullopt},
      {cred, {Text("org_none"), Text("key")}, "23503"},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.sql, c.params);
    if (!c.sqlstate) {
      EXPECT_TRUE(r) << c.sql << ": " << r.error().Text();
    } else {
      // An assertion rather than an expectation, because the next line calls error(), which needs
      // a failed result.
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(postgres::SQLState(r.error()), *c.sqlstate) << r.error().Text();
    }
  }
  // Deleting an organization takes its credentials and leaves its regions and proxies.
  ASSERT_TRUE(Exec("DELETE FROM organizations WHERE id = $1", {Text("org_a")}));
  // Each organization had one accepted credential called "key", so only the one of org_b can
  // remain.
  EXPECT_EQ(Column("SELECT org FROM credentials"), std::vector<std::string>{"org_b"});
  // The count is 1 because r1 is the only region org_a got; r2 went to org_b.
  EXPECT_EQ(Column("SELECT count(*) FROM regions WHERE org = 'org_a'"), std::vector<std::string>{"1"});
  // No insert set active, so this shows the column default, and also that the proxy outlived its
  // organization.
  EXPECT_EQ(Column("SELECT active::text FROM proxies"), std::vector<std::string>{"false"});
}

TEST_F(TenancyDB, PartlyMigratedDatabaseGetsOnlyTheRest) {
  ASSERT_TRUE(MigrateDatabase(ctx_, client_, TenancyMigrations(), 4));
  EXPECT_EQ(Column("SELECT version FROM public.migrations"), std::vector<std::string>{"4"});
  // At version 4 the organizations table does not exist yet; a later migration creates it.
  EXPECT_TRUE(Column("SELECT tablename FROM pg_tables WHERE tablename = 'organizations'").empty());
  // No organization "o" is ever created. The row must still pass through the remaining migrations,
  // so these may neither rebuild regions nor demand a matching organization.
  ASSERT_TRUE(Exec("INSERT INTO regions (id, name, created, org) VALUES ('r', 'n', 0, 'o')"));
  ASSERT_TRUE(InitDatabase(ctx_, client_));
  EXPECT_EQ(Column("SELECT version FROM public.migrations"), std::vector<std::string>{"7"});
  EXPECT_EQ(Column("SELECT id FROM regions"), std::vector<std::string>{"r"});

  // The reverse statements undo everything.
  ASSERT_TRUE(MigrateDatabase(ctx_, client_, TenancyMigrations(), 0));
  // Going to target 0 runs the reverse statements. The version table is created by the Migrator
  // and not by a numbered migration, so it stays.
  EXPECT_EQ(Column("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"),
            std::vector<std::string>{"migrations"});
  // Migrating forward again shows that the reverse statements left nothing behind that the forward
  // ones would collide with.
  ASSERT_TRUE(InitDatabase(ctx_, client_));
  EXPECT_EQ(Column("SELECT version FROM public.migrations"), std::vector<std::string>{"7"});
}

// Four threads, each with a pool of its own, stand for instances starting together. Without the
// migration lock, two of them could read the same version and apply the same step twice.
TEST_F(TenancyDB, ConcurrentStartsMigrateOnce) {
  std::vector<std::thread> threads;
  // Atomic because the threads add to it concurrently.
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto client = clients::postgres::NewClient(ctx_, Settings(name_));
      if (!client) {
        ++failures;
        return;
      }
      auto st = InitDatabase(ctx_, *client);
      if (!st) {
        ADD_FAILURE() << st.error().Text();
        ++failures;
      }
      client->Inner->Close();
    });
  }
  // The threads hold references to failures and to the fixture, so all must end before the count
  // is read and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Column("SELECT version FROM public.migrations"), std::vector<std::string>{"7"});
}

TEST_F(TenancyDB, FailedMigrationIsReportedAndKeepsTheVersion) {
  ASSERT_TRUE(MigrateDatabase(ctx_, client_, TenancyMigrations(), 4));
  // Someone made the table that migration 5 creates unconditionally.
  ASSERT_TRUE(Exec("CREATE TABLE organizations (id TEXT)"));
  // The stored version is 4, so the run begins with migration 5 and fails there with 42P07,
  // duplicate table. The version stays at 4 because a step and its version change share one
  // transaction.
  auto st = InitDatabase(ctx_, client_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("Failed to migrate database: ")) << st.error().Text();
  EXPECT_EQ(postgres::SQLState(st.error()), "42P07");
  EXPECT_EQ(Column("SELECT version FROM public.migrations"), std::vector<std::string>{"4"});
}

TEST_F(TenancyDB, CheckRegionInOrg) {
  ASSERT_TRUE(Init(ctx_, client_));
  ASSERT_TRUE(Exec("INSERT INTO regions (id, name, created, org) VALUES ($1, 'eu', 0, $2)",
                   {Text("11111111-2222-3333-4444-555555555555"), Text("org_a")}));
  const types::ID region("11111111-2222-3333-4444-555555555555");
  struct Case {
    std::string org, region;
    bool want;
  };
  // A wrong pairing is a successful answer of false, not an error. The text with quotes is sent as
  // a bound parameter, so it is compared as one odd identifier and matches no row.
  const Case cases[] = {
      {"org_a", region.String(), true},
      {"org_b", region.String(), false},
      {"org_a", "99999999-2222-3333-4444-555555555555", false},
      {"org_a' OR '1'='1", region.String(), false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto owned = CheckRegionInOrg(ctx_, client_, types::ID(c.org), types::ID(c.region));
    ASSERT_TRUE(owned) << owned.error().Text();
    EXPECT_EQ(*owned, c.want) << c.org << " " << c.region;
  }
  ASSERT_TRUE(Exec("DELETE FROM regions WHERE id = $1", {Text(region.String())}));
  // The same pair answered true in the first case, so only the deletion can have changed the
  // result.
  EXPECT_FALSE(*CheckRegionInOrg(ctx_, client_, types::ID("org_a"), region));

  // With the pool closed, the operation fails while beginning its transaction, so the message
  // carries the operation's name and not the text of the count query's failure.
  client_.Inner->Close();
  auto closed = CheckRegionInOrg(ctx_, client_, types::ID("org_a"), region);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Text().starts_with("Failed to fetch connection from pool in region in org check: "))
      << closed.error().Text();
}

// Without the migrations the transaction begins normally and the count itself fails with 42P01,
// undefined table. The message therefore comes from the check and not from opening the session.
TEST_F(TenancyDB, CheckRegionInOrgWithoutTheSchemaFails) {
  auto owned = CheckRegionInOrg(ctx_, client_, types::ID("org_a"), types::ID("r"));
  ASSERT_FALSE(owned);
  EXPECT_TRUE(owned.error().Text().starts_with("Failed to check if org owns region region: "))
      << owned.error().Text();
  EXPECT_EQ(postgres::SQLState(owned.error()), "42P01");
}

}  // namespace
}  // namespace nta::database::model
