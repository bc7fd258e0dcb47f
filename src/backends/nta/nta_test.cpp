/*
 * Exercises the forwarder end to end against a local HTTP server that plays the upstream and a
 * temporary queue directory. A test builds a config manager, creates an NTAContext from it,
 * uploads documents, then compares the requests the server recorded, the files left in the queue
 * and the forwarder's counters. Several tests change settings through the config manager while the
 * forwarder runs, for example starting with zero workers and adding them later. Server handlers
 * run beside the test thread, so the fake's script and records share one mutex.
 */
#include "backends/nta/nta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "error_utils/error_utils.h"
#include "kv/local.h"
#include "kv/noop.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "utils/gzip.h"

namespace nta::backends::nta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kTime = "2024-01-02T03:04:05.678Z";
// Queue file name of the document that Fact() builds by default: the ready prefix "1-", then
// certname, type, version and producer time joined by underscores. It has to change together with
// kTime and the defaults of Fact().
const char* kReadyName = "1-node1_fact_5_2024-01-02T03:04:05.678Z";

// An upstream upload listener that records what it receives and answers what the test
// scripts.
class FakeUpstream {
 public:
  struct Received {
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;
    std::string body;  // decompressed
  };

  // Both routes live on one server, so a test can use the same URL as upload address and as token
  // issuer. The handlers capture this, which ties the server's running time to the life of the
  // object.
  explicit FakeUpstream(std::string path = "/qmx/cmd/v1") {
    auto router = std::make_shared<http::Router>();
    router->POST(path, [this](http::RequestContext& c) { Handle(c); });
    router->POST("/oauth/token", [this](http::RequestContext& c) { Token(c); });
    http::ServerOptions opts;
    opts.host = "127.0.0.1";
    // Port 0 lets the operating system pick a free port, so several fakes can run at once; URL()
    // asks the server for the real one after Start().
    opts.port = "0";
    server_ = std::make_unique<http::Server>(opts, router);
    auto st = server_->Start();
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
  // The gate is opened before Stop(), because a handler still waiting on cv_ would otherwise never
  // return. The lock is dropped before the notify so that woken handlers can take it at once.
  ~FakeUpstream() {
    {
      std::lock_guard lock(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
    server_->Stop();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // From the (n+1)th request on, answers `status`: a change between two attempts of one
  // cycle, whatever the machine's speed.
  void SetStatusAfter(size_t n, int status) {
    // Handle() compares the count before it adds the current request. With n = 2 the first two
    // requests see counts 0 and 1 and get the normal status; the third sees 2 and gets the
    // switched one.
    std::lock_guard lock(mu_);
    switch_after_ = n;
    switched_status_ = status;
  }
  // Documents of this certname get `status` whatever SetStatus says.
  void SetStatusFor(const std::string& certname, int status) {
    std::lock_guard lock(mu_);
    by_certname_[certname] = status;
  }
  // Holds every request until Open(); Arrived() tells how many are waiting.
  void CloseGate() {
    std::lock_guard lock(mu_);
    gate_open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }

  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Counts requests on their way into the gate and never goes down, so it includes those already
  // answered. A request held at the gate is in Arrived() but not yet in Count().
  size_t Arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  int TokenRequests() const {
    std::lock_guard lock(mu_);
    return token_requests_;
  }

 private:
  // Records one upload and picks its answer. Only the listed query parameters are copied, so a
  // parameter outside the list stays invisible to the tests.
  void Handle(http::RequestContext& c) {
    Received r;
    for (auto k : {"command", "producer-timestamp", "certname", "version", "region"}) {
      if (auto v = c.QueryOpt(k)) r.query[k] = *v;
    }
    for (const auto& [k, v] : c.Headers()) r.headers[k] = v;
    auto body = utils::Gunzip(c.Body());
    // A body that does not decompress is recorded as a marker text, which makes a body comparison
    // fail visibly instead of dropping the request.
    r.body = body ? *body : "<not gzip>";
    std::unique_lock lock(mu_);
    ++arrived_;
    // The wait releases the mutex, so further requests can arrive and the test can read the
    // counters while this one is held.
    cv_.wait(lock, [&] { return gate_open_; });
    auto delay = delay_;
    // The script is read after the gate, so a status set while a request waits still applies to
    // it. Later rules win: the general status, then the switch by count, then the status for the
    // certname. The certname is looked up before r is moved away.
    int status = status_;
    if (switch_after_ && received_.size() >= *switch_after_) status = switched_status_;
    if (auto it = by_certname_.find(r.query["certname"]); it != by_certname_.end()) status = it->second;
    received_.push_back(std::move(r));
    // Unlocked before the delay and the answer, so that a slow reply does not hold up other
    // requests or the test's own calls. The request is therefore already counted when its client
    // gets the status.
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    c.JSON(status, {{"message", "ok"}});
  }
  // Issues an unsigned token for the client credential tests. The audience is copied from the
  // request and the expiry lies an hour ahead, so one token outlasts a test and a second fetch
  // would point to missing reuse.
  void Token(http::RequestContext& c) {
    auto req = c.BindJSON();
    std::string aud = req ? req->value("audience", "") : "";
    {
      std::lock_guard lock(mu_);
      ++token_requests_;
    }
    // Base64 with the URL alphabet and no padding. bits tells how far the next 6-bit group sits
    // above the low end of val. For "{}" the first byte gives 'e', the second gives '3', and the
    // four bits left over are filled with zeros to give '0', so the result is "e30". Old high bits
    // shifted out of the unsigned val are no longer needed.
    auto b64url = [](std::string s) {
      static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
      std::string out;
      unsigned val = 0;
      int bits = -6;
      for (unsigned char ch : s) {
        val = (val << 8) + ch;
        bits += 8;
        while (bits >= 0) {
          out += tbl[(val >> bits) & 0x3F];
          bits -= 6;
        }
      }
      if (bits > -6) out += tbl[((val << 8) >> (bits + 8)) & 0x3F];
      return out;
    };
    std::string claims = json::Encode(json::Value{{"aud", aud}, {"exp", std::time(nullptr) + 3600}});
    c.JSON(200, {{"access_token", b64url("{}") + "." + b64url(claims) + ".sig"}});
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  int status_ = 200;
  std::map<std::string, int> by_certname_;
  std::optional<size_t> switch_after_;
  int switched_status_ = 0;
  std::chrono::milliseconds delay_{0};
  size_t arrived_ = 0;
  int token_requests_ = 0;
  std::vector<Received> received_;
  std::unique_ptr<http::Server> server_;
};

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and tests apart. The queue path lies two levels
    // below a directory that is not created here, so the forwarder has to create the whole path
    // itself.
    dir_ = fs::temp_directory_path() / ("nta-forwarder-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    queue_ = (dir_ / "spool" / "queue").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a config manager over a store that keeps nothing. With workers at 0 the documents stay
  // on disk, which lets a test look at the queue files before any upload starts.
  configmanager::ConfigManager Manager(const std::string& address, int64_t workers, std::string token = "") {
    config::Config cfg = config::BlankConfig();
    cfg.Backends.NTA.Address = address;
    cfg.Backends.NTA.QueuePath = queue_;
    cfg.Backends.NTA.QueueWorkers = workers;
    cfg.Backends.NTA.UseSystemCAs = true;
    cfg.Backends.NTA.Token = std::move(token);
    return configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first;
  }

  // Short waits so that several passes fit into one test. The sleeps in the tests are chosen
  // around the 300 ms first pause, so changing it means checking them too.
  static ForwarderOptions Fast() {
    ForwarderOptions o;
    o.backoff = {.initial = 300ms, .max = 600ms};
    o.watch_interval = 50ms;
    return o;
  }

  std::shared_ptr<NTAContext> Make(const configmanager::ConfigManager& mgr, ForwarderOptions o = Fast()) {
    auto ctx = NTAContext::NewContext(mgr, o);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().Text();
    return ctx ? *ctx : nullptr;
  }

  // Organization and Region carry values that must not reach the upstream: the first test expects
  // the configured organization in the header and no region parameter at all.
  static DataUploadRequest Fact(std::string certname = "node1", std::string body = R"({"values":{"a":1,"b":2}})") {
    DataUploadRequest r;
    r.Certname = std::move(certname);
    r.DocType = "fact";
    r.Version = "5";
    r.ProducerTimestamp = *time::Time::ParseMillis(kTime);
    r.RawData = std::move(body);
    r.Organization = types::ID("tenant-here");
    r.Region = types::ID("ignored");
    return r;
  }

  // Sorted, because directory iteration has no defined order. Subdirectories are listed as well,
  // so the directory of rejected documents shows up here as one entry. A queue directory that does
  // not exist yet counts as empty.
  std::vector<std::string> QueueFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(queue_)) return out;
    for (const auto& e : fs::directory_iterator(queue_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Places a file in the queue without the forwarder, as a previous run would have left it. The
  // temporary stream is closed at the end of the statement, so the content is written out before
  // the caller goes on.
  void WriteQueueFile(const std::string& name, const std::string& content) {
    fs::create_directories(queue_);
    std::ofstream(fs::path(queue_) / name) << content;
  }

  // Waits (bounded) until pred holds.
  template <typename F>
  static bool Eventually(F pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
  }

  fs::path dir_;
  std::string queue_;
};

// Splits the way of a document in two: with zero workers the file can be inspected, then raising
// the worker count in the running configuration lets it go.
TEST_F(ForwarderTest, QueuesThenPostsTheDocumentUpstream) {
  FakeUpstream up;
  auto mgr = Manager(up.URL(), 0);
  {
    auto w = mgr.Write();
    w->Backends.NTA.Organization = types::ID("org-1");
  }
  auto fwd = Make(mgr);
  ASSERT_TRUE(fwd);
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact(), {}).has_value());
  // No worker yet: the document waits on disk under its queue name.
  EXPECT_EQ(QueueFiles(), std::vector<std::string>{kReadyName});
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(queue_) / kReadyName).c_str(), &st), 0);
  // Queue files hold node data, so only their owner may read them; the directory checked below
  // gives its group read and search rights but nothing to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(queue_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  {
    // The inner scope ends the life of the write handle before the test waits for the result of
    // the change.
    auto w = mgr.Write();
    w->Backends.NTA.QueueWorkers = 2;
  }
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 1).has_value());
  // Polled rather than checked once, since the success count and the removal of the file need not
  // become visible at the same moment.
  EXPECT_TRUE(Eventually([&] { return QueueFiles().empty(); }));
  auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  // Comparing the whole map also proves that region is absent, although the uploaded document
  // names one.
  EXPECT_EQ(r.query, (std::map<std::string, std::string>{
                         {"command", "replace_facts"}, {"producer-timestamp", kTime}, {"certname", "node1"},
                         {"version", "5"}}));
  EXPECT_EQ(r.body, R"({"values":{"a":1,"b":2}})");
  EXPECT_EQ(r.headers.at("Content-Type"), "application/octet");
  EXPECT_EQ(r.headers.at("NTA-Organization"), "org-1");
  EXPECT_FALSE(r.headers.contains("Authorization"));
  EXPECT_FALSE(r.headers.contains("NTA-Access-Token"));
  EXPECT_EQ(fwd->Failures(), 0u);
}

