// Requests of a few KB whose work would be unbounded: refused by their cost before any
// search, or stopped by the request's running count, against a search engine that
// counts what reaches it.
#include "graphql/rootfields/costs.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "clients/elasticsearch/testing/fake.h"
#include "graphql/endpoint.h"
#include "graphql/graph/testing/fake_search.h"
#include "graphql/model/filter.h"
#include "platform/json/json.h"

namespace nta::graphql::rootfields {
namespace costs_test {

namespace es = clients::elasticsearch;

class QueryCost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(root_.Error(), "");
    auto engine = NewAnalyticsEngine(root_.Get());
    ASSERT_TRUE(engine) << engine.error().Text();
    engine_ = *engine;
  }
  Response Run(const std::string& q, const std::string& vars = "") {
    Request req;
    req.query = q;
    if (!vars.empty()) req.variables = *ParseJSON(vars);
    req.tenant = {"0b9c1c0e-5f1a-4f0e-9d61-2a7b3c4d5e6f", "7a1e2d3c-4b5a-4968-8776-655443322110"};
    return Execute(*engine_, req, Context::Background().WithTimeout(std::chrono::seconds(10)));
  }
  static std::string Aliased(int n, const std::string& field) {
    std::string q = "{";
    for (int i = 0; i < n; ++i) q += fmt::format(" a{}: {}", i, field);
    return q + " }";
  }

  // Every search answers an empty result of the shape its caller reads.
  es::testing::FakeEngine fake_{[](const http::Request&) { return es::testing::Answer(200, R"({"responses":[]})"); }};
  graph::testing::FakeSearchResolver root_{fake_.NewClient()};
  std::shared_ptr<const Engine> engine_;
};

std::string Bins(int requests, int bins) {
  // bins of one second each over a window that starts and ends in the filter.
  std::string list = "[";
  for (int i = 0; i < requests; ++i) {
    if (i) list += ",";
    list += fmt::format(
        R"({{"filter":{{"timestamp":{{"greaterThanOrEqualTo":"2024-01-01T00:00:00Z","lessThan":"2024-01-01T{:02}:{:02}:{:02}Z"}}}},)"
        R"("binSize":"1s","target":"os.family"}})",
        bins / 3600, bins / 60 % 60, bins % 60);
  }
  return fmt::format(R"({{"r":{}}})", list + "]");
}

TEST_F(QueryCost, WideRequestsAreRefusedBeforeAnySearch) {
  std::string facts240;
  for (int i = 0; i < 240; ++i) facts240 += fmt::format(" f{}: facts", i);
  struct Case {
    std::string name;
    std::string query;
    std::string vars;
    std::string figure;  // the extension that names what went over
  } cases[] = {
      {"hosts with a huge limit, 80 aliases", Aliased(80, "hosts(limit: 2147483647) { hosts { certname facts } }"), "",
       "cost"},
      {"one host list, 240 facts aliases",
       "{ hosts(limit: 2147483647) { hosts { ...F } } } fragment F on Host {" + facts240 + " }", "", "cost"},
      {"histograms of 2 x 10,000 bins, 60 aliases",
       "query($r: [HistogramRequest]!) " + Aliased(60, "histograms(requests: $r) { bins { count } }"), Bins(2, 10000),
       "cost"},
      {"histograms of 2 x 10,000 bins once", "query($r: [HistogramRequest]!) { histograms(requests: $r) { bins { count } } }",
       Bins(2, 10000), "searches"},
      // Each listed host brings its attribute search.
      {"5 host lists of 2,000 hosts", Aliased(5, "hosts(limit: 2000) { hosts { certname } }"), "", "searches"},
      {"tracked paths, 230 aliases", Aliased(230, R"(activePaths(filter: {regexpMatch: "a{1000}{1000}"}) { name })"), "",
       "cost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Clear();
    Response r = Run(c.query, c.vars);
    EXPECT_EQ(r.status, 422) << r.body.substr(0, 300);
    auto body = json::Parse(r.body);
    ASSERT_TRUE(body.has_value());
    const auto& ext = (*body)["errors"][0]["extensions"];
    EXPECT_EQ(ext["code"], "COMPLEXITY_LIMIT_EXCEEDED");
    ASSERT_TRUE(ext.contains(c.figure)) << r.body;
    EXPECT_GT(ext[c.figure].get<int64_t>(), ext["limit"].get<int64_t>());
    // The message names both figures.
    std::string message = (*body)["errors"][0]["message"];
    EXPECT_NE(message.find(std::to_string(ext[c.figure].get<int64_t>())), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(ext["limit"].get<int64_t>())), std::string::npos) << message;
    EXPECT_EQ(fake_.Calls(), 0u);
  }
}

