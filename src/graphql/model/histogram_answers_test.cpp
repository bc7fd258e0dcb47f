/*
 * Checks the naming and ordering helpers and the time-key parser with small literal inputs; the
 * readers of whole answers are not exercised here.
 */
#include "graphql/model/histogram_answers.h"

#include <gtest/gtest.h>

namespace nta::graphql::model {
namespace histogram_answers_test {

Time T(std::string_view text) { return *Time::Parse(text); }

TEST(Names, OrderIsStrictAndNumericFirst) {
  struct Case {
    std::vector<std::optional<std::string>> in, want;
  };
  // "1a" is no integer and follows the numbers. The trailing space makes "10 " and "9 " plain
  // texts, so byte order keeps "10 " first.
  for (const auto& c : {Case{{"10", "9", "x"}, {"9", "10", "x"}},
                        Case{{"1a", "10", "9"}, {"9", "10", "1a"}},
                        Case{{std::nullopt, "b", "-3", "+2"}, {"-3", "+2", "b", std::nullopt}},
                        Case{{"10 ", "9 "}, {"10 ", "9 "}}}) {
    std::vector<std::shared_ptr<HistogramResponse>> list;
    for (auto& n : c.in) list.push_back(std::make_shared<HistogramResponse>(HistogramResponse{n, {}}));
    SortHistograms(list);
    std::vector<std::optional<std::string>> got;
    for (auto& h : list) got.push_back(h->name);
    EXPECT_EQ(got, c.want);
  }
  // Many names mixing both kinds: a consistent order sorts without running astray.
  std::vector<std::shared_ptr<HistogramResponse>> many;
  // Every third name gets an "a" ("0a", "3a"), the rest stay integers, so both kinds meet
  // throughout the sort.
  for (int i = 0; i < 500; ++i)
    many.push_back(std::make_shared<HistogramResponse>(
        HistogramResponse{i % 3 == 0 ? std::to_string(i) + "a" : std::to_string(i), {}}));
  SortHistograms(many);
  // No name may be less than the one before it; equivalent neighbours would pass.
  for (size_t i = 1; i < many.size(); ++i) EXPECT_FALSE(HistogramNameLess(many[i]->name, many[i - 1]->name));
}

// Covers dropped seconds before both Z and a numeric offset; 01:00 at +02:00 is 23:00 UTC on the
// previous day.
TEST(TimeKeys, SecondsAndFractionOptional) {
  EXPECT_EQ(*ParseTimeKey("2024-01-03T01:00Z"), T("2024-01-03T01:00:00Z"));
  EXPECT_EQ(*ParseTimeKey("2024-01-03T01:00:05Z"), T("2024-01-03T01:00:05Z"));
  EXPECT_EQ(*ParseTimeKey("2024-01-03T01:00:05.250Z"), T("2024-01-03T01:00:05.25Z"));
  EXPECT_EQ(*ParseTimeKey("2024-01-03T01:00+02:00"), T("2024-01-02T23:00:00Z"));
  EXPECT_FALSE(ParseTimeKey("yesterday"));
}

TEST(GetKeyAsString, NamesValues) {
  EXPECT_EQ(*getKeyAsString(json::Value("a")), "a");
  EXPECT_EQ(*getKeyAsString(json::Value::array({"b"})), "b");
  EXPECT_EQ(*getKeyAsString(json::Value::array({1, 2})), "[1,2]");
  EXPECT_EQ(*getKeyAsString(json::Value(7)), "7");
}

}  // namespace histogram_answers_test
}  // namespace nta::graphql::model
