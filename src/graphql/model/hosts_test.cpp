/*
 * Checks the pure steps of the host search, with no search engine: request bodies are built and
 * compared as JSON, a flat map of returned fields is folded into a nested object, and a threshold
 * is added to a query. The cases share no state and run in no set order. Expected values are
 * written out in full, so a changed key or nesting level in a request body shows up here.
 */
#include "graphql/model/hosts.h"

#include <gtest/gtest.h>

namespace nta::graphql::model {
namespace {

TEST(HostSearchBody, AsksForNoHitsAndNoScroll) {
  HostQuery q;
  // The 999 beyond the whole second must not reach the script, and the limit of -1 still yields
  // composite pages of 100.
  JSONNode body = buildHostElasticSearchQuery(q, JSONNode{{"certname", ""}}, -1, Time::FromUnix(1700000000, 999));
  EXPECT_EQ(body["size"], 0);
  EXPECT_FALSE(body.contains("sort"));
  const auto& composite = body["aggs"]["certnames"]["composite"];
  EXPECT_EQ(composite["size"], 100);
  EXPECT_EQ(composite["after"], (JSONNode{{"certname", ""}}));
  EXPECT_EQ(body["aggs"]["certnames"]["aggregations"]["having.ot"]["bucket_selector"]["script"]["params"]["since"],
            int64_t{1700000000000});
}

// `since` goes out as whole seconds times 1000 for every year, never wrapped.
TEST(HostSearchBody, SinceOverTheWholeRange) {
  struct Case {
    const char* since;
    int64_t ms;
  };
  // Fractions round down, not toward zero: one millisecond before 1970 is second -1, hence -1000.
  // The 1677 and 2262 rows lie just outside what 64-bit nanoseconds can hold. In the last row the
  // +14:00 offset is subtracted before scaling.
  for (const auto& c : {Case{"0001-01-01T00:00:00Z", -62135596800000}, Case{"1677-09-21T00:12:43.145Z", -9223372037000},
                        Case{"1969-12-31T23:59:59.999Z", -1000}, Case{"1970-01-01T00:00:00Z", 0},
                        Case{"2262-04-12T00:00:00Z", 9223372800000}, Case{"2300-01-01T00:00:00Z", 10413792000000},
                        Case{"9999-12-31T23:59:59.999999999+14:00", 253402250399000}}) {
    JSONNode body = buildHostElasticSearchQuery(HostQuery{}, JSONNode{{"certname", ""}}, -1, *Time::Parse(c.since));
    EXPECT_EQ(body["aggs"]["certnames"]["aggregations"]["having.ot"]["bucket_selector"]["script"]["params"]["since"],
              c.ms)
        << c.since;
  }
}

TEST(HostSearchBody, LongExclusionListsAreOneTermsClause) {
  HostQuery q;
  q.excluded = {"a", "b"};
  JSONNode query = HostQueryBody(q);
  EXPECT_EQ(query["bool"]["must_not"], JSONNode::array({JSONNode{{"terms", {{"certname", {"a", "b"}}}}}}));
}

TEST(RestructureFactPaths, TakesFieldsInByteOrder) {
  struct Case {
    const char* name;
    std::string fields;
    std::string want;  // empty: the corruption error
  };
  // Only the first element of each list is kept, so [2,3] gives 2. In the last case "values.os"
  // sorts first and puts 1 at "os", leaving no object to hold "family".
  const Case cases[] = {
      {"text path under keyword", R"({"values.os.family.keyword":["Debian"]})", R"({"os":{"family":{"keyword":"Debian"}}})"},
      {"two paths", R"({"values.a":[1],"values.b.c":[2,3]})", R"({"a":1,"b":{"c":2}})"},
      {"a Number path and its extension always conflict", R"({"values.os.family":["x"],"values.os":[1]})", ""},
  };
  for (const auto& c : cases) {
    auto got = restructureFactPaths(*json::Parse(c.fields));
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(),
                "Corrupt fact values found - Elasticsearch data is corrupt. Please destroy and re-sync indexed data.");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(json::Encode(*got), c.want) << c.name;
    }
  }
}

TEST(WithThreshold, AddsToACopyOnly) {
  HostQuery q;
  Any one;
  one.kind = Any::Kind::Int;
  one.text = "1";
  // NotEqualTo is expressed as a Not list around an EqualTo condition, inside the single And
  // entry.
  HostQuery t = WithThreshold(q, "a", one, Comparison("NotEqualTo"));
  EXPECT_FALSE(q.filter.And.has_value());
  ASSERT_TRUE(t.filter.And.has_value());
  ASSERT_EQ(t.filter.And->size(), 1u);
  const auto& cond = *t.filter.And->front();
  ASSERT_TRUE(cond.Not.has_value());
  EXPECT_EQ(cond.Not->front()->Facts->Name, "a");
  EXPECT_TRUE(cond.Not->front()->Facts->EqualTo.has_value());
}

}  // namespace
}  // namespace nta::graphql::model
