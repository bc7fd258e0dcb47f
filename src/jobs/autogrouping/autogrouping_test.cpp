/*
 * Drives autogrouping runs end to end with a stub host resolver, an in-memory key-value store and
 * small Python scripts in place of the clustering one. A test sets up hosts and a script, starts
 * the job, then looks at what the script saw in its fact directory, what was stored and archived,
 * and whether the temporary directory was emptied. Two tests work without the fixture: one calls
 * the script runner directly, the other feeds the job the clustering script from the source tree.
 */
#include "jobs/autogrouping/autogrouping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "jobs/change_detection/testing/memory_kv.h"
#include "jobs/testing/stub_resolver.h"
#include "platform/log/log.h"

namespace nta::jobs::autogrouping {
namespace {

namespace fs = std::filesystem;
using configmanager::ConfigManager;
using jobs::testing::StubResolver;

const ID kGroupOrg("org_Acme");
const ID kGroupRegion("0d9a2b8e-5d6f-4a43-8f55-7a0f9e0d1c44");

// A fake clustering script: writes a report of the fact directory (its mode, then each
// file's name, mode and content) to $FAKE_REPORT, then runs `body`.
const char* kReportPrelude = R"(import json, os, stat, sys, time
d = sys.argv[sys.argv.index("--factdir") + 1]
rep = {"mode": oct(stat.S_IMODE(os.stat(d).st_mode)), "args": sys.argv[1:], "files": {}}
for n in sorted(os.listdir(d)):
    p = os.path.join(d, n)
    rep["files"][n] = {"mode": oct(stat.S_IMODE(os.lstat(p).st_mode)), "body": open(p).read()}
with open(os.environ["FAKE_REPORT"], "a") as f:
    f.write(json.dumps(rep) + "\n")
)";

// Gives a test its own directory tree, with the report file outside `tmp` so that `TmpEmpty` sees
// just what the job left behind. Call `Script` and `Host` before `Run`.
class AutogroupingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("autogrouping-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left; `Reports` would otherwise
    // read its lines too.
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "jobs" / "node_clustering");
    report_ = (root_ / "report.jsonl").string();
    ::setenv("FAKE_REPORT", report_.c_str(), 1);
    kv_ = std::make_shared<jobs::testing::MemoryKV>();
    resolver_ = std::make_shared<StubResolver>();
    deps_.resolver = resolver_;
    deps_.kv = kv_;
    deps_.lock = std::make_shared<RunLock>();
    deps_.job_directory = (root_ / "jobs").string();
    deps_.tmp_root = (root_ / "tmp").string();
    deps_.metrics = std::make_shared<metrics::JobMetrics>();
    // Runs started from two threads may both call this, hence the lock around the shared vector.
    deps_.archive_put = [this](const Context&, const ID& org, const ID& region, const std::string& name,
                               const std::string& value) -> Status {
      std::lock_guard lock(mu_);
      archived_.emplace_back(name, value);
      return {};
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the previous script, since opening the stream truncates the file. The prelude goes
  // first, so a run that fails in the body has still written its report.
  void Script(const std::string& body) {
    std::ofstream(root_ / "jobs" / "node_clustering" / "main.py") << kReportPrelude << body;
  }
  // The listing names the host and the archived copy carries its facts. A second call for one
  // certname lists the host twice.
  void Host(const std::string& certname, json::Value facts) {
    auto at = *time::Time::Parse("2026-03-01T00:00:00Z");
    resolver_->hosts.push_back(StubResolver::MakeHost(certname, at));
    resolver_->archived[certname].push_back(StubResolver::MakeHost(certname, at, std::move(facts)));
  }
  // Gives one value per script run of this test, oldest first, because the prelude appends;
  // without a report file the vector is empty.
  std::vector<json::Value> Reports() {
    std::vector<json::Value> out;
    std::ifstream in(report_);
    for (std::string line; std::getline(in, line);) out.push_back(json::Value::parse(line));
    return out;
  }
  std::string Stored() { return *kv_->Get(Context::Background(), kGroupOrg, kGroupRegion, kGroupsKey); }
  Status Run() { return AutogroupingGenerationJob(Context::Background(), kGroupOrg, kGroupRegion, deps_); }
  bool TmpEmpty() { return fs::is_empty(root_ / "tmp"); }

  fs::path root_;
  std::string report_;
  std::shared_ptr<jobs::testing::MemoryKV> kv_;
  std::shared_ptr<StubResolver> resolver_;
  Deps deps_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> archived_;
};

// The script prints extra fields (`top`, `x`) and a group without certnames. The stored text keeps
// just `keywords` and `certnames`, sorts the groups by name, writes the absent list as null and
// leaves the order `b`, `a` inside a list alone.
TEST_F(AutogroupingRun, OutputIsReEncodedAndStoredTwice) {
  Script(R"(print(json.dumps({"top": 1, "groups": {"z": {"certnames": ["b", "a"], "keywords": ["k"], "x": 2},
                                                    "a": {"keywords": ["j"]}}})))");
  Host("web1", {{"os", {{"family", "<Debian>"}}}});
  Host("web2", {{"a", 1}});
  // Listed but without archived facts, so this third host gets no fact file and the log counts 2
  // nodes.
  resolver_->hosts.push_back(StubResolver::MakeHost("no-archive", *time::Time::Parse("2026-03-01T00:00:00Z")));
  log::Capture capture;
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Text();
  const std::string want = R"({"groups":{"a":{"keywords":["j"],"certnames":null},"z":{"keywords":["k"],"certnames":["b","a"]}}})";
  EXPECT_EQ(Stored(), want);
  ASSERT_EQ(archived_.size(), 1u);
  EXPECT_TRUE(archived_[0].first.ends_with("_autogrouping.json.gz")) << archived_[0].first;
  EXPECT_EQ(archived_[0].second, want);
  EXPECT_TRUE(capture.Contains("Using 2 nodes in the host grouping model generation..."));

  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["mode"], "0o700");
  EXPECT_EQ(reports[0]["args"][0], "--factdir");
  EXPECT_TRUE(reports[0]["args"][1].get<std::string>().find("/autogrouping-env-") != std::string::npos);
  const auto& files = reports[0]["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["web1.json"]["mode"], "0o600");
  EXPECT_EQ(json::Value::parse(files["web1.json"]["body"].get<std::string>()), (json::Value{{"os", {{"family", "<Debian>"}}}}));
  EXPECT_TRUE(TmpEmpty()) << "the fact directory is removed after the run";
  // Every host was listed under the organization and region, with no limit, an hour ahead.
  EXPECT_EQ(resolver_->scopes[0], std::make_pair(kGroupOrg, kGroupRegion));
  EXPECT_FALSE(resolver_->limits_seen[0]);
}

