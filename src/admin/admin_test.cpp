/*
 * Exercises the administration routes end to end against a real local store in a temporary
 * directory. The fixture builds a configuration manager over that store and makes routers whose
 * outer middleware installs a basic-auth controller and keeps the metrics labels of the last
 * request. Tests send requests straight into a router, or over a socket where the listener's
 * reading of the body matters, then compare the answer, the stored overlay and the live
 * configuration. Dependencies must be filled in before a router is built, since registration
 * consumes them.
 */
#include "admin/admin.h"
#include "admin/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "auth/basic_auth.h"
#include "auth/lib.h"
#include "kv/local.h"
#include "platform/http/client/client.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "requestvalues/requestvalues.h"
#include "webhooks/testing/standin.h"

namespace nta::admin {
namespace {

namespace fs = std::filesystem;
using configmanager::kStoredConfigKey;

constexpr std::string_view kUser = "admin";
constexpr std::string_view kPassword = "s3cret";

// Holds one store and one manager per test, shared by the routers the test builds, so two routers
// act like two listeners of one process.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nta-admin-test-XXXXXX";
    // mkdtemp fills in the X characters of the array in place, which is why the template is a
    // writable array and not a literal pointer.
    dir_ = mkdtemp(tmpl);
    auto store = kv::InitLocalKVStore(dir_ + "/kv");
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
    // Three secrets and one plain field get known values, so tests can tell a masked value from a
    // kept one and an untouched field from a merged one.
    config::Config cfg = config::BlankConfig();
    cfg.Tessary.Token = "tessary-token";
    cfg.Admin.EncryptionKey = "master-key";
    cfg.Database.Password = "db-password";
    cfg.Jobs.DashboardURL = "http://dash.example";
    auto [m, st] = ConfigManager::WithStore(cfg, store_, {});
    ASSERT_TRUE(st) << st.error().Text();
    manager_ = m;
    deps_.tasks = &tasks_;
  }
  void TearDown() override {
    // Background runs are stopped before the routers and the manager are torn down, and the
    // directory is removed last, once the manager is closed.
    tasks_.Stop();
    routers_.clear();
    manager_.Close();
    fs::remove_all(dir_);
  }

  // A router like a listener's: the basic controller's middleware, then the groups. The
  // outer middleware sees the request-metrics labels the group left.
  http::Router& Router() {
    // Routers are held by pointer so that the returned reference stays valid when a second call
    // makes the vector grow.
    auto& r = *routers_.emplace_back(std::make_unique<http::Router>());
    r.Use([this](http::RequestContext& c) {
      requestvalues::SetAccessToken(c, c.Header("Authorization"));
      requestvalues::SetAuthController(c, controller_);
      // The scope check and the handler run inside Next, so the labels are read after it. A
      // request that left no labels shows as code -1 and an empty type.
      c.Next();
      auto labels = c.CountedAs();
      last_code_ = labels ? labels->code : -1;
      last_type_ = labels ? labels->type : "";
    });
    // Fill deps_ before calling Router(): the routes, and the busy flags that belong to them, are
    // built here.
    RegisterAdminHandler(r, manager_, deps_);
    return r;
  }

  // Serves the request in process, without a socket. With `authorized` false no Authorization
  // header is sent at all, which is the case of a caller without credentials and not of a wrong
  // password.
  http::OutgoingResponse Call(http::Router& r, std::string method, std::string target, std::string body = "",
                              bool authorized = true, const Context& ctx = Context::Background()) {
    http::IncomingRequest req;
    req.method = std::move(method);
    req.target = target;
    // Splits the target as a listener would: "/admin/config/set?x=1" gives the path
    // "/admin/config/set" and the raw query "x=1". Without a question mark the position is npos,
    // and substr then takes the whole target as the path.
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.body = std::move(body);
    if (authorized) req.headers.emplace("Authorization", auth::BasicAuthorization(kUser, kPassword));
    return r.Serve(std::move(req), ctx);
  }

