#include "platform/time/time.h"

#include <gtest/gtest.h>

namespace nta::time {
namespace {

TEST(Time, FormatsAndParses) {
  auto t = Time::ParseMillis("2024-01-02T03:04:05.678Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Unix(), 1704164645);
  EXPECT_EQ(t->FormatMillis(), "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(t->FormatSeconds(), "2024-01-02T03:04:05Z");

  auto off = Time::ParseMillis("2024-01-02T03:04:05.600+01:00");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->FormatTrimmed(), "2024-01-02T03:04:05.6+01:00");
  EXPECT_EQ(off->UTC().FormatMillis(), "2024-01-02T02:04:05.600Z");
  EXPECT_EQ(Time::FromUnix(0).FormatTrimmed(), "1970-01-01T00:00:00Z");
}

TEST(Time, StrictMillisRefuses) {
  for (const char* bad : {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05.6Z", "2024-01-02T03:04:05.6789Z",
                          "2024-01-02T03:04:05.678", "2024-13-02T03:04:05.678Z", "2024-02-30T03:04:05.678Z",
                          "2024-01-02T03:04:05.678+0100", "x"}) {
    EXPECT_FALSE(Time::ParseMillis(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Time::Parse("2024-01-02T03:04:05Z").has_value());
  EXPECT_TRUE(Time::Parse("2024-01-02T03:04:05.123456789-07:00").has_value());
}

}  // namespace
}  // namespace nta::time