// The Authorization header carries the user and password in HTTP Basic form, while
// NTA-Access-Token carries the whole serialized credential. The 404 answer shows that this status
// ends the upload as a success and empties the queue.
TEST_F(ForwarderTest, BasicCredentialGoesInBothHeaders) {
  FakeUpstream up;
  up.SetStatus(404);  // counts as accepted
  auth::BasicAuthProxyToken token(types::ID("proxy-1"), "pw", "user");
  auto fwd = Make(Manager(up.URL(), 1, token.Serialize()));
  ASSERT_TRUE(fwd);
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact(), {}).has_value());
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 1).has_value());
  auto r = up.Requests().at(0);
  EXPECT_EQ(r.headers.at("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(r.headers.at("NTA-Access-Token"), token.Serialize());
  // The credential names one empty region: no region parameter.
  EXPECT_FALSE(r.query.contains("region"));
  EXPECT_TRUE(Eventually([&] { return QueueFiles().empty(); }));
}

// Two workers send four documents, yet the token endpoint may be asked only once, so the bearer
// has to be shared between them. The configured region differs from the credential's region on
// purpose: the credential must win.
TEST_F(ForwarderTest, ClientCredentialFetchesOneBearerAndUploadsForItsRegion) {
  FakeUpstream up;
  const std::string region = "0b5c1a3e-2f4d-4c6b-9a8e-7d6f5e4c3b2a";
  auth::Auth0ProxyToken token("client-1", "secret", up.URL() + "/", region);
  auto mgr = Manager(up.URL(), 2, token.Serialize());
  {
    auto w = mgr.Write();
    w->Backends.NTA.Region = types::ID("other-region");
  }
  auto fwd = Make(mgr);
  ASSERT_TRUE(fwd);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact("n" + std::to_string(i)), {}).has_value());
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 4).has_value());
  EXPECT_EQ(up.TokenRequests(), 1);
  auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.query.at("region"), region);
    const std::string& auth = r.headers.at("Authorization");
    ASSERT_TRUE(auth.starts_with("Bearer ")) << auth;
    // "Bearer " is seven characters long, so substr(7) leaves the bare token, which the second
    // header must repeat.
    EXPECT_EQ(r.headers.at("NTA-Access-Token"), auth.substr(7));
    EXPECT_EQ(auth, reqs[0].headers.at("Authorization"));
  }
}

