/*
 * Checks how configured region jobs become a schedule, how the next due jobs are picked, and how a
 * worker pool runs them. The list and timing tests call the functions directly with fixed
 * instants, so their results don't depend on the clock. The pool tests hold runs open with atomics
 * to make the limits observable. The loop tests start a real scheduler on its own task, change
 * region configuration in an in-memory store while it runs, and poll counters or captured log
 * lines until the effect shows. Those tests stop the loop before they close the scheduler.
 */
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "jobs/change_detection/testing/memory_kv.h"
#include "platform/log/log.h"
#include "platform/task/task_group.h"
#include "webhooks/testing/standin.h"

namespace nta::scheduler {
namespace {

using configmanager::ConfigManager;
using namespace std::chrono_literals;

const ID kOrg("org_Acme");

// Pads the number to twelve digits, so the result keeps the shape of a UUID and differs for each
// small number: 7 gives a last group of 000000000007. A text of another shape is refused, as the
// test with not-a-uuid shows.
ID RegionID(int i) { return ID(fmt::format("0d9a2b8e-5d6f-4a43-8f55-{:012}", i)); }

// Each call makes a new store, so tests share no regions. The expectation doesn't end the function
// on failure, because a fatal assertion can't be used in a function that returns a value.
ConfigManager Manager(bool jobs_enabled = true) {
  auto kv = std::make_shared<jobs::testing::MemoryKV>();
  auto [m, st] = ConfigManager::WithStore(config::BlankConfig(), kv, configmanager::ManagerOptions{});
  EXPECT_TRUE(st);
  m.Write()->Jobs.Enabled = jobs_enabled;
  return m;
}

// Reads the region's configuration for writing, applies the change and writes it back under the
// lock that came with the read. Settings the change doesn't touch therefore keep their stored
// values. A failed assertion leaves only this helper, and the calling test goes on.
void WriteRegionOf(const ConfigManager& m, const ID& org, const ID& region,
                   const std::function<void(config::RegionConfig&)>& change) {
  auto w = m.LoadRegionConfigWrite(Context::Background(), org, region);
  ASSERT_TRUE(w) << w.error().Text();
  change(w->config);
  ASSERT_TRUE(m.WriteRegionConfig(Context::Background(), org, region, w->lock, std::move(w->config)));
}

void WriteRegion(const ConfigManager& m, const ID& region, const std::function<void(config::RegionConfig&)>& change) {
  WriteRegionOf(m, kOrg, region, change);
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t CountLines(const log::Capture& capture, std::string_view text) {
  size_t n = 0;
  for (const auto& line : capture.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

// A table whose entries count their runs per region.
struct Counting {
  // Runs are counted on the scheduler's worker threads while the test thread polls, so both sides
  // take this lock.
  std::mutex mu;
  std::map<std::string, int> runs;  // "<job>/<region>"
  JobFunc Count(std::string job) {
    return [this, job](const Context&, const ID&, const ID& region, const JobEnv&) -> Status {
      std::lock_guard lock(mu);
      ++runs[job + "/" + region.String()];
      return {};
    };
  }
  // Asking for a key that has not run yet inserts it with zero, so a test can poll before the
  // first run.
  int Runs(const std::string& key) {
    std::lock_guard lock(mu);
    return runs[key];
  }
  // Starts from the default table and replaces only two entries. Change detection counts under
  // "cd/" and CUSUM under "cusum/"; the other jobs keep their default behaviour.
  JobTable Table() {
    JobTable t = DefaultJobTable();
    t.change_detection = Count("cd");
    t.cusum = Count("cusum");
    return t;
  }
};

// Polls every 20 ms and returns as soon as the condition holds, so a generous limit costs time
// only when a test fails. The steady clock keeps the limit independent of changes to the system
// time.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the limit, for a condition that came true during the final sleep.
  return pred();
}

// One region mixes good and bad schedules. Only autogrouping and the alerts at positions 0 and 2
// may end up in the list. The alert at position 2 keeps the identity of its place in the
// configuration and doesn't move up to 1 when the bad one before it is left out.
TEST(BuildJobList, KindsUserAlertsAndBadSchedules) {
  auto m = Manager();
  ID region = RegionID(1);
  WriteRegion(m, region, [](config::RegionConfig& c) {
    c.Jobs.Autogroups.Enabled = true;
    c.Jobs.Autogroups.RunTime = "*/5 * * * *";
    c.Jobs.ChangeDetection.Enabled = true;
    c.Jobs.ChangeDetection.RunTime = "0 0 30 2 *";  // never comes
    c.Jobs.LostNodes.Enabled = true;                 // no schedule
    c.Jobs.UserAlerts = std::vector<config::CustomAlertConfig>{
        {"memory", "@hourly"}, {"memory", "not a schedule"}, {"memory", "@daily"}};
  });
  // Capturing begins after the region is written, so the lines checked below come from building
  // the list.
  log::Capture capture;
  JobEnv env{.manager = m};
  auto list = BuildJobList(Context::Background(), kOrg, region, env, DefaultJobTable());
  ASSERT_TRUE(list) << list.error().Text();

  std::set<std::string> ids;
  // Joins identity and name in one string, so that a job listed under another job's identity fails
  // the comparison too.
  for (const auto& [id, job] : *list) ids.insert(id.String() + " " + job->Name());
  EXPECT_EQ(ids, (std::set<std::string>{"001c5ab8-d4d9-409f-8461-db68c31dc1ac autogrouping",
                                        UserAlertID(0).String() + " memory", UserAlertID(2).String() + " memory"}));
  EXPECT_TRUE(capture.Contains("Starting Autogroups on cron schedule */5 * * * *"));
  // The start line is written even for a schedule that never comes or is empty. The error line
  // with the setting's path is what tells that the job was left out.
  EXPECT_TRUE(capture.Contains("Starting ChangeDetection on cron schedule 0 0 30 2 *"));
  EXPECT_TRUE(capture.Contains("Starting LostNodes on cron schedule "));
  EXPECT_TRUE(capture.Contains(region.String() + ": jobs.change_detection.run_time"));
  EXPECT_TRUE(capture.Contains(region.String() + ": jobs.lost_nodes.run_time"));
  EXPECT_TRUE(capture.Contains(region.String() + ": jobs.user_alerts[1].run_time"));
}

// The limit is one whole second: 999ms is refused, 1s and 1500ms are accepted. A time zone prefix
// doesn't get round it, and the error then names the interval without the prefix.
TEST(ScheduleWait, IntervalsUnderOneSecondAreRefused) {
  // A fixed instant 250 ms past a whole second, so that the accepted schedules are also tried from
  // a time that is not on a second boundary.
  auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 10h + 250ms;
  struct Case {
    std::string schedule;
    std::string error;  // empty: accepted
  } cases[] = {
      {"@every 0s", "failed to parse duration @every 0s: an interval under one second is not allowed"},
      {"@every -1s", "failed to parse duration @every -1s: an interval under one second is not allowed"},
      {"@every 999ms", "failed to parse duration @every 999ms: an interval under one second is not allowed"},
      {"TZ=UTC @every 0s", "failed to parse duration @every 0s: an interval under one second is not allowed"},
      {"@every 1s", ""},
      {"@every 1500ms", ""},
      {"*/5 * * * *", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    auto wait = ScheduleWait(c.schedule, "", at);
    if (c.error.empty()) {
      ASSERT_TRUE(wait) << wait.error().Text();
      // The wait must be strictly positive. A zero wait would let a loop that sleeps for this long
      // run the job again without pause.
      EXPECT_GT(*wait, 0s);
    } else {
      ASSERT_FALSE(wait);
      EXPECT_EQ(wait.error().Text(), c.error);
    }
  }
  // The parser's own errors are kept.
  auto bad = ScheduleWait("@every soon", "", at);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("failed to parse duration @every soon: ")) << bad.error().Text();
}

// The refusal seen in ScheduleWait must reach the list as well: the two bad jobs are each logged
// with the path of their setting, and the rest of the region goes on. The surviving alert stands
// second in the configuration, so its identity is that of position 1.
TEST(BuildJobList, SubSecondIntervalsAreLeftOutWithAnError) {
  auto m = Manager();
  ID region = RegionID(2);
  WriteRegion(m, region, [](config::RegionConfig& c) {
    c.Jobs.ChangeDetection.Enabled = true;
    c.Jobs.ChangeDetection.RunTime = "@every 0s";
    c.Jobs.UserAlerts = std::vector<config::CustomAlertConfig>{{"memory", "@every -1s"}, {"memory", "@every 2s"}};
  });
  log::Capture capture;
  JobEnv env{.manager = m};
  auto list = BuildJobList(Context::Background(), kOrg, region, env, DefaultJobTable());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->begin()->first, UserAlertID(1));
  EXPECT_TRUE(capture.Contains(region.String() + ": jobs.change_detection.run_time: failed to parse duration @every 0s"));
  EXPECT_TRUE(capture.Contains(region.String() + ": jobs.user_alerts[0].run_time: failed to parse duration @every -1s"));
}

// With jobs off nothing runs on a schedule, so schedules that cannot run are no errors.
TEST(BuildJobList, JobsOffLogsNoScheduleErrors) {
  auto m = Manager(false);
  ID region = RegionID(3);
  WriteRegion(m, region, [](config::RegionConfig& c) {
    c.Jobs.LostNodes.Enabled = true;  // no schedule
    c.Jobs.UserAlerts = std::vector<config::CustomAlertConfig>{{"memory", "not a schedule"}};
  });
  log::Capture capture;
  JobEnv env{.manager = m};
  ASSERT_TRUE(BuildJobList(Context::Background(), kOrg, region, env, DefaultJobTable()));
  // Creating the scheduler falls under the same capture, so it too must stay quiet about these
  // schedules while jobs are off.
  ASSERT_TRUE(NewSchedulerContext(Context::Background(), env));
  // Counts by the level at the start of the line, so an error with any wording is noticed.
  auto errors = [](const log::Capture& c) {
    auto lines = c.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ERROR"); });
  };
  EXPECT_EQ(errors(capture), 0) << ::testing::PrintToString(capture.Lines());
  EXPECT_TRUE(capture.Contains("Starting LostNodes on cron schedule "));
  // The same region with jobs on: the schedules that cannot run are errors.
  m.Write()->Jobs.Enabled = true;
  log::Capture on;
  ASSERT_TRUE(BuildJobList(Context::Background(), kOrg, region, env, DefaultJobTable()));
  // At least two: one for the lost-nodes job without a schedule and one for the alert. Other error
  // lines would not fail the test.
  EXPECT_GE(errors(on), 2) << ::testing::PrintToString(on.Lines());
  EXPECT_TRUE(on.Contains(region.String() + ": jobs.user_alerts[0].run_time"));
}

// A region that can't be loaded fails the whole call. An empty list would look the same as a
// region with no jobs, and a caller could drop the jobs it already holds.
TEST(BuildJobList, UnknownRegionConfigFails) {
  auto m = Manager();
  JobEnv env{.manager = m};
  auto list = BuildJobList(Context::Background(), kOrg, ID("not-a-uuid"), env, DefaultJobTable());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with("Could not build the jobs map for region not-a-uuid: "))
      << list.error().Text();
}

// The pattern fixes the version digit at 4 and the variant digit at 8, 9, a or b. Each position is
// asked twice to show that the identity is computed from the position and not drawn at random, and
// 200 positions must give 200 different values.
TEST(UserAlertID, StableVersion4PerPosition) {
  std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (size_t i = 0; i < 200; ++i) {
    std::string id = UserAlertID(i).String();
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    EXPECT_EQ(id, UserAlertID(i).String());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(FindNextJob, JobsDueInTheSameSecondRunTogether) {
  auto m = Manager();
  Scheduler s(Context::Background().WithCancel(), JobEnv{.manager = m}, DefaultJobTable(), {}, ID(), ID());
  // These jobs are only scheduled and never run, so the action and the organization and region
  // identities can stay empty.
  auto job = [](std::string name, std::string schedule) {
    return std::make_shared<BasicJob>(name, UUID(types::NewUUID()), Action(), schedule, ID(), ID());
  };
  JobList a, b;
  auto j1 = job("a-minute", "5 * * * *");
  auto j2 = job("b-minute", "5 * * * *");
  auto j3 = job("later", "6 * * * *");
  a[j1->ID()] = j1;
  b[j2->ID()] = j2;
  b[j3->ID()] = j3;
  // The jobs sit in the lists of two regions, so a shared due time must be found across regions
  // and not just within one list.
  s.SetJobs(RegionID(1), a);
  s.SetJobs(RegionID(2), b);
  // This is 10:04:59.600. Both "5 * * * *" jobs come due 400 ms later at 10:05:00, while the third
  // waits for 10:06:00 and must not be taken along.
  auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 10h + 4min + 59s + 600ms;
  auto due = s.FindNextJob(now);
  ASSERT_TRUE(due);
  std::set<std::string> names;
  for (const auto& j : due->jobs) names.insert(j->Name());
  EXPECT_EQ(names, (std::set<std::string>{"a-minute", "b-minute"}));
  EXPECT_EQ(due->at, std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 10h + 5min);
}

// Each job keeps its own next activation: a shorter "@every" cannot push a longer one
// back, and jobs of the same second run together.
TEST(FindNextJob, EveryIntervalsInterleaveOnTheirOwnSchedules) {
  auto m = Manager();
  Scheduler s(Context::Background().WithCancel(), JobEnv{.manager = m}, DefaultJobTable(), {}, ID(), ID());
  auto job = [](std::string name, std::string schedule) {
    return std::make_shared<BasicJob>(name, UUID(types::NewUUID()), Action(), schedule, ID(), ID());
  };
  auto two = job("two", "@every 2s");
  auto three = job("three", "@every 3s");
  s.SetJobs(RegionID(1), JobList{{two->ID(), two}});
  s.SetJobs(RegionID(2), JobList{{three->ID(), three}});
  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 10h;
  // Starts 200 ms past the second. The first activation of the two-second job is still expected at
  // 2s and not at 2.2s, because due times fall on whole seconds.
  std::chrono::sys_time<std::chrono::nanoseconds> now = start + 200ms;
  std::vector<std::string> ran;
  for (int cycle = 0; cycle < 8; ++cycle) {
    auto due = s.FindNextJob(now);
    ASSERT_TRUE(due);
    // The lateness must not add up: a run of the two-second job at 2.005s is followed by one at
    // 4s.
    now = due->at + 5ms;  // the timer fires a little late
    std::set<std::string> names;
    for (const auto& j : due->jobs) names.insert(j->Name());
    std::string entry = fmt::format("{}s:", std::chrono::duration_cast<std::chrono::seconds>(due->at - start).count());
    // The set sorts the names, so an activation shared by both jobs reads "three two" whatever
    // order they were found in.
    for (const auto& n : names) entry += " " + n;
    ran.push_back(entry);
    // Tells the scheduler which jobs ran and when, so that only those move on. After 2s the
    // two-second job goes to 4s while the other stays at 3s; after 4s it goes to 6s, where both
    // meet.
    s.Ran(*due, now);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"2s: two", "3s: three", "4s: two", "6s: three two", "8s: two",
                                           "9s: three", "10s: two", "12s: three two"}));
}

TEST(FindNextJob, MissedActivationsAreSkippedAndANewScheduleStartsAfresh) {
  auto m = Manager();
  Scheduler s(Context::Background().WithCancel(), JobEnv{.manager = m}, DefaultJobTable(), {}, ID(), ID());
  auto id = UUID(types::NewUUID());
  s.SetJobs(RegionID(1), JobList{{id, std::make_shared<BasicJob>("j", id, Action(), "@every 5s", ID(), ID())}});
  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 10h;
  auto due = s.FindNextJob(start);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->at, start + 5s);
  // The loop was held up for a minute: one run, then on from the current time.
  s.Ran(*due, start + 62s + 300ms);
  due = s.FindNextJob(start + 62s + 300ms);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->at, start + 67s);
  // A rebuilt list with another schedule for the same job is computed from now.
  s.SetJobs(RegionID(1), JobList{{id, std::make_shared<BasicJob>("j", id, Action(), "@every 30s", ID(), ID())}});
  due = s.FindNextJob(start + 63s);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->at, start + 93s);
}