// A nonzero exit, output that is not JSON and JSON of the wrong shape must leave the stored groups
// and the archive untouched. Hosts add up from case to case, as the resolver is not reset, so
// their names are cut from the case names to stay distinct.
TEST_F(AutogroupingRun, FailingScriptsKeepThePreviousGroups) {
  ASSERT_TRUE(kv_->Set(Context::Background(), kGroupOrg, kGroupRegion, kGroupsKey, "previous"));
  struct Case {
    std::string name, body, error_start;
  };
  for (const auto& c : std::vector<Case>{
           {"exit 1", "print('partial')\nsys.exit(1)\n", "Failed to execute node_clustering script: exit status 1"},
           {"not JSON", "print('groups: none')\n", ""},
           {"wrong shape", "print(json.dumps({'groups': {'g': {'keywords': 'k'}}}))\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    Script(c.body);
    Host("h-" + c.name.substr(0, 4), {{"a", 1}});
    auto st = Run();
    ASSERT_FALSE(st);
    if (!c.error_start.empty()) { EXPECT_TRUE(st.error().Text().starts_with(c.error_start)) << st.error().Text(); }
    EXPECT_EQ(Stored(), "previous");
    EXPECT_TRUE(archived_.empty());
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(AutogroupingRun, CertnamesThatCannotNameAFileAreSkipped) {
  Script("print(json.dumps({'groups': {}}))\n");
  // Four of the six names hold a slash or consist of dots, and the second `ok` repeats a file name
  // already used. One file is left, and the node count follows the files written, not the hosts
  // listed.
  for (const char* c : {"../x", "a/b", "..", ".", "ok", "ok"}) Host(c, {{"c", c}});
  fs::create_directories(root_ / "x");
  log::Capture capture;
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Text();
  auto files = Reports().at(0)["files"];
  EXPECT_EQ(files.size(), 1u) << files.dump();
  EXPECT_TRUE(files.contains("ok.json"));
  // Where `../x` would land if it were joined to a fact directory directly under `tmp`.
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "x.json"));
  EXPECT_FALSE(fs::exists(root_ / "x.json"));
  EXPECT_TRUE(capture.Contains("Skipping host \"../x\""));
  EXPECT_TRUE(capture.Contains("a file of that name was written already"));
  EXPECT_TRUE(capture.Contains("Using 1 nodes"));
}

// Both runs share `deps_.lock`. The script sleeps 0.3 seconds between its two marks, so
// overlapping runs would give two `start` lines in a row.
TEST_F(AutogroupingRun, RunsTakeTurnsAndWaitOnlyUntilTheirDeadline) {
  Script("with open(os.environ['FAKE_REPORT'] + '.order', 'a') as f: f.write('start\\n')\n"
         "time.sleep(0.3)\n"
         "with open(os.environ['FAKE_REPORT'] + '.order', 'a') as f: f.write('end\\n')\n"
         "print(json.dumps({'groups': {}}))\n");
  std::thread other([&] { EXPECT_TRUE(Run()); });
  EXPECT_TRUE(Run());
  other.join();
  std::ifstream in(report_ + ".order");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "start\nend\nstart\nend\n") << "the second run starts only after the first has ended";

  // Holding the lock here plays a run that does not end: the job must give up after its 300 ms
  // timeout. The other thread is joined by now, so changing `deps_` is not a race.
  std::unique_lock held(deps_.lock->mu);
  deps_.timeout = std::chrono::milliseconds(300);
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "autogrouping: another run held the lock for 300ms");
}

