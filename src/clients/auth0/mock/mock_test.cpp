/*
 * Exercises the in-memory client through its public calls: what each write makes visible, what a
 * delete leaves behind and which failures are 404s. The fixture tests run against a fresh client
 * and so do not depend on each other's data. Two further tests check that NewClient hands out the
 * process-wide client and that the random helpers produce hexadecimal text.
 */
#include "clients/auth0/mock/mock.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <thread>

#include "clients/auth0/mock/random.h"
#include "config/config.h"
#include "error_utils/error_utils.h"

namespace nta::clients::auth0::mock {
namespace {

// Shared by all the tests. It has no deadline, which makes no difference to the in-memory client,
// as its methods ignore their context.
const Context kCtx = Context::Background();

// Each test uses its own client; the process-wide one is checked through NewClient.
class MockClientTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so the tables start empty every time.
  MockClient c;
};

// Checks both layers of the error: the outer HTTP error with its code, and the wrapped cause with
// its text. The ASSERT lines guard the dereferences below them, but a failing one leaves just this
// helper and the calling test goes on.
void ExpectNotFound(const Error& err, const char* cause) {
  auto http = error_utils::IsHttpError(err);
  ASSERT_TRUE(http.has_value()) << err.Text();
  EXPECT_EQ(http->Code(), 404);
  ASSERT_TRUE(http->Unwrap().has_value());
  EXPECT_EQ(http->Unwrap()->Text(), cause);
}

// Follows one organization from creation to deletion, including the traces that outlive it.
TEST_F(MockClientTest, OrganizationLifecycle) {
  ID creator("user-1");
  auto created = c.CreateOrganization(kCtx, "Acme", "desc", creator);
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(created.value.has_value());
  const Organization org = *created.value;
  // FullMatch anchors at both ends, so a longer or upper-case id fails as well.
  EXPECT_TRUE(RE2::FullMatch(org.ID.String(), "org_[0-9a-f]{16}")) << org.ID.String();
  EXPECT_TRUE(*c.CheckOrgMembership(kCtx, org.ID, creator));
  EXPECT_FALSE(*c.CheckOrgMembership(kCtx, org.ID, ID("someone-else")));
  auto listed = c.ListAllOrganizationsFor(kCtx, creator);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], org);
  EXPECT_EQ(c.GetOrganizationByName(kCtx, "Acme")->ID, org.ID);
  // The lower-case name shows that lookup by name respects case.
  ExpectNotFound(c.GetOrganizationByName(kCtx, "acme").error(), "Org not found");

  ASSERT_TRUE(c.DeleteOrganization(kCtx, org.ID).has_value());
  ExpectNotFound(c.GetOrganization(kCtx, org.ID).error(), "Org not found");
  EXPECT_TRUE(*c.CheckOrgMembership(kCtx, org.ID, creator));  // role entries stay
  // The role entry is still there, but the listing drops it because the organization's record is
  // gone.
  EXPECT_TRUE(c.ListAllOrganizationsFor(kCtx, creator)->empty());
  EXPECT_TRUE(c.DeleteOrganization(kCtx, org.ID).has_value());  // absent: still success
}

// Walks one user through no entry, one role, an empty role list and removal. Neither the
// organization nor the user is created first, since membership needs no record of either.
TEST_F(MockClientTest, MembersAndRoles) {
  ID org("org_0000000000000001"), user("u1");
  EXPECT_FALSE(*c.CheckOrgMembership(kCtx, org, user));
  ASSERT_TRUE(c.UpdateOrganizationUser(kCtx, org, user, {Role{ID("rol_1"), "Viewer"}}).has_value());
  EXPECT_TRUE(*c.CheckOrgMembership(kCtx, org, user));
  ASSERT_TRUE(c.UpdateOrganizationUser(kCtx, org, user, {}).has_value());
  EXPECT_TRUE(*c.CheckOrgMembership(kCtx, org, user));  // an empty list is still membership
  ASSERT_TRUE(c.DeleteOrganizationUser(kCtx, org, user).has_value());
  EXPECT_FALSE(*c.CheckOrgMembership(kCtx, org, user));
}

