/*
 * Exercises the region and proxy store against a real tenancy database, after one test that checks
 * the generated patch text without any database. The database tests build records with optional
 * members, pass them through create, patch, list and delete, and read the rows back under the
 * owner and under another organization or region. Reading back matters because patches and deletes
 * that match no row also succeed, so their status alone proves nothing. Within a test the steps
 * build on rows left by earlier ones, so moving a step can change the names, totals and errors
 * expected later.
 */
#include "database/model/regions.h"

#include <gtest/gtest.h>

#include "database/model/store.h"
#include "database/model/test_db.h"
#include "error_utils/error_utils.h"
#include "platform/log/log.h"

namespace nta::database::model {
namespace {

using namespace std::chrono_literals;
using postgres::Text;
using testdb::StatusOf;
using types::ID;

// A member left as nullopt is absent, which is not the same as empty: a patch leaves that column
// alone, and a create without a name is refused by the database. Created is not set here because
// CreateRegion fills it in.
types::Region RegionOf(std::string id, std::optional<std::string> name, std::optional<std::string> description = {}) {
  types::Region r;
  r.ID = ID(std::move(id));
  r.Name = std::move(name);
  r.Description = std::move(description);
  return r;
}

// The flag is optional so that a patch can tell "leave it" (absent) from "switch it off" (present
// and false).
types::Proxy ProxyOf(std::string id, std::optional<std::string> name, std::optional<std::string> description = {},
                     std::optional<bool> active = {}) {
  types::Proxy p;
  p.ID = ID(std::move(id));
  p.Name = std::move(name);
  p.Description = std::move(description);
  p.Active = active;
  return p;
}

TEST(PatchStatements, AssignTheMembersPresentInTheirFixedOrder) {
  struct Case {
    std::string label;
    PatchStatement got;
    std::string want_statement;
    postgres::Params want_args;
  };
  // The numbers passed to the generators follow from these texts: the region WHERE clause already
  // uses $1 and $2, so its assignments start at 3, while the proxy clause uses three and starts at
  // 4. A wrong start would bind a patch value to the identifier or owner.
  const std::string region_sql = "UPDATE regions SET %s WHERE id = $1 AND org = $2";
  const std::string proxy_sql = "UPDATE proxies SET %s WHERE id = $1 AND org = $2 AND region = $3";
  // Numbers are handed out only to members that are present, leaving no gaps: with both members
  // the name is $4, but with the name alone it becomes $3. The flag travels as the text "true" or
  // "false", and false is still assigned because it is present.
  const Case cases[] = {
      {"region, both",
       generateRegionPatchSQL(3, RegionOf("r", "eu", "d"), region_sql),
       "UPDATE regions SET description=$3,name=$4 WHERE id = $1 AND org = $2",
       {Text("d"), Text("eu")}},
      {"region, name only",
       generateRegionPatchSQL(3, RegionOf("r", "eu"), region_sql),
       "UPDATE regions SET name=$3 WHERE id = $1 AND org = $2",
       {Text("eu")}},
      {"region, none",
       generateRegionPatchSQL(3, RegionOf("r", std::nullopt), region_sql),
       "UPDATE regions SET  WHERE id = $1 AND org = $2",
       {}},
      {"proxy, name and flag",
       generateProxyPatchSQL(4, proxy_sql, ProxyOf("p", "px", std::nullopt, true)),
       "UPDATE proxies SET name=$4,active=$5 WHERE id = $1 AND org = $2 AND region = $3",
       {Text("px"), Text("true")}},
      {"proxy, all",
       generateProxyPatchSQL(4, proxy_sql, ProxyOf("p", "px", "d", false)),
       "UPDATE proxies SET description=$4,name=$5,active=$6 WHERE id = $1 AND org = $2 AND region = $3",
       {Text("d"), Text("px"), Text("false")}},
      // Values never enter the text, whatever they hold.
      {"hostile values",
       generateRegionPatchSQL(3, RegionOf("r", "x'); DROP TABLE regions;--", "%s $1"), region_sql),
       "UPDATE regions SET description=$3,name=$4 WHERE id = $1 AND org = $2",
       {Text("%s $1"), Text("x'); DROP TABLE regions;--")}},
  };
  // Text and arguments must agree by position: the first argument belongs to the first placeholder
  // handed out, so a swap in either one alone would write values into the wrong columns.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.statement, c.want_statement) << c.label;
    EXPECT_EQ(c.got.args, c.want_args) << c.label;
  }
}

// Tests here reuse identifiers such as r1 in org_a, so each one relies on starting without the
// rows of the others.
class Regions : public testdb::OpenedTenancyDB {
 protected:
  // Takes the record by value because CreateRegion writes Created into its argument. The write
  // lands in this copy, so constants and temporaries can be passed; a test that needs the time
  // calls CreateRegion itself.
  Result<types::Region> Create(const std::string& org, types::Region r) {
    return CreateRegion(ctx_, client_, ID(org), r);
  }
};

TEST_F(Regions, UniquenessAndOwnership) {
  log::Capture logged;
  const std::string r1 = "11111111-2222-3333-4444-555555555555";
  types::Region first = RegionOf(r1, "eu", "Europe");
  // Taken before the insert and compared in whole seconds with "not earlier than", so the check
  // holds however long the insert takes.
  const auto before = time::Time::Now();
  auto made = CreateRegion(ctx_, client_, ID("org_a"), first);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_GE(first.Created.Unix(), before.Unix());  // the caller's record keeps the time
  EXPECT_EQ(*made, first);

  struct Case {
    std::string label, org;
    types::Region region;
    int status;  // 0: stored
  };
  // The cases run in order on a database that already holds the first region. The second one
  // stores "eu" for org_b, so the third uses "us": only its identifier can collide, which shows
  // that identifiers are unique across organizations while names are unique within one.
  const Case cases[] = {
      {"name reused in the organization", "org_a", RegionOf("r2", "eu"), 409},
      {"same name in another organization", "org_b", RegionOf("r3", "eu"), 0},
      {"identifier used by another organization", "org_b", RegionOf(r1, "us"), 409},
  };
  for (const auto& c : cases) {
    auto r = Create(c.org, c.region);
    if (c.status == 0) {
      EXPECT_TRUE(r) << c.label << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(StatusOf(r.error()), c.status) << c.label;
    // The detail is a fixed sentence, whereas the full error text checked next also carries the
    // prefix about the fields in use.
    EXPECT_EQ(error_utils::IsHttpError(r.error())->Detail(), "Resource already exists or field reused");
    EXPECT_NE(r.error().Text().find("Region fields already in use: "), std::string::npos) << r.error().Text();
  }
  // Has to come before the unnamed region below, whose refusal does log this message. Conflicts
  // turned into a 409 are recognised and leave no such line.
  EXPECT_FALSE(logged.Contains("Could not understand PG Error"));

  // A region without a name is refused by the database, and logged as not understood.
  auto unnamed = Create("org_a", RegionOf("r4", std::nullopt));
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().Text().starts_with("Failed to create new region: ")) << unnamed.error().Text();
  EXPECT_TRUE(logged.Contains("Could not understand PG Error: "));

  auto got = GetRegion(ctx_, client_, ID("org_a"), ID(r1));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Name, "eu");
  EXPECT_EQ(got->Description, "Europe");
  EXPECT_EQ(got->Created.Unix(), first.Created.Unix());
  EXPECT_TRUE(*CheckRegionInOrg(ctx_, client_, ID("org_a"), ID(r1)));

