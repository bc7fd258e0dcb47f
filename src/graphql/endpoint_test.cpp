#include "graphql/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/lib.h"
#include "auth/middleware.h"
#include "config/config.h"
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

}  // namespace
}  // namespace nta::graphql
