#include "graphql/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/lib.h"
#include "auth/middleware.h"
#include "clients/elasticsearch/testing/fake.h"
#include "config/config.h"
#include "graphql/graph/testing/fake_search.h"
#include "platform/json/json.h"
#include "platform/http/server.h"
#include "platform/http/client/client.h"

namespace nta::graphql {
namespace {

// One POST through a client; the answer's status, fields (Date left out: it moves) and
// body as one text.
std::string Answer(http::Client& client, uint16_t port, const std::string& target, const std::string& authorization,
                   const std::string& body) {
  http::Request req{.method = "POST", .url = fmt::format("http://127.0.0.1:{}{}", port, target), .body = body};
  req.headers = {{"Content-Type", "application/json"}};
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  auto got = client.Do(Context::Background().WithTimeout(std::chrono::seconds(10)), req);
  if (!got) return got.error().Text();
  std::string text = fmt::format("{}\n", got->status);
  for (const auto& [name, value] : got->headers)
    if (name != "date") text += name + ": " + value + "\n";
  return text + "\n" + got->body;
}

// Behind basic authentication, which only compares credentials, a body whose answer the
// transport keeps is answered on the I/O thread from what the route's look found: the
// same bytes as the answer the engine computed the first time, and still only once the
// credential has passed the scope check.
TEST(GraphQLEndpoint, AKeptAnswerIsTheComputedOneBehindTheSameCheck) {
  auto engine = NewAnalyticsEngine();
  ASSERT_TRUE(engine) << engine.error().Text();
  config::QueryHTTPConfig listener;
  listener.User = "u";
  listener.Password = "p";
  auto router = std::make_shared<http::Router>();
  router->Use(auth::basicAuth("query", listener));
  http::RouterGroup root = router->Group("/");
  RegisterHandler(root, *engine);
  http::Server server(http::ServerOptions{.host = "127.0.0.1", .port = "0"}, router);
  ASSERT_TRUE(server.Start());

  http::Client client;
  const uint16_t port = server.Port();
  const std::string good = auth::BasicAuthorization("u", "p");
  const std::string body = R"({"query":"{ __typename }"})";
  const std::string computed = Answer(client, port, "/", good, body);
  ASSERT_TRUE(computed.starts_with("200\n")) << computed;
  EXPECT_TRUE(computed.ends_with("\n\n" R"({"data":{"__typename":"Query"}})")) << computed;
  for (const std::string target : {"/", "/", "/eu-1"})
    EXPECT_EQ(Answer(client, port, target, good, body), computed) << target;

  struct Case {
    std::string authorization;
    std::string target;
  } refused[] = {{auth::BasicAuthorization("u", "wrong"), "/"}, {"", "/eu-1"}, {"Basic", "/"}};
  for (const auto& tc : refused) {
    std::string got = Answer(client, port, tc.target, tc.authorization, body);
    EXPECT_TRUE(got.starts_with("401\n")) << tc.authorization << ": " << got;
    EXPECT_NE(got.find("\nwww-authenticate: Basic\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\n\n" R"({"msg":"Unauthorized"})")) << got;
  }
  server.Stop();
  server.Wait();
}

// The aliases of one request that ask for the same host's facts make the same searches:
// each is sent once and its answer shared. An answer past the request's answer cap is
// refused as it is read, once, instead of being parsed by every alias.
TEST(GraphQLEndpoint, IdenticalSearchesOfARequestAreSentOnce) {
  namespace es = clients::elasticsearch;
  std::string facts_value = "small";
  es::testing::FakeEngine fake([&](const http::Request& req) {
    if (req.url.find("_msearch") != std::string::npos) {
      json::Value hit = {{"_source", {{"values", {{"big", facts_value}}}}}};
      json::Value item = {{"status", 200}, {"hits", {{"hits", json::Value::array({hit})}}}};
      return es::testing::Answer(200, json::Encode(json::Value{{"responses", json::Value::array({item})}}));
    }
    json::Value bucket = {{"key", {{"certname", "node1"}}},
                          {"max_producer_timestamp", {{"value_as_string", "2024-01-02T03:04:05Z"}}}};
    return es::testing::Answer(
        200, json::Encode(json::Value{{"aggregations", {{"certnames", {{"buckets", json::Value::array({bucket})}}}}}}));
  });
  graph::testing::FakeSearchResolver root(fake.NewClient());
  ASSERT_EQ(root.Error(), "");
  auto engine = NewAnalyticsEngine(root.Get());
  ASSERT_TRUE(engine) << engine.error().Text();
  config::QueryHTTPConfig listener;
  listener.User = "u";
  listener.Password = "p";
  auto router = std::make_shared<http::Router>();
  router->Use(auth::basicAuth("query", listener));
  http::RouterGroup group = router->Group("/");
  RegisterHandler(group, *engine);
  const std::string good = auth::BasicAuthorization("u", "p");
  http::Server server(http::ServerOptions{.host = "127.0.0.1", .port = "0"}, router);
  ASSERT_TRUE(server.Start());
  http::Client client;

  // The attribute searches sent, and the host searches (whose body names the second the
  // search runs in: aliases that run across a second boundary send two).
  auto sent = [&](std::string_view what) {
    size_t n = 0;
    for (const auto& r : fake.Requests()) n += r.url.find(what) != std::string::npos;
    return n;
  };
  auto aliases = [](int n) {
    std::string q = "{";
    for (int i = 0; i < n; ++i) q += fmt::format(R"( a{}: hosts(filter: {{certname: {{equalTo: \"node1\"}}}}) {{ hosts {{ certname facts }} }})", i);
    return R"({"query":")" + q + R"( }"})";
  };
  const std::string target = "/7a1e2d3c-4b5a-4968-8776-655443322110";
  for (int n : {5, 20}) {
    SCOPED_TRACE(n);
    facts_value = "small";
    fake.Clear();
    std::string got = Answer(client, server.Port(), target, good, aliases(n));
    ASSERT_TRUE(got.starts_with("200\n")) << got.substr(0, 500);
    EXPECT_EQ(got.find("errors"), std::string::npos) << got.substr(0, 500);
    EXPECT_NE(got.find(R"("a)" + std::to_string(n - 1) + R"(":{"hosts":[{"certname":"node1","facts":{"big":"small"}}]})"),
              std::string::npos)
        << got.substr(0, 500);
    // The attribute search once, the host search once (twice across a second boundary).
    EXPECT_EQ(sent("_msearch"), 1u);
    EXPECT_LE(sent("/_search"), 2u);

    // An answer larger than the answer cap: refused while read, once for all aliases.
    facts_value = std::string(static_cast<size_t>((*engine)->limits().max_answer_bytes), 'x');
    fake.Clear();
    got = Answer(client, server.Port(), target, good, aliases(n));
    EXPECT_NE(got.find("response body too large"), std::string::npos) << got.substr(0, 500);
    EXPECT_EQ(sent("_msearch"), 1u);
    EXPECT_LE(sent("/_search"), 2u);
  }
  server.Stop();
  server.Wait();
}

}  // namespace
}  // namespace nta::graphql