  // Reads the overlay from the store itself and not through the manager, so it shows what was
  // saved, whatever the live configuration says. Nothing stored gives a JSON null.
  json::Value Overlay() {
    auto text = store_->Get(Context::Background(), types::ID(), types::ID(), kStoredConfigKey);
    EXPECT_TRUE(text);
    if (!text || text->empty()) return nullptr;
    return *json::Parse(*text);
  }

  std::string dir_;
  std::shared_ptr<kv::LocalKVStore> store_;
  ConfigManager manager_;
  std::shared_ptr<const auth::AuthController> controller_ =
      std::make_shared<auth::BasicAuthAuthController>(std::string(kUser), std::string(kPassword));
  Deps deps_;
  task::TaskGroup tasks_;
  std::vector<std::unique_ptr<http::Router>> routers_;
  int last_code_ = 0;
  std::string last_type_;
};

// A body that is not JSON comes back as a string holding its text, so a comparison fails with the
// body in the message instead of throwing.
json::Value Body(const http::OutgoingResponse& r) {
  auto v = json::Parse(r.body);
  return v ? *v : json::Value("<not json: " + r.body + ">");
}

TEST_F(AdminTest, ScopeCheckRefusesWithoutRunningTheHandler) {
  auto& r = Router();
  auto res = Call(r, "POST", "/admin/config/set?x=1", R"({"jobs":{"dashboard_url":"http://evil"}})", false);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(Body(res), (json::Value{{"msg", "Unauthorized"}}));
  auto www = res.headers.find("WWW-Authenticate");
  ASSERT_NE(www, res.headers.end());
  EXPECT_EQ(www->second, "Basic");
  // The body was a valid update, so an empty overlay and the old live URL show that the handler
  // did not run.
  EXPECT_TRUE(Overlay().is_null());
  EXPECT_EQ(manager_.Snapshot().Jobs.DashboardURL, "http://dash.example");
  EXPECT_EQ(last_code_, 401);
  // The type label is the whole request URI, query included, and it is set for refused requests
  // too.
  EXPECT_EQ(last_type_, "/admin/config/set?x=1");
}

TEST_F(AdminTest, GetConfigMasksEverySecretEvenEmpty) {
  auto& r = Router();
  auto res = Call(r, "GET", "/admin/config");
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = Body(res);
  // This mask has five asterisks, while the others checked below have four.
  EXPECT_EQ(body["database"]["password"], "*****");
  EXPECT_EQ(body["slack"]["client_secret"], "****");  // empty in the live record
  EXPECT_EQ(body["tessary"]["token"], "****");
  EXPECT_EQ(body["admin"]["encryption_key"], "****");
  EXPECT_EQ(body["jobs"]["dashboard_url"], "http://dash.example");
  // Looks through the raw text, so the token would also be found under a field this test does not
  // name.
  EXPECT_EQ(res.body.find("tessary-token"), std::string::npos);
  EXPECT_EQ(last_code_, 200);
  EXPECT_EQ(res.headers.count("Content-Type"), 1u);
  EXPECT_EQ(res.headers.find("Content-Type")->second, "application/json");
}

// A masked copy posted back must leave the secrets as they are, in the overlay and live.
TEST_F(AdminTest, PostingTheMaskedCopyBackKeepsSecrets) {
  auto& r = Router();
  auto got = Body(Call(r, "GET", "/admin/config"));
  // One real change among the masked fields, to show that the update is applied while the masks
  // are passed over.
  got["jobs"]["dashboard_url"] = "http://new.example";
  auto res = Call(r, "POST", "/admin/config", json::Encode(got));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res), (json::Value{{"msg", "OK"}}));
  auto overlay = Overlay();
  EXPECT_EQ(overlay["jobs"]["dashboard_url"], "http://new.example");
  // Four asterisks also match inside the five of the database password, so this one search covers
  // both masks.
  EXPECT_EQ(json::Encode(overlay).find("****"), std::string::npos) << json::Encode(overlay);
  auto live = manager_.Snapshot();
  EXPECT_EQ(live.Jobs.DashboardURL, "http://new.example");
  EXPECT_EQ(live.Tessary.Token, "tessary-token");
  EXPECT_EQ(live.Admin.EncryptionKey, "master-key");
  EXPECT_EQ(live.Database.Password, "db-password");
}

