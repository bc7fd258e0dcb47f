// GraphQL engine: parse + validate + execute through the POST transport, cold (every step
// each time) and cached (document cache hit), of five queries: the standard introspection
// query, a ten-field dashboard query with fragments and variables, one with variables of
// every kind and nested fragments, one nested five levels deep with aliases, and one that
// returns about 1,500 small objects. bench/compare/graphql-js measures graphql-js on the same
// schema, queries, data and steps; bench/compare/graphql_compare.sh runs both on one core and
// prints the ratios. The cases come from bench/compare/graphql-js/make_data.py.
//
// Also: four aliased root fields whose resolvers sleep 500 ms each, which must finish in
// well under a second since root fields of a query run side by side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <string_view>
#include <thread>

#include "graphql/schema/schema.h"
#include "platform/graphql/execution.h"
#include "platform/graphql/transport.h"
#include "platform/json/json.h"

namespace {

#include "graphql_bench_data.inc"

using namespace nta;
using namespace nta::graphql;

// The fixture in the engine's own terms, made once, as graphql-js's root value is made
// of JavaScript objects once: each object a record of its fields' values in the order of
// its type's fields, so that a binding hands out the value it reads (graphql-js's
// default resolver reads a property) instead of converting JSON on every read.
struct Record {
  std::vector<Out> fields;
};

struct Fixture {
  json::Value json;
  std::deque<Record> records;  // stable addresses for Out::Ref
  std::deque<std::vector<Out>> lists;  // and for Out::ListRef
  std::unordered_map<const TypeDef*, const Record*> roots;

  Out Convert(const Schema& schema, const json::Value& v, const TypeRef& type) {
    if (v.is_null()) return Out();
    if (type.IsNonNull()) return Convert(schema, v, *type.of);
    if (type.IsList()) {
      std::vector<Out> items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(Convert(schema, e, *type.of));
      lists.push_back(std::move(items));
      return Out::ListRef(&lists.back());
    }
    const TypeDef* t = schema.Named(type);
    if (t->kind == TypeKind::Object) return Out::Ref(MakeRecord(schema, *t, v));
    if (t->kind == TypeKind::Enum) return Out::Enum(v.get<std::string>());
    // Custom scalars (Any, JSON data) are written from the fixture's own JSON.
    if (!t->IsBuiltinScalar()) return v.is_string() ? Out::StringRef(v.get_ref<const std::string&>()) : Out::AnyRef(&v);
    if (v.is_string()) return Out::StringRef(v.get_ref<const std::string&>());
    if (v.is_boolean()) return Out::Bool(v.get<bool>());
    if (v.is_number_integer()) return Out::Int(v.get<int64_t>());
    return Out::Float(v.get<double>());
  }

  const Record* MakeRecord(const Schema& schema, const TypeDef& t, const json::Value& v) {
    Record r;
    for (const auto& f : t.fields) {
      auto it = v.find(f.name);
      r.fields.push_back(it == v.end() ? Out() : Convert(schema, *it, *f.type));
    }
    records.push_back(std::move(r));
    return &records.back();
  }