// An interval whose next activation lies past the last instant the clock type holds
// waits for that instant: its job never comes due, and the other region's still do.
TEST(FindNextJob, IntervalPastTheLastInstantNeverComesDue) {
  auto m = Manager();
  Scheduler s(Context::Background().WithCancel(), JobEnv{.manager = m}, DefaultJobTable(), {}, ID(), ID());
  auto job = [](std::string name, std::string schedule) {
    return std::make_shared<BasicJob>(name, UUID(types::NewUUID()), Action(), schedule, ID(), ID());
  };
  // About 285 years. The interval itself fits in 64-bit nanoseconds, but added to a date in 2026
  // it passes the end of the clock's range in the year 2262. Without a cap the sum would overflow.
  auto never = job("never", "@every 2500000h");
  auto two = job("two", "@every 2s");
  s.SetJobs(RegionID(1), JobList{{never->ID(), never}});
  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 10h;
  auto due = s.FindNextJob(start);
  ASSERT_TRUE(due);
  // The job is still reported as due, at the last instant, so a caller gets a value here and not
  // the empty result of a scheduler without jobs.
  EXPECT_EQ(due->at, std::chrono::sys_time<std::chrono::nanoseconds>::max());
  s.SetJobs(RegionID(2), JobList{{two->ID(), two}});
  std::chrono::sys_time<std::chrono::nanoseconds> now = start;
  for (int cycle = 0; cycle < 4; ++cycle) {
    due = s.FindNextJob(now);
    ASSERT_TRUE(due);
    // Exactly one job each time: the capped one must neither join the other's activations nor hide
    // them. Four cycles of two seconds end at 8s.
    ASSERT_EQ(due->jobs.size(), 1u);
    EXPECT_EQ(due->jobs[0]->Name(), "two");
    now = due->at;
    s.Ran(*due, now);
  }
  EXPECT_EQ(now, start + 8s);
}

