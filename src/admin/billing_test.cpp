#include "admin/billing.h"

#include <gtest/gtest.h>

namespace nta::admin {
namespace {

time::Time At(const char* text) { return *time::Time::Parse(text); }

// The billing month is taken in UTC whatever the process's zone, and is half-open.
TEST(BillingMonth, StartAndNextMonth) {
  struct Case {
    const char* now;
    const char* start;
    const char* next;
  } cases[] = {
      {"2024-12-31T23:59:59Z", "2024-12-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"},
      {"2024-03-01T00:00:00Z", "2024-03-01T00:00:00Z", "2024-04-01T00:00:00Z"},
      // Just after midnight on the 1st in UTC, still the previous evening west of UTC.
      {"2024-05-01T00:30:00-00:00", "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"},
      {"2024-04-30T20:30:00-05:00", "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    time::Time start = monthStart(At(c.now));
    EXPECT_EQ(start.Unix(), At(c.start).Unix());
    EXPECT_EQ(addMonth(start).Unix(), At(c.next).Unix());
    EXPECT_EQ(addMonth(At(c.now)).Unix(), At(c.next).Unix());
  }
}

}  // namespace
}  // namespace nta::admin
