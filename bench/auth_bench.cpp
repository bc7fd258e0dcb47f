// JWT verification throughput (key set cached) and the cached path of a
// client-credentials credential. Needs python3 and the stand-ins of tests/standins.
#include <benchmark/benchmark.h>

#include "auth/jwt.h"
#include "auth/proxy_token.h"
#include "auth/standin_for_test.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"

namespace {

using namespace nta;

struct Issuer {
  auth::testing::StandIn standin;
  std::shared_ptr<auth::KeySet> keys;
  std::string token;
  bool ok = false;
  Issuer() {
    std::string error;
    if (!standin.Start("oidc_issuer.py", {}, &error)) return;
    std::string url = standin.URL() + "/";
    keys = std::make_shared<auth::KeySet>(
        auth::KeySetOptions{.issuer = url, .discovery_url = url + ".well-known/openid-configuration"});
    http::Client client;
    auto res = client.Do(Context::Background(), {.method = "POST", .url = standin.URL() + "/_mint",
                                                 .body = R"({"claims":{"aud":"R","permissions":["upload:region"]}})"});
    token = json::Parse(res->body).value()["token"].get<std::string>();
    // This verification goes through the same KeySet the timed verifiers share, so the keys are
    // already in use before timing starts.
    ok = auth::Verifier(keys, "R").Verify(Context::Background(), token).has_value();
  }
};

// A function-local static is built once even when 16 benchmark threads arrive together: one runs
// the constructor and the others wait for it.
Issuer& TheIssuer() {
  static Issuer issuer;
  return issuer;
}

void BM_VerifyJWT(benchmark::State& state) {
  auto& issuer = TheIssuer();
  if (!issuer.ok) {
    state.SkipWithError("issuer stand-in unavailable");
    return;
  }
  // Each benchmark thread has its own Verifier, but all of them share one KeySet, so the 16-thread
  // run also shows contention on it.
  auth::Verifier verifier(issuer.keys, "R");
  for (auto _ : state) benchmark::DoNotOptimize(verifier.Verify(Context::Background(), issuer.token));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyJWT)->Threads(1)->Threads(16)->UseRealTime();

struct TokenEndpoint {
  auth::testing::StandIn standin;
  std::unique_ptr<auth::Auth0ProxyToken> token;
  bool ok = false;
  TokenEndpoint() {
    std::string error;
    if (!standin.Start("idp_token.py", {}, &error)) return;
    token = std::make_unique<auth::Auth0ProxyToken>("c", "s", standin.URL(), "R");
    // The first call obtains a token before timing, which leaves the cached path for the loop.
    // Until ok is checked, token may be null.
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

}  // namespace

BENCHMARK_MAIN();