// Status 500 is treated as an outage: the document is retried pass after pass and keeps its place
// in the queue until the upstream accepts it.
TEST_F(ForwarderTest, RefusedDocumentBacksOffAndStays) {
  FakeUpstream up;
  up.SetStatus(500);
  log::Capture logs;
  auto fwd = Make(Manager(up.URL(), 1));
  ASSERT_TRUE(fwd);
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact(), {}).has_value());
  ASSERT_TRUE(Eventually([&] { return up.Count() >= 5; }));
  // One pass: five attempts, then the back-off (300 ms here) before the next.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up.Count(), 5u);
  EXPECT_TRUE(Eventually([&] { return logs.Contains("Giving up on uploading to NTA - due to: {\"message\":\"ok\"}"); }));
  EXPECT_GE(fwd->Failures(), 1u);
  EXPECT_EQ(QueueFiles(), std::vector<std::string>{kReadyName});
  // A second pass follows after the pause, and the document finally goes once accepted.
  ASSERT_TRUE(Eventually([&] { return up.Count() >= 10; }));
  up.SetStatus(200);
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 1).has_value());
  EXPECT_TRUE(Eventually([&] { return QueueFiles().empty(); }));
  // An outage status never sends a document aside.
  EXPECT_EQ(fwd->Rejected(), 0u);
  EXPECT_FALSE(fs::exists(fs::path(queue_) / kRejectedDir));
}

