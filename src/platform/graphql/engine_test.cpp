#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/graphql/execution.h"
#include "platform/graphql/parser.h"
#include "platform/graphql/transport.h"
#include "platform/graphql/values.h"

namespace nta::graphql {
namespace {

constexpr std::string_view kFixtureSDL = R"(
type Query {
  item(id: String): Item
  items(n: Int): [Item]!
  strictItems: [Item!]!
  names(mode: String): [String!]!
  optNames: [String]
  nonNullItem: Item!
  echo(s: String, i: Int, e: Color, f: [Int], o: In, any: Any): Any
  color: Color
}
type Mutation { set(v: Int!): Int! }
"An item."
type Item {
  id: String!
  name: String
  tags: [String!]!
  child: Item
  note: String
}
input In { a: Int! b: String }
enum Color { RED GREEN @deprecated(reason: "gone") }
scalar Any
)";

struct Item {
  std::string id;
  std::optional<std::string> name;
  bool abort = false;       // reading id aborts
  bool missing_id = false;  // id reads as absent
};

Bindings FixtureBindings() {
  Bindings b;
  auto item = [](std::string id) { return Out::Object(Item{std::move(id), std::nullopt}); };
  b.Bind("Query", "item", [item](const FieldCall& c) -> FieldResult {
    const Value* id = c.Arg("id");
    if (id && id->text == "none") return Out();
    if (id && id->text == "fail") return FieldFailAt(c.Below({"id"}), "bad id");
    return item(id ? id->text : "1");
  });
  b.Bind("Query", "items", [](const FieldCall& c) -> FieldResult {
    const Value* n = c.Arg("n");
    if (!n) return Out();  // absent list
    std::vector<Out> out;
    auto count = CoerceInt(*n);
    for (int64_t i = 0; i < *count; ++i) {
      Item it{std::to_string(i), std::nullopt};
      it.abort = i == 1 && *count == 3;
      it.missing_id = i == 1 && *count == 2;
      if (i == 2 && *count == 5) {
        out.push_back(Out::String("not a record"));  // the element itself cannot be written
        continue;
      }
      out.push_back(i == 0 && *count == 4 ? Out() : Out::Object(it));
    }
    return Out::List(std::move(out));
  });
  b.Bind("Query", "strictItems", [](const FieldCall&) -> FieldResult {
    return Out::List({Out::Object(Item{"a", std::nullopt}), Out()});
  });
  b.Bind("Query", "names", [](const FieldCall& c) -> FieldResult {
    const Value* m = c.Arg("mode");
    if (m && m->text == "absent") return Out();
    if (m && m->text == "holes") return Out::List({Out::String("a"), Out(), Out()});
    return Out::List({Out::String("a\"<b>")});
  });
  b.Bind("Query", "optNames", [](const FieldCall&) -> FieldResult { return Out(); });
  b.Bind("Query", "nonNullItem", [](const FieldCall&) -> FieldResult { return Out(); });
  b.Bind("Query", "echo", [](const FieldCall& c) -> FieldResult {
    std::string out;
    WriteJSON(out, c.args);
    return Out::Raw(out);
  });
  b.Bind("Query", "color", [](const FieldCall&) -> FieldResult { return Out::Enum("GREEN"); });
  b.Bind("Mutation", "set", [](const FieldCall& c) -> FieldResult { return Out::Int(*CoerceInt(*c.Arg("v"))); });
  b.Bind("Item", "id", [](const FieldCall& c) -> FieldResult {
    const auto& it = c.parent.As<Item>();
    if (it.abort) throw RequestAbort("boom");
    if (it.missing_id) return Out();
    return Out::String(it.id);
  });
  b.Bind("Item", "name", [](const FieldCall& c) -> FieldResult {
    const auto& it = c.parent.As<Item>();
    return it.name ? Out::String(*it.name) : Out();
  });
  b.Bind("Item", "tags", [](const FieldCall&) -> FieldResult { return Out(); });
  b.Bind("Item", "note", [](const FieldCall& c) -> FieldResult {
    const auto& it = c.parent.As<Item>();
    if (it.id == "1") return FieldFail("no note");
    return Out::String("n" + it.id);
  });
  b.Bind("Item", "child", [](const FieldCall& c) -> FieldResult {
    const auto& it = c.parent.As<Item>();
    if (it.id.size() > 100) return Out();
    return Out::Object(Item{it.id + "c", std::nullopt});
  });
  return b;
}

std::shared_ptr<const Schema> FixtureSchema() {
  auto s = BuildSchema({{"fixture.graphql", kFixtureSDL}});
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return *s;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine_(std::make_shared<Engine>(FixtureSchema(), FixtureBindings())) {}
  Response Run(const std::string& q, const std::string& vars = "") {
    Request r;
    r.query = q;
    if (!vars.empty()) r.variables = *ParseJSON(vars);
    return Execute(*engine_, r, Context::Background());
  }
  std::shared_ptr<Engine> engine_;
};

TEST(LexerTest, StringsEscapesAndPositions) {
  struct Case {
    std::string source;
    std::string value;
  } cases[] = {
      {R"("a\u00e9\n")", "a\xC3\xA9\n"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u{1F600}")", "\xF0\x9F\x98\x80"},
      {"\"\"\"\n    first\n      second\n    \\\"\"\"\n  \"\"\"", "first\n  second\n\"\"\""},
  };
  for (const auto& c : cases) {
    auto v = ParseValueLiteral(c.source);
    ASSERT_TRUE(v.has_value()) << c.source << ": " << v.error().message;
    EXPECT_EQ(v->text, c.value) << c.source;
  }
  for (std::string bad : {R"("\ud83d")", R"("\ude00x")", R"("\q")", "\"open", "\"a\nb\""}) {
    EXPECT_FALSE(ParseValueLiteral(bad).has_value()) << bad;
  }
  auto doc = ParseDocument("{\n  a\n  b(x: 1.5e3) @skip(if: $v)\n}");
  ASSERT_TRUE(doc.has_value());
  const auto& sel = doc->operations[0].selection_set.selections;
  EXPECT_EQ(sel[1].loc.line, 3);
  EXPECT_EQ(sel[1].loc.column, 3);
  EXPECT_EQ(sel[1].args[0].value.kind, Value::Kind::Float);
  auto err = ParseDocument("{\n  a(x: 01)\n}");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().loc.line, 2);
  EXPECT_EQ(err.error().message, "Invalid number, unexpected digit after 0: \"1\".");
}

// A document's names and literals are its own: they stay when the text it was parsed from
// is overwritten and gone, and a copy keeps them when the first document goes.
TEST(LexerTest, ADocumentOutlivesItsText) {
  auto text = std::make_unique<std::string>(
      "query Op($v: Int = 3) { al: item(id: \"a long literal text of the document\") @include(if: true) "
      "{ ...Frag } } fragment Frag on Item { name }");
  auto doc = ParseDocument(*text);
  ASSERT_TRUE(doc.has_value());
  std::fill(text->begin(), text->end(), 'x');
  text.reset();
  auto first = std::make_unique<Document>(std::move(*doc));
  Document copy = *first;
  first.reset();
  const OperationDefinition& op = copy.operations[0];
  EXPECT_EQ(op.kind, "query");
  EXPECT_EQ(op.name, "Op");
  EXPECT_EQ(op.variables[0].name, "v");
  EXPECT_EQ(op.variables[0].default_value.text, "3");
  const Selection& field = op.selection_set.selections[0];
  EXPECT_EQ(field.alias, "al");
  EXPECT_EQ(field.name, "item");
  EXPECT_EQ(field.args[0].name, "id");
  EXPECT_EQ(field.args[0].value.text, "a long literal text of the document");
  EXPECT_EQ(field.directives[0].name, "include");
  EXPECT_EQ(field.directives[0].args[0].name, "if");
  EXPECT_EQ(field.selection_set.selections[0].name, "Frag");
  EXPECT_EQ(copy.fragments[0].name, "Frag");
  EXPECT_EQ(copy.fragments[0].type_condition, "Item");
  EXPECT_EQ(copy.Fragment("Frag"), &copy.fragments[0]);
  EXPECT_EQ(copy.fragments[0].selection_set.selections[0].name, "name");
}

