/*
 * Runs the client over HTTPS against a local server and checks both what each call returns and
 * what reached the server. Each fixture test starts its own server, points a client at it, and
 * seeds, reads or breaks the server's state through control paths such as "/_set", "/_state" and
 * "/_fail". Steps within a test build on each other: later checks use ids, roles and request logs
 * left by earlier ones, so their order matters. The last test needs no server; it covers URL
 * parsing and a domain setting that has no host.
 */
#include "clients/auth0/management.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "error_utils/error_utils.h"
#include "platform/http/client/client.h"
#include "platform/time/time.h"
#include "testing/standin.h"

namespace nta::clients::auth0 {
namespace {

const Context kCtx = Context::Background();

// The HTTPS Management API stand-in, one per test.
class ManagementTest : public ::testing::Test {
 protected:
  // The directory given as --cert-dir is the one CAFile() reads from. A failed ASSERT here makes
  // gtest skip the test body, so no test runs without its server.
  void SetUp() override {
    auto started = standin_.Start("auth0_mgmt.py", {"--cert-dir", standin_.Dir().string()});
    ASSERT_TRUE(started) << started.error().Text();
  }

  std::string Base() const { return standin_.URL("https"); }
  std::string CAFile() const { return (standin_.Dir() / "cert.pem").string(); }