  // The row exists, but the owner is part of the lookup, so org_b gets the same 404 as for an
  // unknown identifier. The error still matches ErrNoRows beneath its status.
  auto elsewhere = GetRegion(ctx_, client_, ID("org_b"), ID(r1));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(StatusOf(elsewhere.error()), 404);
  EXPECT_TRUE(Is(elsewhere.error(), postgres::ErrNoRows));
  EXPECT_FALSE(*CheckRegionInOrg(ctx_, client_, ID("org_b"), ID(r1)));

  // Deleting: only under the owner; again is no error; the listing forgets it.
  ASSERT_TRUE(DeleteRegion(ctx_, client_, ID("org_b"), ID(r1)));
  // The delete under org_b reported success, so only this look at the owner's side shows that the
  // row survived.
  EXPECT_TRUE(*CheckRegionInOrg(ctx_, client_, ID("org_a"), ID(r1)));
  ASSERT_TRUE(DeleteRegion(ctx_, client_, ID("org_a"), ID(r1)));
  ASSERT_TRUE(DeleteRegion(ctx_, client_, ID("org_a"), ID(r1)));
  EXPECT_FALSE(*CheckRegionInOrg(ctx_, client_, ID("org_a"), ID(r1)));
  auto listed = GetRegions(ctx_, client_, ID("org_a"), 0);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->Items.empty());
  // org_b still holds r3 at this point, so a total of 0 also shows that the count is limited to
  // the organization.
  EXPECT_EQ(listed->Info.TotalElements, 0);
}

