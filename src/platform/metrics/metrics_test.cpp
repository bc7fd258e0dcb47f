/*
 * Pins down the exact text the metrics code produces and checks that concurrent updates are not
 * lost. Number formatting, bucket bounds and name joining are tested by calling the free functions
 * directly. The exposition test uses a registry of its own instead of the process-wide one, so the
 * tests share no state.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace nta::metrics {
namespace {

TEST(Metrics, FormatValueFollowsGoShortestG) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.01, "0.01"},      {163.84, "163.84"},   {1, "1"},           {0, "0"},
               {123456, "123456"},  {1e6, "1e+06"},       {1234567, "1.234567e+06"},
               {0.0001, "0.0001"},  {0.00001, "1e-05"},   {-2.5, "-2.5"},     {0.015, "0.015"},
               {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"}, {1e21, "1e+21"}};
  for (const auto& tc : cases) EXPECT_EQ(FormatValue(tc.v), tc.text) << tc.v;
}

// Doubling changes only the binary exponent of a double, so no rounding error builds up over the
// fifteen bounds and the last one prints as exactly 163.84.
TEST(Metrics, ExponentialBucketsPrintShortest) {
  auto b = ExponentialBuckets(0.01, 2, 15);
  ASSERT_EQ(b.size(), 15u);
  std::string all;
  for (double x : b) all += FormatValue(x) + " ";
  EXPECT_EQ(all, "0.01 0.02 0.04 0.08 0.16 0.32 0.64 1.28 2.56 5.12 10.24 20.48 40.96 81.92 163.84 ");
}

TEST(Metrics, ExpositionOfVectors) {
  Registry reg;
  auto codes = NewCounterVec({"nta", "http", "response_codes", "Number of a given response code"}, {"code", "type"});
  HistogramOpts ho;
  ho.ns = "nta";
  ho.subsystem = "http";
  ho.name = "request_time";
  ho.help = "Histogram of data post latencies";
  ho.buckets = ExponentialBuckets(0.01, 2, 3);
  auto times = NewHistogramVec(ho, {"code", "type"});
  // The help text holds a newline and a backslash, the two characters EscapeHelp rewrites.
  auto plain = NewGauge({"", "", "up", "line1\nline2 \\"});
  ASSERT_TRUE(reg.Register(codes));
  ASSERT_TRUE(reg.Register(times));
  ASSERT_TRUE(reg.Register(plain));
  // Help and labels differ from the first family, yet the shared full name is enough for a
  // refusal.
  auto dup = reg.Register(NewCounterVec({"nta", "http", "response_codes", "again"}, {"code"}));
  EXPECT_FALSE(dup);

  codes->WithLabelValues({"200", "fact"}).Inc();
  codes->WithLabelValues({"200", "fact"}).Add(2);
  // One value covers all three label escapes: quote, newline and backslash.
  codes->WithLabelValues({"500", "quote\"\n\\"}).Inc();
  codes->WithLabelValues({"200", "fact"}).Add(-5);  // ignored
  // The first two values both land in the 0.02 bucket and 7 goes past the last bound, giving
  // running totals 0, 2, 2, 3 and the sum 7.035.
  times->WithLabelValues({"200", "fact"}).Observe(0.015);
  times->WithLabelValues({"200", "fact"}).Observe(0.02);  // on the bound: same bucket
  times->WithLabelValues({"200", "fact"}).Observe(7);
  Get(*plain).Set(1);
  // The count check throws before any child is made, so this call leaves no trace in the output
  // below.
  EXPECT_THROW(codes->WithLabelValues({"200"}), std::invalid_argument);

  // Families appear by name, not in the order they were registered, and the counter shows 1 + 2 =
  // 3.
  EXPECT_EQ(reg.Expose(),
            "# HELP nta_http_request_time Histogram of data post latencies\n"
            "# TYPE nta_http_request_time histogram\n"
            "nta_http_request_time_bucket{code=\"200\",type=\"fact\",le=\"0.01\"} 0\n"
            "nta_http_request_time_bucket{code=\"200\",type=\"fact\",le=\"0.02\"} 2\n"
            "nta_http_request_time_bucket{code=\"200\",type=\"fact\",le=\"0.04\"} 2\n"
            "nta_http_request_time_bucket{code=\"200\",type=\"fact\",le=\"+Inf\"} 3\n"
            "nta_http_request_time_sum{code=\"200\",type=\"fact\"} 7.035\n"
            "nta_http_request_time_count{code=\"200\",type=\"fact\"} 3\n"
            "# HELP nta_http_response_codes Number of a given response code\n"
            "# TYPE nta_http_response_codes counter\n"
            "nta_http_response_codes{code=\"200\",type=\"fact\"} 3\n"
            "nta_http_response_codes{code=\"500\",type=\"quote\\\"\\n\\\\\"} 1\n"
            "# HELP up line1\\nline2 \\\\\n"
            "# TYPE up gauge\n"
            "up 1\n");
}

TEST(Metrics, ConcurrentUpdatesAreNotLost) {
  auto c = NewCounterVec({"", "", "c", "h"}, {"k"});
  HistogramOpts ho;
  ho.name = "h";
  ho.buckets = {1};
  auto h = NewHistogram(ho);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // All threads ask for the same four children from the start, so creating them is put under
        // contention as well as adding to them.
        c->WithLabelValues({std::to_string(i % 4)}).Inc();
        Get(*h).Observe(0.5);
      }
    });
  }
  // Joining makes every thread's relaxed updates visible to the reads that follow.
  for (auto& t : ts) t.join();
  double total = 0;
  for (int k = 0; k < 4; ++k) total += c->WithLabelValues({std::to_string(k)}).Value();
  EXPECT_EQ(total, 80000);
  EXPECT_EQ(Get(*h).Snap().count, 80000u);
  // 80000 times 0.5 is 40000, and every partial sum is exact in binary, so comparing for equality
  // is sound.
  EXPECT_EQ(Get(*h).Snap().sum, 40000);
}

TEST(Metrics, NamesDropEmptyParts) {
  EXPECT_EQ(BuildFQName("", "http", "response_codes"), "http_response_codes");
  EXPECT_EQ(BuildFQName("nta", "", "x"), "nta_x");
}

}  // namespace
}  // namespace nta::metrics
