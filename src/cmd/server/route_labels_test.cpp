// What the request metrics record for each kind of route, through the listeners' own
// mounting and a real server: the route, the request and its answer, and the series
// (code, type) it adds to, or none.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "admin/admin.h"
#include "admin/usage_meter.h"
#include "auth/basic_auth.h"
#include "auth/lib.h"
#include "auth/zr_proxy.h"
#include "cmd/server/listeners.h"
#include "graphql/endpoint.h"
#include "kv/noop.h"
#include "orgapi/handler.h"
#include "platform/http/server.h"
#include "platform/http/testing/loopback.h"
#include "platform/metrics/metrics.h"
#include "requestvalues/requestvalues.h"
#include "upload/upload.h"
#include "utils/gzip.h"

namespace nta::cmd::server {
namespace {

const std::string kRegion = "11111111-2222-4333-8444-555555555555";
// The stub's controller accepts this pair, and the authorization headers further down are built
// from it.
const std::string kUser = "u", kPassword = "p";

// Sends the bytes on a connection of its own and returns the first answer (head and body).
std::string Exchange(uint16_t port, const std::string& bytes) {
  int fd = http::testing::ConnectLoopback(port, std::chrono::seconds(5));
  // Comes back as text, so the status-line check in Check fails and shows the reason.
  if (fd < 0) return "connect failed";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[16384];
  while (true) {
    // Reads until the head and the announced body are complete, since the server may keep the
    // connection open. With the blank line at offset 100 and a length of 16, it waits for 100 + 4
    // + 16 = 120 bytes.
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = in.find("Content-Length: ");
      // Looks for the length only inside the head; a match in the body, or none, counts as 0. The
      // 16 skips the characters of "Content-Length: ".
      size_t length = at < end ? std::stoul(in.substr(at + 16)) : 0;
      if (in.size() >= end + 4 + length) {
        // Cuts off whatever follows the first answer, so the caller can compare the end of the
        // text with the body.
        in.resize(end + 4 + length);
        break;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A closed connection or an error ends the loop, and what has arrived so far is returned.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return in;
}

// The request metrics' series: labels text ("code=\"200\",type=\"fact\"") to count, for the
// counter and for the histogram's count.
struct Series {
  // Both maps use the same label text as key, so one expectation can be compared with either.
  std::map<std::string, double> codes, times;
};

// Parses the registry's text output line by line. A line such as
// x_http_response_codes{code="200",type="fact"} 3 gives the key code="200",type="fact" with the
// value 3. The name is searched for anywhere in the line, so the namespace in front doesn't
// matter.
Series Read() {
  Series s;
  std::string text = metrics::DefaultRegistry().Expose();
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    // A last line without a newline runs to the end of the text.
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + at, eol - at);
    at = eol + 1;
    for (auto [name, into] : {std::pair{std::string_view("_http_response_codes{"), &s.codes},
                              std::pair{std::string_view("_http_request_time_count{"), &s.times}}) {
      size_t n = line.find(name);
      // Lines beginning with "#" are help and type lines, not samples.
      if (n == std::string_view::npos || line.starts_with("#")) continue;
      // Taken from the right, because a label value may itself contain a brace: the type label can
      // be a whole request URI.
      size_t close = line.rfind("} ");
      std::string labels(line.substr(n + name.size(), close - n - name.size()));
      (*into)[labels] = std::stod(std::string(line.substr(close + 2)));
    }
  }
  return s;
}

// The series that grew between two reads, each with how much.
std::map<std::string, double> Grown(const std::map<std::string, double>& before,
                                    const std::map<std::string, double>& after) {
  std::map<std::string, double> out;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    // A series absent from the first read counts from 0, so one created by the request shows up
    // with its full value. Unchanged series are left out, which makes an empty map mean that
    // nothing was counted.
    double was = it == before.end() ? 0 : it->second;
    if (v != was) out[k] = v - was;
  }
  return out;
}

// Stands in for a listener's authentication middleware: the basic credential's values, or
// the refusal of a mode that refuses (SSO's short credential) when "Refuse" is sent.
Result<http::HandlerFunc> StubAuth(std::string_view, const config::HTTPConfig&, bool, const ConfigManager&) {
  // One controller serves all requests of the listener, as each call of the handler captures the
  // same pointer.
  auto controller = std::make_shared<const auth::BasicAuthAuthController>(kUser, kPassword);
  return http::HandlerFunc([controller](http::RequestContext& c) {
    // The refusal says "message" where the routes' own refusals say "msg", so a test can tell
    // which of the two answered.
    if (c.HasHeader("Refuse")) return c.AbortWithStatusJSON(401, {{"message", "Unauthorized"}});
    // The credential is only stored, not checked: a request with a wrong password passes this
    // middleware and is refused later by the route, where it can be counted.
    requestvalues::SetAccessToken(c, c.Header("Authorization"));
    requestvalues::SetOrganization(c, types::ID(c.Header("NTA-Organization")));
    requestvalues::SetAuthController(c, controller);
    c.Next();
  });
}

// Accepts every upload and stores nothing, so the upload rows depend on the route's handling
// alone.
class NullBackend : public backends::DataBackend {
 public:
  std::string Name() const override { return "file"; }
  Status UploadData(const Context&, const backends::DataUploadRequest&, const config::FilterSet&) override {
    return {};
  }
};

// Keeps a server and its router together until TearDown has stopped the server.
struct Listener {
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
};

struct Row {
  std::string name;
  std::string request;  // bytes on the wire
  // May differ from the recorded code: some rows answer 400 and record 406, some answer 404 and
  // record 200.
  int status;           // the answer's
  std::optional<std::pair<int, std::string>> recorded;  // (code, type), or not counted
};

class RouteLabels : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = *graphql::NewAnalyticsEngine();
    config::Config cfg = config::BlankConfig();
    // Without TLS the engine set-ups return before they look for certificate files, so none have
    // to exist.
    cfg.HTTP.Query.NoTLS = true;
    cfg.HTTP.Upload.NoTLS = true;
    // Two managers that differ only in the database switch; the tests choose one to get a listener
    // with or without the organization API.
    with_db_ = Manager(cfg, true);
    without_db_ = Manager(cfg, false);
    // The hooks use the real handlers of the components, except for authentication and the upload
    // backend, so the recorded labels are those of the real routes.
    hooks_.auth = StubAuth;
    hooks_.proxy = [](std::string_view prefix, http::Router& r, const ConfigManager& m) {
      auth::RegisterProxyHandler(std::string(prefix), r, m);
    };
    hooks_.organization = [](http::RouterGroup& g, const ConfigManager& m) {
      orgapi::RegisterHandler(g, m, [m] { return Result<orgapi::OrgApiDeps>(orgapi::OrgApiDeps{.config = m}); });
    };
    // Captures the fixture, so the servers have to stop before its members are destroyed; TearDown
    // sees to that.
    hooks_.graphql = [this](http::RouterGroup& g, const ConfigManager&) { graphql::RegisterHandler(g, engine_); };
    hooks_.admin = [this](http::Router& r, const ConfigManager& m) {
      admin::Deps deps;
      // Without the tenancy database the billing group answers from its route alone.
      deps.billing = [this](http::RouterGroup& g, const ConfigManager&) {
        // Always the manager without the database, even on a listener set up with it, which is why
        // the authorized billing row expects 503.
        admin::registerBillingHandler(g, without_db_, {});
      };
      admin::RegisterAdminHandler(r, m, deps);
    };
    hooks_.upload = [this](http::Router& r, const ConfigManager& m) {
      auto state = std::make_shared<upload::UploadState>();
      state->backends = {std::make_shared<NullBackend>()};
      state->store = std::make_shared<kv::NoopKVStore>();
      state->cfgMgr = m;
      // The cap is 65536 bytes here and 4096 for admin commands. Both lie above the 2048-byte body
      // budget of Serve, so a body can be within its cap and still find no room.
      state->limits.max_body_bytes = 64 << 10;
      state->limits.max_admin_body_bytes = 4096;
      state->hooks.access_token = [](const http::RequestContext& c) { return c.Header("Authorization"); };
      // Dereferences without a check and relies on StubAuth having stored a controller earlier in
      // the chain.
      state->hooks.auth_controller = [](const http::RequestContext& c) { return *requestvalues::AuthController(c); };
      upload::RegisterHandlerWith(r, state);
      return Status{};
    };
  }
  // Stops and waits for every server while the engine and managers used by the handlers still
  // exist.
  void TearDown() override {
    for (auto& l : listeners_) {
      l.server->Stop();
      l.server->Wait();
    }
  }

  static ConfigManager Manager(config::Config cfg, bool database) {
    cfg.Database.Enabled = database;
    return ConfigManager::WithStore(std::move(cfg), std::make_shared<kv::NoopKVStore>()).first;
  }

  // A listener's router as the server mounts it, served with a body budget of 2 KiB.
  uint16_t Serve(bool query, const ConfigManager& manager) {
    // The set-up is called for the routes it mounts; the start function it returns is not used. A
    // separate server with its own small limits serves the same router.
    auto router = NewMeteredRouter(manager);
    auto st = query ? setupQueryEngine(router, manager, hooks_) : setupUploadEngine(router, manager, hooks_);
    EXPECT_TRUE(st) << st.error().Text();
    // Port "0" lets the system pick a free port, which is read back after Start.
    http::ServerOptions opts{.host = "127.0.0.1", .port = "0"};
    opts.limits.buffered_body_bytes = 2048;
    auto server = std::make_unique<http::Server>(opts, router);
    EXPECT_TRUE(server->Start());
    uint16_t port = server->Port();
    // The fixture takes over the server, so it keeps running after this method returns.
    listeners_.push_back({router, std::move(server)});
    return port;
  }

  // Sends each row on its own and compares the counters before and after, so any growth belongs to
  // that row. The registry is shared by the whole process, which rules out comparing absolute
  // values. The second read relies on the request being counted by the time its answer has been
  // read.
  void Check(uint16_t port, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      Series before = Read();
      std::string got = Exchange(port, row.request);
      EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", row.status))) << row.name << ": " << got.substr(0, 300);
      Series after = Read();
      // Left empty for a row that isn't counted, so an unexpected series fails the test just as a
      // missing one does.
      std::map<std::string, double> want;
      // The text must match the registry's output exactly, including the order of the labels, code
      // before type.
      if (row.recorded) want[fmt::format("code=\"{}\",type=\"{}\"", row.recorded->first, row.recorded->second)] = 1;
      // Counter and histogram are checked against the same expectation: a request is recorded once
      // in both or in neither.
      EXPECT_EQ(Grown(before.codes, after.codes), want) << row.name << ": " << got.substr(0, 300);
      EXPECT_EQ(Grown(before.times, after.times), want) << row.name;
    }
  }

  std::shared_ptr<const graphql::Engine> engine_;
  ConfigManager with_db_, without_db_;
  Hooks hooks_;
  // Declared last and therefore destroyed first, ahead of the hooks and managers that the handlers
  // refer to.
  std::vector<Listener> listeners_;
};