// The five members have names name0 to name4 and emails a0@x to a4@x, so the filter "a" matches by
// email and "name3" by name.
TEST_F(MockClientTest, MemberListingPages) {
  ID org("org_00000000000000aa");
  for (int i = 0; i < 5; ++i) {
    auto u = c.CreateUser(kCtx, User{"name" + std::to_string(i), "a" + std::to_string(i) + "@x", ID(), {}, nullptr}, "pw");
    ASSERT_TRUE(u.has_value());
    ASSERT_TRUE(c.UpdateOrganizationUser(kCtx, org, u->ID, {}).has_value());
  }
  // A member of another organization and a member without a stored record.
  auto other = c.CreateUser(kCtx, User{"b", "b@x", ID(), {}, nullptr}, "pw");
  ASSERT_TRUE(c.UpdateOrganizationUser(kCtx, ID("org_other"), other->ID, {}).has_value());
  struct Case {
    std::string filter;
    int size, after;
    size_t want;
  };
  // Each case gives filter, limit, skip and expected size. Skipping 4 of five matches leaves 1
  // even with a limit of 2, and skipping 5 leaves none. The filter "b" finds nobody because that
  // user belongs to another organization. Limits of 0 and -1 both give an empty page.
  const Case cases[] = {{"", 2, 0, 2}, {"a", 2, 4, 1}, {"a", 10, 5, 0}, {"a", 10, 0, 5},
                        {"name3", 10, 0, 1}, {"b", 10, 0, 0}, {"a", 0, 0, 0}, {"a", -1, 0, 0}};
  for (const auto& k : cases) {
    auto got = c.GetOrganizationUsers(kCtx, org, k.filter, k.size, k.after);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value.size(), k.want) << k.filter << " " << k.size << " " << k.after;
  }
  ASSERT_TRUE(c.UpdateOrganizationUser(kCtx, org, ID("no-record"), {}).has_value());
  // Six are the five stored members and the one without a record, whose blank fields match the
  // empty filter.
  EXPECT_EQ(c.GetOrganizationUsers(kCtx, org, "", 100, 0).value.size(), 6u);
  // Blank fields do not begin with "a", so the member without a record drops out.
  EXPECT_EQ(c.GetOrganizationUsers(kCtx, org, "a", 100, 0).value.size(), 5u);
}

// The steps share one client, and later ones rely on earlier ones: the lookup of "u" further down
// reads the permissions set here.
TEST_F(MockClientTest, RegionsPermissionsProxiesUsers) {
  Region r1{ID("r1"), {}, std::string("first"), std::nullopt};
  // Same id as r1 with another description, to show that creating it again replaces the record.
  Region r1b{ID("r1"), {}, std::string("second"), std::nullopt};
  ASSERT_TRUE(c.CreateRegion(kCtx, ID("org_a"), ID("u"), r1).ok());
  ASSERT_TRUE(c.CreateRegion(kCtx, ID("org_a"), ID("u"), r1b).ok());
  // Asks under an organization that was never used, and the region is found all the same.
  EXPECT_EQ(c.GetRegion(kCtx, ID("org_z"), ID("r1"))->Description, "second");
  ASSERT_TRUE(c.DeleteRegion(kCtx, ID("org_a"), ID("r1")).has_value());
  ExpectNotFound(c.GetRegion(kCtx, ID("org_a"), ID("r1")).error(), "Region not found");

  ASSERT_TRUE(c.SetRegionPermissions(kCtx, ID("org_a"), ID("r1"), ID("u"), {"admin:region"}).has_value());
  // Again another organization than the one used to set the permissions, which does not change the
  // answer.
  EXPECT_EQ(*c.GetRegionPermissions(kCtx, ID("org_other"), ID("r1"), ID("u")), std::vector<std::string>{"admin:region"});
  EXPECT_TRUE(c.GetRegionPermissions(kCtx, ID("org_a"), ID("r2"), ID("u"))->empty());

  // Proxies are remembered: unknown ids are 404, the secret stays until rotated, and a
  // deleted proxy is gone.
  ExpectNotFound(c.GetProxy(kCtx, ID("p1")).error(), "Proxy not found");
  ExpectNotFound(c.RotateSecret(kCtx, ID("p1")).error(), "Proxy not found");
  Proxy p{ID(), {}, std::nullopt, std::string("px"), true, std::nullopt};
  auto made = c.CreateProxy(kCtx, ID("r1"), p);
  // A UUID in text form has 36 characters: 32 hexadecimal digits and 4 hyphens. The proxy went in
  // with an empty id, so this one was assigned by the client.
  EXPECT_EQ(made.value.ID.String().size(), 36u);
  EXPECT_EQ(made.value.Name, p.Name);
  auto a = c.GetProxy(kCtx, made.value.ID);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ClientID(), made.value.ID.String());
  // Two reads give the same secret, so reading does not rotate it.
  EXPECT_EQ(a->ClientSecret(), c.GetProxy(kCtx, made.value.ID)->ClientSecret());
  auto b = c.RotateSecret(kCtx, made.value.ID);
  EXPECT_EQ(b->ClientSecret().size(), 36u);
  EXPECT_NE(a->ClientSecret(), b->ClientSecret());
  EXPECT_EQ(c.GetProxy(kCtx, made.value.ID)->ClientSecret(), b->ClientSecret());
  ASSERT_TRUE(c.DeleteProxy(kCtx, made.value.ID).has_value());
  ExpectNotFound(c.GetProxy(kCtx, made.value.ID).error(), "Proxy not found");

  // Region permissions come back from LookupUser as app metadata by organization.
  auto meta = c.LookupUser(kCtx, ID("u"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->AppMetadata, json::Value::parse(R"({"org_a":{"r1":["admin:region"]}})"));

  auto u = c.CreateUser(kCtx, User{"n", "e", ID(), {}, nullptr}, "pw");
  EXPECT_EQ(c.LookupUser(kCtx, u->ID)->Email, "e");
  ASSERT_TRUE(c.DeleteUser(kCtx, u->ID).has_value());
  // This user has no memberships or permissions, so once the record is deleted nothing is left to
  // find it by.
  ExpectNotFound(c.LookupUser(kCtx, u->ID).error(), "User not found");

  // These texts are compared letter for letter, so a change of wording in the client has to be
  // made here too.
  EXPECT_EQ(c.ListRoles(kCtx).error().Text(), "Not impl");
  EXPECT_EQ(c.ListOutstandingInvites(kCtx, ID("org_a")).error().Text(), "Not impl");
  EXPECT_EQ(c.GetTokenForUser(kCtx, ID(), ID(), "u", "p", {}).error().Text(), "Test only function - this is depcreciated");
  EXPECT_TRUE(c.InviteToOrganization(kCtx, ID("org_a"), "me", "x@y", {}).has_value());
}

