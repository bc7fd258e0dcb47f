/*
 * Checks the window classes around their limits, then reads the registry's text output to check
 * the histogram's name, help, labels, unit and buckets.
 */
#include "graphql/metrics/metrics.h"

#include <gtest/gtest.h>

namespace nta::graphql::metrics {
namespace {

using namespace std::chrono;

TEST(TimeClass, FirstClassWhoseLimitHoldsTheWindow) {
  // Limits are inclusive: exactly 24 hours is still small, and one nanosecond more is medium.
  const std::pair<nanoseconds, std::string_view> cases[] = {
      {nanoseconds(0), "small"},
      {hours(24), "small"},
      {hours(24) + nanoseconds(1), "medium"},
      {hours(24 * 30), "medium"},
      {hours(24 * 365), "large"},
      {hours(24 * 366), "xlarge"},
      {nanoseconds::max(), "xlarge"},
      {-hours(5), "small"},
  };
  for (const auto& [window, want] : cases) EXPECT_EQ(getTimeClass(window), want) << window.count();
}

TEST(RequestTime, RegistersOnceAndObservesSecondsByLabels) {
  nta::metrics::Registry registry;
  auto rt = InitMetrics(registry, "nta");
  // Stops the test here on failure, before rt is dereferenced.
  ASSERT_TRUE(rt.has_value());
  (*rt)->RecordTime("hosts", milliseconds(1500), hours(48));
  std::string text = registry.Expose();
  EXPECT_NE(text.find("# HELP nta_graphql_query_request_time Histogram of query latencies by query and time range"),
            std::string::npos)
      << text;
  // With a single observation the sum is that value: 1500 ms becomes 1.5, and 48 hours lies
  // between 24 hours and 30 days.
  EXPECT_NE(text.find(R"(nta_graphql_query_request_time_sum{method="hosts",time_size="medium"} 1.5)"),
            std::string::npos)
      << text;
  // The highest of the 15 finite bounds: 0.01 * 2^14 = 163.84 seconds.
  EXPECT_NE(text.find(R"(le="163.84")"), std::string::npos) << text;
  // A second root must share the first histogram: registering again is refused.
  EXPECT_FALSE(InitMetrics(registry, "nta").has_value());
}

}  // namespace
}  // namespace nta::graphql::metrics
