#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include "platform/json/writer.h"
#include "platform/stack/stack.h"

namespace nta::json {
namespace {

TEST(JsonEncode, PinsBytes) {
  struct Case {
    Value value;
    EncodeOptions options;
    std::string want;
  };
  const Case cases[] = {
      {Value::parse(R"({"b":1,"a":[true,null,"x"]})"), {}, R"({"a":[true,null,"x"],"b":1})"},
      {Value(3.0), {}, "3"},
      {Value(0.1), {}, "0.1"},
      {Value(1e21), {}, "1e+21"},
      {Value(1e-7), {}, "1e-7"},
      {Value(123456789.0), {}, "123456789"},
      {Value(-0.000001), {}, "-0.000001"},
      {Value("<a&b>"), {}, R"("<a&b>")"},
      {Value("<a&b>"), {.escape_html = true}, R"("\u003ca\u0026b\u003e")"},
      {Value("\x01\n\"\\"), {}, R"("\u0001\n\"\\")"},
      {Value("\xE2\x80\xA8"), {}, R"("\u2028")"},
      {Value::object(), {}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.value, c.options), c.want);
}

TEST(JsonEncode, KeepsRecordOrderAndReplacesInvalidUTF8) {
  Ordered rec;
  rec["z"] = 1;
  rec["a"] = 2;
  EXPECT_EQ(Encode(rec), R"({"z":1,"a":2})");
  EXPECT_EQ(Quote(std::string("a\xff" "b")), R"("a\ufffdb")");
}

TEST(JsonEncode, QuotesEveryByteKindAtEveryOffset) {
  // The plain-text scan steps eight bytes at a time without HTML escaping; with it, byte by
  // byte. On texts without <, > or & both must write the same.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xff",
                                  "\xc3\xa9", "\xe2\x80\xa9", " ", "~"};
  for (const auto& special : specials) {
    for (size_t len = 0; len <= 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        std::string text = std::string(at, 'a') + special + std::string(len - at, 'b');
        EXPECT_EQ(Quote(text), Quote(text, true)) << "special " << int(static_cast<unsigned char>(special[0]))
                                                   << " at " << at << " of " << len;
      }
    }
  }
  EXPECT_EQ(Quote(std::string(9, 'x') + "\x01"), "\"xxxxxxxxx\\u0001\"");
}

TEST(JsonEncode, EscapesHTMLAtEveryOffset) {
  // With HTML escaping the plain-text scan steps eight bytes at a time too: each of <, > and
  // & is escaped wherever it stands, and its neighbours in the code table never are.
  const std::pair<std::string, std::string> specials[] = {
      {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}, {"=", "="}, {"?", "?"}, {"%", "%"}, {"'", "'"},
      {";", ";"},        {"\"", "\\\""},    {"\x01", "\\u0001"}, {"\xc3\xa9", "\xc3\xa9"}};
  for (const auto& [special, written] : specials) {
    for (size_t len = 0; len <= 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        std::string text = std::string(at, 'a') + special + std::string(len - at, 'b');
        std::string want = "\"" + std::string(at, 'a') + written + std::string(len - at, 'b') + "\"";
        EXPECT_EQ(Quote(text, true), want) << "special " << special << " at " << at << " of " << len;
        EXPECT_EQ(Encode(Value(text), {.escape_html = true}), want);
      }
    }
  }
}

TEST(JsonEncode, PinsNestedValuesAndIndentation) {
  const Value v = Value::parse(R"({"z<":[1,-2,18446744073709551615,"a&b",{"x":"y"},[]],"a":{},"m":{"k":false}})");
  EXPECT_EQ(Encode(v), R"({"a":{},"m":{"k":false},"z<":[1,-2,18446744073709551615,"a&b",{"x":"y"},[]]})");
  EXPECT_EQ(Encode(v, {.escape_html = true}),
            R"({"a":{},"m":{"k":false},"z\u003c":[1,-2,18446744073709551615,"a\u0026b",{"x":"y"},[]]})");
  EXPECT_EQ(Encode(v, {.indent = 2}),
            "{\n  \"a\": {},\n  \"m\": {\n    \"k\": false\n  },\n  \"z<\": [\n    1,\n    -2,\n"
            "    18446744073709551615,\n    \"a&b\",\n    {\n      \"x\": \"y\"\n    },\n    []\n  ]\n}");
  Ordered rec;
  rec["z"] = Ordered::array({1, "<"});
  rec["a"] = Ordered::object();
  EXPECT_EQ(Encode(rec, {.escape_html = true}), R"({"z":[1,"\u003c"],"a":{}})");
}

