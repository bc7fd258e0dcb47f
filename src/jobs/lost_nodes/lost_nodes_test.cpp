/*
 * Runs the lost-nodes job against an in-memory configuration store, a stub resolver and local HTTP
 * receivers, then checks the filter and payload conversions on their own. A fixed clock turns
 * ages, thresholds and the query's cut-off into exact instants. A test writes the region's
 * settings, adds hosts, runs the job and reads what the resolver, the receiver or the log
 * recorded. Each SetRegion replaces the region's settings whole, while hosts and the resolver's
 * call count carry over between the runs of one test.
 */
#include "jobs/lost_nodes/lost_nodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "clients/tessary/tessary.h"
#include "jobs/change_detection/testing/memory_kv.h"
#include "jobs/testing/stub_resolver.h"
#include "platform/log/log.h"
#include "webhooks/testing/standin.h"

namespace nta::jobs::lost_nodes {
namespace {

using configmanager::ConfigManager;
using jobs::testing::StubResolver;

const ID kLostOrg("org_Acme");
const ID kLostRegion("0d9a2b8e-5d6f-4a43-8f55-7a0f9e0d1c22");

// The job gets its surroundings from deps_ alone. Tests change settings through manager_ and hosts
// through resolver_ after SetUp, which works because the manager held in deps_ sees writes made
// through manager_ and the resolver is the same shared object.
class LostNodesRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [m, st] = ConfigManager::WithStore(config::BlankConfig(), std::make_shared<jobs::testing::MemoryKV>(),
                                            configmanager::ManagerOptions{});
    ASSERT_TRUE(st);
    manager_ = m;
    resolver_ = std::make_shared<StubResolver>();
    // The clock reads now_ through the fixture at each call, so the job and Ago() agree on the
    // present to the nanosecond.
    deps_ = Deps{manager_, resolver_, std::make_shared<http::Client>(), {}, [this] { return now_; }};
    deps_.webhook.pause = std::chrono::milliseconds(10);
  }

  // Starts from a blank region with a threshold of 7 days and lets the caller change it. Nothing
  // from an earlier call survives, so a test that wants no threshold has to empty it in `change`.
  void SetRegion(const std::function<void(config::RegionConfig&)>& change) {
    config::RegionConfig cfg = config::BlankRegionConfig();
    cfg.Jobs.LostNodes.MissingThreshold = "7d";
    change(cfg);
    // The write handle lives until the function returns, so the region's entry is replaced while
    // it is held and a later Run() finds it released.
    auto w = manager_.Write();
    manager_.CacheRegionConfig(kLostRegion, std::move(cfg));
  }

  // Against the 7 day threshold, a host last seen 10 days ago is lost and one seen an hour ago is
  // not. Hosts are appended, so a test that needs an exact share clears the list first.
  void AddHosts(int lost, int fresh) {
    for (int i = 0; i < lost; ++i)
      resolver_->hosts.push_back(StubResolver::MakeHost("lost-" + std::to_string(i), Ago(std::chrono::hours(24 * 10))));
    for (int i = 0; i < fresh; ++i)
      resolver_->hosts.push_back(StubResolver::MakeHost("fresh-" + std::to_string(i), Ago(std::chrono::hours(1))));
  }

  time::Time Ago(std::chrono::nanoseconds d) const { return now_.Add(-d); }
  Status Run() { return LostNodesSummaryJob(Context::Background(), kLostOrg, kLostRegion, deps_); }

  ConfigManager manager_;
  std::shared_ptr<StubResolver> resolver_;
  Deps deps_;
  // Seven days before this is 2026-02-25T10:20:30Z, the cut-off the default threshold gives.
  time::Time now_ = *time::Time::Parse("2026-03-04T10:20:30Z");
};