TEST(ValuesTest, JSONReaderKeepsNumberText) {
  auto v = ParseJSON(R"({"a": 1.50, "b": [12345678901234567890, -0e5], "c": "x\u00e9", "a": 2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->fields.size(), 3u);
  EXPECT_EQ(v->Field("a")->text, "2");
  EXPECT_EQ(v->Field("b")->list[0].text, "12345678901234567890");
  EXPECT_EQ(v->Field("b")->list[1].text, "-0e5");
  EXPECT_EQ(v->Field("c")->text, "x\xC3\xA9");
  for (const char* bad : {"{", "[1,]", "01", "{\"a\" 1}", "\"\x01\"", "1 2"}) EXPECT_FALSE(ParseJSON(bad).has_value()) << bad;
}

// Strings are scanned a word at a time: an escape, the closing quote, a control
// character or a multi-byte character at every offset within and across words.
TEST(ValuesTest, JSONReaderStringsAtEveryOffset) {
  for (size_t at = 0; at < 20; ++at) {
    std::string pad(at, 'a'), tail(11, 'z');
    auto v = ParseJSON("\"" + pad + "\\n\xC3\xA9" + tail + "\"");
    ASSERT_TRUE(v.has_value()) << at;
    EXPECT_EQ(v->text, pad + "\n\xC3\xA9" + tail) << at;
    v = ParseJSON("[\"" + pad + "\",\"" + tail + "\"]");
    ASSERT_TRUE(v.has_value()) << at;
    EXPECT_EQ(v->list[0].text, pad);
    EXPECT_EQ(v->list[1].text, tail);
    for (char bad : {'\x01', '\x1f', '\n'}) EXPECT_FALSE(ParseJSON("\"" + pad + bad + tail + "\"").has_value()) << at;
    EXPECT_FALSE(ParseJSON("\"" + pad + tail).has_value()) << at;
  }
}

// Long texts are scanned sixteen bytes at a time: what ends a run is found in every place
// of the first three blocks, and bytes that do not end one (space, DEL, high bytes) pass.
TEST(ValuesTest, JSONReaderLongStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\n", "\n"}, {"\\\"", "\""}, {"\\u00e9", "\xC3\xA9"}, {" ", " "}, {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}};
  for (size_t at = 0; at < 48; ++at) {
    std::string pad(at, 'a'), tail(40, 'z');
    for (const auto& [sent, read] : cases) {
      auto v = ParseJSON("\"" + pad + sent + tail + "\"");
      ASSERT_TRUE(v.has_value()) << at;
      EXPECT_EQ(v->text, pad + read + tail) << at;
    }
    auto v = ParseJSON("{\"" + pad + "\":\"" + tail + "\"}");
    ASSERT_TRUE(v.has_value()) << at;
    EXPECT_EQ(v->fields.at(0).first, pad);
    for (char bad : {'\x01', '\x1f', '\t'}) EXPECT_FALSE(ParseJSON("\"" + pad + bad + tail + "\"").has_value()) << at;
    EXPECT_FALSE(ParseJSON("\"" + pad + tail).has_value()) << at;
  }
}

TEST(ValuesTest, JSONReaderSkipsOneTopLevelMember) {
  struct Case {
    std::string text, skipped, read;  // read: the value without the skipped member, as JSON
  } cases[] = {
      {R"({"a":1,"v":{"x":[1,"]"]},"b":"c"})", R"({"x":[1,"]"]})", R"({"a":1,"v":null,"b":"c"})"},
      {R"({ "v" : [ 1 ] , "v": "last" })", R"("last")", R"({"v":null})"},
      {R"({"o":{"v":1}})", "", R"({"o":{"v":1}})"},
      {R"([{"v":1}])", "", R"([{"v":1}])"},
      {R"({"w":2})", "", R"({"w":2})"},
  };
  for (const auto& c : cases) {
    std::string_view skipped = "unset";
    auto v = ParseJSONSkipping(c.text, "v", skipped);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(skipped, c.skipped) << c.text;
    std::string read;
    WriteJSON(read, *v);
    EXPECT_EQ(read, c.read) << c.text;
  }
}

TEST(ValuesTest, StandardCoercions) {
  auto lit = [](const char* src) { return *ParseValueLiteral(src); };
  Value number;
  number.kind = Value::Kind::Number;
  number.text = "10";
  Value frac = number;
  frac.text = "1.5";
  EXPECT_EQ(*CoerceString(lit("true")), "true");
  EXPECT_EQ(*CoerceString(lit("12")), "12");
  EXPECT_EQ(*CoerceString(lit("1.5")), "1.500000");
  EXPECT_EQ(*CoerceString(lit("null")), "null");
  EXPECT_EQ(CoerceString(number).error().Text(), "number is not a string");
  EXPECT_EQ(*CoerceInt(number), 10);
  EXPECT_EQ(*CoerceInt(lit("\"10\"")), 10);
  EXPECT_EQ(CoerceInt(frac).error().Text(), "parsing \"1.5\": invalid syntax");
  EXPECT_EQ(CoerceInt(lit("1.5")).error().Text(), "float is not an int");
  EXPECT_EQ(CoerceInt(lit("null")).error().Text(), "null is not an int");
  EXPECT_EQ(*CoerceInt(lit("9223372036854775807")), INT64_MAX);
  EXPECT_TRUE(*CoerceBool(lit("\"TRUE\"")));
  EXPECT_FALSE(*CoerceBool(lit("\"yes\"")));
  EXPECT_TRUE(*CoerceBool(lit("3")));
  EXPECT_EQ(CoerceBool(lit("null")).error().Text(), "null is not a bool");
}