// With no jobs there is no instant to wait for. The result is empty, and a caller must check it
// before reading a time.
TEST(FindNextJob, NothingScheduledMeansNoDueList) {
  auto m = Manager();
  Scheduler s(Context::Background().WithCancel(), JobEnv{.manager = m}, DefaultJobTable(), {}, ID(), ID());
  EXPECT_FALSE(s.FindNextJob(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
}

// Ten runs meet two workers and a queue with room to spare, so every submit is accepted and eight
// runs wait. They all hold until released, which makes the number running at once stable enough to
// check.
TEST(JobPool, WorkersAreBoundedAndJoined) {
  JobPool pool("test", 2, 100);
  std::atomic<int> running{0}, peak{0}, done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit([&](const Context&) {
      int r = ++running;
      int p = peak.load();
      // Raises the peak without a lock. When the exchange fails, p is reloaded with the current
      // peak, so the loop ends once the value is stored or another thread has stored one at least
      // as high.
      while (r > p && !peak.compare_exchange_weak(p, r)) {
      }
      while (!release) std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return running == 2; }, 2s));
  EXPECT_EQ(pool.Threads(), 2u);
  release = true;
  ASSERT_TRUE(WaitFor([&] { return done == 10; }, 5s));
  EXPECT_EQ(peak, 2);
  pool.Stop();
  // A stopped pool refuses new runs with its return value, so a caller can tell that the work will
  // not be done.
  EXPECT_FALSE(pool.Submit([](const Context&) {}));
}

TEST(JobPool, FullQueueRefusesAndStopCancelsRunningRuns) {
  JobPool pool("test", 1, 1);
  std::atomic<bool> started{false}, cancelled{false};
  ASSERT_TRUE(pool.Submit([&](const Context& ctx) {
    started = true;
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    cancelled = true;
  }));
  // The first run must have left the queue for the worker before the next submit. Otherwise it
  // could still fill the single place, and the submit that should be accepted would be refused.
  ASSERT_TRUE(WaitFor([&] { return started.load(); }, 2s));
  EXPECT_TRUE(pool.Submit([](const Context&) {}));
  EXPECT_FALSE(pool.Submit([](const Context&) {})) << "the queue holds one";
  pool.Stop();
  // Read straight after the stop without polling: Stop cancels the context of the running job and
  // returns only when that run has ended.
  EXPECT_TRUE(cancelled);
}

// One flow's runs hold at most its share of the workers: another flow's run starts while
// the first still has runs waiting, and a job's run that still waits is not queued twice.
TEST(JobPool, FlowsShareTheWorkersAndAWaitingJobIsNotQueuedTwice) {
  // Four workers, a queue of 100 and at most two workers for each flow. The first string given to
  // Submit names the flow, the second names the job within it.
  JobPool pool("test", 4, 100, nullptr, 2);
  std::atomic<bool> release{false};
  // Never decreased, so it counts runs that have started. Two means the share is in use, and
  // twenty later means that every queued run got its turn.
  std::atomic<int> busy_running{0}, other_done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(pool.Submit("busy", fmt::format("busy/{}", i),
                          [&](const Context& ctx) {
                            ++busy_running;
                            while (!release && !ctx.Done()) std::this_thread::sleep_for(1ms);
                          }),
              JobPool::Outcome::kQueued);
  }
  // The last job submitted is still in the queue, since only two of the twenty can have started.
  // The same key is therefore reported as waiting and adds no second run.
  EXPECT_EQ(pool.Submit("busy", "busy/19", [](const Context&) {}), JobPool::Outcome::kAlreadyWaiting);
  ASSERT_TRUE(WaitFor([&] { return busy_running == 2; }, 2s));
  ASSERT_EQ(pool.Submit("other", "other/0", [&](const Context&) { ++other_done; }), JobPool::Outcome::kQueued);
  EXPECT_TRUE(WaitFor([&] { return other_done == 1; }, 2s)) << "the other flow waited behind the busy one";
  // Two workers are still free at this point, so the flow is held at two by its share and not by a
  // lack of threads.
  EXPECT_EQ(busy_running, 2) << "the busy flow holds only its share";
  EXPECT_EQ(pool.PeakPerFlow(), 2u);
  release = true;
  EXPECT_TRUE(WaitFor([&] { return busy_running == 20; }, 5s));
  // Once its run started, the job may be queued again.
  EXPECT_EQ(pool.Submit("busy", "busy/19", [](const Context&) {}), JobPool::Outcome::kQueued);
  pool.Stop();
}