  std::shared_ptr<ProviderClient> Client(std::string domain = "") {
    config::Auth0Config cfg;
    cfg.Domain = domain.empty() ? Base() + "/ignored/path" : domain;
    cfg.ClientID = "svc-client";
    cfg.Secret = "svc-secret";
    cfg.UIClientID = "ui-client";
    auto c = ProviderClient::Create(kCtx, cfg, "https://core.example/", ClientSettings{CAFile()});
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  // Talks to the server directly, past the client under test. The HTTP status is not looked at;
  // only the body comes back, as null when the request failed or the body was empty.
  json::Value Control(const std::string& method, const std::string& path, const json::Value& body = nullptr) {
    http::ClientOptions opts;
    opts.ca_file = CAFile();
    http::Client http(opts);
    http::Request req;
    req.method = method;
    req.url = Base() + path;
    // Null means no body and no content type. An empty object is not null and would be sent as
    // "{}".
    if (!body.is_null()) {
      req.body = json::Encode(body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto resp = http.Do(kCtx, req);
    EXPECT_TRUE(resp.has_value());
    if (!resp || resp->body.empty()) return nullptr;
    return json::Value::parse(resp->body);
  }
  json::Value State() { return Control("GET", "/_state"); }
  // Control calls are not in this log: the region test seeds through "/_set" and still expects it
  // to be empty. Paths are logged without a leading slash, as in "organizations/org_1/members".
  json::Value Requests() { return Control("GET", "/_requests"); }
  // Matches by prefix, so "users/" covers requests for any single user, whatever the id.
  size_t Count(const std::string& method, const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : Requests())
      if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) ++n;
    return n;
  }

  nta::standins::StandIn standin_;
};

// Four threads with five calls each race for the first token. Twenty successes with one token
// request show that the threads share one fetch and reuse its result.
TEST_F(ManagementTest, OneTokenForManyCallsWithTheTenantAudience) {
  auto c = Client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (c->ListRoles(kCtx).has_value()) ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
  auto tokens = Control("GET", "/_tokens");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["audience"], Base() + "/api/v2/");
  EXPECT_EQ(tokens[0]["grant_type"], "client_credentials");
  EXPECT_EQ(tokens[0]["client_id"], "svc-client");
  EXPECT_EQ(tokens[0]["client_secret"], "svc-secret");
}

// Creating an organization also enables a connection, adds the creator as a member and gives them
// the admin role. The test checks each effect in the server's state, reads the organization back
// through the client, then goes through failures at different stages.
TEST_F(ManagementTest, OrganizationCreationAndReads) {
  auto c = Client();
  ID creator("auth0|creator");
  auto made = c->CreateOrganization(kCtx, "Acme", "desc", creator);
  ASSERT_TRUE(made.ok()) << made.error->Text();
  ASSERT_TRUE(made.value.has_value());
  ID org = made.value->ID;
  auto state = State();
  auto sent = state["organizations"][org.String()];
  EXPECT_EQ(sent["display_name"], "Acme");
  EXPECT_EQ(sent["branding"]["colors"], json::Value::parse(R"({"primary":"#ffae1a","page_background":"#222629"})"));
  EXPECT_EQ(sent["metadata"]["created_by"], creator.String());
  EXPECT_EQ(sent["metadata"]["description"], "desc");
  // The timestamp differs on each run, so only its format is checked.
  EXPECT_TRUE(time::Time::Parse(sent["metadata"]["created_at"].get<std::string>()).has_value());
  EXPECT_EQ(state["enabled_connections"][org.String()],
            json::Value::parse(R"([{"connection_id":"con_g","assign_membership_on_login":false}])"));
  EXPECT_EQ(state["members"][org.String()][creator.String()], json::Value::parse(R"(["rol_admin"])"));

  auto read = c->GetOrganization(kCtx, org);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Name, "Acme");
  EXPECT_EQ(read->Description, "desc");
  EXPECT_EQ(c->GetOrganizationByName(kCtx, "Acme")->ID, org);
  EXPECT_EQ(c->ListAllOrganizationsFor(kCtx, creator)->size(), 1u);
  EXPECT_TRUE(*c->CheckOrgMembership(kCtx, org, creator));
  // For a non-member the answer is an error with code 404, not a value of false. Callers have to
  // handle both forms.
  auto stranger = c->CheckOrgMembership(kCtx, org, ID("auth0|nobody"));
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(error_utils::IsHttpError(stranger.error())->Code(), 404);

  // A second organization of that name: the provider's 409 stays reachable.
  auto again = c->CreateOrganization(kCtx, "Acme", "", creator);
  // Here the provider refused the organization itself, so there is no value beside the error. The
  // missing-role case further down returns both.
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(again.value.has_value());
  auto http = error_utils::IsHttpError(*again.error);
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->Code(), 409);
  EXPECT_EQ(http->Detail(), "Resource already exists or field reused");
  // The outer error carries the code and detail; the wrapped cause names the operation and the
  // provider's status.
  EXPECT_TRUE(http->Unwrap()->Text().starts_with("Failed to create org Acme: 409 Conflict: ")) << http->Unwrap()->Text();

  // Missing role: the organization comes back with a 404 inside the error.
  Control("POST", "/_set", json::Value{{"roles", json::Value::array()}});
  // The name must be new, or the duplicate check would end the call before the role step. The
  // organization already exists when that step fails, so the caller needs the value to know what
  // was left behind.
  auto no_role = c->CreateOrganization(kCtx, "Other", "", creator);
  ASSERT_TRUE(no_role.value.has_value());
  ASSERT_FALSE(no_role.ok());
  EXPECT_TRUE(no_role.error->Text().starts_with("Failed to assign roles to users during org creation: "));
  EXPECT_EQ(error_utils::IsHttpError(*no_role.error)->Unwrap()->Text(),
            "Could not find org admin role to give to org creator");

  // A provider failure with a status becomes that status.
  Control("POST", "/_fail", json::Value{{"method", "GET"}, {"path", "organizations/"}, {"status", 503}, {"body", "{}"}});
  auto down = c->GetOrganization(kCtx, org);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(error_utils::ReplyFor(down.error()).status, 503);
  // The reply keeps the provider's status but has a general message in place of the provider's
  // body.
  EXPECT_EQ(error_utils::ReplyFor(down.error()).body.msg, "Invalid status code from internal service");
}

// A second user with a taken e-mail must fail with 409 and leave the first one alone: no user is
// deleted and the stored name stays "Ann".
TEST_F(ManagementTest, UsersAreNeverReplaced) {
  auto c = Client();
  auto u = c->CreateUser(kCtx, User{"Ann", "ann@x", ID(), std::nullopt, nullptr}, "pw");
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_TRUE(u->ID.String().starts_with("auth0|"));
  auto reqs = Requests();
  EXPECT_EQ(reqs.back()["body"], json::Value::parse(R"({"name":"Ann","email":"ann@x","connection":"database","password":"pw"})"));

  auto dup = c->CreateUser(kCtx, User{"Other", "ann@x", ID(), std::nullopt, nullptr}, "pw2");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(error_utils::ReplyFor(dup.error()).status, 409);
  EXPECT_EQ(Count("DELETE", "users/"), 0u);
  EXPECT_EQ(State()["users"][u->ID.String()]["name"], "Ann");

  auto looked = c->LookupUser(kCtx, u->ID);
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(looked->Email, "ann@x");
  auto missing = c->LookupUser(kCtx, ID("auth0|missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_utils::ReplyFor(missing.error()).status, 500);  // returned unconverted
  EXPECT_EQ(c->ReadAuth0UserByEmail(kCtx, "ann@x")->ID, u->ID);
  // Unlike the failed LookupUser above, which ends as a 500 reply, a miss by e-mail carries its
  // own 404.
  EXPECT_EQ(error_utils::IsHttpError(c->ReadAuth0UserByEmail(kCtx, "nobody@x").error())->Code(), 404);
  ASSERT_TRUE(c->DeleteUser(kCtx, u->ID).has_value());
}

// A user's region permissions sit in the app metadata under organization, then region. Changing
// one entry means reading and writing shared metadata, so the test checks that neighbouring
// entries survive, first in sequence and then under concurrency.
TEST_F(ManagementTest, RegionsAndSerialisedPermissionChanges) {
  auto c = Client();
  ID org("org_1"), creator("auth0|op"), other_org("org_2");
  // The org_2 entry is there to be left alone: later steps change only org_1 and expect it back
  // unchanged.
  Control("POST", "/_set",
          json::Value::parse(R"({"users":{"auth0|op":{"user_id":"auth0|op","email":"op@x","name":"op",
            "app_metadata":{"org_2":{"r9":["query:region"]}}}},"members":{"org_1":{"auth0|op":[]}},"organizations":{"org_1":{"id":"org_1","name":"One"}}})"));
  // A region without an id is refused before anything is sent, as the empty request log confirms.
  EXPECT_TRUE(Is(c->CreateRegion(kCtx, org, creator, Region{}).error.value(), error_utils::ErrInvalidDataFormat));
  EXPECT_TRUE(Requests().empty());

  std::string region = "123e4567-e89b-12d3-a456-426614174000";
  auto made = c->CreateRegion(kCtx, org, creator, Region{ID(region), {}, std::nullopt, std::string("R1")});
  ASSERT_TRUE(made.ok()) << made.error->Text();
  auto rs = State()["resource_servers"][region];
  EXPECT_EQ(rs["name"], "R1");
  EXPECT_EQ(rs["scopes"], json::Value::parse(R"([
    {"value":"query:region","description":"Grants the ability to read data from this region."},
    {"value":"admin:region","description":"Grants the user the ability to perform admin actions, such as grant the top two scopes,"},
    {"value":"upload:region","description":"Grants a proxy client the ability to upload data to a region."}])"));
  EXPECT_EQ(rs["token_dialect"], "access_token_authz");
  // The creator gets two of the three scopes that the region defines; "upload:region" is left out.
  EXPECT_EQ(*c->GetRegionPermissions(kCtx, org, ID(region), creator),
            (std::vector<std::string>{"query:region", "admin:region"}));
  EXPECT_EQ(c->GetRegion(kCtx, org, ID(region))->Name, "R1");

  // The new list replaces the old one, so "query:region" goes. The unknown "bogus" is dropped
  // without failing the call.
  ASSERT_TRUE(c->SetRegionPermissions(kCtx, org, ID(region), creator, {"admin:region", "bogus"}).has_value());
  auto meta = State()["users"]["auth0|op"]["app_metadata"];
  EXPECT_EQ(meta["org_1"][region], json::Value::parse(R"(["admin:region"])"));
  EXPECT_EQ(meta["org_2"], json::Value::parse(R"({"r9":["query:region"]})"));
  // A region with no entry gives an empty list, not an error.
  EXPECT_TRUE(c->GetRegionPermissions(kCtx, org, ID("other"), creator)->empty());

  // Twenty overlapping changes for one user, each for its own region, all survive.
  std::vector<std::string> regions;
  for (int i = 0; i < 20; ++i) {
    // Padding to twelve digits keeps the id in UUID form: 7 gives
    // 00000000-0000-4000-8000-000000000007.
    regions.push_back(fmt::format("00000000-0000-4000-8000-{:012d}", i));
    ASSERT_TRUE(c->CreateRegion(kCtx, org, ID("auth0|op"), Region{ID(regions.back()), {}, {}, {}}).ok());
  }
  // Slows the user read, which widens the gap between read and write. Without the per-user lock,
  // overlapping calls would then start from the same old metadata and overwrite each other.
  Control("POST", "/_set", json::Value{{"get_user_delay", 0.02}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      EXPECT_TRUE(c->SetRegionPermissions(kCtx, org, ID(regions[i]), creator, {"upload:region"}).has_value());
    });
  for (auto& th : threads) th.join();
  meta = State()["users"]["auth0|op"]["app_metadata"]["org_1"];
  // Creation left each region with the creator's query and admin scopes, so a lost update would
  // show up here as that older list.
  for (const auto& r : regions) EXPECT_EQ(meta[r], json::Value::parse(R"(["upload:region"])")) << r;
  ASSERT_TRUE(c->DeleteRegion(kCtx, org, ID(region)).has_value());
  EXPECT_EQ(error_utils::IsHttpError(c->GetRegion(kCtx, org, ID(region)).error())->Code(), 404);
}

TEST_F(ManagementTest, MembersInvitationsAndRoles) {
  auto c = Client();
  json::Value users = json::Value::object(), members = json::Value::object();
  // Only users 0 to 4 have an e-mail starting with "a", and only user 0 holds a role. Two-digit
  // ids keep text order equal to number order; unpadded, "u10" would sort before "u2".
  for (int i = 0; i < 60; ++i) {
    std::string id = fmt::format("auth0|u{:02d}", i);
    std::string email = (i < 5 ? "a" : "z") + std::to_string(i) + "@x";
    users[id] = {{"user_id", id}, {"email", email}, {"name", "n" + std::to_string(i)}};
    members[id] = json::Value::parse(i == 0 ? R"(["rol_admin"])" : "[]");
  }
  Control("POST", "/_set", json::Value{{"users", users}, {"members", {{"org_1", members}}}});
  Control("POST", "/_set", json::Value{{"organizations", {{"org_1", {{"id", "org_1"}, {"name", "One"}}}}}});

  // The filter matches a0 to a4; skipping three and taking two leaves a3 and a4.
  auto page = c->GetOrganizationUsers(kCtx, ID("org_1"), "a", 2, 3);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page.value.size(), 2u);
  EXPECT_EQ(page.value[0].Email, "a3@x");
  EXPECT_EQ(page.value[1].Email, "a4@x");
  size_t pages = 0;
  // Compares the whole path, so requests for a single member's roles are not counted. One page is
  // enough here, and no further page may be fetched once the limit is met.
  for (const auto& r : Requests()) pages += r["path"] == "organizations/org_1/members";
  EXPECT_EQ(pages, 1u);
  auto first = c->GetOrganizationUsers(kCtx, ID("org_1"), "", 1, 0);
  ASSERT_EQ(first.value.size(), 1u);
  ASSERT_TRUE(first.value[0].Roles.has_value());
  EXPECT_EQ((*first.value[0].Roles)[0].Name, "NTA Organization Admin");
  EXPECT_EQ(c->GetOrganizationUsers(kCtx, ID("org_1"), "", 55, 0).value.size(), 55u);  // over two pages
  // Clears the request log but keeps the seeded members, which the role checks below still use.
  Control("POST", "/_reset");
  // A limit of zero or less returns an empty list without contacting the provider.
  EXPECT_TRUE(c->GetOrganizationUsers(kCtx, ID("org_1"), "", 0, 0).value.empty());
  EXPECT_TRUE(c->GetOrganizationUsers(kCtx, ID("org_1"), "", -3, 0).value.empty());
  EXPECT_TRUE(Requests().empty());