TEST_F(EngineTest, CompletionAndNullPropagation) {
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {
      // Absent non-null list is [], absent nullable list null.
      {"{ items { id } optNames }", R"({"data":{"items":[],"optNames":null}})"},
      {"{ names(mode: \"absent\") }", R"({"data":{"names":[]}})"},
      // A null element of [String!]! nulls the list; one error, on the list's path.
      {"{ names(mode: \"holes\") color }",
       R"({"errors":[{"message":"must not be null","path":["names"]}],"data":null})"},
      // An element whose non-null field is absent is null in a nullable-element list.
      {"{ items(n: 2) { id } }",
       R"({"errors":[{"message":"must not be null","path":["items",1,"id"]}],"data":{"items":[{"id":"0"},null]}})"},
      // An abort in one element empties the whole list.
      {"{ items(n: 3) { id } }",
       R"({"errors":[{"message":"internal system error","path":["items",1,"id"]}],"data":{"items":[{"id":"0"},null,{"id":"2"}]}})"},
      // A field error in a later element, where a field without arguments takes the short path.
      {"{ items(n: 3) { note } }",
       R"({"errors":[{"message":"no note","path":["items",1,"note"]}],"data":{"items":[{"note":"n0"},{"note":null},{"note":"n2"}]}})"},
      {"{ items(n: 5) { id } }",
       R"({"errors":[{"message":"internal system error","path":["items",2]}],"data":{"items":[]}})"},
      {"{ items(n: 4) { id } }", R"({"data":{"items":[null,{"id":"1"},{"id":"2"},{"id":"3"}]}})"},
      // Null element in [Item!]! nulls the list and, through the non-null field, the data.
      {"{ strictItems { id } }",
       R"({"errors":[{"message":"must not be null","path":["strictItems",1]}],"data":null})"},
      {"{ nonNullItem { id } }", R"({"errors":[{"message":"must not be null","path":["nonNullItem"]}],"data":null})"},
      // A resolver error on a path below the field is kept; no "must not be null" is added.
      {"{ x: item(id: \"fail\") { id } }", R"({"errors":[{"message":"bad id","path":["x","id"]}],"data":{"x":null}})"},
      {"{ item(id: \"none\") { id } }", R"({"data":{"item":null}})"},
      // Non-null list field with an absent value inside a nested object.
      {"{ item { tags child { id child { id } } } }",
       R"({"data":{"item":{"tags":[],"child":{"id":"1c","child":{"id":"1cc"}}}}})"},
      {"{ item { ...F ... on Item { name } } } fragment F on Item { id id2: id }",
       R"({"data":{"item":{"id":"1","id2":"1","name":null}}})"},
      {"query($no: Boolean = true) { item { id @skip(if: $no) name @include(if: $no) } }",
       R"({"data":{"item":{"name":null}}})"},
      {"{ item { __typename } color }", R"({"data":{"item":{"__typename":"Item"},"color":"GREEN"}})"},
      {"{ names }", R"({"data":{"names":["a\"<b>"]}})"},
  };
  for (const auto& c : cases) {
    Response r = Run(c.query);
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

// A long answer grows its buffer many times while keys and strings are written.
TEST_F(EngineTest, LongAnswersAreWrittenWhole) {
  for (int n : {1, 40, 700}) {
    std::string want = R"({"data":{"items":[)";
    for (int i = 0; i < n; ++i)
      want += (i ? "," : "") + fmt::format(R"({{"id":"{}","aLongerResponseKeyForTheName":null}})", i);
    want += "]}}";
    EXPECT_EQ(Run(fmt::format("{{ items(n: {}) {{ id aLongerResponseKeyForTheName: name }} }}", n)).body, want) << n;
  }
}

TEST_F(EngineTest, RawArgumentsKeepLiteralsAndVariableText) {
  struct Case {
    const char* query;
    const char* vars;
    const char* echo;
  } cases[] = {
      {"{ echo(i: 10, s: \"x\", e: RED, f: 3) }", "", R"({"s":"x","i":10,"e":"RED","f":3})"},
      {"query($i: Int, $f: [Int]) { echo(i: $i, f: $f) }", R"({"i": 1.50, "f": 7})", R"({"i":1.50,"f":[7]})"},
      {"query($i: Int) { echo(i: $i) }", R"({"i": "10"})", R"({"i":"10"})"},
      // An absent variable leaves no entry; inside an object the member is left out.
      {"query($i: Int, $s: String) { echo(i: $i, o: {a: 1, b: $s}) }", "{}", R"({"o":{"a":1}})"},
      // Enums in variables match names regardless of case; the decoder compares exactly.
      {"query($e: Color) { echo(e: $e) }", R"({"e": "red"})", R"({"e":"red"})"},
      {"query($any: Any) { echo(any: $any) }", R"({"any": {"z": [1, 2.0]}})", R"({"any":{"z":[1,2.0]}})"},
  };
  for (const auto& c : cases) {
    Response r = Run(c.query, c.vars);
    EXPECT_EQ(r.body, std::string(R"({"data":{"echo":)") + c.echo + "}}") << c.query;
  }
}

TEST_F(EngineTest, RequestErrors) {
  struct Case {
    const char* query;
    const char* vars;
    const char* message;
  } cases[] = {
      {"query($i: Int!) { echo(i: $i) }", "{}", "Variable \\\"$i\\\" of required type \\\"Int!\\\" was not provided."},
      {"query($i: Int!) { echo(i: $i) }", R"({"i": null})", "must not be null"},
      {"query($e: Color) { echo(e: $e) }", R"({"e": "BLUE"})", "BLUE is not a valid Color"},
      {"query($e: Color) { echo(e: $e) }", R"({"e": 1})", "enums must be strings"},
      {"query($o: In) { echo(o: $o) }", R"({"o": {"b": "x"}})", "Field \\\"a\\\" of required type \\\"Int!\\\" was not provided."},
      {"query($o: In) { echo(o: $o) }", R"({"o": {"a": 1, "z": 1}})", "Field \\\"z\\\" is not defined by type \\\"In\\\"."},
      {"query($b: Boolean!) { item @skip(if: $b) { id } }", R"({"b": "yes"})", "Boolean cannot represent"},
      // The place of the bad value within its variable: a list's index, an object's member.
      {"query($f: [Int]) { echo(f: $f) }", R"({"f": [1, 2, true]})", "Variable \\\"$f[2]\\\" got invalid value: Int cannot"},
      {"query($o: In) { echo(o: $o) }", R"({"o": {"a": true}})", "Variable \\\"$o.a\\\" got invalid value: Int cannot"},
      {"{ item { id } ", "", "Syntax Error: Expected Name, found <EOF>."},
      {"query A { color } query B { color }", "", "operation name is required"},
  };
  for (const auto& c : cases) {
    Response r = Run(c.query, c.vars);
    EXPECT_EQ(r.status, 422) << c.query;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.query << " -> " << r.body;
  }
}

TEST_F(EngineTest, FieldLimitEndsTheOperation) {
  ExecutionLimits limits;
  limits.max_completed_fields = 50;
  Engine small(FixtureSchema(), FixtureBindings(), limits);
  Request r;
  r.query = "{ items(n: 100) { id } }";
  Response resp = Execute(small, r, Context::Background());
  EXPECT_EQ(resp.status, 422);
  EXPECT_NE(resp.body.find("exceeds the limit of 50 completed fields"), std::string::npos);
  // The limit is exact on one thread: two root fields of one list field and three
  // elements' ids each complete eight fields. (Root fields side by side may end early by
  // less than a chunk each, so the helpers that a loaded machine calls in are ruled out.)
  for (int64_t limit : {7, 8}) {
    ExecutionLimits l;
    l.max_completed_fields = limit;
    l.root_parallelism = 1;
    Engine e(FixtureSchema(), FixtureBindings(), l);
    r.query = "{ a: items(n: 3) { id } b: items(n: 3) { id } }";
    resp = Execute(e, r, Context::Background());
    EXPECT_EQ(resp.status, limit == 8 ? 200 : 422) << limit << resp.body;
    // The same document again: what the first run kept does not change the count.
    resp = Execute(e, r, Context::Background());
    EXPECT_EQ(resp.status, limit == 8 ? 200 : 422) << limit << resp.body;
  }
  // Fragment fan-out: each level doubles the fields, the validator still finishes fast.
  std::string q = "{ item { ...F0 } }";
  for (int i = 0; i < 40; ++i)
    q += fmt::format(" fragment F{} on Item {{ child {{ ...F{} }} c2: child {{ ...F{} }} }}", i, i + 1, i + 1);
  q += " fragment F40 on Item { id }";
  r.query = q;
  resp = Execute(*engine_, r, Context::Background());
  EXPECT_EQ(resp.status, 422) << resp.body.substr(0, 300);
}

TEST_F(EngineTest, SelfCheckNamesMissingAndStrayBindings) {
  EXPECT_TRUE(engine_->SelfCheck().has_value());
  Bindings b = FixtureBindings();
  b.Bind("Item", "nope", [](const FieldCall&) -> FieldResult { return Out(); });
  Bindings partial;
  partial.Bind("Query", "color", [](const FieldCall&) -> FieldResult { return Out(); });
  auto stray = b.Check(engine_->schema());
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().Text(), "GraphQL bindings do not match the schema: binding Item.nope names no field of the schema");
  auto missing = partial.Check(engine_->schema());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("field Item.id has no binding"), std::string::npos);
}