// Runs a scheduler on a task of its own. Building and spawning are separate steps, because some
// tests must write configuration before the loop starts or need an environment of their own.
class LoopTest : public ::testing::Test {
 protected:
  void Start(ConfigManager m, JobTable table, SchedulerOptions options = {}) {
    Build(m, std::move(table), options);
    Spawn();
  }
  void Build(ConfigManager m, JobTable table, SchedulerOptions options = {}) {
    auto s = NewSchedulerContext(Context::Background(), JobEnv{.manager = m}, std::move(table), options);
    ASSERT_TRUE(s) << s.error().Text();
    scheduler_ = *s;
  }
  void Spawn() {
    // The task holds its own share of the scheduler, so the object lives as long as the loop runs,
    // whatever happens to the fixture's pointer.
    tasks_.Spawn("scheduler", [s = scheduler_](std::stop_token st, const Context& ctx) { s->Run(st, ctx); });
  }
  // Ends the loop first, then closes the scheduler. Some tests have already done both to settle
  // their counters, so repeating the two calls must do no harm. The pointer is null when a test
  // made a scheduler of its own.
  void TearDown() override {
    tasks_.Stop();
    if (scheduler_) scheduler_->Close();
  }
  task::TaskGroup tasks_;
  std::shared_ptr<Scheduler> scheduler_;
};

