// What a request's body makes the engine hold is charged before it is held, on every road
// from the body to the resolvers: the body's JSON, its variables, their coerced copies,
// the arguments built from them and the document's literals.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>

#include "platform/graphql/execution.h"
#include "platform/graphql/plan.h"
#include "platform/graphql/transport.h"
#include "platform/graphql/values.h"
#include "platform/json/charge.h"

namespace nta::graphql {
namespace charge_test {

constexpr std::string_view kSDL = R"(
type Query { echo(s: Any): Int k: Int }
scalar Any
)";

std::shared_ptr<const Engine> MakeEngine() {
  auto schema = BuildSchema({{"t.graphql", kSDL}});
  EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error().Text());
  Bindings b;
  // Reads its argument, so that it is built.
  b.Bind("Query", "echo", [](const FieldCall& c) -> FieldResult {
    const Value* s = c.args.Field("s");
    return Out::Int(s ? static_cast<int64_t>(s->list.size()) : -1);
  });
  b.Bind("Query", "k", [](const FieldCall&) -> FieldResult { return Out::Int(1); });
  return std::make_shared<Engine>(*schema, std::move(b));
}

uint64_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A cap, and what the allocator held beyond `base` whenever a charge was asked for: the
// moments just before the reader and the engine allocate.
class Recording final : public json::ByteCharge {
 public:
  Recording(uint64_t cap, bool full = false) : cap_(cap), full_(full), base_(HeapInUse()) {}
  json::Charged Take(uint64_t bytes) override {
    Sample();
    if (full_) return json::Charged::kNoRoom;
    if (bytes > cap_ - std::min(cap_, used_)) return json::Charged::kOverCap;
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    return json::Charged::kTaken;
  }
  void Give(uint64_t bytes) override { used_ -= std::min(used_, bytes); }
  uint64_t Peak() const { return peak_; }
  uint64_t HeldPeak() const { return held_peak_; }

 private:
  void Sample() {
#if !defined(__SANITIZE_ADDRESS__)
    uint64_t now = HeapInUse();
    held_peak_ = std::max(held_peak_, now > base_ ? now - base_ : 0);
#endif
  }
  const uint64_t cap_;
  const bool full_;
  const uint64_t base_;
  uint64_t used_ = 0, peak_ = 0, held_peak_ = 0;
};

std::string List(std::string_view item, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out + "]";
}

struct Road {
  const char* name;
  std::string body;
  int accepted;  // the status of the body that finds its room
};

std::vector<Road> Roads(size_t n) {
  const std::string lists = List("[0]", n);
  return {
      {"extensions", R"({"query":"{ k }","extensions":{"x":)" + List("0", n) + "}}", 200},
      {"unused variable", R"({"query":"query($v: Any){ k }","variables":{"v":)" + lists + "}}", 422},
      {"variable read by a field", R"({"query":"query($v: Any){ echo(s: $v) }","variables":{"v":)" + lists + "}}",
       200},
      {"variable read by two fields",
       R"({"query":"query($v: Any){ a: echo(s: $v) b: echo(s: $v) }","variables":{"v":)" + lists + "}}", 200},
      {"literal", R"({"query":"{ echo(s: )" + lists + R"() }"})", 200},
  };
}

Response Serve(const std::shared_ptr<const Engine>& engine, const std::string& body, json::ByteCharge* charge) {
  json::ChargeScope scope(charge);
  Transport t(engine);
  return t.Handle("application/json", body, Context::Background());
}

// Each road: the widest body accepted at a cap is the one whose values fit it, half of it
// refuses it 413 (the reader takes its room in steps: the first refusal is exact to a
// step), a full budget 503; what the allocator held while it was served stays within
// what was charged.
TEST(GraphQLChargeTest, EveryRoadIsChargedBeforeItHolds) {
  auto engine = MakeEngine();
  for (const auto& road : Roads(20000)) {
    SCOPED_TRACE(road.name);
    malloc_trim(0);
    Recording wide(uint64_t{1} << 40);
    auto ok = Serve(engine, road.body, &wide);
    EXPECT_EQ(ok.status, road.accepted) << ok.body.substr(0, 300);
    // Every element is charged: at least one engine value each.
    EXPECT_GT(wide.Peak(), 20000 * sizeof(Value)) << "peak " << wide.Peak();
#if !defined(__SANITIZE_ADDRESS__)
    // Held beside the body: never much past the count (the parser's own buffers, the
    // answer being written).
    EXPECT_LE(wide.HeldPeak(), wide.Peak() + (1u << 20)) << "charged " << wide.Peak();
#endif
    Recording exact(wide.Peak());
    EXPECT_EQ(Serve(engine, road.body, &exact).status, road.accepted);
    Recording half(wide.Peak() / 2);
    auto refused = Serve(engine, road.body, &half);
    EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 300);
    EXPECT_LE(half.Peak(), wide.Peak() / 2);
    Recording full(uint64_t{1} << 40, true);
    auto busy = Serve(engine, road.body, &full);
    EXPECT_EQ(busy.status, 503);
    // Its text names the budget, not a place in a document that is valid.
    EXPECT_NE(busy.body.find(json::ErrChargeNoRoom.Text()), std::string::npos) << busy.body;
    EXPECT_EQ(busy.body.find("offset"), std::string::npos) << busy.body;
  }
}