// The argument names a binding reads are held to its field's arguments: a misspelt one
// fails the self-check instead of reading as absent on every request.
TEST_F(EngineTest, SelfCheckHoldsTheArgumentsABindingReadsToTheSchema) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    const char* want_error;  // empty: the check passes
  } cases[] = {
      {"declared argument", {"n"}, ""},
      {"misspelt argument", {"m"},
       "GraphQL bindings do not match the schema: binding Query.items reads argument m, which the field does not "
       "declare"},
      {"case matters", {"N"},
       "GraphQL bindings do not match the schema: binding Query.items reads argument N, which the field does not "
       "declare"},
      {"one good, one bad", {"n", "limit"},
       "GraphQL bindings do not match the schema: binding Query.items reads argument limit, which the field does not "
       "declare"},
  };
  for (const auto& c : cases) {
    for (bool blocking : {false, true}) {
      Bindings b = FixtureBindings();
      auto fn = [](const FieldCall&) -> FieldResult { return Out::List({}); };
      if (blocking) {
        b.BindBlocking("Query", "items", fn, c.reads);
      } else {
        b.Bind("Query", "items", fn, c.reads);
      }
      auto st = b.Check(engine_->schema());
      if (*c.want_error == '\0') {
        EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
      } else {
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_EQ(st.error().Text(), c.want_error) << c.name;
      }
    }
  }
  // Binding the field again replaces what the earlier binding read.
  Bindings b = FixtureBindings();
  b.Bind("Query", "items", [](const FieldCall&) -> FieldResult { return Out::List({}); }, {"m"});
  b.Bind("Query", "items", [](const FieldCall&) -> FieldResult { return Out::List({}); }, {"n"});
  EXPECT_TRUE(b.Check(engine_->schema()).has_value());
}

TEST_F(EngineTest, SchemaRulesRefuseBrokenSources) {
  struct Case {
    const char* sdl;
    const char* error;
  } cases[] = {
      {"type Query { a: Int } type Query { b: Int }", "s.graphql:1: There can be only one type named \"Query\"."},
      {"type Query { a: In } input In { x: Int }", "s.graphql:1: The type of Query.a must be Output Type but got: In."},
      {"type Query { a(x: Query): Int }", "s.graphql:1: The type of Query.a(x:) must be Input Type but got: Query."},
      {"type Query {\n a: Int\n a: Int }", "s.graphql:3: Field \"Query.a\" can only be defined once."},
      {"type Query { a: Int @nope }", "s.graphql:1: Unknown directive \"@nope\"."},
      {"type Query { a: Int } input A { b: B! } input B { a: A! }",
       "s.graphql:1: Cannot reference Input Object \"A\" within itself through a series of non-null fields."},
      {"type Query { __a: Int }", "s.graphql:1: Name \"__a\" must not begin with \"__\", which is reserved by GraphQL introspection."},
      {"type Mutation { a: Int }", "Query root type must be provided."},
      {"enum E { }\ntype Query { a: Int }", "s.graphql:1: Enum type E must define one or more values."},
  };
  for (const auto& c : cases) {
    auto s = BuildSchema({{"s.graphql", c.sdl}});
    ASSERT_FALSE(s.has_value()) << c.sdl;
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST_F(EngineTest, TransportCachesAndPersistedQueries) {
  Transport t(engine_, {.document_cache = 2, .persisted_queries = 1});
  auto ctx = Context::Background();
  Response r = t.HandlePost(R"({"query":"{ color }"})", ctx);
  EXPECT_EQ(r.body, R"({"data":{"color":"GREEN"}})");
  EXPECT_EQ(t.cached_documents(), 1u);
  t.HandlePost(R"({"query":"{ color }"})", ctx);
  t.HandlePost(R"({"query":"{ a: color }"})", ctx);
  t.HandlePost(R"({"query":"{ b: color }"})", ctx);
  EXPECT_EQ(t.cached_documents(), 2u);

  std::string q = "{ c: color }";
  std::string hash = SHA256Hex(q);
  std::string by_hash = R"({"extensions":{"persistedQuery":{"version":1,"sha256Hash":")" + hash + "\"}}}";
  r = t.HandlePost(by_hash, ctx);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"errors":[{"message":"PersistedQueryNotFound","extensions":{"code":"PERSISTED_QUERY_NOT_FOUND"}}],"data":null})");
  r = t.HandlePost(R"({"query":"{ c: color }","extensions":{"persistedQuery":{"version":1,"sha256Hash":")" + hash + "\"}}}",
                   ctx);
  EXPECT_EQ(r.body, R"({"data":{"c":"GREEN"}})");
  r = t.HandlePost(by_hash, ctx);
  EXPECT_EQ(r.body, R"({"data":{"c":"GREEN"}})");
  r = t.HandlePost(R"({"query":"{ color }","extensions":{"persistedQuery":{"version":1,"sha256Hash":"00"}}})", ctx);
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("provided APQ hash does not match query"), std::string::npos);
  r = t.HandlePost(R"({"query":"{ color }","extensions":{"persistedQuery":{"version":2,"sha256Hash":"00"}}})", ctx);
  EXPECT_EQ(r.status, 422);

  for (const char* bad : {"not json", "[1]", R"({"query": 1})", R"({"query":"{color}","variables":[1]})"}) {
    r = t.HandlePost(bad, ctx);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.body.find("json request body could not be decoded"), std::string::npos) << r.body;
  }
  r = t.HandlePost(R"({"query":"mutation($v: Int!) { set(v: $v) }","variables":{"v":7}})", ctx);
  EXPECT_EQ(r.body, R"({"data":{"set":7}})");
}

// The body's variables are read only when their text differs from the last one the
// document's plan coerced: every change of text or value shows in the answer.
TEST_F(EngineTest, TransportReadsVariablesOnlyWhenTheirTextChanges) {
  Transport t(engine_);
  auto ctx = Context::Background();
  const std::string q = R"("query":"query($s: String, $i: Int) { echo(s: $s, i: $i) }")";
  struct Case {
    std::string rest;  // after the query member
    std::string body;  // the answer
  } cases[] = {
      {R"(,"variables":{"s":"a","i":1})", R"({"data":{"echo":{"s":"a","i":1}}})"},
      {R"(,"variables":{"s":"a","i":1})", R"({"data":{"echo":{"s":"a","i":1}}})"},
      {R"(,"variables": {"s": "a", "i": 1})", R"({"data":{"echo":{"s":"a","i":1}}})"},
      {R"(,"variables":{"s":"a","i":1})", R"({"data":{"echo":{"s":"a","i":1}}})"},
      {R"(,"variables":{"s":"b","i":1})", R"({"data":{"echo":{"s":"b","i":1}}})"},
      {R"(,"variables":{"s":"a","i":1})", R"({"data":{"echo":{"s":"a","i":1}}})"},
      {R"(,"variables":{"s":"x"},"variables":{"s":"y"})", R"({"data":{"echo":{"s":"y"}}})"},
      {R"(,"variables":{"i":2.50})", R"({"data":{"echo":{"i":2.50}}})"},
      {R"(,"variables":null)", R"({"data":{"echo":{}}})"},
      {"", R"({"data":{"echo":{}}})"},
      {R"(,"variables":{"s":"a\u0022","i":1})", R"({"data":{"echo":{"s":"a\"","i":1}}})"},
  };
  for (const auto& c : cases) {
    Response r = t.HandlePost("{" + q + c.rest + "}", ctx);
    EXPECT_EQ(r.body, c.body) << c.rest;
  }
  // Variables only checked are refused as those read are, in the reader's own words.
  for (std::string rest : {R"(,"variables":{"s":})", R"(,"variables":[1])", R"(,"variables":"x")",
                           R"(,"variables":{"s":"\x"})", R"(,"variables":{"s":"a")", R"(,"variables":{"s":1e})",
                           R"(,"variables":{"s":tru})"}) {
    std::string body = "{" + q + rest + "}";
    Response r = t.HandlePost(body, ctx);
    EXPECT_EQ(r.status, 400) << rest;
    auto read = ParseJSON(body);
    std::string why = read ? "query and operationName must be strings" : read.error().Text();
    std::string quoted = json::Quote(why);
    EXPECT_NE(r.body.find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << rest << " " << r.body;
  }
}