TEST_F(QueryCost, DashboardRequestsCostAFractionOfTheLimit) {
  const CostLimits limits;
  struct Case {
    std::string query;
    std::string vars;
  } cases[] = {
      {"{ hosts { hosts { certname latestFactTime facts } } }", ""},
      {"{ hosts(limit: 900) { hosts { certname facts } } }", ""},
      {"{ hosts(limit: -1) { hosts { certname facts } } }", ""},
      {R"({ a: hosts(limit: 2000, filter: {pathFilter: {type: None}}) { hosts { certname } }
           b: lostHosts(limit: 5000, since: "2024-01-01T00:00:00Z", filter: {pathFilter: {type: Archive}}) { hosts { certname } } })", ""},
      {R"({ fetchArchivedFacts(certnames: ["node1.example.com"]) { certname facts } })", ""},
      {"query($r: [HistogramRequest]!) { histograms(requests: $r) { bins { count } } }", Bins(3, 300)},
      {"{ a: hostCount b: lostHostCount(since: \"2024-01-01T00:00:00Z\") c: factPaths { factPaths } }", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto doc = engine_->Prepare(c.query);
    ASSERT_TRUE(doc.has_value());
    const auto& op = (*doc)->operations[0];
    auto vars = CoerceVariables(engine_->schema(), op, c.vars.empty() ? Value() : *ParseJSON(c.vars));
    ASSERT_TRUE(vars.has_value());
    OperationCost cost = CostOf(engine_->schema(), engine_->costs(), limits, **doc, op, *vars, 1'000'000);
    EXPECT_GT(cost.total, 0);
    EXPECT_LT(cost.total, limits.max_cost / 10);
    EXPECT_LE(cost.searches, limits.max_searches / 10);
  }
}

// Histogram requests of one-second bins: for each, its number of bins and the fields of
// JSON text added to it.
std::string Requests(std::initializer_list<std::pair<int, std::string>> requests) {
  std::string list = "[";
  for (const auto& [bins, extra] : requests) {
    if (list.size() > 1) list += ",";
    list += fmt::format(
        R"({{"filter":{{"timestamp":{{"greaterThanOrEqualTo":"2024-01-01T00:00:00Z","lessThan":"2024-01-01T{:02}:{:02}:{:02}Z"}}}},)"
        R"("binSize":"1s","target":"os.family"{}}})",
        bins / 3600, bins / 60 % 60, bins % 60, extra.empty() ? "" : "," + extra);
  }
  return fmt::format(R"({{"r":{}}})", list + "]");
}

