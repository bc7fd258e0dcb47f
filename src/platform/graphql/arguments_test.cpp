/*
 * Tests reading field arguments out of parsed JSON: lists, object members, scalars, and the path
 * an error carries. Each test parses a literal, puts an argument reader over it with a starting
 * path, and checks either the decoded value or the error. The readers are built over local values
 * and paths, which outlive them in each test.
 */
#include "platform/graphql/arguments.h"

#include <gtest/gtest.h>

namespace nta::graphql {
namespace {

// The result is dereferenced unchecked, so the text must be valid JSON.
Value Parsed(std::string_view text) { return *ParseJSON(text); }

std::string PathText(const Path& p) {
  std::string out;
  for (const auto& e : p) out += (out.empty() ? "" : "/") + (e.IsIndex() ? std::to_string(e.index) : e.key);
  return out;
}

// Reads {"f": {"xs": [...]}} as a list of integers below the object member "xs".
Decoded<std::vector<int64_t>> ReadInts(const ValueReader& r) {
  std::vector<int64_t> out;
  auto ok = r.Object([&](std::string_view key, const ValueReader& m) -> std::expected<void, FieldError> {
    // Other members succeed without being read, so a value that is no integer, such as
    // "other":"x", does no harm. If "xs" never comes, the list stays empty.
    if (key != "xs") return {};
    auto list = m.List([](const ValueReader& e) { return e.Int(); });
    NTA_TRY(list);
    out = *list;
    return {};
  });
  NTA_TRY(ok);
  return out;
}

TEST(ArgumentReader, ErrorsCarryThePathOfTheInnermostValue) {
  Path field{"alias"};
  // The string "2" decodes as an integer, so the first failure is "three" at index 2. The path
  // starts from the alias given to the reader.
  Value args = Parsed(R"({"f":{"other":"x","xs":[1,"2","three",4]}})");
  ArgumentReader reader(args, field);
  auto got = ReadInts(reader.Arg("f"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, R"(parsing "three": invalid syntax)");
  ASSERT_TRUE(got.error().path.has_value());
  EXPECT_EQ(PathText(*got.error().path), "alias/f/xs/2");
}

TEST(ArgumentReader, ListRule) {
  Path field{"q"};
  struct Case {
    const char* args;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {R"({"f":{"xs":[1,2]}})", {1, 2}},
      {R"({"f":{"xs":5}})", {5}},  // a single value is a list of one
      {R"({"f":{"xs":null}})", {}},
      {R"({"f":{}})", {}},
  };
  for (const auto& c : cases) {
    Value args = Parsed(c.args);
    auto got = ReadInts(ArgumentReader(args, field).Arg("f"));
    ASSERT_TRUE(got.has_value()) << c.args;
    EXPECT_EQ(*got, c.want) << c.args;
  }
  // The single value's failure sits at index 0.
  Value args = Parsed(R"({"f":{"xs":"no"}})");
  auto bad = ReadInts(ArgumentReader(args, field).Arg("f"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(PathText(*bad.error().path), "q/f/xs/0");
}

TEST(ArgumentReader, ObjectMembersAreWalkedInRequestOrder) {
  Path field{"q"};
  // The keys are deliberately unsorted: a walk in sorted order would give a, b, c and fail.
  Value args = Parsed(R"({"f":{"b":1,"a":2,"c":3}})");
  std::vector<std::string> seen;
  auto ok = ArgumentReader(args, field).Arg("f").Object([&](std::string_view k, const ValueReader&) {
    seen.emplace_back(k);
    return std::expected<void, FieldError>();
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "a", "c"}));
  // Not an object: an impossible state after validation, so the field aborts.
  Value list = Parsed(R"({"f":[1]})");
  EXPECT_THROW((void)ArgumentReader(list, field).Arg("f").Object([](std::string_view, const ValueReader&) {
    return std::expected<void, FieldError>();
  }),
               RequestAbort);
}

TEST(ArgumentReader, ScalarsAbsentAndNull) {
  Path field{"q"};
  Value args = Parsed(R"({"n":null,"i":"10","s":3,"b":"TRUE","f":1.5})");
  ArgumentReader reader(args, field);
  EXPECT_TRUE(reader.Arg("missing").Absent());
  EXPECT_FALSE(reader.Arg("n").Absent());
  EXPECT_TRUE(reader.Arg("n").IsNull());
  // One star unwraps the decoding result, leaving an empty optional. Null and absent arguments
  // both decode to it, though Absent() tells them apart; the double stars below also unwrap the
  // optional.
  EXPECT_EQ(*reader.Arg("n").OptInt(), std::nullopt);
  EXPECT_EQ(*reader.Arg("missing").OptString(), std::nullopt);
  EXPECT_EQ(*reader.Arg("n").String(), "null");  // the string coercion of null
  EXPECT_EQ(**reader.Arg("i").OptInt(), 10);
  EXPECT_EQ(reader.Arg("s").String().error().message, "number is not a string");  // a variable's number
  EXPECT_EQ(**reader.Arg("b").OptBool(), true);
  // A fraction is refused, not truncated to 1, and the message quotes the number's text.
  auto f = reader.Arg("f").Int();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, R"(parsing "1.5": invalid syntax)");
  EXPECT_EQ(PathText(*f.error().path), "q/f");
}

}  // namespace
}  // namespace nta::graphql