// The query text is looked up as the body holds it and read only on a miss: a text sent
// with other escapes is the same document, and a faulty one (cached or not) is refused in
// the words of a reader that reads the whole body, its first fault first.
TEST_F(EngineTest, QueryTextLeftUnreadAnswersAsOneRead) {
  Transport t(engine_);
  auto ctx = Context::Background();
  // Each body twice: the second time its query text may be matched without being read.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"query":"{ echo(s: \"a\") }"})", 200, R"({"data":{"echo":{"s":"a"}}})"},
      {R"({"query":"\u007b echo(s: \u0022a\u0022) }"})", 200, R"({"data":{"echo":{"s":"a"}}})"},
      {R"({ "query" : "{ echo(s: \"a\") }" , "operationName" : null })", 200, R"({"data":{"echo":{"s":"a"}}})"},
      // Members beside the query are read as JSON, whatever they are.
      {R"({"query":"{ echo(s: \"a\") }","x":18446744073709551616})", 200, R"({"data":{"echo":{"s":"a"}}})"},
      {R"({"query":"{ echo(s: \"a\") }","x":-0})", 200, R"({"data":{"echo":{"s":"a"}}})"},
      {R"({"query":"{ echo(s: \"a\") }","x":012})", 400, R"({"errors":[{"message":"json request body could not be decoded: invalid JSON at offset 35: expected ',' or '}'"}],"data":null})"},
      // A lone surrogate in the query text reads as U+FFFD.
      {R"({"query":"{ echo(s: \"\ud800\") }"})", 200, "{\"data\":{\"echo\":{\"s\":\"\xEF\xBF\xBD\"}}}"},
      {"{\"query\":\"{ echo }\x01\",\"operationName\":5}", 400, R"({"errors":[{"message":"json request body could not be decoded: invalid JSON at offset 18: control character in string"}],"data":null})"},
      {"{\"query\":\"{ echo }\x01\",\"x\":}", 400, R"({"errors":[{"message":"json request body could not be decoded: invalid JSON at offset 18: control character in string"}],"data":null})"},
      {R"({"query":"{ echo(s: \"a\") }","x":})", 400, R"({"errors":[{"message":"json request body could not be decoded: invalid JSON at offset 34: unexpected character"}],"data":null})"},
      {R"({"query":"{ ech\q }"})", 400, R"({"errors":[{"message":"json request body could not be decoded: invalid JSON at offset 17: invalid escape"}],"data":null})"},
      {R"({"query":{"a":1}})", 400, R"({"errors":[{"message":"json request body could not be decoded: query and operationName must be strings, variables and extensions objects"}],"data":null})"},
      {R"({"query":{"a":}})", 400, R"({"errors":[{"message":"json request body could not be decoded: invalid JSON at offset 14: unexpected character"}],"data":null})"},
      {R"({"query":"{ echo(s: \"a\") })", 400, R"({"errors":[{"message":"json request body could not be decoded: invalid JSON at offset 28: unterminated string"}],"data":null})"},
      {R"({"query":7,"query":"{ echo(s: \"a\") }","query":[1,]})", 400, R"({"errors":[{"message":"json request body could not be decoded: invalid JSON at offset 51: unexpected character"}],"data":null})"},
      {R"({"query":null})", 422, R"({"errors":[{"message":"no operation provided","extensions":{"code":"GRAPHQL_VALIDATION_FAILED"}}],"data":null})"},
  };
  for (const auto& c : cases)
    for (int round = 0; round < 2; ++round) {
      Response r = t.HandlePost(c.body, ctx);
      EXPECT_EQ(r.status, c.status) << c.body;
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
}

// Each byte of a POST body goes through the JSON reader once at most: the variables are
// read when they differ from the ones the document's kept plan coerced last, and not at
// all when their text is the same; the query text only when no document was made from it.
TEST_F(EngineTest, PostBodyIsReadOnce) {
  Transport t(engine_);
  auto ctx = Context::Background();
  const std::string query = R"("query($s: String) { echo(s: $s) }")";
  auto body = [&](std::string_view vars) {
    return R"({"query":)" + query + R"(,"variables":)" + std::string(vars) + "}";
  };
  const std::string a = R"({"s":"a \"quoted\" [text]"})", b = R"({"s":"b"})";
  struct Case {
    std::string body;
    size_t read;  // bytes the reader reads for it
    std::string answer;
  } cases[] = {
      {body(a), body(a).size(), R"({"data":{"echo":{"s":"a \"quoted\" [text]"}}})"},
      {body(a), body(a).size() - a.size() - query.size(), R"({"data":{"echo":{"s":"a \"quoted\" [text]"}}})"},
      {body(b), body(b).size() - query.size(), R"({"data":{"echo":{"s":"b"}}})"},
      {body("null"), body("null").size() - query.size(), R"({"data":{"echo":{}}})"},
  };
  for (const auto& c : cases) {
    uint64_t before = JSONBytesReadOnThisThread();
    Response r = t.HandlePost(c.body, ctx);
    EXPECT_EQ(JSONBytesReadOnThisThread() - before, c.read) << c.body;
    EXPECT_EQ(r.body, c.answer);
  }
}

// A body whose operations ask for meta fields alone is answered from its bytes once it
// has been answered: no JSON read, no execution. Anything else is read and run each time.
TEST_F(EngineTest, MetaOnlyAnswersAreKeptByTheirBytes) {
  Transport t(engine_);
  auto ctx = Context::Background();
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    bool kept;
  } cases[] = {
      {"typename", "application/json", R"({"query":"{ __typename }"})", true},
      {"type lookup", "application/json", R"({"query":"{ __type(name: \"Item\") { name } }"})", true},
      {"named operation", "application/json", R"({"query":"query A { __typename } query B { t: __typename }","operationName":"B"})", true},
      {"a data field beside", "application/json", R"({"query":"{ __typename color }"})", false},
      {"a fragment at the root", "application/json", R"({"query":"{ ...F } fragment F on Query { __typename }"})", false},
      {"a mutation", "application/json", R"({"query":"mutation { __typename }"})", false},
      {"a persisted query", "application/json",
       R"({"query":"{ __typename }","extensions":{"persistedQuery":{"version":1,"sha256Hash":"x"}}})", false},
      {"a refused document", "application/json", R"({"query":"{ __nope }"})", false},
      {"multipart", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n"
       R"({"query":"{ __typename }"})" "\r\n--b--\r\n", false},
  };
  for (const auto& c : cases) {
    Response first = t.Handle(c.content_type, c.body, ctx);
    auto known = t.KnownAnswer(c.content_type, c.body);
    EXPECT_EQ(known != nullptr, c.kept) << c.name << ": " << first.body;
    uint64_t before = JSONBytesReadOnThisThread();
    Response again = t.Handle(c.content_type, c.body, ctx);
    EXPECT_EQ(JSONBytesReadOnThisThread() == before, c.kept) << c.name;
    EXPECT_EQ(again.status, first.status) << c.name;
    EXPECT_EQ(again.body, first.body) << c.name;
    if (known) { EXPECT_EQ(*known, first.body) << c.name; }
  }
  // The same document in other bytes is another body: read, then kept too.
  EXPECT_EQ(t.KnownAnswer("application/json", R"({"query":"{__typename}"})"), nullptr);
  // A body over the size kept is never kept.
  std::string big = R"({"query":"{ __typename }","operationName":null)" + std::string(Transport::kKnownBodyBytes, ' ') + "}";
  EXPECT_EQ(t.Handle("application/json", big, ctx).status, 200);
  EXPECT_EQ(t.KnownAnswer("application/json", big), nullptr);
}

// A full map keeps what it holds and takes nothing more.
TEST(KeepingMapTest, KeepsWhatItHoldsOnceFull) {
  KeepingMap<int> m(2);
  m.Put("a", 1);
  m.Put("b", 2);
  m.Put("c", 3);
  m.Put("a", 9);
  EXPECT_EQ(m.Get("a"), 1);
  EXPECT_EQ(m.Get("b"), 2);
  EXPECT_EQ(m.Get("c"), std::nullopt);
}