TEST_F(LostNodesRun, LostHostIsPostedToTheWebhook) {
  webhooks::testing::Standin hook;
  ASSERT_TRUE(hook.Start().empty());
  // The temporary write handle ends with this statement, before SetRegion takes its own.
  manager_.Write()->Jobs.DashboardURL = "https://dash.example/app";
  SetRegion([&](config::RegionConfig& c) {
    c.Jobs.LostNodes.WebhookDestination = hook.URL() + "/lost";
    c.Jobs.TessaryAlerts.WorkflowName = "wf";  // the webhook wins
    c.Jobs.TessaryAlerts.SlackEnabled = true;
  });
  // The half second shows that lastSeen keeps its fraction in the alert. The instant lies three
  // days before the cut-off, so the host counts as lost.
  resolver_->hosts.push_back(StubResolver::MakeHost("node-old", *time::Time::Parse("2026-02-22T10:20:30.5Z"),
                                                    json::Value{{"os", {{"family", "Debian"}}}}));
  resolver_->hosts.push_back(StubResolver::MakeHost("node-new", Ago(std::chrono::hours(1))));
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Text();
  auto reqs = hook.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/lost");
  // The body is compared as text, so the order of the keys is part of what is checked. The fresh
  // host must not appear in "nodes".
  EXPECT_EQ(reqs[0]["body"],
            R"({"message":"Alert from NTA","nodes":[{"osFamily":"Debian","lastSeen":"2026-02-22T10:20:30.5Z",)"
            R"("name":"node-old","link":""}],"url":"https://dash.example/app"})");
  ASSERT_FALSE(resolver_->scopes.empty());
  EXPECT_EQ(resolver_->scopes[0], std::make_pair(kLostOrg, kLostRegion));
  EXPECT_EQ(resolver_->limits_seen[0], -1);
  // The resolver is asked with the cut-off itself, the run's clock less 7 days, and not with the
  // threshold.
  EXPECT_EQ(resolver_->since_seen[0], Ago(std::chrono::hours(24 * 7)));
}

TEST_F(LostNodesRun, ShareOfLostHostsDecidesTheAlert) {
  struct Case {
    int lost, fresh;
    double percentage;
    bool alert;
  };
  webhooks::testing::Standin hook;
  ASSERT_TRUE(hook.Start().empty());
  // 3 of 10 is 30 percent and stays below 50. 5 of 10 is exactly 50 and alerts, so reaching the
  // threshold is enough. With a threshold of 0 a single lost host alerts, and with 100 it takes
  // all of them.
  for (const auto& c : std::vector<Case>{{3, 7, 50, false}, {5, 5, 50, true}, {1, 9, 0, true}, {10, 0, 100, true}}) {
    SCOPED_TRACE(::testing::Message() << c.lost << " of " << c.lost + c.fresh << " at " << c.percentage);
    // Receiver and resolver are shared by the cases; without clearing both, requests and hosts of
    // the case before would count in this one.
    hook.Clear();
    resolver_->hosts.clear();
    AddHosts(c.lost, c.fresh);
    SetRegion([&](config::RegionConfig& r) {
      r.Jobs.LostNodes.PercentageThreshold = c.percentage;
      r.Jobs.LostNodes.WebhookDestination = hook.URL() + "/lost";
    });
    log::Capture capture;
    // A share below the threshold is a successful run, not an error.
    ASSERT_TRUE(Run());
    EXPECT_EQ(hook.Requests().size(), c.alert ? 1u : 0u);
    if (!c.alert) {
      // The numbers in the text are those of the first case, the one case here that sends no
      // alert.
      EXPECT_TRUE(capture.Contains("3 lost nodes where detected. 50 Percentage threshold of lost nodes was not reached"));
    }
  }
}

TEST_F(LostNodesRun, NoLostHostAndBadSettings) {
  SetRegion([](config::RegionConfig&) {});
  AddHosts(0, 3);
  {
    log::Capture capture;
    ASSERT_TRUE(Run());
    // The log prints the parsed duration, not the setting's text: 7d is 7 * 24 = 168 hours.
    EXPECT_TRUE(capture.Contains("No lost nodes reported at 2026-03-04T10:20:30Z with threshold 168h0m0s"));
  }
  SetRegion([](config::RegionConfig& c) { c.Jobs.LostNodes.PercentageThreshold = 101; });
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "percentage_threshold must be between 0 and 100, got 101");
  // The count runs over the whole test, so the 1 is the query of the first run and the bad share
  // added none.
  EXPECT_EQ(resolver_->lost_host_calls.load(), 1) << "nothing is queried for a bad share";

  // This starts from a blank region again, so the share of 101 is gone and the failure comes from
  // the empty threshold alone.
  SetRegion([](config::RegionConfig& c) { c.Jobs.LostNodes.MissingThreshold = ""; });
  EXPECT_FALSE(Run()) << "a missing threshold fails before any query";
  EXPECT_EQ(resolver_->lost_host_calls.load(), 1);
}