TEST_F(LoopTest, EveryTwoSecondsRunsAndABadScheduleCostsOnlyItsJob) {
  auto m = Manager();
  Counting counting;
  log::Capture capture;
  // The region is written only after the start, so its jobs can get onto the schedule only through
  // the running loop noticing the change.
  Start(m, counting.Table());
  ID region = RegionID(7);
  WriteRegion(m, region, [](config::RegionConfig& c) {
    c.Jobs.ChangeDetection.Enabled = true;
    c.Jobs.ChangeDetection.RunTime = "@every 2s";
    c.Jobs.LostNodes.Enabled = true;
    c.Jobs.LostNodes.RunTime = "every other tuesday";
    c.Jobs.UserAlerts = std::vector<config::CustomAlertConfig>{{"anything", "@every 2s"}};
  });
  EXPECT_TRUE(WaitFor(
      [&] { return counting.Runs("cd/" + region.String()) >= 2 && counting.Runs("cusum/" + region.String()) >= 1; },
      15s))
      << counting.Runs("cd/" + region.String()) << " change-detection runs, " << counting.Runs("cusum/" + region.String())
      << " CUSUM runs: a user alert runs CUSUM whatever its action";
  EXPECT_TRUE(capture.Contains(region.String() + ": jobs.lost_nodes.run_time"));
}

// The shorter interval used to push the longer one back for ever: the two-second job of
// the other region never ran beside the one-second job.
TEST_F(LoopTest, ShortAndLongIntervalsOfTwoRegionsBothRun) {
  auto m = Manager();
  Counting counting;
  Start(m, counting.Table());
  ID fast = RegionID(11), slow = RegionID(12);
  WriteRegion(m, fast, [](config::RegionConfig& c) {
    c.Jobs.ChangeDetection.Enabled = true;
    c.Jobs.ChangeDetection.RunTime = "@every 1s";
  });
  WriteRegion(m, slow, [](config::RegionConfig& c) {
    c.Jobs.ChangeDetection.Enabled = true;
    c.Jobs.ChangeDetection.RunTime = "@every 2s";
  });
  // Both conditions must hold together. If the one-second job kept resetting the timer of the
  // other, its own count would pass and the slower job's would stay at zero.
  EXPECT_TRUE(WaitFor([&] { return counting.Runs("cd/" + slow.String()) >= 2 && counting.Runs("cd/" + fast.String()) >= 3; },
                      15s))
      << counting.Runs("cd/" + slow.String()) << " runs of the two-second job, " << counting.Runs("cd/" + fast.String())
      << " of the one-second job";
}

// A frontend job names no deadline; the run gets the default one and ends with it.
TEST(FrontendJob, RunEndsAtItsDeadline) {
  auto m = Manager();
  m.Write()->Frontends.Kube.Enabled = true;
  m.Write()->Frontends.Kube.Schedule = "@every 1h";
  struct Hanging final : Frontend {
    std::optional<Context::Clock::time_point> deadline;
    Status UploadAllResources(const Context& ctx, const ID&, const ID&, const backends::BackendList&,
                              const config::FilterSet&) override {
      deadline = ctx.Deadline();
      // The sleep ends early when the context's deadline passes. The check after it turns that
      // into the error the job returns.
      ctx.SleepFor(1h);  // a peer that never ends its listing
      if (auto st = ctx.Err(); !st) return st;
      return {};
    }
  };
  auto hanging = std::make_shared<Hanging>();
  JobTable table = DefaultJobTable();
  table.kube_frontend = [hanging](const Context&, const config::RegionConfig&,
                                  const ConfigManager&) -> Result<std::shared_ptr<Frontend>> { return hanging; };
  JobEnv env{.manager = m};
  // An empty backend list lets the job reach the upload without connecting to anything.
  env.build_backends = [] { return Result<backends::BackendList>(backends::BackendList{}); };
  EXPECT_EQ(env.run_timeout, 60s);
  // Shortened only after the default was checked, so that the test needn't wait a minute.
  env.run_timeout = 300ms;
  auto list = BuildJobList(Context::Background(), ID(), ID(), env, table);
  ASSERT_TRUE(list) << list.error().Text();
  auto it = list->find(FixedJobID(kKubeFrontendName));
  ASSERT_NE(it, list->end());
  auto started = std::chrono::steady_clock::now();
  // Calls the action directly on a context without a deadline. The deadline seen inside the
  // frontend must therefore come from the job itself.
  auto st = it->second->GetAction()(Context::Background(), env);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().Text();
  EXPECT_TRUE(hanging->deadline.has_value());
  // The lower bound shows that the run waited for its deadline and did not fail at once; the upper
  // one shows that it did not sit out the hour.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

// A new row must not take a name or an identity already used: the list is keyed by
// identity, so a repeated one would drop a job without a word.
TEST(JobRows, NamesAndIdentitiesAreDistinctAndFixed) {
  const auto& rows = JobRows();
  ASSERT_FALSE(rows.empty());
  std::set<std::string> names, ids;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    // Insert reports false for a value already present, so the row that repeats a name or an
    // identity is the one that fails, under its own trace.
    EXPECT_TRUE(names.insert(std::string(row.name)).second);
    EXPECT_TRUE(ids.insert(row.id.String()).second);
    EXPECT_FALSE(row.id.String().empty());
    EXPECT_EQ(FixedJobID(row.name), row.id);
    EXPECT_TRUE(row.run);
  }
  EXPECT_TRUE(CheckJobRows(rows));
  // One identity is spelled out. Comparing rows with their own lookup would still pass if a value
  // were changed in the table.
  EXPECT_EQ(FixedJobID(kLostNodesName), UUID("a0fb62fd-663e-429a-9376-25d98830c349"));
  // A user alert's name is not a row, and the lookup answers with an empty identity that callers
  // must be ready for.
  EXPECT_TRUE(FixedJobID("memory").String().empty());
}