// The same refusal on all five attempts of a pass takes the document out of the queue. One worker
// handles both documents, so the good one gets through only if the bad one does not block it.
TEST_F(ForwarderTest, DocumentRefusedForGoodMovesToRejectedAndTheNextOneGoes) {
  for (int status : {400, 406, 413, 415, 422}) {
    SCOPED_TRACE(status);
    // SetUp() runs once per test, not once per status, so the queue of the previous round has to
    // be cleared by hand.
    fs::remove_all(dir_);
    FakeUpstream up;
    up.SetStatusFor("bad", status);
    log::Capture logs;
    ForwarderOptions options = Fast();
    // The test keeps its own copy of the options, and through it reads the counter that the
    // forwarder increments.
    options.rejected = metrics::NewCounter({.name = "rejected"});
    auto fwd = Make(Manager(up.URL(), 1), options);
    ASSERT_TRUE(fwd);
    ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact("bad", R"({"values":{"x":"refused body"}})"), {}).has_value());
    ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact("good"), {}).has_value());
    ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 1).has_value());
    // The queue lists nothing but the "rejected" directory once the good document is sent and the
    // bad one moved.
    ASSERT_TRUE(Eventually([&] { return fwd->Rejected() == 1 && QueueFiles() == std::vector<std::string>{"rejected"}; }));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(fs::path(queue_) / kRejectedDir)) aside.push_back(e.path().filename());
    EXPECT_EQ(aside, std::vector<std::string>{std::string("1-bad_fact_5_") + kTime});
    std::ifstream kept(fs::path(queue_) / kRejectedDir / aside.at(0));
    // The file set aside must still hold the document unchanged, under the same name it had in the
    // queue.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), R"({"values":{"x":"refused body"}})");
    EXPECT_EQ(metrics::Get(*options.rejected).Value(), 1);
    // Five attempts, then no more: the bad document is out of the cycle.
    std::this_thread::sleep_for(400ms);
    size_t bad_posts = 0;
    for (const auto& r : up.Requests()) bad_posts += r.query.at("certname") == "bad" ? 1 : 0;
    EXPECT_EQ(bad_posts, 5u);
    int lines = 0;
    for (const auto& l : logs.Lines()) lines += l.find("Upstream refused") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(logs.Contains(fmt::format("with status {}", status)));
    EXPECT_TRUE(logs.Contains("refused body"));
  }
}

// Goes through the factory instead of Make(), which ties the counter to a registry. The metric has
// to be exposed with value 0 before anything is rejected, and its name starts with the configured
// namespace.
TEST_F(ForwarderTest, FactoryRegistersTheRejectedCounter) {
  FakeUpstream up;
  up.SetStatus(422);
  metrics::Registry registry;
  auto mgr = Manager(up.URL(), 1);
  {
    auto w = mgr.Write();
    w->Admin.Prometheus.Namespace = "nta";
  }
  auto backend = MakeForwarderBackend(mgr, registry);
  ASSERT_TRUE(backend.has_value()) << backend.error().Text();
  EXPECT_NE(registry.Expose().find("nta_backend_writers_nta_rejected 0"), std::string::npos) << registry.Expose();
  ASSERT_TRUE((*backend)->UploadData(Context::Background(), Fact(), {}).has_value());
  EXPECT_TRUE(Eventually([&] { return registry.Expose().find("nta_backend_writers_nta_rejected 1") != std::string::npos; }))
      << registry.Expose();
}

