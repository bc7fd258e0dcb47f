/*
 * Pins down the filter rules with small JSON documents: which paths survive or vanish, how the
 * type text selects the kind, and that neither the input nor the stored lines can be changed
 * through a filter. Filters are made through NewFilter, as other callers make them.
 */
#include "filter/filter.h"

#include <gtest/gtest.h>

namespace nta::filter {
namespace {

// Malformed text throws, which fails the test at once.
Document J(const char* text) { return Document::parse(text); }

TEST(FieldFilter, AllowAndDenyTable) {
  struct Case {
    std::vector<std::string> paths;
    std::string type;
    const char* input;
    const char* want;
  };
  // The allow rows show that a parent object is created even when the last key is missing, and
  // that overlapping paths give the same result in either order. An empty path list keeps nothing
  // under allow and removes nothing under deny. A deny path that meets a plain value on its way
  // leaves it alone.
  const Case cases[] = {
      {{"os.name"}, "allow", R"({"os":{"name":"x","family":"y"},"kernel":"k"})", R"({"os":{"name":"x"}})"},
      {{"os.release.full"}, "allow", R"({"os":{"name":"x"}})", R"({"os":{}})"},
      {{"os.release.major"}, "allow", R"({"os":{"release":"x"}})", R"({"os":{"release":{}}})"},
      {{"kernelversion"}, "allow", R"({"os":{"name":"x"}})", R"({})"},
      {{"os", "os.name"}, "allow", R"({"os":{"name":"x","family":"y"}})", R"({"os":{"name":"x","family":"y"}})"},
      {{"os.name", "os"}, "allow", R"({"os":{"name":"x","family":"y"}})", R"({"os":{"name":"x","family":"y"}})"},
      {{}, "allow", R"({"a":1})", R"({})"},
      {{"mountpoints./.available_bytes"}, "allow", R"({"mountpoints":{"/":{"available_bytes":1,"size":2}}})",
       R"({"mountpoints":{"/":{"available_bytes":1}}})"},
      {{""}, "allow", R"({"":1,"a":2})", R"({"":1})"},
      {{}, "deny", R"({"a":1})", R"({"a":1})"},
      {{"os.name"}, "deny", R"({"os":{"name":"x"}})", R"({"os":{}})"},
      {{"os.name"}, "deny", R"({"os":"text"})", R"({"os":"text"})"},
      {{"a", "b.c"}, "deny", R"({"a":1,"b":{"c":2,"d":3},"e":4})", R"({"b":{"d":3},"e":4})"},
      {{"missing.x"}, "deny", R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto f = NewFilter(c.paths, c.type);
    // Compares parsed values, so the order of keys in the expected text does not matter.
    EXPECT_EQ(f->Filter(J(c.input)), J(c.want)) << c.type << " " << c.input;
  }
}

TEST(FieldFilter, AllowLeavesInputUnchanged) {
  auto f = NewFilter(std::vector<std::string>{"os.name"}, "allow");
  Document in = J(R"({"os":{"name":"x","family":"y"}})");
  Document copy = in;
  // The document is passed as an lvalue, so the filter works on a copy; the comparison shows that
  // nothing in that copy is shared with the original.
  f->Filter(in);
  EXPECT_EQ(in, copy);
}

TEST(FieldFilter, TypeComparisonIsExact) {
  struct Case {
    std::string type;
    std::string want;
  };
  // Type() reports the kind that was built, not the text that was passed, so "Allow" and the empty
  // text both read back as "deny".
  for (const auto& c : {Case{"allow", "allow"}, Case{"Allow", "deny"}, Case{"deny", "deny"}, Case{"", "deny"},
                        Case{"ALLOW", "deny"}, Case{"anything", "deny"}}) {
    auto f = NewFilter(std::vector<std::string>{"a"}, c.type);
    EXPECT_EQ(f->Type(), c.want) << c.type;
  }
  // "Allow" really removes the path instead of keeping it.
  EXPECT_EQ(NewFilter(std::vector<std::string>{"a"}, "Allow")->Filter(J(R"({"a":1,"b":2})")), J(R"({"b":2})"));
}

TEST(FieldFilter, RawIsAPrivateCopy) {
  auto f = NewFilter(std::vector<std::string>{"b", "a"}, "allow");
  auto raw = f->Raw();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, (std::vector<std::string>{"b", "a"}));
  // Changes the returned vector by growing it and by overwriting an element, then asks the filter
  // again to show that its own lines are untouched.
  raw->push_back("c");
  (*raw)[0] = "z";
  EXPECT_EQ(*f->Raw(), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(NewFilter(std::nullopt, "deny")->Raw().has_value());
}

TEST(DocumentFilter, ForwardsToItsFilter) {
  DocumentFilter df("fact", types::FilterConfigType::Facts, NewFilter(std::vector<std::string>{"a"}, "allow"));
  EXPECT_EQ(df.Filter(J(R"({"a":1,"b":2})")), J(R"({"a":1})"));
  EXPECT_EQ(df.Type(), "allow");
  EXPECT_EQ(*df.Raw(), std::vector<std::string>{"a"});
  // With a null inner filter the document passes through whole, unlike an allow filter without
  // paths, which would empty it.
  DocumentFilter none("report", types::FilterConfigType::Reports, nullptr);
  EXPECT_EQ(none.Filter(J(R"({"a":1})")), J(R"({"a":1})"));
}

}  // namespace
}  // namespace nta::filter