// Fragments that each spread the next one twice: 2^levels spreads of the last one's
// selection when expanded naively, a few bytes per level when each fragment is visited
// once per selection set.
std::string FanOutDocument(int levels, std::string_view root, std::string_view type, std::string_view leaf) {
  std::string q = fmt::format("{{ {} }}", root);
  for (int i = 0; i < levels; ++i) q += fmt::format(" fragment F{} on {} {{ ...F{} ...F{} }}", i, type, i + 1, i + 1);
  return q + fmt::format(" fragment F{} on {} {{ {} }}", levels, type, leaf);
}

// Work in proportion to the document: with budgets far below what a naive expansion
// needs, fan-out documents are answered in full, through the transport as a client
// sends them.
TEST_F(EngineTest, FragmentFanOutCostsWhatTheDocumentHolds) {
  ExecutionLimits limits;
  limits.max_completed_fields = 10;
  limits.max_collection_steps = 200;
  limits.validation.max_steps = 2000;
  Transport t(std::make_shared<Engine>(FixtureSchema(), FixtureBindings(), limits));
  struct Case {
    std::string query;
    std::string data;
  } cases[] = {
      {FanOutDocument(30, "...F0", "Query", "__typename"), R"({"__typename":"Query"})"},
      {FanOutDocument(30, "item { ...F0 }", "Item", "id __typename"), R"({"item":{"id":"1","__typename":"Item"}})"},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.query.size(), 2000u);
    Response r = t.HandlePost(fmt::format(R"({{"query":{}}})", json::Quote(c.query)), Context::Background());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"data":)" + c.data + "}");
  }
}

// Rules whose work grows faster than the document share one budget: past it the
// document is refused as too complex, and within it the same document passes.
TEST(ValidationTest, BudgetBoundsWorkAcrossOperations) {
  auto schema = FixtureSchema();
  // Every operation spreads one wide fragment: the overlap rule walks it once per
  // operation, and the variables rule looks at its usages once per operation.
  std::string wide = "fragment W on Query {";
  for (int i = 0; i < 100; ++i) wide += fmt::format(" f{}: echo(i: $v)", i);
  wide += " }";
  std::string ops;
  for (int i = 0; i < 100; ++i) ops += fmt::format("query Q{}($v: Int) {{ ...W }} ", i);
  std::string doc_text = ops + wide;
  auto doc = ParseDocument(doc_text);
  ASSERT_TRUE(doc.has_value());
  struct Case {
    int64_t budget;
    std::vector<std::string> messages;
  } cases[] = {
      {1'000'000, {}},
      {5'000, {"The operation is too complex to validate."}},
  };
  for (const auto& c : cases) {
    ValidationLimits limits;
    limits.max_steps = c.budget;
    std::vector<std::string> messages;
    for (const auto& e : Validate(*schema, *doc, limits)) messages.push_back(e.message);
    EXPECT_EQ(messages, c.messages) << c.budget;
  }
}

namespace {

std::string Form(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, filename, content] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: text/plain";
    body += "\r\n\r\n" + content + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

}  // namespace

TEST_F(EngineTest, MultipartFormAnswersLikeJSON) {
  Transport t(engine_);
  auto ctx = Context::Background();
  const std::string form = "multipart/form-data; boundary=XyZ";
  auto json = t.Handle("application/json", R"({"query":"{ __typename }"})", ctx);
  auto multi = t.Handle(form, Form({{"operations", "", R"({"query":"{ __typename }"})"}, {"map", "", "{}"}}), ctx);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, R"({"data":{"__typename":"Query"}})");
  EXPECT_EQ(multi.status, json.status);
  EXPECT_EQ(multi.body, json.body);

  // A file part fills the variables the map names, inside lists too.
  auto filled = t.Handle("Multipart/Form-Data; boundary=\"XyZ\"",
                         Form({{"operations", "", R"({"query":"query($s: String) { echo(s: $s) }","variables":{"s":null}})"},
                               {"map", "", R"({"0":["variables.s"]})"},
                               {"0", "a.txt", "file text"}}),
                         ctx);
  EXPECT_EQ(filled.body, R"({"data":{"echo":{"s":"file text"}}})");

  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"no boundary here", 400, "multipart form could not be decoded"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n{}", 400, "missing closing boundary"},
      {Form({{"map", "", "{}"}}), 422, "operations form field could not be decoded"},
      {Form({{"operations", "", "{"}, {"map", "", "{}"}}), 422, "operations form field could not be decoded"},
      {Form({{"operations", "", R"({"query":"{ __typename }"})"}}), 422, "map form field could not be decoded"},
      {Form({{"operations", "", R"({"query":"{ __typename }"})"}, {"map", "", R"({"0":["variables.s"]})"}}), 422,
       "failed to get key 0 from form"},
      {Form({{"operations", "", R"({"query":"{ __typename }"})"}, {"map", "", R"({"0":["query"]})"}, {"0", "f", "x"}}),
       422, "invalid operations paths for key 0"},
  };
  for (const auto& c : cases) {
    auto r = t.Handle(form, c.body, ctx);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  Transport small(engine_, {.max_body_bytes = 64});
  auto big = small.Handle(form, Form({{"operations", "", std::string(100, ' ') + R"({"query":"{ __typename }"})"},
                                      {"map", "", "{}"}}),
                          ctx);
  EXPECT_EQ(big.status, 413);
}

// A file part mapped to many variables: what the map expands to is bounded by the body
// cap, checked before any file is put in place.
TEST_F(EngineTest, MultipartMapExpandsWithinTheBodyCap) {
  const std::string form = "multipart/form-data; boundary=XyZ";
  auto request = [](size_t file_bytes, int paths) {
    std::string nulls, map;
    for (int i = 0; i < paths; ++i) {
      nulls += i ? ",null" : "null";
      map += fmt::format("{}\"variables.a.{}\"", i ? "," : "", i);
    }
    return Form({{"operations", "", R"({"query":"query($a: Any) { echo(any: $a) }","variables":{"a":[)" + nulls + "]}}"},
                 {"map", "", R"({"0":[)" + map + "]}"},
                 {"0", "f", std::string(file_bytes, 'x')}});
  };
  auto ctx = Context::Background();
  Transport capped(engine_, {.max_body_bytes = 2000});
  std::string file(100, 'x');
  std::string filled;
  for (int i = 0; i < 10; ++i) filled += (i ? ",\"" : "\"") + file + "\"";
  struct Case {
    Transport* transport;
    size_t file_bytes;
    int paths;
    int status;
    std::string body;
  } cases[] = {
      {&capped, 100, 10, 200, R"({"data":{"echo":{"any":[)" + filled + "]}}}"},
      {&capped, 100, 21, 413, "multipart form expands to more than 2000 bytes"},
  };
  for (const auto& c : cases) {
    std::string body = request(c.file_bytes, c.paths);
    ASSERT_LE(body.size(), 2000u);
    auto r = c.transport->Handle(form, body, ctx);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body.substr(0, 200);
  }
  // A MiB file named a thousand times in a body of about a MiB is refused before any copy.
  Transport t(engine_);
  auto r = t.Handle(form, request(1 << 20, 1000), ctx);
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("multipart form expands to more than 8388608 bytes"), std::string::npos) << r.body;
}