// Each line in headers must bring its own CRLF. A given length replaces the real one, so a request
// can announce 2 << 20 = 2097152 bytes and send none, which tests a cap without moving the data.
std::string Request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = "", std::optional<size_t> length = std::nullopt) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         fmt::format("Content-Length: {}\r\n\r\n", length.value_or(body.size())) + body;
}

// Initialised from kUser and kPassword, so those must stay defined above it: objects in one file
// are initialised in order of definition.
const std::string kGood = "Authorization: " + auth::BasicAuthorization(kUser, kPassword) + "\r\n";
// The right user with a wrong password, which gets past StubAuth and fails at the route.
const std::string kBad = "Authorization: " + auth::BasicAuthorization(kUser, "wrong") + "\r\n";
const std::string kJSON = "Content-Type: application/json\r\n";
// Asks for the name of the root type only, so the answer needs no stored data.
const std::string kTypename = R"({"query":"{__typename}"})";
// Completes the headers and starts the body: "zz" is no hexadecimal chunk size, so reading the
// body fails at its first line.
const std::string kMalformedChunks = "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n";

// Leaves out Content-Length, since the body is framed by its chunks.
std::string Chunked(const std::string& method, const std::string& target, const std::string& headers) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + kMalformedChunks;
}

TEST_F(RouteLabels, QueryListenerWithTheOrganizationAPI) {
  uint16_t port = Serve(true, with_db_);
  const std::string config = "/organization/org_a/region/" + kRegion + "/config";
  // The dot makes the id one that the route answers with 404. The query string is there to show
  // that the recorded type is the full request URI.
  const std::string odd = "/organization/org.dot/regions?x=1";
  // The first five rows are answered outside the counted routes and leave no series, although CORS
  // and authentication refuse on the same URI that is counted when the route itself refuses. The
  // 4000-space bodies exceed the 2048-byte budget and give 503. Where the organization API or the
  // admin paths refuse a body's content or size, the answer is 400 but the recorded code is 406.
  const std::vector<Row> rows = {
      {"health", Request("GET", "/health", ""), 200, std::nullopt},
      {"not found", Request("GET", "/nowhere", kGood), 404, std::nullopt},
      {"token proxy", Request("POST", "/proxy/auth/token", kJSON, "{}"), 412, std::nullopt},
      {"cors refusal", Request("GET", odd, kGood + "Origin: http://elsewhere\r\n"), 403, std::nullopt},
      {"auth refusal", Request("GET", odd, "Refuse: 1\r\n"), 401, std::nullopt},
      {"org refused", Request("GET", odd, kBad), 401, std::pair{401, odd}},
      {"org odd id", Request("GET", odd, kGood), 404, std::pair{404, odd}},
      {"org body not a record", Request("POST", config, kGood, "[1]"), 400, std::pair{406, config}},
      {"org body over the cap", Request("POST", config, kGood, "", 2 << 20), 400, std::pair{406, config}},
      {"org body no room", Request("POST", config, kGood, std::string(4000, ' ')), 503, std::pair{503, config}},
      {"org body malformed", Chunked("POST", config, kGood), 400, std::pair{400, config}},
      {"graphql", Request("POST", "/", kGood + kJSON, kTypename), 200, std::pair{200, "/"}},
      {"graphql region", Request("POST", "/eu-1?x=1", kGood + kJSON, kTypename), 200, std::pair{200, "/eu-1?x=1"}},
      {"graphql refused", Request("POST", "/eu-1", kBad + kJSON, kTypename), 401, std::pair{401, "/eu-1"}},
      {"graphql over the cap", Request("POST", "/", kGood + kJSON, "", 9 << 20), 413, std::pair{413, "/"}},
      {"graphql no room", Request("POST", "/", kGood + kJSON, std::string(4000, ' ')), 503, std::pair{503, "/"}},
      {"admin refused", Request("GET", "/admin/config", kBad), 401, std::pair{401, "/admin/config"}},
      {"admin config", Request("GET", "/admin/config?a=b", kGood), 200, std::pair{200, "/admin/config?a=b"}},
      {"admin not json", Request("POST", "/admin/config", kGood, "x"), 406, std::pair{406, "/admin/config"}},
      {"admin paths not a list", Request("POST", "/admin/config/track/facts", kGood, "{}"), 400,
       std::pair{406, "/admin/config/track/facts"}},
      {"admin paths over the cap", Request("POST", "/admin/config/track/facts", kGood, "", 2 << 20), 400,
       std::pair{406, "/admin/config/track/facts"}},
      {"admin no room", Request("POST", "/admin/config", kGood, std::string(4000, ' ')), 503,
       std::pair{503, "/admin/config"}},
      {"billing refused", Request("GET", "/billing/org/o1", kBad), 401, std::pair{401, "/billing/org/o1"}},
      {"billing", Request("GET", "/billing/org/o1", kGood), 503, std::pair{503, "/billing/org/o1"}},
  };
  Check(port, rows);
}

