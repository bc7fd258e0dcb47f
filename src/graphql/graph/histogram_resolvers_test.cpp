#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "clients/elasticsearch/client.h"
#include "clients/elasticsearch/testing/standin.h"
#include "configmanager/manager.h"
#include "graphql/endpoint.h"
#include "graphql/graph/analytics.h"
#include "graphql/metrics/metrics.h"
#include "types/ids.h"

namespace nta::graphql::graph {
namespace histogram_resolvers_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HistogramFields : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = es_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
    // The process id keeps test processes running side by side apart. Tests within one process get
    // the same path, which is why leftovers are removed before the directory is made.
    dir_ = fs::temp_directory_path() / fmt::format("nta-hist-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The stream is a temporary: it is flushed and closed at the end of this statement, so
    // LoadConfig below reads a complete file.
    std::ofstream(dir_ / "config.yaml")
        << "unique_application_id: 3f0c2a6e-8d1b-4c7a-9e55-0b6d2f4a7c11\n"
           "backends:\n"
           "  os: {enabled: false}\n"
           "  elasticsearch: {enabled: true, host: \"" << es_.URL() << "\"}\n"
           "  redis: {enabled: false}\n"
           "  nta: {enabled: false}\n"
           "kv_store: {enabled: true, use_local_kv: true, local_kv_dir: " << (dir_ / "kv").string() << "}\n"
           "jobs: {enabled: false}\n";
    auto manager = configmanager::LoadConfig((dir_ / "config.yaml").string());
    ASSERT_TRUE(manager) << manager.error().Text();
    manager_ = *manager;
    auto search = clients::elasticsearch::InitElasticSearchClient({.host = es_.URL()});
    ASSERT_TRUE(search) << search.error().Text();
    auto request_time = metrics::InitMetrics(registry_, "nta");
    ASSERT_TRUE(request_time) << request_time.error().Text();
    // Each closure holds its own copy of the shared pointer and hands out that same client or
    // store on every call. manager_ must be assigned before this point, because Store() is called
    // here, when the closure is made, and not when a resolver asks for it.
    AnalyticsClients deps{
        .search = [search = *search]() -> Result<std::shared_ptr<clients::elasticsearch::Client>> { return search; },
        .kv = [store = manager_.Store()]() -> Result<std::shared_ptr<kv::KVStore>> { return store; },
        .config = manager_,
    };
    auto query = std::make_shared<AnalyticsResolver>(Resolver(std::move(deps), *request_time));
    auto engine = NewAnalyticsEngine(query);
    ASSERT_TRUE(engine) << engine.error().Text();
    engine_ = *engine;
    // The index name is derived from the same org and region that Query sends as the tenant; with
    // a different pair the queries would not look where Put writes.
    auto index = types::GetNamespacedKey(org_, region_, "fact");
    ASSERT_TRUE(index) << index.error().Text();
    index_ = *index;
  }
  // The fixture lets go of the engine, whose resolver was given the store, before the manager is
  // closed, and the directory holding the store's files goes last. The error_code overload keeps a
  // failed removal from throwing out of the teardown.
  void TearDown() override {
    engine_.reset();
    manager_.Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // refresh=true makes the document visible to searches before the call returns, so a query may
  // follow at once. A new id answers 201 and a reused id replaces the document and answers 200.
  // The assertion leaves only this helper, not the test that called it.
  void Put(const std::string& id, const std::string& certname, const std::string& at, json::Value values) {
    json::Value doc = {{"certname", certname}, {"producer_timestamp", at}, {"values", std::move(values)}};
    auto r = es_.Call("PUT", "/" + index_ + "/_doc/" + id + "?refresh=true", json::Encode(doc));
    ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
  }
  // Runs the query in process under a 60 second limit. A body that does not parse comes back as a
  // null value rather than ending the test here.
  json::Value Query(const std::string& q) {
    Request req;
    req.query = q;
    // The tenant reaches the resolvers through the field calls alone.
    req.tenant = {org_.String(), region_.String()};
    auto resp = Execute(*engine_, req, Context::Background().WithTimeout(60s));
    auto parsed = json::Parse(resp.body);
    return parsed ? *parsed : json::Value();
  }
  // Gives the first error's message, or an empty text when the response has no errors, so that
  // success and failure can both be checked with one comparison.
  std::string FirstError(const json::Value& r) {
    if (!r.contains("errors") || r["errors"].empty()) return "";
    return r["errors"][0]["message"].get<std::string>();
  }
  int SearchCalls() { return static_cast<int>(es_.Searches()); }

  clients::elasticsearch::testing::Standin es_;
  nta::metrics::Registry registry_;
  fs::path dir_;
  configmanager::ConfigManager manager_;
  std::shared_ptr<const Engine> engine_;
  types::ID org_{"0b9c1c0e-5f1a-4f0e-9d61-2a7b3c4d5e6f"}, region_{"7a1e2d3c-4b5a-4968-8776-655443322110"};
  std::string index_;
};

// Three hours, start included and end excluded: 3 bins of 1h, or 10800 bins of 1s. It is passed to
// fmt as an argument, so its braces stay single while those of the surrounding format strings are
// doubled.
constexpr const char* kWindow =
    R"({timestamp: {greaterThanOrEqualTo: "2024-01-01T00:00:00Z", lessThan: "2024-01-01T03:00:00Z"}})";

TEST_F(HistogramFields, ArgumentErrors) {
  struct Case {
    std::string query, want;
  };
  // No documents are stored, as each case is about the arguments alone. A filter with only an
  // upper bound is refused as well as a missing one, and the wording differs between fields. The
  // last case asks for 3 x 3600 = 10800 bins, just over the limit in its message.
  const Case cases[] = {
      {R"({histogram(binSize: "1h", target: "os.family", indexType: Facts) { name }})",
       "Missing required field: filter"},
      {R"({histogram(filter: {timestamp: {lessThan: "2024-01-01T00:00:00Z"}}, binSize: "1h", target: "x", indexType: Facts) { name }})",
       "Missing required field: filter -> greaterThan"},
      {R"({valueTimeseries(target: "x", type: Facts) { name }})", "Missing required field: filter -> greater than"},
      {fmt::format(R"({{valueHistogram(filter: {}, binSize: "1h", target: "x", functionType: Change, indexType: Reports) {{ function }}}})", kWindow),
       "Invalid change type - might be an impl error"},
      {fmt::format(R"({{valueHistogram(filter: {}, binSize: "1h", target: "x", functionType: Max, indexType: Events) {{ function }}}})", kWindow),
       "Index type not understood"},
      {R"({valueHistogramByGroup(groupKey: "k", histogram: {binSize: "1h", target: "x"}) { name }})", "not implemented"},
      {R"({topChangedFacts(factPaths: ["kernel"], top: -2) { facts { name } }})", "top must be -1 or more"},
      {fmt::format(R"({{histogram(filter: {}, binSize: "0s", target: "x", indexType: Facts) {{ name }}}})", kWindow),
       "bin size must be positive: 0"},
      {fmt::format(R"({{histogram(filter: {}, binSize: "1s", target: "x", indexType: Facts) {{ name }}}})", kWindow),
       "too many bins: 10800 (at most 10000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstError(Query(c.query)), c.want) << c.query;
}

// With 1h bins node1 falls in bins 0 (00:30) and 2 (02:15). node2 reports at exactly 01:00, which
// belongs to bin 1 because a bin includes its start, hence RedHat's counts of 0, 1, 0.
TEST_F(HistogramFields, HistogramAndCountValueHistogramEndToEnd) {
  Put("1", "node1", "2024-01-01T00:30:00.000Z", {{"os", {{"family", "Debian"}}}});
  Put("2", "node1", "2024-01-01T02:15:00.000Z", {{"os", {{"family", "Debian"}}}});
  Put("3", "node2", "2024-01-01T01:00:00.000Z", {{"os", {{"family", "RedHat"}}}});
  int before = SearchCalls();
  auto r = Query(fmt::format(
      R"({{histogram(filter: {}, binSize: "1h", target: "os.family", indexType: Facts) {{ name bins {{ start stop count certnames }} }}}})",
      kWindow));
  // All values and bins of the histogram come from a single search.
  EXPECT_EQ(SearchCalls() - before, 1);
  ASSERT_EQ(FirstError(r), "");
  auto h = r["data"]["histogram"];
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["name"], "Debian");
  EXPECT_EQ(h[0]["bins"][0]["start"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(h[0]["bins"][0]["stop"], "2024-01-01T01:00:00Z");
  EXPECT_EQ(h[0]["bins"][0]["certnames"], json::Value::array({"node1"}));
  // A bin without hosts carries an empty list, not null.
  EXPECT_EQ(h[0]["bins"][1]["certnames"], json::Value::array());
  std::vector<int> counts;
  for (auto& b : h[1]["bins"]) counts.push_back(b["count"].get<int>());
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 0}));

  auto v = Query(fmt::format(
      R"({{valueHistogram(filter: {}, binSize: "1h", target: "os.family", functionType: Count, indexType: Facts) {{ function bins {{ value }} }}}})",
      kWindow));
  ASSERT_EQ(FirstError(v), "");
  // Counting has no function name to report, so the field is null; the values are the same counts
  // as in the histogram above.
  EXPECT_TRUE(v["data"]["valueHistogram"][0]["function"].is_null());
  EXPECT_EQ(v["data"]["valueHistogram"][0]["bins"][0]["value"], 1);
  EXPECT_EQ(v["data"]["valueHistogram"][1]["bins"][1]["value"], 1);
}

TEST_F(HistogramFields, TopChangedMostChangedFirstInOneRequest) {
  // kernel changes 3 times, os.name once, os.release.full 5 times.
  for (int i = 0; i < 6; ++i) {
    std::string at = fmt::format("2024-01-01T00:{:02}:00.000Z", 10 + i);
    // Over i = 0 to 5 kernel reads 0,1,2,3,3,3, os.name reads a,b,b,b,b,b and os.release.full
    // reads 0 to 5. Each document has its own id, so all six stay in the index as history.
    json::Value values = {{"kernel", i < 4 ? std::to_string(i) : "3"},
                          {"os", {{"name", i < 1 ? "a" : "b"}, {"release", {{"full", std::to_string(i)}}}}}};
    Put(std::to_string(i), "node1", at, values);
  }
  int before = SearchCalls();
  auto r = Query(
      R"({topChangedFacts(ending: "2024-01-01T01:00:00Z", over: "1h", factPaths: ["kernel", "os.name", "os.release.full"], top: 2) { facts { name changed appeared } }})");
  EXPECT_EQ(SearchCalls() - before, 1);
  ASSERT_EQ(FirstError(r), "");
  auto facts = r["data"]["topChangedFacts"]["facts"];
  // top: 2 drops os.name, which changed least.
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0]["name"], "os.release.full");
  EXPECT_EQ(facts[0]["changed"], 5);
  EXPECT_EQ(facts[1]["name"], "kernel");
  EXPECT_EQ(facts[1]["changed"], 3);
  // kernel is present in every document, so it never appeared anew.
  EXPECT_EQ(facts[1]["appeared"], 0);
}

