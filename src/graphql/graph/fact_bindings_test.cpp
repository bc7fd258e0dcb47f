/*
 * Sends queries through the engine to a resolver with fixed fact, event and path records, then
 * inspects the parsed answer piece by piece. The records mix complete values with zero times,
 * empty optionals, JSON nulls and null pointers, so the tests can show how far a null climbs: to a
 * list element, or up to the whole data. RunFactQuery fetches and parses the answer, and
 * FactErrorPaths reduces its errors to short strings that can be compared as a list.
 */
#include "graphql/graph/fact_bindings.h"

#include <gtest/gtest.h>

#include "graphql/endpoint.h"
#include "platform/json/json.h"

namespace nta::graphql::graph {
namespace {

// Answers fixed records, so the bindings' writing can be checked through the engine.
struct FixedFactAnswers : QueryResolver {
  Result<RefList<model::Event>> Events(const TenantContext&, EventFilterRef) override {
    auto a = std::make_shared<model::Event>();
    a->name = "node1";
    a->timestamp = *model::Time::Parse("2024-01-02T03:04:05Z");
    a->values = model::JSONData(*json::Parse(R"({"b":"<x>","a":1})"));
    // No values are set on this one: the field must come back null while the event itself stands.
    auto b = std::make_shared<model::Event>();
    b->name = "node2";
    b->timestamp = *model::Time::Parse("2024-01-02T03:04:06Z");
    // The timestamp keeps its zero value, which MarshalTime turns into null for a field that must
    // not be null.
    auto zero = std::make_shared<model::Event>();
    zero->name = "node3";
    return RefList<model::Event>{a, b, zero, nullptr};
  }
  Result<RefList<model::Fact>> ActiveFacts(const TenantContext&) override {
    return RefList<model::Fact>{std::make_shared<model::Fact>(model::Fact{"mem", model::Type("Number")}),
                                std::make_shared<model::Fact>(model::Fact{"os", std::nullopt})};
  }
  Result<RefList<model::Path>> ActivePaths(const TenantContext&, std::optional<model::StringFilter>,
                                           std::optional<model::IndexType>) override {
    // The null pointer between two real paths is what AbsentPathElementNullsTheData relies on; its
    // index, 1, appears in the expected error path.
    return RefList<model::Path>{std::make_shared<model::Path>(model::Path{"a", model::Type("DoesNotExist")}), nullptr,
                                std::make_shared<model::Path>(model::Path{"c", std::nullopt})};
  }
  Result<Ref<model::FactPathConnection>> FactPaths(const TenantContext&, std::optional<model::StringFilter>,
                                                   std::optional<int64_t>, std::optional<int64_t>) override {
    auto c = std::make_shared<model::FactPathConnection>();
    c->factPaths = {"os", "macos"};
    // The fourth number is read back as nextOffset and the last as totalElements. 1 << 40 is
    // 1099511627776, which does not fit in 32 bits, so a narrowing anywhere on the way would show.
    c->pageInfo = model::PageInfo{2, 1, 0, 2, int64_t{1} << 40};
    return c;
  }
  Result<Ref<model::PathConnection>> Paths(const TenantContext&, std::optional<model::StringFilter>, std::optional<int64_t>,
                                           std::optional<int64_t>, std::optional<model::IndexType>) override {
    // Left at its defaults, to show that an empty path list is written as [] and an unset pageInfo
    // as null.
    return std::make_shared<model::PathConnection>();
  }
  Result<RefList<model::UniqueFactList>> UniqueAttributeValues(const TenantContext&, HostFilterRef,
                                                               std::vector<std::string>,
                                                               std::optional<int64_t>) override {
    auto u = std::make_shared<model::UniqueFactList>();
    u->path = "os.family";
    u->values = {json::Value("Debian"), json::Value("RedHat")};
    return RefList<model::UniqueFactList>{u};
  }
  Result<Ref<model::FactChangeList>> TopChangedFacts(const TenantContext&, HostFilterRef, std::optional<model::Time>,
                                                     std::optional<model::Duration>, std::vector<std::string>,
                                                     std::optional<int64_t>) override {
    auto l = std::make_shared<model::FactChangeList>();
    // 1 << 33 is 8589934592, again more than 32 bits can hold, and is checked as the changed
    // count.
    l->facts.push_back(std::make_shared<model::FactChange>(model::FactChange{"mem", 3, int64_t{1} << 33}));
    return l;
  }
  Result<RefList<model::TimeseriesResponse>> ValueTimeseries(const TenantContext&, HostFilterRef, std::string,
                                                             model::IndexType) override {
    auto good = std::make_shared<model::TimeseriesResponse>();
    good->name = "n1";
    good->values.push_back(std::make_shared<model::TimeseriesPoint>(
        model::TimeseriesPoint{*model::Time::Parse("2024-01-02T00:00:00Z"), json::Value(4)}));
    auto bad = std::make_shared<model::TimeseriesResponse>();
    bad->name = "n2";
    // The point has a time but a JSON null as its value. ValueOut treats a JSON null as no value,
    // so the engine reports the field.
    bad->values.push_back(std::make_shared<model::TimeseriesPoint>(
        model::TimeseriesPoint{*model::Time::Parse("2024-01-02T00:00:00Z"), json::Value()}));
    return RefList<model::TimeseriesResponse>{good, bad, nullptr};
  }
};

json::Value RunFactQuery(const std::string& query) {
  auto engine = NewAnalyticsEngine(std::make_shared<FixedFactAnswers>());
  EXPECT_TRUE(engine) << (engine ? "" : engine.error().Text());
  // Prepares the document and executes it in two steps, where the host tests call Execute on the
  // query text.
  auto doc = (*engine)->Prepare(query);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().body);
  Request req;
  req.query = query;
  auto resp = (*engine)->ExecutePrepared(**doc, req, Context::Background());
  auto parsed = json::Parse(resp.body);
  EXPECT_TRUE(parsed) << resp.body;
  return parsed ? *parsed : json::Value();
}

// Turns each error into message@path, in the order of the response. A response without errors
// gives an empty list, because the missing key falls back to an empty array.
std::vector<std::string> FactErrorPaths(const json::Value& resp) {
  std::vector<std::string> out;
  for (const auto& e : resp.value("errors", json::Value::array())) {
    std::string p;
    // Steps are written as JSON, so names keep their quotes and list indexes have none: events, 2,
    // timestamp becomes "events".2."timestamp".
    for (const auto& step : e.value("path", json::Value::array())) p += (p.empty() ? "" : ".") + step.dump();
    out.push_back(e["message"].get<std::string>() + "@" + p);
  }
  return out;
}

TEST(FactBindings, EventsNullPropagationStaysInTheElement) {
  auto r = RunFactQuery("{events{name timestamp values __typename}}");
  const auto& ev = r["data"]["events"];
  // ASSERT, because the checks below index up to 3. All four elements must still be there: a null
  // takes an element's place and does not shorten the list.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]["name"], "node1");
  EXPECT_EQ(ev[0]["timestamp"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(ev[0]["values"]["b"], "<x>");
  EXPECT_EQ(ev[0]["__typename"], "Event");
  EXPECT_TRUE(ev[1]["values"].is_null());
  EXPECT_TRUE(ev[2].is_null());  // zero timestamp
  EXPECT_TRUE(ev[3].is_null());  // absent element, no error
  // Exactly one error: neither the missing values of element 1 nor the null pointer at 3 may add
  // another.
  EXPECT_EQ(FactErrorPaths(r), std::vector<std::string>{R"(must not be null@"events".2."timestamp")"});
}

TEST(FactBindings, FactsPathsAndPages) {
  auto r = RunFactQuery("{activeFacts{name type} factPaths{factPaths pageInfo{totalPages currentPage prevOffset nextOffset "
               "totalElements __typename}} paths{paths pageInfo{totalPages}}}");
  // The second fact has no type and still keeps its place, with null for the type.
  EXPECT_EQ(json::Encode(r["data"]["activeFacts"]), R"([{"name":"mem","type":"Number"},{"name":"os","type":null}])");
  EXPECT_EQ(json::Encode(r["data"]["factPaths"]["factPaths"]), R"(["os","macos"])");
  const auto& page = r["data"]["factPaths"]["pageInfo"];
  EXPECT_EQ(page["totalElements"], int64_t{1} << 40);
  EXPECT_EQ(page["nextOffset"], 2);
  EXPECT_EQ(page["__typename"], "PageInfo");
  // The query asks for paths first, but the parsed value is encoded with its keys sorted, so
  // pageInfo precedes paths.
  EXPECT_EQ(json::Encode(r["data"]["paths"]), R"({"pageInfo":null,"paths":[]})");
  // The null type and the null pageInfo are permitted nulls, so the response must have no errors
  // key at all.
  EXPECT_FALSE(r.contains("errors"));
}

TEST(FactBindings, AbsentPathElementNullsTheData) {
  auto r = RunFactQuery("{activePaths{name type}}");
  // Unlike in events, neither the element nor the list around it may be null here, so the null
  // climbs to the top and the two good paths are lost with it. The error path ends at the index,
  // as the element itself is missing.
  EXPECT_TRUE(r["data"].is_null());
  EXPECT_EQ(FactErrorPaths(r), std::vector<std::string>{R"(must not be null@"activePaths".1)"});
}

TEST(FactBindings, UniqueValuesChangesAndTimeseries) {
  auto r = RunFactQuery("{uniqueAttributeValues{path values} topChangedFacts{facts{name appeared changed}}}");
  EXPECT_EQ(json::Encode(r["data"]["uniqueAttributeValues"]), R"([{"path":"os.family","values":["Debian","RedHat"]}])");
  EXPECT_EQ(r["data"]["topChangedFacts"]["facts"][0]["changed"], int64_t{1} << 33);

  auto ts = RunFactQuery("{valueTimeseries(target:\"mem\", type:Facts){name values{time value}}}");
  const auto& series = ts["data"]["valueTimeseries"];
  ASSERT_EQ(series.size(), 3u);
  // The series before the bad one is untouched, and its value stays the JSON number 4.
  EXPECT_EQ(json::Encode(series[0]), R"({"name":"n1","values":[{"time":"2024-01-02T00:00:00Z","value":4}]})");
  // The null climbs from value through the point and the values list and stops at the series,
  // which may be null. Element 2 is a null pointer and is null without an error, so the single
  // error names index 1.
  EXPECT_TRUE(series[1].is_null());
  EXPECT_TRUE(series[2].is_null());
  EXPECT_EQ(FactErrorPaths(ts), std::vector<std::string>{R"(must not be null@"valueTimeseries".1."values".0."value")"});
}

// The base resolver is enough here, since no field is resolved.
TEST(FactBindings, EveryRowNamesASchemaField) {
  // The engine's self-check refuses bindings of unknown fields; building it is the check.
  EXPECT_TRUE(NewAnalyticsEngine(std::make_shared<QueryResolver>()));
}

}  // namespace
}  // namespace nta::graphql::graph