// The first two attempts get 406 and the other three 503, so the pass does not end in one steady
// refusal. Ten requests make two full passes, after which the document must still be queued and
// not set aside.
TEST_F(ForwarderTest, RefusalThatChangesBetweenAttemptsKeepsCycling) {
  FakeUpstream up;
  up.SetStatus(406);
  up.SetStatusAfter(2, 503);
  auto fwd = Make(Manager(up.URL(), 1));
  ASSERT_TRUE(fwd);
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact(), {}).has_value());
  ASSERT_TRUE(Eventually([&] { return up.Count() >= 10; }));
  EXPECT_EQ(fwd->Rejected(), 0u);
  EXPECT_EQ(QueueFiles(), std::vector<std::string>{kReadyName});
}

TEST_F(ForwarderTest, CertnamesNearTheNameLimitAreQueuedAndForwardedWhole) {
  FakeUpstream up;
  auto mgr = Manager(up.URL(), 0);
  auto fwd = Make(mgr);
  ASSERT_TRUE(fwd);
  const std::string body = R"({"values":{"a":1}})";
  // The fixed parts around a certname with version "5" take 34 bytes, so the names would need 234,
  // 264 and 289 bytes for the first three. The fourth grows more, because each underscore is
  // escaped to three bytes: 360 + 135 + 34 = 529. The last one is long through its version.
  const std::vector<std::pair<std::string, std::string>> docs = {
      {std::string(200, 'a'), "5"},
      {std::string(230, 'b'), "5"},
      {std::string(255, 'c'), "5"},
      {std::string(120, '_') + std::string(135, 'd'), "5"},
      {"short", std::string(300, '7')},
  };
  for (const auto& [cert, version] : docs) {
    auto r = Fact(cert, body);
    r.Version = version;
    ASSERT_TRUE(fwd->UploadData(Context::Background(), r, {}).has_value()) << cert.size();
  }
  auto files = QueueFiles();
  ASSERT_EQ(files.size(), docs.size());
  for (const auto& f : files) EXPECT_LE(f.size(), kMaxFileName) << f;
  {
    auto w = mgr.Write();
    w->Backends.NTA.QueueWorkers = 2;
  }
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), docs.size()).has_value());
  EXPECT_TRUE(Eventually([&] { return QueueFiles().empty(); }));
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& r : up.Requests()) {
    got.emplace(r.query.at("certname"), r.query.at("version"));
    // Names that had to be shortened put certname and version at the head of the file, so an equal
    // body also shows that this header was taken off before sending.
    EXPECT_EQ(r.body, body);
  }
  const std::set<std::pair<std::string, std::string>> want(docs.begin(), docs.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(fwd->Failures(), 0u);
}

// Uploads more than the channel holds while the only worker is stuck. Documents beyond the
// channel's places exist only as files, and the forwarder has to find them again once the channel
// drains.
TEST_F(ForwarderTest, FullChannelKeepsTheFileAndDeliversItAfterTheChannelDrains) {
  FakeUpstream up;
  up.CloseGate();
  auto fwd = Make(Manager(up.URL(), 1));
  ASSERT_TRUE(fwd);
  // The single worker holds the first document at the closed gate; the channel fills.
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact("first"), {}).has_value());
  // Waits until the worker has taken the first document out of the channel. Without this the
  // channel would still count it and the totals below would be off by one.
  ASSERT_TRUE(Eventually([&] { return up.Arrived() == 1; }));
  const size_t extra = 300;
  // One document at the worker, a full channel, and 300 more that have no place in memory.
  const size_t total = 1 + WorkQueue::kChannelPlaces + extra;
  for (size_t i = 1; i < total; ++i) {
    auto st = fwd->UploadData(Context::Background(), Fact("n" + std::to_string(i)), {});
    ASSERT_TRUE(st.has_value()) << i << ": " << st.error().Text();
  }
  // Every acknowledged document is on disk; memory holds no more than the channel.
  EXPECT_EQ(QueueFiles().size(), total);
  auto stats = fwd->QueueStats();
  EXPECT_EQ(stats.channel, WorkQueue::kChannelPlaces);
  EXPECT_EQ(stats.backlog, 0u);
  EXPECT_TRUE(stats.spilled);

  up.Open();
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(30s), total).has_value())
      << fwd->Successes() << " of " << total;
  // Leaves time for a repeated upload to appear, since the wait above ends as soon as the expected
  // number is reached.
  std::this_thread::sleep_for(100ms);
  std::map<std::string, int> per_node;
  for (const auto& r : up.Requests()) per_node[r.query.at("certname")]++;
  EXPECT_EQ(per_node.size(), total);
  for (const auto& [node, count] : per_node) EXPECT_EQ(count, 1) << node;
  EXPECT_TRUE(Eventually([&] { return QueueFiles().empty(); }));
  EXPECT_FALSE(fwd->QueueStats().spilled);
}