// Three hosts at one per page would need at least three calls. The stub hands out the same cursor
// again, so the job stops after the second page and ends without an error instead of reading up to
// kMaxPages.
TEST_F(LostNodesRun, PagingStopsOnARepeatedCursor) {
  SetRegion([](config::RegionConfig&) {});
  AddHosts(3, 0);
  resolver_->page_size = 1;
  resolver_->repeat_cursor = true;
  ASSERT_TRUE(Run());
  EXPECT_EQ(resolver_->lost_host_calls.load(), 2);
}

TEST_F(LostNodesRun, WorkflowRunCarriesTheParameters) {
  webhooks::testing::Standin service;
  ASSERT_TRUE(service.Start("tessary.py").empty());
  {
    auto w = manager_.Write();
    w->Tessary.APIEndpoint = service.URL();
    w->Tessary.Token = "test-token";
  }
  config::TessaryConfig settings{service.URL(), "", "test-token"};
  auto client = clients::tessary::NewClient(settings, nullptr);
  ASSERT_TRUE(client->CreateWorkflow("ops/lost nodes", ""));
  ASSERT_TRUE(client->CreateRevision("ops/lost nodes", "steps: []\n"));
  // Drops the two set-up requests from the record, so that the job's own request is the only one
  // counted. The workflow has to survive this, as the run below needs it.
  service.Clear();
  AddHosts(2, 0);
  // No webhook destination is set, which is what leads the job to the workflow.
  SetRegion([](config::RegionConfig& c) {
    c.Jobs.TessaryAlerts.WorkflowName = "ops/lost nodes";
    c.Jobs.TessaryAlerts.SlackEnabled = true;
    c.Jobs.TessaryAlerts.SlackChannel = "#ops";
  });
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Text();
  auto reqs = service.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The slash and the space in the name are percent-encoded, so the name stays one segment of the
  // path.
  EXPECT_EQ(reqs[0]["path"], "/api/workflows/ops%2Flost%20nodes/runs");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer test-token");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/vnd.vantor.tessary.v20200615+json");
  // Each parameter is an object with a "value" that is text, also for switches and lists: true
  // arrives as "true" and an empty list as "[]".
  auto params = json::Value::parse(reqs[0]["body"].get<std::string>())["parameters"];
  EXPECT_EQ(params["accountName"]["value"], "Stellor User");
  EXPECT_EQ(params["org_id"]["value"], "org_Acme");
  EXPECT_EQ(params["slack_enabled"]["value"], "true");
  EXPECT_EQ(params["email_enabled"]["value"], "false");
  EXPECT_EQ(params["channel"]["value"], "#ops");
  EXPECT_EQ(params["recipients"]["value"], "[]");
  // The dashboard URL was left unset in this test, so the default is sent.
  EXPECT_EQ(params["host"]["value"], std::string(kDefaultDashboardURL));
  // The node list is JSON inside a JSON string and has to be parsed a second time.
  auto nodes = json::Value::parse(params["nodeList"]["value"].get<std::string>());
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]["name"], "lost-0");

  // Recipients are split at every comma, nothing trimmed.
  service.Clear();
  SetRegion([](config::RegionConfig& c) {
    c.Jobs.TessaryAlerts.WorkflowName = "ops/lost nodes";
    c.Jobs.TessaryAlerts.EmailEnabled = true;
    c.Jobs.TessaryAlerts.EmailRecipients = "a@x.io, b@x.io";
  });
  ASSERT_TRUE(Run());
  params = json::Value::parse(service.Requests()[0]["body"].get<std::string>())["parameters"];
  EXPECT_EQ(params["recipients"]["value"], R"(["a@x.io"," b@x.io"])");

  // Both switches off: a line and no request.
  service.Clear();
  SetRegion([](config::RegionConfig& c) { c.Jobs.TessaryAlerts.WorkflowName = "ops/lost nodes"; });
  log::Capture capture;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(capture.Contains("Workflow ops/lost nodes defined but no alerts enabled"));
  EXPECT_TRUE(service.Requests().empty());

  // A refused run is returned.
  SetRegion([](config::RegionConfig& c) {
    c.Jobs.TessaryAlerts.WorkflowName = "missing";
    c.Jobs.TessaryAlerts.SlackEnabled = true;
  });
  // Run() passes a plain background context without a hand-off, so the job waits for the service's
  // answer and can return its 404.
  auto refused = Run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().FindCode()->Code(), 404);
}

