// JWT verification throughput (key set cached; a repeated token and new ones), the per-region permission check with
// the region-ownership query on PostgreSQL, the cached path of a client-credentials
// credential, and an authenticated route served through the router in the off, basic and
// RBAC-service modes. Needs python3 and the stand-ins of tests/standins; the region check needs
// the test PostgreSQL (NTA_TEST_PG_PORT, from scripts/services).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "auth/access_checker.h"
#include "auth/lib.h"
#include "auth/middleware.h"
#include "auth/jwt.h"
#include "clients/postgres/postgres.h"
#include "database/model/migrations.h"
#include "database/model/regions.h"
#include "auth/proxy_token.h"
#include "platform/http/client/client.h"
#include "platform/http/router.h"
#include "platform/json/json.h"
#include "testing/standin.h"

namespace {

using namespace nta;

struct Issuer {
  nta::standins::StandIn standin;
  std::shared_ptr<auth::KeySet> keys;
  std::string token, url;
  bool ok = false;
  Issuer() {
    if (!standin.Start("oidc_issuer.py")) return;
    url = standin.URL() + "/";
    keys = std::make_shared<auth::KeySet>(
        auth::KeySetOptions{.issuer = url, .discovery_url = url + ".well-known/openid-configuration"});
    token = Mint(0);
    ok = !token.empty() && auth::Verifier(keys, "R").Verify(Context::Background(), token).has_value();
  }
  // A token of the usual shape; `n` makes it one of its own.
  std::string Mint(int n) {
    auto res = client.Do(Context::Background(),
                         {.method = "POST", .url = standin.URL() + "/_mint",
                          .body = fmt::format(R"({{"claims":{{"aud":"R","permissions":["upload:region"],"jti":"t{}"}}}})", n)});
    if (!res || res->status != 200) return "";
    auto parsed = json::Parse(res->body);
    return parsed && parsed->contains("token") ? (*parsed)["token"].get<std::string>() : "";
  }
  // One more distinct token than a key set remembers: going round them in order, each
  // was dropped (oldest first) before it comes again, so every check is a first one.
  const std::vector<std::string>& FreshTokens() {
    std::call_once(fresh_once, [&] {
      for (size_t i = 1; i <= auth::kVerifiedTokenEntries + 1; ++i) {
        auto t = Mint(int(i));
        if (t.empty()) {
          fresh.clear();
          return;
        }
        fresh.push_back(std::move(t));
      }
    });
    return fresh;
  }
  http::Client client;
  std::once_flag fresh_once;
  std::vector<std::string> fresh;
  size_t fresh_next = 0;
};

Issuer& TheIssuer() {
  static Issuer issuer;
  return issuer;
}

// The same token at every check, as a caller sends it with every request: after the
// first, the remembered verdict and the time checks.
void BM_VerifyRepeatedJWT(benchmark::State& state) {
  auto& issuer = TheIssuer();
  if (!issuer.ok) {
    state.SkipWithError("issuer stand-in unavailable");
    return;
  }
  auth::Verifier verifier(issuer.keys, "R");
  (void)verifier.Verify(Context::Background(), issuer.token);  // remembered, should a fresh token have pushed it out
  const uint64_t hits = issuer.keys->VerifiedHits();
  size_t failed = 0;
  for (auto _ : state) {
    auto claims = verifier.Verify(Context::Background(), issuer.token);
    failed += !claims.has_value();
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
  // Alone, every check must have been answered from the remembered verdict.
  if (failed != 0 || (state.threads() == 1 && issuer.keys->VerifiedHits() - hits != uint64_t(state.iterations())))
    state.SkipWithError(fmt::format("{} of {} checks failed, {} answered from the remembered verdicts", failed,
                                    state.iterations(), issuer.keys->VerifiedHits() - hits)
                            .c_str());
}
BENCHMARK(BM_VerifyRepeatedJWT)->Threads(1)->Threads(16)->UseRealTime();

// A token not seen before at every check: split, decode, signature, claims, time checks,
// and remembering it (dropping the oldest).
void BM_VerifyNewJWT(benchmark::State& state) {
  auto& issuer = TheIssuer();
  const auto& tokens = issuer.ok ? issuer.FreshTokens() : std::vector<std::string>{};
  if (tokens.empty()) {
    state.SkipWithError("issuer stand-in unavailable");
    return;
  }
  auth::Verifier verifier(issuer.keys, "R");
  const uint64_t hits = issuer.keys->VerifiedHits();
  // The place in the round carries over from one run of the row to the next.
  size_t& next = issuer.fresh_next;
  size_t failed = 0;
  for (auto _ : state) {
    auto claims = verifier.Verify(Context::Background(), tokens[next]);
    failed += !claims.has_value();
    benchmark::DoNotOptimize(claims);
    if (++next == tokens.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (failed != 0 || issuer.keys->VerifiedHits() != hits)
    state.SkipWithError(fmt::format("{} of {} checks failed, {} answered from the remembered verdicts", failed,
                                    state.iterations(), issuer.keys->VerifiedHits() - hits)
                            .c_str());
}
BENCHMARK(BM_VerifyNewJWT)->UseRealTime();

// A database of its own holding the tenancy schema and one region of org_a, dropped at exit.
struct TenancyDB {
  clients::postgres::PostgresClient admin, pool;
  std::string name, token, error;
  std::shared_ptr<auth::regionRBACEnabled> checker;

  static config::DatabaseConfig Settings(const char* port, std::string database) {
    config::DatabaseConfig db;
    db.Host = "127.0.0.1";
    db.Port = static_cast<uint16_t>(std::atoi(port));
    db.User = "postgres";
    db.Database = std::move(database);
    return db;
  }

  TenancyDB() {
    const char* port = std::getenv("NTA_TEST_PG_PORT");
    if (!port || !*port) {
      error = "NTA_TEST_PG_PORT unset: start the test services";
      return;
    }
    auto& issuer = TheIssuer();
    if (!issuer.ok) {
      error = "issuer stand-in unavailable";
      return;
    }
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
    auto a = clients::postgres::NewClient(ctx, Settings(port, "nta_test"));
    if (!a) {
      error = a.error().Text();
      return;
    }
    admin = *a;
    name = fmt::format("nta_bench_{}", ::getpid());
    if (auto conn = admin.Inner->Acquire(ctx); !conn || !conn->Exec(ctx, "CREATE DATABASE " + name)) {
      error = "cannot create the bench database";
      name.clear();
      return;
    }
    auto p = clients::postgres::NewClient(ctx, Settings(port, name));
    if (!p) {
      error = p.error().Text();
      return;
    }
    pool = *p;
    if (auto st = database::model::Init(ctx, pool); !st) {
      error = st.error().Text();
      return;
    }
    auto conn = pool.Inner->Acquire(ctx);
    if (!conn || !conn->Exec(ctx, "INSERT INTO regions (id, name, created, org) VALUES ('R', 'r', 0, 'org_a')")) {
      error = "cannot insert the region";
      return;
    }
    auto pg = pool;
    auto owned = [pg](const Context& c, const types::ID& org, const types::ID& region) {
      return database::model::CheckRegionInOrg(c, pg, org, region);
    };
    checker = std::make_shared<auth::regionRBACEnabled>(issuer.keys, nullptr, owned, issuer.url, "api://default");
    token = issuer.token;
    if (auto ok = checker->CheckProxyScope(Context::Background(), types::ID("org_a"), types::ID("R"), "upload:region",
                                           token);
        !ok || !*ok) {
      error = "the per-region check refuses the minted token";
      checker.reset();
    }
  }
  ~TenancyDB() {
    if (pool.Inner) pool.Inner->Close();
    if (admin.Inner && !name.empty()) {
      Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
      if (auto conn = admin.Inner->Acquire(ctx)) (void)conn->Exec(ctx, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    }
  }
};

TenancyDB& TheTenancyDB() {
  static TenancyDB db;
  return db;
}

// CheckProxyScope of the per-region checker: token verification, CheckRegionInOrg (a
// transaction with one count on PostgreSQL) and the permission test.
void BM_RegionCheckProxyScope(benchmark::State& state) {
  auto& db = TheTenancyDB();
  if (!db.checker) {
    state.SkipWithError(db.error.c_str());
    return;
  }
  const types::ID org("org_a"), region("R");
  for (auto _ : state) {
    auto ok = db.checker->CheckProxyScope(Context::Background(), org, region, "upload:region", db.token);
    if (!ok || !*ok) {
      state.SkipWithError("check refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegionCheckProxyScope)->Threads(1)->Threads(16)->UseRealTime();

// CheckRegionInOrg alone.
void BM_CheckRegionInOrg(benchmark::State& state) {
  auto& db = TheTenancyDB();
  if (!db.checker) {
    state.SkipWithError(db.error.c_str());
    return;
  }
  const types::ID org("org_a"), region("R");
  for (auto _ : state) {
    auto ok = database::model::CheckRegionInOrg(Context::Background(), db.pool, org, region);
    if (!ok || !*ok) {
      state.SkipWithError("region not found");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckRegionInOrg)->Threads(1)->Threads(16)->UseRealTime();

struct TokenEndpoint {
  nta::standins::StandIn standin;
  std::unique_ptr<auth::Auth0ProxyToken> token;
  bool ok = false;
  TokenEndpoint() {
    if (!standin.Start("idp_token.py")) return;
    token = std::make_unique<auth::Auth0ProxyToken>("c", "s", standin.URL(), "R");
    ok = token->AccessToken().has_value();
  }
};

void BM_AccessTokenCached(benchmark::State& state) {
  static TokenEndpoint endpoint;
  if (!endpoint.ok) {
    state.SkipWithError("token stand-in unavailable");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(endpoint.token->AccessToken());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccessTokenCached)->Threads(1)->Threads(16)->UseRealTime();

// The upload listener's filters route as it checks access: the stored controller judges
// the stored credential for the region.
struct AuthRoute {
  std::unique_ptr<http::Router> router;
  std::string authorization;
  std::string error;
  nta::standins::StandIn rbac;

  explicit AuthRoute(int mode) {
    config::UploadHTTPConfig listener;
    http::HandlerFunc mw;
    if (mode == 0) {
      mw = auth::disabledAuth("upload", listener);
    } else if (mode == 1) {
      listener.User = "up";
      listener.Password = "pw";
      mw = auth::basicAuth("upload", listener);
      authorization = auth::BasicAuthorization("up", "pw");
    } else {
      if (auto started = rbac.Start("rbac_service.py"); !started) {
        error = started.error().Text();
        return;
      }
      auto built = auth::zrRBACAuth("upload", rbac.URL(), "", 1);
      if (!built) {
        error = built.error().Text();
        return;
      }
      mw = *built;
      authorization = "Bearer good";
    }
    router = std::make_unique<http::Router>();
    router->Use(std::move(mw));
    router->GET("/qmx/proxy/filters", [](http::RequestContext& c) {
      auto ok = auth::LoadAuthController(c)->CheckProxyScope(c.Ctx(), auth::LoadOrganization(c),
                                                             types::ID(c.Query("region")), "upload:region",
                                                             auth::LoadAccessToken(c));
      c.JSON(ok && *ok ? 200 : 401, json::Value::object());
    });
  }
};

// One route per mode, built on first use (the RBAC one starts its stand-in) and torn
// down at exit, which stops the stand-in.
const AuthRoute& TheAuthRoute(int mode) {
  switch (mode) {
    case 0: {
      static AuthRoute off(0);
      return off;
    }
    case 1: {
      static AuthRoute basic(1);
      return basic;
    }
    default: {
      static AuthRoute rbac(2);
      return rbac;
    }
  }
}

void BM_AuthenticatedRoute(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const AuthRoute& r = TheAuthRoute(mode);
  if (!r.router) {
    state.SkipWithError(("stand-in unavailable: " + r.error).c_str());
    return;
  }
  for (auto _ : state) {
    http::IncomingRequest req;
    req.method = "GET";
    req.path = "/qmx/proxy/filters";
    req.raw_query = "region=R";
    req.target = req.path + "?" + req.raw_query;
    if (!r.authorization.empty()) req.headers.emplace("Authorization", r.authorization);
    if (r.router->Serve(std::move(req)).status != 200) {
      state.SkipWithError("request refused");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(mode == 0 ? "off" : mode == 1 ? "basic" : "rbac-service");
}
BENCHMARK(BM_AuthenticatedRoute)->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