// Sixteen threads create twenty organizations each on one client, to show that no write is lost
// and no id repeats.
TEST_F(MockClientTest, ConcurrentOrganizationCreation) {
  constexpr int kThreads = 16, kEach = 20;
  // Sized before the threads start and not resized afterwards. Each thread appends to its own
  // inner vector, so the results need no lock.
  std::vector<std::vector<ID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The thread number is captured by value, because the loop variable changes while the
      // threads run.
      for (int i = 0; i < kEach; ++i) {
        auto org = c.CreateOrganization(kCtx, fmt::format("o{}-{}", t, i), "", ID(fmt::format("creator{}", t)));
        if (org.ok() && org.value) made[t].push_back(org.value->ID);
      }
    });
  // All threads must have finished before their vectors are read below.
  for (auto& th : threads) th.join();
  std::set<ID> all;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(made[t].size(), size_t(kEach));
    for (const auto& id : made[t]) {
      EXPECT_TRUE(c.GetOrganization(kCtx, id).has_value());
      EXPECT_TRUE(RE2::FullMatch(id.String(), "org_[0-9a-f]{16}"));
      all.insert(id);
    }
    EXPECT_EQ(c.ListAllOrganizationsFor(kCtx, ID(fmt::format("creator{}", t)))->size(), size_t(kEach));
  }
  // A set drops duplicates, so 16 * 20 = 320 entries means that all ids differ.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

// Changes the domain of the process-wide client, which keeps it after the test. The second
// NewClient call also changes what the first pointer reports, since both point to one object.
TEST(MockSelection, NewClientReturnsTheSharedMockWithTheDomain) {
  config::Config cfg = config::BlankConfig();
  cfg.Auth0.Mock = true;
  // The mock stores the domain as plain text, so a value that is not a URL is accepted.
  cfg.Auth0.Domain = "not a url";
  auto a = NewClient(kCtx, cfg, "aud");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->GetDomain(), "not a url");
  cfg.Auth0.Domain = "";
  auto b = NewClient(kCtx, cfg, "aud");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), Instance().get());
  EXPECT_EQ((*a)->GetDomain(), "");
}

TEST(Random, HexStrings) {
  // An odd length checks that the exact number of digits comes back.
  EXPECT_TRUE(RE2::FullMatch(RandomString(7), "[0-9a-f]{7}"));
  EXPECT_NE(RandomAuth0OrgId(), RandomAuth0OrgId());
}

}  // namespace
}  // namespace nta::clients::auth0::mock