TEST(JsonEncode, TreesDeeperThanTheStackAllowsComeOutTheSame) {
  // Where the stack runs short the encoder goes on without a call per level: the same
  // bytes, every option, on a stack with no room to recurse (a thread no larger than the
  // guard's margin) and on a large one.
  const Value v = Value::parse(R"({"z<":[1,-2,"a&b",{"x":"y","w":[[]]},[]],"a":{},"m":{"k":false}})");
  Ordered rec;
  rec["z"] = Ordered::array({1, Ordered::object({{"<", {}}})});
  rec["a"] = Ordered::object();
  const EncodeOptions options[] = {{}, {.escape_html = true}, {.indent = 2}, {.escape_html = true, .indent = 0}};
  for (const auto& o : options) {
    std::string roomy = Encode(v, o), tight, roomy_rec = Encode(rec, o), tight_rec;
    ASSERT_TRUE(stack::RunOnStack(stack::Margin(), [&] {
      tight = Encode(v, o);
      tight_rec = Encode(rec, o);
    }));
    EXPECT_EQ(tight, roomy) << o.indent;
    EXPECT_EQ(tight_rec, roomy_rec) << o.indent;
  }
  // A tree 100,000 deep, as no parse takes but code may build, on a pool thread's stack.
  Value deep = Value::object();
  for (int i = 0; i < 100'000; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  std::string out;
  ASSERT_TRUE(stack::RunOnStack(stack::kPoolThreadBytes, [&] { out = Encode(deep); }));
  EXPECT_EQ(out, std::string(100'000, '[') + "{}" + std::string(100'000, ']'));
}

TEST(JsonTree, CopiesConversionsAndComparisonsAreTheLibrarysWithoutACallPerLevel) {
  // On a small tree of every kind: what the library's copy, conversion and == give.
  const Value v = Value::parse(R"({"b":[1,-2,3.5,"t",true,null,{"x":[]},[[{}]]],"a":{"k":18446744073709551615}})");
  EXPECT_EQ(Copy(v), v);
  EXPECT_EQ(Encode(ToOrdered(v)), Encode(Ordered(v)));
  const Ordered rec = Ordered::parse(R"({"z":[{"b":1,"a":null}],"a":"t"})");
  EXPECT_EQ(FromOrdered(rec), Value(rec));
  EXPECT_EQ(Copy(Value(7)), Value(7));
  struct Case {
    const char* a;
    const char* b;
  } cases[] = {
      {R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2}]})"},
      {R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":3}]})"},
      {R"({"a":[1,{"b":2}]})", R"({"a":[1,{"c":2}]})"},
      {R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2},3]})"},
      {R"({"a":1})", R"({"a":1.0})"},
      {R"([[]])", R"([{}])"},
      {R"([1])", R"(1)"},
      {R"({"a":null})", R"({})"},
  };
  for (const auto& c : cases) {
    Value a = Value::parse(c.a), b = Value::parse(c.b);
    EXPECT_EQ(Equal(a, b), a == b) << c.a << " " << c.b;
    EXPECT_EQ(Equal(b, a), b == a) << c.a << " " << c.b;
  }
  // A tree 100,000 deep, objects and lists in turn, on a pool thread's stack: the library's
  // own copy would run off its end.
  Value deep = Value::object();
  for (int i = 0; i < 100'000; ++i) {
    Value outer = i % 2 ? Value::array() : Value::object();
    if (i % 2) {
      outer.push_back(std::move(deep));
    } else {
      outer["k"] = std::move(deep);
    }
    deep = std::move(outer);
  }
  bool same = false, differs = true, back = false;
  std::string copied, ordered;
  ASSERT_TRUE(stack::RunOnStack(stack::kPoolThreadBytes, [&] {
    Value copy = Copy(deep);
    same = Equal(copy, deep);
    copied = Encode(copy);
    ordered = Encode(ToOrdered(deep));
    back = Equal(FromOrdered(ToOrdered(deep)), deep);
    Value* leaf = &copy;
    while (!leaf->empty()) leaf = leaf->is_array() ? &(*leaf)[0] : &(*leaf)["k"];
    *leaf = 1;
    differs = Equal(copy, deep);
  }));
  EXPECT_TRUE(same);
  EXPECT_FALSE(differs) << "a change at the bottom";
  EXPECT_EQ(copied, Encode(deep));
  EXPECT_EQ(ordered, copied);
  EXPECT_TRUE(back);
}