// A row's switch and schedule are found by its setting text alone: a text that names no
// schedule with a switch beside it, a repeated name or identity, or a row without a run
// adapter is refused, and with it every list, so the start fails.
TEST(JobRows, ARowThatCannotBeReadIsRefused) {
  const JobRow& model = JobRows().front();
  struct Case {
    std::string_view setting;
    std::string error;  // empty: accepted
  } cases[] = {
      {"jobs.autogroups.run_time", ""},
      {"frontends.kube.schedule", ""},
      {"jobs.autogroup.run_time", "jobs.autogroup is no record of the region configuration"},
      {"job.autogroups.run_time", "job is no record of the region configuration"},
      {"jobs.autogroups.runtime", "jobs.autogroups.runtime is no text field of the region configuration"},
      {"jobs.autogroups.enabled", "jobs.autogroups.enabled is no text field of the region configuration"},
      {"jobs.user_alerts.run_time", "jobs.user_alerts is no record of the region configuration"},
      {"jobs.tessary_alerts.workflow_name",
       "jobs.tessary_alerts.workflow_name has no flag \"enabled\" beside it in jobs.tessary_alerts"},
      {"run_time", "run_time names no record of the region configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting));
    JobRow row = model;
    // The rest of the row is copied from a valid one, so only the setting can be the cause of a
    // refusal. Its part before the last dot must name a record and its last part a text field:
    // jobs.autogroup fails on the first, jobs.autogroups.enabled on the second, as it is a flag.
    row.setting = c.setting;
    auto st = CheckJobRows(std::span<const JobRow>(&row, 1));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "The job row autogrouping: " + c.error);
    }
  }

  // Each copy breaks one rule. The renamed row still has the model's identity, the moved one still
  // has its name, and the bare one has no function to run.
  JobRow renamed = model, moved = model, bare = model;
  renamed.name = "autogrouping-again";
  moved.id = UUID("6f1c1e0a-7d3b-4f55-9a0e-1b2c3d4e5f60");
  bare.run = nullptr;
  auto refusal = [](std::vector<JobRow> rows) {
    auto st = CheckJobRows(rows);
    return st ? std::string() : st.error().Text();
  };
  EXPECT_EQ(refusal({model, renamed}),
            "The job rows autogrouping and autogrouping-again share the identity 001c5ab8-d4d9-409f-8461-db68c31dc1ac");
  EXPECT_EQ(refusal({model, moved}), "The job rows repeat the name autogrouping");
  EXPECT_EQ(refusal({bare}), "The job row autogrouping has no run adapter");
  // Two different valid rows pass together, so the check for repeats doesn't refuse every pair.
  EXPECT_EQ(refusal({model, JobRows().back()}), "");
}

// Autogrouping waits on its lane: a run that holds on does not keep the pool's one
// worker from the other jobs.
TEST_F(LoopTest, AutogroupingRunsOnItsLaneBesideThePool) {
  auto m = Manager();
  Counting counting;
  std::atomic<int> autogrouping{0};
  JobTable table = counting.Table();
  table.autogrouping = [&](const Context& ctx, const ID&, const ID&, const JobEnv&) -> Status {
    ++autogrouping;
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);  // released when the scheduler closes
    return {};
  };
  // With a single pool worker, an autogrouping run placed in the pool would block change detection
  // for the whole test. That makes the separate lane visible.
  Start(m, table, SchedulerOptions{.max_parallel_jobs = 1, .max_queued_jobs = 16});
  ID region = RegionID(9);
  WriteRegion(m, region, [](config::RegionConfig& c) {
    c.Jobs.Autogroups.Enabled = true;
    c.Jobs.Autogroups.RunTime = "@every 1s";
    c.Jobs.ChangeDetection.Enabled = true;
    c.Jobs.ChangeDetection.RunTime = "@every 1s";
  });
  ASSERT_TRUE(WaitFor([&] { return autogrouping >= 1; }, 5s));
  EXPECT_TRUE(WaitFor([&] { return counting.Runs("cd/" + region.String()) >= 2; }, 6s))
      << counting.Runs("cd/" + region.String());
  // Autogrouping has come due several times by now, but its first run still holds the lane, so no
  // second one may have started.
  EXPECT_EQ(autogrouping, 1) << "the lane has one worker";
  // One pool worker plus the worker of the lane.
  EXPECT_EQ(scheduler_->PoolThreads(), 2u);
  // The held run ends here, before the counters it reads go out of scope.
  tasks_.Stop();
  scheduler_->Close();
}

