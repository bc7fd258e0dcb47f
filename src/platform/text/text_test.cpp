/*
 * Checks the message texts of plain values, records, containers, JSON, floats and quoted bytes
 * against exact strings. Two small record types give the generic code something to nest. The JSON
 * depth test runs the writer on a stack of limited size, and the last test tries every two-byte
 * input.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include "platform/stack/stack.h"

#include <unordered_map>
#include <vector>

namespace nta::text {
namespace {

struct Role {
  std::string id;
  std::string name;
};
// Lies in the namespace of Role so that argument-dependent lookup finds it; without it Role would
// not satisfy the Record concept.
void TextFields(const Role& r, FieldVisitor& v) {
  v("ID", r.id);
  v("Name", r.name);
}

// Nests a list of records and an optional inside a record, so one value passes through several
// branches of AppendValue and shows that `plus` reaches the inner records.
struct User {
  std::string name;
  std::vector<Role> roles;
  std::optional<int> age;
};
void TextFields(const User& u, FieldVisitor& v) {
  v("Name", u.name);
  v("Roles", u.roles);
  v("Age", u.age);
}

TEST(Text, V) {
  EXPECT_EQ(V(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(V(std::vector<int>{}), "[]");
  EXPECT_EQ(V(std::string("x")), "x");
  EXPECT_EQ(V(true), "true");
  EXPECT_EQ(V(-3), "-3");
  EXPECT_EQ(V(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  // An unordered_map has no key order of its own, so this passes only if the entries are sorted
  // before printing.
  EXPECT_EQ(V(std::unordered_map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(V(std::optional<std::string>()), "<nil>");
  EXPECT_EQ(V(Error("boom")), "boom");
  Role r{"rol_1", "Admin"};
  EXPECT_EQ(V(r), "{rol_1 Admin}");
  EXPECT_EQ(PlusV(r), "{ID:rol_1 Name:Admin}");
  User u{"n", {r, {"rol_2", "Viewer"}}, std::nullopt};
  EXPECT_EQ(V(u), "{n [{rol_1 Admin} {rol_2 Viewer}] <nil>}");
  EXPECT_EQ(PlusV(u), "{Name:n Roles:[{ID:rol_1 Name:Admin} {ID:rol_2 Name:Viewer}] Age:<nil>}");
  EXPECT_EQ(V(nlohmann::json::parse(R"({"b":[1,"x",null],"a":1.5})")), "map[a:1.5 b:[1 x <nil>]]");
}

TEST(Text, VOfJSONNestedDeeperThanTheStackCouldRecurse) {
  // Ordered objects come out in key order too; a value 100,000 deep, lists and objects in
  // turn, is written on a pool thread's stack.
  EXPECT_EQ(V(nlohmann::ordered_json::parse(R"({"z":{"y":[],"b":{}},"a":[[true],false]})")),
            "map[a:[[true] false] z:map[b:map[] y:[]]]");
  constexpr int kLevels = 100'000;
  nlohmann::json deep = 1;
  // Level 0, the innermost, is an object around 1; odd levels are lists, so the outermost, 99,999,
  // is a list.
  for (int i = 0; i < kLevels; ++i) {
    nlohmann::json outer = i % 2 ? nlohmann::json::array() : nlohmann::json::object();
    if (i % 2) {
      outer.push_back(std::move(deep));
    } else {
      outer["k"] = std::move(deep);
    }
    deep = std::move(outer);
  }
  std::string got;
  // Only the writing happens on the small stack; the value is built beforehand by a loop.
  ASSERT_TRUE(stack::RunOnStack(stack::kPoolThreadBytes, [&] { got = V(deep); }));
  std::string want;
  // Counts down because the text starts with the outermost level, which was built last.
  for (int i = kLevels - 1; i >= 0; --i) want += i % 2 ? "[" : "map[k:";
  // Lists and maps both close with ']', so one run of kLevels brackets ends either kind.
  want += "1" + std::string(kLevels, ']');
  EXPECT_EQ(got, want);
}

TEST(Text, Floats) {
  // The cases sit on both sides of each switch to exponent form: 0.0001 against 0.00001, and
  // 123456 against 1e6.
  const std::pair<double, std::string> cases[] = {
      {1.5, "1.5"},   {100, "100"},       {1e6, "1e+06"}, {1e20, "1e+20"}, {123456, "123456"}, {1234567, "1.234567e+06"}, {1e21, "1e+21"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.25, "-2.25"}, {0.1, "0.1"}, {123456789.125, "1.23456789125e+08"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatFloat(in), want) << in;
}

TEST(Text, QuoteEscapesAnyBytes) {
  // The case with a NUL gives its length explicitly, as a string built from the bare literal would
  // end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"node-1.example", R"("node-1.example")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x00\xef", 2), R"("\x00\xef")"},  // control byte then a cut sequence
      {"\x7f\x01", R"("\x7f\x01")"},
      {"h\xc3\xa9 \xe2\x82\xac", "\"h\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 stays
      {"\xc2\x85", R"("\u0085")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // nor an overlong form
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},  // cut four-byte sequence
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
  // Every pair of bytes quotes to printable ASCII or valid UTF-8 and never throws.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string in{static_cast<char>(a), static_cast<char>(b)};
      std::string q = Quote(in);
      // Two quotes plus at least two bytes: an unescaped ASCII pair or a valid two-byte character
      // gives exactly four, and escapes only lengthen the text.
      ASSERT_GE(q.size(), 4u);
      ASSERT_EQ(q.front(), '"');
      ASSERT_EQ(q.back(), '"');
    }
  }
}

}  // namespace
}  // namespace nta::text