// The script would sleep 30 seconds, twice the timeout, so the run ends through the deadline. The
// grandchild's pid is handed over in a file, since its parent is gone by the time of the check.
TEST_F(AutogroupingRun, ScriptPastTheDeadlineIsKilledWithItsGroup) {
  // The script starts a grandchild in its group; both must be gone after the run.
  Script("import subprocess\n"
         "p = subprocess.Popen(['sleep', '30'])\n"
         "open(os.environ['FAKE_REPORT'] + '.pid', 'w').write(str(p.pid))\n"
         "time.sleep(30)\n");
  // Room for the interpreter to start and write the pid on a loaded machine.
  deps_.timeout = std::chrono::seconds(15);
  auto start = std::chrono::steady_clock::now();
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  EXPECT_TRUE(st.error().Text().starts_with("Failed to execute node_clustering script: ")) << st.error().Text();
  int pid = 0;
  std::ifstream(report_ + ".pid") >> pid;
  // A pid left at 0 must stop the test: `/proc/0/stat` does not exist, so the loop below would
  // take it for a process that is gone.
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // A killed grandchild is reaped by init; until then it may linger as a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name in parentheses, as in `123 (sleep) Z`; empty text
    // means the process entry no longer exists.
    gone = s.empty() || s.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the script's child outlived the run";
  EXPECT_TRUE(TmpEmpty());
}

// The limits act differently: 5000 bytes on stdout against a limit of 1000 is an error, while
// stderr is cut to 10 bytes and the run succeeds. The 100000 bytes of stderr exceed a default
// Linux pipe buffer, so the runner has to go on reading past the limit or the script would block
// before printing `ok`.
TEST(RunScript, OutputIsBounded) {
  ScriptResult r;
  auto st = RunScript(Context::Background(), {"python3", "-c", "import sys; sys.stdout.write('x' * 5000)"}, 1000, 10, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "script output exceeds 1000 bytes");
  ScriptResult e;
  ASSERT_TRUE(RunScript(Context::Background(),
                        {"python3", "-c", "import sys; sys.stderr.write('e' * 100000); print('ok')"}, 1000, 10, e));
  EXPECT_EQ(e.err, std::string(10, 'e'));
  EXPECT_EQ(e.out, "ok\n");
  ScriptResult none;
  EXPECT_FALSE(RunScript(Context::Background(), {"/nonexistent/python"}, 10, 10, none));
}

// Three hosts per family share `os.family`, while `hostname` is unique and `memoryfree_mb` runs
// from 100 to 102; the expected output groups by family alone. Metrics, temporary root and archive
// callback stay at their defaults, and the run must succeed that way.
TEST(ShippedScript, SplitsHostsByFamily) {
  const char* src = std::getenv("NTA_SOURCE_DIR");
  std::string dir = std::string(src ? src : ".") + "/jobs";
  ASSERT_TRUE(fs::exists(dir + "/node_clustering/main.py")) << "set NTA_SOURCE_DIR";
  auto kv = std::make_shared<jobs::testing::MemoryKV>();
  auto resolver = std::make_shared<StubResolver>();
  auto at = *time::Time::Parse("2026-03-01T00:00:00Z");
  for (int i = 0; i < 3; ++i) {
    for (const char* family : {"Debian", "RedHat"}) {
      std::string c = std::string(family) + std::to_string(i);
      resolver->hosts.push_back(StubResolver::MakeHost(c, at));
      resolver->archived[c].push_back(
          StubResolver::MakeHost(c, at, {{"os", {{"family", family}}}, {"hostname", c}, {"memoryfree_mb", 100 + i}}));
    }
  }
  Deps deps;
  deps.resolver = resolver;
  deps.kv = kv;
  deps.lock = std::make_shared<RunLock>();
  deps.job_directory = dir;
  auto st = AutogroupingGenerationJob(Context::Background(), kGroupOrg, kGroupRegion, deps);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*kv->Get(Context::Background(), kGroupOrg, kGroupRegion, kGroupsKey),
            R"({"groups":{"os.family=Debian":{"keywords":["os.family=Debian"],"certnames":["Debian0","Debian1","Debian2"]},)"
            R"("os.family=RedHat":{"keywords":["os.family=RedHat"],"certnames":["RedHat0","RedHat1","RedHat2"]}}})");
}

}  // namespace
}  // namespace nta::jobs::autogrouping
