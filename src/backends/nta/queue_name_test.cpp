/*
 * Checks the round trip between a queue entry and its file name. MakeQueueName gives a name body
 * and a content header, the tests put "1-" in front, ParseQueueName splits the name again, and
 * ReadContentHeader restores what a shortened name left out. The remaining tests check that wrong
 * headers, control bytes and foreign file names are refused.
 */
#include "backends/nta/queue_name.h"

#include <gtest/gtest.h>

namespace nta::backends::nta {
namespace {

TEST(QueueName, PlainNamesKeepTheirForm) {
  auto t = time::Time::ParseMillis("2024-01-02T03:04:05.678Z");
  ASSERT_TRUE(t.has_value());
  auto name = MakeQueueName({"node1", "fact", "5", *t});
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->body, "node1_fact_5_2024-01-02T03:04:05.678Z");
  EXPECT_EQ(name->header, "");
  // A GCP asset's certname: its "/" is written %2F, the rest as it stands.
  name = MakeQueueName({"gcp-resoucres-project-p1-compute.googleapis.com/Instance-vm 1", "fact", "5", *t});
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->body, "gcp-resoucres-project-p1-compute.googleapis.com%2FInstance-vm 1_fact_5_2024-01-02T03:04:05.678Z");
  EXPECT_EQ(name->header, "");
}

// The time part is the three-digit form of the time in its own offset, over the whole range.
TEST(QueueName, TimesOfTheWholeRangeRoundTrip) {
  // 1677-09-21T00:12:43.145Z and 2262-04-12 lie just outside what a signed 64-bit count of
  // nanoseconds since 1970 can hold. The offsets +14:00 and -14:00 push the first and last local
  // times beyond years 1 and 9999 in UTC.
  for (const char* text : {"0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00.000+14:00", "1677-09-21T00:12:43.145Z",
                           "1969-12-31T23:59:59.999Z", "1970-01-01T00:00:00.000Z", "2262-04-12T00:00:00.000Z",
                           "2300-01-01T00:00:00.000Z", "9999-12-31T23:59:59.999-14:00"}) {
    auto t = time::Time::ParseMillis(text);
    ASSERT_TRUE(t.has_value()) << text;
    auto name = MakeQueueName({"node1", "fact", "5", *t});
    ASSERT_TRUE(name.has_value()) << text;
    EXPECT_EQ(name->body, std::string("node1_fact_5_") + text);
    auto back = ParseQueueName("1-" + name->body);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->ProducerTimestamp, *t) << text;
    EXPECT_EQ(back->ProducerTimestamp.FormatMillis(), text);
  }
}

TEST(QueueName, EveryNameSplitsBackIntoItsParts) {
  auto t = *time::Time::ParseMillis("2024-01-02T03:04:05.678+01:30");
  // A certname that already reads "%5F" must not come back as "_", and an empty version must still
  // count as a part. The last four cases are too long; the final certname has only 123 characters,
  // but each "/" takes three, so it alone needs 363 bytes.
  const QueueEntry cases[] = {
      {"node1", "fact", "5", t},
      {"web_01.example.com", "report", "8", t},
      {"100%_sure", "events", "v_1%", t},
      {"%5F", "fact", "%25", t},
      {"caf\xc3\xa9 node", "fact", "", t},
      {"gcp-resoucres-project-p-compute.googleapis.com/Instance-vm 1", "fact", "5", t},
      {"../x", "fact", "a/b", t},
      {"%2F_/", "fact", "5", t},
      // Too long for one file name: shortened, with the parts in the content header.
      {std::string(255, 'n'), "report", "8", t},
      {std::string(99, 'x') + "%%%", "fact", std::string(400, '_'), t},
      {"n", "fact", std::string(240, 'v'), t},
      {std::string(120, '/') + "gcp", "fact", "5", t},
  };
  for (const auto& c : cases) {
    auto name = MakeQueueName(c);
    ASSERT_TRUE(name.has_value()) << c.Certname;
    std::string file = "1-" + name->body;
    EXPECT_LE(file.size(), kMaxFileName);
    auto back = ParseQueueName(file);
    ASSERT_TRUE(back.has_value()) << file << ": " << back.error().Text();
    // The header is empty for the plain form, so both forms go through the same steps and must
    // leave just the document.
    std::string content = name->header + "{document}";
    ASSERT_TRUE(ReadContentHeader(*back, file, content).has_value()) << file;
    EXPECT_EQ(content, "{document}");
    EXPECT_EQ(back->Certname, c.Certname);
    EXPECT_EQ(back->DocType, c.DocType);
    EXPECT_EQ(back->Version, c.Version);
    EXPECT_EQ(back->ProducerTimestamp.FormatMillis(), c.ProducerTimestamp.FormatMillis());
  }
}

