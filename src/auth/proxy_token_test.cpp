#include "auth/proxy_token.h"

#include <gtest/gtest.h>

#include <thread>

#include "auth/encoding.h"
#include "error_utils/error_utils.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "testing/standin.h"

namespace nta::auth {
namespace {

using error_utils::ErrTokenFormat;
using error_utils::ErrTokenType;

// The fields are written as username, password, proxy ID, the reverse of the constructor's
// arguments: "up" becomes dXA=, "pw" becomes cHc= and "proxy1" becomes cHJveHkx.
TEST(ProxyTokenTest, BasicTextFormRoundTrips) {
  BasicAuthProxyToken token(types::ID("proxy1"), "pw", "up");
  EXPECT_EQ(token.Serialize(), "$2$dXA=$cHc=$cHJveHkx");
  EXPECT_EQ(*token.AccessToken(), token.Serialize());
  EXPECT_EQ(*token.GetRegions(), std::vector<types::ID>{types::ID()});

  // Empty fields encode to nothing but keep their separators, so the text still splits into the
  // five parts that kind 2 needs and can be read back.
  BasicAuthProxyToken empty;
  EXPECT_EQ(empty.Serialize(), "$2$$$");
  auto back = Deserialize("$2$$$");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Deserialize hands back the base type, so the cast is what proves that the kind number selected
  // the right class.
  auto* basic = dynamic_cast<BasicAuthProxyToken*>(back->get());
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->Username, "");
  EXPECT_EQ(basic->Password, "");
  EXPECT_TRUE(basic->ProxyID.empty());
}

// Whitespace may split a Base64 field or surround the kind digit; each variant must give the same
// three values as the compact text.
TEST(ProxyTokenTest, DeserializeBasicIgnoresWhitespaceAndPrefix) {
  for (std::string text : {"$2$dXA=$cHc=$cHJveHkx", " $2$dX A=$cHc=$cHJ\tveHkx\n", "$2$\ndXA=\n$cHc=\n$cHJveHkx\n",
                           "\t$ 2 $dXA=$cHc=$cHJveHkx", "ignored$2$dXA=$cHc=$cHJveHkx"}) {
    auto token = Deserialize(text);
    ASSERT_TRUE(token.has_value()) << text << ": " << token.error().Text();
    auto* basic = dynamic_cast<BasicAuthProxyToken*>(token->get());
    ASSERT_NE(basic, nullptr) << text;
    EXPECT_EQ(basic->Username, "up") << text;
    EXPECT_EQ(basic->Password, "pw") << text;
    EXPECT_EQ(basic->ProxyID, types::ID("proxy1")) << text;
  }
}

TEST(ProxyTokenTest, DeserializeRefusesMalformedText) {
  struct Case {
    std::string text;
    std::optional<Error> sentinel;  // nullopt: an error of its own
    std::string contains;
  };
  // The part count includes the piece before the first "$": "$2$a$b" gives "", "2", "a" and "b",
  // four parts where kind 2 needs five. Fields such as "a" are not valid Base64 either, so
  // expecting ErrTokenFormat also fixes the order of checks: count first, decoding second.
  std::vector<Case> cases = {
      {"$2$a$b", ErrTokenFormat, ""},
      {"", ErrTokenFormat, ""},
      {"abc", ErrTokenFormat, ""},
      {"$2$a$b$c$d", ErrTokenFormat, ""},          // 6 parts for kind 2
      {"$3$a$b$c", ErrTokenFormat, ""},            // 5 parts for kind 3
      {"$3$a$b$c$d$e$f", ErrTokenFormat, ""},      // 7 parts for kind 3
      {"$4$x", ErrTokenType, ""},
      {"$x$dXA=$cHc=$cHJveHkx", std::nullopt, "\"x\""},
      {"$2$dXA$cHc=$cHJveHkx", std::nullopt, "Failed to decode username"},   // unpadded
      {"$2$dXA=$cH_=$cHJveHkx", std::nullopt, "Failed to decode password"},  // URL-safe alphabet
      {"$2$dXA=$cHc=$cHJveHkx=", std::nullopt, "Failed to decode proxy ID"},
      {"$3$YQ==$Yg==$Yw==$ZA", std::nullopt, "Failed to decode audience"},
  };
  for (const auto& c : cases) {
    auto token = Deserialize(c.text);
    ASSERT_FALSE(token.has_value()) << c.text;
    if (c.sentinel) {
      EXPECT_TRUE(Is(token.error(), *c.sentinel)) << c.text << ": " << token.error().Text();
    } else {
      // A field that cannot be decoded must name itself in the text and stay distinguishable from
      // a wrong part count.
      EXPECT_FALSE(Is(token.error(), ErrTokenFormat)) << c.text;
      EXPECT_NE(token.error().Text().find(c.contains), std::string::npos) << c.text << ": " << token.error().Text();
    }
  }
}

// The serialized text holds the secret in plain Base64, which anyone can reverse, so it must be
// kept out of logs; String() is the form meant for them.
TEST(ProxyTokenTest, ClientCredentialsTextFormAndRedaction) {
  Auth0ProxyToken token("cid", "very-secret", "https://idp.example/", "region-1");
  auto text = token.Serialize();
  EXPECT_EQ(text, "$3$" + Base64StdEncode("cid") + "$" + Base64StdEncode("very-secret") + "$" +
                      Base64StdEncode("https://idp.example/") + "$" + Base64StdEncode("region-1"));
  auto back = Deserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  auto* cc = dynamic_cast<Auth0ProxyToken*>(back->get());
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->ClientID, "cid");
  EXPECT_EQ(cc->ClientSecret, "very-secret");
  EXPECT_EQ(cc->Issuer, "https://idp.example/");
  EXPECT_EQ(cc->Audience, "region-1");
  EXPECT_EQ(token.String(), "{ClientID:cid ClientSecret:(redacted) Issuer:https://idp.example/ Audience:region-1}");
  EXPECT_EQ(token.GetOrg().error().Text(), "Not impl");
}