  // Role changes: only the difference is sent.
  ASSERT_TRUE(c->UpdateOrganizationUser(kCtx, ID("org_1"), ID("auth0|u00"), {Role{ID("rol_op"), ""}}).has_value());
  EXPECT_EQ(State()["members"]["org_1"]["auth0|u00"], json::Value::parse(R"(["rol_op"])"));
  Control("POST", "/_reset");
  ASSERT_TRUE(c->UpdateOrganizationUser(kCtx, ID("org_1"), ID("auth0|u00"), {Role{ID("rol_op"), ""}}).has_value());
  // The user already has exactly this role, so the current roles are read and no write follows.
  EXPECT_EQ(Requests().size(), 1u);

  // An invitation without roles takes the role named exactly "NTA Data Viewer".
  ASSERT_TRUE(c->InviteToOrganization(kCtx, ID("org_1"), "Ann", "new@x", {}).has_value());
  auto inv = State()["invitations"]["org_1"][0];
  EXPECT_EQ(inv["roles"], json::Value::parse(R"(["rol_view"])"));
  // The invitation names the UI application, not the service client that the token was requested
  // for.
  EXPECT_EQ(inv["client_id"], "ui-client");
  EXPECT_EQ(inv["inviter"]["name"], "Ann");
  auto pending = c->ListOutstandingInvites(kCtx, ID("org_1"));
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].Email, "new@x");
  // For a pending invitation the role's id ends up in Name and ID stays empty, whereas
  // organization members have the readable role name there.
  EXPECT_EQ((*(*pending)[0].Roles)[0].Name, "rol_view");
  EXPECT_TRUE((*(*pending)[0].Roles)[0].ID.empty());

  // The raw string needs the delimiter "j" because the role name ends in )" and would close a
  // plain one early. The name only begins with the wanted text, so a prefix or substring match
  // would wrongly accept it.
  Control("POST", "/_set", json::Value::parse(R"j({"roles":[{"id":"rol_legacy","name":"NTA Data Viewer (legacy)"}]})j"));
  auto no_viewer = c->InviteToOrganization(kCtx, ID("org_1"), "Ann", "new2@x", {});
  ASSERT_FALSE(no_viewer.has_value());
  EXPECT_TRUE(Is(no_viewer.error(), error_utils::ErrAuth0Data));
  EXPECT_TRUE(no_viewer.error().Text().starts_with("Could not find id of role that should be required: "));

  ASSERT_TRUE(c->DeleteOrganizationUser(kCtx, ID("org_1"), ID("auth0|u01")).has_value());
  EXPECT_FALSE(State()["members"]["org_1"].contains("auth0|u01"));
}

