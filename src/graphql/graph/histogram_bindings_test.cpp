/*
 * Runs GraphQL queries through a real analytics engine whose resolver answers fixed records, and
 * compares the whole response body with the expected text. The small builders make bins at set
 * times, the resolver puts them into lists mixed with null and default-made records, and the
 * by-group answers reuse the plain ones. A case therefore fails when a field, a null rule or the
 * order of the written fields changes.
 */
#include "graphql/graph/histogram_bindings.h"

#include <gtest/gtest.h>

#include "graphql/endpoint.h"
#include "platform/json/json.h"

namespace nta::graphql::graph {
namespace {

model::Time Epoch(int64_t s) { return model::Time::FromUnix(s); }

// A bin one hour long. Passing no `names` leaves the whole certnames list null, which is a
// different case from a list that holds a null name.
std::shared_ptr<model::HistogramBin> HistogramBinAt(int64_t start, int64_t count,
                                         std::optional<std::vector<std::optional<std::string>>> names) {
  auto b = std::make_shared<model::HistogramBin>();
  b->start = Epoch(start);
  b->stop = Epoch(start + 3600);
  b->count = count;
  b->certnames = std::move(names);
  return b;
}

std::shared_ptr<model::ValueHistogramBin> ValueBinAt(int64_t start, json::Value value) {
  auto b = std::make_shared<model::ValueHistogramBin>();
  b->start = Epoch(start);
  // Bins here are 60 seconds long, so bins made at 0, 60 and 120 follow each other without gaps.
  b->stop = Epoch(start + 60);
  b->value = std::move(value);
  b->certnames = std::vector<std::optional<std::string>>{"n1"};
  return b;
}

// Answers fixed records, so the output bindings alone decide what is written.
struct FixedHistograms : QueryResolver {
  Result<RefList<model::HistogramResponse>> Histogram(const TenantContext&, HostFilterRef, model::Duration, std::string,
                                                      model::IndexType) override {
    auto named = std::make_shared<model::HistogramResponse>();
    named->name = "Debian";
    // Covers three cases at once: a null name inside certnames, a null bin between two real ones,
    // and a count of 2^40 (1099511627776), which would not survive being written through a 32-bit
    // integer.
    named->bins = {HistogramBinAt(0, 2, std::vector<std::optional<std::string>>{"a", std::nullopt}), nullptr,
                   HistogramBinAt(7200, int64_t{1} << 40, std::nullopt)};
    // Left as made: the expected answer shows its name as null and its bins as an empty list, not
    // as null.
    auto unnamed = std::make_shared<model::HistogramResponse>();
    return RefList<model::HistogramResponse>{named, unnamed};
  }
  Result<Ref<model::GanttResponse>> Gantt(const TenantContext&, HostFilterRef, std::string, model::IndexType) override {
    auto g = std::make_shared<model::GanttResponse>();
    auto a = std::make_shared<model::GanttItems>();
    a->name = "node1";
    a->start = Epoch(60);
    a->stop = Epoch(120);
    auto zero = std::make_shared<model::GanttItems>();  // a zero stop: the item is null
    zero->name = "node2";
    zero->start = Epoch(60);
    // The zero item sits at index 2, which is the index the expected error path names. The null at
    // index 1 is allowed and raises no error, although both end up as null in the answer.
    g->items = {a, nullptr, zero};
    return g;
  }
  Result<RefList<model::ValueHistogramResponse>> ValueHistogram(const TenantContext&, HostFilterRef, model::Duration,
                                                                std::string, model::FunctionType,
                                                                model::IndexType) override {
    auto v = std::make_shared<model::ValueHistogramResponse>();
    v->function = model::FunctionType("Count");
    // The same field carries a number, an object and a JSON null. Only the third breaks the null
    // rule, so the expected answer has one error, for bin 2, and that bin becomes null while its
    // neighbours stay.
    v->bins = {ValueBinAt(0, json::Value(1.5)), ValueBinAt(60, json::Value{{"k", "v"}}), ValueBinAt(120, json::Value())};
    auto bare = std::make_shared<model::ValueHistogramResponse>();
    return RefList<model::ValueHistogramResponse>{v, bare};
  }
  Result<RefList<model::GroupHistogramResponse>> HistogramByGroup(const TenantContext& ctx, std::string,
                                                                  model::HistogramRequest) override {
    auto g = std::make_shared<model::GroupHistogramResponse>();
    g->name = "role1";
    // The arguments are placeholders, since Histogram above ignores them. It answers a value on
    // each call, so the result is read without a check.
    auto list = Histogram(ctx, nullptr, "1h", "t", model::IndexType("Facts"));
    g->histograms = *list;
    g->histograms.push_back(nullptr);
    // A filled group, a default-made one and a null one, so the null rules are exercised on the
    // outer list as well as on the inner list extended above.
    return RefList<model::GroupHistogramResponse>{g, std::make_shared<model::GroupHistogramResponse>(), nullptr};
  }
  Result<RefList<model::GroupValueHistogramResponse>> ValueHistogramByGroup(const TenantContext& ctx, std::string,
                                                                            model::HistogramRequest) override {
    auto g = std::make_shared<model::GroupValueHistogramResponse>();
    auto list = ValueHistogram(ctx, nullptr, "1h", "t", model::FunctionType("Count"), model::IndexType("Facts"));
    // Element 1 is the bare histogram, picked so that this case raises no error for a null bin
    // value. The group's own name is left unset and is expected as null.
    g->histograms = {(*list)[1], nullptr};
    return RefList<model::GroupValueHistogramResponse>{g};
  }
};

std::string RunHistogramQuery(std::shared_ptr<QueryResolver> resolver, const std::string& query) {
  auto engine = NewAnalyticsEngine(std::move(resolver));
  // EXPECT is used because the ASSERT macros need a function that returns void. The early return
  // keeps a failed engine from being dereferenced, and the empty body then fails the caller's
  // comparison too.
  EXPECT_TRUE(engine.has_value());
  if (!engine) return "";
  Request req;
  req.query = query;
  return Execute(**engine, req, Context::Background()).body;
}

// The bytes written for each type, with the null rules of its fields: a null element of a
// nullable list stays null; a field that must not be null nulls its nearest nullable parent.
// An Any value is written as the shared encoder writes it, with its line feed.
TEST(HistogramBindings, WriteEveryFieldByTheNullRules) {
  struct Case {
    const char* name;
    std::string query;
    std::string want;
  };
  // Most answers are raw strings. The value-bin answer is an ordinary literal because it holds
  // real line feeds after each Any value, and in a raw string \n would stay a backslash and an n.
  const Case cases[] = {
      {"histogram bins, certname nulls, a null bin, an unnamed histogram",
       R"({histogram(binSize:"1h",target:"t",indexType:Facts){__typename name bins{__typename start stop count certnames}}})",
       R"({"data":{"histogram":[{"__typename":"HistogramResponse","name":"Debian","bins":[{"__typename":"HistogramBin","start":"1970-01-01T00:00:00Z","stop":"1970-01-01T01:00:00Z","count":2,"certnames":["a",null]},null,{"__typename":"HistogramBin","start":"1970-01-01T02:00:00Z","stop":"1970-01-01T03:00:00Z","count":1099511627776,"certnames":null}]},{"__typename":"HistogramResponse","name":null,"bins":[]}]}})"},
      {"gantt items: a null item, a zero time",
       R"({gantt(target:"t",indexType:Facts){__typename items{__typename name start stop}}})",
       R"({"errors":[{"message":"must not be null","path":["gantt","items",2,"stop"]}],"data":{"gantt":{"__typename":"GanttResponse","items":[{"__typename":"GanttItems","name":"node1","start":"1970-01-01T00:01:00Z","stop":"1970-01-01T00:02:00Z"},null,null]}}})"},
      {"value bins: number, object, null value; no function",
       R"({valueHistogram(binSize:"1h",target:"t",functionType:Count,indexType:Facts){__typename function bins{__typename start stop value certnames}}})",
       "{\"errors\":[{\"message\":\"must not be null\",\"path\":[\"valueHistogram\",0,\"bins\",2,\"value\"]}],\"data\":"
       "{\"valueHistogram\":[{\"__typename\":\"ValueHistogramResponse\",\"function\":\"Count\",\"bins\":[{\"__typename\":"
       "\"ValueHistogramBin\",\"start\":\"1970-01-01T00:00:00Z\",\"stop\":\"1970-01-01T00:01:00Z\",\"value\":1.5\n,"
       "\"certnames\":[\"n1\"]},{\"__typename\":\"ValueHistogramBin\",\"start\":\"1970-01-01T00:01:00Z\",\"stop\":"
       "\"1970-01-01T00:02:00Z\",\"value\":{\"k\":\"v\"}\n,\"certnames\":[\"n1\"]},null]},{\"__typename\":"
       "\"ValueHistogramResponse\",\"function\":null,\"bins\":[]}]}}"},
      {"groups: a named group, an empty one, a null one",
       R"({histogramByGroup(groupKey:"role",histogram:{binSize:"1h",target:"t"}){__typename name histograms{name bins{count}}}})",
       R"({"data":{"histogramByGroup":[{"__typename":"GroupHistogramResponse","name":"role1","histograms":[{"name":"Debian","bins":[{"count":2},null,{"count":1099511627776}]},{"name":null,"bins":[]},null]},{"__typename":"GroupHistogramResponse","name":null,"histograms":[]},null]}})"},
      {"value groups",
       R"({valueHistogramByGroup(groupKey:"role",histogram:{binSize:"1h",target:"t"}){__typename name histograms{function bins{value}}}})",
       R"({"data":{"valueHistogramByGroup":[{"__typename":"GroupValueHistogramResponse","name":null,"histograms":[{"function":null,"bins":[]},null]}]}})"},
  };
  // Each case gets its own resolver and engine, so no state passes between them. The case name is
  // printed with a mismatch.
  for (const auto& c : cases) EXPECT_EQ(RunHistogramQuery(std::make_shared<FixedHistograms>(), c.query), c.want) << c.name;
}

}  // namespace
}  // namespace nta::graphql::graph
