// The host count fields against a search engine whose answers the test writes: an engine
// that does not advance, or never stops, must not hold a request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "clients/elasticsearch/testing/fake.h"
#include "error_utils/error_utils.h"
#include "graphql/endpoint.h"
#include "graphql/graph/testing/fake_search.h"
#include "platform/stack/stack.h"

namespace nta::graphql::graph {
namespace host_resolvers_test {

namespace es = clients::elasticsearch;
using namespace std::chrono_literals;

class HostCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(root_.Error(), "");
    resolver_ = root_.Get();
    auto engine = NewAnalyticsEngine(resolver_);
    ASSERT_TRUE(engine) << engine.error().Text();
    engine_ = *engine;
  }

  TenantContext Ctx(std::chrono::milliseconds deadline) const {
    return TenantContext(Context::Background().WithTimeout(deadline), {org_, region_});
  }
  json::Value Query(const std::string& q, std::chrono::milliseconds deadline = 10s) {
    Request req;
    req.query = q;
    // The tenant reaches the resolvers through the field calls alone.
    req.tenant = {org_.String(), region_.String()};
    auto resp = Execute(*engine_, req, Context::Background().WithTimeout(deadline));
    auto parsed = json::Parse(resp.body);
    return parsed ? *parsed : json::Value(resp.body);
  }
  static std::string FirstError(const json::Value& r) {
    if (!r.is_object() || !r.contains("errors") || r["errors"].empty()) return "";
    return r["errors"][0]["message"].get<std::string>();
  }

  es::testing::FakeEngine fake_{[](const http::Request&) { return es::testing::Answer(500, "{}"); }};
  ::nta::graphql::graph::testing::FakeSearchResolver root_{fake_.NewClient()};
  std::shared_ptr<::nta::graphql::graph::testing::NoAcksResolver> resolver_;
  std::shared_ptr<const Engine> engine_;
  types::ID org_{"0b9c1c0e-5f1a-4f0e-9d61-2a7b3c4d5e6f"}, region_{"7a1e2d3c-4b5a-4968-8776-655443322110"};
};

const char* const kCountFields[] = {
    R"({hostCount})",
    R"({lostHostCount(since: "2024-01-01T00:00:00Z")})",
    R"({hostCountAgainstThreshold(since: "2024-01-01T00:00:00Z", target: "os.family", value: "Debian", type: Facts)})",
    R"({unpatchedHostCount(since: "2024-01-01T00:00:00Z")})",
};

TEST_F(HostCounts, RepeatingAfterKeyIsAFieldErrorNotALoop) {
  // 60 bytes that a count would page on for ever: the after key never moves.
  fake_.SetAnswer([](const http::Request&) {
    return es::testing::Answer(200, R"({"aggregations":{"certnames":{"after_key":{"certname":"n"}}}})");
  });
  for (const char* q : kCountFields) {
    SCOPED_TRACE(q);
    fake_.Clear();
    auto start = std::chrono::steady_clock::now();
    auto r = Query(q);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(FirstError(r), error_utils::ErrInvalidDataFormat.Text()) << json::Encode(r);
    EXPECT_TRUE(r["data"].is_null()) << json::Encode(r);
    // The start, the first after key, and nothing more per search loop.
    EXPECT_LE(fake_.Calls(), 4u);
  }
}

TEST_F(HostCounts, CursorThatComesBackOnALaterCallFails) {
  // Each call's loop advances once and ends at the limit, handing back a cursor; the next
  // call is answered the same cursor again.
  fake_.SetAnswer([](const http::Request& req) {
    auto body = json::Parse(req.body);
    json::Value buckets = json::Value::array();
    size_t size = (*body)["aggs"]["certnames"]["composite"]["size"].get<size_t>();
    for (size_t i = 0; i < size; ++i) buckets.push_back({{"key", {{"certname", fmt::format("h{}", i)}}}});
    json::Value answer = {{"aggregations", {{"certnames", {{"buckets", buckets}}}}}};
    // Whatever was sent, the page claims to end at "m".
    answer["aggregations"]["certnames"]["after_key"] = {{"certname", "m"}};
    return es::testing::Answer(200, json::Encode(answer));
  });
  auto r = Query(R"({hostCount})");
  EXPECT_EQ(FirstError(r), error_utils::ErrInvalidDataFormat.Text()) << json::Encode(r).substr(0, 500);
  EXPECT_EQ(fake_.Calls(), 2u);
}