// Eight updates of different fields start together. If two of them read the overlay before either
// wrote it, the later write would drop the other's field, so finding all eight values shows that
// read, merge and write are serialised.
TEST_F(AdminTest, ConcurrentUpdatesAllReachTheOverlay) {
  auto& r = Router();
  // Several sections occur twice, such as admin.timezone and admin.forced_org, so the merge must
  // also work within a section and not just between sections.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"jobs", "dashboard_url"}, {"admin", "timezone"}, {"admin", "forced_org"}, {"tessary", "api_endpoint"},
      {"slack", "client_id"},    {"slack", "scope"},    {"database", "host"},   {"database", "user"},
  };
  // Counts one arrival per thread and opens at the eighth, so the requests overlap instead of
  // running in the order the threads were created.
  std::latch start(static_cast<std::ptrdiff_t>(fields.size()));
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, so the vector never moves
  // and needs no lock.
  std::vector<int> statuses(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, i] {
      json::Value body = {{fields[i].first, {{fields[i].second, "v" + std::to_string(i)}}}};
      start.arrive_and_wait();
      statuses[i] = Call(r, "POST", "/admin/config", json::Encode(body)).status;
    });
  }
  for (auto& t : threads) t.join();
  auto overlay = Overlay();
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(statuses[i], 200);
    EXPECT_EQ(overlay[fields[i].first][fields[i].second], "v" + std::to_string(i))
        << fields[i].first << "." << fields[i].second << " in " << json::Encode(overlay);
  }
}

