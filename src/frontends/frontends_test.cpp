/*
 * Runs the Kubernetes, GCP and orchestrator frontends, and the cloud fetch job around them,
 * against local test servers. A test shapes the server through its control paths, builds a
 * frontend from a configuration manager, uploads into recording backends, and then compares the
 * documents received with the requests the server saw. Paging, failures and deadlines get the
 * closest attention. The servers are scripts started per fixture, so these tests need an
 * environment that can run them and open loopback sockets.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "error_utils/error_utils.h"
#include "frontends/frontend.h"
#include "frontends/gcp/gcp.h"
#include "frontends/kube/kube.h"
#include "frontends/testing/recording.h"
#include "frontends/zr_orchestrator/zr_orchestrator.h"
#include "jobs/change_detection/testing/memory_kv.h"
#include "jobs/cloudresourcefetching/cloudresourcefetching.h"
#include "platform/log/log.h"
#include "scheduler/scheduler.h"
#include "testing/standin.h"

namespace nta::frontends {
namespace {

namespace fs = std::filesystem;
using configmanager::ConfigManager;
using testing::Control;
using testing::Recorded;
using testing::RecordingBackend;

std::string TempDir() {
  // mkdtemp writes the final name into this string's own buffer, which is why the template itself
  // is returned. The directory is left in place afterwards.
  std::string tmpl = (fs::temp_directory_path() / "nta-frontends-XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

// A manager whose process configuration carries `change`'s frontend settings; they
// reach the empty organization and region.
ConfigManager Manager(const std::function<void(config::FrontendConfig&)>& change) {
  // An in-memory store backs the manager, so nothing outside the process is needed to load a
  // region's configuration.
  auto kv = std::make_shared<jobs::testing::MemoryKV>();
  auto [m, st] = ConfigManager::WithStore(config::BlankConfig(), kv, configmanager::ManagerOptions{});
  EXPECT_TRUE(st);
  // The settings are changed after construction, through the manager's write access, so a later
  // LoadRegionConfig picks them up.
  change(m.Write()->Frontends);
  return m;
}

std::shared_ptr<const config::RegionConfig> Region(const ConfigManager& m) {
  auto cfg = m.LoadRegionConfig(Context::Background(), ID(), ID());
  EXPECT_TRUE(cfg);
  return *cfg;
}

// Text that does not parse is reported together with its content, and a null value is returned.
// Looking up a member of that null gives null again, so the comparisons that follow fail instead
// of ending the process.
json::Value Doc(const backends::DataUploadRequest& r) {
  auto v = json::Parse(r.RawData);
  EXPECT_TRUE(v) << r.RawData;
  return v ? *v : json::Value();
}

// Keeps the order in which the requests arrived. The recorded path includes the query, so a prefix
// without one counts all pages of a listing, and a test can still look at a single page's
// parameters.
std::vector<std::string> Paths(const json::Value& recorded, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& r : recorded) {
    std::string p = r.value("path", "");
    if (p.starts_with(prefix)) out.push_back(p);
  }
  return out;
}

// --- Kubernetes ---------------------------------------------------------------------------

class Kube : public ::testing::Test {
 protected:
  // The server script is given dir_, and both the CA file and the kubeconfig are later read from
  // there. They belong to this one server, so a fixture must not mix them with another's.
  void SetUp() override {
    dir_ = TempDir();
    auto started = api_.Start("kube_api.py", {"--dir", dir_});
    ASSERT_TRUE(started) << started.error().Text();
    url_ = api_.URL("https");
    ca_ = dir_ + "/ca.pem";
  }
  // A failed ASSERT inside a helper returns from the helper only. The test then carries on, though
  // it is already marked as failed.
  void Configure(const json::Value& body) { ASSERT_TRUE(Control(url_ + "/_config", body, ca_)); }
  // The fetcher for the stand-in's kubeconfig with `change` applied to the settings.
  Result<std::shared_ptr<kube::KubeResourceFetcher>> Fetcher(
      const std::function<void(config::KubeFrontendConfig&)>& change, ConfigManager* out = nullptr) {
    // `change` runs after the two defaults, so a test can override them as well; KubeconfigUsers
    // replaces ConfigPath in this way.
    auto m = Manager([&](config::FrontendConfig& f) {
      f.Kube.Enabled = true;
      f.Kube.ConfigPath = dir_ + "/kubeconfig";
      change(f.Kube);
    });
    if (out) *out = m;
    // Passed explicitly, where BuildFrontends leaves the rules to NewFrontend's default. The
    // object lives only until this function returns, so the fetcher must not hold on to the
    // pointer.
    clients::kube::LoadingRules none;
    return kube::NewFrontend(Context::Background(), *Region(m), m, &none);
  }
  json::Value Requests() { return Recorded(url_, ca_); }

  std::string dir_, url_, ca_;
  nta::standins::StandIn api_;
};

// The kind is part of the name, so a pod and a node that are both called web-1 stay apart. An
// empty tag drops its separator too, giving "kube-pod-web-1" and not "kube--pod-web-1".
TEST(KubeNames, ResourceNames) {
  struct Case {
    std::string tag, kind, name, want;
  } cases[] = {
      {"", "pod", "web-1", "kube-pod-web-1"},
      {"prod-a", "pod", "web-1", "kube-prod-a-pod-web-1"},
      {"prod-a", "node", "web-1", "kube-prod-a-node-web-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(kube::GenerateResourceName(c.tag, c.kind, c.name), c.want);
}

TEST(KubeDocument, SortedKeysEscapedNoLineFeed) {
  // The offset changes how the time is written, not the moment: 22:13:20.123 UTC appears as
  // 23:13:20.123+01:00 in the document.
  auto t = time::Time::FromUnixMilli(1700000000123).WithOffset(3600);
  json::Value obj = {{"metadata", {{"name", "a<b>&c"}}}, {"spec", json::Value::object()}};
  EXPECT_EQ(kube::Document("kube-pod-a", t, obj),
            "{\"certname\":\"kube-pod-a\",\"producer_timestamp\":\"2023-11-14T23:13:20.123+01:00\","
            "\"values\":{\"metadata\":{\"name\":\"a\\u003cb\\u003e\\u0026c\"},\"spec\":{}}}");
}

TEST_F(Kube, NodesInPagesOfHundredPodsInOneCallWithTag) {
  // With 100 objects to a page, 250 nodes take three requests (100, 100 and 50), while three pods
  // fit into one.
  Configure({{"nodes", 250}, {"pods", {{"default", 3}}}, {"remaining", false}});
  auto f = Fetcher([](config::KubeFrontendConfig& k) { k.ClusterTag = "prod-a"; });
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ((*f)->Namespace(), "default");  // the context's name stands in for the namespace
  auto b1 = std::make_shared<RecordingBackend>("file");
  auto b2 = std::make_shared<RecordingBackend>("redis");
  auto st = (*f)->UploadAllResources(Context::Background(), ID(), ID(), {b1, b2}, {});
  ASSERT_TRUE(st) << st.error().Text();

  auto pods = Paths(Requests(), "/api/v1/namespaces/default/pods");
  auto nodes = Paths(Requests(), "/api/v1/nodes");
  EXPECT_EQ(pods.size(), 1u);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], "/api/v1/nodes?limit=100");
  // The second request hands back the cursor from the first page; without it the server would
  // begin again at the first node.
  EXPECT_NE(nodes[1].find("&continue="), std::string::npos);

  auto reqs = b1->Requests();
  // 3 pods and 250 nodes make 253 documents, and both backends get them all. Pods are listed
  // first, so index 2 is the last pod, 3 the first node and 252 the last node.
  ASSERT_EQ(reqs.size(), 253u);
  EXPECT_EQ(b2->Requests().size(), 253u);
  EXPECT_EQ(reqs[0].Certname, "kube-prod-a-pod-web-1");
  EXPECT_EQ(reqs[2].Certname, "kube-prod-a-pod-web-3");
  EXPECT_EQ(reqs[3].Certname, "kube-prod-a-node-n1");
  EXPECT_EQ(reqs[252].Certname, "kube-prod-a-node-n250");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.DocType, "fact");
    EXPECT_EQ(r.Version, "v1");
    EXPECT_NE(r.RawData.back(), '\n');
  }
  // One producer time per listing.
  EXPECT_EQ(reqs[0].ProducerTimestamp, reqs[2].ProducerTimestamp);
  // The first and the last node come from different pages, so equal times show that the time is
  // taken once and not per page.
  EXPECT_EQ(reqs[3].ProducerTimestamp, reqs[252].ProducerTimestamp);
  auto doc = Doc(reqs[3]);
  EXPECT_EQ(doc["certname"], "kube-prod-a-node-n1");
  // The time inside the document is the request's own time in milliseconds; the two must not be
  // taken separately.
  EXPECT_EQ(doc["producer_timestamp"], reqs[3].ProducerTimestamp.FormatMillis());
  EXPECT_EQ(doc["values"]["metadata"]["name"], "n1");
  EXPECT_FALSE(doc["values"].contains("kind"));
  // Looks at the raw text because Doc would already have turned the escapes back into plain
  // characters.
  EXPECT_NE(reqs[3].RawData.find("z\\u003c1\\u003e\\u0026"), std::string::npos);
  // Counts backend calls that arrived without a deadline; the context passed in has none, so it
  // has to be added on the way.
  EXPECT_EQ(b1->missing_deadline.load(), 0u);
}

TEST_F(Kube, ContinuesWithoutRemainingCountAndAllNamespaces) {
  Configure({{"nodes", 1}, {"pods", {{"default", 150}, {"kube-system", 60}}}, {"remaining", true}});
  // With neither a context nor a namespace named, the pods of the whole cluster are listed, so the
  // request goes to /api/v1/pods and not to a path below one namespace.
  auto f = Fetcher([](config::KubeFrontendConfig& k) { k.Context = ""; });
  ASSERT_TRUE(f) << f.error().Text();
  auto b = std::make_shared<RecordingBackend>();
  ASSERT_TRUE((*f)->UploadAllResources(Context::Background(), ID(), ID(), {b}, {}));
  EXPECT_EQ(Paths(Requests(), "/api/v1/pods").size(), 3u);  // 100, 100, 10
  // 150 and 60 pods plus one node.
  EXPECT_EQ(b->Requests().size(), 211u);
  EXPECT_EQ(b->Requests().front().Certname, "kube-pod-web-1");
}

TEST_F(Kube, ExpiredContinueFailsAndNodesAreNotListed) {
  // 150 pods need a second page, and the server refuses exactly that request. The first 100
  // documents have been handed on by then, because pages are uploaded as they are read.
  Configure({{"nodes", 5}, {"pods", {{"default", 150}}}, {"compact_after_first_page", "pods"}});
  auto f = Fetcher([](config::KubeFrontendConfig&) {});
  ASSERT_TRUE(f) << f.error().Text();
  auto b = std::make_shared<RecordingBackend>();
  auto st = (*f)->UploadAllResources(Context::Background(), ID(), ID(), {b}, {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("410 (Expired)"), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("kube pods: listing page 2"), std::string::npos) << st.error().Text();
  EXPECT_EQ(b->Requests().size(), 100u);  // the first page stays
  // The pod listing's error ends the whole upload, so the node listing is not even started.
  // Compare the badly paged listings below, after which the nodes are still read.
  EXPECT_TRUE(Paths(Requests(), "/api/v1/nodes").empty());
}

TEST_F(Kube, BackendRefusalIsLoggedAndTheNextBackendStillCalled) {
  Configure({{"nodes", 1}, {"pods", {{"default", 1}}}});
  auto f = Fetcher([](config::KubeFrontendConfig&) {});
  ASSERT_TRUE(f);
  log::Capture cap;
  // The refusing backend stands first in the list; if a refusal stopped the loop, the second one
  // would receive nothing.
  auto bad = std::make_shared<RecordingBackend>("elasticsearch", true);
  auto good = std::make_shared<RecordingBackend>("file");
  // The upload still counts as a success, so the log line is where the refusal shows.
  ASSERT_TRUE((*f)->UploadAllResources(Context::Background(), ID(), ID(), {bad, good}, {}));
  EXPECT_EQ(good->Requests().size(), 2u);
  EXPECT_TRUE(cap.Contains("Error uploading to backend elasticsearch: backend refuses kube-pod-web-1"));
}

// An API server that pages wrongly ends that listing with an error line; what was read
// stays, and the next listing still runs.
TEST_F(Kube, RepeatedContinueTokenOrEmptyPageEndsTheListing) {
  struct Case {
    json::Value config;
    size_t pod_calls, node_calls, documents;
    // The repeated cursor is noticed once page 2 has been read, so 200 of the 250 pods arrive,
    // followed by all 250 nodes. The empty page belongs to the nodes: all pods arrive in three
    // calls, then one node call brings nothing.
    std::string logged;
  } cases[] = {
      {{{"repeat_continue", "pods"}, {"empty_pages", ""}}, 2, 3, 200 + 250,
       "kube pods: page 2 names the cursor of an earlier page again; the listing ends here"},
      {{{"repeat_continue", ""}, {"empty_pages", "nodes"}}, 3, 1, 250,
       "kube nodes: page 1 is empty but names a next page; the listing ends here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // Requests are counted per case, so what the server holds from the case before has to go
    // first.
    ASSERT_TRUE(Control(url_ + "/_reset", json::Value::object(), ca_));
    json::Value config = c.config;
    config["nodes"] = 250;
    config["pods"] = {{"default", 250}};
    Configure(config);
    auto f = Fetcher([](config::KubeFrontendConfig&) {});
    ASSERT_TRUE(f) << f.error().Text();
    log::Capture cap;
    auto b = std::make_shared<RecordingBackend>("file", false, false);
    auto st = (*f)->UploadAllResources(Context::Background(), ID(), ID(), {b}, {});
    // A listing cut short like this is no error to the caller, unlike the expired cursor above,
    // which fails the upload.
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Paths(Requests(), "/api/v1/namespaces/default/pods").size(), c.pod_calls);
    EXPECT_EQ(Paths(Requests(), "/api/v1/nodes").size(), c.node_calls);
    EXPECT_EQ(b->calls.load(), c.documents);
    EXPECT_TRUE(cap.Contains(c.logged));
  }
}

TEST_F(Kube, KubeconfigUsers) {
  Configure({{"nodes", 1}, {"pods", {{"default", 1}}}});
  struct Case {
    // A row gives either an error text or the kind of credentials the server should have seen; the
    // other column stays empty.
    std::string context, file, want_error, want_auth;
  } cases[] = {
      {"certs", "kubeconfig", "", "cert"},
      {"inline", "kubeconfig", "", "cert"},
      {"default", "kubeconfig", "", "bearer"},
      {"forbidden", "kubeconfig", "status 403 (Forbidden)", ""},
      {"nowhere", "kubeconfig", "context was not found for specified context: nowhere", ""},
      {"default", "kubeconfig-plugin", "kubeconfig user bearer uses a credential plugin, which is not supported", ""},
      {"default", "missing", "cannot read kubeconfig", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context + " " + c.file);
    ASSERT_TRUE(Control(url_ + "/_reset", json::Value::object(), ca_));
    auto f = Fetcher([&](config::KubeFrontendConfig& k) {
      k.Context = c.context;
      // Without this the context's name would stand in for the namespace, and "certs" or "inline"
      // would ask for pods where the server has none.
      k.Namespace = "default";
      k.ConfigPath = dir_ + "/" + c.file;
    });
    // Some rows may fail while the frontend is built and others during the upload. Both are folded
    // into one status, so the table does not have to say which.
    Status st = f ? (*f)->UploadAllResources(Context::Background(), ID(), ID(),
                                            {std::make_shared<RecordingBackend>()}, {})
                  : Status(std::unexpected(f.error()));
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      auto reqs = Requests();
      ASSERT_FALSE(reqs.empty());
      // The first request is enough here: what is being checked is how the chosen user signs in,
      // not the listing.
      EXPECT_EQ(reqs[0]["auth"], c.want_auth);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.want_error), std::string::npos) << st.error().Text();
    }
  }
}

TEST(KubeConfig, LoadingRules) {
  std::string dir = TempDir();
  // Both files define a cluster "c", with different servers, and a context of their own. That
  // makes it visible which file wins for a name found in both.
  std::ofstream(dir + "/a") << "clusters: [{name: c, cluster: {server: 'https://a:1/'}}]\n"
                               "contexts: [{name: x, context: {cluster: c}}]\ncurrent-context: x\n";
  std::ofstream(dir + "/b") << "clusters: [{name: c, cluster: {server: 'https://b:2'}}]\n"
                               "contexts: [{name: y, context: {cluster: c}}]\ncurrent-context: y\n";
  fs::create_directories(dir + "/home/.kube");
  std::ofstream(dir + "/home/.kube/config") << "clusters: [{name: h, cluster: {server: 'https://h:3'}}]\n"
                                               "contexts: [{name: z, context: {cluster: h}}]\n";
  fs::create_directories(dir + "/sa");
  clients::kube::LoadingRules r;
  // The KUBECONFIG list: missing files skipped, the first file's names and current context win.
  r.kubeconfig_env = dir + "/none:" + dir + "/a:" + dir + "/b";
  // An empty context name means the current context, which is "x" because the first existing file
  // sets it.
  auto cfg = clients::kube::ResolveConfig(r, "");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The slash at the end of the configured server is dropped, so that API paths can be appended
  // directly.
  EXPECT_EQ(cfg->server, "https://a:1");
  EXPECT_EQ(cfg->context, "x");
  cfg = clients::kube::ResolveConfig(r, "y");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->server, "https://a:1");  // cluster "c" of the first file
  // No KUBECONFIG: the home directory's file.
  r.kubeconfig_env.clear();
  r.home = dir + "/home";
  // The context is named outright because the file in the home directory sets no current one.
  cfg = clients::kube::ResolveConfig(r, "z");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->server, "https://h:3");
  // Nothing on disk: in cluster, or a clear error outside one.
  r.home = dir + "/nohome";
  // No file is found and no service host is set, so nothing is left to build a configuration from.
  EXPECT_FALSE(clients::kube::ResolveConfig(r, "default"));
  r.service_host = "fd00::1";
  r.service_port = "443";
  r.service_account_dir = dir + "/sa";
  cfg = clients::kube::ResolveConfig(r, "default");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // An IPv6 address goes into brackets, since its colons could not be told from the one before the
  // port otherwise.
  EXPECT_EQ(cfg->server, "https://[fd00::1]:443");
  // Resolving only names the token file and does not look for it; the directory is empty, so the
  // failure comes when the client is made.
  EXPECT_EQ(cfg->token_file, dir + "/sa/token");
  EXPECT_FALSE(clients::kube::Client::New(*cfg));  // no token file there
}

// A peer that accepts connections and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // accept is not called anywhere: the kernel completes connections from the backlog by itself,
    // so a client connects, sends its request and then waits for an answer in vain.
    listen(fd_, 16);
    socklen_t len = sizeof a;
    // Reads back the port the kernel chose, which URL() needs.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PeerDeadlines, AHungPeerEndsTheCall) {
  SilentPeer peer;
  auto started = std::chrono::steady_clock::now();
  clients::kube::ClientConfig kc;
  kc.server = peer.URL();
  // 300 ms is the client's own limit. The context given to List has no deadline, so nothing else
  // could end the call.
  auto kube = clients::kube::Client::New(kc, std::chrono::milliseconds(300));
  ASSERT_TRUE(kube);
  EXPECT_FALSE((*kube)->List(Context::Background(), clients::kube::NodesPath(), 100, ""));
  // Far more than 300 ms, so that a busy machine does not fail the test, yet short enough to
  // notice a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// An unescaped slash would add a path segment and address a different resource.
TEST(KubeClient, EscapesTheNamespace) { EXPECT_EQ(clients::kube::PodsPath("a/b c"), "/api/v1/namespaces/a%2Fb%20c/pods"); }

// --- GCP ------------------------------------------------------------------------------------

TEST(GCPValues, GenericFormOfTheSearchResult) {
  // Members are given out of order and in camel case, some of them empty and one unknown, to show
  // how the conversion renames, orders and drops them.
  auto r = json::Parse(R"({"displayName":"vm","assetType":"t","name":"n","folders":[],"labels":{"b":"2","a":"1"},
    "createTime":"1970-01-01T00:00:10Z","updateTime":"1970-01-01T00:00:00.5Z","description":"",
    "additionalAttributes":{"s":"x","n":2,"b":true,"z":null,"l":["a"],"o":{}},
    "versionedResources":[{"version":"v1","resource":{"k":"v"}}],
    "relationships":{"R":{"relatedResources":[{"assetType":"a","fullResourceName":"f"}]}},
    "unknownMember":1})");
  ASSERT_TRUE(r);
  auto values = gcp::ResultValues(*r);
  ASSERT_TRUE(values) << values.error().Text();
  // Zero halves of a time are left out: ten seconds after the epoch is {"seconds":10}, and half a
  // second is {"nanos":500000000}. The empty folders and description vanish, and so does the
  // unknown member, but the attribute "o", an empty object, is kept as an empty struct value.
  EXPECT_EQ(json::Encode(*values),
            R"({"name":"n","asset_type":"t","display_name":"vm","labels":{"a":"1","b":"2"},)"
            R"("create_time":{"seconds":10},"update_time":{"nanos":500000000},)"
            R"("additional_attributes":{"fields":{"b":{"Kind":{"BoolValue":true}},)"
            R"("l":{"Kind":{"ListValue":{"values":[{"Kind":{"StringValue":"a"}}]}}},"n":{"Kind":{"NumberValue":2}},)"
            R"("o":{"Kind":{"StructValue":{}}},"s":{"Kind":{"StringValue":"x"}},"z":{"Kind":{"NullValue":0}}}},)"
            R"("versioned_resources":[{"version":"v1","resource":{"fields":{"k":{"Kind":{"StringValue":"v"}}}}}],)"
            R"("relationships":{"R":{"related_resources":[{"asset_type":"a","full_resource_name":"f"}]}}})");
  // A member of the wrong type makes the result unwritable.
  EXPECT_EQ(gcp::Document("c", time::Time(), json::Value{{"createTime", "yesterday"}}), "");
}

TEST(GCPValues, MembersTheMessageCannotHoldNameThemselves) {
  struct Case {
    const char* result;
    const char* want;
  };
  const Case cases[] = {
      {R"([1])", "the search result is not an object"},
      {R"({"name":1})", "name is not a text"},
      {R"({"folders":"f"})", "folders is not a list"},
      {R"({"networkTags":["a",2]})", "networkTags holds a value that is not a text"},
      {R"({"labels":[]})", "labels is not an object"},
      {R"({"labels":{"k":1}})", "label k is not a text"},
      {R"({"createTime":5})", "createTime is not a time"},
      {R"({"additionalAttributes":"x"})", "additionalAttributes is not an object"},
      {R"({"versionedResources":{}})", "versionedResources is not a list"},
      {R"({"versionedResources":[{"resource":[]}]})", "resource is not an object"},
      {R"({"attachedResources":[{"versionedResources":[1]}]})",
       "attachedResources.versionedResources holds a value that is not an object"},
      {R"({"attachedResources":[1]})", "attachedResources holds a value that is not an object"},
      {R"({"relationships":{"R":{"relatedResources":{}}}})", "relationship R has no list of resources"},
      {R"({"relationships":{"R":{"relatedResources":[{"fullResourceName":false}]}}})",
       "fullResourceName is not a text"},
      // A failure after members already converted still fails the whole result.
      {R"({"name":"n","parentAssetType":[]})", "parentAssetType is not a text"},
  };
  // Each row is checked twice: ResultValues names the member at fault, while Document, which has
  // no error to return, answers the same input with an empty text.
  for (const auto& c : cases) {
    auto r = json::Parse(c.result);
    ASSERT_TRUE(r) << c.result;
    auto values = gcp::ResultValues(*r);
    ASSERT_FALSE(values) << c.result;
    EXPECT_EQ(values.error().Text(), c.want);
    EXPECT_EQ(gcp::Document("c", time::Time(), *r), "") << c.result;
  }
  auto bad_time = gcp::ResultValues(json::Value{{"createTime", "yesterday"}});
  ASSERT_FALSE(bad_time);
  // Only the beginning is compared; what follows the colon is the detail of the parse failure.
  EXPECT_TRUE(bad_time.error().Text().starts_with("createTime is not an RFC 3339 time: ")) << bad_time.error().Text();
}

TEST(GCPKeyFile, FirstVisibleEntry) {
  std::string dir = TempDir();
  // Three different answers without a usable key: an empty directory gives an empty text, one with
  // only hidden entries gives the directory's own path, and a missing one is an error.
  EXPECT_EQ(*gcp::KeyFileOf(dir), "");
  std::ofstream(dir + "/.hidden") << "x";
  EXPECT_EQ(*gcp::KeyFileOf(dir), dir);
  std::ofstream(dir + "/b.json") << "x";
  std::ofstream(dir + "/a.json") << "x";
  // b.json was written first, so it is the order of names and not of creation that decides.
  EXPECT_EQ(*gcp::KeyFileOf(dir), dir + "/a.json");
  EXPECT_FALSE(gcp::KeyFileOf(dir + "/missing"));
}

class GCP : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    auto started = api_.Start("gcp_assets.py", {"--dir", dir_});
    ASSERT_TRUE(started) << started.error().Text();
    url_ = api_.URL();
  }
  // Has the same name as the free function and hides it inside the fixture, hence the qualified
  // call. With `kube` set, kube_config_ must already be filled in, because its value is copied
  // during this call.
  ConfigManager Manager(std::string project = "p1", bool kube = false) {
    return frontends::Manager([&](config::FrontendConfig& f) {
      f.GCP.Enabled = true;
      f.GCP.Project = project;
      f.GCP.Endpoint = url_;
      if (kube) {
        f.Kube.Enabled = true;
        f.Kube.ConfigPath = kube_config_;
      }
    });
  }
  FrontendOptions Options() const { return {.gcp_key_dir = dir_ + "/keys"}; }

  std::string dir_, url_, kube_config_;
  nta::standins::StandIn api_;
};

TEST_F(GCP, EveryResultOfEveryPageWithOneProducerTime) {
  auto m = Manager();
  auto f = gcp::NewFrontend(Context::Background(), *Region(m), m, Options());
  ASSERT_TRUE(f) << f.error().Text();
  auto b = std::make_shared<RecordingBackend>();
  auto st = (*f)->UploadAllResources(Context::Background(), ID(), ID(), {b}, {});
  ASSERT_TRUE(st) << st.error().Text();
  auto searches = Paths(Recorded(url_), "/v1/projects/p1:searchAllResources");
  // The five results come in three pages of two, two and one, which the paging test further down
  // counts on as well.
  EXPECT_EQ(searches.size(), 3u);
  EXPECT_EQ(Paths(Recorded(url_), "/token").size(), 1u);  // the token is cached
  auto reqs = b->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The certname joins the project, the asset type and the display name. The space in "vm 1" is
  // kept as it is.
  EXPECT_EQ(reqs[0].Certname, "gcp-resoucres-project-p1-compute.googleapis.com/Instance-vm 1");
  EXPECT_EQ(reqs[0].DocType, "fact");
  EXPECT_EQ(reqs[0].Version, "5");
  // Results of different pages share one time, so a whole run can be recognised as one snapshot.
  for (const auto& r : reqs) EXPECT_EQ(r.ProducerTimestamp, reqs[0].ProducerTimestamp);
  // GCP documents end in a line feed, whereas the Kubernetes documents do not.
  EXPECT_EQ(reqs[0].RawData.back(), '\n');
  EXPECT_TRUE(reqs[0].RawData.starts_with("{\"certname\":\"gcp-resoucres-project-p1-compute.googleapis.com/"
                                          "Instance-vm 1\",\"producer_timestamp\":\""));
  auto doc = Doc(reqs[0]);
  EXPECT_EQ(doc["producer_timestamp"], reqs[0].ProducerTimestamp.FormatMillis());
  // These seconds are 2024-03-04 05:06:07 UTC, and the nanoseconds add a quarter of a second.
  EXPECT_EQ(doc["values"]["create_time"], (json::Value{{"seconds", 1709528767}, {"nanos", 250000000}}));
  EXPECT_EQ(doc["values"]["additional_attributes"]["fields"]["id"]["Kind"]["StringValue"], "70");
  EXPECT_EQ(doc["values"]["network_tags"], json::Value::array({"web"}));
  EXPECT_FALSE(Doc(reqs[1])["values"].contains("description"));  // empty fields are left out
  EXPECT_FALSE(Doc(reqs[1])["values"].contains("labels"));
  EXPECT_NE(reqs[2].RawData.find("b\\u003c1\\u003e\\u0026"), std::string::npos);
}

TEST_F(GCP, SearchFailuresAreReturned) {
  struct Case {
    std::string project, want;
  } cases[] = {
      {"", "status 400 INVALID_ARGUMENT"},
      {"nope", "status 403 PERMISSION_DENIED"},
  };
  for (const auto& c : cases) {
    auto m = Manager(c.project);
    auto f = gcp::NewFrontend(Context::Background(), *Region(m), m, Options());
    // Building succeeds even with an empty or unknown project; it is the search that reports the
    // problem.
    ASSERT_TRUE(f);
    auto st = (*f)->UploadAllResources(Context::Background(), ID(), ID(), {std::make_shared<RecordingBackend>()}, {});
    ASSERT_FALSE(st) << c.project;
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
  }
}

TEST_F(GCP, RepeatedTokenEmptyPageAndPageBoundEndTheSearch) {
  auto m = Manager();
  auto key = gcp::KeyFileOf(dir_ + "/keys");
  ASSERT_TRUE(key);
  // The client is made directly, not through the frontend, so that the test can give the iterator
  // its page limit.
  auto client = clients::assets::Client::New(Context::Background(), {.endpoint = url_, .credentials_file = *key});
  ASSERT_TRUE(client) << client.error().Text();
  struct Case {
    json::Value config;
    int max_pages;
    int searches;
    size_t results;
    std::string stopped;
  } cases[] = {
      {{{"repeat_token", true}, {"empty_pages", false}}, 100, 2, 4, "page 2 names the cursor of an earlier page again"},
      {{{"repeat_token", false}, {"empty_pages", true}}, 100, 1, 0, "page 1 is empty but names a next page"},
      {{{"repeat_token", false}, {"empty_pages", false}}, 2, 2, 4, "2 pages read, the most one listing may take"},
      {{{"repeat_token", false}, {"empty_pages", false}}, 3, 3, 5, ""},  // the last page ends it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopped);
    ASSERT_TRUE(Control(url_ + "/_config", c.config));
    log::Capture cap;
    clients::assets::SearchIterator it(*client, "projects/p1", c.max_pages);
    size_t results = 0;
    // The bound keeps an iterator that does not end from hanging the test; the count of results
    // would then be wrong and show it.
    for (int guard = 0; guard < 100; ++guard) {
      auto next = it.Next(Context::Background());
      ASSERT_TRUE(next) << next.error().Text();
      // The end looks the same whether the search was complete or cut short; Stopped() tells the
      // two apart.
      if (!*next) break;
      ++results;
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(it.Pages(), c.searches);
    EXPECT_EQ(it.Stopped(), c.stopped);
    if (!c.stopped.empty()) { EXPECT_TRUE(cap.Contains("asset search in projects/p1: " + c.stopped)); }
  }
}

TEST_F(GCP, HiddenOnlyKeyDirectoryFailsTheClient) {
  std::string keys = TempDir();
  // With only a hidden entry, KeyFileOf returns the directory itself, and reading that as a key
  // file is the error expected below.
  std::ofstream(keys + "/.k") << "{}";
  auto m = Manager();
  auto f = gcp::NewFrontend(Context::Background(), *Region(m), m, {.gcp_key_dir = keys});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Text().starts_with("Failed to create asset client: read " + keys + ": is a directory"))
      << f.error().Text();
}

// --- the cloud fetch ----------------------------------------------------------------------

TEST_F(GCP, CloudFetchGoesOnAfterAFailingFrontend) {
  nta::standins::StandIn kube_api;
  std::string kdir = TempDir();
  auto kube_started = kube_api.Start("kube_api.py", {"--dir", kdir});
  ASSERT_TRUE(kube_started) << kube_started.error().Text();
  // Has to be set before Manager runs, which copies it into the settings.
  kube_config_ = kdir + "/kubeconfig";
  // The first page is delivered and the next request refused, so the failure comes after documents
  // have already gone out.
  ASSERT_TRUE(Control(url_ + "/_config", {{"fail_after_page", 1}}));
  auto m = Manager("p1", true);
  log::Capture cap;
  auto b = std::make_shared<RecordingBackend>();
  int built = 0;
  jobs::cloudresourcefetching::Deps deps{[&]() -> Result<backends::BackendList> {
                                           ++built;
                                           return backends::BackendList{b};
                                         },
                                         Options()};
  auto st = jobs::cloudresourcefetching::CloudResourceFetchingJob(m, ID(), ID(), deps);
  // A frontend whose upload fails is logged and passed over; the job as a whole still succeeds.
  ASSERT_TRUE(st) << st.error().Text();
  // One backend list serves both frontends.
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(cap.Contains("Failed to upload data from frontend GCP: asset search in projects/p1: status 403 "
                           "PERMISSION_DENIED: Permission lost after page 1"));
  auto reqs = b->Requests();
  ASSERT_EQ(reqs.size(), 2u + 3u + 3u);  // GCP's first page, then 3 pods and 3 nodes
  EXPECT_EQ(reqs[2].Certname, "kube-pod-web-1");
}

// A search that never answers is cut at its request's own time-out, so the trigger's
// busy flag is released; the Kubernetes frontend still runs after it.
TEST_F(GCP, CloudFetchBoundsEachRequest) {
  SilentPeer peer;
  nta::standins::StandIn kube_api;
  std::string kdir = TempDir();
  auto kube_started = kube_api.Start("kube_api.py", {"--dir", kdir});
  ASSERT_TRUE(kube_started) << kube_started.error().Text();
  kube_config_ = kdir + "/kubeconfig";
  // Calls the free function, because the fixture's Manager would point the search at the working
  // server.
  auto m = frontends::Manager([&](config::FrontendConfig& f) {
    f.GCP.Enabled = true;
    f.GCP.Project = "p1";
    f.GCP.Endpoint = peer.URL();  // the token comes from the stand-in, the search hangs
    f.Kube.Enabled = true;
    f.Kube.ConfigPath = kube_config_;
  });
  log::Capture cap;
  auto b = std::make_shared<RecordingBackend>();
  FrontendOptions options = Options();
  // Shortened from the default of 60 seconds. The limit of 20 seconds below lies between the two,
  // so the test fails if the option does not reach the requests.
  options.gcp_request_timeout = std::chrono::seconds(2);
  jobs::cloudresourcefetching::Deps deps{[&]() -> Result<backends::BackendList> { return backends::BackendList{b}; },
                                         options};
  auto started = std::chrono::steady_clock::now();
  auto st = jobs::cloudresourcefetching::CloudResourceFetchingJob(m, ID(), ID(), deps);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(cap.Contains("Failed to upload data from frontend GCP: asset search in projects/p1: ")) << took.count();
  EXPECT_EQ(b->Requests().size(), 6u);  // 3 pods and 3 nodes
}

// The fetch as a whole has no deadline: a slow listing of 80 pages is read to its end,
// and a document of the last page gets the whole 60 seconds for its backend call, as
// one of the first page does.
TEST_F(GCP, CloudFetchReadsASlowListingToItsEnd) {
  json::Value results = json::Value::array();
  for (int i = 0; i < 80; ++i)
    results.push_back({{"name", fmt::format("//compute.googleapis.com/projects/p1/x/{}", i)},
                       {"assetType", "compute.googleapis.com/Instance"},
                       {"project", "projects/123"},
                       {"displayName", fmt::format("vm {}", i)}});
  // A page size of 1 turns 80 results into 80 requests, each with a delay, so that the run takes
  // noticeable time.
  ASSERT_TRUE(Control(url_ + "/_config", {{"projects", {{"p1", results}}}, {"page_size", 1}, {"page_delay", 0.05}}));
  auto m = Manager();
  log::Capture cap;
  auto b = std::make_shared<RecordingBackend>();
  jobs::cloudresourcefetching::Deps deps{[&]() -> Result<backends::BackendList> { return backends::BackendList{b}; },
                                         Options()};
  auto started = std::chrono::steady_clock::now();
  auto st = jobs::cloudresourcefetching::CloudResourceFetchingJob(m, ID(), ID(), deps);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(st) << st.error().Text();
  // On failure the whole captured log is printed, since the reason for a cut listing stands there.
  EXPECT_FALSE(cap.Contains("Failed to upload data from frontend GCP")) << fmt::format("{}", fmt::join(cap.Lines(), "\n"));
  EXPECT_EQ(Paths(Recorded(url_), "/v1/projects/p1:searchAllResources").size(), 80u);
  auto reqs = b->Requests();
  ASSERT_EQ(reqs.size(), 80u);
  EXPECT_EQ(reqs.back().Certname, "gcp-resoucres-project-p1-compute.googleapis.com/Instance-vm 79");
  EXPECT_EQ(b->missing_deadline.load(), 0u);
  // Looks at the smallest time left over all backend calls. A deadline shared by the run would
  // have shrunk with each page; with one per call, at least 59 of the 60 seconds remain even at
  // the end.
  EXPECT_GE(b->least_time_left_ms.load(), 59000) << "the run took " << took.count() << " ms";
}

TEST_F(GCP, CloudFetchFailsWhenAFrontendCannotBeBuilt) {
  kube_config_ = dir_ + "/no-kubeconfig";  // would fail too, were it built
  auto m = Manager("p1", true);
  int built = 0;
  jobs::cloudresourcefetching::Deps deps{[&]() -> Result<backends::BackendList> {
                                           ++built;
                                           return backends::BackendList{};
                                         },
                                         {.gcp_key_dir = dir_ + "/missing"}};
  std::string home = dir_ + "/home";
  // Google's default credentials look at this variable first. Pointing it at a file that does not
  // exist keeps an account set up on the machine from letting the client be built after all.
  setenv("GOOGLE_APPLICATION_CREDENTIALS", (dir_ + "/none.json").c_str(), 1);
  auto st = jobs::cloudresourcefetching::CloudResourceFetchingJob(m, ID(), ID(), deps);
  // Cleared before the first ASSERT, which would return from the test and leave the variable set
  // for the tests after it.
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(
      "Failed to generate frontends list: Could not create frontend for GCP: Failed to create asset client: "))
      << st.error().Text();
  // Frontends are built before backends, so a failure there means that no backend is built. The
  // message names GCP because it comes first, ahead of the equally broken Kubernetes settings.
  EXPECT_EQ(built, 0);
}

TEST(CloudFetch, NothingSwitchedOn) {
  auto m = Manager([](config::FrontendConfig&) {});
  auto list = BuildFrontends(m, ID(), ID());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  int built = 0;
  jobs::cloudresourcefetching::Deps deps{[&]() -> Result<backends::BackendList> {
    ++built;
    return backends::BackendList{};
  }};
  EXPECT_TRUE(jobs::cloudresourcefetching::CloudResourceFetchingJob(m, ID(), ID(), deps));
  // The backend list is built even when there is no frontend to use it.
  EXPECT_EQ(built, 1);
}

TEST(CloudFetch, FrontendSettingsReachOnlyTheStartUpScopes) {
  auto m = Manager([](config::FrontendConfig& f) {
    f.Kube.Enabled = true;
    f.Kube.ClusterTag = "t";
  });
  // Naming a forced organization and region makes that pair a second scope to receive the frontend
  // settings, beside the empty one.
  m.Write()->Admin.ForcedOrg = ID("org_F");
  m.Write()->Admin.ForcedRegion = ID("7c1e2ae0-1a43-4b7e-9c3e-2f6f3b1b0c11");
  auto at = [&](const char* org, const char* region) {
    auto cfg = m.LoadRegionConfig(Context::Background(), ID(org), ID(region));
    EXPECT_TRUE(cfg);
    return (*cfg)->Frontends.Kube.ClusterTag;
  };
  EXPECT_EQ(at("", ""), "t");
  EXPECT_EQ(at("org_F", "7c1e2ae0-1a43-4b7e-9c3e-2f6f3b1b0c11"), "t");
  // Another organization sees the empty default and not the process's own tag.
  EXPECT_EQ(at("org_O", "0a1e2ae0-1a43-4b7e-9c3e-2f6f3b1b0c11"), "");
  // Declared defaults of the process configuration.
  auto blank = config::BlankConfig();
  // This default is why the Kubernetes tests that set no context end up in the "default"
  // namespace.
  EXPECT_EQ(blank.Frontends.Kube.Context, "default");
  EXPECT_EQ(blank.Frontends.Kube.Schedule, "*/30 * * * *");
  // The token is masked wherever the configuration is shown.
  blank.Frontends.ZROrchastrator.Token = "ot";
  EXPECT_EQ(config::CopyWithoutSecrets(blank).Frontends.ZROrchastrator.Token, "****");
  // Environment names of the section (no bare names: "TOKEN" alone must not set it).
  std::set<std::string> names;
  for (const auto& n : config::record::EnvNames(config::Config::Describe(), "NTA")) {
    if (n.path.starts_with("frontends.")) {
      names.insert(n.full);
      EXPECT_EQ(n.bare, "") << n.full;
    }
  }
  for (const char* want : {"NTA_FRONTENDS_KUBE_CONFIG_PATH", "NTA_FRONTENDS_ZR_ORCHESTRATOR_TOKEN",
                           "NTA_FRONTENDS_ZR_ORCHESTRATOR_BASE_URL", "NTA_FRONTENDS_GCP_ENDPOINT"})
    EXPECT_TRUE(names.contains(want)) << want;
}