TEST_F(HostCounts, EngineThatNeverEndsStopsAtTheDeadline) {
  // Every page is new and empty: neither a repeat nor an end, so only the request's
  // deadline (well before the page bound) ends the count.
  std::atomic<int> n{0};
  fake_.SetAnswer([&](const http::Request&) {
    std::this_thread::sleep_for(1ms);
    return es::testing::Answer(
        200, fmt::format(R"({{"aggregations":{{"certnames":{{"buckets":[],"after_key":{{"certname":"n{}"}}}}}}}})", ++n));
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Query(R"({hostCount})", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(FirstError(r), ErrDeadlineExceeded.Text()) << json::Encode(r);
}

TEST_F(HostCounts, AnswersOfTheWrongShapeAreInvalidData) {
  const std::string valid_bucket =
      R"({"key":{"certname":"a"},"max_producer_timestamp":{"value_as_string":"2024-01-01T00:00:00.000Z"}})";
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // the field error; empty: a count of 1
  };
  const std::string bad = error_utils::ErrInvalidDataFormat.Text();
  const Case cases[] = {
      {"a well-formed last page", R"({"aggregations":{"certnames":{"buckets":[)" + valid_bucket + "]}}}", ""},
      {"no aggregations", R"({"hits":{"hits":[]}})", bad},
      {"aggregations not an object", R"({"aggregations":[]})", bad},
      {"buckets not a list", R"({"aggregations":{"certnames":{"buckets":{}}}})", bad},
      {"a bucket that is not an object", R"({"aggregations":{"certnames":{"buckets":[7]}}})", bad},
      {"a key without a text certname", R"({"aggregations":{"certnames":{"buckets":[{"key":{"certname":1}}]}}})",
       bad},
      {"after key not an object", R"({"aggregations":{"certnames":{"buckets":[],"after_key":"x"}}})", bad},
      {"a time that is not a time",
       R"({"aggregations":{"certnames":{"buckets":[{"key":{"certname":"a"},"max_producer_timestamp":{"value_as_string":"yesterday"}}]}}})",
       bad + ": parsing time \"yesterday\": not RFC 3339"},
      {"a time that is a number",
       R"({"aggregations":{"certnames":{"buckets":[{"key":{"certname":"a"},"min_producer_timestamp":{"value_as_string":5}}]}}})",
       bad},
      {"not JSON at all", "{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetAnswer([&](const http::Request&) { return es::testing::Answer(200, c.answer); });
    auto r = Query(R"({hostCount})");
    if (std::string_view(c.name) == "not JSON at all") {
      EXPECT_FALSE(FirstError(r).empty()) << json::Encode(r);
    } else if (c.want.empty()) {
      EXPECT_EQ(r["data"]["hostCount"], 1) << json::Encode(r);
    } else {
      EXPECT_EQ(FirstError(r), c.want) << json::Encode(r);
    }
  }
}

TEST_F(HostCounts, CursorsThatNestAreRefusedOnThePoolThreadsStack) {
  // As deep as the answer's and the argument's reader take: the cursor, copied a call per
  // level, ran off the end of a pool thread's stack in the instrumented build.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"k":)";
    return s + "1" + std::string(static_cast<size_t>(levels), '}');
  };
  const std::string deep_key = nested(json::kMaxDepth - 4);
  // The first page hands out the deep key; the next one ends the data.
  std::atomic<int> calls{0};
  fake_.SetAnswer([&](const http::Request&) {
    if (calls++ > 0) return es::testing::Answer(200, R"({"aggregations":{"certnames":{"buckets":[]}}})");
    return es::testing::Answer(200, R"({"aggregations":{"certnames":{"buckets":[],"after_key":)" + deep_key + "}}}");
  });
  const std::string deep_cursor = json::Encode(json::Value(nested(json::kMaxDepth - 2)));
  for (const std::string& q : {std::string("{hostCount}"), "{hosts(after: " + deep_cursor + ") { after }}"}) {
    calls = q == "{hostCount}" ? 0 : 1;
    json::Value r;
    ASSERT_TRUE(stack::RunOnStack(stack::kPoolThreadBytes, [&] { r = Query(q); }));
    EXPECT_EQ(FirstError(r), error_utils::ErrInvalidDataFormat.Text()) << json::Encode(r).substr(0, 300);
  }
}

TEST_F(HostCounts, MissingIndexKeepsItsTextAndIsMarkedOnlyWhenTheEngineSaysSo) {
  fake_.SetAnswer([](const http::Request&) { return es::testing::NoSuchIndex("x-fact"); });
  auto count = resolver_->HostCount(Ctx(10s), nullptr);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(), "Resource not found - code 404");
  EXPECT_TRUE(Is(count.error(), es::ErrIndexNotFound));

  fake_.SetAnswer([](const http::Request&) { return es::testing::Answer(404, R"({"error":"Not Found"})"); });
  count = resolver_->HostCount(Ctx(10s), nullptr);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(), "Resource not found - code 404");
  EXPECT_FALSE(Is(count.error(), es::ErrIndexNotFound));
}