// A proxy is stored as a client application plus a grant that lets it upload to one region. The
// two are created in separate requests, so the second can fail after the first has succeeded.
TEST_F(ManagementTest, Proxies) {
  auto c = Client();
  Proxy p{ID(), {}, std::nullopt, std::string("edge"), true, std::string("d")};
  auto made = c->CreateProxy(kCtx, ID("region-1"), p);
  ASSERT_TRUE(made.ok()) << made.error->Text();
  ASSERT_FALSE(made.value.ID.empty());
  auto state = State();
  auto app = state["clients"][made.value.ID.String()];
  EXPECT_EQ(app["app_type"], "non_interactive");
  EXPECT_EQ(app["grant_types"], json::Value::parse(R"(["refresh_token","client_credentials"])"));
  // Doubled braces are fmt escapes for literal ones; the single pair takes the new client id. The
  // region's id serves as the grant's audience.
  EXPECT_EQ(state["grants"][0], json::Value::parse(fmt::format(
                                    R"({{"client_id":"{}","audience":"region-1","scope":["upload:region"]}})", made.value.ID)));
  auto got = c->GetProxy(kCtx, made.value.ID);
  ASSERT_TRUE(got.has_value());
  auto rotated = c->RotateSecret(kCtx, made.value.ID);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(rotated->ClientID(), made.value.ID.String());
  // The secret read before the rotation must differ from the new one, while the client id stays
  // the same.
  EXPECT_NE(rotated->ClientSecret(), got->ClientSecret());
  ASSERT_TRUE(c->DeleteProxy(kCtx, made.value.ID).has_value());
  EXPECT_EQ(error_utils::IsHttpError(c->GetProxy(kCtx, made.value.ID).error())->Code(), 404);

  Control("POST", "/_fail", json::Value{{"method", "POST"}, {"path", "client-grants"}, {"status", 400}, {"body", "{}"}});
  auto no_grant = c->CreateProxy(kCtx, ID("region-1"), p);
  ASSERT_FALSE(no_grant.ok());
  // The application was created before its grant failed, so its id comes back beside the error and
  // the caller can still find or delete it.
  EXPECT_FALSE(no_grant.value.ID.empty());
  EXPECT_TRUE(error_utils::IsHttpError(*no_grant.error)->Unwrap()->Text().starts_with(
      "Failed to create client grant for proxy: "));
}