TEST(QueueName, ShortenedNameNeedsItsOwnHeader) {
  const auto t = time::Time::FromUnix(0);
  auto a = *MakeQueueName({std::string(250, 'a'), "fact", "5", t});
  auto b = *MakeQueueName({std::string(250, 'a'), "fact", "6", t});
  ASSERT_FALSE(a.header.empty());
  // Distinct documents, distinct names, though their certnames cut alike.
  EXPECT_NE(a.body, b.body);
  // The header of the same certname with version 6, no header at all, and the right header without
  // its last byte.
  for (std::string content : {b.header + "{}", std::string("{}"), a.header.substr(0, a.header.size() - 1)}) {
    auto entry = *ParseQueueName("1-" + a.body);
    EXPECT_TRUE(entry.InContent);
    EXPECT_FALSE(ReadContentHeader(entry, "1-" + a.body, content).has_value()) << content;
  }
  // A name of the plain form needs no header: the content is the document.
  auto plain = *ParseQueueName("1-node1_fact_5_1970-01-01T00:00:00.000Z");
  // This document starts like a header yet must stay whole: the form of the name decides, not the
  // content.
  std::string content = "nta-queue-names 1\nx\ny\n{}";
  ASSERT_TRUE(ReadContentHeader(plain, "1-node1_fact_5_1970-01-01T00:00:00.000Z", content).has_value());
  EXPECT_EQ(plain.Certname, "node1");
  EXPECT_EQ(content, "nta-queue-names 1\nx\ny\n{}");
}

TEST(QueueName, RefusesPartsThatCannotBeFileNames) {
  const auto t = time::Time::FromUnix(0);
  // The explicit length 5 keeps the NUL and the "x" after it; a plain literal would end at the
  // NUL.
  for (std::string bad : {std::string("nul\0x", 5), std::string("line\nbreak"), std::string("del\x7f")}) {
    EXPECT_FALSE(MakeQueueName({bad, "fact", "5", t}).has_value()) << bad;
    EXPECT_FALSE(MakeQueueName({"n", "fact", bad, t}).has_value()) << bad;
    // The bad byte follows 300 good ones, where no cut that fits a file name reaches, so the whole
    // part has to be checked.
    EXPECT_FALSE(MakeQueueName({std::string(300, 'n') + bad, "fact", "5", t}).has_value()) << bad;
  }
}

TEST(QueueName, RejectsOtherFiles) {
  // Covers a wrong number of parts, the "0-" prefix, a time without milliseconds, broken "%"
  // escapes, a hash that is too short, and a full hash whose version part is not "%#".
  for (const char* name : {"1-x", "0-node1_fact_5_2024-01-02T03:04:05.678Z", "1-a_b_c_d_e",
                           "1-node1_fact_5_2024-01-02T03:04:05Z", "1-n%zz_fact_5_2024-01-02T03:04:05.678Z",
                           "1-n%2_fact_5_2024-01-02T03:04:05.678Z",
                           "1-n%#0123_fact_%#_2024-01-02T03:04:05.678Z",
                           "1-n%#0123456789abcdef0123456789abcdef_fact_5_2024-01-02T03:04:05.678Z"}) {
    EXPECT_FALSE(ParseQueueName(name).has_value()) << name;
  }
  auto bad_time = ParseQueueName("1-node1_fact_5_yesterday");
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_TRUE(bad_time.error().Text().starts_with("Invalid Time format: "));
}

}  // namespace
}  // namespace nta::backends::nta
