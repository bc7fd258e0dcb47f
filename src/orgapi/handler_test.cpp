/*
 * Tests the organization API's request helpers and its mounted routes in memory, with no listener
 * or database. Req builds a request from a target string, a router serves it, and the tests
 * compare the reply with what the handler or the Capture middleware noted. Tests of whole routes
 * mount the API through RegisterHandler with deps that hold a configuration manager but no billing
 * or workflow client, so the routes they call must answer before needing one. Several closures
 * hold references to locals of the test, which must outlive the router's use of them.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "auth/basic_auth.h"
#include "auth/lib.h"
#include "config/region.h"
#include "metrics/metrics.h"
#include "orgapi/handler.h"
#include "orgapi/internal.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "kv/noop.h"
#include "requestvalues/requestvalues.h"

namespace nta::orgapi {
namespace {

// Builds the request with `target` kept as received, `path` percent-decoded and `raw_query` left
// encoded. "/organization/org%5Fa/regions?x=1" gives the path "/organization/org_a/regions" and
// the query "x=1".
http::IncomingRequest Req(std::string method, std::string target, std::string body = "") {
  http::IncomingRequest in;
  in.method = std::move(method);
  in.target = target;
  auto q = target.find('?');
  std::string raw = target.substr(0, q);
  for (size_t i = 0; i < raw.size(); ++i) {
    // Decodes only when two characters follow the percent sign; a shorter tail is copied as it
    // stands. The two must be hex digits, as std::stoi throws when it can read no number.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      in.path += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      in.path += raw[i];
    }
  }
  // Without a question mark `q` is npos, so the path above took the whole target and the query
  // stays empty.
  if (q != std::string::npos) in.raw_query = target.substr(q + 1);
  in.body = std::move(body);
  return in;
}

TEST(RecordBinder, ExactKeyWinsThenAnyCaseUnknownDropped) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"name":"a","NAME":"b"})", R"({"name":"a"})"},
      {R"({"NAME":"b","Name":"c"})", R"({"name":"b"})"},  // first case-insensitive match in key order
      {R"({"Description":"d","extra":1})", R"({"description":"d"})"},
      {R"({})", R"({})"},
  };
  // The wanted objects also show that a name the body lacks is not added: "id" is asked for in
  // each case and appears in no result.
  for (const auto& tc : cases) {
    auto got = FoldKeys(json::Value::parse(tc.body), {"id", "description", "name"});
    ASSERT_TRUE(got) << tc.body;
    EXPECT_EQ(*got, json::Value::parse(tc.want)) << tc.body;
  }
  // Each of these is valid JSON but not an object, which FoldKeys reports as an error instead of
  // returning an empty record.
  for (const char* bad : {"[1]", "null", "\"x\"", "3"})
    EXPECT_FALSE(FoldKeys(json::Value::parse(bad), {"name"})) << bad;
}

TEST(RecordBinder, ConfigurationRecordsFoldNestedKeys) {
  const auto& desc = config::RegionConfig::Describe();
  auto got = FoldRecordKeys(desc, json::Value::parse(
                                      R"({"Setup_Complete": true, "FILTERS": {"Facts": {"Fields": ["a"]}, "facts": null},
                                          "frontends": {"token": "t"}, "other": 1})"));
  // The exact "facts" wins over "Facts"; members without a JSON name stay out.
  EXPECT_EQ(got, json::Value::parse(R"({"setup_complete": true, "filters": {"facts": null}})"));
  // With no exact "facts" present, the upper-case name is matched, and so at each of the three
  // levels down to "fields".
  got = FoldRecordKeys(desc, json::Value::parse(R"({"FILTERS": {"FACTS": {"FIELDS": ["a"]}}})"));
  EXPECT_EQ(got, json::Value::parse(R"({"filters": {"facts": {"fields": ["a"]}}})"));
  // A body that is not an object comes back unchanged rather than as an empty record.
  EXPECT_EQ(FoldRecordKeys(desc, json::Value("nope")), json::Value("nope"));
}

TEST(RecordBinder, BodyRefusesNulAnywhereAndBadJSON) {
  http::Router router;
  std::vector<bool> seen;
  router.POST("/b", [&](http::RequestContext& c) {
    seen.push_back(BindBody(c).has_value());
    c.Status(200);
  });
  for (const char* body : {R"({"a":"x"})", R"({"a":"x\u0000y"})", R"({"a\u0000":1})", R"(["\u0000"])", "{", ""})
    router.Serve(Req("POST", "/b", body));
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false, false, false, false}));
}

// Invalid UTF-8 anywhere is refused rather than read as U+FFFD; valid multi-byte text passes.
TEST(RecordBinder, BodyRefusesInvalidUTF8) {
  http::Router router;
  std::vector<bool> seen;
  router.POST("/b", [&](http::RequestContext& c) {
    seen.push_back(BindBody(c).has_value());
    c.Status(200);
  });
  // The first literal is split after \x28 because a hex escape takes in as many hex digits as
  // follow, and "bad" consists of them. The bodies hold a lead byte without its continuation, the
  // byte 0xFF in a member name, a three-byte sequence cut after two, and last a well-formed
  // two-byte letter, which passes.
  for (const char* body : {"{\"name\":\"\xc3\x28" "bad\"}", "{\"n\xff\":\"x\"}", "[\"\xe2\x82\"]",
                           "{\"name\":\"caf\xc3\xa9\"}"})
    router.Serve(Req("POST", "/b", body));
  EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true}));
}

TEST(QueryNumbers, DecimalThirtyTwoBitNonNegative) {
  struct Case {
    const char* query;
    std::optional<int> want;
  };
  // The empty query shows the fallback of 10, while "size=" shows that a present but empty value
  // is refused. 2147483647 is the largest 32-bit int, so the next number up overflows and is
  // refused instead of wrapping.
  const Case cases[] = {
      {"", 10},           {"size=3", 3},        {"size=", std::nullopt},          {"size=-1", std::nullopt},
      {"size=+1", std::nullopt}, {"size=2147483647", 2147483647}, {"size=2147483648", std::nullopt},
      {"size=1x", std::nullopt}, {"size=0x10", std::nullopt},
  };
  for (const auto& tc : cases) {
    http::Router router;
    // Reset for each case along with the router, so no case can pass on a value left by the one
    // before.
    std::optional<int> got;
    router.GET("/q", [&](http::RequestContext& c) {
      got = QueryNumber(c, "size", 10);
      c.Status(200);
    });
    router.Serve(Req("GET", std::string("/q?") + tc.query));
    EXPECT_EQ(got, tc.want) << tc.query;
  }
}

// What the request metrics would read after the group's middleware ran.
struct Recorded {
  std::optional<int> code;
  std::optional<std::string> type;
};

// `out` is held by reference and must outlive the router. When the request carries no labels it is
// left untouched, which lets a test tell an unlabelled request from a labelled one.
http::HandlerFunc Capture(Recorded& out) {
  return [&out](http::RequestContext& c) {
    // The rest of the chain has to finish first, because the handler's status is known only once
    // it has replied.
    c.Next();
    if (auto labels = c.CountedAs()) {
      out.code = labels->code;
      out.type = labels->type;
    }
  };
}

TEST(GroupLabels, RecordHandlerStatusAndURIAsReceived) {
  Recorded rec;
  http::Router router;
  router.Use(Capture(rec));
  auto group = router.Group("/");
  group.Labels(metrics::ByRequestURI());
  group.GET("/organization/:org-id/regions",
            [](http::RequestContext& c) { error_utils::ReplyText(c, 404, "Resource not found"); });
  group.POST("/refused", [](http::RequestContext& c) { RejectPayload(c, kMalformed); });
  // The route matches on the decoded path, yet the recorded type keeps %5F and the query as they
  // were received.
  auto res = router.Serve(Req("GET", "/organization/org%5Fa/regions?x=1&y"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(rec.code, 404);
  EXPECT_EQ(rec.type, "/organization/org%5Fa/regions?x=1&y");

  // Cleared so that the values of the first request cannot satisfy the checks on the second.
  rec = {};
  res = router.Serve(Req("POST", "/refused", "[1]"));
  // The client sees 400 with the handler's body; the metrics record the handler's 406.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"msg":"Not acceptable - JSON payload malformed."})");
  EXPECT_EQ(rec.code, 406);
}

// The wrapper notes the text of the RequestAbort and throws it again, so both sides are seen: what
// the accessor threw, and the 500 the router makes of it for this one request.
TEST(Accessors, MissingHandlesAbortOnlyTheRequest) {
  http::Router router;
  std::string caught;
  auto catching = [&caught](auto get) {
    return [&caught, get](http::RequestContext& c) {
      try {
        get(c);
      } catch (const RequestAbort& e) {
        caught = e.what();
        throw;
      }
    };
  };
  router.GET("/auth", catching([](http::RequestContext& c) { getAuthController(c); }));
  // The clients are the API's deps, given when it is mounted; only the caller's
  // controller, a request value, can be missing.
  const std::pair<const char*, std::string_view> cases[] = {{"/auth", kAuthControllerMissing}};
  for (const auto& [path, text] : cases) {
    caught.clear();
    auto res = router.Serve(Req("GET", path));
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(caught, text) << path;
  }
}

// `database_enabled` may be nullopt to leave the setting out altogether. `slack_endpoint` serves
// as a mark: it comes back in the answer of /slack_config and so tells which manager a handler
// read. WithStore returns a pair, of which the manager is the first part.
configmanager::ConfigManager ManagerWith(std::optional<bool> database_enabled, std::string slack_endpoint) {
  config::Config cfg = config::BlankConfig();
  cfg.Database.Enabled = database_enabled;
  cfg.Slack.APIEndpoint = std::move(slack_endpoint);
  cfg.Slack.ClientID = "cid";
  cfg.Slack.AppScope = "chat:write";
  return configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first;
}

// The setting decides whether the routes exist and whether the deps are built at all;
// once mounted, the handlers answer from the deps they were given, not from the manager
// that carried the setting.
TEST(Registration, MountedOnlyWhenEnabledAndHandlersUseTheirDeps) {
  struct Case {
    std::optional<bool> enabled;
    bool mounted;
  };
  // The unset case comes first because it must behave like true, not like false.
  const Case cases[] = {{std::nullopt, true}, {true, true}, {false, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.enabled ? (*tc.enabled ? "on" : "off") : "unset");
    auto listener = ManagerWith(tc.enabled, "https://listener.example/");
    int built = 0;
    http::Router router;
    Recorded rec;
    router.Use(Capture(rec));
    auto group = router.Group("/");
    // The listener's manager and the one in the deps differ in their endpoint, so an answer with
    // "deps.example" proves that the handler read its deps. `built` counts how often the setup
    // ran: once when mounted, not at all when disabled.
    RegisterHandler(group, listener, [&]() -> Result<OrgApiDeps> {
      ++built;
      // Only `config` is named; the other members keep their default values, so both client
      // pointers are null.
      return OrgApiDeps{.config = ManagerWith(true, "https://deps.example/")};
    });
    EXPECT_EQ(built, tc.mounted ? 1 : 0);
    // This route needs nothing but the configuration, which is why it can be answered in full with
    // these deps.
    auto res = router.Serve(Req("GET", "/slack_config?x=1"));
    if (!tc.mounted) {
      EXPECT_EQ(res.status, 404);
      EXPECT_FALSE(rec.type.has_value());  // nor are the group's labels set
      continue;
    }
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(json::Value::parse(res.body),
              json::Value::parse(R"({"api_endpoint":"https://deps.example/","client_id":"cid","scope":"chat:write"})"));
    EXPECT_EQ(rec.code, 200);
    EXPECT_EQ(rec.type, "/slack_config?x=1");
  }
}

// The status set on the inner error must survive two layers of Wrap, and an error without one
// becomes 500. In both replies the client reads a fixed text, while "no row" and "boom" stay out
// of the body.
TEST(ErrorReply, WrappedStatusOrInternalError) {
  http::Router router;
  router.GET("/wrapped", [](http::RequestContext& c) {
    Error inner = error_utils::InvalidStatusCode(404, Error("no row"));
    error_utils::sendErrorResponse(c, Wrap(Wrap(inner, "reading region"), "handler"), error_utils::ErrorLog::kEvery);
  });
  router.GET("/plain", [](http::RequestContext& c) {
    error_utils::sendErrorResponse(c, Error("boom"), error_utils::ErrorLog::kEvery);
  });
  auto res = router.Serve(Req("GET", "/wrapped"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"msg":"Resource not found"})");
  res = router.Serve(Req("GET", "/plain"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"msg":"Internal server error - please be patient"})");
}

TEST(PathIdentifiers, RefusedWithNotFound) {
  http::Router router;
  std::vector<bool> ok;
  router.GET("/o/:org-id/r/:region-id/u/:user-id", [&](http::RequestContext& c) {
    // The second test runs only if the first passed, so a request with a bad organization gets a
    // single reply and not two.
    ok.push_back(ValidOrgRegion(c, types::ID(c.Param("org-id")), types::ID(c.Param("region-id"))) &&
                 ValidOpaqueID(c, c.Param("user-id")));
  });
  const std::string region = "0b5f4c3e-6a55-4b1e-9d7a-2f1c3b4a5d6e";
  // Each is one byte over its limit: 64 for an organization and 256 for an opaque ID.
  const std::string long_org(65, 'a'), long_user(257, 'u');
  // The paths are decoded before the handler sees them: %7C becomes a vertical bar, which a user
  // ID may hold, and %0A a newline, which it may not. The organization of 64 letters marks the
  // longest one accepted.
  const std::pair<std::string, bool> cases[] = {
      {"/o/org_a/r/" + region + "/u/auth0%7C1", true},
      {"/o/" + std::string(64, 'a') + "/r/" + region + "/u/x", true},
      {"/o/" + long_org + "/r/" + region + "/u/x", false},
      {"/o/org.a/r/" + region + "/u/x", false},
      {"/o/org_a/r/not-a-uuid/u/x", false},
      {"/o/org_a/r/" + region + "/u/" + long_user, false},
      {"/o/org_a/r/" + region + "/u/a%0Ab", false},
  };
  for (const auto& [path, want] : cases) {
    ok.clear();
    auto res = router.Serve(Req("GET", path));
    // One entry means the handler really ran, so a 404 from a route that did not match cannot pass
    // for a refused identifier.
    ASSERT_EQ(ok.size(), 1u) << path;
    EXPECT_EQ(ok[0], want) << path;
    if (!want) {
      EXPECT_EQ(res.body, R"({"msg":"Resource not found"})") << path;
    }
  }
}

// The API mounted on "/" behind a stand-in for the authentication middleware that gives
// every request `controller` and the credential `token` holds at the time.
void MountWithCaller(http::Router& router, std::shared_ptr<const auth::AuthController> controller,
                     const std::string& token) {
  // `token` is captured by reference, so a test can switch the credential between requests without
  // mounting again; the string must outlive the router. The controller is captured by value and
  // shared by the requests.
  router.Use([controller, &token](http::RequestContext& c) {
    requestvalues::SetAccessToken(c, token);
    requestvalues::SetAuthController(c, controller);
    c.Next();
  });
  auto group = router.Group("/");
  // The deps hold a manager and no clients, so a route that reached for a client before its checks
  // had answered would find a null pointer.
  RegisterHandler(group, ManagerWith(true, ""), [] { return Result<OrgApiDeps>(OrgApiDeps{.config = ManagerWith(true, "")}); });
}

// Every kind of route asks the permission check about the path's identifiers as written
// (a refused caller gets 401 whatever their form), and answers 404 for one that passed
// the check but cannot name data - before any store or client is used (these deps have
// none).
TEST(PathIdentifiers, EveryRouteKindChecksFirstThenRefusesOddForms) {
  auto controller = std::make_shared<auth::BasicAuthAuthController>("u", "p");
  // Both credentials name the same user and differ in the password, so the second is well formed
  // and is refused by the controller's check.
  const std::string good = auth::BasicAuthorization("u", "p"), bad = auth::BasicAuthorization("u", "x");
  std::string token;
  http::Router router;
  MountWithCaller(router, controller, token);

  struct Route {
    const char* method;
    const char* suffix;  // after O ("o") or R ("r")
    char base;
    const char* body;
  };
  // Suffixes marked 'o' are added to the organization's path and those marked 'r' to a region's
  // path. An empty suffix stands for the organization or region itself. The bodies are shaped for
  // their routes so that the identifier stays the reason for the refusal.
  const Route routes[] = {
      {"GET", "/regions", 'o', ""},         {"DELETE", "", 'o', ""},
      {"POST", "/stripe/sync", 'o', ""},    {"POST", "/stripe/subscribe", 'o', "{}"},
      {"GET", "/stripe/products", 'o', ""}, {"GET", "/users", 'o', ""},
      {"POST", "/invite", 'o', "[]"},       {"GET", "/invite", 'o', ""},
      {"POST", "/credential/gcp", 'o', "{}"}, {"GET", "/credentials", 'o', ""},
      {"POST", "/region", 'o', R"({"name":"n"})"}, {"GET", "", 'o', ""},
      {"GET", "/region", 'o', ""},          {"POST", "/slack_enable", 'o', "{}"},
      {"GET", "/slack_status", 'o', ""},    {"GET", "", 'r', ""},
      {"PATCH", "", 'r', "{}"},             {"DELETE", "", 'r', ""},
      {"GET", "/users/u1", 'r', ""},        {"GET", "/config", 'r', ""},
      {"POST", "/config", 'r', "{}"},       {"GET", "/proxy", 'r', ""},
      {"GET", "/proxy/p1", 'r', ""},        {"GET", "/proxy/p1/token", 'r', ""},
      {"POST", "/paths/facts/track", 'r', R"(["a"])"},
  };
  const std::string region = "0b5f4c3e-6a55-4b1e-9d7a-2f1c3b4a5d6e";
  // Decoded, these hold a dot, a space, a semicolon and a quote, and the last is one letter over
  // the limit of 64.
  const std::string odd_orgs[] = {"org.dot", "org%20space", "org%3Bsemi", "org%27q", std::string(65, 'a')};
  // The last is a UUID with one digit missing from its final group, so a near miss is covered as
  // well as plain text.
  const std::string odd_regions[] = {"not-a-uuid", "r%20x", "0b5f4c3e-6a55-4b1e-9d7a-2f1c3b4a5d6"};
  struct Call {
    const char* method;
    std::string path;
    const char* body;
  };
  std::vector<Call> calls;
  // Region routes get the odd organizations with a good region and then the odd regions with a
  // good organization, so each identifier is refused on its own account. With 15 organization
  // routes and 10 region routes this makes 25 * 5 + 10 * 3 = 155 calls, each sent with both
  // credentials.
  for (const Route& r : routes) {
    for (const auto& org : odd_orgs)
      calls.push_back({r.method, "/organization/" + org + (r.base == 'r' ? "/region/" + region : "") + r.suffix, r.body});
    if (r.base == 'r')
      for (const auto& odd : odd_regions) calls.push_back({r.method, "/organization/org_a/region/" + odd + r.suffix, r.body});
  }
  for (const Call& call : calls) {
    // The same odd path gives 404 to the accepted caller and 401 to the refused one. That
    // difference shows the order: had the form been judged first, both would read 404.
    for (const auto& [credential, status, body] :
         {std::tuple{good, 404, R"({"msg":"Resource not found"})"}, {bad, 401, R"({"msg":"Unauthorized"})"}}) {
      // Takes effect on the next request, since the middleware holds a reference to this string.
      token = credential;
      auto res = router.Serve(Req(call.method, call.path, call.body));
      EXPECT_EQ(res.status, status) << call.method << " " << call.path << " " << res.body;
      EXPECT_EQ(res.body, body) << call.method << " " << call.path;
    }
  }
}

// The checks of a route's row answer before its handler runs and before any of its body
// is read: a refused caller gets 401, an identifier that cannot name data 404, each
// counted under its status and URI, with the body still on the wire. The region
// configuration update decodes its body first, as its handler always has.
TEST(RouteRows, ChecksAnswerBeforeTheBodyIsRead) {
  auto controller = std::make_shared<auth::BasicAuthAuthController>("u", "p");
  const std::string good = auth::BasicAuthorization("u", "p"), bad = auth::BasicAuthorization("u", "x");
  std::string token;
  http::Router router;
  Recorded rec;
  // Installed ahead of the caller middleware and the API, so that it wraps them and can read the
  // labels once they are done.
  router.Use(Capture(rec));
  MountWithCaller(router, controller, token);

  const std::string region = "/organization/org_a/region/0b5f4c3e-6a55-4b1e-9d7a-2f1c3b4a5d6e";
  const std::string odd_region = "/organization/org_a/region/not-a-uuid";
  // `body_read` says whether the body source may be called, which is the point of the test; the
  // status alone would not show it.
  struct Case {
    std::string method, path, credential;
    int status;
    bool body_read;
  };
  std::vector<Case> cases;
  const std::pair<const char*, std::string> body_routes[] = {
      {"POST", "/organization/org_a/stripe/subscribe"}, {"POST", "/organization/org_a/users"},
      {"POST", "/organization/org_a/invite"},           {"POST", "/organization/org_a/slack_enable"},
      {"POST", "/organization/org_a/credential/gcp"},   {"POST", "/organization/org_a/region"},
      {"PATCH", region},                                {"POST", region + "/users/u1"},
      {"POST", region + "/proxy"},                      {"PATCH", region + "/proxy/p1"},
      {"POST", region + "/paths/facts/track"},          {"POST", region + "/paths/facts/untrack"},
  };
  // Each route gives two cases: a wrong password with good identifiers, and a right password with
  // one odd identifier. The 12 routes and the two cases added after the loop make 26.
  for (const auto& [method, path] : body_routes) {
    cases.push_back({method, path, bad, 401, false});
    // `region` is the full path with the UUID, so "/organization/org_a/region", which creates a
    // region, does not start with it and takes the other branch, where the organization is the odd
    // part.
    if (path.starts_with(region)) {
      std::string odd = odd_region + path.substr(region.size());
      cases.push_back({method, odd, good, 404, false});
    } else {
      // Cuts off the good organization's prefix and keeps the rest: "/organization/org_a/users"
      // becomes "/organization/org.dot/users".
      cases.push_back({method, "/organization/org.dot" + path.substr(std::string("/organization/org_a").size()), good,
                       404, false});
    }
  }
  // This path names no organization, so there is no odd identifier to try, only the refused
  // caller.
  cases.push_back({"POST", "/organization", bad, 401, false});
  // Decoded first: the malformed body is refused (400, recorded 406) whoever asks.
  cases.push_back({"POST", region + "/config", bad, 400, true});

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    token = tc.credential;
    rec = {};
    bool read = false;
    // The request is built without a body, and looked up and served by hand instead of through
    // Serve, so that a body source can be attached between the two steps.
    http::RequestContext c(Req(tc.method, tc.path), Context::Background());
    auto match = router.Lookup(tc.method, c.Path());
    // An ASSERT, because the steps below use the match and would say nothing about the checks if
    // no route had been found.
    ASSERT_NE(match.node, nullptr);
    c.SetBodySource(
        [&read](std::string& body) {
          read = true;
          // An unclosed list, so a handler that does read the body refuses it as malformed, which
          // is what the region configuration case expects.
          body = "[1";
          return http::BodyOutcome::kRead;
        },
        match.TooLarge());
    router.ServeMatch(c, std::move(match));
    EXPECT_EQ(c.ResponseStatus(), tc.status) << c.Outgoing().body;
    EXPECT_EQ(read, tc.body_read);
    // A malformed payload is the one case where the two numbers part: the client sees 400 and the
    // metrics count 406. The 401 and 404 replies are counted as they are sent.
    EXPECT_EQ(rec.code, tc.status == 400 ? 406 : tc.status);
    EXPECT_EQ(rec.type, tc.path);
  }
}

// The configuration answer is the record the manager holds now: cached records keep one
// text while they live, a write is answered at once, and regions never share a text.
TEST(RegionConfigAnswer, FollowsEveryWriteAndEachRegion) {
  auto controller = std::make_shared<auth::BasicAuthAuthController>("u", "p");
  http::Router router;
  router.Use([&](http::RequestContext& c) {
    requestvalues::SetAccessToken(c, auth::BasicAuthorization("u", "p"));
    requestvalues::SetAuthController(c, controller);
    c.Next();
  });
  auto group = router.Group("/");
  // Kept by the test and also handed to the deps, so `stored` can look at the records the handlers
  // write. With a separate manager, as MountWithCaller makes, there would be nothing to compare
  // with.
  auto manager = ManagerWith(true, "");
  RegisterHandler(group, manager, [&] { return Result<OrgApiDeps>(OrgApiDeps{.config = manager}); });
  const std::string regions[] = {"0b5f4c3e-6a55-4b1e-9d7a-2f1c3b4a5d6e", "1c6f5d4e-7b66-4c2f-8e8b-3a2d4c5b6e7f"};
  auto path = [](const std::string& region) { return "/organization/org_a/region/" + region + "/config"; };
  auto stored = [&](const std::string& region) {
    auto cfg = manager.LoadRegionConfig(Context::Background(), types::ID("org_a"), types::ID(region));
    EXPECT_TRUE(cfg.has_value());
    // On a failed load the EXPECT has already marked the test as failed; the empty string only
    // keeps the error from being dereferenced.
    return cfg ? (*cfg)->ToJSONText() : std::string();
  };
  auto get = [&](const std::string& region) {
    auto res = router.Serve(Req("GET", path(region)));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  };
  // A region that was never written answers with the blank configuration and 200, not with 404.
  EXPECT_EQ(get(regions[0]), config::BlankRegionConfig().ToJSONText());
  // The value flips on each round, so an answer still holding the text from before the write would
  // differ from what was just posted. Going back to true also catches a text kept from the first
  // round.
  for (const char* setup : {"true", "false", "true"}) {
    SCOPED_TRACE(setup);
    auto res = router.Serve(Req("POST", path(regions[0]), std::string(R"({"setup_complete":)") + setup + "}"));
    ASSERT_EQ(res.status, 200) << res.body;
    // Read twice because the first answer after a write may have to make the text while the second
    // may reuse it; both must match the stored record.
    for (int i = 0; i < 2; ++i) {
      std::string body = get(regions[0]);
      EXPECT_EQ(body, stored(regions[0]));
      // The posted word is compared with the dumped value, so the pass does not rest on the
      // handler and the manager agreeing on the same stale record.
      EXPECT_EQ(json::Value::parse(body)["setup_complete"].dump(), setup);
    }
  }
  // The first region ended on true, so writing false to the second gives the two opposite values,
  // and a text shared between them would show up in one of the reads below.
  ASSERT_EQ(router.Serve(Req("POST", path(regions[1]), R"({"setup_complete":false})")).status, 200);
  EXPECT_EQ(json::Value::parse(get(regions[1]))["setup_complete"], false);
  // The first region is read again after the other one was written and answered, to show that
  // neither step replaced its text.
  EXPECT_EQ(json::Value::parse(get(regions[0]))["setup_complete"], true);
  EXPECT_EQ(get(regions[1]), stored(regions[1]));
}

}  // namespace
}  // namespace nta::orgapi