// One organization's alerts, all at their shortest interval and slow, delay its own runs
// only: another organization's job runs on time, and the runs that could not start in their
// turn are skipped and counted instead of piling up; their failure lines are held back.
TEST_F(LoopTest, AnOrganizationsAlertsDelayOnlyItsOwnRuns) {
  auto m = Manager();
  log::Capture capture;
  const ID busy_org("org_Busy");
  std::atomic<int> busy_running{0}, busy_peak{0}, other_runs{0};
  JobTable table = DefaultJobTable();
  table.cusum = [&](const Context& ctx, const ID&, const ID&, const JobEnv&) -> Status {
    int r = ++busy_running;
    int p = busy_peak.load();
    // The peak is also measured inside the job, independently of the scheduler's own figure
    // checked below.
    while (r > p && !busy_peak.compare_exchange_weak(p, r)) {
    }
    // Each run takes three times its interval, so the organization falls behind at once and its
    // later activations must be skipped.
    ctx.SleepFor(3s);
    --busy_running;
    return Fail("search unavailable");
  };
  table.change_detection = [&](const Context&, const ID&, const ID&, const JobEnv&) -> Status {
    ++other_runs;
    return {};
  };
  // Eight workers give one organization a share of one. One log line per job in 60 s is a period
  // longer than the test, so no budget is renewed while it runs.
  Start(m, table, SchedulerOptions{.max_parallel_jobs = 8, .max_queued_jobs = 64, .run_log_lines = 1, .run_log_every = 60s});
  for (int r = 0; r < 2; ++r) {
    auto w = m.LoadRegionConfigWrite(Context::Background(), busy_org, RegionID(200 + r));
    ASSERT_TRUE(w);
    // Forty alerts in each of two regions make 80 jobs due every second, all under one
    // organization. The share must hold across its regions.
    w->config.Jobs.UserAlerts = std::vector<config::CustomAlertConfig>(
        40, config::CustomAlertConfig{.Action = "a", .RunTime = "@every 1s"});
    ASSERT_TRUE(m.WriteRegionConfig(Context::Background(), busy_org, RegionID(200 + r), w->lock,
                                    std::move(w->config)));
  }
  WriteRegion(m, RegionID(300), [](config::RegionConfig& c) {
    c.Jobs.ChangeDetection.Enabled = true;
    c.Jobs.ChangeDetection.RunTime = "@every 1s";
  });
  EXPECT_TRUE(WaitFor([&] { return other_runs >= 3; }, 5s)) << other_runs;
  EXPECT_TRUE(WaitFor([&] { return scheduler_->SkippedRuns() > 0; }, 5s));
  EXPECT_LE(busy_peak, 1) << "an eighth of eight workers";
  EXPECT_LE(scheduler_->PeakWorkersPerOrg(), 1u);
  // Both are ended before the lines are counted, so no run can add one in between.
  tasks_.Stop();
  scheduler_->Close();
  // One failure line per job at most in the period, one skip line for the organization.
  EXPECT_LE(CountLines(capture, "failed: search unavailable"), 80u);
  EXPECT_EQ(CountLines(capture, " skipped: "), 1u);
}

TEST_F(LoopTest, MissingJobLogsAnError) {
  auto m = Manager();
  log::Capture capture;
  // The default table is kept, so the job is scheduled and started as usual and fails only inside
  // its run. The failure must reach the log with the job's name, its identity and its region.
  Start(m, DefaultJobTable());
  WriteRegion(m, RegionID(8), [](config::RegionConfig& c) {
    c.Jobs.LostNodes.Enabled = true;
    c.Jobs.LostNodes.RunTime = "@every 1s";
  });
  EXPECT_TRUE(WaitFor([&] { return capture.Contains("lost-nodes summary: no analytics resolver in this process"); },
                      6s));
  EXPECT_TRUE(capture.Contains("Job lost-node-summary (a0fb62fd-663e-429a-9376-25d98830c349) of region " +
                               RegionID(8).String() + " failed"));
}

TEST_F(LoopTest, EveryRegionOfABurstIsRebuilt) {
  auto m = Manager();
  Counting counting;
  Build(m, counting.Table());
  // Written before the loop runs: kept for it all the same.
  WriteRegion(m, RegionID(100), [](config::RegionConfig&) {});
  Spawn();
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) WriteRegion(m, RegionID(i), [](config::RegionConfig&) {});
  });
  writer.join();
  // Fifty regions from the burst and the one written before the loop make 51. The exact count
  // shows that no change was lost and none was handled twice.
  EXPECT_TRUE(WaitFor([&] { return scheduler_->Rebuilds() == 51; }, 10s)) << scheduler_->Rebuilds();
  auto lists = scheduler_->Jobs();
  EXPECT_EQ(lists.count(RegionID(100)), 1u);
  EXPECT_EQ(lists.count(RegionID(49)), 1u);
}