// A scheduled run hands its workflow run off: a workflow service that accepts and never
// answers holds its slots and queue of the outbound budget, each run returns at once (its
// worker goes back to the pool), a run past the queue is refused at once, and ending the
// job's context ends the runs in flight.
TEST_F(LostNodesRun, AWorkflowServiceThatNeverAnswersHoldsItsSlotsNotTheRun) {
  // Optional, so that the receiver can be destroyed early to free runs that hang on it.
  std::optional<webhooks::testing::SilentReceiver> silent;
  silent.emplace();
  {
    auto w = manager_.Write();
    w->Tessary.APIEndpoint = silent->URL();
    w->Tessary.Token = "test-token";
  }
  AddHosts(1, 0);
  SetRegion([](config::RegionConfig& c) {
    c.Jobs.TessaryAlerts.WorkflowName = "wf";
    c.Jobs.TessaryAlerts.SlackEnabled = true;
  });
  // All runs go to one destination, so its limits of 2 in flight and 1 queued are met before the
  // totals of 4 and 8. Of five runs, three are taken and two refused.
  deps_.webhook.budget = std::make_shared<webhooks::OutboundBudget>(
      webhooks::OutboundBudget::Limits{.total = 4, .per_destination = 2, .queued_per_destination = 1, .queued = 8});
  // The handed-off requests live under this context, separate from the one the job is called with,
  // so they can be cancelled after the runs have returned.
  Context posts = Context::Background().WithCancel();
  std::atomic<int> failures{0};
  webhooks::HandOff h{.client = deps_.http, .ctx = posts, .failed = [&](const Error&) { ++failures; }};
  Context job = Context::Background().WithValue(std::string(webhooks::kHandOffKey), h);

  auto runs = std::async(std::launch::async, [&] {
    std::vector<Status> out;
    for (int i = 0; i < 5; ++i) out.push_back(LostNodesSummaryJob(job, kLostOrg, kLostRegion, deps_));
    return out;
  });
  // The future of std::async blocks in its destructor until the task ends. On a timeout the
  // receiver therefore goes first and the runs are awaited, or the failing test would hang.
  if (runs.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    silent.reset();  // refuses what it held, so that the runs end
    runs.wait();
    FAIL() << "a run waited for the workflow service";
  }
  auto got = runs.get();
  int refused = 0;
  for (const auto& st : got) {
    if (!st) {
      EXPECT_TRUE(Is(st.error(), webhooks::ErrOutboundBusy)) << st.error().Text();
      ++refused;
    }
  }
  EXPECT_EQ(refused, 2) << "2 in flight and 1 queued";
  // The runs have returned, yet their requests still hold their places because nothing has
  // answered.
  EXPECT_EQ(deps_.webhook.budget->InFlight(), 2u);
  EXPECT_EQ(deps_.webhook.budget->Queued(), 1u);

  posts.Cancel();
  // Cancelling does not wait for the requests to end, so the budget is polled for up to 5 seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((deps_.webhook.budget->InFlight() > 0 || deps_.webhook.budget->Queued() > 0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(deps_.webhook.budget->InFlight(), 0u) << "the job's end ends its workflow runs";
  EXPECT_EQ(deps_.webhook.budget->Queued(), 0u);
  EXPECT_EQ(failures, 0) << "runs ended by their job are not its failures";
}