TEST_F(AdminTest, SetReplacesTheOverlayAndMergesLive) {
  auto& r = Router();
  ASSERT_EQ(Call(r, "POST", "/admin/config", R"({"admin":{"timezone":"Europe/Paris"}})").status, 200);
  auto res = Call(r, "POST", "/admin/config/set", R"({"jobs":{"dashboard_url":"http://d"}})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto overlay = Overlay();
  EXPECT_EQ(overlay["jobs"]["dashboard_url"], "http://d");
  // The earlier POST had stored "Europe/Paris". It is now empty in the overlay because set stores
  // the new body as a whole instead of merging it into the old one.
  EXPECT_EQ(overlay["admin"]["timezone"], "");
  auto live = manager_.Snapshot();
  EXPECT_EQ(live.Jobs.DashboardURL, "http://d");
  EXPECT_EQ(live.Admin.Timezone, "Europe/Paris");  // merged, not replaced
}

// The body of a DELETE names fields by being set there; the value itself does not matter. Here "x"
// clears a stored "Europe/Paris".
TEST_F(AdminTest, DeleteClearsNamedFields) {
  auto& r = Router();
  // Nothing stored yet: nothing to delete from.
  auto none = Call(r, "DELETE", "/admin/config", R"({"admin":{"timezone":"x"}})");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(Body(none), (json::Value{{"msg", "Internal error - please be patient"}}));

  ASSERT_EQ(Call(r, "POST", "/admin/config", R"({"admin":{"timezone":"Europe/Paris"},"slack":{"scope":"s"}})").status,
            200);
  auto res = Call(r, "DELETE", "/admin/config", R"({"admin":{"timezone":"x"}})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto overlay = Overlay();
  EXPECT_EQ(overlay["admin"]["timezone"], "");
  // A field the body did not name keeps its stored value.
  EXPECT_EQ(overlay["slack"]["scope"], "s");
  EXPECT_EQ(manager_.Snapshot().Admin.Timezone, "");
  EXPECT_EQ(Body(Call(r, "GET", "/admin/config"))["admin"]["timezone"], "");
}

TEST_F(AdminTest, BadConfigurationBodiesChangeNothing) {
  auto& r = Router();
  // In turn: text that is not JSON, a bare string, a section of the wrong type, an array, and
  // invalid UTF-8, where the byte C3 opens a two-byte sequence that 28 cannot continue. The last
  // literal is split after \x28 because the letters of "bad" are hex digits and would be read as
  // part of the escape.
  for (const char* body : {"not json", R"("a string")", R"({"admin":"a string"})", "[1,2]",
                           "{\"admin\":{\"timezone\":\"\xc3\x28" "bad\"}}"}) {
    for (const char* method : {"POST", "PATCH"}) {
      auto res = Call(r, method, "/admin/config", body);
      EXPECT_EQ(res.status, 406) << method << " " << body << " -> " << res.body;
      EXPECT_EQ(Body(res), (json::Value{{"msg", "Not Acceptable"}}));
    }
    EXPECT_EQ(Call(r, "POST", "/admin/config/set", body).status, 406) << body;
    EXPECT_EQ(Call(r, "DELETE", "/admin/config", body).status, 406) << body;
  }
  EXPECT_TRUE(Overlay().is_null());
  // The fixture leaves the time zone as it is in a blank configuration, so a partly applied body
  // would show here.
  EXPECT_EQ(manager_.Snapshot().Admin.Timezone, config::BlankConfig().Admin.Timezone);
}

TEST_F(AdminTest, TrackAndUntrackPaths) {
  auto& r = Router();
  auto res = Call(r, "POST", "/admin/config/track/facts", R"(["a.b","c"])");
  ASSERT_EQ(res.status, 200) << res.body;
  auto region = Body(Call(r, "GET", "/admin/config/region"));
  // A dotted path is kept as one string, not split into nested fields.
  EXPECT_EQ(region["filters"]["facts"]["fields"], (json::Value{"a.b", "c"})) << json::Encode(region);

  ASSERT_EQ(Call(r, "POST", "/admin/config/untrack/facts", R"(["c"])").status, 200);
  region = Body(Call(r, "GET", "/admin/config/region"));
  EXPECT_EQ(region["filters"]["facts"]["fields"], (json::Value{"a.b"}));

  // An attribute the route does not know is a failure with status 500, and its body is a bare JSON
  // string instead of the usual object with "msg".
  auto other = Call(r, "POST", "/admin/config/track/other", R"(["a.b"])");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, R"("Error fetching data - please be patient with us!")");

  // An object, a list with one element that is not a string, text that is not JSON, an empty body,
  // and a path with invalid UTF-8. The list is refused as a whole: "a" is not tracked although it
  // is valid by itself.
  for (const char* body : {"{}", R"(["a", 1])", "nope", "", "[\"d.\xc3\x28\"]"}) {
    auto bad = Call(r, "POST", "/admin/config/track/facts", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(Body(bad), (json::Value{{"msg", "Could not decode payload"}})) << body;
    // The caller sees 400 while the metrics record 406.
    EXPECT_EQ(last_code_, 406) << body;
  }
  // Still the result of the earlier untrack, so none of the refused bodies changed the stored
  // paths.
  region = Body(Call(r, "GET", "/admin/config/region"));
  EXPECT_EQ(region["filters"]["facts"]["fields"], (json::Value{"a.b"}));
}

// A body over the cap, read by a listener, gets the route's own refusal, and the
// metrics record it as the route's other refusals.
TEST_F(AdminTest, BodiesOverTheCapGetTheRoutesRefusal) {
  auto& r = Router();
  // Port "0" lets the system pick a free port, read back below through server.Port(). The shared
  // pointer has a deleter that does nothing, because the fixture owns the router and would
  // otherwise free it a second time.
  http::Server server({.host = "127.0.0.1", .port = "0"},
                      std::shared_ptr<const http::Router>(&r, [](const http::Router*) {}));
  ASSERT_TRUE(server.Start());
  struct Case {
    std::string method, path;
    int status;
    std::string msg;
    int recorded;
  };
  const Case cases[] = {
      {"POST", "/admin/config", 406, "Not Acceptable", 406},
      {"PATCH", "/admin/config", 406, "Not Acceptable", 406},
      {"POST", "/admin/config/set", 406, "Not Acceptable", 406},
      {"DELETE", "/admin/config", 406, "Not Acceptable", 406},
      {"POST", "/admin/config/track/facts", 400, "Could not decode payload", 406},
      {"POST", "/admin/config/untrack/facts", 400, "Could not decode payload", 406},
      {"POST", "/admin/webhook/change_detection/send?destination=http://127.0.0.1:1/x", 406,
       "Payload not in JSON format", 406},
  };
  http::Client client;
  // The brackets and quotes add four bytes, so the body is four bytes over the cap. It is a valid
  // list with one string, which the track routes could otherwise decode, so there the refusal
  // comes from its size.
  const std::string over = "[\"" + std::string(kMaxAdminBodyBytes, 'a') + "\"]";
  for (const auto& c : cases) {
    // Cleared for each case, so that a code left by the case before cannot satisfy the check.
    last_code_ = 0;
    auto res = client.Do(Context::Background(),
                         {.method = c.method,
                          .url = fmt::format("http://127.0.0.1:{}{}", server.Port(), c.path),
                          .body = over,
                          .basic_user = std::string(kUser),
                          .basic_password = std::string(kPassword)});
    ASSERT_TRUE(res) << c.path << ": " << res.error().Text();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(json::Parse(res->body).value_or(nullptr), (json::Value{{"msg", c.msg}})) << c.path << ": " << res->body;
    EXPECT_EQ(last_code_, c.recorded) << c.path;
  }
  // The listener is stopped and waited for while the router it serves from still exists.
  server.Stop();
  server.Wait();
}

TEST_F(AdminTest, RegionConfigWhenNothingStoredIsBlank) {
  auto& r = Router();
  auto res = Call(r, "GET", "/admin/config/region");
  ASSERT_EQ(res.status, 200) << res.body;
  config::RegionConfig blank = config::BlankRegionConfig();
  // The expected body is derived from the blank region configuration, so a new default there needs
  // no change here.
  EXPECT_EQ(Body(res), *json::Parse(blank.ToJSONText()));
  EXPECT_EQ(res.headers.find("Content-Type")->second, "application/json");
}

// A job that blocks until released, counting its runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> runs{0};
  std::atomic<bool> had_deadline{false};
  // The flag is set under the mutex and checked by the waiting predicate, so a release is not lost
  // if it comes before the wait. The gate then stays open, and later runs pass straight through.
  void Release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  Status Run(const Context& ctx) {
    // Counted before the wait, so a test can see that a run has started while it is still blocked.
    runs.fetch_add(1);
    had_deadline = ctx.Deadline().has_value();
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
    // A failure by design: the triggers must have answered already, and must free their flag after
    // a failed run as well.
    return Fail("the run failed; only the log says so");
  }
};

// Polls up to 500 times with 10 ms between, about five seconds, and then checks once more. The
// condition may run many times, which matters where it sends a request.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(AdminTest, BackgroundTriggersHoldOneRunPerRouteAndListener) {
  // The gates are shared with the job functions, so they live as long as a run that is still using
  // them.
  auto cusum = std::make_shared<Gate>();
  auto fetch = std::make_shared<Gate>();
  deps_.jobs.cusum = [cusum](const Context& ctx, const types::ID&, const types::ID&, const scheduler::JobEnv&) {
    return cusum->Run(ctx);
  };
  deps_.jobs.cloud_fetch = [fetch](const scheduler::JobEnv&, const types::ID&, const types::ID&) {
    // This job receives no context, so the gate is given a background one. That is why the
    // deadline check below is made for CUSUM alone.
    return fetch->Run(Context::Background());
  };
  // Two routers from the same dependencies, to show that the busy flags belong to a router and not
  // to the shared dependencies.
  auto& query = Router();
  auto& admin = Router();
  const json::Value ok = {{"msg", "OK"}};
  const json::Value busy = {{"msg", "Already fetching - try again later."}};
  for (const char* route : {"/admin/cusum", "/admin/cloudfetch"}) {
    EXPECT_EQ(Body(Call(query, "POST", route)), ok) << route;
    EXPECT_EQ(Body(Call(query, "POST", route)), busy) << route;
    EXPECT_EQ(Call(query, "POST", route).status, 406) << route;
    // The other listener has its own flag.
    EXPECT_EQ(Body(Call(admin, "POST", route)), ok) << route;
  }
  // One run per router for each job: the two refused calls per route started nothing.
  ASSERT_TRUE(WaitFor([&] { return cusum->runs == 2 && fetch->runs == 2; }));
  EXPECT_TRUE(cusum->had_deadline);
  cusum->Release();
  fetch->Release();
  // The flag is cleared once the (failed) run ends; the next trigger starts a new run.
  ASSERT_TRUE(WaitFor([&] { return Call(query, "POST", "/admin/cusum").status == 200; }));
  // Two blocked runs and one new one. Posts refused as busy while polling did not add to the
  // count.
  ASSERT_TRUE(WaitFor([&] { return cusum->runs == 3; }));
}

