/*
 * Tests that pin how the basic-mode controller answers: which tokens it grants, which identifiers
 * it returns and what its tenancy calls give back with no store behind them. Tokens come either
 * from the local helper, which lets a test vary the scheme, or from BasicAuthorization, whose
 * spelling the controller may compare without decoding. The permission checks are expected to
 * refuse with a plain false, while the calls that return an identifier refuse with an error. The
 * tests share no state, so they can run in any order.
 */
#include "auth/basic_auth.h"

#include <gtest/gtest.h>

#include <set>

#include "auth/encoding.h"
#include "auth/lib.h"
#include "error_utils/error_utils.h"

namespace nta::auth {
namespace {

// Joins scheme and credentials with exactly one space and leaves the scheme as given, so a case
// can vary its letter case, which BasicAuthorization gives no way to do.
std::string Basic(std::string_view scheme, std::string_view plain) {
  return std::string(scheme) + " " + Base64StdEncode(plain);
}

// Runs every token through all four checks, so a rule changed for one of them alone shows up as a
// disagreement here.
TEST(BasicAuthTest, CredentialCheckTable) {
  BasicAuthAuthController c("up", "pw");
  struct Case {
    std::string token;
    bool granted;
  };
  // The scheme matches in any letter case, but what follows must be one space and padded base64.
  // The wrong passwords are one character longer and one shorter than "pw", so a comparison that
  // stops at the shorter length would fail here.
  std::vector<Case> cases = {
      {Basic("Basic", "up:pw"), true},
      {Basic("BASIC", "up:pw"), true},
      {Basic("bAsIc", "up:pw"), true},
      {Basic("Basic", "up:pwx"), false},
      {Basic("Basic", "up:p"), false},
      {Basic("Basic", "upx:pw"), false},
      {Basic("Basic", "up:"), false},
      {Basic("Basic", "uppw"), false},          // no ":"
      {" " + Basic("Basic", "up:pw"), false},   // leading space
      {"Basic  " + Base64StdEncode("up:pw"), false},
      {"Bearer " + Base64StdEncode("up:pw"), false},
      {"Basic dXA6cHc", false},                 // unpadded
      {"", false},
  };
  Context ctx = Context::Background();
  for (const auto& tc : cases) {
    // The empty and the filled triple must give the same answer: the token alone decides, whatever
    // organization, region or permission is named.
    for (const auto& [org, region, perm] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"", "", ""}, {"o", "r", "admin:nta"}}) {
      auto scope = c.CheckScope(ctx, types::ID(org), types::ID(region), perm, tc.token);
      auto claims = c.CheckScopeAndGetClaims(ctx, types::ID(org), types::ID(region), perm, tc.token);
      auto proxy = c.CheckProxyScope(ctx, types::ID(org), types::ID(region), perm, tc.token);
      auto member = c.CheckOrgMember(ctx, types::ID(org), tc.token);
      // Stops the test before the results are dereferenced below, which is only valid when each
      // one holds a value.
      ASSERT_TRUE(scope && claims && proxy && member) << tc.token;  // refusal is never an error
      EXPECT_EQ(*scope, tc.granted) << tc.token;
      EXPECT_EQ(claims->granted, tc.granted) << tc.token;
      // Claims are an object exactly when access is granted, so a caller never receives claims
      // together with a refusal.
      EXPECT_EQ(claims->claims.is_object(), tc.granted) << tc.token;
      EXPECT_EQ(*proxy, tc.granted) << tc.token;
      EXPECT_EQ(*member, tc.granted) << tc.token;
    }
  }
}

// The spelling BasicAuthorization writes for a controller's own user and password is
// granted exactly where the decoded check grants it: a user holding ":" splits elsewhere,
// a pasted "$" password is compared without its trailing blanks, an empty one refuses.
TEST(BasicAuthTest, TheWrittenSpellingIsGrantedOnlyWhereItsDecodedHalvesAre) {
  struct Case {
    std::string user, password;  // configured
    std::string token;
    bool granted;
  };
  // The second token differs from the accepted spelling by one trailing space, so it misses the
  // direct comparison and the full check must refuse it too. An empty user name is acceptable, an
  // empty password is not.
  std::vector<Case> cases = {
      {"up", "pw", BasicAuthorization("up", "pw"), true},
      {"up", "pw", BasicAuthorization("up", "pw") + " ", false},
      {"up", "pw", BasicAuthorization("up", "pW"), false},
      {"a:b", "c", BasicAuthorization("a:b", "c"), false},  // read as user "a", password "b:c"
      {"a", "b:c", BasicAuthorization("a", "b:c"), true},
      {"up", "$pw \t\n", BasicAuthorization("up", "$pw"), true},
      {"up", "$pw \t\n", BasicAuthorization("up", "$pw \t\n"), false},
      {"up", "", BasicAuthorization("up", ""), false},
      {"", "pw", BasicAuthorization("", "pw"), true},
  };
  Context ctx = Context::Background();
  for (const auto& tc : cases) {
    // A new controller for each case, because the accepted spelling belongs to one configured pair
    // of user and password.
    BasicAuthAuthController c(tc.user, tc.password);
    auto scope = c.CheckScope(ctx, {}, {}, "query:region", tc.token);
    auto claims = c.CheckScopeAndGetClaims(ctx, {}, {}, "query:region", tc.token);
    ASSERT_TRUE(scope && claims) << tc.user << " " << tc.token;
    EXPECT_EQ(*scope, tc.granted) << "'" << tc.user << "' '" << tc.password << "' " << tc.token;
    EXPECT_EQ(claims->granted, tc.granted) << "'" << tc.user << "' '" << tc.password << "' " << tc.token;
  }
}

