/*
 * Exercises the request side of the organization API in memory: body binding, query numbers, path
 * identifiers, metrics recording, handle lookup and error replies. Most tests mount a small lambda
 * on an http::Router and push a request built by Req through Serve. What the function under test
 * returned comes back through locals the lambdas capture by reference, and the reply comes back
 * from Serve. The two key-folding tests need no router and work directly on parsed JSON.
 */
#include <gtest/gtest.h>

#include "config/region.h"
#include "database/handler/handler.h"
#include "database/handler/internal.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "requestvalues/requestvalues.h"

namespace nta::database::handler {
namespace {

// Splits the target at the first '?' and percent-decodes only the path; the target itself stays as
// given. "/organization/org%5Fa/regions?x=1&y" gets the path "/organization/org_a/regions" and the
// raw query "x=1&y".
http::IncomingRequest Req(std::string method, std::string target, std::string body = "") {
  http::IncomingRequest in;
  in.method = std::move(method);
  in.target = target;
  auto q = target.find('?');
  std::string raw = target.substr(0, q);
  for (size_t i = 0; i < raw.size(); ++i) {
    // Both digits must be present, so a cut-off escape such as "%4" at the end is copied as it
    // stands. Text with no hex digit, such as "%zz", makes std::stoi throw.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      in.path += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      // Passes over the two digits; the loop's own increment passes over the '%'.
      i += 2;
    } else {
      in.path += raw[i];
    }
  }
  if (q != std::string::npos) in.raw_query = target.substr(q + 1);
  in.body = std::move(body);
  return in;
}

// In the second case neither key is exact. "NAME" sorts before "Name" because 'A' (0x41) is below
// 'a' (0x61), so "b" is kept.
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
  for (const auto& tc : cases) {
    auto got = FoldKeys(json::Value::parse(tc.body), {"id", "description", "name"});
    // Stops the test here on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(got) << tc.body;
    EXPECT_EQ(*got, json::Value::parse(tc.want)) << tc.body;
  }
  // A body that is valid JSON but not an object has no keys to fold and is refused, null included.
  for (const char* bad : {"[1]", "null", "\"x\"", "3"})
    EXPECT_FALSE(FoldKeys(json::Value::parse(bad), {"name"})) << bad;
}

// Folding follows the record's description down through nested objects, and the exact-key rule
// applies afresh at each level. A null under the exact key still wins over a filled object under
// another spelling.
TEST(RecordBinder, ConfigurationRecordsFoldNestedKeys) {
  const auto& desc = config::RegionConfig::Describe();
  auto got = FoldRecordKeys(desc, json::Value::parse(
                                      R"({"Setup_Complete": true, "FILTERS": {"Facts": {"Fields": ["a"]}, "facts": null},
                                          "frontends": {"token": "t"}, "other": 1})"));
  // The exact "facts" wins over "Facts"; members without a JSON name stay out.
  EXPECT_EQ(got, json::Value::parse(R"({"setup_complete": true, "filters": {"facts": null}})"));
  // With no exact spelling at any level, all three nested keys are matched regardless of case.
  got = FoldRecordKeys(desc, json::Value::parse(R"({"FILTERS": {"FACTS": {"FIELDS": ["a"]}}})"));
  EXPECT_EQ(got, json::Value::parse(R"({"filters": {"facts": {"fields": ["a"]}}})"));
  // A value that is not an object comes back unchanged here, whereas FoldKeys refuses it.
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
  // 0xC3 needs a continuation byte and 0x28 is none; 0xFF never occurs in UTF-8; 0xE2 0x82 lacks
  // its third byte. The first literal is split before "bad" because the hex escape would otherwise
  // take in those letters.
  for (const char* body : {"{\"name\":\"\xc3\x28" "bad\"}", "{\"n\xff\":\"x\"}", "[\"\xe2\x82\"]",
                           "{\"name\":\"caf\xc3\xa9\"}"})
    router.Serve(Req("POST", "/b", body));
  EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true}));
}

