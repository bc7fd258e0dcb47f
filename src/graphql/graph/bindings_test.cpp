/*
 * Runs queries through the analytics engine against a resolver with fixed answers and compares the
 * whole response body, so a change in field order, null handling or error text shows up as a
 * string difference. Two further tests set the row tables against the schema without running a
 * query: one looks for a row for each field of the host types, the other counts rows over all
 * three areas.
 */
#include "graphql/graph/bindings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "graphql/endpoint.h"
#include "graphql/graph/fact_bindings.h"
#include "graphql/graph/histogram_bindings.h"
#include "platform/json/json.h"

namespace nta::graphql::graph {
namespace {

model::Time At(int64_t s) { return model::Time::FromUnix(s); }

std::shared_ptr<model::Host> MakeHost(std::string name, model::Time latest, model::Time first) {
  auto h = std::make_shared<model::Host>();
  h->certname = std::move(name);
  h->latestFactTime = latest;
  h->firstFactTime = first;
  return h;
}

// Answers fixed records, so the output bindings alone decide what is written.
struct Fixed : QueryResolver {
  Result<Ref<model::HostConnection>> Hosts(const TenantContext&, HostFilterRef, std::optional<model::JSONData>,
                                           std::optional<int64_t>) override {
    auto c = std::make_shared<model::HostConnection>();
    // 86400 seconds is one day after the epoch, hence 1970-01-02T00:00:00Z in the expected body;
    // 3600 gives 01:00:00Z on the first day.
    auto a = MakeHost("a", At(86400), At(0 + 3600));
    a->latestPatchTime = model::Time();  // zero: null without error
    // The keys are given as b, a and expected back as a, b; the angle brackets must come through
    // unescaped.
    a->facts = model::JSONData(json::Value{{"b", 1}, {"a", "<x>"}});
    auto b = MakeHost("b", At(7200), model::Time());  // zero first time: the host is null
    // b is at index 1, which is the index in the expected error path. The null pointer at index 2
    // is written as null too, but adds no error, so the body lists one error for two null hosts.
    c->hosts = {a, b, nullptr};
    c->after = model::JSONData(json::Value{{"certname", "b"}});
    return c;
  }
  Result<RefList<model::HostGroup>> HostAutogroups(const TenantContext&, HostFilterRef) override {
    auto g = std::make_shared<model::HostGroup>();
    g->hosts = {MakeHost("n1", At(60), At(60))};
    // The empty optional takes the optional branch of ValueOut and becomes a null keyword.
    g->keywords = {"k1", std::nullopt};
    return RefList<model::HostGroup>{g};
  }
  Result<Ref<model::ThresholdHostResponse>> HostsAgainstThreshold(const TenantContext&, HostFilterRef,
                                                                  std::optional<model::JSONData>,
                                                                  std::optional<int64_t>, model::Time, std::string,
                                                                  std::optional<model::Any>,
                                                                  std::optional<model::Comparison>,
                                                                  model::IndexType) override {
    auto r = std::make_shared<model::ThresholdHostResponse>();
    // Only the matched side is filled. The unmatched connection keeps its defaults and must be
    // written as an object with an empty list and a null after, not as null itself.
    r->matchedHosts.hosts = {MakeHost("m", At(60), At(0 + 1))};
    r->matchedHosts.hosts[0]->latestPatchTime = At(120);
    return r;
  }
  Result<Ref<model::UnpatchedHostResponse>> UnpatchedHosts(const TenantContext&, HostFilterRef,
                                                           std::optional<model::JSONData>, std::optional<int64_t>,
                                                           model::Time) override {
    // Both connections are members by value, so even an untouched response has two objects to
    // write.
    return std::make_shared<model::UnpatchedHostResponse>();
  }
};

std::string RunQuery(const std::string& query) {
  auto engine = NewAnalyticsEngine(std::make_shared<Fixed>());
  EXPECT_TRUE(engine.has_value());
  // EXPECT_TRUE records a failure but does not stop the function; this return keeps the code below
  // from dereferencing an engine that was not built.
  if (!engine) return "";
  Request req;
  req.query = query;
  return Execute(**engine, req, Context::Background()).body;
}

TEST(HostBindings, WriteEveryFieldByTheNullRules) {
  struct Case {
    const char* name;
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"host fields, zero times, nulls in [Host]!",
       "{hosts{__typename after hosts{certname latestFactTime firstFactTime latestPatchTime facts document}}}",
       R"({"errors":[{"message":"must not be null","path":["hosts","hosts",1,"firstFactTime"]}],"data":{"hosts":{"__typename":"HostConnection","after":{"certname":"b"},"hosts":[{"certname":"a","latestFactTime":"1970-01-02T00:00:00Z","firstFactTime":"1970-01-01T01:00:00Z","latestPatchTime":null,"facts":{"a":"<x>","b":1},"document":null},null,null]}}})"},
      {"aliases are written twice",
       "{hosts{x:after y:after}}",
       R"({"data":{"hosts":{"x":{"certname":"b"},"y":{"certname":"b"}}}})"},
      {"host groups with a null keyword",
       "{hostAutogroups{__typename keywords hosts{certname}}}",
       R"({"data":{"hostAutogroups":[{"__typename":"HostGroup","keywords":["k1",null],"hosts":[{"certname":"n1"}]}]}})"},
      {"threshold response: members by value",
       R"({hostsAgainstThreshold(since:"2024-01-01T00:00:00Z",target:"t",value:1,type:Facts){__typename unmatchedHosts{hosts{certname} after} matchedHosts{hosts{certname latestPatchTime}}}})",
       R"({"data":{"hostsAgainstThreshold":{"__typename":"ThresholdHostResponse","unmatchedHosts":{"hosts":[],"after":null},"matchedHosts":{"hosts":[{"certname":"m","latestPatchTime":"1970-01-01T00:02:00Z"}]}}}})"},
      {"unpatched response",
       R"({unpatchedHosts(since:"2024-01-01T00:00:00Z"){__typename patchedHosts{hosts{certname} after} unpatchedHosts{after}}})",
       R"({"data":{"unpatchedHosts":{"__typename":"UnpatchedHostResponse","patchedHosts":{"hosts":[],"after":null},"unpatchedHosts":{"after":null}}}})"},
  };
  // Compared as text, so the order counts: the first case asks for __typename, after, hosts and
  // must get them in that order. The case name is printed on a mismatch, as one loop serves them
  // all.
  for (const auto& c : cases) EXPECT_EQ(RunQuery(c.query), c.want) << c.name;
}

TEST(HostBindings, EveryHostTypeFieldHasARow) {
  auto engine = NewAnalyticsEngine(std::make_shared<Fixed>());
  ASSERT_TRUE(engine.has_value());
  for (const char* type : {"Host", "HostConnection", "HostGroup", "ThresholdHostResponse", "UnpatchedHostResponse"}) {
    const auto* t = (*engine)->schema().Type(type);
    ASSERT_NE(t, nullptr) << type;
    // Goes from the schema to the rows: a field added to one of these types without a row fails
    // here and is reported by type and name.
    for (const auto& f : t->fields) {
      bool found = false;
      for (const auto& row : HostOutputFields())
        if (row.type == type && row.field == f.name) found = true;
      EXPECT_TRUE(found) << type << "." << f.name;
    }
  }
}


// Every area's rows together: each field of a type that has rows is read by exactly one
// row (a second row for a field would replace the first, depending on binding order).
TEST(OutputBindings, EachFieldOfABoundTypeHasExactlyOneRow) {
  // The plain QueryResolver is enough, since the engine is built for its schema and no query is
  // run.
  auto engine = NewAnalyticsEngine(std::make_shared<QueryResolver>());
  ASSERT_TRUE(engine.has_value());
  // The views in the keys point at the string literals that NTA_OUTPUT_FIELD makes from its
  // arguments, so they stay valid for as long as the map needs them.
  std::map<std::pair<std::string_view, std::string_view>, int> rows;
  std::set<std::string_view> types;
  for (auto area : {HostOutputFields(), FactOutputFields(), HistogramOutputFields()}) {
    for (const auto& row : area) {
      ++rows[{row.type, row.field}];
      types.insert(row.type);
    }
  }
  // A field listed twice, in one area or in two, has a count of 2 here.
  for (const auto& [key, n] : rows) EXPECT_EQ(n, 1) << key.first << "." << key.second;
  // The reverse direction: once a type has one row, the loop asks for a row for each of its schema
  // fields, so a half-bound type fails.
  for (auto type : types) {
    const auto* t = (*engine)->schema().Type(std::string(type));
    ASSERT_NE(t, nullptr) << type;
    for (const auto& f : t->fields)
      EXPECT_EQ(rows.count({type, f.name}), 1u) << type << "." << f.name;
  }
}

}  // namespace
}  // namespace nta::graphql::graph