  Fixture(const Schema& schema, std::string_view text) : json(*json::Parse(text)) {
    for (const TypeDef* root : {schema.QueryType(), schema.MutationType()})
      if (root) roots[root] = MakeRecord(schema, *root, json);
  }
};

// Every field read from the fixture's records, like the default resolvers of graphql-js.
Bindings FixtureBindings(const Schema& schema, const Fixture* fixture) {
  Bindings b;
  for (const auto& t : schema.Types()) {
    if (t->kind != TypeKind::Object || t->name.starts_with("__")) continue;
    auto root = fixture->roots.find(t.get());
    const Record* root_record = root == fixture->roots.end() ? nullptr : root->second;
    for (size_t i = 0; i < t->fields.size(); ++i) {
      b.Bind(t->name, t->fields[i].name, [root_record, i](const FieldCall& c) -> FieldResult {
        const Record& parent = root_record ? *root_record : c.parent.As<Record>();
        return parent.fields[i];
      });
    }
  }
  return b;
}

struct Setup {
  Fixture fixture{*schema::Get(), kFixture};
  Engine engine{schema::Get(), FixtureBindings(*schema::Get(), &fixture)};
};

Setup& Shared() {
  static Setup s;
  return s;
}

void Check(benchmark::State& state, const Response& r) {
  if (r.status != 200 || r.body.find("\"errors\"") != std::string::npos) state.SkipWithError(r.body.substr(0, 200).c_str());
}

std::string Body(std::string_view query, std::string_view variables) {
  std::string body = R"({"query":)" + json::Quote(query);
  if (!variables.empty()) body += R"(,"variables":)" + std::string(variables);
  return body + "}";
}

// The full POST path: request body read as JSON, document cache looked up (a cache of
// no entries makes every request parse and validate), execution, response bytes.
void RunTransport(benchmark::State& state, const BenchCase& c, bool cached) {
  auto& s = Shared();
  Transport t(std::shared_ptr<const Engine>(&s.engine, [](const Engine*) {}),
              {.document_cache = cached ? size_t(1000) : size_t(0)});
  std::string body = Body(c.query, c.variables);
  Response first = t.HandlePost(body, Context::Background());
  Check(state, first);
  // For comparing the answers with graphql-js's (bench/compare/graphql-js/bench.js --print).
  if (getenv("GRAPHQL_BENCH_PRINT"))
    fprintf(stderr, "BM_%.*s%s %s\n", int(c.name.size()), c.name.data(), cached ? "Cached" : "Cold", first.body.c_str());
  for (auto _ : state) {
    Response r = t.HandlePost(body, Context::Background());
    benchmark::DoNotOptimize(r.body.data());
  }
}

// BM_<case>Cold and BM_<case>Cached for every case. GRAPHQL_BENCH_ITERATIONS=n runs each
// exactly n times, for instruction counts under callgrind (timings on a busy machine vary
// too much to tell small changes apart).
const bool kRegistered = [] {
  const char* fixed = getenv("GRAPHQL_BENCH_ITERATIONS");
  for (const BenchCase& c : kCases)
    for (bool cached : {false, true}) {
      auto* b = benchmark::RegisterBenchmark(("BM_" + std::string(c.name) + (cached ? "Cached" : "Cold")).c_str(),
                                             [&c, cached](benchmark::State& state) { RunTransport(state, c, cached); });
      if (fixed) b->Iterations(atoi(fixed));
    }
  return true;
}();

// The engine alone, without the request body: execution of a prepared document.
void BM_DashboardExecuteOnly(benchmark::State& state) {
  auto& s = Shared();
  const BenchCase& c = kCases[1];
  Request req;
  req.variables = *ParseJSON(c.variables);
  auto doc = *s.engine.Prepare(c.query);
  Check(state, s.engine.ExecutePrepared(*doc, req, Context::Background()));
  for (auto _ : state) {
    Response r = s.engine.ExecutePrepared(*doc, req, Context::Background());
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_DashboardExecuteOnly);

void BM_FourSleepingRootFields(benchmark::State& state) {
  Bindings b;
  b.Bind("Query", "hostCount", [](const FieldCall&) -> FieldResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return Out::Int(1);
  });
  b.BindMissing(*schema::Get(), "not implemented");
  Engine engine(schema::Get(), std::move(b));
  Request req;
  req.query = "{ a: hostCount b: hostCount c: hostCount d: hostCount }";
  double worst = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Response r = Execute(engine, req, Context::Background());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worst = std::max(worst, secs);
    if (r.body != R"({"data":{"a":1,"b":1,"c":1,"d":1}})") state.SkipWithError(r.body.c_str());
  }
  state.counters["worst_seconds"] = worst;
  if (worst >= 1.0) state.SkipWithError("four 500 ms root fields took a second or more");
}
BENCHMARK(BM_FourSleepingRootFields)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
