/*
 * Runs queries against the real analytics schema with a few stub resolvers, checking loading,
 * introspection, exact response bodies, refusals, nesting limits and concurrency. FixtureBindings
 * supplies the stubs, which record thread counts, overlap and mutation order in a Fixture; the
 * test class binds them to an engine, and its Run and RunJSON helpers send each query through
 * Execute. Several expectations pin counts and positions in the schema, so changing the schema
 * files means updating them here.
 */
#include "graphql/schema/schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/graphql/execution.h"
#include "platform/json/json.h"

namespace nta::graphql {
namespace {

// Reads the kernel's count for this process from a line such as "Threads:", a tab and "12"; stoi
// skips the whitespace after the label. Where no such line can be read the result is -1.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// State the stub resolvers share with the tests. The counters are atomic and the log has a mutex
// because resolvers may run on several threads at once.
struct Fixture {
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> max_threads{0};
  std::vector<std::string> mutation_log;
  std::mutex mu;
};

Bindings FixtureBindings(Fixture& fx) {
  Bindings b;
  b.Bind("Query", "hostCount", [&fx](const FieldCall&) -> FieldResult {
    int t = ThreadCount();
    int seen = fx.max_threads.load();
    // Raises the maximum without a lock. With 3 stored and t at 5, another thread may store 4
    // first; the exchange then fails, reloads seen as 4 and tries again. Had the other thread
    // stored 6, the loop would end and leave it.
    while (t > seen && !fx.max_threads.compare_exchange_weak(seen, t)) {
    }
    return Out::Int(42);
  });
  // Returns no connection: the non-null root field fails.
  b.Bind("Query", "hosts", [](const FieldCall&) -> FieldResult { return Out(); });
  b.Bind("Query", "valueHistogramByGroup",
         [](const FieldCall&) -> FieldResult { throw RequestAbort("not implemented"); });
  b.Bind("Mutation", "lostHostAcknowledgements", [&fx](const FieldCall& c) -> FieldResult {
    int now = ++fx.in_flight;
    int seen = fx.max_in_flight.load();
    while (now > seen && !fx.max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Keeps the call in flight long enough for an overlapping mutation field to be counted in
    // max_in_flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<Out> out;
    const Value* certs = c.Arg("certnames");
    if (certs->kind == Value::Kind::List) {
      for (const auto& v : certs->list) out.push_back(Out::String(v.text));
    } else {
      out.push_back(Out::String(certs->text));  // a single value stands for a list of one
    }
    {
      std::lock_guard lock(fx.mu);
      // The first path element is the response key, so an aliased field is logged under its alias.
      fx.mutation_log.push_back(c.path[0].key);
    }
    --fx.in_flight;
    return Out::List(std::move(out));
  });
  // Gives the fields without a stub, such as gantt, a resolver that fails with this message.
  b.BindMissing(*schema::Get(), "not implemented");
  return b;
}

class AnalyticsSchemaTest : public ::testing::Test {
 protected:
  AnalyticsSchemaTest() : engine_(schema::Get(), FixtureBindings(fx_)) {}

  Response Run(const std::string& query, const std::string& variables = "") {
    Request req;
    req.query = query;
    if (!variables.empty()) {
      auto v = ParseJSON(variables);
      EXPECT_TRUE(v.has_value());
      if (v) req.variables = *v;
    }
    return Execute(engine_, req, Context::Background());
  }
  json::Value RunJSON(const std::string& query) {
    Response r = Run(query);
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    // An unparsable body has already been recorded as a failure; the null value lets the test
    // carry on without dereferencing an empty result.
    return v.value_or(json::Value());
  }

  // Must stay declared before engine_: the resolvers hold a reference to it, and members are
  // constructed in declaration order and destroyed in reverse.
  Fixture fx_;
  Engine engine_;
};

TEST_F(AnalyticsSchemaTest, LoadsWithEverySourceNamed) {
  auto sources = schema::Sources();
  ASSERT_EQ(sources.size(), 7u);
  for (const auto& s : sources) EXPECT_FALSE(s.text.empty()) << s.name;
  EXPECT_EQ(sources[0].name, "internal/graphql/schema/schema.graphql");
  EXPECT_EQ(sources[6].name, "internal/graphql/schema/type/page.graphql");
}

TEST_F(AnalyticsSchemaTest, BrokenSourceNamesSourceAndLine) {
  auto sources = schema::Sources();
  std::string broken = "type PageInfo {\n  totalPages: Int!\n  bad: Nope\n}\n";
  // Only this local copy is altered, so the schema that other tests get from the process-wide slot
  // stays intact. The bad field is on the third line of the text, hence the ":3:" expected below.
  sources[6].text = broken;
  auto s = BuildSchema(sources);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "internal/graphql/schema/type/page.graphql:3: Unknown type \"Nope\".");
  std::string syntax = "type X {\n  a: Int\n  b Int\n}\n";
  sources[6].text = syntax;
  s = BuildSchema(sources);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "internal/graphql/schema/type/page.graphql:3: Syntax Error: Expected \":\", found Name \"Int\".");
}

TEST_F(AnalyticsSchemaTest, SchemaIntrospection) {
  auto v = RunJSON("{ __schema { types{name} directives{name} subscriptionType{name} } }");
  const auto& s = v["data"]["__schema"];
  // The total includes the introspection and built-in types as well as those from the seven
  // sources, so any added or removed type changes it.
  EXPECT_EQ(s["types"].size(), 58u);
  std::vector<std::string> dirs;
  for (const auto& d : s["directives"]) dirs.push_back(d["name"]);
  EXPECT_EQ(dirs, (std::vector<std::string>{"deprecated", "include", "skip"}));
  EXPECT_TRUE(s["subscriptionType"].is_null());
  EXPECT_FALSE(v.contains("errors"));
  bool boolean_filter = false;
  for (const auto& t : s["types"]) boolean_filter |= t["name"] == "BooleanFilter";
  EXPECT_TRUE(boolean_filter);
}

TEST_F(AnalyticsSchemaTest, FieldsAndEnumValuesInDeclarationOrder) {
  auto v = RunJSON(R"({ __type(name:"Query"){fields{name}} t: __type(name:"FunctionType"){enumValues{name}} })");
  const auto& fields = v["data"]["__type"]["fields"];
  // Checking the count together with the first and last of the 36 fields catches additions,
  // removals and moves at either end.
  ASSERT_EQ(fields.size(), 36u);
  EXPECT_EQ(fields[0]["name"], "factPaths");
  EXPECT_EQ(fields[35]["name"], "hostAutogroups");
  std::vector<std::string> values;
  for (const auto& e : v["data"]["t"]["enumValues"]) values.push_back(e["name"]);
  EXPECT_EQ(values, (std::vector<std::string>{"Change", "Count", "Avg", "Max", "Min", "Sum", "Values"}));
}

// The type lookup is nullable, so its null stays local: the sibling hostCount still resolves and
// no error is reported.
TEST_F(AnalyticsSchemaTest, UnknownTypeIsNullWithoutNullingData) {
  auto v = RunJSON(R"({ __type(name:"Nope"){name} hostCount })");
  EXPECT_TRUE(v["data"]["__type"].is_null());
  EXPECT_EQ(v["data"]["hostCount"], 42);
  EXPECT_FALSE(v.contains("errors"));
}

// Bodies are compared byte for byte, so key order matters too: "b" stays before "a" as requested,
// and "errors" precedes "data". A failing hosts field leaves data null as a whole, hostCount
// included. The text of a RequestAbort is replaced by a general message, while the unbound gantt
// field shows its own.
TEST_F(AnalyticsSchemaTest, ExactBodies) {
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {
      {"{ b:__typename a:__typename }", R"({"data":{"b":"Query","a":"Query"}})"},
      {"mutation{__typename}", R"({"data":{"__typename":"Mutation"}})"},
      {"subscription { hostCount }", R"({"errors":[{"message":"unsupported GraphQL operation"}],"data":null})"},
      {"{ a: hostCount b: hostCount }", R"({"data":{"a":42,"b":42}})"},
      {"{ hosts { after } hostCount }", R"({"errors":[{"message":"must not be null","path":["hosts"]}],"data":null})"},
      {"{ x: valueHistogramByGroup(groupKey:\"g\", histogram:{binSize:\"1d\", target:\"t\"}) { name } }",
       R"({"errors":[{"message":"internal system error","path":["x"]}],"data":null})"},
      {"{ gantt(target:\"a\", indexType: Facts) { items { name } } }",
       R"({"errors":[{"message":"not implemented","path":["gantt"]}],"data":null})"},
  };
  for (const auto& c : cases) {
    Response r = Run(c.query);
    // Errors raised during execution and the unsupported operation still answer 200; refusals by
    // validation are the ones that answer 422.
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST_F(AnalyticsSchemaTest, ValidationRefusesBeforeResolvers) {
  for (const char* q : {"{ activeFacts(x: 1) { name } }", "{ hostCount(filter: {nope: 1}) }", "{ nope }",
                        "{ lostHosts { hosts { certname } } }"}) {
    Response r = Run(q);
    EXPECT_EQ(r.status, 422) << q;
    EXPECT_NE(r.body.find("GRAPHQL_VALIDATION_FAILED"), std::string::npos) << r.body;
  }
}

// Nests 100000 levels through three separate entrances: an input value in the document, a
// selection set, and the variables JSON. Each has to end in an ordinary error and not exhaust the
// stack.
TEST_F(AnalyticsSchemaTest, HostileNestingIsAnError) {
  const int depth = 100000;
  std::string doc = "{ hostCount(filter: ";
  for (int i = 0; i < depth; ++i) doc += "{AND: ";
  doc += "{}";
  for (int i = 0; i < depth; ++i) doc += "}";
  doc += ") }";
  Response r = Run(doc);
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("nested too deeply"), std::string::npos);

  std::string sel = "{ ";
  // The braces are never closed, so the document is invalid at any depth and only the status is
  // checked.
  for (int i = 0; i < depth; ++i) sel += "a { ";
  Response r2 = Run(sel);
  EXPECT_EQ(r2.status, 422);

  std::string vars = "{\"f\": ";
  for (int i = 0; i < depth; ++i) vars += "{\"AND\": ";
  vars += "{}";
  for (int i = 0; i < depth; ++i) vars += "}";
  vars += "}";
  // Calls the parser directly because Run expects its variables to parse.
  auto parsed = ParseJSON(vars);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().Text().find("nesting deeper than"), std::string::npos);
}

TEST_F(AnalyticsSchemaTest, TenThousandAliasesUseBoundedThreads) {
  std::string q = "{";
  for (int i = 0; i < 10000; ++i) q += " a" + std::to_string(i) + ": hostCount";
  q += " }";
  // Baseline for the bound below. With 3 threads before and a root parallelism of 8, at most 3 + 8
  // - 1 = 10 may be seen, the caller being one of the 8. An unreadable count of -1 is raised to 1.
  int before = ThreadCount();
  Response r = Run(q);
  EXPECT_EQ(r.status, 200);
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["data"].size(), 10000u);
  EXPECT_EQ((*v)["data"]["a9999"], 42);
  // Helpers come from the engine's pool, at most the root parallelism beside the caller.
  EXPECT_LE(fx_.max_threads.load(),
            std::max(before, 1) + static_cast<int>(ExecutionLimits{}.root_parallelism) - 1);
}

// GraphQL requires the root fields of a mutation to run one after another. A maximum of one call
// in flight shows they never overlapped, and the log shows their order.
TEST_F(AnalyticsSchemaTest, MutationFieldsRunInOrder) {
  Response r = Run(R"(mutation { a: lostHostAcknowledgements(certnames: ["x"]) b: lostHostAcknowledgements(certnames: "y") })");
  EXPECT_EQ(r.body, R"({"data":{"a":["x"],"b":["y"]}})");
  EXPECT_EQ(fx_.max_in_flight.load(), 1);
  EXPECT_EQ(fx_.mutation_log, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace nta::graphql