// A run that throws still releases the flag: the route answers 200 again afterwards.
TEST_F(AdminTest, CloudFetchFlagIsReleasedWhenTheRunThrows) {
  std::atomic<int> runs{0};
  deps_.jobs.cloud_fetch = [&](const scheduler::JobEnv&, const types::ID&, const types::ID&) -> Status {
    // The first run throws and later ones succeed, so the second 200 below depends on the flag
    // being freed on the way out of the exception.
    if (runs.fetch_add(1) == 0) throw std::runtime_error("listing exploded");
    return {};
  };
  auto& r = Router();
  ASSERT_EQ(Call(r, "POST", "/admin/cloudfetch").status, 200);
  // Waiting for the first run to start keeps the steps in order: the next post is then known to
  // come after the run that throws.
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Call(r, "POST", "/admin/cloudfetch").status == 200; }));
  ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
}

TEST_F(AdminTest, BackgroundTriggerWithoutTaskGroupRefuses) {
  deps_.tasks = nullptr;
  auto& r = Router();
  EXPECT_EQ(Call(r, "POST", "/admin/cusum").status, 500);
}

TEST_F(AdminTest, SynchronousTriggersAnswerTheJobsOutcome) {
  // Starts as true so that the check for false below also proves that the job ran and stored what
  // it saw.
  std::atomic<bool> cancellable{true};
  deps_.jobs.autogrouping = [&](const Context& ctx, const types::ID& org, const types::ID& region,
                                const scheduler::JobEnv& env) -> Status {
    cancellable = ctx.Deadline().has_value();
    // Both ids must be empty, which is how the administration scope is passed to a job.
    if (!org.String().empty() || !region.String().empty()) return Fail("not the administration scope");
    // The fixture sets no manager in the job environment, so a valid one here means that the route
    // supplied its own.
    if (!env.manager.Valid()) return Fail("no manager");
    return {};
  };
  deps_.jobs.lost_nodes = nullptr;  // an entry missing from this build
  auto& r = Router();
  auto ok = Call(r, "POST", "/admin/autogrouping");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(cancellable);
  auto missing = Call(r, "POST", "/admin/lost_nodes");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(Body(missing), (json::Value{{"msg", "Internal Server Error"}}));
}