TEST_F(Regions, TextsAreStoredByteForByteAndNulIsRefused) {
  const std::string hostile = "x'); DROP TABLE regions;--";
  ASSERT_TRUE(Create("org_a", RegionOf("r1", hostile, "\"quoted\" \\ ünïcødé")));
  auto got = GetRegion(ctx_, client_, ID("org_a"), ID("r1"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Name, hostile);
  EXPECT_EQ(got->Description, "\"quoted\" \\ ünïcødé");
  EXPECT_EQ(Column("SELECT tablename FROM pg_tables WHERE tablename = 'regions'"), std::vector<std::string>{"regions"});

  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // NUL and become a plain, acceptable "a".
  auto nul = Create("org_a", RegionOf("r2", std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().Text().find("statement parameter $2 holds a NUL byte"), std::string::npos)
      << nul.error().Text();
  // Counting rows rules out a shortened name having been stored in spite of the error.
  EXPECT_EQ(Column("SELECT count(*) FROM regions WHERE id = 'r2'"), std::vector<std::string>{"0"});
  // The same through a patch.
  auto patched = PatchRegion(ctx_, client_, ID("org_a"), RegionOf("r1", std::string("a\0b", 3)));
  ASSERT_FALSE(patched);
  EXPECT_EQ(Column("SELECT name FROM regions WHERE id = 'r1'"), std::vector<std::string>{hostile});
}

TEST_F(Regions, PatchChangesOnlyWhatIsPresent) {
  ASSERT_TRUE(Create("org_a", RegionOf("r1", "eu", "Europe")));
  // The description is absent from this patch, so it gets no assignment and "Europe" must survive.
  ASSERT_TRUE(PatchRegion(ctx_, client_, ID("org_a"), RegionOf("r1", "europe")));
  auto got = GetRegion(ctx_, client_, ID("org_a"), ID("r1"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "europe");
  EXPECT_EQ(got->Description, "Europe");
  ASSERT_TRUE(PatchRegion(ctx_, client_, ID("org_a"), RegionOf("r1", std::nullopt, "EU")));
  EXPECT_EQ(GetRegion(ctx_, client_, ID("org_a"), ID("r1"))->Description, "EU");
  // Another organization's patch matches nothing and succeeds.
  ASSERT_TRUE(PatchRegion(ctx_, client_, ID("org_b"), RegionOf("r1", "stolen")));
  EXPECT_EQ(GetRegion(ctx_, client_, ID("org_a"), ID("r1"))->Name, "europe");
  // Nothing to patch: the database refuses the statement.
  auto empty = PatchRegion(ctx_, client_, ID("org_a"), RegionOf("r1", std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Text().starts_with("Failed to patch region: ")) << empty.error().Text();
  // 42601 is PostgreSQL's syntax error: with no member present the statement reads "SET  WHERE",
  // as in the patch statement cases above.
  EXPECT_EQ(postgres::SQLState(empty.error()), "42601");
  // A name the organization uses elsewhere is refused by its constraint.
  ASSERT_TRUE(Create("org_a", RegionOf("r2", "us")));
  // r1 has been called "europe" since the first patch. The constraint's SQLSTATE stays readable
  // from the patch error.
  auto clash = PatchRegion(ctx_, client_, ID("org_a"), RegionOf("r2", "europe"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(postgres::SQLState(clash.error()), std::string(postgres::kUniqueViolation));
}

TEST_F(Regions, PagesAndListsByIdentifiers) {
  // 25 regions in org_a, inserted out of name order, among others.
  for (int i = 24; i >= 0; --i) ASSERT_TRUE(Create("org_a", RegionOf(fmt::format("a{}", i), fmt::format("n{:02}", i))));
  // Shares the name n00 with a0, so a listing that ignored the organization would show it on the
  // first page and count 26.
  ASSERT_TRUE(Create("org_b", RegionOf("b0", "n00")));
  struct Case {
    int64_t offset;
    size_t rows;
  };
  // With 25 rows, offset 20 leaves 5, and offset 25 is past the end: an empty page without an
  // error, still carrying the full total.
  for (const Case& c : {Case{0, 20}, Case{20, 5}, Case{25, 0}}) {
    auto page = GetRegions(ctx_, client_, ID("org_a"), c.offset);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->Info.TotalElements, 25);
    ASSERT_EQ(page->Items.size(), c.rows);
    for (size_t i = 0; i < c.rows; ++i) {
      // The rank in the whole listing: on the second page, i = 4 gives 20 + 4 = 24, so the row
      // must be a24 named n24.
      const int64_t n = c.offset + static_cast<int64_t>(i);
      EXPECT_EQ(page->Items[i].ID, ID(fmt::format("a{}", n)));
      EXPECT_EQ(page->Items[i].Name, fmt::format("n{:02}", n));
    }
  }

  // By identifiers: only the organization's, by name; unknown and foreign ones left out.
  auto some = GetRegionsByIDs(ctx_, client_, ID("org_a"), {ID("a7"), ID("b0"), ID("a3"), ID("nope"), ID("a3")});
  ASSERT_TRUE(some) << some.error().Text();
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].ID, ID("a3"));
  EXPECT_EQ((*some)[1].ID, ID("a7"));
  EXPECT_EQ((*some)[1].Name, "n07");
  // An empty list selects nothing; it does not mean "no filter".
  auto none = GetRegionsByIDs(ctx_, client_, ID("org_a"), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Identifiers that would break a JSON or SQL text are data like any other.
  ASSERT_TRUE(Create("org_a", RegionOf("x\"]') --", "odd")));
  auto odd = GetRegionsByIDs(ctx_, client_, ID("org_a"), {ID("x\"]') --")});
  ASSERT_TRUE(odd) << odd.error().Text();
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_EQ((*odd)[0].Name, "odd");
}

TEST_F(Regions, Proxies) {
  log::Capture logged;
  // No region r1 is created first: storing a proxy does not depend on a row for its region.
  const ID org("org_a"), region("r1");
  types::Proxy first = ProxyOf("p00", "px00", "first");
  auto made = CreateProxy(ctx_, client_, org, region, first);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_FALSE(first.Created.IsZero());

  auto got = GetProxy(ctx_, client_, org, region, ID("p00"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Active, false);
  EXPECT_FALSE(got->TokenCreatedAt);
  EXPECT_EQ(got->Name, "px00");
  EXPECT_EQ(got->Description, "first");
  EXPECT_EQ(got->Created.Unix(), first.Created.Unix());

  // The same name in the region: a plain error, no status, nothing logged.
  types::Proxy dup = ProxyOf("p99", "px00");
  auto refused = CreateProxy(ctx_, client_, org, region, dup);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Failed to create new proxy: ")) << refused.error().Text();
  // Here 0 stands for an error without an HTTP status, unlike the 409 that CreateRegion gives for
  // a reused name.
  EXPECT_EQ(StatusOf(refused.error()), 0);
  EXPECT_EQ(postgres::SQLState(refused.error()), std::string(postgres::kUniqueViolation));
  EXPECT_FALSE(logged.Contains("Could not understand PG Error"));
  // In another region it is accepted.
  types::Proxy other = ProxyOf("p98", "px00");
  ASSERT_TRUE(CreateProxy(ctx_, client_, org, ID("r2"), other));

  // Only the flag: name and description stay.
  ASSERT_TRUE(PatchProxy(ctx_, client_, org, region, ProxyOf("p00", std::nullopt, std::nullopt, true)));
  got = GetProxy(ctx_, client_, org, region, ID("p00"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Active, true);
  EXPECT_EQ(got->Name, "px00");
  EXPECT_EQ(got->Description, "first");
  // A present false is a change like any other, so this switches the flag back off while renaming.
  ASSERT_TRUE(PatchProxy(ctx_, client_, org, region, ProxyOf("p00", "renamed", std::nullopt, false)));
  got = GetProxy(ctx_, client_, org, region, ID("p00"));
  EXPECT_EQ(got->Active, false);
  EXPECT_EQ(got->Name, "renamed");
  auto empty = PatchProxy(ctx_, client_, org, region, ProxyOf("p00", std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Text().starts_with("Failed to patch proxy: ")) << empty.error().Text();

  // A stored token time reads back.
  ASSERT_TRUE(Exec("UPDATE proxies SET token_created_at = 1704164645 WHERE id = 'p00'"));
  got = GetProxy(ctx_, client_, org, region, ID("p00"));
  ASSERT_TRUE(got->TokenCreatedAt);
  EXPECT_EQ(got->TokenCreatedAt->Unix(), 1704164645);

  // Missing under another region or organization: 404.
  for (const auto& [o, r] : {std::pair{ID("org_b"), region}, std::pair{org, ID("r2")}}) {
    auto missing = GetProxy(ctx_, client_, o, r, ID("p00"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(StatusOf(missing.error()), 404);
    EXPECT_NE(missing.error().Text().find("Proxy not found :no rows in result set"), std::string::npos)
        << missing.error().Text();
  }

  // 21 proxies: 20, then the 21st; the total counts this region only.
  for (int i = 20; i >= 1; --i) {
    types::Proxy p = ProxyOf(fmt::format("p{:02}", i), fmt::format("px{:02}", i));
    ASSERT_TRUE(CreateProxy(ctx_, client_, org, region, p));
  }
  auto page = GetProxies(ctx_, client_, org, region, 0);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Info.TotalElements, 21);
  ASSERT_EQ(page->Items.size(), 20u);
  EXPECT_EQ(page->Items[0].Name, "px01");
  auto last = GetProxies(ctx_, client_, org, region, 20);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Info.TotalElements, 21);
  ASSERT_EQ(last->Items.size(), 1u);
  EXPECT_EQ(last->Items[0].Name, "renamed");
  EXPECT_EQ(last->Items[0].TokenCreatedAt->Unix(), 1704164645);
  EXPECT_EQ(page->Items[0].TokenCreatedAt, std::nullopt);

  // Deleting matches organization, region and identifier; no match is no error.
  ASSERT_TRUE(DeleteProxy(ctx_, client_, ID("org_b"), region, ID("p01")));
  ASSERT_TRUE(DeleteProxy(ctx_, client_, org, region, ID("p01")));
  ASSERT_TRUE(DeleteProxy(ctx_, client_, org, region, ID("p01")));
  // 21 less one: repeating the delete took no other row.
  EXPECT_EQ(GetProxies(ctx_, client_, org, region, 0)->Info.TotalElements, 20);
}

}  // namespace
}  // namespace nta::database::model