// The default of 10 stands in only for a missing parameter; "size=" is present but empty and is
// refused. The upper bound is 2^31 - 1: 2147483647 passes and 2147483648 does not.
TEST(QueryNumbers, DecimalThirtyTwoBitNonNegative) {
  struct Case {
    const char* query;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"", 10},           {"size=3", 3},        {"size=", std::nullopt},          {"size=-1", std::nullopt},
      {"size=+1", std::nullopt}, {"size=2147483647", 2147483647}, {"size=2147483648", std::nullopt},
      {"size=1x", std::nullopt}, {"size=0x10", std::nullopt},
  };
  for (const auto& tc : cases) {
    // A new router and result for each case keep a number from an earlier case out of the next
    // comparison.
    http::Router router;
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

// Reads the recorded values only after the rest of the chain has returned. It must be installed
// before metricsTools, so that it is the outer of the two and metricsTools has finished recording
// by then. The Recorded object is held by reference and must outlive the requests.
http::HandlerFunc Capture(Recorded& out) {
  return [&out](http::RequestContext& c) {
    c.Next();
    // A null pointer means nothing was recorded, and the field then stays empty.
    if (const int* code = requestvalues::MetricsCode(c)) out.code = *code;
    if (const std::string* type = requestvalues::MetricsType(c)) out.type = *type;
  };
}

TEST(MetricsTools, RecordsHandlerStatusAndURIAsReceived) {
  Recorded rec;
  http::Router router;
  router.Use(Capture(rec));
  router.Use(metricsTools());
  router.GET("/organization/:org-id/regions", [](http::RequestContext& c) { Msg(c, 404, "Resource not found"); });
  router.POST("/refused", [](http::RequestContext& c) { Refuse(c, kMalformed); });
  // The route matches on the decoded path, while the metrics must show "%5F" and the query
  // untouched.
  auto res = router.Serve(Req("GET", "/organization/org%5Fa/regions?x=1&y"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(rec.code, 404);
  EXPECT_EQ(rec.type, "/organization/org%5Fa/regions?x=1&y");

  // Clears the same object that Capture refers to, so values left from the first request cannot
  // satisfy the checks below.
  rec = {};
  res = router.Serve(Req("POST", "/refused", "[1]"));
  // The client sees 400 with the handler's body; the metrics record the handler's 406.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"msg":"Not acceptable - JSON payload malformed."})");
  EXPECT_EQ(rec.code, 406);
}

TEST(Accessors, MissingHandlesAbortOnlyTheRequest) {
  http::Router router;
  // Recovery is installed ahead of the routes so that it surrounds the handlers and turns their
  // exception into the 500 checked below.
  router.Use(http::Recovery());
  std::string caught;
  // Wraps an accessor call so that the abort text can be compared. The parameter is generic
  // because each lambda passed in has its own type.
  auto catching = [&caught](auto get) {
    return [&caught, get](http::RequestContext& c) {
      try {
        get(c);
      } catch (const RequestAbort& e) {
        caught = e.what();
        // Recovery must still see the exception; swallowed here, the request would end as if the
        // handler had succeeded.
        throw;
      }
    };
  };
  router.GET("/pool", catching([](http::RequestContext& c) { getConnPool(c); }));
  router.GET("/cfg", catching([](http::RequestContext& c) { getCfgMgr(c); }));
  router.GET("/auth", catching([](http::RequestContext& c) { getAuthController(c); }));
  router.GET("/stripe", catching([](http::RequestContext& c) { getStripe(c); }));
  router.GET("/tessary", catching([](http::RequestContext& c) { getTessary(c); }));
  const std::pair<const char*, std::string_view> cases[] = {{"/pool", kConnPoolMissing},
                                                            {"/cfg", kCfgMgrMissing},
                                                            {"/auth", kAuthControllerMissing},
                                                            {"/stripe", kStripeMissing},
                                                            {"/tessary", kTessaryMissing}};
  for (const auto& [path, text] : cases) {
    caught.clear();
    auto res = router.Serve(Req("GET", path));
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(caught, text) << path;
  }
}

TEST(ErrorReply, WrappedStatusOrInternalError) {
  http::Router router;
  router.GET("/wrapped", [](http::RequestContext& c) {
    // The status sits on the innermost error, below two wraps, and must still be found. An error
    // without one, as in "/plain", becomes 500. In both replies the body carries the status's
    // general text, not "no row" or "boom".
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
    // The second check runs only when the first passed, so a refused request gets its body from
    // one check alone.
    ok.push_back(ValidOrgRegion(c, types::ID(c.Param("org-id")), types::ID(c.Param("region-id"))) &&
                 ValidOpaqueID(c, c.Param("user-id")));
  });
  const std::string region = "0b5f4c3e-6a55-4b1e-9d7a-2f1c3b4a5d6e";
  // Each is one character too long or more: an organization id of 64 characters passes below, 65
  // does not, and a user id of 257 is refused.
  const std::string long_org(65, 'a'), long_user(257, 'u');
  const std::pair<std::string, bool> cases[] = {
      {"/o/org_a/r/" + region + "/u/auth0%7C1", true},
      {"/o/" + std::string(64, 'a') + "/r/" + region + "/u/x", true},
      {"/o/" + long_org + "/r/" + region + "/u/x", false},
      {"/o/org.a/r/" + region + "/u/x", false},
      {"/o/org_a/r/not-a-uuid/u/x", false},
      {"/o/org_a/r/" + region + "/u/" + long_user, false},
      {"/o/org_a/r/" + region + "/u/a%0Ab", false},
  };
  // The checks see decoded text: "auth0%7C1" arrives as "auth0|1" and passes, while "a%0Ab"
  // contains a line feed and is refused.
  for (const auto& [path, want] : cases) {
    ok.clear();
    auto res = router.Serve(Req("GET", path));
    // Proves that the route matched and the handler ran once, so a refusal comes from the checks
    // and not from an unmatched path. It also guards the access to ok[0].
    ASSERT_EQ(ok.size(), 1u) << path;
    EXPECT_EQ(ok[0], want) << path;
    if (!want) {
      EXPECT_EQ(res.body, R"({"msg":"Resource not found"})") << path;
    }
  }
}

}  // namespace
}  // namespace nta::database::handler
