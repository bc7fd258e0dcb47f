// GraphQL engine: parse + validate + execute of the standard introspection query and of
// a ten-field dashboard query with fragments and variables, through the POST transport,
// cold (every step each time) and cached (document cache hit). bench/graphql-js measures
// graphql-js on the same schema, queries, data and steps; bench/graphql_compare.sh runs
// both on one core and prints the ratios.
//
// Also: four aliased root fields whose resolvers sleep 500 ms each, which must finish in
// well under a second since root fields of a query run side by side.
#include <benchmark/benchmark.h>

#include <chrono>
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

Out FromJSON(const Schema& schema, const json::Value& v, const TypeRef& type) {
  if (v.is_null()) return Out();
  if (type.IsNonNull()) return FromJSON(schema, v, *type.of);
  if (type.IsList()) {
    std::vector<Out> items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(FromJSON(schema, e, *type.of));
    return Out::List(std::move(items));
  }
  const TypeDef* t = schema.Named(type);
  if (t->kind == TypeKind::Object) return Out::Ref(&v);
  if (t->kind == TypeKind::Enum) return Out::Enum(v.get<std::string>());
  // The fixture outlives every operation, as graphql-js's root value does: not copied.
  if (!t->IsBuiltinScalar()) return v.is_string() ? Out::StringRef(v.get_ref<const std::string&>()) : Out::AnyRef(&v);
  if (v.is_string()) return Out::StringRef(v.get_ref<const std::string&>());
  if (v.is_boolean()) return Out::Bool(v.get<bool>());
  if (v.is_number_integer()) return Out::Int(v.get<int64_t>());
  return Out::Float(v.get<double>());
}

// Every field read from the fixture, like the default resolvers of graphql-js.
Bindings FixtureBindings(const Schema& schema, const json::Value* fixture) {
  Bindings b;
  for (const auto& t : schema.Types()) {
    if (t->kind != TypeKind::Object || t->name.starts_with("__")) continue;
    bool root = t.get() == schema.QueryType() || t.get() == schema.MutationType();
    for (const auto& f : t->fields) {
      b.Bind(t->name, f.name, [fixture, root, name = f.name](const FieldCall& c) -> FieldResult {
        const json::Value& parent = root ? *fixture : c.parent.As<json::Value>();
        auto it = parent.find(name);
        if (it == parent.end()) return Out();
        return FromJSON(c.schema, *it, *c.field.type);
      });
    }
  }
  return b;
}

struct Setup {
  json::Value fixture = *json::Parse(kFixture);
  Engine engine{schema::Get(), FixtureBindings(*schema::Get(), &fixture)};
  Value variables = *ParseJSON(kDashboardVariables);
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
void RunTransport(benchmark::State& state, std::string_view query, std::string_view variables, bool cached) {
  auto& s = Shared();
  Transport t(std::shared_ptr<const Engine>(&s.engine, [](const Engine*) {}),
              {.document_cache = cached ? size_t(1000) : size_t(0)});
  std::string body = Body(query, variables);
  Check(state, t.HandlePost(body, Context::Background()));
  for (auto _ : state) {
    Response r = t.HandlePost(body, Context::Background());
    benchmark::DoNotOptimize(r.body.data());
  }
}

void BM_IntrospectionCold(benchmark::State& state) { RunTransport(state, kIntrospectionQuery, "", false); }
BENCHMARK(BM_IntrospectionCold);
void BM_IntrospectionCached(benchmark::State& state) { RunTransport(state, kIntrospectionQuery, "", true); }
BENCHMARK(BM_IntrospectionCached);
void BM_DashboardCold(benchmark::State& state) { RunTransport(state, kDashboardQuery, kDashboardVariables, false); }
BENCHMARK(BM_DashboardCold);
void BM_DashboardCached(benchmark::State& state) { RunTransport(state, kDashboardQuery, kDashboardVariables, true); }
BENCHMARK(BM_DashboardCached);

// The engine alone, without the request body: execution of a prepared document.
void BM_DashboardExecuteOnly(benchmark::State& state) {
  auto& s = Shared();
  Request req;
  req.variables = s.variables;
  auto doc = *s.engine.Prepare(kDashboardQuery);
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