TEST_F(HistogramFields, GroupsShareBatchedSearchesAndNullRequestsKeepTheirPlace) {
  Put("1", "node1", "2024-01-01T00:30:00.000Z", {{"os", {{"family", "Debian"}}}, {"role", "web"}});
  Put("2", "node2", "2024-01-01T01:30:00.000Z", {{"os", {{"family", "RedHat"}}}, {"role", "db"}});
  int before = SearchCalls();
  auto r = Query(fmt::format(
      R"({{histogramByGroup(groupKey: "role", histogram: {{filter: {}, binSize: "1h", target: "os.family"}}) {{ name histograms {{ name bins {{ count }} }} }}}})",
      kWindow));
  ASSERT_EQ(FirstError(r), "");
  EXPECT_EQ(SearchCalls() - before, 2);  // the group values, then one multi-search of 2 x 3 bins
  auto groups = r["data"]["histogramByGroup"];
  ASSERT_EQ(groups.size(), 2u);
  // The groups are matched by name, not by position. Each must hold just one histogram, that of
  // its own host's family, which shows that a group's searches are narrowed to the group.
  for (auto& g : groups) {
    ASSERT_EQ(g["histograms"].size(), 1u);
    EXPECT_EQ(g["histograms"][0]["name"], g["name"] == "web" ? "Debian" : "RedHat");
  }
  // A null request is answered by null at the same position, so callers can pair answers with
  // requests by index.
  auto lists = Query(fmt::format(
      R"({{valueHistograms(requests: [{{filter: {}, binSize: "1h", target: "os.family"}}, null]) {{ function }}}})",
      kWindow));
  ASSERT_EQ(FirstError(lists), "");
  ASSERT_EQ(lists["data"]["valueHistograms"].size(), 2u);
  EXPECT_TRUE(lists["data"]["valueHistograms"][1].is_null());
}

