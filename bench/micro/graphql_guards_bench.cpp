// The per-request guards of the GraphQL road, each alone, beside the engine's cases
// (graphql_bench): what one check costs where every request pays it.
//   BM_ContextDone          the cancellation look of a request's context (asked on every
//                           chunk of 32 completed fields, with the answer's bytes)
//   BM_WorkMeterContext     the work meter put in the context of one execution, and one
//                           search charged through it
//   BM_CostRulesFind        a cost rule looked up by type and field name (every field of a
//                           document whose cost is worked out)
//   BM_CachedPlanCost       a kept document run with variables that change every time but
//                           that no cost rule reads (its cost is that of the plan)
//   BM_ValueBytes           the bytes of a variable's value, charged where it is copied into
//                           a field's arguments (a list of 1,000 numbers, 50 members)
//   BM_AnswerChecks         2,000 completed fields: a chunk's count, answer bytes and the
//                           context's look every 32 fields
//   BM_RootFieldChecks      eight small root fields: the chunk of completed fields, the
//                           answer bytes settled and the cancellation look of each
//   BM_ValidateDepth        a document's nesting measured in validation (the levels with
//                           spreads written out beside the selection depth)
// Instruction counts under callgrind are the firm figures on a busy machine:
//   GUARDS_BENCH_ITERATIONS=n runs each exactly n times.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/context/context.h"
#include "platform/graphql/cost.h"
#include "platform/graphql/execution.h"
#include "platform/graphql/transport.h"
#include "platform/graphql/values.h"

namespace {

using namespace nta;
using namespace nta::graphql;

constexpr std::string_view kSDL = R"(
type Query {
  items(n: Int): [Item]!
  other(tag: String): Int
}
type Item {
  id: Int!
}
)";

struct Row {
  int64_t id;
};

std::shared_ptr<const Engine> NewEngine() {
  auto schema = BuildSchema({{"guards.graphql", kSDL}});
  if (!schema) abort();
  Bindings b;
  b.Bind("Query", "items", [](const FieldCall& c) -> FieldResult {
    const Value* n = c.Arg("n");
    std::vector<Out> out;
    for (int64_t i = 0, e = n ? *CoerceInt(*n) : 3; i < e; ++i) out.push_back(Out::Object(Row{i}));
    return Out::List(std::move(out));
  });
  b.Bind("Query", "other", [](const FieldCall&) -> FieldResult { return Out::Int(1); });
  b.Bind("Item", "id", [](const FieldCall& c) -> FieldResult { return Out::Int(c.parent.As<Row>().id); });
  b.BindCost("Query", "items", [](const Value& args) {
    const Value* n = args.Field("n");
    return FieldCost{.rows = n ? *CoerceInt(*n) : 3, .searches = 1};
  });
  return std::make_shared<const Engine>(*schema, std::move(b));
}

const std::shared_ptr<const Engine>& SharedEngine() {
  static const auto engine = NewEngine();
  return engine;
}

void Fixed(benchmark::internal::Benchmark* b) {
  if (const char* n = getenv("GUARDS_BENCH_ITERATIONS")) b->Iterations(atoi(n));
}

void BM_ContextDone(benchmark::State& state) {
  const Context request = Context::Background().WithCancel();
  const Context ctx = request.WithValue("organization", 1);
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Done());
}
BENCHMARK(BM_ContextDone)->Apply(Fixed);

void BM_WorkMeterContext(benchmark::State& state) {
  const Context request = Context::Background().WithCancel();
  for (auto _ : state) {
    WorkMeter meter(10'000, 1'000);
    const Context run = WithWorkMeter(request, &meter);
    benchmark::DoNotOptimize(ChargeSearches(run, 1));
  }
}
BENCHMARK(BM_WorkMeterContext)->Apply(Fixed);

void BM_CostRulesFind(benchmark::State& state) {
  CostRules rules;
  for (int i = 0; i < 20; ++i) rules.Set("Query", fmt::format("rootField{}", i), [](const Value&) { return FieldCost{}; });
  rules.Set("HostConnection", "itemsAgainstThreshold", [](const Value&) { return FieldCost{}; });
  for (auto _ : state) {
    benchmark::DoNotOptimize(rules.Find("HostConnection", "itemsAgainstThreshold"));
    benchmark::DoNotOptimize(rules.Find("Query", "someFieldWithoutARule"));
  }
}
BENCHMARK(BM_CostRulesFind)->Apply(Fixed);

void BM_CachedPlanCost(benchmark::State& state) {
  Transport t(SharedEngine());
  // Two texts in turn: the kept plan's variables differ on every run.
  const std::string query = json::Quote(
      "query($tag: String) { a: items(n: 2) { id } b: items(n: 3) { id } c: items(n: 4) { id } other(tag: $tag) }");
  const std::string bodies[2] = {R"({"query":)" + query + R"(,"variables":{"tag":"a"}})",
                                 R"({"query":)" + query + R"(,"variables":{"tag":"b"}})"};
  size_t i = 0;
  for (auto _ : state) {
    Response r = t.HandlePost(bodies[i++ & 1], Context::Background());
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_CachedPlanCost)->Apply(Fixed);

void BM_ValueBytes(benchmark::State& state) {
  std::string text = "{\"ids\":[";
  for (int i = 0; i < 1000; ++i) text += (i ? "," : "") + std::to_string(i);
  text += "],\"names\":{";
  for (int i = 0; i < 50; ++i) text += fmt::format("{}\"member{}\":\"value number {} of the names\"", i ? "," : "", i, i);
  text += "}}";
  const Value v = *ParseJSON(text);
  for (auto _ : state) benchmark::DoNotOptimize(ValueBytes(v));
}
BENCHMARK(BM_ValueBytes)->Apply(Fixed);

void BM_AnswerChecks(benchmark::State& state) {
  const auto& engine = SharedEngine();
  auto doc = *engine->Prepare("{ items(n: 2000) { id } }");
  const Context ctx = Context::Background().WithCancel();
  Request req;
  for (auto _ : state) {
    Response r = engine->ExecutePrepared(*doc, req, ctx);
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_AnswerChecks)->Apply(Fixed);

void BM_RootFieldChecks(benchmark::State& state) {
  const auto& engine = SharedEngine();
  auto doc = *engine->Prepare(
      "{ a: items(n: 1) { id } b: items(n: 1) { id } c: items(n: 1) { id } d: items(n: 1) { id } "
      "e: other f: other g: other h: other }");
  const Context ctx = Context::Background().WithCancel();
  Request req;
  for (auto _ : state) {
    Response r = engine->ExecutePrepared(*doc, req, ctx);
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_RootFieldChecks)->Apply(Fixed);

void BM_ValidateDepth(benchmark::State& state) {
  const auto& engine = SharedEngine();
  const std::string query =
      "query { a: items(n: 1) { id ...F } b: items(n: 2) { ... on Item { id ...F } } other } "
      "fragment F on Item { id x: id y: id }";
  for (auto _ : state) {
    auto doc = engine->Prepare(query);
    if (!doc) state.SkipWithError("not prepared");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ValidateDepth)->Apply(Fixed);

}  // namespace

BENCHMARK_MAIN();