// One prepared document run again and again: what a run keeps for the next must never
// carry one request's variables, directives or bindings into another.
TEST_F(EngineTest, RepeatedRunsOfOneDocumentFollowTheirOwnVariables) {
  auto doc = *engine_->Prepare(
      "query($s: String, $i: Int, $no: Boolean = false) {"
      " e: echo(s: $s, i: 1) k: echo(i: 2) item(id: $s) { id @skip(if: $no) ...N } items(n: $i) { id } }"
      " fragment N on Item { name @include(if: $no) }");
  struct Case {
    const char* vars;
    const char* body;
  } cases[] = {
      {R"({"s":"a","i":1})",
       R"({"data":{"e":{"s":"a","i":1},"k":{"i":2},"item":{"id":"a"},"items":[{"id":"0"}]}})"},
      {R"({"s":"a","i":1})",
       R"({"data":{"e":{"s":"a","i":1},"k":{"i":2},"item":{"id":"a"},"items":[{"id":"0"}]}})"},
      {R"({"s":"b","i":2,"no":true})",
       R"({"errors":[{"message":"must not be null","path":["items",1,"id"]}],"data":{"e":{"s":"b","i":1},"k":{"i":2},"item":{"name":null},"items":[{"id":"0"},null]}})"},
      {R"({"s":"b","i":2,"no":true})",
       R"({"errors":[{"message":"must not be null","path":["items",1,"id"]}],"data":{"e":{"s":"b","i":1},"k":{"i":2},"item":{"name":null},"items":[{"id":"0"},null]}})"},
      {R"({"i":1})", R"({"data":{"e":{"i":1},"k":{"i":2},"item":{"id":"1"},"items":[{"id":"0"}]}})"},
      {R"({"s":"c","i":1,"no":false})",
       R"({"data":{"e":{"s":"c","i":1},"k":{"i":2},"item":{"id":"c"},"items":[{"id":"0"}]}})"},
      {R"({"i":1,"no":"yes"})", "Boolean cannot represent"},
      {R"({"s":"c","i":1})", R"({"data":{"e":{"s":"c","i":1},"k":{"i":2},"item":{"id":"c"},"items":[{"id":"0"}]}})"},
  };
  for (const auto& c : cases) {
    Request req;
    req.variables = *ParseJSON(c.vars);
    Response r = engine_->ExecutePrepared(*doc, req, Context::Background());
    if (std::string_view(c.body).starts_with("{")) {
      EXPECT_EQ(r.body, c.body) << c.vars;
    } else {
      EXPECT_EQ(r.status, 422) << c.vars;
      EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    }
  }

  // Another engine with other bindings runs the same document with its own.
  Bindings other = FixtureBindings();
  other.Bind("Item", "id", [](const FieldCall&) -> FieldResult { return Out::String("other"); });
  Engine second(engine_->schema_ptr(), std::move(other));
  Request req;
  req.variables = *ParseJSON(R"({"s":"a","i":1})");
  EXPECT_EQ(second.ExecutePrepared(*doc, req, Context::Background()).body,
            R"({"data":{"e":{"s":"a","i":1},"k":{"i":2},"item":{"id":"other"},"items":[{"id":"other"}]}})");
  EXPECT_EQ(engine_->ExecutePrepared(*doc, req, Context::Background()).body,
            R"({"data":{"e":{"s":"a","i":1},"k":{"i":2},"item":{"id":"a"},"items":[{"id":"0"}]}})");
  // A copy of the document runs like the original.
  Document copy = *doc;
  EXPECT_EQ(engine_->ExecutePrepared(copy, req, Context::Background()).body,
            R"({"data":{"e":{"s":"a","i":1},"k":{"i":2},"item":{"id":"a"},"items":[{"id":"0"}]}})");
}

// Fields that share a response key, found through fragments, inline fragments and nested
// selections, and in selection sets large enough to be indexed.
TEST(ValidationTest, FieldsSharingAResponseKeyMustMerge) {
  auto schema = FixtureSchema();
  std::string many_keys = "{ item {";
  for (int i = 0; i < 20; ++i) many_keys += " f" + std::to_string(i) + ": id";
  many_keys += " f19: name } }";
  std::string many_fragments = "{ item {";
  for (int i = 0; i < 20; ++i) many_fragments += " ...F" + std::to_string(i) + " ...F" + std::to_string(i);
  many_fragments += " k: name } }";
  for (int i = 0; i < 20; ++i) many_fragments += " fragment F" + std::to_string(i) + " on Item { k: " + (i == 19 ? "id" : "name") + " }";
  auto col = [](const std::string& q, std::string_view part) { return static_cast<int>(q.find(part)) + 1; };
  auto conflict = [](std::string key, std::string reason) {
    return "Fields \"" + key + "\" conflict because " + reason +
           ". Use different aliases on the fields to fetch both if this was intentional.";
  };
  struct Case {
    std::string query;
    std::vector<std::string> messages;
    std::vector<std::vector<std::pair<int, int>>> locations;
  } cases[] = {
      {"{ item { a: id a: name } }", {conflict("a", "\"id\" and \"name\" are different fields")}, {{{1, 10}, {1, 16}}}},
      {"{ item(id: \"1\") { id } item(id: \"2\") { id } }", {conflict("item", "they have differing arguments")},
       {{{1, 3}, {1, 24}}}},
      {"{ item { x: id } item { x: name } }", {conflict("x", "\"id\" and \"name\" are different fields")},
       {{{1, 10}, {1, 25}}}},
      {"{ item { ...A ... on Item { k: name } } } fragment A on Item { k: tags }",
       {conflict("k", "\"tags\" and \"name\" are different fields")}, {{{1, 64}, {1, 29}}}},
      {"{ item { id ...A id } } fragment A on Item { id }", {}, {}},
      {"{ item { ...A ...A } item { ...A } } fragment A on Item { x: id child { x: id } }", {}, {}},
      {"{ a: item { id } a: items(n: 1) { id } }", {conflict("a", "\"item\" and \"items\" are different fields")},
       {{{1, 3}, {1, 18}}}},
      {many_keys, {conflict("f19", "\"id\" and \"name\" are different fields")}, {{{1, col(many_keys, "f19: id")},
                                                                                     {1, col(many_keys, "f19: name")}}}},
      // The first of the group is F0's, reached by the first spread.
      {many_fragments, {conflict("k", "\"name\" and \"id\" are different fields")},
       {{{1, col(many_fragments, "F0 on Item { k") + 13}, {1, col(many_fragments, "k: id")}}}},
  };
  for (const auto& c : cases) {
    auto doc = ParseDocument(c.query);
    ASSERT_TRUE(doc.has_value()) << c.query;
    auto errors = Validate(*schema, *doc);
    std::vector<std::string> messages;
    std::vector<std::vector<std::pair<int, int>>> locations;
    for (const auto& e : errors) {
      messages.push_back(e.message);
      locations.emplace_back();
      for (const auto& l : e.locations) locations.back().emplace_back(l.line, l.column);
    }
    EXPECT_EQ(messages, c.messages) << c.query;
    EXPECT_EQ(locations, c.locations) << c.query;
  }
}

TEST_F(EngineTest, IntrospectionOfWrappersAndDeprecation) {
  Response r = Run(R"({ __type(name: "Item") { description fields { name type { kind name ofType { kind name ofType { kind name } } } } }
                       c: __type(name: "Color") { enumValues { name } all: enumValues(includeDeprecated: true) { name isDeprecated deprecationReason } } })");
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.has_value()) << r.body;
  const auto& item = (*v)["data"]["__type"];
  EXPECT_EQ(item["description"], "An item.");
  EXPECT_EQ(item["fields"][2]["type"].dump(),
            R"({"kind":"NON_NULL","name":null,"ofType":{"kind":"LIST","name":null,"ofType":{"kind":"NON_NULL","name":null}}})");
  EXPECT_EQ((*v)["data"]["c"]["enumValues"].size(), 1u);
  EXPECT_EQ((*v)["data"]["c"]["all"][1].dump(), R"({"deprecationReason":"gone","isDeprecated":true,"name":"GREEN"})");
}