TEST_F(HistogramFields, SuccessfulOperationsAreTimedUnderTheirLabelsAndWindows) {
  Put("1", "node1", "2024-01-01T00:30:00.000Z", {{"os", {{"family", "Debian"}}}, {"role", "web"}, {"mem", 7}});
  const std::string queries[] = {
      fmt::format(R"({{histogram(filter: {}, binSize: "1h", target: "os.family", indexType: Facts) {{ name }}}})",
                  kWindow),
      fmt::format(
          R"({{valueHistogram(filter: {}, binSize: "1h", target: "mem", functionType: Max, indexType: Facts) {{ function }}}})",
          kWindow),
      fmt::format(
          R"({{histogramByGroup(groupKey: "role", histogram: {{filter: {}, binSize: "1h", target: "os.family"}}) {{ name }}}})",
          kWindow),
      R"({topChangedFacts(ending: "2024-01-01T01:00:00Z", over: "48h", factPaths: ["os.family"]) { facts { name } }})",
      // Fails before searching: observes nothing.
      R"({gantt(filter: {timestamp: {lessThan: "2024-01-01T00:00:00Z"}}, target: "os.family", indexType: Facts) { name }})",
  };
  // The responses are not looked at: a query that failed would show up below as a missing
  // observation. The three-hour windows are expected as small and the 48h one as medium.
  for (const auto& q : queries) Query(q);
  std::string text = registry_.Expose();
  for (const char* want : {R"(method="histogram",time_size="small")", R"(method="Max_histogram",time_size="small")",
                           R"(method="histogram-by-group",time_size="small")",
                           R"(method="top-changed-facts",time_size="medium")"})
    EXPECT_NE(text.find(std::string("nta_graphql_query_request_time_count{") + want + "} 1"), std::string::npos)
        << want << "\n" << text;
  EXPECT_EQ(text.find(R"(method="gantt")"), std::string::npos) << text;
}

