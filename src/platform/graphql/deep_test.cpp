// Inputs nested as deep as each limit allows, and past it, run on the stacks the server
// gives its work: answered, never a crash.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/graphql/execution.h"
#include "platform/graphql/parser.h"
#include "platform/graphql/validation.h"
#include "platform/graphql/values.h"
#include "platform/stack/stack.h"

namespace nta::graphql {
namespace {
namespace deep {

constexpr std::string_view kSDL = R"(
type Query { rec(r: Rec): Int  any(a: Any): Any  name: String  self: Query }
input Rec { next: Rec  all: [Rec]  x: Int }
scalar Any
)";

std::shared_ptr<const Schema> DeepSchema() {
  auto s = BuildSchema({{"deep.graphql", kSDL}});
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return *s;
}

Bindings DeepBindings() {
  Bindings b;
  b.Bind("Query", "rec", [](const FieldCall&) -> FieldResult { return Out::Int(1); });
  b.Bind("Query", "any", [](const FieldCall& c) -> FieldResult {
    std::string out;
    WriteJSON(out, c.args);
    return Out::Raw(out);
  });
  b.Bind("Query", "name", [](const FieldCall&) -> FieldResult { return Out::String("n"); });
  b.Bind("Query", "self", [](const FieldCall&) -> FieldResult { return Out::Object(0); });
  return b;
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A chain of fragments F1 -> F2 -> ... -> Fn; with `cycle` Fn spreads F1 again, else it
// selects __typename. `used`: the operation spreads F1.
std::string FragmentChain(int n, bool cycle, bool used) {
  std::string doc = used ? "{ ...F1 }\n" : "{ name }\n";
  for (int i = 1; i < n; ++i) doc += fmt::format("fragment F{} on Query {{ ...F{} }}\n", i, i + 1);
  doc += fmt::format("fragment F{} on Query {{ {} }}\n", n, cycle ? "...F1" : "__typename");
  return doc;
}

// What a request's values go through besides decoding: copies, comparison, the heap
// counts, JSON text and the DOM. Each gives the same result with no room to recurse (a
// stack no larger than the guard's margin, where every level goes on without a call) as
// on a large stack, and a value 100,000 deep, lists and objects in turn, fits a pool
// thread's stack.
struct ValueWork {
  std::string text, dom, copied;
  uint64_t bytes = 0, dom_bytes = 0;
  bool same = false, same_after_change = true;
};

ValueWork Work(Value& v) {
  ValueWork w;
  WriteJSON(w.text, v);
  w.dom = json::Encode(ToJSON(v));
  w.bytes = ValueBytes(v);
  w.dom_bytes = JSONBytesOf(v);
  Value copy(v);
  Value assigned;
  assigned = copy;
  WriteJSON(w.copied, assigned);
  w.same = SameValue(v, assigned);
  Value* bottom = &assigned;
  while (!bottom->list.empty() || !bottom->fields.empty())
    bottom = bottom->list.empty() ? &bottom->fields.back().second : &bottom->list.back();
  bottom->text += "0";
  w.same_after_change = SameValue(v, assigned);
  return w;
}

TEST(DeepInputTest, ValuesAreCopiedComparedCountedAndWrittenWithoutRunningOutOfStack) {
  auto small = ParseJSON(R"({"a":[1,"two",{"b":null,"c":[true,[]]}],"d":{},"long key of more than fifteen":"x"})");
  ASSERT_TRUE(small.has_value());
  ValueWork roomy = Work(*small), tight;
  ASSERT_TRUE(stack::RunOnStack(stack::Margin(), [&] { tight = Work(*small); }));
  EXPECT_EQ(roomy.text, R"({"a":[1,"two",{"b":null,"c":[true,[]]}],"d":{},"long key of more than fifteen":"x"})");
  EXPECT_EQ(tight.text, roomy.text);
  EXPECT_EQ(tight.dom, roomy.dom);
  EXPECT_EQ(tight.dom, R"({"a":[1,"two",{"b":null,"c":[true,[]]}],"d":{},"long key of more than fifteen":"x"})");
  EXPECT_EQ(tight.bytes, roomy.bytes);
  EXPECT_EQ(tight.dom_bytes, roomy.dom_bytes);
  EXPECT_EQ(tight.copied, roomy.text);
  EXPECT_TRUE(tight.same);
  EXPECT_FALSE(tight.same_after_change);
  EXPECT_FALSE(roomy.same_after_change);

  constexpr int kLevels = 100'000;
  Value deep;
  deep.kind = Value::Kind::Number;
  deep.text = "1";
  for (int i = 0; i < kLevels; ++i) {
    Value outer;
    if (i % 2) {
      outer.kind = Value::Kind::List;
      outer.list.push_back(std::move(deep));
    } else {
      outer.kind = Value::Kind::Object;
      outer.fields.emplace_back("k", std::move(deep));
    }
    deep = std::move(outer);
  }
  ValueWork got;
  ASSERT_TRUE(stack::RunOnStack(stack::kPoolThreadBytes, [&] {
    got = Work(deep);
    Value gone = std::move(deep);  // and destroyed here
  }));
  std::string want;
  for (int i = kLevels - 1; i >= 0; --i) want += i % 2 ? "[" : R"({"k":)";
  want += "1";
  for (int i = 0; i < kLevels; ++i) want += i % 2 ? "]" : "}";
  EXPECT_EQ(got.text, want);
  EXPECT_EQ(got.dom, want);
  EXPECT_EQ(got.copied, want);
  EXPECT_GE(got.bytes, kLevels * sizeof(Value) / 2);
  EXPECT_GT(got.dom_bytes, got.bytes / 2);
  EXPECT_TRUE(got.same);
  EXPECT_FALSE(got.same_after_change);
}

TEST(DeepInputTest, FragmentChainsCountTowardsTheDocumentsNesting) {
  auto schema = DeepSchema();
  struct Case {
    int n;
    bool cycle, used;
    std::string first_error;  // empty: valid
  } cases[] = {
      {100, false, true, ""},
      {255, false, true, ""},  // F255 sits at the 256th level
      {256, false, true, "Document is nested too deeply."},
      {1'000, false, true, "Document is nested too deeply."},
      {4'349, false, true, "Document is nested too deeply."},
      {100'000, false, true, "Document is nested too deeply."},
      {255, false, false, "Fragment \"F1\" is never used."},
      {4'349, false, false, "Document is nested too deeply."},
      {100'000, false, false, "Document is nested too deeply."},
      {3, true, true, "Cannot spread fragment \"F1\" within itself via \"F2\", \"F3\"."},
      {4'344, true, true, ""},
      {100'000, true, false, ""},
  };
  for (const auto& c : cases) {
    std::string text = FragmentChain(c.n, c.cycle, c.used);
    std::vector<ValidationError> errors;
    bool parsed = false;
    ASSERT_TRUE(stack::RunOnStack(stack::kPoolThreadBytes, [&] {
      auto doc = ParseDocument(text);
      parsed = doc.has_value();
      if (parsed) errors = Validate(*schema, *doc);
    }));
    std::string where = fmt::format("{} fragments{}{}", c.n, c.cycle ? " in a cycle" : "", c.used ? "" : " unused");
    ASSERT_TRUE(parsed) << where;
    std::vector<std::string> messages;
    for (const auto& e : errors) messages.push_back(e.message.substr(0, 200));
    if (c.first_error.empty() && !c.cycle) {
      // Instrumented frames may leave too little room for the chain: refused as too deep.
      if (stack::Instrumented() && messages == std::vector<std::string>{"Document is nested too deeply."}) continue;
      EXPECT_TRUE(errors.empty()) << where << ": " << messages[0];
    } else if (c.cycle) {
      // A cycle is reported whatever else is; a long one names every fragment on it.
      bool cycle_reported = false;
      for (const auto& m : messages) cycle_reported |= m.starts_with("Cannot spread fragment \"F1\" within itself");
      EXPECT_TRUE(cycle_reported) << where;
      if (!c.first_error.empty()) {
        EXPECT_EQ(messages, std::vector<std::string>{c.first_error}) << where;
      }
    } else {
      ASSERT_FALSE(errors.empty()) << where;
      EXPECT_NE(std::find(messages.begin(), messages.end(), c.first_error), messages.end()) << where << ": " << messages[0];
    }
  }
}

class DeepEngineTest : public ::testing::Test {
 protected:
  DeepEngineTest() : engine_(std::make_shared<Engine>(DeepSchema(), DeepBindings())) {}
  // Runs on a stack of `bytes`, the variables as the body's text.
  Response Run(size_t bytes, const std::string& query, const std::string& variables = "") {
    Response r;
    Request req;
    req.query = query;
    req.variables_text = variables;
    EXPECT_TRUE(stack::RunOnStack(bytes, [&] { r = Execute(*engine_, req, Context::Background()); }));
    return r;
  }
  std::shared_ptr<Engine> engine_;
};

// A chain of spreads the document may hold is collected within one level of fields, a call
// per spread: on a stack with little room past the guard's margin it is refused as too deep,
// never run past the stack's end; with room it is answered.
TEST_F(DeepEngineTest, AChainOfSpreadsIsCollectedWithinTheStackItRunsOn) {
  const std::string chain = FragmentChain(255, false, true);
  for (size_t bytes : {stack::Margin() + (16u << 10), stack::Margin() + (48u << 10), stack::kPoolThreadBytes}) {
    Response r = Run(bytes, chain);
    std::string where = fmt::format("{} KiB: {} {}", bytes / 1024, r.status, r.body.substr(0, 200));
    bool answered = r.status == 200 && r.body == R"({"data":{"__typename":"Query"}})";
    bool too_deep = r.status == 422 && r.body.find("Document is nested too deeply.") != std::string::npos;
    EXPECT_TRUE(answered || too_deep) << where;
    if (bytes == stack::kPoolThreadBytes && !stack::Instrumented()) {
      EXPECT_TRUE(answered) << where;
    }
  }
}

TEST_F(DeepEngineTest, DeepValuesAreAnsweredOrRefusedAsTooDeep) {
  enum Want { kAnswered, kReaderLimit, kTooDeep, kAnsweredOrTooDeep };
  struct Case {
    const char* name;
    std::string query;
    std::string variables;
    Want want;
  };
  auto rec_var = [](std::string_view open, std::string_view close, int n) {
    return "{\"r\":" + Repeat(open, n) + "{}" + Repeat(close, n) + "}";
  };
  auto any_var = [](int n) { return "{\"a\":" + Repeat("[", n) + Repeat("]", n) + "}"; };
  const std::string rec_q = "query($r: Rec){ rec(r: $r) }", any_q = "query($a: Any){ any(a: $a) }";
  const Case cases[] = {
      {"input object variable", rec_q, rec_var("{\"next\":", "}", 100), kAnswered},
      {"input object variable", rec_q, rec_var("{\"next\":", "}", 510), kAnsweredOrTooDeep},
      {"input object variable", rec_q, rec_var("{\"next\":", "}", 511), kReaderLimit},
      {"input object variable", rec_q, rec_var("{\"next\":", "}", 300'000), kReaderLimit},
      {"input list variable", rec_q, rec_var("{\"all\":[", "]}", 255), kAnsweredOrTooDeep},
      {"input list variable", rec_q, rec_var("{\"all\":[", "]}", 256), kReaderLimit},
      {"custom scalar variable", any_q, any_var(511), kAnsweredOrTooDeep},
      {"custom scalar variable", any_q, any_var(512), kReaderLimit},
      {"input object literal", "{ rec(r: " + Repeat("{next: ", 100) + "{}" + Repeat("}", 100) + ") }", "", kAnswered},
      {"input object literal", "{ rec(r: " + Repeat("{next: ", 250) + "{}" + Repeat("}", 250) + ") }", "",
       kAnsweredOrTooDeep},
      {"input object literal", "{ rec(r: " + Repeat("{next: ", 300) + "{}" + Repeat("}", 300) + ") }", "", kTooDeep},
      {"custom scalar literal", "{ any(a: " + Repeat("[", 250) + Repeat("]", 250) + ") }", "", kAnsweredOrTooDeep},
      {"custom scalar literal", "{ any(a: " + Repeat("[", 10'000) + Repeat("]", 10'000) + ") }", "", kTooDeep},
      {"selections", Repeat("{ self ", 100) + "{ name }" + Repeat(" }", 100), "", kTooDeep},  // past the selection depth
      {"selections", Repeat("{ self ", 90) + "{ name }" + Repeat(" }", 90), "", kAnswered},
  };
  for (const auto& c : cases) {
    for (size_t bytes : {stack::kPoolThreadBytes, stack::kFiberBytes}) {
      Response r = Run(bytes, c.query, c.variables);
      std::string where = fmt::format("{} ({} bytes) on {} KiB: {} {}", c.name, c.query.size() + c.variables.size(),
                                      bytes / 1024, r.status, r.body.substr(0, 200));
      bool too_deep = (r.status == 422 || r.status == 400) &&
                      (r.body.find("nested too deeply") != std::string::npos ||
                       r.body.find("nesting too deep") != std::string::npos ||
                       r.body.find("maximum selection depth") != std::string::npos);
      bool reader_limit = r.status == 400 && r.body.find("nesting deeper than 512 levels") != std::string::npos;
      bool answered = r.status == 200 && r.body.find("\"errors\"") == std::string::npos;
      Want want = c.want;
      if (stack::Instrumented()) {
        // Instrumented frames hold far fewer levels: any depth may be refused as too deep.
        if (want == kAnswered) want = kAnsweredOrTooDeep;
        if (want == kReaderLimit && too_deep) want = kTooDeep;
      }
      switch (want) {
        case kAnswered: EXPECT_TRUE(answered) << where; break;
        case kReaderLimit: EXPECT_TRUE(reader_limit) << where; break;
        case kTooDeep: EXPECT_TRUE(too_deep) << where; break;
        case kAnsweredOrTooDeep: EXPECT_TRUE(answered || too_deep) << where; break;
      }
    }
  }
}

}  // namespace deep
}  // namespace
}  // namespace nta::graphql