// An empty string or a zero time counts as not set, and a part with nothing set is left out. Where
// a part has several conditions, one is kept: EqualTo wins over RegexpMatch for the certname and
// over Like for the fact.
TEST(GetHostFilter, ConvertsEachPart) {
  config::HostFilter f;
  f.Certname.EqualTo = "web1";
  f.Certname.RegexpMatch = "web.*";
  f.FactFilter.Name = "os.family";
  f.FactFilter.EqualTo = "Debian";
  f.FactFilter.Like = "Deb%";
  config::HostFilter a;
  a.FactFilter.Name = "memory";
  a.FactFilter.LessThan = "100";
  config::HostFilter b;
  b.Timestamp.GreaterThan = *time::Time::Parse("2026-01-01T00:00:00Z");
  b.Timestamp.LessThan = time::Time();  // the zero time is no bound
  f.And = std::vector<config::HostFilter>{a, config::HostFilter{}};
  f.Or = std::vector<config::HostFilter>{b};
  auto got = GetHostFilter(f);
  ASSERT_TRUE(got) << got.error().Text();
  const auto& h = **got;
  ASSERT_TRUE(h.Certname);
  EXPECT_EQ(h.Certname->EqualTo, "web1");
  EXPECT_FALSE(h.Certname->RegexpMatch);
  ASSERT_TRUE(h.Facts);
  ASSERT_TRUE(h.Facts->EqualTo);
  EXPECT_EQ(h.Facts->EqualTo->text, "Debian");
  EXPECT_FALSE(h.Facts->Like);
  ASSERT_TRUE(h.And);
  ASSERT_EQ(h.And->size(), 1u) << "an entirely empty entry is dropped";
  ASSERT_TRUE((*h.And)[0]->Facts->LessThan);
  EXPECT_EQ((*h.And)[0]->Facts->LessThan->text, "100");
  ASSERT_TRUE(h.Or);
  ASSERT_TRUE((*h.Or)[0]->Timestamp);
  EXPECT_TRUE((*h.Or)[0]->Timestamp->GreaterThan);
  EXPECT_FALSE((*h.Or)[0]->Timestamp->LessThan);
  EXPECT_FALSE(h.Not);
  EXPECT_FALSE(h.Timestamp);
  EXPECT_FALSE(h.PathFilter);

  config::HostFilter notnull;
  notnull.FactFilter.Name = "x";
  notnull.FactFilter.IsNotNull = true;
  EXPECT_EQ((*GetHostFilter(notnull))->Facts->IsNotNull, true);
  // A fact name without a condition gives no fact filter.
  config::HostFilter nameonly;
  nameonly.FactFilter.Name = "x";
  EXPECT_FALSE((*GetHostFilter(nameonly))->Facts);

  config::HostFilter paths;
  paths.PathFilter.Index = "Reports";
  EXPECT_EQ((*GetHostFilter(paths))->PathFilter->Index->String(), "Reports");
  config::HostFilter bad;
  // Text that names no storage type is an error, not a dropped condition.
  bad.PathFilter.StorageType = "Disk";
  auto failed = GetHostFilter(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Disk is not a valid StorageType");
  config::HostFilter nested;
  // The error of a nested filter fails the whole conversion.
  nested.Not = std::vector<config::HostFilter>{bad};
  EXPECT_FALSE(GetHostFilter(nested));
}

// Besides a text family, the cases cover a family that is a number, an "os" that is text instead
// of an object, and facts without "os". The last three give an empty osFamily, with the key still
// present.
TEST(LostNodePayload, OSFamilyOnlyFromText) {
  auto at = *time::Time::Parse("2026-01-02T03:04:05Z");
  for (const auto& [facts, family] : std::vector<std::pair<json::Value, std::string>>{
           {json::Value{{"os", {{"family", "RedHat"}}}}, "RedHat"},
           {json::Value{{"os", {{"family", 3}}}}, ""},
           {json::Value{{"os", "linux"}}, ""},
           {json::Value{{"kernel", "Linux"}}, ""}}) {
    auto host = StubResolver::MakeHost("h", at, facts);
    EXPECT_EQ(json::Encode(LostNodeSummaryWebhookPayload(*host)),
              R"({"osFamily":")" + family + R"(","lastSeen":"2026-01-02T03:04:05Z","name":"h","link":""})");
  }
}

}  // namespace
}  // namespace nta::jobs::lost_nodes
