#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <thread>

#include "database/model/credentials.h"
#include "database/model/migrations.h"
#include "database/model/organizations.h"
#include "database/model/regions.h"
#include "database/model/store.h"
#include "database/model/test_db.h"
#include "error_utils/error_utils.h"
#include "platform/log/log.h"
#include "platform/time/testing/zone_guard.h"

namespace nta::database::model {
namespace {

using namespace std::chrono_literals;
using postgres::Text;
using testdb::StatusOf;
using testdb::TenancyDB;
using types::ID;

class Store : public testdb::OpenedTenancyDB {
 protected:
  Organization NewOrg(std::string id) {
    Organization org;
    org.ID = ID(std::move(id));
    org.Name = "Name of " + org.ID.String();
    org.Description = "d";
    auto st = CreateOrganization(ctx_, client_, org);
    EXPECT_TRUE(st) << st.error().Text();
    return org;
  }
  types::Region NewRegion(const std::string& org, std::string id, std::string name) {
    types::Region r;
    r.ID = ID(std::move(id));
    r.Name = std::move(name);
    auto made = CreateRegion(ctx_, client_, ID(org), r);
    EXPECT_TRUE(made) << made.error().Text();
    return r;
  }
};

// ---- opening ----

TEST_F(TenancyDB, StoreOpensOnceWhoeverAsksFirst) {
  TenancyStore store;
  EXPECT_FALSE(store.IsOpen());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (!store.Open(ctx_, client_)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(store.IsOpen());
  EXPECT_EQ(Column("SELECT version FROM public.migrations"), std::vector<std::string>{"7"});
  // Opened: a later call runs no migration.
  ASSERT_TRUE(Exec("UPDATE public.migrations SET version = 4"));
  ASSERT_TRUE(store.Open(ctx_, client_));
  EXPECT_EQ(Column("SELECT version FROM public.migrations"), std::vector<std::string>{"4"});
}

TEST_F(TenancyDB, FailedOpenIsRetriedByTheNextCaller) {
  TenancyStore store;
  clients::postgres::PostgresClient closed = NewPool();
  closed.Inner->Close();
  auto st = store.Open(ctx_, closed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("Failed to fetch connection from pool in InitDatabase: "))
      << st.error().Text();
  EXPECT_FALSE(store.IsOpen());
  ASSERT_TRUE(store.Open(ctx_, client_));
  EXPECT_TRUE(store.IsOpen());
}

// ---- shared shape ----

// Every operation names itself when the pool fails it, and refuses an empty identifier or
// a negative offset before it asks the pool for anything.
TEST_F(Store, EveryOperationNamesItselfWhenThePoolFails) {
  client_.Inner->Close();
  const ID org("org_a"), region("r"), proxy("p");
  auto st = [](const auto& r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  Organization o;
  o.ID = org;
  types::Region rg;
  rg.ID = region;
  rg.Name = "n";
  types::Proxy px;
  px.ID = proxy;
  px.Name = "n";
  Credential cred{org, "gcp-service-account", "c", config::EncryptedString("x")};
  struct Case {
    std::string what;
    std::function<std::optional<Error>()> call;
  };
  const Case cases[] = {
      {"organization get", [&] { return st(GetOrganization(ctx_, client_, org)); }},
      {"organization creation", [&] { return st(CreateOrganization(ctx_, client_, o)); }},
      {"organization patch", [&] { return st(UpdateOrganization(ctx_, client_, o)); }},
      {"organization patch",
       [&] { return st(UpdateOrganizationWith(ctx_, client_, org, [](Organization&) { return Status{}; })); }},
      {"organization delete", [&] { return st(DeleteOrganization(ctx_, client_, org)); }},
      {"credentials request", [&] { return st(GetCredentials(ctx_, client_, org, 0)); }},
      {"credential creation", [&] { return st(CreateCredential(ctx_, client_, cred)); }},
      {"region config", [&] { return st(GetRegions(ctx_, client_, org, 0)); }},
      {"region list", [&] { return st(GetRegionsByIDs(ctx_, client_, org, {region})); }},
      {"region get", [&] { return st(GetRegion(ctx_, client_, org, region)); }},
      {"region creation", [&] { return st(CreateRegion(ctx_, client_, org, rg)); }},
      {"region patch", [&] { return st(PatchRegion(ctx_, client_, org, rg)); }},
      {"region delete", [&] { return st(DeleteRegion(ctx_, client_, org, region)); }},
      {"region in org check", [&] { return st(CheckRegionInOrg(ctx_, client_, org, region)); }},
      {"proxy fetch", [&] { return st(GetProxies(ctx_, client_, org, region, 0)); }},
      {"proxy get", [&] { return st(GetProxy(ctx_, client_, org, region, proxy)); }},
      {"proxy creation", [&] { return st(CreateProxy(ctx_, client_, org, region, px)); }},
      {"proxy patch", [&] { return st(PatchProxy(ctx_, client_, org, region, px)); }},
      {"proxy delete", [&] { return st(DeleteProxy(ctx_, client_, org, region, proxy)); }},
  };
  for (const auto& c : cases) {
    auto err = c.call();
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err->Text(), "Failed to fetch connection from pool in " + c.what + ": closed pool") << c.what;
    EXPECT_EQ(StatusOf(*err), 0) << c.what;
  }

  // Refused before the pool is asked: the closed pool never shows.
  const Organization no_id;
  const types::Region region_no_id;
  const types::Proxy proxy_no_id;
  const Case refused[] = {
      {"406", [&] { return st(UpdateOrganization(ctx_, client_, no_id)); }},
      {"406",
       [&] { return st(UpdateOrganizationWith(ctx_, client_, ID(""), [](Organization&) { return Status{}; })); }},
      {"406", [&] { return st(PatchRegion(ctx_, client_, org, region_no_id)); }},
      {"406", [&] { return st(PatchProxy(ctx_, client_, org, region, proxy_no_id)); }},
      {"400", [&] { return st(GetCredentials(ctx_, client_, org, -1)); }},
      {"400", [&] { return st(GetRegions(ctx_, client_, org, -1)); }},
      {"400", [&] { return st(GetProxies(ctx_, client_, org, region, -20)); }},
  };
  for (const auto& c : refused) {
    auto err = c.call();
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(std::to_string(StatusOf(*err)), c.what) << err->Text();
    EXPECT_EQ(err->Text().find("pool"), std::string::npos) << err->Text();
  }
  auto no_id_err = UpdateOrganization(ctx_, client_, no_id);
  EXPECT_EQ(no_id_err.error().Text(), "Request not acceptable or missing arguments - code 406");
}

// A failed statement inside a transaction never leaves its connection behind in an
// aborted transaction.
TEST_F(Store, FailedTransactionsHandBackAUsableConnection) {
  clients::postgres::PostgresClient one;
  auto pool = postgres::Pool::Open(
      ctx_, {.conninfo = clients::postgres::ConnectionURI(testdb::Settings(name_)), .max_conns = 1});
  ASSERT_TRUE(pool) << pool.error().Text();
  one.Inner = *pool;
  NewRegion("org_a", "r1", "eu");
  types::Region dup;
  dup.ID = ID("r2");
  dup.Name = "eu";
  ASSERT_FALSE(CreateRegion(ctx_, one, ID("org_a"), dup));
  types::Region empty;
  empty.ID = ID("r1");
  ASSERT_FALSE(PatchRegion(ctx_, one, ID("org_a"), empty));
  types::Proxy p;
  p.ID = ID("p1");
  p.Name = "px";
  ASSERT_TRUE(CreateProxy(ctx_, one, ID("org_a"), ID("r1"), p));
  p.ID = ID("p2");
  ASSERT_FALSE(CreateProxy(ctx_, one, ID("org_a"), ID("r1"), p));
  auto listed = GetRegions(ctx_, one, ID("org_a"), 0);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->Items.size(), 1u);
  auto owned = CheckRegionInOrg(ctx_, one, ID("org_a"), ID("r1"));
  ASSERT_TRUE(owned) << owned.error().Text();
  EXPECT_TRUE(*owned);
  // The reads rolled back rather than committed: no transaction is left open. A backend
  // reports its new state just after its last answer, so a busy server may show the
  // previous one for a moment; a connection left in a transaction would show it for good.
  std::vector<std::string> open_transactions;
  for (int i = 0; i < 100; ++i) {
    open_transactions = Column("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state "
                               "LIKE 'idle in transaction%'");
    if (open_transactions == std::vector<std::string>{"0"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open_transactions, std::vector<std::string>{"0"});
  one.Inner->Close();
}

// ---- organizations ----

TEST_F(Store, OrganizationRoundTripAndItsRefusals) {
  Organization org;
  org.ID = ID("org_a");
  org.Name = "A";
  org.Description = "";
  org.SlackRedirectUri = "https://example.com/cb";
  org.SlackOAuthToken = config::EncryptedString("sealed");
  org.SlackAuthorizedStatus = "authed";
  org.CustomerID = ID("cus_1");
  const auto before = time::Time::Now();
  ASSERT_TRUE(CreateOrganization(ctx_, client_, org));
  EXPECT_GE(org.Created.Unix(), before.Unix());

  auto got = GetOrganization(ctx_, client_, ID("org_a"));
  ASSERT_TRUE(got) << got.error().Text();
  Organization want = org;
  want.Created = time::Time::FromUnix(org.Created.Unix());  // truncated to the second
  EXPECT_EQ(*got, want);

  // The identifier is taken: 409, and the caller's record still carries the new time.
  Organization again;
  again.ID = ID("org_a");
  again.Name = "other";
  auto dup = CreateOrganization(ctx_, client_, again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(StatusOf(dup.error()), 409);
  EXPECT_TRUE(
      dup.error().Text().starts_with("Resource already exists or field reused - code 409\n"
                                     "Organization fields already in use: "))
      << dup.error().Text();
  EXPECT_EQ(postgres::SQLState(dup.error()), std::string(postgres::kUniqueViolation));
  EXPECT_FALSE(again.Created.IsZero());

  // So is the customer; two without a customer coexist and read back without one.
  Organization same_customer;
  same_customer.ID = ID("org_b");
  same_customer.CustomerID = ID("cus_1");
  EXPECT_EQ(StatusOf(CreateOrganization(ctx_, client_, same_customer).error()), 409);
  NewOrg("org_c");
  NewOrg("org_d");
  auto c = GetOrganization(ctx_, client_, ID("org_c"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->CustomerID);
  EXPECT_EQ(Column("SELECT coalesce(stripe_customer_id, 'NULL') FROM organizations WHERE id IN ('org_c', 'org_d')"),
            (std::vector<std::string>{"NULL", "NULL"}));

  auto missing = GetOrganization(ctx_, client_, ID("org_none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusOf(missing.error()), 404);
  EXPECT_TRUE(Is(missing.error(), postgres::ErrNoRows));
  EXPECT_NE(missing.error().Text().find("Organization not found: no rows in result set"), std::string::npos);

  // A null chat column (not written by this store) fails the read as the row is read.
  ASSERT_TRUE(Exec("UPDATE organizations SET slack_oauth_token = NULL WHERE id = 'org_c'"));
  auto null_chat = GetOrganization(ctx_, client_, ID("org_c"));
  ASSERT_FALSE(null_chat);
  EXPECT_TRUE(null_chat.error().Text().starts_with("Failed to scan organization: ")) << null_chat.error().Text();
}

TEST_F(Store, UpdateOrganizationOverwritesAllButTheCreationTime) {
  Organization org = NewOrg("org_a");
  const auto created = Column("SELECT created FROM organizations");
  org.Name = "renamed";
  org.SlackAuthorizedStatus = "authed";
  org.CustomerID = ID("cus_9");
  org.Created = time::Time::FromUnix(1);
  ASSERT_TRUE(UpdateOrganization(ctx_, client_, org));
  auto got = GetOrganization(ctx_, client_, org.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->SlackAuthorizedStatus, "authed");
  EXPECT_EQ(got->CustomerID, ID("cus_9"));
  EXPECT_EQ(Column("SELECT created FROM organizations"), created);
  // Dropping the customer writes null.
  org.CustomerID.reset();
  ASSERT_TRUE(UpdateOrganization(ctx_, client_, org));
  EXPECT_EQ(Column("SELECT coalesce(stripe_customer_id, 'NULL') FROM organizations"), std::vector<std::string>{"NULL"});
  // No row of that identifier: nothing changes and nothing fails.
  Organization ghost = org;
  ghost.ID = ID("org_ghost");
  ASSERT_TRUE(UpdateOrganization(ctx_, client_, ghost));
  EXPECT_EQ(Column("SELECT id FROM organizations"), std::vector<std::string>{"org_a"});
}

// Two read-change-write callers at once (a billing sync and a chat connection) both keep
// their change.
TEST_F(Store, ConcurrentUpdateOrganizationWithKeepsBothChanges) {
  NewOrg("org_a");
  std::atomic<bool> first_read{false};
  std::optional<ID> customer_seen_by_second;
  Status a, b;
  std::thread billing([&] {
    auto r = UpdateOrganizationWith(ctx_, client_, ID("org_a"), [&](Organization& o) -> Status {
      first_read = true;
      std::this_thread::sleep_for(300ms);  // the other caller arrives meanwhile
      o.CustomerID = ID("cus_1");
      return {};
    });
    a = r ? Status{} : Status(std::unexpected(r.error()));
  });
  while (!first_read) std::this_thread::sleep_for(1ms);
  std::thread chat([&] {
    auto r = UpdateOrganizationWith(ctx_, client_, ID("org_a"), [&](Organization& o) -> Status {
      customer_seen_by_second = o.CustomerID;
      o.SlackRedirectUri = "https://example.com/redirect";
      return {};
    });
    b = r ? Status{} : Status(std::unexpected(r.error()));
  });
  billing.join();
  chat.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(customer_seen_by_second, ID("cus_1"));
  auto got = GetOrganization(ctx_, client_, ID("org_a"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CustomerID, ID("cus_1"));
  EXPECT_EQ(got->SlackRedirectUri, "https://example.com/redirect");

  // A failing change writes nothing and comes back as it is; a missing row is 404.
  const Error refused("billing service refused");
  auto failed = UpdateOrganizationWith(ctx_, client_, ID("org_a"), [&](Organization& o) -> Status {
    o.Name = "never written";
    return std::unexpected(refused);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), refused);
  EXPECT_EQ(Column("SELECT name FROM organizations"), std::vector<std::string>{"Name of org_a"});
  auto missing = UpdateOrganizationWith(ctx_, client_, ID("org_none"), [](Organization&) { return Status{}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusOf(missing.error()), 404);
}

TEST_F(Store, DeleteOrganizationTakesItsCredentialsOnly) {
  NewOrg("org_a");
  NewOrg("org_b");
  NewRegion("org_a", "r1", "eu");
  types::Proxy p;
  p.ID = ID("p1");
  p.Name = "px";
  ASSERT_TRUE(CreateProxy(ctx_, client_, ID("org_a"), ID("r1"), p));
  ASSERT_TRUE(CreateCredential(ctx_, client_, {ID("org_a"), "gcp-service-account", "k", config::EncryptedString("s")}));
  ASSERT_TRUE(CreateCredential(ctx_, client_, {ID("org_b"), "gcp-service-account", "k", config::EncryptedString("s")}));

  auto n = DeleteOrganization(ctx_, client_, ID("org_a"));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Column("SELECT org FROM credentials"), std::vector<std::string>{"org_b"});
  EXPECT_EQ(Column("SELECT id FROM regions"), std::vector<std::string>{"r1"});
  EXPECT_EQ(Column("SELECT id FROM proxies"), std::vector<std::string>{"p1"});
  auto again = DeleteOrganization(ctx_, client_, ID("org_a"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

// ---- credentials ----

TEST_F(Store, CredentialPagesByName) {
  NewOrg("org_a");
  NewOrg("org_b");
  // Inserted out of name order.
  for (int i = 44; i >= 0; --i)
    ASSERT_TRUE(CreateCredential(ctx_, client_,
                                 {ID("org_a"), "gcp-service-account", fmt::format("key-{:02}", i),
                                  config::EncryptedString(fmt::format("sealed-{}", i))}));
  ASSERT_TRUE(
      CreateCredential(ctx_, client_, {ID("org_b"), "gcp-service-account", "key-00", config::EncryptedString("x")}));
  struct Case {
    int64_t offset;
    size_t rows;
    std::string first;
  };
  for (const Case& c :
       {Case{0, 20, "key-00"}, Case{20, 20, "key-20"}, Case{40, 5, "key-40"}, Case{45, 0, ""}, Case{100, 0, ""}}) {
    auto page = GetCredentials(ctx_, client_, ID("org_a"), c.offset);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->Info.TotalElements, 45) << c.offset;
    ASSERT_EQ(page->Items.size(), c.rows) << c.offset;
    for (size_t i = 0; i < page->Items.size(); ++i) {
      const auto& cred = page->Items[i];
      const int64_t n = c.offset + static_cast<int64_t>(i);
      EXPECT_EQ(cred.Name, fmt::format("key-{:02}", n));
      EXPECT_EQ(cred, (Credential{ID("org_a"), "gcp-service-account", fmt::format("key-{:02}", n),
                                  config::EncryptedString(fmt::format("sealed-{}", n))}));
    }
  }
  auto none = GetCredentials(ctx_, client_, ID("org_none"), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Items.empty());
  EXPECT_EQ(none->Info.TotalElements, 0);

  // The same name twice in one organization is 409; in another it was accepted above.
  auto dup =
      CreateCredential(ctx_, client_, {ID("org_a"), "gcp-service-account", "key-00", config::EncryptedString("y")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(StatusOf(dup.error()), 409);
  EXPECT_NE(dup.error().Text().find("Credential fields already in use: "), std::string::npos);
  // An organization that does not exist: a plain creation error.
  auto orphan =
      CreateCredential(ctx_, client_, {ID("org_none"), "gcp-service-account", "k", config::EncryptedString("y")});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(StatusOf(orphan.error()), 0);
  EXPECT_TRUE(orphan.error().Text().starts_with("Failed to create new credential: ")) << orphan.error().Text();

  // A null sealed column cannot be listed.
  ASSERT_TRUE(Exec("UPDATE credentials SET credentials = NULL WHERE org = 'org_b'"));
  auto null_row = GetCredentials(ctx_, client_, ID("org_b"), 0);
  ASSERT_FALSE(null_row);
  EXPECT_TRUE(null_row.error().Text().starts_with("Failed to scan credential: ")) << null_row.error().Text();
}

GcpServiceAccountCredentials SampleKey() {
  GcpServiceAccountCredentials k;
  k.Type = "service_account";
  k.ProjectId = "proj";
  k.PrivateKeyId = "abc123";
  k.PrivateKey = "-----BEGIN PRIVATE KEY-----\nMIIEvQ\"<&>\n-----END PRIVATE KEY-----\n";
  k.ClientEmail = "svc@proj.iam.gserviceaccount.com";
  k.ClientID = "1234";
  k.AuthUri = "https://accounts.example.com/o/oauth2/auth";
  k.TokenUri = "https://oauth2.example.com/token";
  k.AuthProviderCertUrl = "https://www.example.com/oauth2/v1/certs";
  k.ClientCertUrl = "https://www.example.com/robot/v1/metadata/x509/svc";
  return k;
}

TEST_F(Store, SealedCredentialsOpenOnlyUnderTheirKeyAndNeverShowInTheClear) {
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";    // 32 bytes
  const std::string other = "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=";  // 32 others
  log::Capture logged;
  const auto sample = SampleKey();
  auto sealed = sample.Encrypt(key);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  NewOrg("org_a");
  ASSERT_TRUE(CreateCredential(ctx_, client_, {ID("org_a"), "gcp-service-account", "gcp", *sealed}));
  EXPECT_EQ(Column("SELECT count(*) FROM credentials WHERE credentials LIKE '%private_key%' OR credentials LIKE "
                   "'%PRIVATE KEY%'"),
            std::vector<std::string>{"0"});

  auto page = GetCredentials(ctx_, client_, ID("org_a"), 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 1u);
  GcpServiceAccountCredentials opened;
  ASSERT_TRUE(opened.Decrypt(key, page->Items[0].UserCreds));
  EXPECT_EQ(opened, sample);

  // The sealed text opens to the ten keys in order.
  auto plain = config::Decrypt(key, sealed->String());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "{\"type\":\"service_account\",\"project_id\":\"proj\",\"private_key_id\":\"abc123\",\"private_key\":"
            "\"-----BEGIN PRIVATE KEY-----\\nMIIEvQ\\\"<&>\\n-----END PRIVATE KEY-----\\n\",\"client_email\":"
            "\"svc@proj.iam.gserviceaccount.com\",\"client_id\":\"1234\",\"auth_uri\":\"https://accounts.example.com/"
            "o/oauth2/auth\",\"token_uri\":\"https://oauth2.example.com/token\",\"auth_provider_x509_cert_url\":"
            "\"https://www.example.com/oauth2/v1/certs\",\"client_x509_cert_url\":\"https://www.example.com/robot/v1/"
            "metadata/x509/svc\"}");

  // Under another key: Decrypt's own error, and the record is left alone.
  GcpServiceAccountCredentials wrong;
  auto refused = wrong.Decrypt(other, *sealed);
  ASSERT_FALSE(refused);
  auto direct = config::Decrypt(other, sealed->String());
  ASSERT_FALSE(direct);
  EXPECT_EQ(refused.error().Text(), direct.error().Text());
  EXPECT_EQ(wrong, GcpServiceAccountCredentials{});

  // Keys that cannot seal: nothing comes out.
  for (const std::string bad : {"", "not base64!"}) {
    auto none = sample.Encrypt(bad);
    ASSERT_FALSE(none) << bad;
    EXPECT_EQ(none.error().Text().find("PRIVATE"), std::string::npos);
  }
  // A sealed text that is not a key file says so without quoting it.
  auto not_json = config::Encrypt(key, "{\"private_key\": \"secret-material");
  ASSERT_TRUE(not_json);
  auto undecodable = wrong.Decrypt(key, config::EncryptedString(*not_json));
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().Text().starts_with("Failed to deserialize decrypted credential: "));
  EXPECT_EQ(undecodable.error().Text().find("secret-material"), std::string::npos) << undecodable.error().Text();

  for (const auto& line : logged.Lines()) {
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
}

TEST(Credentials, TypesKeysAndWeakMasterKeys) {
  EXPECT_EQ(*ValidCredentialType("gcp-service-account"), "gcp-service-account");
  auto bad = ValidCredentialType("aws");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Invalid credential type: aws");

  // Key files as uploaded: exact keys win over keys of another case; others are ignored.
  auto j = json::Parse(R"({"TYPE":"upper","type":"exact","Project_ID":"p","extra":1,"client_id":null})");
  ASSERT_TRUE(j);
  auto k = GcpServiceAccountCredentials::FromJSON(*j);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Type, "exact");
  EXPECT_EQ(k->ProjectId, "p");
  EXPECT_EQ(k->ClientID, "");
  auto wrong_type = GcpServiceAccountCredentials::FromJSON(*json::Parse(R"({"private_key": 5})"));
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().Text(), "member \"private_key\" of the service-account key is not a text");

  struct Case {
    std::string key;
    bool warns;
  };
  const Case cases[] = {
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", false},  // 32 bytes
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZQ==", true},   // 31
      {"c2hvcnQ=", true},                                       // 5
      {"", true},
      {"not base64 at all, however long the text may be", true},
  };
  for (const auto& c : cases) {
    log::Capture logged;
    EXPECT_EQ(WarnOnWeakMasterKey(c.key), c.warns) << c.key;
    EXPECT_EQ(logged.Contains("admin.encryption_key "), c.warns) << c.key;
    if (!c.key.empty()) {
      EXPECT_FALSE(logged.Contains(c.key));
    }
  }
  // A short key keeps working.
  GcpServiceAccountCredentials plain = SampleKey();
  auto sealed = plain.Encrypt("c2hvcnQ=");
  ASSERT_TRUE(sealed);
  GcpServiceAccountCredentials opened;
  ASSERT_TRUE(opened.Decrypt("c2hvcnQ=", *sealed));
  EXPECT_EQ(opened, plain);
}

// ---- times ----

using ::nta::time::testing::ZoneGuard;

TEST(Times, StoredAsTruncatedSecondsAndReadInTheLocalZone) {
  auto t = time::Time::Parse("2024-01-02T03:04:05.678Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(UnixSeconds(*t), 1704164645);
  struct Case {
    const char* zone;
    int64_t seconds;
    std::string want;
  };
  const Case cases[] = {
      {"Asia/Kolkata", 1704164645, "2024-01-02T08:34:05+05:30"},     {"UTC", 1704164645, "2024-01-02T03:04:05Z"},
      {"Europe/Berlin", 1704164645, "2024-01-02T04:04:05+01:00"},  // winter
      {"Europe/Berlin", 1719889445, "2024-07-02T05:04:05+02:00"},  // daylight saving
      {"America/New_York", 1719889445, "2024-07-01T23:04:05-04:00"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(LocalTime(c.seconds).FormatSeconds(), c.want) << c.zone;
  }
}

TEST_F(Store, RegionTimesReadBackInTheLocalZone) {
  ZoneGuard zone("Asia/Kolkata");
  ASSERT_TRUE(Exec("INSERT INTO regions (id, name, created, org) VALUES ('r1', 'eu', 1704164645, 'org_a')"));
  auto r = GetRegion(ctx_, client_, ID("org_a"), ID("r1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Created.FormatSeconds(), "2024-01-02T08:34:05+05:30");
  EXPECT_EQ(json::Encode(types::ToJSON(*r)),
            R"({"id":"r1","created":"2024-01-02T08:34:05+05:30","description":null,"name":"eu"})");
  // A new region's time is written as whole seconds.
  types::Region made = NewRegion("org_a", "r2", "us");
  EXPECT_EQ(Column("SELECT created FROM regions WHERE id = 'r2'"),
            std::vector<std::string>{std::to_string(made.Created.Unix())});
}

}  // namespace
}  // namespace nta::database::model