// --- orchestrator ---------------------------------------------------------------------------

class Orchestrator : public ::testing::Test {
 protected:
  // Called by the tests themselves and not from SetUp, because the TLS test starts the same server
  // with other arguments.
  void Start(const std::string& token = "ot") {
    dir_ = TempDir();
    auto started = api_.Start("orchestrator.py", {"--token", token});
    ASSERT_TRUE(started) << started.error().Text();
    url_ = api_.URL();
  }
  ConfigManager Manager(const std::string& token, const std::string& ca = "") {
    return frontends::Manager([&](config::FrontendConfig& f) {
      f.ZROrchastrator.Enabled = true;
      f.ZROrchastrator.BaseURL = url_;
      f.ZROrchastrator.Token = token;
      f.ZROrchastrator.CAFile = ca;
    });
  }
  // Errors from building the frontend and from the upload come back through the same status, so a
  // caller sees the first one that occurs.
  Status Run(const ConfigManager& m, const backends::BackendList& list) {
    auto f = zr_orchestrator::NewFrontend(Context::Background(), *Region(m), m);
    NTA_TRY(f);
    return (*f)->UploadAllResources(Context::Background(), ID(), ID(), list, {});
  }
  std::string dir_, url_;
  nta::standins::StandIn api_;
};

TEST_F(Orchestrator, JobsAndPlanJobsAsEvents) {
  Start();
  auto b = std::make_shared<RecordingBackend>();
  auto st = Run(Manager("ot"), {b});
  ASSERT_TRUE(st) << st.error().Text();
  auto recorded = Recorded(url_);
  // One request for the jobs and one for the plan jobs. They give two documents and one document,
  // in that order, which makes the three uploads below.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["token"], "ot");
  auto reqs = b->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Certname, "zr_orchestrator_jobs");
  EXPECT_EQ(reqs[2].Certname, "zr_orchestrator_plan_jobs");
  EXPECT_EQ(reqs[0].DocType, "events");
  EXPECT_EQ(reqs[0].Version, "v1");
  // The time comes from the job's own data, offset included, and not from the clock at the moment
  // of the upload.
  EXPECT_EQ(reqs[0].ProducerTimestamp.FormatTrimmed(), "2024-05-01T10:00:00.123+02:00");
  auto doc = Doc(reqs[2]);
  EXPECT_EQ(doc["certname"], "zr_orchestrator_jobs");
  EXPECT_EQ(doc["producer_timestamp"], "2024-05-01T10:00:00.123+02:00");
  auto v = Doc(reqs[0])["values"];
  EXPECT_EQ(v["finished_timestamp"], "2024-05-01T10:01:00Z");
  EXPECT_EQ(v["timestamp"], "2024-05-01T10:00:05.5+02:00");
  EXPECT_EQ(v["owner"]["login"], "admin");
  // Counting the members reveals a field that was added or lost, which the single checks around it
  // would miss.
  EXPECT_EQ(v.size(), 18u);
  auto second = Doc(reqs[1])["values"];
  // Members without a value stay in the document, as null or, for the description, as an empty
  // text, so the shape is the same for both jobs.
  EXPECT_TRUE(second["timestamp"].is_null());
  EXPECT_TRUE(second["options"].is_null());
  EXPECT_EQ(second["description"], "");
  EXPECT_NE(reqs[0].RawData.find("a \\u003cb\\u003e \\u0026 c"), std::string::npos);
}