// Names starting with "0-" are writes not yet finished. Those older than the forwarder can no
// longer be completed and are removed at the start; later ones may belong to an upload in
// progress.
TEST_F(ForwarderTest, InitRemovesOnlyTemporaryFilesOlderThanTheProcess) {
  const std::string stale = std::string("0-old_fact_5_") + kTime;
  WriteQueueFile(stale, "interrupted write of a previous run");
  // Sets access and modification time far into the past, because a file just written by the test
  // would otherwise carry the current time.
  struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (fs::path(queue_) / stale).c_str(), times, 0), 0);
  // With zero workers nothing is sent, so the address needs no listener.
  auto fwd = Make(Manager("http://127.0.0.1:9", 0));
  ASSERT_TRUE(fwd);
  EXPECT_TRUE(QueueFiles().empty());
  // One written after the start may be a write in progress: a re-initialisation keeps it.
  const std::string fresh = std::string("0-new_fact_5_") + kTime;
  WriteQueueFile(fresh, "being written");
  ASSERT_TRUE(fwd->Init().has_value());
  EXPECT_EQ(QueueFiles(), std::vector<std::string>{fresh});
}

// Starts on a directory that already holds 50 files more than the channel has places for, so the
// first scan cannot take in everything and later ones must not queue a file twice.
TEST_F(ForwarderTest, StartDrainsMoreFilesThanTheChannelHoldsExactlyOnce) {
  const int n = static_cast<int>(WorkQueue::kChannelPlaces) + 50;
  for (int i = 0; i < n; ++i) {
    WriteQueueFile("1-n" + std::to_string(i) + "_report_8_" + kTime, "{\"i\":" + std::to_string(i) + "}");
  }
  // Has the ready prefix but only one part instead of four, so it cannot be parsed; it must be
  // counted as a failure and left where it is.
  WriteQueueFile("1-x", "not a queue name");
  WriteQueueFile(std::string("0-half_fact_5_") + kTime, "interrupted write");
  FakeUpstream up;
  auto mgr = Manager(up.URL(), 4);
  auto fwd = Make(mgr);
  ASSERT_TRUE(fwd);
  // Re-initialisations while draining must neither drop nor repeat a file.
  for (int i = 0; i < 5; ++i) {
    { auto w = mgr.Write(); }
    // Spreads the configuration writes over the drain, so that they meet documents in different
    // states.
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(20s), n).has_value());
  std::this_thread::sleep_for(200ms);
  std::map<std::string, int> per_node;
  for (const auto& r : up.Requests()) per_node[r.query.at("certname")]++;
  EXPECT_EQ(per_node.size(), static_cast<size_t>(n));
  for (const auto& [node, count] : per_node) EXPECT_EQ(count, 1) << node;
  // The interrupted write predates the forwarder: removed at its start.
  EXPECT_EQ(QueueFiles(), (std::vector<std::string>{"1-x"}));
  EXPECT_GE(fwd->Failures(), 1u);  // 1-x
  // Nothing stays known once sent or given up until the next rescan.
  EXPECT_TRUE(Eventually([&] { return fwd->QueueStats().known == 0; }));
}

// Both documents map to the same file name, so the second replaces the file while the first is
// held at the gate. After the first is sent, the forwarder must notice that the file is no longer
// the one it read; deleting it by name would lose the newer document.
TEST_F(ForwarderTest, NewerDocumentRenamedOverAnInFlightOneIsStillSent) {
  FakeUpstream up;
  up.CloseGate();
  auto fwd = Make(Manager(up.URL(), 1));
  ASSERT_TRUE(fwd);
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact("node1", R"({"values":{"v":1}})"), {}).has_value());
  ASSERT_TRUE(Eventually([&] { return up.Arrived() >= 1; }));
  // Same four parts: the newer document takes the queue name while the first is sent.
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact("node1", R"({"values":{"v":2}})"), {}).has_value());
  up.Open();
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 2).has_value());
  EXPECT_TRUE(Eventually([&] { return QueueFiles().empty(); }));
  auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"values":{"v":1}})");
  EXPECT_EQ(reqs[1].body, R"({"values":{"v":2}})");
}