TEST_F(AdminTest, DeletionWithoutSearchBackendFails) {
  // The opener itself succeeds but yields a null backend, so a deletion has to check the pointer
  // as well as the result.
  deps_.search = [] { return Result<std::shared_ptr<backends::elasticsearch::ESIngestionContext>>(nullptr); };
  auto& r = Router();
  for (const char* target : {"/admin/nodes/web.*", "/admin/events/web.*"}) {
    auto res = Call(r, "DELETE", target);
    EXPECT_EQ(res.status, 500) << target;
    EXPECT_EQ(Body(res), (json::Value{{"msg", "Internal error - please be patient"}}));
  }
}

TEST_F(AdminTest, TestAlertRefusals) {
  auto& r = Router();
  auto bad = Call(r, "POST", "/admin/webhook/change_detection/send?destination=http://127.0.0.1:1/x", "nope");
  EXPECT_EQ(bad.status, 406);
  EXPECT_EQ(Body(bad), (json::Value{{"msg", "Payload not in JSON format"}}));
  // An empty body counts as not being JSON. The destination is valid in form, so the refusal is
  // about the payload.
  EXPECT_EQ(Call(r, "POST", "/admin/webhook/change_detection/send?destination=http://127.0.0.1:1/x", "").status, 406);
  auto bad_text = Call(r, "POST", "/admin/webhook/change_detection/send?destination=http://127.0.0.1:1/x",
                       "{\"message\":\"\xc3\x28\"}");
  EXPECT_EQ(bad_text.status, 406);
  EXPECT_EQ(Body(bad_text), (json::Value{{"msg", "Payload not in JSON format"}}));
  // No destination given and none configured: nothing is sent.
  auto none = Call(r, "POST", "/admin/webhook/change_detection/send", "{}");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(Body(none), (json::Value{{"msg", "Failed to post to webhook destination: no destination given"}}));
}