// Each histogram counts the searches it sends: a value histogram one for all its bins, a
// unique histogram one per bin whatever its targets, count and change histograms one per
// bin. The dashboards of a month of five-minute bins are answered; what really passes
// 10,000 searches is refused.
TEST_F(QueryCost, HistogramsCountTheSearchesTheySend) {
  const CostLimits limits;
  const std::string one = "query($r: [HistogramRequest]!) { f: FIELD(requests: $r) { bins { start } } }";
  auto list = [&](const std::string& field) { return std::string(one).replace(one.find("FIELD"), 5, field); };
  const std::string avg = R"("functionType":"Avg")", max = R"("functionType":"Max")", sum = R"("functionType":"Sum")";
  const std::string three = R"("additionalTargets":["a","b","c"])";
  auto single = [](const std::string& args) {
    return fmt::format(
        R"(f: valueHistogram(filter: {{timestamp: {{greaterThanOrEqualTo: "2024-01-01T00:00:00Z", lessThan: "2024-01-01T02:24:00Z"}}}}, binSize: "1s", target: "load", {}, indexType: Facts) {{ bins {{ value }} }})",
        args);
  };
  struct Case {
    std::string name;
    std::string query;
    std::string vars;
    int64_t searches;
    int64_t bins;
  } cases[] = {
      {"two value histograms of 8,640 bins", list("valueHistograms"), Requests({{8640, avg}, {8640, max}}), 2, 17280},
      {"three value histograms of 8,640 bins", list("valueHistograms"), Requests({{8640, avg}, {8640, max}, {8640, sum}}), 3, 25920},
      {"two aliased value histograms",
       "{ " + single("functionType: Avg") + " " + std::string(single("functionType: Max")).replace(0, 2, "g: ") + " }",
       "", 2, 17280},
      {"a unique histogram of 2,880 bins, three more targets", list("uniqueHistograms"), Requests({{2880, three}}), 2880,
       2880},
      {"value histograms of Count and of no function: per bin", list("valueHistograms"),
       Requests({{8640, R"("functionType":"Count")"}, {8640, ""}}), 17280, 17280},
      {"a value histogram of Change: per bin", "{ " + single("functionType: Change") + " }", "", 8640, 8640},
      {"two count histograms", list("histograms"), Requests({{8640, ""}, {8640, ""}}), 17280, 17280},
      {"two change histograms", list("changeHistograms"), Requests({{8640, ""}, {8640, ""}}), 17280, 17280},
      {"two unique histograms", list("uniqueHistograms"), Requests({{5001, three}, {5001, ""}}), 10002, 10002},
      {"two count histograms of 5,000 bins: at the limit", list("histograms"), Requests({{5000, ""}, {5000, ""}}), 10000, 10000},
      {"count histograms of 5,000 and 5,001 bins: the first refused", list("histograms"),
       Requests({{5000, ""}, {5001, ""}}),
       10001, 10001},
      {"count histograms by group: the values' search, then one group's", "query($r: [HistogramRequest]!) { f: histogramsByGroup(groupKey: \"k\", histograms: $r) { name } }",
       Requests({{100, ""}, {100, ""}}), 202, 200},
      {"value histograms by group: not made", "query($r: [HistogramRequest]!) { f: valueHistogramsByGroup(groupKey: \"k\", histograms: $r) { name } }",
       Requests({{8640, avg}, {8640, max}}), 0, 0},
      {"top changed facts of three paths", R"({ topChangedFacts(factPaths: ["a", "b", "c"]) { facts { name } } })", "", 3, 3},
      {"top changed facts of the tracked paths", "{ topChangedFacts { facts { name } } }", "", 1, 1},
      {"top changed facts of two paths by group", R"({ topChangedFactsByGroup(groupKey: "k", factPaths: ["a", "b"]) { facts { name } } })",
       "", 3, 2},
      {"groups of the autogrouping job", "{ hostAutogroups { keywords } }", "", 0, 0},
      {"tracked facts and their types", "{ activeFacts { name } }", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = engine_->Prepare(c.query);
    ASSERT_TRUE(doc.has_value()) << doc.error().body;
    const auto& op = (*doc)->operations[0];
    auto vars = CoerceVariables(engine_->schema(), op, c.vars.empty() ? Value() : *ParseJSON(c.vars));
    ASSERT_TRUE(vars.has_value());
    OperationCost cost = CostOf(engine_->schema(), engine_->costs(), limits, **doc, op, *vars, 1'000'000);
    EXPECT_EQ(cost.searches, c.searches);
    EXPECT_EQ(cost.bins, c.bins);
    // Answered or refused by what it really sends, and only by that.
    fake_.Clear();
    Response r = Run(c.query, c.vars);
    const bool refused = r.body.find("COMPLEXITY_LIMIT_EXCEEDED") != std::string::npos;
    EXPECT_EQ(refused, c.searches > limits.max_searches) << r.body.substr(0, 300);
    if (refused) {
      EXPECT_NE(r.body.find(fmt::format("operation may make {} searches, over the limit of 10000", c.searches)),
                std::string::npos)
          << r.body.substr(0, 300);
      EXPECT_EQ(fake_.Calls(), 0u);
    }
  }
}

// Group histograms multiply their searches by groups that only the search engine knows:
// the running count stops them before the search that would go over.
TEST_F(QueryCost, GroupSearchesStopAtTheRequestsLimit) {
  fake_.SetAnswer([](const http::Request& req) {
    if (req.url.find("_msearch") != std::string::npos) {
      // As many empty answers as searches sent: one line of header, one of body each.
      size_t lines = std::count(req.body.begin(), req.body.end(), '\n');
      std::string out = R"({"responses":[)";
      for (size_t i = 0; i < lines / 2; ++i)
        out += std::string(i ? "," : "") + R"({"status":200,"aggregations":{"result":{"value":{"values":{},"seen":{}}}}})";
      return es::testing::Answer(200, out + "]}");
    }
    // The group values: 100 groups.
    std::string buckets;
    for (int i = 0; i < 100; ++i) buckets += fmt::format("{}{{\"key\":\"g{}\",\"doc_count\":1}}", i ? "," : "", i);
    return es::testing::Answer(200, R"({"aggregations":{"langs":{"buckets":[)" + buckets + "]}}}");
  });
  // 100 groups x 120 bins = 12,000 searches in one batch, over the 10,000 of a request.
  Response r = Run("query($r: [HistogramRequest]!) { histogramsByGroup(groupKey: \"os.family\", histograms: $r) { name histograms { bins { count } } } }",
                   Bins(1, 120));
  EXPECT_NE(r.body.find("request exceeds the limit of 10000 searches"), std::string::npos) << r.body.substr(0, 300);
  size_t sent = 0;
  for (const auto& req : fake_.Requests())
    if (req.url.find("_msearch") != std::string::npos) sent += std::count(req.body.begin(), req.body.end(), '\n') / 2;
  EXPECT_EQ(sent, 0u);
  // 100 groups x 99 bins and the groups' own search: 9,901, answered.
  fake_.Clear();
  r = Run("query($r: [HistogramRequest]!) { histogramsByGroup(groupKey: \"os.family\", histograms: $r) { name histograms { bins { count } } } }",
          Bins(1, 99));
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.body.find("errors"), std::string::npos) << r.body.substr(0, 300);
  sent = 0;
  for (const auto& req : fake_.Requests())
    if (req.url.find("_msearch") != std::string::npos) sent += std::count(req.body.begin(), req.body.end(), '\n') / 2;
  EXPECT_EQ(sent, 9900u);
}

TEST(PathPatternTest, CompiledOnceAndRefusedOnce) {
  auto a = model::CompiledPathPattern("^os\\.(family|release)$");
  auto b = model::CompiledPathPattern("^os\\.(family|release)$");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());  // the same compiled program
  auto big1 = model::CompiledPathPattern("a{1000}{1000}");
  auto big2 = model::CompiledPathPattern("a{1000}{1000}");
  ASSERT_FALSE(big1.has_value());
  ASSERT_FALSE(big2.has_value());
  EXPECT_EQ(big1.error().Text(), big2.error().Text());
  EXPECT_FALSE(big1.error().Text().empty());
}

}  // namespace costs_test
}  // namespace nta::graphql::rootfields