// Each operation is observed where it ran: a list form once per request under the
// single form's label, a value histogram of counts or changes under the histogram it is,
// and a by-group count of changes only when there were groups to count.
TEST_F(HistogramFields, NestedOperationsAreObservedUnderTheOperationThatRan) {
  Put("1", "node1", "2024-01-01T00:30:00.000Z", {{"os", {{"family", "Debian"}}}, {"role", "web"}});
  const std::string request = fmt::format(R"({{filter: {}, binSize: "1h", target: "os.family"}})", kWindow);
  const std::string queries[] = {
      fmt::format(R"({{uniqueHistograms(requests: [{}, {}]) {{ name }}}})", request, request),
      fmt::format(R"({{valueHistogram(filter: {}, binSize: "1h", target: "os.family", functionType: Count, indexType: Facts) {{ function }}}})",
                  kWindow),
      fmt::format(R"({{valueHistogram(filter: {}, binSize: "1h", target: "os.family", functionType: Change, indexType: Facts) {{ function }}}})",
                  kWindow),
      R"({topChangedFactsByGroup(groupKey: "no.such.key", ending: "2024-01-01T01:00:00Z", factPaths: ["os.family"]) { facts { name } }})",
  };
  // Every query has to succeed, so that a label expected to be absent is absent by rule and not
  // because its query failed.
  for (const auto& q : queries) ASSERT_EQ(FirstError(Query(q)), "") << q;
  std::string text = registry_.Expose();
  struct Case {
    std::string method;
    int count;  // 0: never observed
  };
  // Two requests in one list give 2 under unique-histogram. Count is timed as histogram, and
  // Change as change_histogram in lower case, so the names built from the function type must not
  // occur. The last query finds no groups and so records nothing.
  for (const auto& c : {Case{"unique-histogram", 2}, Case{"histogram", 1}, Case{"Count_histogram", 0},
                        Case{"change_histogram", 1}, Case{"Change_histogram", 0},
                        Case{"top-changed-facts-by-group", 0}}) {
    // The quotes on both sides make the whole name match: looking for histogram does not find
    // unique-histogram.
    const std::string label = R"(method=")" + c.method + R"(")";
    if (c.count == 0) {
      EXPECT_EQ(text.find(label), std::string::npos) << c.method << "\n" << text;
    } else {
      // In the format string the doubled braces print the literal braces around the labels, and
      // the single pairs take the label and the count.
      EXPECT_NE(text.find(fmt::format("nta_graphql_query_request_time_count{{{},time_size=\"small\"}} {}", label,
                                      c.count)),
                std::string::npos)
          << c.method << "\n" << text;
    }
  }
}

}  // namespace histogram_resolvers_test
}  // namespace nta::graphql::graph
