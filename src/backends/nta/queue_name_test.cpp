#include "backends/nta/queue_name.h"

#include <gtest/gtest.h>

namespace nta::backends::nta {
namespace {

TEST(QueueName, PlainNamesKeepTheirForm) {
  auto t = time::Time::ParseMillis("2024-01-02T03:04:05.678Z");
  ASSERT_TRUE(t.has_value());
  auto body = QueueNameBody({"node1", "fact", "5", *t});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "node1_fact_5_2024-01-02T03:04:05.678Z");
}

TEST(QueueName, EveryNameSplitsBackIntoItsParts) {
  auto t = *time::Time::ParseMillis("2024-01-02T03:04:05.678+01:30");
  const QueueEntry cases[] = {
      {"node1", "fact", "5", t},
      {"web_01.example.com", "report", "8", t},
      {"100%_sure", "events", "v_1%", t},
      {"%5F", "fact", "%25", t},
      {"caf\xc3\xa9 node", "fact", "", t},
  };
  for (const auto& c : cases) {
    auto body = QueueNameBody(c);
    ASSERT_TRUE(body.has_value()) << c.Certname;
    auto back = ParseQueueName("1-" + *body);
    ASSERT_TRUE(back.has_value()) << *body << ": " << back.error().Text();
    EXPECT_EQ(back->Certname, c.Certname);
    EXPECT_EQ(back->DocType, c.DocType);
    EXPECT_EQ(back->Version, c.Version);
    EXPECT_EQ(back->ProducerTimestamp.FormatMillis(), c.ProducerTimestamp.FormatMillis());
  }
}

TEST(QueueName, RefusesPartsThatCannotBeFileNames) {
  const auto t = time::Time::FromUnix(0);
  for (std::string bad : {std::string("a/b"), std::string("..\x2f" "x"), std::string("nul\0x", 5),
                          std::string("line\nbreak"), std::string("del\x7f")}) {
    EXPECT_FALSE(QueueNameBody({bad, "fact", "5", t}).has_value()) << bad;
    EXPECT_FALSE(QueueNameBody({"n", "fact", bad, t}).has_value()) << bad;
  }
}

TEST(QueueName, RejectsOtherFiles) {
  for (const char* name : {"1-x", "0-node1_fact_5_2024-01-02T03:04:05.678Z", "1-a_b_c_d_e",
                           "1-node1_fact_5_2024-01-02T03:04:05Z", "1-n%zz_fact_5_2024-01-02T03:04:05.678Z",
                           "1-n%2_fact_5_2024-01-02T03:04:05.678Z"}) {
    EXPECT_FALSE(ParseQueueName(name).has_value()) << name;
  }
  auto bad_time = ParseQueueName("1-node1_fact_5_yesterday");
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_TRUE(bad_time.error().Text().starts_with("Invalid Time format: "));
}

}  // namespace
}  // namespace nta::backends::nta