// The field "b" is dropped with everything below it from the values of a fact set, while other
// top-level keys such as "z" stay. A report with its own "b" passes unchanged.
TEST_F(ForwarderTest, FactArchiveFilterAppliesToFactsOnly) {
  FakeUpstream up;
  auto mgr = Manager(up.URL(), 1);
  config::RegionConfig rc = config::BlankRegionConfig();
  rc.Filters.FactArchive.Fields = std::vector<std::string>{"b"};
  {
    auto w = mgr.Write();
    // Cached under the empty region ID while the write handle is held, and before the forwarder
    // exists, so its first document already meets the filter.
    mgr.CacheRegionConfig(types::ID(), rc);
  }
  auto fwd = Make(mgr);
  ASSERT_TRUE(fwd);
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact("node1", R"({"values":{"b":{"x":1},"a":1},"z":[2]})"), {})
                  .has_value());
  // Waiting after each upload fixes the order of the recorded requests, which the checks by index
  // rely on.
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 1).has_value());
  auto report = Fact("node1", R"({"b":1})");
  report.DocType = "report";
  ASSERT_TRUE(fwd->UploadData(Context::Background(), report, {}).has_value());
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 2).has_value());
  auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"values":{"a":1},"z":[2]})");
  EXPECT_EQ(reqs[1].query.at("command"), "store_report");
  EXPECT_EQ(reqs[1].body, R"({"b":1})");
}

// Without the region's configuration the fields to leave out are unknown, so fact sets are held
// back rather than sent unfiltered. Reports do not depend on it and must not be delayed.
TEST_F(ForwarderTest, FactsWaitWhileTheirRegionConfigurationCannotBeRead) {
  FakeUpstream up;
  // A credential naming a region the store cannot key (not a UUID): the region's
  // configuration cannot be loaded, so its archive deny list is unknown.
  auth::Auth0ProxyToken token("client-1", "secret", up.URL() + "/", "not-a-uuid");
  config::Config cfg = config::BlankConfig();
  cfg.Backends.NTA.Address = up.URL();
  cfg.Backends.NTA.QueuePath = queue_;
  cfg.Backends.NTA.QueueWorkers = 1;
  cfg.Backends.NTA.Token = token.Serialize();
  // A real local store is used here, since the test depends on a region lookup that fails.
  auto store = kv::InitLocalKVStore((dir_ / "kv").string());
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  auto mgr = configmanager::ConfigManager::WithStore(cfg, *store).first;
  log::Capture logs;
  auto fwd = Make(mgr);
  ASSERT_TRUE(fwd);
  auto report = Fact("node1", R"({"b":1})");
  report.DocType = "report";
  ASSERT_TRUE(fwd->UploadData(Context::Background(), report, {}).has_value());
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact("node2"), {}).has_value());
  // The report needs no fact filter and goes; the fact set stays queued.
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 1).has_value());
  // A second failure shows that the fact set was taken up again after the first one and is still
  // retried. The request count below proves that neither try reached the upstream.
  ASSERT_TRUE(Eventually([&] { return fwd->Failures() >= 2; }));
  EXPECT_TRUE(logs.Contains("Failed to load region config for admin org and region: "));
  auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query.at("command"), "store_report");
  EXPECT_EQ(QueueFiles(), std::vector<std::string>{std::string("1-node2_fact_5_") + kTime});
  // The forwarder goes first, so that none of its workers can still ask the store for a
  // configuration while it is closed.
  fwd.reset();
  ASSERT_TRUE((*store)->Close().has_value());
}

// Starting a server and destroying it yields a local address on which nothing answers, so the
// first uploads fail at the connection.
TEST_F(ForwarderTest, UpstreamDownThenUpDeliversOnce) {
  // Nothing listens on the port at first.
  auto probe = std::make_unique<FakeUpstream>();
  std::string url = probe->URL();
  probe.reset();
  auto mgr = Manager(url, 2);
  auto fwd = Make(mgr);
  ASSERT_TRUE(fwd);
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact(), {}).has_value());
  ASSERT_TRUE(Eventually([&] { return fwd->Failures() >= 2; }));
  // Bounded: with the back-off, a few passes at most in half a second.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(fwd->Failures(), 4u);
  EXPECT_EQ(QueueFiles(), std::vector<std::string>{kReadyName});

  FakeUpstream up;
  {
    auto w = mgr.Write();
    // The new address has to reach the running forwarder and apply to the document already queued,
    // without a second upload.
    w->Backends.NTA.Address = up.URL();
  }
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 1).has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up.Count(), 1u);
  EXPECT_TRUE(QueueFiles().empty());
}