TEST(DomainURL, Parsing) {
  struct Case {
    std::string in, scheme, host;
  };
  const Case cases[] = {
      {"https://tenant.example.com/some/path", "https", "tenant.example.com"},
      {"http://127.0.0.1:8443", "http", "127.0.0.1:8443"},
      {"tenant.example.com", "", ""},
      {"127.0.0.1:8443", "", ""},
      {"", "", ""},
      {"HTTPS://user:pw@h.example/x", "https", "h.example"},
  };
  for (const auto& c : cases) {
    auto u = ParseDomainURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
  }
  EXPECT_FALSE(ParseDomainURL("://x").has_value());
  EXPECT_FALSE(ParseDomainURL("https://a\nb").has_value());
  // The messages are compared in full, including the quoted input. "%zz" shows that escapes are
  // checked even in a text without a scheme, and "%2" that an escape cut short is refused.
  const std::pair<std::string, std::string> refused[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
      {"https://h.example/a%2", R"(parse "https://h.example/a%2": invalid URL escape "%2")"},
      {"https://a b.example", R"(parse "https://a b.example": invalid character " " in host name)"},
      {"https://h.example:80x", R"(parse "https://h.example:80x": invalid port ":80x" after host)"},
      {"https://[::1]x", R"(parse "https://[::1]x": invalid port "x" after host)"},
  };
  for (const auto& [in, message] : refused) {
    auto u = ParseDomainURL(in);
    ASSERT_FALSE(u.has_value()) << in;
    EXPECT_EQ(u.error().Text(), message);
  }
  // These mark the accepted edge: a bracketed IPv6 host with a port, a bad escape in the query,
  // which is not checked as it is in the path, and a colon with no port after it.
  for (std::string ok : {"https://[::1]:8443/x", "https://h.example/%41?q=%zz", "https://h-1.example:"}) {
    EXPECT_TRUE(ParseDomainURL(ok).has_value()) << ok;
  }

  config::Auth0Config cfg;
  cfg.Domain = "tenant.example.com";
  // A domain without a scheme does not stop creation, and GetDomain returns it unchanged. The
  // missing host shows only when a call needs the network.
  auto c = ProviderClient::Create(kCtx, cfg, "aud");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->GetDomain(), "tenant.example.com");
  auto err = (*c)->ListRoles(kCtx);
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().Text().find("no Host"), std::string::npos);
}

}  // namespace
}  // namespace nta::clients::auth0