// The post is bounded by the sender's own time-out per request, not by the request's
// deadline (60 s on the listener; here scaled down to 300 ms). A receiver that answers
// after 0.8 s is heard out under a 10-second time-out; one that would answer after 30 s
// is cut at a 200 ms time-out, after one attempt.
TEST_F(AdminTest, TestAlertWaitsForTheSendersTimeoutNotTheRequestDeadline) {
  webhooks::testing::Standin hook;
  std::string why = hook.Start();
  ASSERT_TRUE(why.empty()) << why;
  // Answers 202 after 0.8 seconds, well past the 300 ms deadline of the request and well within
  // this case's ten-second time-out.
  hook.Script("/slow", {202}, "", 0.8);
  hook.Script("/stuck", {202}, "", 30);
  EXPECT_EQ(webhooks::WebhookOptions{}.request_timeout, std::chrono::seconds(120));
  // The client's own time-out of 60 seconds is longer than both per-request time-outs, so it is
  // not what ends either case.
  deps_.http = std::make_shared<http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(60)});
  struct Case {
    std::string path;
    std::chrono::milliseconds request_timeout;
    int status;
    std::string msg_prefix;
  } cases[] = {
      {"/slow", std::chrono::seconds(10), 200, "Webhook successful"},
      {"/stuck", std::chrono::milliseconds(200), 500, "Failed to post to webhook destination: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Changed before the router is built, so each case gets a router with its own time-out.
    deps_.webhook.request_timeout = c.request_timeout;
    auto& r = Router();
    Context request = Context::Background().WithTimeout(std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    auto res = Call(r, "POST", "/admin/webhook/change_detection/send?destination=" + hook.URL() + c.path, "{}", true,
                    request);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_TRUE(Body(res)["msg"].get<std::string>().starts_with(c.msg_prefix)) << res.body;
    // The bound lies far above the 200 ms time-out to allow for a slow machine, yet at half of the
    // 30 seconds the receiver would take.
    if (c.status == 500) { EXPECT_LT(took, std::chrono::seconds(15)) << "cut at its time-out, not heard out"; }
  }
  int stuck_posts = 0;
  for (const auto& req : hook.Requests())
    if (req["path"] == "/stuck") ++stuck_posts;
  EXPECT_EQ(stuck_posts, 1) << "a time-out is not retried";
}

// Posts to a receiver that never answers hold the outbound budget: past it the test alert
// is answered 503 with Retry-After at once, and a caller that hangs up frees its post
// within a second (the post runs under the request's context).
TEST_F(AdminTest, TestAlertPastTheOutboundBudgetIsRefusedAndAHangUpFreesItsPost) {
  webhooks::testing::Standin hook;
  std::string why = hook.Start();
  ASSERT_TRUE(why.empty()) << why;
  hook.Script("/stuck", {202}, "", 30);
  deps_.http = std::make_shared<http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(60)});
  // Room for two posts, in total and per destination, so the two held calls fill it and the third
  // is over the limit.
  deps_.webhook.budget = std::make_shared<webhooks::OutboundBudget>(
      webhooks::OutboundBudget::Limits{.total = 2, .per_destination = 2});
  auto& r = Router();
  const std::string target = "/admin/webhook/change_detection/send?destination=" + hook.URL() + "/stuck";
  std::vector<Context> callers;
  std::vector<std::thread> held;
  std::vector<int> statuses(2, 0);
  for (int i = 0; i < 2; ++i) {
    callers.push_back(Context::Background().WithCancel());
    held.emplace_back([&, i] { statuses[i] = Call(r, "POST", target, "{}", true, callers[i]).status; });
  }
  // The third post must wait for this: sent earlier, it could take a free place and hang instead
  // of being refused.
  ASSERT_TRUE(WaitFor([&] { return deps_.webhook.budget->InFlight() == 2; }));
  auto refused = Call(r, "POST", target, "{}");
  EXPECT_EQ(refused.status, 503) << refused.body;
  // The header is what marks the refusal as temporary; the message keeps the prefix of the other
  // failed posts.
  EXPECT_EQ(refused.headers.count("Retry-After"), 1u);
  EXPECT_TRUE(Body(refused)["msg"].get<std::string>().starts_with("Failed to post to webhook destination: "));
  auto hung_up = std::chrono::steady_clock::now();
  for (auto& c : callers) c.Cancel();
  for (auto& t : held) t.join();
  // The receiver would answer after 30 seconds, so joining both threads within one second shows
  // that cancelling ended the posts.
  EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::seconds(1));
  // Checked after the joins, when both handlers have returned, so a place that was not given back
  // would still be counted.
  EXPECT_EQ(deps_.webhook.budget->InFlight(), 0u);
  EXPECT_EQ(statuses, (std::vector<int>{500, 500}));
}