TEST_F(Orchestrator, RefusedTokenStopsBeforePlanJobs) {
  Start();
  auto b = std::make_shared<RecordingBackend>();
  auto st = Run(Manager(""), {b});
  ASSERT_FALSE(st);
  // The refusal arrives as an HTTP error with a status and a short detail; the server's own
  // explanation is kept as the wrapped cause and checked separately.
  auto http_err = error_utils::IsHttpError(st.error());
  ASSERT_TRUE(http_err);
  EXPECT_EQ(http_err->Code(), 401);
  EXPECT_EQ(http_err->Detail(), "Not authorized");
  ASSERT_TRUE(http_err->Unwrap());
  EXPECT_EQ(http_err->Unwrap()->Text(), "authentication required: bad X-Authentication token");
  auto recorded = Recorded(url_);
  // Only the jobs were asked for; the refusal ended the run before the second request.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["token"], "");  // an empty token still sends the header
  EXPECT_TRUE(b->Requests().empty());
}

TEST_F(Orchestrator, FirstBackendFailureEndsTheUpload) {
  Start();
  auto bad = std::make_shared<RecordingBackend>("elasticsearch", true);
  auto next = std::make_shared<RecordingBackend>("file");
  auto st = Run(Manager("ot"), {bad, next});
  ASSERT_FALSE(st);
  // The backend's error comes back unchanged. This is stricter than the Kubernetes upload, which
  // logs a refusal and carries on.
  EXPECT_EQ(st.error().Text(), "backend refuses zr_orchestrator_jobs");
  EXPECT_EQ(bad->calls.load(), 1u);
  // Neither the next backend nor the second job is tried, and the plan jobs are not fetched.
  EXPECT_EQ(next->calls.load(), 0u);
  EXPECT_EQ(Recorded(url_).size(), 1u);
}