TEST(TextWriter, WritesWhatTheStringFunctionsWriteAcrossGrowthAndClosing) {
  // Many small parts from a string that already holds text, through several growths, with
  // texts that need escaping (written while the writer has the string closed), a truncation
  // and a close and reopen midway: the text is what the string functions write.
  std::string got = "prefix:", want = "prefix:";
  {
    TextWriter w(got);
    for (int i = 0; i < 2000; ++i) {
      std::string text = i % 7 == 0 ? "tab\there \"quoted\" <" + std::to_string(i) + ">" : "plain-" + std::to_string(i);
      w.Put(',');
      w.PutInt(i * -37);
      w.Quote<true>(text);
      w.Put("null");
      want += ',';
      want += std::to_string(i * -37);
      QuoteTo(want, text, true);
      want += "null";
      if (i % 500 == 499) {
        std::string& closed = w.Close();
        EXPECT_EQ(closed, want);
        closed += "[appended while closed]";
        want += "[appended while closed]";
        w.Open();
      }
    }
    size_t at = w.size();
    w.Append("dropped");
    w.Truncate(at);
    EncodeTo(w, Value::parse(R"({"k":[1,"a\u0001",{"n":null}]})"), {});
    want += R"({"k":[1,"a\u0001",{"n":null}]})";
  }
  EXPECT_EQ(got, want);
}

TEST(TextWriter, PinsTheEdgesOfNumbersAndTexts) {
  // Parsed documents written through the writer, byte for byte, and the same through the
  // string encoder.
  const std::pair<const char*, const char*> written[] = {
      {"18446744073709551615", "18446744073709551615"},  // the largest unsigned integer
      {"18446744073709551616", "18446744073709551616"},  // one past it: a double, its exact decimal
      {"-9223372036854775808", "-9223372036854775808"},
      {"-0", "0"},     // an integer zero: no sign
      {"-0.0", "-0"},  // a double zero keeps its sign
      {"[1E2,0.1,1e-7,1e21]", "[100,0.1,1e-7,1e+21]"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},                // a surrogate pair is one character
      // A lone surrogate in UTF-8 bytes: the reader repairs each byte to U+FFFD, which is
      // then written as it is.
      {"\"\xed\xa0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"a\xed\xb0\x80" "b\"", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\""},
  };
  for (const auto& [text, want] : written) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    std::string got = "x";
    {
      TextWriter w(got);
      EncodeTo(w, *v, {});
    }
    EXPECT_EQ(got, std::string("x") + want);
    EXPECT_EQ(Encode(*v), want);
  }
  // Not JSON: a leading zero, and escaped surrogates that are not a pair.
  for (const char* refused : {"012", "-012", R"("\ud800")", R"("\udc00x")", R"("\ud800\u0041")"}) {
    EXPECT_FALSE(Parse(refused).has_value()) << refused;
  }
  // Raw writer steps: the integer -0 is 0, and quoting replaces a lone surrogate's bytes.
  std::string raw;
  {
    TextWriter w(raw);
    w.PutInt(-0);
    w.PutInt(std::numeric_limits<int64_t>::min());
    w.Put(',');
    w.Quote(std::string_view("\xed\xa0\x80"));
  }
  EXPECT_EQ(raw, R"(0-9223372036854775808,"\ufffd\ufffd\ufffd")");
}

