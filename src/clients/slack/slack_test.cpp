// The chat client against the chat-service stand-in (tests/standins/slack.py).
#include "clients/slack/slack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "error_utils/error_utils.h"
#include "platform/log/log.h"
#include "testing/standin.h"

namespace nta::clients::slack {
namespace {

using error_utils::IsHttpError;

class SlackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = standin_.Start("slack.py", {"--client-id", "cid.1", "--client-secret", "s3cr3t"});
    ASSERT_TRUE(started) << started.error().Text();
  }

  std::string Base() const { return standin_.URL() + "/"; }

  SlackClient Make(std::string secret = "s3cr3t") const {
    config::SlackConfig s;
    s.APIEndpoint = Base();
    s.ClientID = "cid.1";
    s.ClientSecret = std::move(secret);
    auto c = NewClient(s, http_);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  json::Value Control(const std::string& method, const std::string& path, const json::Value& body = nullptr) {
    http::Request req;
    req.method = method;
    req.url = Base() + path.substr(1);
    if (!body.is_null()) req.body = json::Encode(body);
    auto resp = http_->Do(Context::Background().WithTimeout(std::chrono::seconds(10)), req);
    EXPECT_TRUE(resp.has_value());
    if (!resp || resp->body.empty()) return nullptr;
    return json::Value::parse(resp->body);
  }
  void Codes(const json::Value& codes) { Control("POST", "/_seed", {{"codes", codes}}); }
  void Script(const json::Value& v) { Control("POST", "/_script", v); }
  json::Value Requests() { return Control("GET", "/_requests"); }

  static std::vector<std::string> Values(const json::Value& request, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& kv : request["query"])
      if (kv[0] == key) out.push_back(kv[1]);
    return out;
  }

  std::shared_ptr<const http::Client> http_ = std::make_shared<http::Client>();
  nta::standins::StandIn standin_;
};

TEST_F(SlackTest, CodeExchangeSendsTheQueryAndTheAppCredentials) {
  Codes({{"C1", "https://app.example/cb"}});
  log::Capture logs;
  auto previous = log::CurrentLevel();
  log::SetLevel(log::Level::trace);
  auto [token, reply, err] = Make().OAuthV2Accesss("https://app.example/cb", "C1");
  log::SetLevel(previous);
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_TRUE(token.starts_with("xoxb-"));
  EXPECT_EQ(reply.AccessToken, token);
  EXPECT_TRUE(reply.Ok);
  EXPECT_EQ(reply.TokenType, "bot");
  EXPECT_EQ(reply.Team.Name, "Acme");
  EXPECT_EQ(reply.IncomingWebhook.ChannelID, "C0ALERT");
  EXPECT_EQ(reply.AuthedUser.ID, "U0USER");
  EXPECT_EQ(reply.ExpiresIn, 43200);
  EXPECT_EQ(reply.ResponseMetadata.Warnings, std::vector<std::string>{"superfluous_charset"});
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/api/oauth.v2.access");
  EXPECT_EQ(reqs[0]["raw_query"], "redirect_uri=https://app.example/cb&code=C1&grant_type=authorization_code");
  EXPECT_EQ(reqs[0]["authorization"], "Basic Y2lkLjE6czNjcjN0");  // cid.1:s3cr3t
  EXPECT_EQ(reqs[0]["accept"], "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0]["body"], "");
}

TEST_F(SlackTest, QueryValuesCannotAddParameters) {
  const std::string redirect = "https://app.example/cb?team=a&x=b#frag";
  Codes({{"a&b=c", redirect}, {"x&grant_type=refresh_token", "https://app.example/cb"}});
  auto c = Make();
  auto [token, reply, err] = c.OAuthV2Accesss(redirect, "a&b=c");
  ASSERT_TRUE(err) << err.error().Text();
  auto [token2, reply2, err2] = c.OAuthV2Accesss("https://app.example/cb", "x&grant_type=refresh_token");
  ASSERT_TRUE(err2) << err2.error().Text();
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Values(reqs[0], "redirect_uri"), std::vector<std::string>{redirect});
  EXPECT_EQ(Values(reqs[0], "code"), std::vector<std::string>{"a&b=c"});
  EXPECT_EQ(Values(reqs[1], "code"), std::vector<std::string>{"x&grant_type=refresh_token"});
  EXPECT_EQ(Values(reqs[1], "grant_type"), std::vector<std::string>{"authorization_code"});
  EXPECT_EQ(reqs[1]["query"].size(), 3u);
}

