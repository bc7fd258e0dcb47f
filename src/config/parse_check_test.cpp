#include "config/parse_check.h"

#include <gtest/gtest.h>

namespace nta::config {
namespace {

using namespace std::chrono_literals;

TEST(ParseCheck, ChildOutcomes) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;  // empty: ok
    // Only the case that must time out has a short deadline, so that a loaded machine
    // starting a child slowly does not fail the others.
    std::chrono::milliseconds deadline = 10s;
  };
  const Case cases[] = {
      {{"/bin/true"}, ""},
      {{"/bin/sh", "-c", "exit 3"}, "exited with status 3"},
      {{"/bin/sh", "-c", "kill -SEGV $$"}, "was ended by signal 11"},
      {{"/bin/sleep", "30"}, "did not finish within 300 ms", 300ms},
      {{"/nonexistent/program"}, "cannot start /nonexistent/program: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto st = RunChecked(c.argv, {}, {.deadline = c.deadline});
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.deadline + 5s) << c.argv[0];
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.argv[0] << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.argv[0];
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(ParseCheck, EnvironmentReachesTheChild) {
  EXPECT_TRUE(RunChecked({"/bin/sh", "-c", "test \"$NTA_PROBE\" = yes"}, {"NTA_PROBE=yes"}, {}));
  EXPECT_FALSE(RunChecked({"/bin/sh", "-c", "test \"$NTA_PROBE\" = yes"}, {}, {}));
}

}  // namespace
}  // namespace nta::config
