/*
 * Pins down how the model types turn decoded GraphQL input into values, write them back out, and
 * read search and mapping answers given as JSON trees. Inputs are literals and results are
 * compared as exact texts or values, so a changed error message or output format fails here. The
 * tests share no state and contact no search server.
 */
#include "graphql/model/model.h"

#include <gtest/gtest.h>

#include "platform/graphql/values.h"

namespace nta::graphql::model {
namespace {

// The parse result is dereferenced unchecked, so the text passed must be valid JSON.
Value Parsed(std::string_view json_text) { return *ParseJSON(json_text); }

TEST(Enums, UnmarshalComparesNamesExactly) {
  struct Case {
    const char* input;  // JSON of the decoded input value
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"("Facts")", ""},
      {R"("facts")", "facts is not a valid IndexType"},
      {"3", "enums must be strings"},
      {"null", "enums must be strings"},
      {R"("Reports")", ""},
  };
  for (const auto& c : cases) {
    IndexType t;
    auto ok = t.UnmarshalGQL(Parsed(c.input));
    if (*c.error) {
      // ASSERT rather than EXPECT, because error() may be read only when there is no value.
      ASSERT_FALSE(ok.has_value()) << c.input;
      EXPECT_EQ(ok.error().Text(), c.error);
    } else {
      EXPECT_TRUE(ok.has_value()) << c.input;
      EXPECT_TRUE(t.IsValid());
    }
  }
  // Each enumeration names itself in the message.
  ChangeType ct;
  EXPECT_EQ(ct.UnmarshalGQL(Value::String("x")).error().Text(), "x is not a valid ChangeType");
  Comparison cmp;
  EXPECT_EQ(cmp.UnmarshalGQL(Value::String("x")).error().Text(), "x is not a valid Comparison");
  FunctionType ft;
  EXPECT_EQ(ft.UnmarshalGQL(Value::String("x")).error().Text(), "x is not a valid FunctionType");
  StorageType st;
  EXPECT_EQ(st.UnmarshalGQL(Value::String("x")).error().Text(), "x is not a valid StorageType");
  Type ty;
  // DoesNotExist is a member of the enumeration despite its wording, so it is accepted like any
  // other name.
  EXPECT_EQ(ty.UnmarshalGQL(Value::String("DoesNotExist")).has_value(), true);
  EXPECT_EQ(ty.UnmarshalGQL(Value::String("unknown")).error().Text(), "unknown is not a valid Type");
  EXPECT_EQ(ty.String(), "unknown");  // the text is kept even when refused
  std::string out;
  FunctionType("Avg").MarshalGQL(out);
  EXPECT_EQ(out, R"("Avg")");
}

TEST(Time, ReadWithFractionWrittenInWholeSecondsAndOwnOffset) {
  auto t = UnmarshalTime(Value::String("2022-03-01T10:00:00.250+01:00"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->OffsetSeconds(), 3600);
  // The remainder drops the whole seconds and leaves the fraction: .250 s is 250,000,000 ns.
  EXPECT_EQ(t->UnixNano() % 1000000000, 250000000);
  Out o = MarshalTime(*t);
  EXPECT_EQ(o.kind(), Out::Kind::String);
  // The fraction is dropped, but the +01:00 offset stays and nothing is converted to UTC. The body
  // format checked next keeps the fraction, with the trailing zero of .250 trimmed.
  EXPECT_EQ(o.text(), "2022-03-01T10:00:00+01:00");
  EXPECT_EQ(FormatBodyTime(*t), "2022-03-01T10:00:00.25+01:00");
  EXPECT_TRUE(MarshalTime(Time()).IsAbsent());

  auto number = UnmarshalTime(Parsed("12"));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().Text(), "time should be ISO-8601 formatted string");
  EXPECT_FALSE(UnmarshalTime(Value::String("2022-03-01")).has_value());
}

TEST(JSONData, ReadsTextAsJSONAndInlineValuesAsThemselves) {
  JSONData from_text;
  ASSERT_TRUE(from_text.UnmarshalGQL(Value::String("[1,2]")).has_value());
  EXPECT_EQ(from_text.GetData(), json::Value::parse("[1,2]"));
  std::string out;
  from_text.MarshalGQL(out);
  EXPECT_EQ(out, "[1,2]");

  JSONData inline_object;
  ASSERT_TRUE(inline_object.UnmarshalGQL(Parsed(R"({"b":{"y":1,"x":2},"a":1})")).has_value());
  EXPECT_EQ(*inline_object.Marshal(), R"({"a":1,"b":{"x":2,"y":1}})");  // sorted, no line feed
  EXPECT_EQ(inline_object.ToOut().kind(), Out::Kind::Raw);

  JSONData kept(json::Value::parse(R"({"k":true})"));
  // The text has no JSON quotes of its own, so it does not parse as JSON and the string input is
  // refused.
  EXPECT_FALSE(kept.UnmarshalGQL(Value::String("bare")).has_value());
  EXPECT_EQ(kept.GetData(), json::Value::parse(R"({"k":true})"));  // a failure leaves it as it was
}

TEST(Any, NumbersKeepTheirValueInBodies) {
  // The value of u is 2^64 - 1, above the signed 64-bit maximum and not exact as a double, so
  // reading it as either would change it. The keys come out sorted, whatever their order in the
  // input.
  EXPECT_EQ(json::Encode(AnyToJSON(Parsed(R"({"i":7,"u":18446744073709551615,"f":1.5,"s":"x","l":[true,null]})"))),
            R"({"f":1.5,"i":7,"l":[true,null],"s":"x","u":18446744073709551615})");
}

TEST(SortAdapters, OrderAsDeclared) {
  FactChangeList list;
  for (int64_t c : {5, 1, 3}) list.facts.push_back(std::make_shared<FactChange>(FactChange{"f", 0, c}));
  Sort(list);
  std::vector<int64_t> got;
  for (const auto& f : list.facts) got.push_back(f->changed);
  EXPECT_EQ(got, (std::vector<int64_t>{1, 3, 5}));

  std::vector<std::string> texts{"b", "B", "a", "aa", "A"};
  sl adapter{&texts};
  Sort(adapter);
  // Byte order, not alphabetical: A (65) and B (66) sort before a (97), and a precedes aa as its
  // prefix.
  EXPECT_EQ(texts, (std::vector<std::string>{"A", "B", "a", "aa", "b"}));
}

TEST(SearchAnswers, MissingFieldsStayEmptyAndOthersAreRead) {
  auto host = ReadLoadHostResponse(json::Value::parse(R"({"aggregations":{"certnames":{
      "after_key":{"certname":"b"},
      "buckets":[{"key":{"certname":"a"},"max_producer_timestamp":{"value_as_string":"2022-01-02T00:00:00.000Z"},
                  "min_producer_timestamp":{"value":1,"value_as_string":"2022-01-01T00:00:00.000Z"}},
                 {"key":"not a map"}]}}})"));
  ASSERT_EQ(host.aggregations.certnames.buckets.size(), 2u);
  EXPECT_EQ(host.aggregations.certnames.buckets[0].key["certname"], "a");
  EXPECT_EQ(host.aggregations.certnames.buckets[0].min_producer_timestamp.value_as_string, "2022-01-01T00:00:00.000Z");
  // A bucket whose key is not an object is kept with an empty key map, not dropped, so bucket
  // positions still match the answer.
  EXPECT_TRUE(host.aggregations.certnames.buckets[1].key.empty());
  EXPECT_EQ(host.aggregations.certnames.after_key["certname"], "b");

  auto search = ReadSearchResponse(json::Value::parse(R"({"pit_id":"p","hits":{"hits":[
      {"sort":[3,4],"_source":{"certname":"a"},"fields":{"x":[1]}}]},"aggregations":{"result":{"value":{"n":2}}}})"));
  EXPECT_EQ(search.pit_id, "p");
  ASSERT_EQ(search.hits.size(), 1u);
  EXPECT_EQ(search.hits[0].sort, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(search.hits[0].source["certname"], "a");
  EXPECT_EQ(search.aggregation_value, json::Value::parse(R"({"n":2})"));

  // Here hits is an array instead of an object holding its own hits list; it reads as no hits
  // rather than failing.
  auto empty = ReadSearchResponse(json::Value::parse(R"({"hits":[]})"));
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_TRUE(empty.aggregation_value.is_null());

  auto values = ReadLoadUniqueValuesResponse(json::Value::parse(R"({"aggregations":{"langs":{"buckets":[{"key":"x"},{}]}}})"));
  // The bucket without a key counts too, hence two.
  ASSERT_EQ(values.aggregations.langs.buckets.size(), 2u);
  EXPECT_EQ(values.aggregations.langs.buckets[0].key, "x");

  auto mapping = ReadMappingAnswer(json::Value::parse(R"({"fact":{"mappings":{"properties":{"values":{}}}}})"));
  ASSERT_EQ(mapping.size(), 1u);
  // The top-level member name of the answer becomes the first of the pair, its content the second.
  EXPECT_EQ(mapping[0].first, "fact");
  EXPECT_TRUE(mapping[0].second.mappings.properties.contains("values"));
}

}  // namespace
}  // namespace nta::graphql::model