TEST_F(SlackTest, SlackRefusalsArePlainErrorsWithAnEmptyToken) {
  Codes({{"C1", "https://app.example/cb"}});
  auto c = Make();
  ASSERT_TRUE(std::get<2>(c.OAuthV2Accesss("https://app.example/cb", "C1")));
  struct Case {
    std::string name;
    SlackClient client;
    std::string redirect, code, slack_error;
  };
  Codes({{"C2", "https://app.example/cb"}});
  std::vector<Case> cases = {
      {"used code", c, "https://app.example/cb", "C1", "invalid_code"},
      {"other redirect", c, "https://evil.example/cb", "C2", "bad_redirect_uri"},
      {"wrong secret", Make("wrong"), "https://app.example/cb", "C2", "invalid_client_id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [token, reply, err] = tc.client.OAuthV2Accesss(tc.redirect, tc.code);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), "api request api/oauth.v2.access failed: " + tc.slack_error);
    EXPECT_FALSE(IsHttpError(err.error()));
    EXPECT_EQ(token, "");
  }
}

TEST_F(SlackTest, RepliesThatAreNotSlacksEnvelope) {
  const std::string leaked = "xoxb-1234-secretpart";
  struct Case {
    std::string name;
    json::Value script;
    int code;                  // 0: a plain error
    std::string text;          // the whole error text, or its cause's text for an HTTPError
    std::string must_not_show;  // never in the error text
  };
  std::string long_body(3000, 'y');
  std::vector<Case> cases = {
      {"500 text", {{"status", 500}, {"raw", "upstream down"}}, 500, "bad request: HTTP body upstream down", ""},
      {"404 text", {{"status", 404}, {"raw", "nope"}}, 404, "bad request: HTTP body nope", ""},
      {"200 not JSON", {{"status", 200}, {"raw", "<html>hi</html>"}}, 0, "bad request: HTTP body <html>hi</html>", ""},
      {"200 long", {{"status", 200}, {"raw", long_body}}, 0,
       "bad request: HTTP body " + std::string(1024, 'y') + "... (truncated)", ""},
      {"200 truncated success",
       {{"status", 200}, {"raw", R"({"ok":true,"access_token":")" + leaked + R"(","scope":"a)"}}, 0, "", leaked},
      {"200 envelope of another type", {{"status", 200}, {"raw", R"({"ok":"yes","access_token":")" + leaked + "\"}"}},
       0, "", leaked},
      {"200 member of another type", {{"status", 200}, {"body", {{"ok", true}, {"access_token", leaked}, {"expires_in", "x"}}}},
       0, "json: cannot unmarshal string into field OAuthV2Response.expires_in of type int", leaked},
  };
  auto c = Make();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto script = tc.script;
    script["path"] = "/api/oauth.v2.access";
    Script(script);
    auto [token, reply, err] = c.OAuthV2Accesss("https://app.example/cb", "C1");
    ASSERT_FALSE(err);
    EXPECT_EQ(token, "");
    auto h = IsHttpError(err.error());
    if (tc.code) {
      ASSERT_TRUE(h);
      EXPECT_EQ(h->Code(), tc.code);
      EXPECT_EQ(h->Detail(), std::string(error_utils::HTTPStatusMessage(tc.code)));
      ASSERT_TRUE(h->Unwrap());
      EXPECT_EQ(h->Unwrap()->Text(), tc.text);
    } else {
      EXPECT_FALSE(h);
      if (!tc.text.empty()) {
        EXPECT_EQ(err.error().Text(), tc.text);
      }
    }
    if (!tc.must_not_show.empty()) {
      EXPECT_EQ(err.error().Text().find(tc.must_not_show), std::string::npos) << err.error().Text();
    }
  }
}

TEST_F(SlackTest, AuthTestSendsTheBearerToken) {
  Codes({{"C1", "https://app.example/cb"}});
  auto c = Make();
  auto [token, oauth, err] = c.OAuthV2Accesss("https://app.example/cb", "C1");
  ASSERT_TRUE(err) << err.error().Text();
  auto [status, reply, st] = c.AuthTest(token);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(status, "authed");
  EXPECT_EQ(reply.Team, "Acme");
  EXPECT_EQ(reply.TeamID, "T0TEAM");
  EXPECT_EQ(reply.BotID, "B0BOT");
  EXPECT_EQ(reply.URL, "https://acme.example/");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["path"], "/api/auth.test");
  EXPECT_EQ(reqs[1]["authorization"], "Bearer " + token);

  auto [bad_status, bad_reply, bad] = c.AuthTest("xoxb-not-issued");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "api request api/auth.test failed: invalid_auth");
  EXPECT_EQ(bad_status, "");
}