// The issuer's path is replaced, not extended: "/a/b/" gives "/oauth/token", while "?tenant=1"
// survives and "#frag" is dropped.
TEST(ProxyTokenTest, TokenURLKeepsSchemeHostAndQueryOnly) {
  struct Case {
    std::string issuer, url;
  };
  for (const auto& c : std::vector<Case>{{"https://idp.example/", "https://idp.example/oauth/token"},
                                         {"https://idp.example", "https://idp.example/oauth/token"},
                                         {"http://127.0.0.1:81/a/b/", "http://127.0.0.1:81/oauth/token"},
                                         {"https://h/x?tenant=1#frag", "https://h/oauth/token?tenant=1"}}) {
    Auth0ProxyToken token("c", "s", c.issuer, "R");
    auto url = token.TokenURL();
    ASSERT_TRUE(url.has_value()) << c.issuer;
    EXPECT_EQ(*url, c.url);
  }
  // Construction accepts any issuer text; a bad one shows up only when the URL is needed.
  Auth0ProxyToken bad("c", "s", "not a url", "R");
  auto url = bad.TokenURL();
  ASSERT_FALSE(url.has_value());
  EXPECT_NE(url.error().Text().find("Failed to parse issuer as a valid URL"), std::string::npos);
}

// Builds header, claims and signature parts joined by dots. The signature is a fixed word, which
// is enough because the claim reader does not verify it.
std::string MakeJWT(const json::Value& claims) {
  return Base64RawURLEncode(R"({"alg":"RS256"})") + "." + Base64RawURLEncode(json::Encode(claims)) + ".sig";
}

TEST(ProxyTokenTest, ReadAccessTokenClaims) {
  // A fractional "exp" is cut down, not rounded: 1700000000.9 becomes 1700000000.
  auto ok = ReadAccessTokenClaims(MakeJWT({{"exp", 1700000000.9}, {"aud", "R"}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->expires.Unix(), 1700000000);
  EXPECT_EQ(ok->region, types::ID("R"));

  // In turn: two parts instead of three, no "exp", "exp" as text, and "aud" as a list, which is
  // refused even with a single entry.
  for (const auto& token : {std::string("a.b"), MakeJWT({{"aud", "R"}}), MakeJWT({{"exp", "1"}, {"aud", "R"}}),
                            MakeJWT({{"exp", 1}, {"aud", json::Value::array({"R"})}})}) {
    auto r = ReadAccessTokenClaims(token);
    ASSERT_FALSE(r.has_value()) << token;
    EXPECT_TRUE(Is(r.error(), error_utils::ErrInvalidJWT)) << r.error().Text();
  }
  // Here the part count is right but the middle part is not Base64, so the error quotes that part.
  auto bad = ReadAccessTokenClaims("a.!!!.c");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("Could not decode claims on JWT: !!!"), std::string::npos);
}

// The client-credentials exchange against the token-endpoint stand-in.
class ClientCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = idp_.Start("idp_token.py");
    ASSERT_TRUE(started) << started.error().Text();
  }

  void Configure(const json::Value& cfg) {
    http::Request req{.method = "POST", .url = idp_.URL() + "/_config", .body = json::Encode(cfg)};
    ASSERT_TRUE(client_.Do(Context::Background(), req).has_value());
  }
  // Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. The
  // counts the tests expect leave out the control calls to /_config, /_reset and /_requests.
  json::Value Requests() {
    auto res = client_.Do(Context::Background(), {.method = "GET", .url = idp_.URL() + "/_requests"});
    EXPECT_TRUE(res.has_value());
    return json::Parse(res->body).value();
  }

  nta::standins::StandIn idp_;
  http::Client client_;
};

TEST_F(ClientCredentialsTest, CachedTokenMakesOneExchangeWithExactBody) {
  Auth0ProxyToken token("c", "s", idp_.URL() + "/some/path/", "R");
  auto first = token.AccessToken();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = token.AccessToken();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  // Regions and proxy ID come from the same cached state as the access token, so four calls still
  // add up to one exchange.
  auto regions = token.GetRegions();
  ASSERT_TRUE(regions.has_value());
  EXPECT_EQ(*regions, std::vector<types::ID>{types::ID("R")});
  EXPECT_TRUE(token.GetProxyID().has_value());

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/oauth/token");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // The body is compared as text, so key order and spacing matter as well as the values.
  EXPECT_EQ(requests[0]["body"],
            R"({"audience":"R","client_id":"c","client_secret":"s","grant_type":"client_credentials"})");
}