TEST_F(Orchestrator, TrustsItsCAFileOnly) {
  dir_ = TempDir();
  std::string tls = dir_ + "/tls";
  auto started = api_.Start("orchestrator.py", {"--tls", tls});
  ASSERT_TRUE(started) << started.error().Text();
  url_ = api_.URL("https");
  auto b = std::make_shared<RecordingBackend>();
  // The server's certificate is signed by a CA written at its start, so the connection depends on
  // the CA file given here.
  auto st = Run(Manager("ot", tls + "/ca.pem"), {b});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(b->Requests().size(), 3u);
  // The system roots do not know the stand-in's CA.
  EXPECT_FALSE(Run(Manager("ot"), {b}));
  // Still the three documents of the first run: the failed connection added none.
  EXPECT_EQ(b->Requests().size(), 3u);
}

TEST_F(Orchestrator, SchedulerJobReportsAnEmptyCAFile) {
  Start();
  std::string ca = dir_ + "/empty.pem";
  // The file exists and can be read, so it is the missing certificate and not a missing file that
  // has to be reported.
  std::ofstream(ca) << "no certificates here\n";
  auto m = Manager("ot", ca);
  // Set before the job list is built, where the frontend's job is then looked up under its fixed
  // ID.
  m.Write()->Frontends.ZROrchastrator.Schedule = "@hourly";
  scheduler::JobEnv env;
  env.manager = m;
  env.build_backends = [] { return Result<backends::BackendList>(backends::BackendList{}); };
  auto list = scheduler::BuildJobList(Context::Background(), ID(), ID(), env, scheduler::DefaultJobTable());
  // The list is built without complaint although the CA file is useless; the frontend is only made
  // when the job's action runs.
  ASSERT_TRUE(list);
  auto it = list->find(scheduler::FixedJobID(scheduler::kZROrchFrontendName));
  ASSERT_NE(it, list->end());
  // Runs the action directly instead of waiting for its schedule.
  auto st = it->second->GetAction()(Context::Background(), env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Could not create frontend for ZR Orch Job: Invalid PEM file used for x509");
}

}  // namespace
}  // namespace nta::frontends