// A receiver that closes inside its answer's header block did not take the alert.
TEST_F(AdminTest, TestAlertAnsweredWithACutHeaderBlockFails) {
  webhooks::testing::Standin hook;
  std::string why = hook.Start();
  ASSERT_TRUE(why.empty()) << why;
  // The status line is complete and says 202, but the text breaks off inside a header and the
  // blank line that ends the block never comes. The status alone must not count as success.
  hook.Raw("/cut", "HTTP/1.1 202 Accepted\r\nContent-Type: appl");
  deps_.http = std::make_shared<http::Client>();
  const std::string url = hook.URL() + "/cut";
  auto res = Call(Router(), "POST", "/admin/webhook/change_detection/send?destination=" + url, "{}");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(Body(res), (json::Value{{"msg", "Failed to post to webhook destination: POST " + url +
                                               ": transfer closed inside the response headers"}}));
}

TEST_F(AdminTest, MetricsAndBillingMountPoint) {
  bool billing_mounted = false;
  // Compares the base path, so the test also fails if the callback is given a group other than
  // "/billing".
  deps_.billing = [&](http::RouterGroup& g, const ConfigManager&) {
    billing_mounted = g.BasePath() == "/billing";
  };
  auto& r = Router();
  // True before any request is sent, because the callback runs while the router is being built.
  EXPECT_TRUE(billing_mounted);
  EXPECT_EQ(Call(r, "GET", "/admin/metrics").status, 200);
  // The metrics route sits behind the same scope check as the rest of its group.
  EXPECT_EQ(Call(r, "GET", "/admin/metrics", "", false).status, 401);
}

}  // namespace
}  // namespace nta::admin