// Each case spoils one setting of a configuration that is otherwise usable, before the context is
// created. Creation must then fail and the error must begin with the text that names the cause.
TEST_F(ForwarderTest, InitFailures) {
  struct Case {
    std::string what;
    std::function<void(config::Config&)> change;
    std::string text;
  };
  fs::create_directories(dir_);
  std::ofstream(dir_ / "junk.pem") << "junk\n";
  std::ofstream(dir_ / "file") << "x";
  const std::vector<Case> cases = {
      {"queue dir", [&](config::Config& c) { c.Backends.NTA.QueuePath = (dir_ / "file" / "q").string(); },
       "Failed to ensure queue directory exists at "},
      {"token", [](config::Config& c) { c.Backends.NTA.Token = "$9$AA=="; }, "Failed to unwrap token: "},
      {"ca missing", [&](config::Config& c) { c.Backends.NTA.CACertFile = (dir_ / "none.pem").string(); },
       "Could not load ca cert from file: "},
      {"ca junk", [&](config::Config& c) { c.Backends.NTA.CACertFile = (dir_ / "junk.pem").string(); },
       error_utils::ErrCertParse.Text()},
      {"key pair", [&](config::Config& c) { c.Backends.NTA.CertFile = (dir_ / "junk.pem").string(); }, ""},
  };
  for (const auto& c : cases) {
    auto mgr = Manager("http://127.0.0.1:9", 1);
    {
      auto w = mgr.Write();
      c.change(*w);
    }
    auto ctx = NTAContext::NewContext(mgr, Fast());
    ASSERT_FALSE(ctx.has_value()) << c.what;
    EXPECT_TRUE(ctx.error().Text().starts_with(c.text)) << c.what << ": " << ctx.error().Text();
  }
}

// Certname and version go into a file name, where a slash would start a subdirectory and an
// underscore would look like a separator. Both are escaped on disk and must arrive upstream as
// they were uploaded.
TEST_F(ForwarderTest, NamesHoldingSlashesAreQueuedEncodedAndForwardedWhole) {
  FakeUpstream up;
  auto mgr = Manager(up.URL(), 0);
  auto fwd = Make(mgr);
  ASSERT_TRUE(fwd);
  // A GCP asset (the asset type follows a "/"), a name that would climb out of the
  // directory, a version with "/" and one with "_": each stays one file in the queue.
  const std::string gcp = "gcp-resoucres-project-p1-compute.googleapis.com/Instance-vm 1";
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact(gcp), {}).has_value());
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact("../etc/x"), {}).has_value());
  auto r = Fact();
  r.Version = "5/6";
  ASSERT_TRUE(fwd->UploadData(Context::Background(), r, {}).has_value());
  ASSERT_TRUE(fwd->UploadData(Context::Background(), Fact("web_01"), {}).has_value());
  const std::string tail = std::string("_fact_5_") + kTime;
  EXPECT_EQ(QueueFiles(), (std::vector<std::string>{"1-..%2Fetc%2Fx" + tail,
                                                     "1-gcp-resoucres-project-p1-compute.googleapis.com%2FInstance-vm 1" + tail,
                                                     std::string("1-node1_fact_5%2F6_") + kTime, "1-web%5F01" + tail}));
  // From the queue directory, "../etc" leads to this path, so its absence shows that the name was
  // not followed as a path.
  EXPECT_FALSE(fs::exists(dir_ / "spool" / "etc"));
  {
    auto w = mgr.Write();
    w->Backends.NTA.QueueWorkers = 2;
  }
  ASSERT_TRUE(fwd->WaitForSuccesses(Context::Background().WithTimeout(5s), 4).has_value());
  EXPECT_TRUE(Eventually([&] { return QueueFiles().empty(); }));
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& req : up.Requests()) got.emplace(req.query.at("certname"), req.query.at("version"));
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{gcp, "5"}, {"../etc/x", "5"}, {"node1", "5/6"},
                                                                  {"web_01", "5"}}));
  EXPECT_EQ(fwd->Failures(), 0u);
}

}  // namespace
}  // namespace nta::backends::nta