TEST_F(RouteLabels, QueryListenerWithoutTheOrganizationAPI) {
  uint16_t port = Serve(true, without_db_);
  // With the database off, the GraphQL routes answer as before but are no longer counted, whereas
  // the admin route still is. "/organization" has no route of its own here, so it is taken as a
  // GraphQL region name.
  const std::vector<Row> rows = {
      {"graphql", Request("POST", "/", kGood + kJSON, kTypename), 200, std::nullopt},
      {"graphql region", Request("POST", "/organization", kGood + kJSON, kTypename), 200, std::nullopt},
      {"graphql refused", Request("POST", "/eu-1", kBad + kJSON, kTypename), 401, std::nullopt},
      {"graphql over the cap", Request("POST", "/", kGood + kJSON, "", 9 << 20), 413, std::nullopt},
      {"graphql no room", Request("POST", "/", kGood + kJSON, std::string(4000, ' ')), 503, std::nullopt},
      {"admin config", Request("GET", "/admin/config", kGood), 200, std::pair{200, "/admin/config"}},
  };
  Check(port, rows);
}

TEST_F(RouteLabels, UploadListener) {
  uint16_t port = Serve(false, with_db_);
  const std::string org = "NTA-Organization: org_x\r\n";
  // extra is glued directly to the region value, so "x%2Fy" changes the region itself and adds no
  // parameter.
  auto cmd = [&](const std::string& command, const std::string& extra = "") {
    return "/qmx/cmd/v1?command=" + command +
           "&version=5&certname=node1&producer-timestamp=2024-01-02T03:04:05.678Z&region=" + kRegion + extra;
  };
  const std::string fact = *utils::Gzip(R"({"values":{"a":1}})");
  const std::string event = *utils::Gzip(R"({"certname":"x","values":{}})");
  // The explicit 3 fixes the length of the start, and 1021 zero bytes fill it up to 1024. One such
  // block fits the 2048-byte budget; three of them, 3072 bytes, do not, though they stay far below
  // the cap of 65536.
  const std::string gzip_start = std::string("\x1f\x8b\x08", 3) + std::string(1021, '\0');
  // The time has no fractional seconds, unlike the one in cmd; the route refuses it with 406.
  const std::string bad_time =
      "/qmx/cmd/v1?command=replace_facts&certname=node1&producer-timestamp=2024-01-02T03:04:05Z&region=" + kRegion;
  // A certname of 300 letters, refused with 406 although the rest of the request is in order.
  const std::string long_name = "/qmx/cmd/v1?command=replace_facts&producer-timestamp=2024-01-02T03:04:05.678Z&region=" +
                                kRegion + "&certname=" + std::string(300, 'n');
  // On this listener the type is the kind of command, not the URI. Accepted uploads are answered
  // with 404 but recorded as 200. The row over the cap announces 65 << 10 = 66560 bytes, just
  // above 65536, and sends 1024. Refused credentials aren't counted for uploads but are for admin
  // commands; bodies that find no room or are malformed aren't counted on either.
  const std::vector<Row> rows = {
      {"health", Request("GET", "/health", ""), 200, std::nullopt},
      {"not found", Request("GET", "/nowhere", kGood), 404, std::nullopt},
      {"auth refusal", Request("POST", cmd("replace_facts"), "Refuse: 1\r\n", fact), 401, std::nullopt},
      {"fact", Request("POST", cmd("replace_facts"), kGood + org, fact), 404, std::pair{200, "fact"}},
      {"event", Request("POST", cmd("store_event"), kGood + org, event), 404, std::pair{200, "events"}},
      {"catalog", Request("POST", cmd("replace_catalog"), kGood + org, "x"), 404, std::pair{200, "catalog"}},
      {"unknown command", Request("POST", cmd("other"), kGood + org, "x"), 404, std::pair{200, ""}},
      {"deactivate", Request("POST", cmd("deactivate_node"), kGood + org), 200, std::pair{200, "admin"}},
      {"refused", Request("POST", cmd("replace_facts"), kBad + org, fact), 401, std::nullopt},
      {"region not a name", Request("POST", cmd("replace_facts", "x%2Fy"), kGood + org, fact), 406, std::nullopt},
      {"bad time", Request("POST", bad_time, kGood + org, fact), 406, std::pair{406, "fact"}},
      {"certname too long", Request("POST", long_name, kGood + org, fact), 406, std::pair{406, "fact"}},
      {"not gzip", Request("POST", cmd("store_report"), kGood + org, std::string(100, 'p')), 406,
       std::pair{406, "report"}},
      {"over the cap", Request("POST", cmd("replace_facts"), kGood + org, gzip_start, 65 << 10), 406,
       std::pair{406, "fact"}},
      {"no room", Request("POST", cmd("replace_facts"), kGood + org, gzip_start + gzip_start + gzip_start), 503,
       std::nullopt},
      {"malformed", Chunked("POST", cmd("replace_facts"), kGood + org), 400, std::nullopt},
      {"filters", Request("GET", "/qmx/proxy/filters?region=" + kRegion, kGood + org), 200, std::nullopt},
      {"filters refused", Request("GET", "/qmx/proxy/filters?region=" + kRegion, kBad + org), 401, std::nullopt},
      {"admin delete", Request("POST", "/qmx/admin/v1/cmd", kGood + org, R"({"command":"delete"})"), 200,
       std::pair{200, "upload"}},
      {"admin other", Request("POST", "/qmx/admin/v1/cmd", kGood + org, R"({"command":1})"), 404,
       std::pair{404, "upload"}},
      {"admin not json", Request("POST", "/qmx/admin/v1/cmd", kGood + org, "x"), 406, std::pair{406, "upload"}},
      {"admin refused", Request("POST", "/qmx/admin/v1/cmd", kBad + org, "{}"), 401, std::pair{401, "upload"}},
      {"admin over the cap", Request("POST", "/qmx/admin/v1/cmd", kGood + org, "", 5000), 406,
       std::pair{406, "upload"}},
      {"admin no room", Request("POST", "/qmx/admin/v1/cmd", kGood + org, std::string(3000, ' ')), 503, std::nullopt},
      {"admin malformed", Chunked("POST", "/qmx/admin/v1/cmd", kGood + org), 400, std::nullopt},
  };
  Check(port, rows);
}

