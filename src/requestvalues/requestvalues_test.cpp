#include "requestvalues/requestvalues.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/http/listener.h"
#include "platform/json/json.h"
#include "platform/task/core_tokens.h"

namespace nta::requestvalues {
namespace {

using types::ID;

TEST(RequestValues, ContextOrganizationAndRegion) {
  Context base = Context::Background();
  auto [o0, r0] = LoadOrgAndRegion(base);
  EXPECT_TRUE(o0.empty());
  EXPECT_TRUE(r0.empty());

  Context both = WithOrgAndRegion(base, ID("org_a"), ID("r1"));
  auto [o1, r1] = LoadOrgAndRegion(both);
  EXPECT_EQ(o1, ID("org_a"));
  EXPECT_EQ(r1, ID("r1"));
  EXPECT_EQ(LoadOrg(WithOrg(base, ID("o"))), ID("o"));
  EXPECT_TRUE(LoadRegion(WithOrg(base, ID("o"))).empty());
}

TEST(RequestValues, RequestValuesRoundTripAndStartAbsent) {
  http::RequestContext c(http::IncomingRequest{}, Context::Background());
  EXPECT_EQ(AccessToken(c), nullptr);
  EXPECT_EQ(Organization(c), nullptr);
  EXPECT_EQ(AuthController(c), nullptr);
  EXPECT_EQ(User(c), nullptr);
  EXPECT_EQ(Checked<std::string>(c), nullptr);
  CallerValues none = StoredCaller(c);
  EXPECT_TRUE(!none.access_token && !none.organization && !none.auth_controller);

  SetAccessToken(c, "tok");
  SetOrganization(c, ID("org"));
  SetUser(c, ID("u"));
  SetChecked(c, std::make_shared<std::string>("found"));
  ASSERT_NE(AccessToken(c), nullptr);
  EXPECT_EQ(*AccessToken(c), "tok");
  EXPECT_EQ(*Organization(c), ID("org"));
  EXPECT_EQ(*User(c), ID("u"));
  ASSERT_NE(Checked<std::string>(c), nullptr);
  EXPECT_EQ(*Checked<std::string>(c), "found");
  // A route reads only the record type its own checks left.
  EXPECT_EQ(Checked<int>(c), nullptr);
}

// The caller's values are kept together: setting one leaves the others absent, and a
// value set again replaces the first.
TEST(RequestValues, CallerValuesAreSetOneByOne) {
  http::RequestContext c(http::IncomingRequest{}, Context::Background());
  SetAccessToken(c, "tok");
  EXPECT_EQ(Organization(c), nullptr);
  EXPECT_EQ(AuthController(c), nullptr);
  EXPECT_EQ(User(c), nullptr);
  CallerValues partial = StoredCaller(c);
  EXPECT_EQ(partial.access_token, AccessToken(c));
  EXPECT_TRUE(!partial.organization && !partial.auth_controller);
  SetAuthController(c, nullptr);
  ASSERT_NE(AuthController(c), nullptr);
  EXPECT_EQ(*AuthController(c), nullptr);
  SetAccessToken(c, "other");
  EXPECT_EQ(*AccessToken(c), "other");
  EXPECT_EQ(Organization(c), nullptr);
}

// The middleware's one step stores what the setters would, and leaves a user set before
// (the RBAC mode's, found while judging the credential) unless it gives one.
TEST(RequestValues, TheCallerIsStoredInOneStepOverAUserSetBefore) {
  AuthControllerPtr none;
  struct Case {
    std::optional<ID> before, given, after;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {ID("rbac-user"), std::nullopt, ID("rbac-user")},
      {std::nullopt, ID(""), ID("")},
      {ID("rbac-user"), ID("listener-user"), ID("listener-user")},
  };
  for (const auto& tc : cases) {
    http::RequestContext c(http::IncomingRequest{}, Context::Background());
    if (tc.before) SetUser(c, *tc.before);
    SetCaller(c, "Basic x", ID("org_a"), none, tc.given);
    ASSERT_NE(AccessToken(c), nullptr);
    EXPECT_EQ(*AccessToken(c), "Basic x");
    ASSERT_NE(Organization(c), nullptr);
    EXPECT_EQ(*Organization(c), ID("org_a"));
    ASSERT_NE(AuthController(c), nullptr);
    EXPECT_EQ(*AuthController(c), nullptr);
    // Read together, the same values.
    CallerValues stored = StoredCaller(c);
    EXPECT_EQ(stored.access_token, AccessToken(c));
    EXPECT_EQ(stored.organization, Organization(c));
    EXPECT_EQ(stored.auth_controller, AuthController(c));
    if (tc.after) {
      ASSERT_NE(User(c), nullptr);
      EXPECT_EQ(*User(c), *tc.after);
    } else {
      EXPECT_EQ(User(c), nullptr);
    }
  }
}

// One flow for the cores and the body budget: the client's address until the caller is
// stored, then the organization its credential binds, or (for a credential that may name
// any organization) the credential at the client's address, whatever organization it
// names. A parse made after counts in that flow.
TEST(RequestValues, TheCallersFlowIsTheCoresAndTheBudgetsAlike) {
  auto budget = http::NewBodyBudget(http::Limits{});
  const unsigned share = budget->AddShare();
  // `any`: the credential passes for any organization (as the Basic controller's).
  auto flow_of = [&](const std::string& remote, bool any, const std::string& org) {
    http::IncomingRequest in;
    in.remote_address = remote;
    in.body = "[[],[],[]]";
    in.body_budget = budget;
    in.body_share = share;
    http::RequestContext c(std::move(in), task::WithFlow(Context::Background(), task::AddressFlow(remote)));
    EXPECT_EQ(task::FlowOf(c.Ctx()), "10.0.0.1") << remote;
    SetCaller(c, "Basic dTpw", ID(org), nullptr, std::nullopt, any);
    const std::string flow = task::FlowOf(c.Ctx());
    EXPECT_TRUE(c.BindJSON());
    EXPECT_GT(budget->JoinFlow(flow)->bytes, 0u) << flow;
    return flow;
  };
  const std::string by_org = flow_of("10.0.0.1:1000", false, "org_a");
  EXPECT_EQ(by_org, task::OrganizationFlow("org_a"));
  EXPECT_EQ(flow_of("10.0.0.1:2000", false, "org_b"), task::OrganizationFlow("org_b"));
  const std::string by_credential = flow_of("10.0.0.1:1000", true, "org_a");
  EXPECT_EQ(by_credential, task::CredentialFlow("Basic dTpw", "10.0.0.1:1000"));
  EXPECT_EQ(by_credential.find("dTpw"), std::string::npos);  // a digest, not the credential
  // Naming other organizations, or coming from another port, gains no other flow.
  for (const char* org : {"org_b", "org_c", "org_ABCDEF0123456789"})
    EXPECT_EQ(flow_of("10.0.0.1:3000", true, org), by_credential) << org;
  EXPECT_NE(task::CredentialFlow("Basic dTpw", "10.0.0.2:1000"), by_credential);
  EXPECT_NE(task::CredentialFlow("Basic other", "10.0.0.1:1000"), by_credential);
  EXPECT_EQ(budget->InUse(), 0u);
}

// The request's task context carries the organization put there, and the one it held is
// replaced, an empty one included.
TEST(RequestValues, PutOrgGivesWhatWithOrgGives) {
  for (const auto& [held, put] : std::vector<std::pair<ID, ID>>{
           {ID(), ID()}, {ID(), ID("org_a")}, {ID("org_a"), ID("org_a")}, {ID("org_a"), ID("org_b")}, {ID("org_a"), ID()}}) {
    Context base = WithRegion(WithOrg(Context::Background(), held), ID("r1"));
    http::RequestContext c(http::IncomingRequest{}, base);
    PutOrg(c, put);
    EXPECT_EQ(LoadOrg(c.Ctx()), put) << held.String() << " -> " << put.String();
    EXPECT_EQ(LoadOrg(c.Ctx()), LoadOrg(WithOrg(base, put))) << held.String() << " -> " << put.String();
    EXPECT_EQ(LoadRegion(c.Ctx()), ID("r1"));
  }
}

// A context that holds an organization or region already still gives exactly the ones
// asked for, an empty one included.
TEST(RequestValues, OrgAndRegionOverWhatTheContextHolds) {
  Context held = WithOrgAndRegion(Context::Background(), ID("org_a"), ID("r1"));
  struct Case {
    ID org, region;
  } cases[] = {{ID("org_a"), ID("r1")}, {ID("org_a"), ID()}, {ID("org_b"), ID("r1")}, {ID(), ID("r2")}, {ID(), ID()}};
  for (const auto& [org, region] : cases) {
    auto [o, r] = LoadOrgAndRegion(WithOrgAndRegion(held, org, region));
    EXPECT_EQ(o, org) << org.String() << "/" << region.String();
    EXPECT_EQ(r, region) << org.String() << "/" << region.String();
  }
}

// The keys of request values are private to this component: a key text used anywhere
// else would let a value be written under one type and read under another.
TEST(RequestValues, KeysAppearOnlyInThisComponent) {
  const char* root = std::getenv("NTA_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "NTA_SOURCE_DIR not set";
  const std::regex use(R"re((Set|Get|SetAny|Value|Has|ValueAs|WithValue)\s*(<[^>]*>)?\s*\(\s*"(access-token|organization|auth-controller|nta-user|code|resource-type|region|pool|config-manager|route-checks)")re");
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(root) / "src")) {
    if (!e.is_regular_file()) continue;
    auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    if (e.path().parent_path().filename() == "requestvalues") continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (std::regex_search(text, use)) found.push_back(e.path().string());
  }
  EXPECT_TRUE(found.empty()) << "request-value keys used outside src/requestvalues: " << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace nta::requestvalues