TEST_F(SlackTest, TransportErrorsLeaveTheCodeOut) {
  config::SlackConfig s;
  // Nothing listens on port 1.
  s.APIEndpoint = "http://127.0.0.1:1/";
  auto c = NewClient(s, http_);
  ASSERT_TRUE(c);
  auto [token, reply, err] = c->OAuthV2Accesss("https://app.example/cb", "secret-code-1");
  ASSERT_FALSE(err);
  EXPECT_FALSE(IsHttpError(err.error()));
  EXPECT_NE(err.error().Text().find("http://127.0.0.1:1/api/oauth.v2.access"), std::string::npos)
      << err.error().Text();
  EXPECT_EQ(err.error().Text().find("secret-code-1"), std::string::npos) << err.error().Text();
}

TEST(SlackSettings, NewClientParsesTheEndpoint) {
  auto http = std::make_shared<http::Client>();
  auto c = NewClient(config::BlankConfig().Slack, http);
  ASSERT_TRUE(c) << c.error().Text();
  // The default base with the method's path gives the Web API's address.
  EXPECT_EQ(c->Base().Resolve("api/oauth.v2.access?code=1"), "https://slack.com/api/oauth.v2.access?code=1");

  config::SlackConfig bad;
  bad.APIEndpoint = "http://[::1";
  auto e = NewClient(bad, http);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), R"(parse "http://[::1": missing ']' in host)");
}

TEST(SlackURL, ParseAndResolve) {
  struct Case {
    std::string base, ref, want;
  };
  std::vector<Case> cases = {
      {"https://slack.com/", "api/auth.test", "https://slack.com/api/auth.test"},
      {"https://slack.com", "api/auth.test", "https://slack.com/api/auth.test"},
      {"https://gw.example/slack/", "api/auth.test", "https://gw.example/slack/api/auth.test"},
      {"https://gw.example/slack", "api/auth.test", "https://gw.example/api/auth.test"},
      {"http://127.0.0.1:8080/p/q/?x=1#f", "api/a?b=c", "http://127.0.0.1:8080/p/q/api/a?b=c"},
      {"http://[::1]:9/", "../api/a", "http://[::1]:9/api/a"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.base);
    ASSERT_TRUE(u) << c.base << ": " << u.error().Text();
    EXPECT_EQ(u->Resolve(c.ref), c.want) << c.base;
  }
  std::vector<std::pair<std::string, std::string>> bad = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {":slack", R"(parse ":slack": missing protocol scheme)"},
      {"https://slack.com/\n", R"(parse "https://slack.com/\n": net/url: invalid control character in URL)"},
  };
  for (const auto& [text, want] : bad) {
    auto u = ParseURL(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().Text(), want);
  }
}

TEST(SlackURL, QueryValueEscaping) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"https://app.example/cb", "https://app.example/cb"},
      {"C1.2-3_4~", "C1.2-3_4~"},
      {"a&b=c", "a%26b%3Dc"},
      {"x#y z+%", "x%23y%20z%2B%25"},
      {":/?@!$'()*,;", ":/?@!$'()*,;"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeQueryValue(in), want) << in;
}

TEST(SlackRecords, WritingLeavesOutEmptyOptionalMembers) {
  OAuthV2Response o;
  o.Ok = true;
  o.AccessToken = "t";
  auto j = o.ToJSON();
  EXPECT_FALSE(j["incoming_webhook"].contains("channel_id"));
  EXPECT_EQ(j.begin().key(), "access_token");
  EXPECT_EQ((--j.end()).key(), "response_metadata");
  o.IncomingWebhook.ChannelID = "C1";
  EXPECT_EQ(o.ToJSON()["incoming_webhook"]["channel_id"], "C1");

  AuthTestResponse a;
  auto k = a.ToJSON();
  EXPECT_FALSE(k.contains("enterprise_id"));
  EXPECT_EQ(k.begin().key(), "ok");
  a.EnterpriseID = "E1";
  EXPECT_EQ(a.ToJSON()["enterprise_id"], "E1");
}

}  // namespace
}  // namespace nta::clients::slack