// A request refused by a route's header-phase checks whose body would be refused too gets
// the checks' refusal, counted as that refusal is: the checks answer from the header alone,
// before any of the body is read, whether it is over the cap, finds no room or is
// malformed.
TEST_F(RouteLabels, ChecksAnswerBeforeTheBody) {
  // Two listeners run side by side, because whether a GraphQL refusal is counted depends on the
  // organization API being mounted.
  const uint16_t org_api = Serve(true, with_db_);
  const uint16_t bare = Serve(true, without_db_);
  const std::string unauthorized = R"({"msg":"Unauthorized"})";
  // Larger than the 2048-byte budget; with good credentials this body would get 503, as the query
  // listener's test shows.
  const std::string no_room(4000, ' ');
  struct Case {
    uint16_t port;
    Row row;
    std::string body;
  };
  // Each request has two faults: a refused credential and a body that is too large, finds no room
  // or is malformed. The expected 401 shows that the credential is judged first; the same bodies
  // with good credentials give 400, 413 or 503 in the tests above.
  const std::vector<Case> cases = {
      {org_api,
       {"graphql refused, over the cap", Request("POST", "/eu-1", kBad + kJSON, "", 9 << 20), 401,
        std::pair{401, "/eu-1"}},
       unauthorized},
      {org_api, {"graphql refused, no room", Request("POST", "/", kBad + kJSON, no_room), 401, std::pair{401, "/"}},
       unauthorized},
      {org_api, {"graphql refused, malformed", Chunked("POST", "/eu-1", kBad + kJSON), 401, std::pair{401, "/eu-1"}},
       unauthorized},
      {bare, {"graphql refused, over the cap, not counted", Request("POST", "/", kBad + kJSON, "", 9 << 20), 401,
              std::nullopt},
       unauthorized},
      {org_api,
       {"authentication refusal, over the cap", Request("POST", "/eu-1", "Refuse: 1\r\n" + kJSON, "", 9 << 20), 401,
        std::nullopt},
       R"({"message":"Unauthorized"})"},
      {org_api,
       {"admin refused, over the cap", Request("POST", "/admin/config", kBad, "", 2 << 20), 401,
        std::pair{401, "/admin/config"}},
       unauthorized},
      {org_api,
       {"admin refused, no room", Request("POST", "/admin/config/track/facts", kBad, no_room), 401,
        std::pair{401, "/admin/config/track/facts"}},
       unauthorized},
      {org_api,
       {"admin refused, malformed", Chunked("DELETE", "/admin/config", kBad), 401, std::pair{401, "/admin/config"}},
       unauthorized},
      {org_api,
       {"billing refused, over the cap", Request("GET", "/billing/org/o1", kBad, "", 2 << 20), 401,
        std::pair{401, "/billing/org/o1"}},
       unauthorized},
  };
  for (const Case& c : cases) {
    Check(c.port, {c.row});
    // Check doesn't hand back the answer, so the request is sent a second time to look at its
    // body. The extra count does no harm, as the next Check takes a fresh reading first.
    std::string got = Exchange(c.port, c.row.request);
    // Including the blank line in the comparison makes it cover the whole body, not just its end.
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << c.row.name << ": " << got.substr(0, 300);
  }
}

}  // namespace
}  // namespace nta::cmd::server