TEST_F(LoopTest, JobsDisabledReturnsAtOnce) {
  auto m = Manager(false);
  auto s = NewSchedulerContext(Context::Background(), JobEnv{.manager = m});
  ASSERT_TRUE(s);
  // Nobody requests a stop, so Run can return only because jobs are off. It is called on the
  // test's own thread, where a running loop would hang the test.
  std::stop_source never;
  auto start = std::chrono::steady_clock::now();
  (*s)->Run(never.get_token(), Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(LoopTest, StopEndsAnIdleLoop) {
  auto m = Manager();
  Start(m, DefaultJobTable());
  // Gives the loop time to reach its wait. With no jobs there is no timer to end that wait, so the
  // stop request itself must wake it.
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  tasks_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Organizations whose lost-nodes job posts to one silent receiver used to take every
// worker (two in the post, the rest waiting for its slots): another organization's job
// stopped. Their posts now wait with their destination, off the workers; the other job
// runs at every activation, and turning the silent jobs off ends their posts.
TEST_F(LoopTest, ASilentWebhookReceiverHoldsNoJobWorker) {
  auto m = Manager();
  webhooks::testing::SilentReceiver silent;
  std::atomic<int> other_runs{0};
  JobTable table = DefaultJobTable();
  table.lost_nodes = [&](const Context& ctx, const ID& org, const ID&, const JobEnv& env) -> Status {
    if (org.String() == "org_Other") {
      ++other_runs;
      return {};
    }
    webhooks::WebhookPayload payload = {{"nodes", json::Value::array()}};
    return webhooks::FireWebhook(ctx, *env.http, env.manager, payload, silent.URL("/hook"), env.webhook);
  };
  // Set up by hand because Build makes an environment without a client or a webhook budget.
  JobEnv env{.manager = m, .http = std::make_shared<http::Client>()};
  // The budget is shared, so the test reads the same counters that the scheduler's posts change.
  env.webhook.budget = std::make_shared<webhooks::OutboundBudget>(
      webhooks::OutboundBudget::Limits{.total = 8, .per_destination = 2});
  // Longer than the test takes, so a post to the silent receiver can't end by its own timeout and
  // free a place.
  env.webhook.request_timeout = 60s;
  auto s = NewSchedulerContext(Context::Background(), env, table, SchedulerOptions{.max_parallel_jobs = 8});
  ASSERT_TRUE(s) << s.error().Text();
  scheduler_ = *s;
  Spawn();
  auto lost_nodes = [](bool on) {
    return [on](config::RegionConfig& c) {
      c.Jobs.LostNodes.Enabled = on;
      c.Jobs.LostNodes.RunTime = "@every 1s";
    };
  };
  for (int o = 0; o < 8; ++o)
    for (int r = 0; r < 2; ++r) WriteRegionOf(m, ID(fmt::format("org_Silent{}", o)), RegionID(400 + 2 * o + r), lost_nodes(true));
  // Sixteen jobs, two for each of eight organizations, aim at one destination that allows two
  // posts. Two in flight means that the rest are now waiting, and only then is the other
  // organization added.
  ASSERT_TRUE(WaitFor([&] { return env.webhook.budget->InFlight() == 2; }, 5s));
  WriteRegionOf(m, ID("org_Other"), RegionID(500), lost_nodes(true));
  const int before = other_runs;
  std::this_thread::sleep_for(5s);
  // Five seconds at one run a second, with one activation allowed for where the window begins.
  EXPECT_GE(other_runs - before, 4) << "the other organization's job ran at its activations";
  EXPECT_LE(env.webhook.budget->InFlight(), 2u) << "the silent destination holds its share of posts";
  EXPECT_GT(scheduler_->SkippedRuns(), 0u) << "a job whose post still waits is not run again";

  // Only the switch changes; the schedule stays. Ending a job must also end its post in flight and
  // remove the waiting ones, which the check below expects long before the request timeout.
  for (int o = 0; o < 8; ++o)
    for (int r = 0; r < 2; ++r)
      WriteRegionOf(m, ID(fmt::format("org_Silent{}", o)), RegionID(400 + 2 * o + r), lost_nodes(false));
  EXPECT_TRUE(WaitFor([&] { return env.webhook.budget->InFlight() == 0 && env.webhook.budget->Queued() == 0; }, 5s))
      << env.webhook.budget->InFlight() << " in flight, " << env.webhook.budget->Queued() << " queued";
  tasks_.Stop();
  scheduler_->Close();
}

// An organization past quotas.job_runs_per_minute has its runs skipped and counted;
// another organization's runs are not.
TEST_F(LoopTest, RunsPastTheOrganizationsRateAreSkipped) {
  auto m = Manager();
  m.Write()->Quotas.JobRunsPerMinute = 3;
  Counting counting;
  Start(m, counting.Table());
  WriteRegionOf(m, ID("org_Fast"), RegionID(600), [](config::RegionConfig& c) {
    c.Jobs.ChangeDetection.Enabled = true;
    c.Jobs.ChangeDetection.RunTime = "@every 1s";
  });
  // Runs at one-second steps use up the three allowed, and the next two activations are skipped,
  // so this point is reached after about five seconds.
  ASSERT_TRUE(WaitFor([&] { return scheduler_->RateSkippedRuns() >= 2; }, 10s)) << scheduler_->RateSkippedRuns();
  // At three a minute a new run is earned every 20 s, well after this check, so the count can be
  // compared exactly.
  EXPECT_EQ(counting.Runs("cd/" + RegionID(600).String()), 3) << "the bucket's three, then none for 20 s";
  // Changed while the loop runs: the quota must be read again for later activations. Runs are then
  // expected within seconds, too soon for the old rate to have allowed two.
  m.Write()->Quotas.JobRunsPerMinute = 0;  // off
  const int at = counting.Runs("cd/" + RegionID(600).String());
  EXPECT_TRUE(WaitFor([&] { return counting.Runs("cd/" + RegionID(600).String()) >= at + 2; }, 5s));
}

// A run that logs its retries before it fails used to spend the job's lines on them: the
// failure line was never written while the failure lasted. Every run's failure is written.
TEST_F(LoopTest, EveryFailedRunIsLoggedBehindItsOwnLines) {
  auto m = Manager();
  log::Capture capture;
  std::atomic<int> runs{0};
  JobTable table = DefaultJobTable();
  table.change_detection = [&](const Context&, const ID&, const ID&, const JobEnv&) -> Status {
    // Four lines before each failure, enough to use up the job's budget for info lines before the
    // failure line is due.
    for (int i = 0; i < 4; ++i) LOG_INFO("Error fetching data from ES: connection refused");
    ++runs;
    return Fail("Could not run job - ES needs to be repaired");
  };
  Start(m, table);
  WriteRegion(m, RegionID(700), [](config::RegionConfig& c) {
    c.Jobs.ChangeDetection.Enabled = true;
    c.Jobs.ChangeDetection.RunTime = "@every 1s";
  });
  ASSERT_TRUE(WaitFor([&] { return runs >= 4; }, 8s));
  tasks_.Stop();
  scheduler_->Close();
  // The loop and the runs have ended, so the counter and the log are final, and each counted run
  // must have exactly one failure line.
  EXPECT_EQ(CountLines(capture, "failed: Could not run job - ES needs to be repaired"), static_cast<size_t>(runs.load()));
  // Four runs or more wrote at least 16 of these lines, and only four come through: the budget
  // holds for the job over the period and doesn't start again with each run.
  EXPECT_EQ(CountLines(capture, "Error fetching data from ES"), 4u) << "the info lines keep their budget";
}

}  // namespace
}  // namespace nta::scheduler
