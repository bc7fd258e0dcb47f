/*
 * Tests the two fact mutations directly and the fleet end to end, with a recording queue in place
 * of the forwarder. A fleet test installs profiles, builds the fleet around Sink's callback, lets
 * RunUntil drive it on a second thread, and inspects the recorded uploads once that thread has
 * been joined. The schedule checks run on the real steady clock with about 100 ms of tolerance, so
 * a heavily loaded machine can fail them.
 */
#include "cmd/dev/fleet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <thread>

#include "factprofiles/facts.h"

namespace nta::cmd::dev {
namespace {

using namespace std::chrono_literals;

json::Value Profile(json::Value values) {
  // The count starts at 7 so that the 0 expected in uploaded documents has to come from the fleet
  // and not from the profile.
  values["zr_patch"] = {{"package_update_count", 7}};
  return {{"certname", "p"}, {"producer_timestamp", "2020-01-01T00:00:00Z"}, {"values", values}};
}

// Installs the given profiles for one test and empties the set afterwards.
class WithProfiles {
 public:
  explicit WithProfiles(std::map<std::string, json::Value> profiles) {
    factprofiles::SetProfiles({std::move(profiles), {}});
  }
  ~WithProfiles() { factprofiles::SetProfiles({}); }
};

time::Time At(std::string_view text) { return *time::Time::Parse(text); }

// The document is a parsed copy because `bytes` is only a view handed to the callback; `at` is
// steady-clock time, which suits interval checks better than the producer's wall time.
struct Upload {
  std::string certname, doc_type, version;
  time::Time producer;
  json::Value doc;
  std::chrono::steady_clock::time_point at;
};

// Records what the fleet queues; fails the calls listed in `fail_calls`.
struct Sink {
  std::mutex mu;
  std::vector<Upload> uploads;
  std::set<size_t> fail_calls;
  size_t calls = 0;
  QueueFn Fn() {
    // The callback keeps a pointer to this Sink, so the Sink must outlive the fleet that uses it;
    // the tests get this by declaring it before the fleet.
    return [this](const std::string& certname, const std::string& doc_type, const std::string& version,
                  const time::Time& producer, std::string_view bytes) -> Status {
      std::lock_guard lock(mu);
      // Calls are numbered from 0 and refused ones count too, so {1} refuses exactly the second
      // attempt and leaves no record of it.
      if (fail_calls.contains(calls++)) return Fail("no space left on device");
      EXPECT_TRUE(bytes.ends_with("\n"));
      uploads.push_back({certname, doc_type, version, producer, *json::Parse(bytes),
                         std::chrono::steady_clock::now()});
      return {};
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return uploads.size();
  }
};

// Runs the fleet until `done` holds (or 10 s pass), then stops it.
void RunUntil(Fleet& fleet, const std::function<bool()>& done) {
  Context ctx = Context::Background().WithCancel();
  std::thread runner([&] { fleet.Run(ctx); });
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // Cancelling ends Run and the join waits for it, which is why callers may then read `uploads`
  // without the lock. A timeout reports nothing here, so callers must check the count themselves.
  ctx.Cancel();
  runner.join();
}

TEST(FleetMutation, BasicMutationMovesTimeAndUptime) {
  struct Case {
    const char* name;
    json::Value uptime;  // null: absent
    double want;
  };
  const time::Time now = At("2024-01-01T00:10:00.5Z");
  // From 00:00:00 to 00:10:00.5 is 600.5 s, so 100 becomes 700.5, while a missing or text uptime
  // counts as 0. The uptime keeps the half second that the stored timestamp drops.
  for (const auto& c : std::vector<Case>{{"number", 100, 100 + 600.5},
                                         {"absent", nullptr, 600.5},
                                         {"text", "12", 600.5}}) {
    json::Value facts = Profile({{"a", 1}});
    facts["producer_timestamp"] = "2024-01-01T00:00:00Z";
    if (!c.uptime.is_null()) facts["values"]["uptime_seconds"] = c.uptime;
    ASSERT_TRUE(defaultMutationFunc(facts, now)) << c.name;
    EXPECT_EQ(facts["producer_timestamp"], "2024-01-01T00:10:00Z") << c.name;
    EXPECT_DOUBLE_EQ(facts["values"]["uptime_seconds"].get<double>(), c.want) << c.name;
  }
  json::Value bad = Profile({});
  bad["producer_timestamp"] = "yesterday";
  EXPECT_FALSE(defaultMutationFunc(bad, now));
  EXPECT_EQ(bad["producer_timestamp"], "yesterday");
}

TEST(FleetMutation, OSMutationMakesMissingObjectsAndKeepsItsChoice) {
  // The three shapes are no "os" at all, an "os" that is text, and an "os" object whose "release"
  // is a number; the mutation must replace what is not an object yet keep siblings such as "arch".
  for (json::Value values : {json::Value{{"a", 1}}, json::Value{{"os", "flat"}},
                             json::Value{{"os", {{"release", 3}, {"arch", "x86_64"}}}}}) {
    Node node{"n1", Profile(values), "", ""};
    ASSERT_TRUE(osMutationFunc(node, At("2024-01-01T00:00:01Z")));
    std::string family = node.os_family, version = node.os_version;
    EXPECT_THAT(kOSNames, testing::Contains(family));
    int major = -1, minor = -1;
    ASSERT_TRUE(RE2::FullMatch(version, R"((\d)\.(\d))", &major, &minor)) << version;
    EXPECT_TRUE(major >= 0 && major <= 8 && minor >= 1 && minor <= 5) << version;
    // Three more mutations, one second apart, must write the family and version chosen by the
    // first call instead of picking again.
    for (int k = 2; k < 5; ++k) {
      ASSERT_TRUE(osMutationFunc(node, At(fmt::format("2024-01-01T00:00:0{}Z", k))));
      const json::Value& os = node.facts["values"]["os"];
      EXPECT_EQ(os["family"], family);
      EXPECT_EQ(os["name"], family);
      EXPECT_EQ(os["release"]["full"], version);
      EXPECT_EQ(os["release"]["major"], std::to_string(major));
      EXPECT_EQ(os["release"]["minor"], std::to_string(minor));
    }
    if (values.contains("os") && values["os"].contains("arch")) {
      EXPECT_EQ(node.facts["values"]["os"]["arch"], "x86_64");
    }
  }
}

TEST(Fleet, RefusesWithoutProfilesOrWithNegativeNodes) {
  factprofiles::SetProfiles({});
  FleetOptions options;
  options.nodes = 1;
  Sink sink;
  auto none = Fleet::New(options, sink.Fn(), time::Time::Now());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no fact profiles loaded - run from the project root");
  WithProfiles p({{"a", Profile({})}});
  options.nodes = -1;
  auto negative = Fleet::New(options, sink.Fn(), time::Time::Now());
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "nodes must not be negative");
}

// One node, OS mutation, a 100 ms period: ten uploads that agree with each other.
TEST(Fleet, OSMutationAcrossTenUploads) {
  // The starting profile is picked at random, so the checks below must hold for both: one has an
  // uptime but no "os", the other an "os" name to overwrite and no uptime.
  WithProfiles p({{"a", Profile({{"uptime_seconds", 50}})}, {"b", Profile({{"os", {{"name", "Plan9"}}}})}});
  FleetOptions options;
  options.nodes = 1;
  options.mutation = Mutation::kOS;
  options.period = 100ms;
  Sink sink;
  auto fleet = Fleet::New(options, sink.Fn(), time::Time::Now());
  ASSERT_TRUE(fleet) << fleet.error().Text();
  RunUntil(**fleet, [&] { return sink.Count() >= 10; });
  ASSERT_GE(sink.uploads.size(), 10u);

  const auto& first = sink.uploads[0];
  EXPECT_TRUE(RE2::FullMatch(first.certname, "fleet-node-[0-9a-f]{16}-[0-9a-f]{16}")) << first.certname;
  const json::Value& os0 = first.doc["values"]["os"];
  for (size_t k = 0; k < 10; ++k) {
    const auto& u = sink.uploads[k];
    EXPECT_EQ(u.certname, first.certname);
    EXPECT_EQ(u.doc_type, "fact");
    EXPECT_EQ(u.version, "5");
    EXPECT_EQ(u.doc["certname"], first.certname);
    EXPECT_EQ(u.doc["values"]["zr_patch"]["package_update_count"], 0);
    const json::Value& os = u.doc["values"]["os"];
    EXPECT_EQ(os["family"], os0["family"]);
    EXPECT_EQ(os["release"]["full"], os0["release"]["full"]);
    EXPECT_EQ(os["name"], os["family"]);
    EXPECT_EQ(os["release"]["full"].get<std::string>(),
              os["release"]["major"].get<std::string>() + "." + os["release"]["minor"].get<std::string>());
    // Whole seconds in the document, the full time in the request.
    EXPECT_EQ(u.doc["producer_timestamp"], u.producer.FormatSeconds());
    if (k == 0) continue;
    // Uptime grows by the seconds between the previous document's time and this one.
    const auto& prev = sink.uploads[k - 1];
    // The mutation counts from the truncated time in the old document, so the expected growth does
    // too: firings at 12.5 s and 12.6 s give 12.6 - 12 = 0.6 s, not 0.1 s.
    double elapsed =
        std::chrono::duration<double>(u.producer.Sub(At(prev.doc["producer_timestamp"].get<std::string>())))
            .count();
    EXPECT_NEAR(u.doc["values"]["uptime_seconds"].get<double>() - prev.doc["values"]["uptime_seconds"].get<double>(),
                elapsed, 1e-6);
  }
  // The period holds: ten firings over nine periods, the schedule not drifting with load.
  auto span = sink.uploads[9].at - sink.uploads[0].at;
  // Nine periods of 100 ms make 900 ms. A schedule counted from each finish instead of each due
  // time would add its delay nine times: 12 ms a round gives 1008 ms and fails.
  EXPECT_GT(span, 800ms);
  EXPECT_LT(span, 1000ms);
}

// Nodes fire at i / nodes of a period after the start, then once a period each; a
// refused queue is retried at the node's next period.
TEST(Fleet, SpacingAndRetryAfterAQueueFailure) {
  WithProfiles p({{"a", Profile({})}});
  FleetOptions options;
  options.nodes = 4;
  options.period = 800ms;
  Sink sink;
  sink.fail_calls = {1};  // the second node's first upload
  auto start_clock = std::chrono::steady_clock::now();
  auto fleet = Fleet::New(options, sink.Fn(), time::Time::Now());
  ASSERT_TRUE(fleet);
  RunUntil(**fleet, [&] { return sink.Count() >= 8; });
  ASSERT_GE(sink.uploads.size(), 8u);
  EXPECT_EQ((*fleet)->Failed(), 1u);
  EXPECT_EQ((*fleet)->Uploaded(), sink.Count());

  std::vector<std::string> names;
  for (const auto& n : (*fleet)->Nodes()) names.push_back(n.certname);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4u);
  // Expected offsets of the first eight queue attempts (the second one failed).
  struct Want {
    size_t node;
    int ms;
  };
  // Four nodes over 800 ms start 200 ms apart. Node 1 is absent at 200 ms because that call was
  // refused, and shows up at 200 + 800 = 1000 ms.
  const std::vector<Want> want = {{0, 0}, {2, 400}, {3, 600}, {0, 800}, {1, 1000}, {2, 1200}, {3, 1400}, {0, 1600}};
  for (size_t k = 0; k < want.size(); ++k) {
    const auto& u = sink.uploads[k];
    EXPECT_EQ(u.certname, names[want[k].node]) << k;
    auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(u.at - start_clock).count();
    EXPECT_NEAR(static_cast<double>(offset), want[k].ms, 100) << k;
  }
  EXPECT_LT((*fleet)->MaxLag(), 100ms);
}

TEST(Fleet, StatusLine) {
  time::Time start = At("2024-01-01T00:00:00Z");
  // 45 minutes hold one whole 30-minute period, so 7000 x 1 are expected although 10500 were
  // uploaded; one second short of a period expects 0.
  EXPECT_EQ(StatusLine(7000, start, At("2024-01-01T00:45:00Z"), 10500, std::chrono::minutes(30)),
            "Uploaded 10500 fact sets - out of expected ~7000");
  EXPECT_EQ(StatusLine(4, start, At("2024-01-01T00:29:59Z"), 3, std::chrono::minutes(30)),
            "Uploaded 3 fact sets - out of expected ~0");
}

TEST(Fleet, MutationFlag) {
  EXPECT_EQ(MutationFor("os"), Mutation::kOS);
  EXPECT_EQ(MutationFor("basic"), Mutation::kBasic);
  EXPECT_EQ(MutationFor("OS"), Mutation::kBasic);
}

}  // namespace
}  // namespace nta::cmd::dev