TEST_F(ClientCredentialsTest, TokenNearExpiryIsFetchedAgain) {
  struct Case {
    int lifetime;
    size_t exchanges_for_two_calls;
  };
  // 299 s left: inside the renewal margin; 310 s: outside it (with room for a slow run).
  for (const auto& c : std::vector<Case>{{299, 2}, {310, 1}, {300, 2}, {10, 2}}) {
    // Clears what the previous case recorded; otherwise the 310 s case would count 3 exchanges
    // instead of 1.
    ASSERT_TRUE(client_.Do(Context::Background(), {.method = "POST", .url = idp_.URL() + "/_reset"}).has_value());
    Configure({{"lifetime", c.lifetime}});
    Auth0ProxyToken token("c", "s", idp_.URL(), "R");
    // Even a token with 10 s left is handed out by the call that fetched it; the margin only makes
    // the next call fetch again.
    ASSERT_TRUE(token.AccessToken().has_value());
    ASSERT_TRUE(token.AccessToken().has_value());
    EXPECT_EQ(Requests().size(), c.exchanges_for_two_calls) << "lifetime " << c.lifetime;
  }
}

TEST_F(ClientCredentialsTest, RefusedExchangeIsAnHTTPErrorAndNothingIsCached) {
  Configure({{"status", 401}, {"body", R"({"error":"access_denied"})"}});
  Auth0ProxyToken token("c", "s", idp_.URL(), "R");
  auto r = token.AccessToken();
  ASSERT_FALSE(r.has_value());
  auto http_error = error_utils::IsHttpError(r.error());
  ASSERT_TRUE(http_error.has_value()) << r.error().Text();
  EXPECT_EQ(http_error->Code(), 401);
  // The answer's body travels as the inner error of the HTTP error, so callers can get at the
  // provider's reason.
  ASSERT_TRUE(http_error->Unwrap().has_value());
  EXPECT_EQ(http_error->Unwrap()->Text(), R"({"error":"access_denied"})");
  auto proxy = token.GetProxyID();
  ASSERT_FALSE(proxy.has_value());
  EXPECT_NE(proxy.error().Text().find("Could not get proxy ID using client creds and Auth0: "), std::string::npos);
  EXPECT_EQ(Requests().size(), 2u);  // a failure is not cached: the next call tries again
}

// The exchange itself succeeds here, but the token cannot be used. The last case has an "exp" far
// in the future, so expiry cannot be why it is refused.
TEST_F(ClientCredentialsTest, UnusableTokenAnswersAreNotCached) {
  for (const auto& bad : {std::string("opaque"), MakeJWT({{"aud", "R"}}), MakeJWT({{"exp", 1e12}, {"aud", {"R"}}})}) {
    ASSERT_TRUE(client_.Do(Context::Background(), {.method = "POST", .url = idp_.URL() + "/_reset"}).has_value());
    Configure({{"token", bad}});
    Auth0ProxyToken token("c", "s", idp_.URL(), "R");
    EXPECT_FALSE(token.AccessToken().has_value()) << bad;
    // The second call is what gives the count its meaning: 2 requests show that the first failure
    // left nothing behind.
    EXPECT_FALSE(token.AccessToken().has_value()) << bad;
    EXPECT_EQ(Requests().size(), 2u) << bad;
  }
}

TEST_F(ClientCredentialsTest, SecretNeverLogged) {
  const std::string secret = "Zq8-secret-value-Tn4";
  // Must exist before the tokens do, and the inner block destroys both tokens before the lines are
  // read, so logging from construction to destruction is covered.
  log::Capture capture;
  {
    Auth0ProxyToken token("c", secret, idp_.URL(), "R");
    ASSERT_TRUE(token.AccessToken().has_value());
    LOG_INFO("forwarding with {}", token.String());
    Configure({{"status", 403}, {"body", "denied"}});
    // A new object has no cached state, so it has to make the exchange that is now refused;
    // reusing the first token would skip the failure path.
    Auth0ProxyToken refused("c", secret, idp_.URL(), "R");
    EXPECT_FALSE(refused.AccessToken().has_value());
  }
  auto lines = capture.Lines();
  // Without this check an empty capture would pass the loop below without testing anything.
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(ClientCredentialsTest, ConcurrentCallersShareTheCachedState) {
  Auth0ProxyToken token("c", "s", idp_.URL(), "R");
  // Fills the cache before the threads start. No lock is held across an exchange, so threads
  // meeting an empty cache could each start one and the count of 1 would not hold.
  ASSERT_TRUE(token.AccessToken().has_value());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j)
        if (!token.AccessToken().has_value()) ++failures;
    });
  // All threads must finish before the counter and the requests are read; 16 threads with 1000
  // calls each make 16000 reads served by one exchange.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
}  // namespace nta::auth