// The order of arguments matters: only the configured side loses trailing blanks, and only when it
// starts with "$". So a given "$abc" matches a configured "$abc" plus newline, while a given
// "$abc" plus newline does not.
TEST(BasicAuthTest, ValidatePassword) {
  struct Case {
    std::string given, configured;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"pw", "pw", true},
           {"pwx", "pw", false},
           {"p", "pw", false},
           {"", "pw", false},
           {"", "", false},        // an empty configured password refuses everything
           {"x", "", false},
           {"$abc", "$abc\n", true},
           {"$abc\n", "$abc\n", false},
           {"$abc", "$abc \t\n", true},
           {"abc", "abc ", false},  // no "$": used exactly as configured
           {"abc ", "abc ", true},
       })
    EXPECT_EQ(ValidatePassword(c.given, c.configured), c.ok) << "'" << c.given << "' vs '" << c.configured << "'";
}

// The token's password equals the configured one, both being empty, and access is still refused.
// The refusal must arrive as a value of false, not as an error.
TEST(BasicAuthTest, EmptyConfiguredPasswordRefusesEmptyPassword) {
  BasicAuthAuthController c("up", "");
  auto r = c.CheckScope(Context::Background(), {}, {}, "", Basic("Basic", "up:"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST(BasicAuthTest, UserAndOrgIDs) {
  BasicAuthAuthController c("up", "pw");
  Context ctx = Context::Background();
  auto user = c.GetUserID(ctx, types::ID("r"), Basic("Basic", "up:pw"));
  ASSERT_TRUE(user.has_value());
  // The configured user name doubles as the user ID; the region passed in plays no part.
  EXPECT_EQ(*user, types::ID("up"));
  auto refused = c.GetUserID(ctx, {}, Basic("Basic", "up:nope"));
  // Unlike the checks, this call has no false to return, so bad credentials must come back as an
  // error.
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("Could not validate BasicAuth access token: err may be"), std::string::npos);

  // The caller's own organization is handed back once the credentials pass; with a bad token even
  // a named organization gives an error.
  auto org = c.GetOrgID(ctx, types::ID("org_x"), {}, Basic("Basic", "up:pw"));
  ASSERT_TRUE(org.has_value());
  EXPECT_EQ(*org, types::ID("org_x"));
  EXPECT_FALSE(c.GetOrgID(ctx, types::ID("org_x"), {}, "Bearer x").has_value());
}

TEST(BasicAuthTest, TenancyAnswers) {
  BasicAuthAuthController c("up", "pw");
  Context ctx = Context::Background();
  auto o1 = c.CreateOrganization(ctx, "a", "", {});
  auto o2 = c.CreateOrganization(ctx, "b", "", {});
  // Each answer is a Result around an optional, so both layers are tested before the double
  // dereference below.
  ASSERT_TRUE(o1 && o2 && *o1 && *o2);
  EXPECT_EQ((*o1)->ID, types::ID("org_ABCDEF0123456789"));
  EXPECT_EQ((*o2)->ID, types::ID("org_ABCDEF0123456789"));
  // The requested name "a" is not kept: creation answers a fixed record, and both calls above give
  // the same ID. Lookup by name, further down, does echo the name it was given.
  EXPECT_TRUE((*o1)->Name.empty());

  types::Proxy proxy;
  proxy.Name = "p";
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto p = c.CreateProxy(ctx, types::ID("r"), proxy);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Name, proxy.Name);
    EXPECT_EQ(p->ID.String().size(), 36u);
    ids.insert(p->ID.String());
    auto r = c.CreateRegion(ctx, {}, {}, types::Region{});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(types::IsValidRegionID(r->ID.String()));
    ids.insert(r->ID.String());
  }
  // The set drops duplicates, so three rounds of one proxy and one region reach 6 only if no two
  // IDs are equal.
  EXPECT_EQ(ids.size(), 6u);

  auto allowed = c.GetAllowedRegions(ctx, {}, {});
  ASSERT_TRUE(allowed.has_value());
  EXPECT_TRUE(allowed->regions.empty());
  EXPECT_FALSE(allowed->restricted);
  // The ID asked for is "x", yet the answer names the configured user.
  EXPECT_EQ(c.LookupUser(ctx, types::ID("x"))->Name, "up");
  EXPECT_EQ((*c.GetOrganizationByName(ctx, "n"))->Name, "n");
  EXPECT_EQ(c.GetRegion(ctx, {}, types::ID("r1"))->ID, types::ID("r1"));
}

TEST(BasicAuthTest, IssueTokenSerializesTheConfiguredCredentials) {
  BasicAuthAuthController c("up", "pw");
  auto token = c.IssueToken(Context::Background(), types::ID("o"), types::ID("r"), types::ID("proxy1"));
  ASSERT_TRUE(token.has_value());
  // Pins the exact text, so a change of format fails here even if Serialize and Deserialize still
  // agree with each other.
  EXPECT_EQ(c.Serialize(**token), "$2$dXA=$cHc=$cHJveHkx");
  auto back = c.Deserialize(c.Serialize(**token));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*(*back)->GetProxyID(), types::ID("proxy1"));
}

TEST(BasicAuthTest, ParseBasicAuthorizationRoundTrip) {
  // The password may hold ":" but the user may not: "a:b:c" always reads as user "a" and password
  // "b:c".
  auto creds = ParseBasicAuthorization(BasicAuthorization("a", "b:c"));
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->user, "a");
  EXPECT_EQ(creds->password, "b:c");  // split at the first ":"
}

}  // namespace
}  // namespace nta::auth
