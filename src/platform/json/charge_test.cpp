#include "platform/json/charge.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "platform/json/json.h"

namespace nta::json {
namespace {

// What the allocator reports as held: chunks in use in every arena, and mapped ones.
uint64_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string Repeat(std::string_view open, std::string_view item, size_t n, std::string_view close) {
  std::string out(open);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  out += close;
  return out;
}

struct Shape {
  const char* name;
  std::string text;
};

std::vector<Shape> Shapes() {
  std::string members = "{";
  for (int i = 0; i < 50000; ++i) {
    if (i) members += ',';
    members += "\"key-number-long-enough-" + std::to_string(i) + "\":[1,\"v\"]";
  }
  members += '}';
  return {
      {"empty lists", Repeat("{\"values\":{\"x\":[", "[]", 200000, "]}}")},
      {"zeros", Repeat("[", "0", 300000, "]")},
      {"one-element lists", Repeat("[", "[0]", 200000, "]")},
      {"empty objects", Repeat("[", "{}", 200000, "]")},
      {"long texts", Repeat("[", "\"a text longer than the string's own room\"", 50000, "]")},
      {"short texts", Repeat("[", "\"abc\"", 200000, "]")},
      {"members with long keys", members},
      {"nested", Repeat("[", Repeat("{\"a\":", "[[1,2],{\"b\":\"cc\"}]", 1, "}"), 40000, "]")},
  };
}

// The charge taken for a tree stands for what the allocator holds for it: never less, and
// more only by what the parse held for a moment (a growing vector's old buffer, at most
// half of the largest one).
TEST(JsonCharge, ChargeMatchesTheAllocator) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
  for (const auto& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    CappedCharge charge(uint64_t{1} << 40);
    malloc_trim(0);
    uint64_t before = HeapInUse();
    auto parsed = Parse(shape.text, &charge);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    uint64_t held = HeapInUse() - before;
    EXPECT_GE(charge.Taken(), held);
    EXPECT_LE(charge.Taken(), held + held / 2 + (64u << 10)) << "held " << held;
    EXPECT_EQ(ParsedBytes(shape.text), charge.Taken());
  }
}

TEST(JsonCharge, OrderedTreesAreChargedToo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
  std::string text = Repeat("[", "{\"name\":\"a-name-longer-than-fifteen\",\"n\":1}", 50000, "]");
  CappedCharge charge(uint64_t{1} << 40);
  uint64_t before = HeapInUse();
  auto parsed = ParseOrdered(text, &charge);
  ASSERT_TRUE(parsed);
  uint64_t held = HeapInUse() - before;
  EXPECT_GE(charge.Taken(), held);
  EXPECT_LE(charge.Taken(), held + held / 2 + (64u << 10));
}

// A tree past the cap is refused before any of it is built.
TEST(JsonCharge, RefusedBeforeItIsBuilt) {
  std::string text = Repeat("[", "[]", 400000, "]");
  uint64_t need = ParsedBytes(text);
  ASSERT_GT(need, 400000u * 32);
  {
    CappedCharge charge(need);
    EXPECT_TRUE(Parse(text, &charge));
  }
  CappedCharge charge(need - 1);
  uint64_t before = HeapInUse();
  auto refused = Parse(text, &charge);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrChargeOverCap));
  EXPECT_EQ(charge.Taken(), 0u);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(HeapInUse() - std::min(before, HeapInUse()), uint64_t{1} << 20);
#endif
}

class Full final : public ByteCharge {
 public:
  Charged Take(uint64_t) override { return Charged::kNoRoom; }
  void Give(uint64_t) override {}
};

TEST(JsonCharge, NoRoomIsItsOwnRefusal) {
  Full full;
  for (auto* parse : {+[](std::string_view t, ByteCharge* c) { return Parse(t, c).error(); },
                      +[](std::string_view t, ByteCharge* c) { return ParseStrict(t, c).error(); }}) {
    EXPECT_TRUE(Is(parse("[1,2,3]", &full), ErrChargeNoRoom));
  }
  // Invalid UTF-8 is repaired into a copy, which is charged too.
  EXPECT_TRUE(Is(Parse("\"\xff\"", &full).error(), ErrChargeNoRoom));
}

// The charged parse reads what the plain one reads, and refuses what it refuses.
TEST(JsonCharge, ReadsAsThePlainParse) {
  const char* texts[] = {
      R"({"a":[1,2,{"b":"x\"y\\"}],"c":"\u00e9","d":{}})", "[]", "\"text\"", "12.5", "[1,]", "{\"a\" 1}",
      "[\"unterminated", "\"\\\\\"", "[[[[]]]]",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    CappedCharge charge(uint64_t{1} << 30);
    auto plain = Parse(t);
    auto charged = Parse(t, &charge);
    ASSERT_EQ(plain.has_value(), charged.has_value());
    if (plain) {
      EXPECT_EQ(*plain, *charged);
    }
  }
  std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  std::string too_deep = "[" + deepest + "]";
  CappedCharge charge(uint64_t{1} << 30);
  EXPECT_TRUE(Parse(deepest, &charge));
  auto refused = Parse(too_deep, &charge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("nesting deeper"), std::string::npos);
}

}  // namespace
}  // namespace nta::json