// A host list asks for the hosts' fact sets only when its selection may show them; the
// attribute searches still run (a refused one fails the list) and the answers are the same.
TEST_F(HostCounts, HostListsAskForFactSetsOnlyWhenSelected) {
  std::atomic<bool> refuse{false};
  fake_.SetAnswer([&](const http::Request& req) {
    if (req.url.find("_msearch") == std::string::npos)
      return es::testing::Answer(200, R"({"aggregations":{"certnames":{"buckets":[{"key":{"certname":"a"},)"
                                      R"("max_producer_timestamp":{"value_as_string":"2024-01-02T00:00:00Z"},)"
                                      R"("min_producer_timestamp":{"value_as_string":"2024-01-01T00:00:00Z"}}]}}})");
    if (refuse) return es::testing::Answer(200, R"({"responses":[{"status":500,"error":{"type":"x"}}]})");
    const bool source = req.body.find(R"("_source":true)") != std::string::npos;
    return es::testing::Answer(200, std::string(R"({"responses":[{"hits":{"hits":[{"_id":"1")") +
                                        (source ? R"(,"_source":{"values":{"os":"x"}})" : "") + "}]}}]}");
  });
  const std::string t = R"("latestFactTime":"2024-01-02T00:00:00Z")";
  struct Case {
    std::string query;
    bool source;  // the fact set asked for
    std::string data;
  } cases[] = {
      {"{hosts{hosts{certname latestFactTime}}}", false, R"({"hosts":{"hosts":[{"certname":"a",)" + t + "}]}}"},
      {"{hosts{hosts{certname facts}}}", true, R"({"hosts":{"hosts":[{"certname":"a","facts":{"os":"x"}}]}})"},
      {"{hosts{hosts{...F}}} fragment F on Host {certname}", false, R"({"hosts":{"hosts":[{"certname":"a"}]}})"},
      {"{hosts{hosts{...F}}} fragment F on Host {...G} fragment G on Host {f: facts}", true,
       R"({"hosts":{"hosts":[{"f":{"os":"x"}}]}})"},
      {"{hosts{hosts{... on Host {facts}}}}", true, R"({"hosts":{"hosts":[{"facts":{"os":"x"}}]}})"},
      {R"({lostHosts(since:"2030-01-01T00:00:00Z"){hosts{certname}}})", false,
       R"({"lostHosts":{"hosts":[{"certname":"a"}]}})"},
      {R"({unpatchedHosts(since:"2000-01-01T00:00:00Z"){unpatchedHosts{hosts{facts}}}})", true,
       R"({"unpatchedHosts":{"unpatchedHosts":{"hosts":[]}}})"},
      {R"({hostsAgainstThreshold(since:"2030-01-01T00:00:00Z",target:"t",value:1,type:Facts){unmatchedHosts{hosts{certname}}}})",
       false, R"({"hostsAgainstThreshold":{"unmatchedHosts":{"hosts":[{"certname":"a"}]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    refuse = false;
    fake_.Clear();
    auto r = Query(c.query);
    EXPECT_EQ(json::Encode(r), R"({"data":)" + c.data + "}");
    size_t attribute_searches = 0;
    for (const auto& req : fake_.Requests()) {
      if (req.url.find("_msearch") == std::string::npos) continue;
      ++attribute_searches;
      EXPECT_NE(req.body.find(c.source ? R"("_source":true)" : R"("_source":false)"), std::string::npos) << req.body;
    }
    EXPECT_GE(attribute_searches, 1u);
    // A refused attribute search fails the list whether its fact set was wanted or not.
    refuse = true;
    EXPECT_NE(FirstError(Query(c.query)), "");
  }
}

}  // namespace host_resolvers_test
}  // namespace nta::graphql::graph