// Root fields of a query whose resolvers wait for one another only finish when they run
// side by side: the calling thread alone would wait out every timeout. Root fields
// declared blocking get helpers at once; quick root fields get them as soon as a field
// below them that is declared blocking begins to wait.
TEST(RootFieldsTest, WaitingResolversRunSideBySide) {
  for (bool declared_at_root : {false, true}) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool all_met = true;
    auto wait_for_all = [&](const FieldCall&) -> FieldResult {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= 4; })) all_met = false;
      return declared_at_root ? Out::Enum("RED") : Out::String("1");
    };
    Bindings b = FixtureBindings();
    std::string query;
    std::string want;
    if (declared_at_root) {
      b.BindBlocking("Query", "color", wait_for_all);
      query = "{ a: color b: color __typename c: color d: color }";
      want = R"({"data":{"a":"RED","b":"RED","__typename":"Query","c":"RED","d":"RED"}})";
    } else {
      b.BindBlocking("Item", "id", wait_for_all);
      query = "{ a: item { id } b: item { id } __typename c: item { id } d: item { id } }";
      want = R"({"data":{"a":{"id":"1"},"b":{"id":"1"},"__typename":"Query","c":{"id":"1"},"d":{"id":"1"}}})";
    }
    Engine engine(FixtureSchema(), std::move(b));
    Request req;
    req.query = query;
    Response r = Execute(engine, req, Context::Background());
    EXPECT_EQ(r.body, want) << declared_at_root;
    EXPECT_TRUE(all_met) << "declared blocking at the root: " << declared_at_root;
  }
}

// With one core token for the whole engine, root fields that wait for each other still
// meet: each gives the token back while its resolver waits, and takes it again to write
// the answer. A request whose context ends before a token is free does nothing.
TEST(RootFieldsTest, CoreTokensAreHeldOnlyWhileComputing) {
  auto cores = std::make_shared<task::CoreTokens>(1);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool all_met = true;
  std::vector<size_t> in_use_while_waiting;
  Bindings b = FixtureBindings();
  b.BindBlocking("Query", "color", [&](const FieldCall&) -> FieldResult {
    std::unique_lock lock(mu);
    ++started;
    in_use_while_waiting.push_back(cores->InUse());
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= 3; })) all_met = false;
    return Out::Enum("RED");
  });
  Engine engine(FixtureSchema(), std::move(b), {}, NewRuntime({.cores = cores}));
  Request req;
  req.query = "{ a: color b: color c: color item { id } }";
  Response r = Execute(engine, req, Context::Background());
  EXPECT_EQ(r.body, R"({"data":{"a":"RED","b":"RED","c":"RED","item":{"id":"1"}}})");
  // Three resolvers met while there is one token: none of them held it while it waited.
  // (The count a resolver sees is not checked: another thread may hold the token then for
  // its own computing.)
  EXPECT_TRUE(all_met);
  EXPECT_EQ(in_use_while_waiting.size(), 3u);
  EXPECT_EQ(cores->InUse(), 0u);

  auto held = cores->TryAcquire();
  ASSERT_TRUE(held.has_value());
  started = 0;
  Response late;
  std::thread caller([&] { late = Execute(engine, req, Context::Background().WithTimeout(std::chrono::milliseconds(20))); });
  caller.join();
  EXPECT_EQ(late.status, 503);
  EXPECT_NE(late.body.find("context deadline exceeded"), std::string::npos) << late.body;
  EXPECT_EQ(started, 0);
}

// Values that reference data outliving the operation write exactly like owned copies.
TEST(OutTest, ReferencesWriteLikeOwnedValues) {
  static const std::string text = "a \"quoted\" <text> longer than a short string";
  static const json::Value any = *json::Parse(R"({"b":[1,2.5,"<x>"],"a":null})");
  for (bool ref : {false, true}) {
    Bindings b = FixtureBindings();
    static const std::vector<Out> kept{Out::StringRef(text), Out::StringRef("")};
    b.Bind("Query", "names", [ref](const FieldCall&) -> FieldResult {
      return ref ? Out::ListRef(&kept) : Out::List({Out::String(text), Out::String("")});
    });
    b.Bind("Query", "echo", [ref](const FieldCall&) -> FieldResult { return ref ? Out::AnyRef(&any) : Out::Any(any); });
    Engine engine(FixtureSchema(), std::move(b));
    Request req;
    req.query = "{ names echo }";
    Response r = Execute(engine, req, Context::Background());
    EXPECT_EQ(r.body,
              "{\"data\":{\"names\":[\"a \\\"quoted\\\" <text> longer than a short string\",\"\"],"
              "\"echo\":{\"a\":null,\"b\":[1,2.5,\"\\u003cx\\u003e\"]}\n}}")
        << "references: " << ref;
  }
}

TEST(OutTest, TextsNeedingEscapesAreFoundAtEveryOffset) {
  struct Case {
    std::string_view inner;
    bool plain;
  } cases[] = {
      {"\"", false}, {"\\", false}, {"\n", false}, {std::string_view("\0", 1), false}, {"\x1f", false},
      {"\xc3\xa9", false}, {"\x80", false}, {"\xff", false}, {" ", true}, {"~", true}, {"!", true}, {"#", true},
      {"[", true}, {"]", true},
  };
  std::string text;
  Bindings b = FixtureBindings();
  b.Bind("Query", "names", [&text](const FieldCall&) -> FieldResult { return Out::List({Out::StringRef(text)}); });
  Engine engine(FixtureSchema(), std::move(b));
  Request req;
  req.query = "{ names }";
  // Every length up to 20 (the text's end in every place of an eight-byte step), every offset.
  for (const auto& c : cases)
    for (size_t length = 1; length <= 20; ++length)
      for (size_t at = 0; at < length; ++at) {
        text = std::string(at, 'a') + std::string(c.inner) + std::string(length - 1 - at, 'b');
        std::string want = c.plain ? "\"" + text + "\"" : json::Quote(text);
        EXPECT_EQ(Execute(engine, req, Context::Background()).body, "{\"data\":{\"names\":[" + want + "]}}")
            << "offset " << at << " of " << length << ": " << json::Quote(c.inner);
      }
}

TEST(OutTest, AnyScalarsWriteLikeTheSharedEncoder) {
  const char* texts[] = {"-5", "0", "9223372036854775807", "-9223372036854775808", "18446744073709551615", "true",
                         "false", "null", "2.5", "1e300", "\"<a&b>\"", "[1,true,null]", "{\"k\":-1}"};
  json::Value value;
  Bindings b = FixtureBindings();
  b.Bind("Query", "echo", [&value](const FieldCall&) -> FieldResult { return Out::AnyRef(&value); });
  Engine engine(FixtureSchema(), std::move(b));
  Request req;
  req.query = "{ echo }";
  for (const char* text : texts) {
    value = *json::Parse(text);
    EXPECT_EQ(Execute(engine, req, Context::Background()).body,
              "{\"data\":{\"echo\":" + json::Encode(value, {.escape_html = true}) + "\n}}")
        << text;
  }
}

TEST(OutTest, CopiesKeepEveryKindOfValue) {
  static const std::vector<Out> kList{Out::Int(1), Out::Int(2), Out::Int(3)};
  Out values[] = {Out::String("an owned text longer than sixteen bytes"), Out::String(""), Out::StringRef("ref"),
                  Out::Enum("RED"), Out::EnumRef("GREEN"), Out::Int(-7), Out::Float(2.5), Out::Bool(true),
                  Out::List({Out::Int(1), Out::String("x")}), Out::Object(Item{"1", std::nullopt}), Out(),
                  Out::ListRef(&kList)};
  for (const Out& v : values) {
    Out copy(v);
    Out assigned = Out::Int(99);
    assigned = v;
    for (const Out* o : {&copy, &assigned}) {
      EXPECT_EQ(o->kind(), v.kind());
      EXPECT_EQ(o->text(), v.text());
      EXPECT_EQ(o->int_value(), v.int_value());
      EXPECT_EQ(o->list().size(), v.list().size());
      EXPECT_EQ(o->Is<Item>(), v.Is<Item>());
    }
  }
  EXPECT_EQ(Out(values[6]).float_value(), 2.5);
  EXPECT_EQ(Out(values[9]).As<Item>().id, "1");
}

}  // namespace
}  // namespace nta::graphql