TEST(JsonParse, BoundsDepthAndRepairsUTF8) {
  std::string deep(100000, '[');
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("nesting"), std::string::npos);
  auto ok = Parse("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"], "x\xEF\xBF\xBD");
  EXPECT_FALSE(Parse("{} x").has_value());
}

TEST(JsonParse, StrictRefusesInvalidUTF8AnywhereAndParsesTheRest) {
  for (const char* bad : {"{\"name\":\"\xc3\x28" "bad\"}", "{\"\xff\":1}", "[\"\xed\xa0\x80\"]", "\"\xc3\""}) {
    auto r = ParseStrict(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid JSON: text is not valid UTF-8");
  }
  auto ok = ParseStrict("{\"name\":\"caf\xc3\xa9 \\ud83d\\ude00\"}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["name"], "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_FALSE(ParseStrict(std::string(100000, '[')).has_value());
  EXPECT_FALSE(ParseStrict("{").has_value());
}

// A long text is asked about every kStopEvery bytes; the first refusal ends the parse with
// its error, and a stop that never refuses gives what Parse gives, refusals included.
TEST(JsonParse, StoppableAsksAsItReadsAndEndsOnTheFirstRefusal) {
  const std::string big = "{\"k\":\"" + std::string(3 * kStopEvery + 17, 'k') + "\",\"n\":[1,2.5,null]}";
  struct Case {
    std::string name;
    std::string text;
    int refuse_at;  // the call that refuses (0: none)
    int calls;      // calls made
    bool parsed;
  } cases[] = {
      {"never refused", big, 0, 4, true},
      {"refused before reading", big, 1, 1, false},
      {"refused midway", big, 3, 3, false},
      {"a short text is asked once", R"({"a":[1,{"b":"x\u00e9"}]})", 0, 1, true},
      {"invalid UTF-8 is repaired as Parse does", "{\"a\":\"x\xff\"}", 0, 1, true},
      {"trailing text is refused as Parse does", "{} x", 0, 1, false},
      {"too deep is refused as Parse does", std::string(1000, '['), 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto r = ParseStoppable(c.text, [&]() -> Status {
      if (++calls == c.refuse_at) return Fail(Error("stopped here"));
      return {};
    });
    EXPECT_EQ(calls, c.calls);
    auto want = Parse(c.text);
    ASSERT_EQ(r.has_value(), c.parsed);
    if (c.refuse_at) {
      EXPECT_EQ(r.error().Text(), "stopped here");
    } else if (c.parsed) {
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(want.has_value());
      EXPECT_EQ(r.error().Text(), want.error().Text());
    }
  }
}

// The watch hears of a growth before the room is made, with what the write needs; one that
// throws leaves the text as it was written so far.
TEST(TextWriter, AWatchIsToldBeforeTheTextGrows) {
  struct Refuse {};
  struct Watch final : GrowthWatch {
    size_t limit;
    std::vector<std::pair<size_t, size_t>> heard;  // (written, need)
    explicit Watch(size_t l) : limit(l) {}
    void Growing(const TextWriter& out, size_t need) override {
      heard.emplace_back(out.size(), need);
      if (out.size() + need > limit) throw Refuse{};
    }
  };
  const std::string large(1 << 20, 'x');
  std::string text;
  Watch watch(1 << 19);
  {
    TextWriter w(text, &watch);
    w.Put("[");
    EXPECT_THROW(w.Quote(std::string_view(large)), Refuse);
    w.Put("]");
  }
  EXPECT_EQ(text, "[]");
  EXPECT_LT(text.capacity(), large.size());  // the room for the large text was never made
  ASSERT_FALSE(watch.heard.empty());
  EXPECT_EQ(watch.heard.back(), std::make_pair(size_t{1}, large.size() + 10));
  // Within its limit it is written whole, the watch told of each growth.
  Watch roomy(8 << 20);
  std::string whole;
  {
    TextWriter w(whole, &roomy);
    EncodeTo(w, Value{{"k", large}});
  }
  EXPECT_EQ(whole, Encode(Value{{"k", large}}));
  EXPECT_FALSE(roomy.heard.empty());
}

}  // namespace
}  // namespace nta::json