// A small body whose answer is large (many aliases of one field): the fields collected
// for it and the answer as it is written are charged before they are held, so that what
// concurrent requests complete is bounded by the budget together; past the cap the
// request is refused 413, while the budget is full 503. The same fields spread from a
// fragment (one selection in the set that collects them) are charged as many.
TEST(GraphQLChargeTest, TheCollectedFieldsAndTheAnswerAreCharged) {
  auto engine = MakeEngine();
  std::string fields;
  for (int i = 0; i < 20000; ++i) fields += " a" + std::to_string(i) + ": k";
  for (const std::string& query : {"{" + fields + " }", "{ ...F } fragment F on Query {" + fields + " }"}) {
    SCOPED_TRACE(query.substr(0, 40));
    const std::string body = R"({"query":")" + query + R"("})";
    // The same document read and validated, not run: what the body itself is charged.
    Recording document(uint64_t{1} << 40);
    EXPECT_EQ(Serve(engine, R"({"operationName":"none","query":")" + query + R"("})", &document).status, 422);
    Recording wide(uint64_t{1} << 40);
    auto ok = Serve(engine, body, &wide);
    ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 300);
    // Running it charges each collected field and the answer's text besides.
    EXPECT_GT(wide.Peak(), document.Peak() + 20000 * sizeof(CollectedField) + ok.body.size())
        << "document " << document.Peak() << ", run " << wide.Peak();
    Recording tight(document.Peak() + (1u << 20));
    EXPECT_EQ(Serve(engine, body, &tight).status, 413);
    Recording full(uint64_t{1} << 40, true);
    EXPECT_EQ(Serve(engine, body, &full).status, 503);
  }
}

// A small body under a cap smaller than the reader's step is read: the steps never refuse
// what fits.
TEST(GraphQLChargeTest, ASmallBodyFitsASmallCap) {
  auto engine = MakeEngine();
  Recording wide(uint64_t{1} << 40);
  const std::string body = R"({"query":"query($v: Any){ echo(s: $v) }","variables":{"v":[[0],[1],[2]]}})";
  ASSERT_EQ(Serve(engine, body, &wide).status, 200);
  Recording small(4096);
  EXPECT_EQ(Serve(engine, body, &small).status, 200);
}

// A refused body holds little: the reading stops at its share. Texts (the query's) are
// charged once read, so up to the body's own size more may be held for a moment.
TEST(GraphQLChargeTest, ARefusedBodyStopsAtItsShare) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
  auto engine = MakeEngine();
  const uint64_t cap = 4u << 20;
  for (const auto& road : Roads(400000)) {
    SCOPED_TRACE(road.name);
    malloc_trim(0);
    Recording capped(cap);
    EXPECT_EQ(Serve(engine, road.body, &capped).status, 413);
    EXPECT_LE(capped.HeldPeak(), cap + road.body.size() + (1u << 20));
  }
}

// The deepest variables accepted are the deepest the reader takes, charged like any other.
TEST(GraphQLChargeTest, TheDeepestVariablesAreCharged) {
  auto engine = MakeEngine();
  std::string deep = std::string(kMaxJSONDepth - 2, '[') + std::string(kMaxJSONDepth - 2, ']');
  std::string body = R"({"query":"query($v: Any){ echo(s: $v) }","variables":{"v":)" + deep + "}}";
  Recording wide(uint64_t{1} << 40);
  EXPECT_EQ(Serve(engine, body, &wide).status, 200);
  EXPECT_GE(wide.Peak(), (kMaxJSONDepth - 2) * sizeof(Value));
  Recording half(wide.Peak() / 2);
  EXPECT_EQ(Serve(engine, body, &half).status, 413);
  std::string deeper = R"({"query":"{ k }","variables":{"v":)" + std::string(kMaxJSONDepth, '[') +
                       std::string(kMaxJSONDepth, ']') + "}}";
  EXPECT_EQ(Serve(engine, deeper, &wide).status, 400);
}

}  // namespace charge_test
}  // namespace nta::graphql
