#include "upload/upload.h"
#include "requestvalues/requestvalues.h"

#include <gtest/gtest.h>

#include "auth/basic_auth.h"
#include "auth/lib.h"
#include "kv/noop.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "utils/gzip.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace nta::upload {
namespace {

// Used as the region of the queries, as part of store keys and as a directory name under the file
// backend's root, so a change here moves what several tests look for.
const std::string kRegion = "11111111-2222-4333-8444-555555555555";

// A backend that keeps a copy of what it was handed, so a test can look at it after the request
// has been answered. It can be told to fail, to run a hook in the middle of a call, and to
// announce whether it needs filters or the parsed document.
class Recorder : public backends::DataBackend {
 public:
  explicit Recorder(std::string name, bool fail = false) : name_(std::move(name)), fail_(fail) {}
  std::string Name() const override { return name_; }
  Status UploadData(const Context&, const backends::DataUploadRequest& r, const config::FilterSet& f) override {
    std::lock_guard lock(mu);
    // The request is recorded before the failure is returned, which is how a test can see that a
    // failing backend was reached: its `got` grows by one even though the call reports an error.
    got.push_back(r);
    filters.push_back(f);
    // The hook runs with `mu` held and after the push. It must not lock `mu` or call back into
    // this recorder, since std::mutex cannot be taken twice by one thread.
    if (during) during();
    if (fail_) return Fail("backend down");
    return {};
  }
  bool ReadsFilters() const override { return reads_filters; }
  bool ReadsDocument() const override { return reads_document; }
  std::mutex mu;
  std::vector<backends::DataUploadRequest> got;
  std::vector<config::FilterSet> filters;
  std::function<void()> during;  // run inside each call
  // These two flags may be changed after the route is mounted: one test below turns
  // `reads_document` on between two requests and expects the next upload to be parsed.
  bool reads_filters = true;
  bool reads_document = false;

 private:
  std::string name_;
  bool fail_;
};

// A key-value store in a map, guarded by its mutex because requests and tests may reach it from
// different threads. It serves the upload state as the place for fact times, and ManagerStore
// below wraps it to hold region configurations.
class MemoryStore : public kv::KVStore {
 public:
  Result<int64_t> Del(const Context&, const types::ID&, const types::ID&, std::string_view) override { return 0; }
  Result<std::string> Get(const Context&, const types::ID& o, const types::ID& r, std::string_view k) override {
    std::lock_guard lock(mu);
    auto it = data.find(Key(o, r, k));
    // A missing key is a success with an empty string, not an error. A caller therefore cannot
    // tell a key that was not set from one set to an empty value.
    return it == data.end() ? std::string() : it->second;
  }
  kv::KVKind Kind() const override { return kv::KVKind::Redis; }
  Status Publish(const Context&, const types::ID&, const types::ID&, std::string_view, std::string_view) override {
    return {};
  }
  Status Set(const Context&, const types::ID& o, const types::ID& r, std::string_view k, std::string_view v) override {
    std::lock_guard lock(mu);
    data[Key(o, r, k)] = std::string(v);
    return {};
  }
  // Organization, region and key are joined with "|", so the same key under two regions gives two
  // entries. Get and Set both go through here; a test reading `data` directly would need the same
  // form, such as org_x|region|key.
  static std::string Key(const types::ID& o, const types::ID& r, std::string_view k) {
    return o.String() + "|" + r.String() + "|" + std::string(k);
  }
  std::mutex mu;
  std::map<std::string, std::string> data;
};

// Mounts the routes on a router without a network listener, over a failing backend followed by a
// working one. Requests go straight into the router, so a test sees the answer and the recorders'
// contents as soon as the call returns.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager gets a no-op store of its own, apart from `store_`. What a test finds in
    // `store_` was therefore put there by the upload handlers and not by the configuration.
    mgr_ = configmanager::ConfigManager::WithStore(config::BlankConfig(), std::make_shared<kv::NoopKVStore>()).first;
    auto state = std::make_shared<UploadState>();
    // The failing backend must stand first: that a document reaches `recorder_` then shows that
    // one backend's error does not stop the ones after it.
    state->backends = {failing_, recorder_};
    state->store = store_;
    state->cfgMgr = mgr_;
    // Small caps make the refusals cheap to provoke: 1 MiB inflated is passed by the 4 MiB body in
    // Refusals, and 1024 bytes for an admin body is passed by the 2000 byte padding in
    // AdminCommand.
    state->limits.max_inflated_bytes = 1 << 20;
    state->limits.max_admin_body_bytes = 1024;
    auto controller = std::make_shared<const auth::BasicAuthAuthController>("u", "p");
    state->hooks.access_token = [](const http::RequestContext& c) { return c.Header("Authorization"); };
    state->hooks.auth_controller = [controller](const http::RequestContext&) { return controller; };
    state->hooks.backend_error = [this](const std::string& name) { errors_.push_back(name); };
    // Sets the organization before passing the request on, so the handlers find it in place. Post
    // sends "org_x", and StoredFactTime looks under that same organization.
    router_.Use([](http::RequestContext& c) {
      requestvalues::SetOrganization(c, types::ID(c.Header("NTA-Organization")));
      c.Next();
    });
    RegisterHandlerWith(router_, state);
  }

  // Serves the body exactly as given, without compressing it, so tests can send bodies that are
  // plain, cut short or otherwise unacceptable. Cmd is the variant that compresses first.
  http::OutgoingResponse Post(const std::string& path, const std::string& query, std::string body,
                              bool credentials = true) {
    http::IncomingRequest req;
    req.method = "POST";
    req.path = path;
    req.raw_query = query;
    req.target = path + "?" + query;
    req.body = std::move(body);
    req.headers.emplace("NTA-Organization", "org_x");
    if (credentials) req.headers.emplace("Authorization", auth::BasicAuthorization("u", "p"));
    return router_.Serve(std::move(req));
  }

  // Takes the document as plain text and gzips it, because the command route refuses documents
  // that are not compressed by the sender itself.
  http::OutgoingResponse Cmd(const std::string& query, std::string_view json, bool credentials = true) {
    return Post("/qmx/cmd/v1", query, *utils::Gzip(json), credentials);
  }

  // Reads the node's fact time under the organization and region the fixture's requests use. A
  // failed read and an absent key both come back as an empty string.
  std::string StoredFactTime(const std::string& certname) {
    auto v = store_->Get(Context::Background(), types::ID("org_x"), types::ID(kRegion), LastFactTimeKey(certname));
    return v.value_or("");
  }

  configmanager::ConfigManager mgr_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<Recorder> failing_ = std::make_shared<Recorder>("s3", true);
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>("file");
  std::vector<std::string> errors_;
  // Members are destroyed in reverse order, so the router goes before `errors_`, which the
  // backend_error hook writes through the captured `this`. Keep it below the members the hooks
  // use.
  http::Router router_;
};

// Sends `bytes` on a new connection to the port and returns the first answer (head and
// the body its Content-Length announces); empty when none came in 3 seconds.
std::string FirstAnswer(uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The three seconds bound a single recv call, not the whole exchange, so an answer that
    // arrives in pieces can take longer in all.
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The search covers everything received, so the position is compared with the end of the
        // head: a match inside the body, or none at all (npos is larger than any offset), counts
        // as length 0. The text "Content-Length: " is 16 characters long, hence the offset; stoul
        // then stops at the carriage return.
        size_t at = in.find("Content-Length: ");
        size_t length = at < end ? std::stoul(in.substr(at + 16)) : 0;
        if (in.size() >= end + 4 + length) {
          // Drops whatever follows the first answer. With the head ending at offset 100 and a
          // length of 20, the result is 124 bytes: 100, the four bytes of the blank line, and the
          // body.
          in.resize(end + 4 + length);
          break;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the peer closed the connection and a negative value means a timeout or an
      // error. Either way the bytes collected so far are returned, even when they are not a whole
      // answer.
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return in;
}

// Read by a listener, a command body is refused while it arrives, with the handlers' own
// answers: at once when it does not begin as gzip, at its first byte past the cap, and
// from its header alone when the caller may not upload.
TEST_F(UploadTest, BodiesAreRefusedWhileTheyArrive) {
  constexpr uint64_t kCap = 4 << 20;
  // This test needs a real listener, because a body arriving in pieces cannot be shown through
  // Serve, which takes a finished request. It builds its own state and router and borrows the
  // fixture's working backend, store and manager.
  auto state = std::make_shared<UploadState>();
  state->backends = {recorder_};
  state->store = store_;
  state->cfgMgr = mgr_;
  state->limits.max_body_bytes = kCap;
  auto controller = std::make_shared<const auth::BasicAuthAuthController>("u", "p");
  state->hooks.access_token = [](const http::RequestContext& c) { return c.Header("Authorization"); };
  state->hooks.auth_controller = [controller](const http::RequestContext&) { return controller; };
  auto router = std::make_shared<http::Router>();
  std::mutex mu;
  std::vector<std::pair<int, std::string>> recorded;
  router->Use([&](http::RequestContext& c) {
    requestvalues::SetOrganization(c, types::ID(c.Header("NTA-Organization")));
    c.Next();
    // The labels are read after c.Next(), once the handlers have run. A request without labels is
    // recorded as 0 and "-", which is what the unauthorized case expects. The lock is needed
    // because this runs on the server's side while the test thread reads the same vector.
    auto labels = c.CountedAs();
    std::lock_guard lock(mu);
    recorded.emplace_back(labels ? labels->code : 0, labels ? labels->type : "-");
  });
  RegisterHandlerWith(*router, state);
  // Port "0" lets the system choose a free port, so parallel runs do not collide; server.Port()
  // tells which one it was.
  http::Server server({.host = "127.0.0.1", .port = "0"}, router);
  ASSERT_TRUE(server.Start());

  const std::string credentials = "Authorization: " + auth::BasicAuthorization("u", "p") + "\r\n";
  // Builds a request head up to and including the blank line. `framing` has to end in its own
  // CRLF, as `credentials` does, because the last "\r\n" here closes the head and what the caller
  // appends is already body.
  auto head = [&](const std::string& command, const std::string& framing, bool authorized = true) {
    return "POST /qmx/cmd/v1?command=" + command +
           "&version=5&certname=node1&producer-timestamp=2024-01-02T03:04:05.678Z&region=" + kRegion +
           " HTTP/1.1\r\nHost: x\r\nNTA-Organization: org_x\r\n" + (authorized ? credentials : "") + framing +
           "\r\n";
  };
  const std::string plain(64 * 1024, 'p');
  // Starts with the two gzip magic bytes and the deflate method, which is enough to pass the check
  // on the first bytes; the zeros after them are no real stream. The length is 3 + 62464 = 62467
  // bytes.
  const std::string gzip_start = std::string("\x1f\x8b\x08", 3) + std::string(61 * 1024, '\0');
  std::string chunked_over;  // 5 MiB in 64 KiB chunks, beginning as gzip
  // The first chunk is filled up to 62467 + 3069 = 65536 bytes, which is the hexadecimal 10000 in
  // its size line. Eighty such chunks make 5242880 bytes against a cap of 4194304, so the cap is
  // passed in the 65th. No closing zero chunk is sent: the answer has to come without the end of
  // the body.
  for (int i = 0; i < 80; ++i) chunked_over += "10000\r\n" + (i == 0 ? gzip_start + std::string(3 * 1024 - 3, '\0') : std::string(64 * 1024, 'z')) + "\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string message;
    std::pair<int, std::string> recorded;
  };
  const Case cases[] = {
      // Only the first 64 KiB of an announced 100 MB are ever sent.
      {"FactNotGzip", head("replace_facts", "Content-Length: 100000000\r\n") + plain, 406,
       "Payload must be non-transparently GZipped to match QMX. Please ensure you aren't sending Content-Encoding "
       "headers: gzip: invalid header",
       {406, "fact"}},
      {"EventNotGzipChunked", head("store_event", "Transfer-Encoding: chunked\r\n") + "10000\r\n" + plain, 406,
       "Failed to decompress Event - please compress data before posting: gzip: invalid header", {406, "events"}},
      {"ReportOverTheCapChunked", head("store_report", "Transfer-Encoding: chunked\r\n") + chunked_over, 406,
       fmt::format("Failed to read body: request body exceeds {} bytes", kCap), {406, "report"}},
      {"FactAnnouncedOverTheCap", head("replace_facts", fmt::format("Content-Length: {}\r\n", kCap + 1)) + gzip_start,
       406, fmt::format("Failed to read body: request body exceeds {} bytes", kCap), {406, "fact"}},
      // Within the cap but unauthorized: answered from the header and the first 64 KiB.
      {"Unauthorized", head("replace_facts", "Content-Length: 3000000\r\n", false) + gzip_start, 401,
       "Region access not authorized.", {0, "-"}},
  };
  // One connection at a time, so the last entry in `recorded` belongs to the case at hand.
  for (const auto& c : cases) {
    std::string got = FirstAnswer(server.Port(), c.request);
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {}", c.status))) << c.name << ": " << got.substr(0, 300);
    auto at = got.find("\r\n\r\n");
    auto body = json::Parse(at == std::string::npos ? "" : got.substr(at + 4));
    EXPECT_EQ(body.value_or(nullptr), (json::Value{{"message", c.message}})) << c.name << ": " << got;
    std::lock_guard lock(mu);
    ASSERT_FALSE(recorded.empty()) << c.name;
    EXPECT_EQ(recorded.back(), c.recorded) << c.name;
  }
  // The listener is stopped and waited for before the final look at the recorder, and before `mu`
  // and `recorded`, which the middleware holds by reference, go out of scope.
  server.Stop();
  server.Wait();
  std::lock_guard lock(recorder_->mu);
  EXPECT_TRUE(recorder_->got.empty());
}

// Has to stay below kRegion: strings at namespace scope in one source file are initialized in the
// order they are defined, and this one is built from that one.
const std::string kFactQuery =
    "command=replace_facts&version=5&certname=node1&producer-timestamp=2024-01-02T03:04:05.678Z&region=" + kRegion;

TEST_F(UploadTest, FactIsHandedToEveryBackendAndItsTimeStored) {
  auto resp = Cmd(kFactQuery, R"({"values":{"a":1}})");
  // 404 with the message "ok" is the expected answer to a stored document. The route therefore
  // looks much like an unknown one by status, and the body and the recorder are what tell them
  // apart.
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, R"({"message":"ok"})");
  ASSERT_EQ(recorder_->got.size(), 1u);
  const auto& r = recorder_->got[0];
  EXPECT_EQ(r.DocType, "fact");
  EXPECT_EQ(r.Certname, "node1");
  EXPECT_EQ(r.Version, "5");
  EXPECT_EQ(r.RawData, R"({"values":{"a":1}})");
  EXPECT_EQ(r.ProducerTimestamp.FormatMillis(), "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(r.Organization, types::ID("org_x"));
  EXPECT_EQ(r.Region, types::ID(kRegion));
  // The failing backend came first; it is counted and the next one still got the fact.
  EXPECT_EQ(failing_->got.size(), 1u);
  EXPECT_EQ(errors_, (std::vector<std::string>{"s3"}));
  // The fact time is stored although one of the backends refused the document, in the same
  // millisecond form the query used.
  EXPECT_EQ(StoredFactTime("node1"), "2024-01-02T03:04:05.678Z");

  // A report takes the node's last fact time.
  resp = Cmd("command=store_report&version=5&certname=node1&producer-timestamp=2024-01-02T09:00:00.000Z&region=" +
                 kRegion,
             R"({"certname":"node1"})");
  EXPECT_EQ(resp.status, 404);
  // The report was sent with 09:00:00.000 as its own time, yet the recorder must see 03:04:05.678,
  // the time stored by the fact request above. The two requests must run in this order against the
  // same store.
  ASSERT_EQ(recorder_->got.size(), 2u);
  EXPECT_EQ(recorder_->got[1].DocType, "report");
  EXPECT_EQ(recorder_->got[1].ProducerTimestamp.FormatMillis(), "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(errors_.size(), 1u);  // reports are not counted
}

TEST_F(UploadTest, ReportWithoutStoredFactUsesItsOwnTime) {
  // Has to exist before the request is made, or the line checked at the end of the test would be
  // logged with nobody collecting it.
  log::Capture capture;
  auto resp = Cmd("command=store_report&version=5&certname=lonely&producer-timestamp=2024-01-02T09:00:00.000%2B01:00&"
                  "region=" + kRegion,
                  R"({})");
  EXPECT_EQ(resp.status, 404);
  ASSERT_EQ(recorder_->got.size(), 1u);
  // The offset sent as %2B01:00, an encoded plus sign, is kept as it was. The time is not
  // converted to UTC.
  EXPECT_EQ(recorder_->got[0].ProducerTimestamp.FormatMillis(), "2024-01-02T09:00:00.000+01:00");
  EXPECT_TRUE(capture.Contains("Could not find last fact time for last-fact-time-lonely"));
}

TEST_F(UploadTest, EventTakesCertnameAndTimeFromTheQuery) {
  auto resp = Cmd("command=store_event&version=5&certname=nodeE&producer-timestamp=2024-01-02T03:04:05.600%2B01:00&"
                  "region=" + kRegion,
                  R"({"certname":"x","producer_timestamp":"2020-01-01T00:00:00Z","values":{"b":2,"a":1}})");
  EXPECT_EQ(resp.status, 404);
  ASSERT_EQ(recorder_->got.size(), 1u);
  EXPECT_EQ(recorder_->got[0].DocType, "events");
  // The document's own certname and time are replaced by those of the query, and the text is
  // written anew: members come out sorted, so "a" precedes "b", and the fraction .600 is shortened
  // to .6. A fact, by contrast, is handed on byte for byte.
  EXPECT_EQ(recorder_->got[0].RawData,
            R"({"certname":"nodeE","producer_timestamp":"2024-01-02T03:04:05.6+01:00","values":{"a":1,"b":2}})");
  // An event leaves no fact time behind, so it cannot change the time a later report of the node
  // is given.
  EXPECT_TRUE(StoredFactTime("nodeE").empty());
}

TEST_F(UploadTest, Refusals) {
  // Four MiB of zeros compress to a small body, so it is the inflated size that breaks the
  // fixture's 1 MiB limit and not the size of what is sent.
  std::string bomb(4 << 20, '\0');
  struct Case {
    std::string name;
    std::string query;
    std::string body;  // already encoded
    int status;
    std::string message_prefix;
  };
  auto gz = [](std::string_view s) { return *utils::Gzip(s); };
  // Ends at the equals sign so that a case can append its own time. Cases that vary the certname
  // or version spell out the whole query instead.
  const std::string q = "version=5&certname=node1&region=" + kRegion + "&producer-timestamp=";
  // A time needs three fraction digits and a colon in its offset: 05Z, 05.67Z and +0100 are
  // refused. CutStream keeps 15 bytes, past the ten-byte gzip header but short of the end, so the
  // failure comes from reading the body and not from a missing header. Where the expected prefix
  // is empty, any message passes and the status alone is tested.
  std::vector<Case> cases = {
      {"NoFraction", "command=replace_facts&" + q + "2024-01-02T03:04:05Z", gz("{}"), 406, "Invalid Time format: "},
      {"TwoDigits", "command=replace_facts&" + q + "2024-01-02T03:04:05.67Z", gz("{}"), 406, "Invalid Time format: "},
      {"NoColonOffset", "command=replace_facts&" + q + "2024-01-02T03:04:05.678%2B0100", gz("{}"), 406,
       "Invalid Time format: "},
      {"Uncompressed", "command=replace_facts&" + q + "2024-01-02T03:04:05.678Z", "{}", 406,
       "Payload must be non-transparently GZipped to match QMX. Please ensure you aren't sending Content-Encoding "
       "headers: "},
      {"InflatesPastCap", "command=replace_facts&" + q + "2024-01-02T03:04:05.678Z", gz(bomb), 406,
       "Failed to read body: "},
      {"CutStream", "command=replace_facts&" + q + "2024-01-02T03:04:05.678Z", gz("{\"a\":1}").substr(0, 15), 406,
       "Failed to read body: "},
      {"UncompressedReport", "command=store_report&" + q + "2024-01-02T03:04:05.678Z", "{}", 406,
       "Failed to decompress report - please compress data before posting: "},
      {"EventNotJSON", "command=store_event&" + q + "2024-01-02T03:04:05.678Z", gz("[1,"), 406, ""},
      {"CertnameWithSlash",
       "command=replace_facts&version=5&certname=..%2Fx&region=" + kRegion + "&producer-timestamp=2024-01-02T03:04:05.678Z",
       gz("{}"), 406, "certname"},
      {"DotDotCertname",
       "command=replace_facts&version=5&certname=..&region=" + kRegion + "&producer-timestamp=2024-01-02T03:04:05.678Z",
       gz("{}"), 406, "certname"},
      {"Certname300Bytes",
       "command=replace_facts&version=5&certname=" + std::string(300, 'a') + "&region=" + kRegion +
           "&producer-timestamp=2024-01-02T03:04:05.678Z",
       gz("{}"), 406, "certname is 300 bytes long; at most 255 bytes are accepted"},
      {"Certname5000Bytes",
       "command=store_report&version=5&certname=" + std::string(5000, 'a') + "&region=" + kRegion +
           "&producer-timestamp=2024-01-02T03:04:05.678Z",
       gz("{}"), 406, "certname is 5000 bytes long"},
      // A control byte before a cut UTF-8 sequence is quoted, not fed to a formatter that
      // may give up on it.
      {"CertnameNULThenCutSequence",
       "command=replace_facts&version=5&certname=%00%ef&region=" + kRegion +
           "&producer-timestamp=2024-01-02T03:04:05.678Z",
       gz("{}"), 406, R"(certname "\x00\xef" may not hold)"},
      {"VersionWithNUL",
       "command=replace_facts&version=5%00&certname=n&region=" + kRegion + "&producer-timestamp=2024-01-02T03:04:05.678Z",
       gz("{}"), 406, "version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Post("/qmx/cmd/v1", c.query, c.body);
    EXPECT_EQ(resp.status, c.status);
    auto body = json::Parse(resp.body);
    // An assertion that ends the test, because the next line dereferences the parsed answer.
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE((*body)["message"].get<std::string>().starts_with(c.message_prefix)) << resp.body;
  }
  // A refusal must leave no trace: no document at the backend and no fact time in the store,
  // although most of the queries carry a usable node name.
  EXPECT_TRUE(recorder_->got.empty());
  EXPECT_TRUE(store_->data.empty());
}

TEST_F(UploadTest, CommandsOutsideTheDocumentTable) {
  auto resp = Cmd("command=deactivate_node&region=" + kRegion, "{}");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"message":"ok"})");
  // The body is not gzip, and the answer is still "ok" and not the 406 a fact would get: for this
  // command the body is not required to inflate.
  resp = Post("/qmx/cmd/v1", "command=replace_catalog&region=" + kRegion, "not even gzip");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, R"({"message":"ok"})");
  resp = Cmd("command=whatever&region=" + kRegion, "{}");
  EXPECT_EQ(resp.status, 404);
  EXPECT_TRUE(recorder_->got.empty());
  // The same query that stores a fact elsewhere is refused here for want of credentials, before
  // the document goes to the backends.
  resp = Cmd(kFactQuery, "{}", /*credentials=*/false);
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, R"({"message":"Region access not authorized."})");
  EXPECT_TRUE(recorder_->got.empty());
}

TEST_F(UploadTest, AdminCommand) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Admin bodies are plain JSON, not gzip. A command of the wrong type is treated like an unknown
  // name, while valid JSON that is not an object, such as [1], counts as malformed. The 2000 byte
  // padding passes the fixture's 1024 byte limit and gets the malformed answer too.
  for (const auto& c : std::vector<Case>{
           {R"({"command":"delete"})", 200, R"({"message":"ok"})"},
           {R"({"command":1})", 404, R"({"message":"Command not found"})"},
           {R"({"command":"purge"})", 404, R"({"message":"Command not found"})"},
           {"xx", 406, R"({"message":"Not acceptable - admin request must be JSON formatted"})"},
           {"[1]", 406, R"({"message":"Not acceptable - admin request must be JSON formatted"})"},
           {R"({"command":"delete","pad":")" + std::string(2000, 'x') + "\"}", 406,
            R"({"message":"Not acceptable - admin request must be JSON formatted"})"},
       }) {
    auto resp = Post("/qmx/admin/v1/cmd", "", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(resp.body, c.reply) << c.body;
  }
  // Without the listener's credential the route answers nothing else.
  for (const std::string body : {R"({"command":"delete"})", "xx"}) {
    auto resp = Post("/qmx/admin/v1/cmd", "", body, /*credentials=*/false);
    // The malformed "xx" gets 401 here and not the 406 it gets with credentials, so authorization
    // is decided before the body is judged.
    EXPECT_EQ(resp.status, 401) << body;
    EXPECT_EQ(resp.body, R"({"message":"Region access not authorized."})");
  }
}

// Uploads in flight together take and give back their shares without a lock: however
// they interleave, the budget never holds more than its capacity, and a waiter gets the
// bytes a release gives back well before its deadline.
TEST(InflateBudget, SharesTakenTogetherNeverExceedTheCapacity) {
  // Three shares of 30 fit into 100; a fourth would make 120 and has to wait. Eight threads with
  // 5000 rounds each therefore keep the budget contended the whole time.
  InflateBudget budget(100);
  std::atomic<int> over{0}, refused{0};
  std::vector<std::thread> uploads;
  for (int t = 0; t < 8; ++t) {
    uploads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (!budget.Reserve(30, std::chrono::seconds(10))) {
          ++refused;
          // A refused reservation holds nothing, so it must skip the release; giving back bytes
          // that were not taken would make the count wrong for the other threads.
          continue;
        }
        // Read while this thread's own share is still held, when the total is most likely to be at
        // its peak. The counters are atomic because all threads add to them.
        if (budget.InUse() > 100) ++over;
        budget.Release(30);
      }
    });
  }
  for (auto& t : uploads) t.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(refused.load(), 0);  // each waited at most for three others' releases
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(InflateBudget, AWaiterIsGrantedWhenBytesComeBackAndRefusedAtItsDeadline) {
  InflateBudget budget(100);
  ASSERT_TRUE(budget.Reserve(100, std::chrono::milliseconds(0)));
  EXPECT_FALSE(budget.Reserve(1, std::chrono::milliseconds(0)));  // no room, no wait
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(budget.Reserve(50, std::chrono::milliseconds(30)));
  // One millisecond less than the wait asked for leaves room for rounding in the clock comparison.
  // The check is that the call really waited and did not refuse at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));

  // Frees 60 of the 100 held bytes while the main thread is waiting for 50. The waiter can then be
  // granted and the total becomes 100 - 60 + 50 = 90, as checked below.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    budget.Release(60);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(budget.Reserve(50, std::chrono::seconds(20)));
  // The waiter was allowed 20 seconds but the bytes come back after about 50 milliseconds.
  // Finishing under 10 seconds shows it was woken by the release and did not sit out its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  releaser.join();
  EXPECT_EQ(budget.InUse(), 90u);
  // A share past the capacity is granted once the caller's own share is all that is held.
  budget.Release(50);
  // The last argument is the share the caller already holds. After the release 40 bytes are in
  // use, equal to that share, so nobody else holds anything and the 200 are granted beyond the
  // capacity of 100, giving 240.
  EXPECT_TRUE(budget.Reserve(200, std::chrono::milliseconds(0), 40));
  EXPECT_EQ(budget.InUse(), 240u);
}

TEST(InflateBudget, UploadsBeyondTheBudgetAreAnswered503WithRetryAfter) {
  auto mgr = configmanager::ConfigManager::WithStore(config::BlankConfig(), std::make_shared<kv::NoopKVStore>()).first;
  auto state = std::make_shared<UploadState>();
  auto recorder = std::make_shared<Recorder>("file");
  state->backends = {recorder};
  state->store = std::make_shared<MemoryStore>();
  state->cfgMgr = mgr;
  // The numbers are chosen so that the two limits can be told apart. A document may inflate to 16
  // MiB and the budget is 20 MiB: a 6 MiB document fits alone, but beside 16 MiB already held it
  // would need 22.
  state->limits.max_inflated_bytes = 16 << 20;
  state->limits.inflate_wait = std::chrono::milliseconds(50);
  state->budget = std::make_shared<InflateBudget>(20 << 20);
  auto controller = std::make_shared<const auth::BasicAuthAuthController>("u", "p");
  state->hooks.access_token = [](const http::RequestContext& c) { return c.Header("Authorization"); };
  state->hooks.auth_controller = [controller](const http::RequestContext&) { return controller; };
  http::Router router;
  router.Use([](http::RequestContext& c) {
    requestvalues::SetOrganization(c, types::ID(""));
    c.Next();
  });
  RegisterHandlerWith(router, state);
  auto post = [&](std::string_view doc) {
    http::IncomingRequest req;
    req.method = "POST";
    req.path = "/qmx/cmd/v1";
    req.raw_query = kFactQuery;
    req.body = *utils::Gzip(doc);
    req.headers.emplace("Authorization", auth::BasicAuthorization("u", "p"));
    return router.Serve(std::move(req));
  };
  // The repeated letter compresses very well, so the request itself stays small while its inflated
  // size is just over 6 MiB.
  std::string doc = R"({"values":{"pad":")" + std::string(6 << 20, 'x') + "\"}}";
  // Alone, a 6 MiB document fits and its share is given back afterwards.
  EXPECT_EQ(post(doc).status, 404);
  EXPECT_EQ(state->budget->InUse(), 0u);
  // With 16 MiB held by other uploads it cannot get its share in time.
  ASSERT_TRUE(state->budget->Reserve(16 << 20, std::chrono::milliseconds(0)));
  auto busy = post(doc);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.find("Retry-After")->second, "5");
  EXPECT_NE(busy.body.find("please retry later"), std::string::npos) << busy.body;
  // Exactly the 16 MiB taken by the test are still held: the upload that was turned away left
  // nothing reserved.
  EXPECT_EQ(state->budget->InUse(), uint64_t{16} << 20);
  EXPECT_EQ(recorder->got.size(), 1u);
  // Once the others are done it goes through.
  state->budget->Release(16 << 20);
  EXPECT_EQ(post(doc).status, 404);
  // Past the per-upload cap it is still refused as too large, whatever the budget.
  EXPECT_EQ(post(R"({"values":{"pad":")" + std::string(20 << 20, 'x') + "\"}}").status, 406);
  EXPECT_EQ(state->budget->InUse(), 0u);
}

// The upload route over the given backends and in-flight budget, without the fixture's
// failing backend.
struct Route {
  // Public so that a test can set cores, replace the budget or change limits after the routes are
  // mounted. The handlers share this object, and the changes are expected to apply to the next
  // request.
  std::shared_ptr<UploadState> state = std::make_shared<UploadState>();
  http::Router router;

  // `request_ctx`, when given, makes the context each request runs under.
  Route(backends::BackendList list, std::shared_ptr<InflateBudget> budget,
        std::function<Context()> request_ctx = nullptr) {
    state->backends = std::move(list);
    state->store = std::make_shared<MemoryStore>();
    state->cfgMgr =
        configmanager::ConfigManager::WithStore(config::BlankConfig(), std::make_shared<kv::NoopKVStore>()).first;
    // Four MiB is the 4194304 that the streaming test expects to find in the log line; the two
    // have to be changed together.
    state->limits.max_inflated_bytes = 4 << 20;
    state->limits.inflate_wait = std::chrono::milliseconds(50);
    state->budget = std::move(budget);
    auto controller = std::make_shared<const auth::BasicAuthAuthController>("u", "p");
    state->hooks.access_token = [](const http::RequestContext& c) { return c.Header("Authorization"); };
    state->hooks.auth_controller = [controller](const http::RequestContext&) { return controller; };
    // `request_ctx` is captured by value because this function outlives the constructor's
    // arguments. The context is made anew for a request and set before c.Next(), so a deadline
    // starts when the request does, and the handlers and backends run under it.
    router.Use([request_ctx](http::RequestContext& c) {
      requestvalues::SetOrganization(c, types::ID(""));
      if (request_ctx) c.SetCtx(request_ctx());
      c.Next();
    });
    RegisterHandlerWith(router, state);
  }

  // Takes the body already compressed, so that a test can hand in several gzip members, a changed
  // trailer or a damaged checksum.
  http::OutgoingResponse PostFact(std::string gzip_body) {
    http::IncomingRequest req;
    req.method = "POST";
    req.path = "/qmx/cmd/v1";
    req.raw_query = kFactQuery;
    req.body = std::move(gzip_body);
    req.headers.emplace("Authorization", auth::BasicAuthorization("u", "p"));
    return router.Serve(std::move(req));
  }
};

// A fact set of about 300 kB whose bytes all differ from their neighbours' a little.
std::string BigFactSet() {
  std::string doc = R"({"values":{)";
  // The multiplication scatters the values so the text does not compress to almost nothing: f1 is
  // 7919 and f13 is 102947 - 100003 = 2944. The largest product, 11999 * 7919, is about 95 million
  // and fits an int.
  for (int i = 0; i < 12000; ++i) doc += fmt::format(R"({}"f{}":{})", i ? "," : "", i, i * 7919 % 100003);
  return doc + "}}";
}

TEST(UploadInflate, BodiesThatDoNotInflateWholeAreStreamedWithTheSameAnswers) {
  const std::string doc = BigFactSet();
  const std::string one = *utils::Gzip(doc);
  // Overwrites the last four bytes of the gzip stream, where the format stores the inflated size
  // with the lowest byte first. For 1000, which is 3e8 in hexadecimal, they become e8 03 00 00.
  // The compressed data is left as it was.
  auto with_trailer = [&](uint32_t size) {
    std::string b = one;
    for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<char>(size >> (8 * i));
    return b;
  };
  std::string bad_crc = one;
  // A gzip member ends with four checksum bytes and four size bytes, so the sixth byte from the
  // end lies in the checksum. The exclusive or with a nonzero value is certain to change it.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  struct Case {
    std::string name, body;
    int status;
    std::string want;  // the document handed on, or the answer's message
  } cases[] = {
      {"one member", one, 404, doc},
      {"two members", *utils::Gzip(doc.substr(0, 1000)) + *utils::Gzip(doc.substr(1000)), 404, doc},
      {"understated trailer", with_trailer(1000), 406, "Failed to read body: gzip: invalid checksum"},
      {"trailer over the cap", with_trailer(5 << 20), 406, "Failed to read body: gzip: invalid checksum"},
      {"corrupt checksum", bad_crc, 406, "Failed to read body: gzip: invalid checksum"},
      {"bomb past the cap", *utils::Gzip(std::string(8 << 20, '\0')), 406,
       "Failed to read body: gzip: decompressed content exceeds the size limit"},
  };
  // The size in the trailer is a claim by the sender. A trailer of 5 MiB over a document of some
  // 300 kB is refused for the mismatch and not for its size, while two joined members are accepted
  // although the last trailer covers the second part alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<InflateBudget>(64 << 20);
    auto recorder = std::make_shared<Recorder>("file");
    Route route({recorder}, budget);
    log::Capture logs;
    auto resp = route.PostFact(c.body);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 404) {
      ASSERT_EQ(recorder->got.size(), 1u);
      // Compared inside EXPECT_TRUE so that a mismatch does not print two documents of several
      // hundred kilobytes.
      EXPECT_TRUE(recorder->got[0].RawData == c.want);
    } else {
      EXPECT_TRUE(recorder->got.empty());
      EXPECT_EQ(resp.body, json::Encode(json::Value{{"message", c.want}}));
    }
    // The operator's line of a refusal past the cap says which cap and how to raise it.
    const bool names_cap = logs.Contains(c.want + " (limit 4194304 bytes inflated, set by http.upload.max_inflated_bytes)");
    // The line with the limit must be logged for the bomb and be absent for the other refusals,
    // where raising the limit would not help.
    EXPECT_EQ(names_cap, c.name == std::string("bomb past the cap"));
    // Whichever way the body ended, accepted or refused, its reservation has been given back in
    // full.
    EXPECT_EQ(budget->InUse(), 0u);
  }
}

TEST(UploadInflate, OneMemberBodyBeyondTheFreeBudgetIsAnswered503) {
  const std::string doc = BigFactSet();
  auto budget = std::make_shared<InflateBudget>(1 << 20);
  auto recorder = std::make_shared<Recorder>("file");
  Route route({recorder}, budget);
  // Leaves doc.size() - 1 bytes free, one short of what is needed. For a document of 300000 bytes
  // that would be 748577 reserved out of 1048576, with 299999 left.
  ASSERT_TRUE(budget->Reserve((1 << 20) - doc.size() + 1, std::chrono::milliseconds(0)));
  auto resp = route.PostFact(*utils::Gzip(doc));
  EXPECT_EQ(resp.status, 503);
  EXPECT_TRUE(recorder->got.empty());
  EXPECT_EQ(budget->InUse(), (1u << 20) - doc.size() + 1);
}

// Records how long each call was given.
class DeadlineRecorder : public backends::DataBackend {
 public:
  explicit DeadlineRecorder(std::string name, std::function<void()> during = nullptr)
      : name_(std::move(name)), during_(std::move(during)) {}
  std::string Name() const override { return name_; }
  Status UploadData(const Context& ctx, const backends::DataUploadRequest&, const config::FilterSet&) override {
    if (during_) during_();
    given = ctx.Remaining();
    return {};
  }
  // -1 marks a backend that was not called. It is also below any remaining time, so the test with
  // an ended context can accept both outcomes with a single comparison.
  std::chrono::milliseconds given{-1};

 private:
  std::string name_;
  std::function<void()> during_;
};

TEST(UploadFanOut, EachBackendIsBoundedOnItsOwnWithinTheRequestsContext) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::optional<seconds> request_deadline;
    // Upper bounds. The file backend has no column of its own and is held to the archive's value.
    seconds archive, search;  // the longest each may be given
  } cases[] = {
      {"request without a deadline", std::nullopt, seconds(60), seconds(300)},
      {"request with 10 s left", seconds(10), seconds(10), seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = std::make_shared<DeadlineRecorder>("s3");
    auto search = std::make_shared<DeadlineRecorder>("elasticsearch");
    auto files = std::make_shared<DeadlineRecorder>("file");
    // Copied into a local that the lambda captures by value. The timeout itself is created inside
    // the lambda, so its clock starts with the request and not while the route is being built.
    auto deadline = c.request_deadline;
    Route route({archive, search, files}, nullptr, [deadline] {
      return deadline ? Context::Background().WithTimeout(*deadline) : Context::Background().WithCancel();
    });
    EXPECT_EQ(route.PostFact(*utils::Gzip(R"({"values":{"a":1}})")).status, 404);
    // Each bound is the backend's own, not what an earlier backend left over.
    EXPECT_LE(archive->given, c.archive);
    // Five seconds of slack allow for the time between setting the deadline and reading it.
    // Without a deadline on the request, "s3" must see more than 55 and at most 60 seconds; with
    // 10 seconds left, more than 5 and at most 10.
    EXPECT_GT(archive->given, c.archive - seconds(5));
    EXPECT_LE(search->given, c.search);
    EXPECT_GT(search->given, c.search - seconds(5));
    EXPECT_LE(files->given, c.archive);
    EXPECT_GT(files->given, c.archive - seconds(5));
  }
}

TEST(UploadFanOut, ARequestWhoseContextEndedReachesNoBackendWithTimeLeft) {
  auto archive = std::make_shared<DeadlineRecorder>("s3");
  Route route({archive}, nullptr, [] {
    Context ctx = Context::Background().WithCancel();
    ctx.Cancel();  // the client has gone
    return ctx;
  });
  route.PostFact(*utils::Gzip(R"({"values":{"a":1}})"));
  // Either the upload stopped before the backends or the backend saw a finished context.
  EXPECT_LE(archive->given.count(), 0);
}

TEST(UploadCores, AnUploadHoldsACoreOnlyWhileItInflates) {
  auto cores = std::make_shared<task::CoreTokens>(1);
  // 99 is out of reach with a single core, so it stands for a backend that has not run. Reading 0
  // afterwards proves both that the backend was called and that no core was held at that moment.
  std::atomic<size_t> in_use_during_backend{99};
  auto backend = std::make_shared<DeadlineRecorder>("s3", [&] { in_use_during_backend = cores->InUse(); });
  Route route({backend}, nullptr, [] { return Context::Background().WithTimeout(std::chrono::milliseconds(300)); });
  // Replaces the core tokens before the first request. The 300 millisecond context above limits
  // how long an upload can wait for the one token.
  route.state->cores = cores;
  const std::string body = *utils::Gzip(BigFactSet());

  // Waiting on a backend, the upload holds no core.
  EXPECT_EQ(route.PostFact(body).status, 404);
  EXPECT_EQ(in_use_during_backend, 0u);
  EXPECT_EQ(cores->InUse(), 0u);

  // With every core taken elsewhere it cannot inflate: when its context ends meanwhile it
  // is answered as busy, and nothing reaches the backends.
  in_use_during_backend = 99;
  std::optional<task::CoreTokens::Token> other;
  // The token is taken on a different thread, as it would be by work going on elsewhere, and then
  // kept in `other` until the test ends. The join makes sure it is held before the upload starts.
  std::thread([&] { other = cores->TryAcquire(); }).join();
  ASSERT_TRUE(other && other->held());
  auto busy = route.PostFact(body);
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(in_use_during_backend, 99u);
  // The upload that gave up has also left the queue, so it cannot be handed a core after its
  // request is over.
  EXPECT_EQ(cores->Waiting(), 0u);
}

TEST(UploadParse, OneParseIsSharedByTheBackendsAndCountedInTheShare) {
  const std::string doc = BigFactSet();
  auto budget = std::make_shared<InflateBudget>(64 << 20);
  auto reader = std::make_shared<Recorder>("reader");
  reader->reads_document = true;
  auto other = std::make_shared<Recorder>("other");
  std::vector<uint64_t> held;
  // `other` is the second backend, so the budget is read while the document is still in use and
  // after the first backend has been served.
  other->during = [&] { held.push_back(budget->InUse()); };
  Route route({reader, other}, budget);
  EXPECT_EQ(route.PostFact(*utils::Gzip(doc)).status, 404);
  ASSERT_EQ(reader->got.size(), 1u);
  ASSERT_EQ(other->got.size(), 1u);
  // A reference into the recorder's vector: it is no longer valid once `reader->got` is cleared
  // further down, so the checks that use it have to come before that.
  const auto& parsed = reader->got[0].Parsed;
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->value.has_value());
  EXPECT_EQ(*parsed->value, *json::Parse(doc));
  // Both backends hold the one parse, and the share covers the text and its parse.
  EXPECT_EQ(other->got[0].Parsed.get(), parsed.get());
  EXPECT_GT(parsed->bytes, doc.size());
  // Comparing whole vectors checks two things at once: the second backend ran once, and the share
  // was the text plus its parse to the byte, with the parse counted a single time for both
  // backends.
  EXPECT_EQ(held, std::vector<uint64_t>{doc.size() + parsed->bytes});
  EXPECT_EQ(budget->InUse(), 0u);

  // With no backend that reads the document nothing is parsed.
  auto alone = std::make_shared<Recorder>("alone");
  Route plain({alone}, budget);
  EXPECT_EQ(plain.PostFact(*utils::Gzip(doc)).status, 404);
  ASSERT_EQ(alone->got.size(), 1u);
  EXPECT_FALSE(alone->got[0].Parsed);

  // A text that is not JSON is still handed on, with the parse's error beside it.
  reader->got.clear();
  // The malformed text is answered like an accepted fact. Facts are not required to be valid JSON;
  // a backend that wants the parsed form has to check `value` before using it.
  EXPECT_EQ(route.PostFact(*utils::Gzip("{nope")).status, 404);
  ASSERT_EQ(reader->got.size(), 1u);
  ASSERT_TRUE(reader->got[0].Parsed);
  EXPECT_FALSE(reader->got[0].Parsed->value.has_value());
}

TEST(UploadParse, AParseBeyondTheFreeBudgetIsAnswered503) {
  const std::string doc = BigFactSet();
  // With 1000 bytes held by someone else, exactly doc.size() remain. The text fits to the last
  // byte and any parse of it is too much, so the 503 can come from the parse alone.
  auto budget = std::make_shared<InflateBudget>(doc.size() + 1000);
  auto reader = std::make_shared<Recorder>("reader");
  reader->reads_document = true;
  Route route({reader}, budget);
  // Held by another upload: the text fits, its parse does not.
  ASSERT_TRUE(budget->Reserve(1000, std::chrono::milliseconds(0)));
  auto resp = route.PostFact(*utils::Gzip(doc));
  EXPECT_EQ(resp.status, 503);
  EXPECT_TRUE(reader->got.empty());
  EXPECT_EQ(budget->InUse(), 1000u);
  // Alone, an upload may go past the budget, as a body past it always could.
  budget->Release(1000);
  // Text and parse together are still more than the capacity, but nothing else is held now. This
  // is the same rule the budget test above checks by passing the caller's own share to Reserve.
  EXPECT_EQ(route.PostFact(*utils::Gzip(doc)).status, 404);
  EXPECT_EQ(reader->got.size(), 1u);
  EXPECT_EQ(budget->InUse(), 0u);
}

TEST(UploadFilters, BackendsThatReadFiltersGetTheRegionsSetBesideOnesThatDoNot) {
  auto ignores = std::make_shared<Recorder>("file");
  ignores->reads_filters = false;
  auto reads = std::make_shared<Recorder>("elasticsearch");
  Route mixed({ignores, reads}, nullptr);
  EXPECT_EQ(mixed.PostFact(*utils::Gzip(R"({"values":{}})")).status, 404);
  ASSERT_EQ(reads->filters.size(), 1u);
  const auto& set = reads->filters[0];
  // Both entries must be present and set although the configuration is blank: a backend that reads
  // filters can look them up without a configured region.
  ASSERT_TRUE(set.count(types::FilterConfigType::Facts) && set.at(types::FilterConfigType::Facts));
  ASSERT_TRUE(set.count(types::FilterConfigType::Reports) && set.at(types::FilterConfigType::Reports));

  // With no backend that reads them, the filters are not built.
  auto alone = std::make_shared<Recorder>("file");
  alone->reads_filters = false;
  Route only({alone}, nullptr);
  EXPECT_EQ(only.PostFact(*utils::Gzip(R"({"values":{}})")).status, 404);
  ASSERT_EQ(alone->got.size(), 1u);
  // The backend is still handed a filter set, but an empty one. A new backend that needs filters
  // has to say so through ReadsFilters.
  EXPECT_TRUE(alone->filters[0].empty());
}

TEST_F(UploadTest, FiltersListTheFactArchivePaths) {
  config::RegionConfig rc = config::BlankRegionConfig();
  rc.Filters.FactArchive.Fields = std::vector<std::string>{"a.b", "c"};
  {
    // The write lock covers the change below and is released at the end of the block, before the
    // requests read the configuration.
    auto w = mgr_.Write();
    mgr_.CacheRegionConfig(types::ID(kRegion), rc);
  }
  auto get = [&](const std::string& region, bool credentials) {
    http::IncomingRequest req;
    req.method = "GET";
    req.path = "/qmx/proxy/filters";
    req.raw_query = "region=" + region;
    req.target = req.path + "?" + req.raw_query;
    if (credentials) req.headers.emplace("Authorization", auth::BasicAuthorization("u", "p"));
    return router_.Serve(std::move(req));
  };
  auto resp = get(kRegion, true);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"facts":{"filters":["a.b","c"]}})");
  // A region nobody configured is answered with an empty list and not with an error.
  resp = get("22222222-2222-4333-8444-555555555555", true);
  EXPECT_EQ(resp.body, R"({"facts":{"filters":[]}})");
  EXPECT_EQ(get(kRegion, false).status, 401);
}

}  // namespace
}  // namespace nta::upload

#include "backends/elasticsearch/elasticsearch.h"
#include "backends/file/file.h"
#include "clients/elasticsearch/testing/standin.h"
#include "metrics/metrics.h"

namespace nta::upload {
namespace {

// The search index answering 500 on documents: the failure is counted in both metric
// families and the file backend after it still writes.

TEST(UploadEndToEnd, ElasticsearchFailureIsCountedAndFilesStillWritten) {
  clients::elasticsearch::testing::Standin es;
  if (std::string why = es.Start(); !why.empty()) GTEST_SKIP() << why;
  metrics::PromMetrics("nta");
  // The process id in the name keeps test processes running side by side out of each other's
  // files, which matters because the test counts what it finds there.
  auto root = std::filesystem::temp_directory_path() / ("upload-e2e-" + std::to_string(::getpid()));
  config::Config cfg = config::BlankConfig();
  cfg.Backends.File.RootDir = root.string();
  cfg.Backends.ES.Host = es.URL();
  cfg.Backends.ES.MaxFieldLimit = 10000;
  auto mgr = configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first;
  auto esb = backends::elasticsearch::ESIngestionContext::NewContext("nta", cfg.Backends.ES);
  auto fileb = backends::file::FileIngestionContext::NewContext(mgr);
  ASSERT_TRUE(esb.has_value() && fileb.has_value());

  auto state = std::make_shared<UploadState>();
  // The search index stands before the file backend, so a file on disk shows that the upload went
  // on after the index had failed.
  state->backends = {*esb, *fileb};
  state->store = std::make_shared<kv::NoopKVStore>();
  state->cfgMgr = mgr;
  auto controller = std::make_shared<const auth::BasicAuthAuthController>("u", "p");
  state->hooks.access_token = [](const http::RequestContext& c) { return c.Header("Authorization"); };
  state->hooks.auth_controller = [controller](const http::RequestContext&) { return controller; };
  state->hooks.backend_error = [](const std::string& b) { metrics::RecordBackend(b, false, 0); };
  state->hooks.backend_time = [](const std::string& b, double s) { metrics::RecordBackend(b, true, s); };
  http::Router router;
  router.Use([](http::RequestContext& c) {
    requestvalues::SetOrganization(c, types::ID(""));
    c.Next();
  });
  RegisterHandlerWith(router, state);

  // Set after both backends were opened, so the fault meets the document write and not the setup.
  es.FailOn("/_doc/", 500);
  http::IncomingRequest req;
  req.method = "POST";
  req.path = "/qmx/cmd/v1";
  req.raw_query = kFactQuery;
  req.target = req.path + "?" + req.raw_query;
  req.headers.emplace("Authorization", auth::BasicAuthorization("u", "p"));
  req.body = *utils::Gzip(R"({"values":{"a":1}})");
  auto resp = router.Serve(std::move(req));
  EXPECT_EQ(resp.status, 404);

  // The registry is shared by the whole process, and the lines below expect counts of exactly 1.
  // Another test that records these metrics before this one would break them.
  std::string exposed = metrics::DefaultRegistry().Expose();
  EXPECT_NE(exposed.find("nta_http_backend_errors{backend=\"elasticsearch\"} 1\n"), std::string::npos) << exposed;
  EXPECT_NE(exposed.find("nta_backend_writers_elasticsearch_errors 1\n"), std::string::npos) << exposed;
  EXPECT_NE(exposed.find("nta_http_backend_time_count{backend=\"file\"} 1\n"), std::string::npos) << exposed;
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      ++files;
      // 1704164645 is 2024-01-02T03:04:05Z in Unix seconds; the milliseconds of the query do not
      // appear. Only the end of the name is compared, so whatever precedes the time is left open.
      EXPECT_TRUE(e.path().filename().string().ends_with("-1704164645_fact_5_node1.json")) << e.path();
      EXPECT_EQ(e.path().parent_path(), root / kRegion / "fact");
    }
  }
  EXPECT_EQ(files, 1);
  std::filesystem::remove_all(root);
}

// The most the allocator held while `run` ran, over what it held before: sampled.
template <typename Fn>
uint64_t PeakHeld(Fn run) {
  // Adds blocks the allocator mapped separately to those in its ordinary heap. Large allocations
  // usually go to separate mappings, and leaving them out would hide the very buffers being
  // measured.
  auto in_use = [] {
    struct mallinfo2 m = mallinfo2();
    return static_cast<uint64_t>(m.uordblks + m.hblkhd);
  };
  const uint64_t before = in_use();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{0};
  // Sampling about five times a millisecond can miss a short peak, so the result is a lower bound.
  // The callers compare it with half the size of a tree, a wide margin, and not with an exact
  // figure.
  std::thread sampler([&] {
    while (!done.load()) {
      uint64_t now = in_use();
      // The values are unsigned, so the first comparison keeps the subtraction from wrapping when
      // less is held than at the start. This thread is the one writer of `peak`, which makes the
      // separate load and store sufficient.
      if (now > before && now - before > peak.load()) peak.store(now - before);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  run();
  // Must come before the join, since the sampler leaves its loop on this flag alone.
  done.store(true);
  sampler.join();
  return peak.load();
}

// A fact set whose tree costs fifty times its text, with the search index on: the index
// writes its copy from the text, so no tree is built for it, and that copy is counted in
// the upload's share before it is made. With a backend that reads the tree, the tree and
// the index's copies are counted before either is made, past the document cap the upload
// is refused 406 without building the tree, and a tree that finds no room is answered 503
// the same way.
TEST(UploadEndToEnd, TheTreeAndTheSearchCopiesAreCountedBeforeTheyAreBuilt) {
  clients::elasticsearch::testing::Standin es;
  if (std::string why = es.Start(); !why.empty()) GTEST_SKIP() << why;
  config::Config cfg = config::BlankConfig();
  cfg.Backends.ES.Host = es.URL();
  cfg.Backends.ES.MaxFieldLimit = 10000;
  auto esb = backends::elasticsearch::ESIngestionContext::NewContext("nta", cfg.Backends.ES);
  ASSERT_TRUE(esb.has_value());
  // One hundred thousand empty arrays: three bytes of text apiece, but a node apiece once parsed.
  // The text comes to 16 + 299999 + 3 = 300018 bytes.
  std::string doc = R"({"values":{"x":[)";
  for (int i = 0; i < 100000; ++i) doc += i ? ",[]" : "[]";
  doc += "]}}";
  const uint64_t tree = json::ParsedBytes(doc);
  // The memory checks below use half the tree as their limit. This makes sure that the limit is
  // more than five times the text, so holding the text and a copy of it does not trip them.
  ASSERT_GT(tree, 10 * doc.size());
  auto budget = std::make_shared<InflateBudget>(64 << 20);
  auto after = std::make_shared<Recorder>("after");
  std::vector<uint64_t> held;
  after->during = [&] { held.push_back(budget->InUse()); };
  Route route({*esb, after}, budget);
  const std::string body = *utils::Gzip(doc);

  // Under AddressSanitizer the request still runs but its peak is not stored. The variable then
  // stays 0 and the bound on it below holds by itself.
  uint64_t peak_alone = 0;
#if !defined(__SANITIZE_ADDRESS__)
  peak_alone =
#endif
      PeakHeld([&] { EXPECT_EQ(route.PostFact(body).status, 404); });
  ASSERT_EQ(held.size(), 1u);
  // The second argument is the size of the parsed tree; 0 stands for an upload that built none.
  const uint64_t body_copy = (*esb)->CopyBytes(after->got[0], 0);
  EXPECT_GE(body_copy, doc.size());
  // The text and the index's copy of it (and the few bytes of its member lists): no tree.
  EXPECT_GE(held[0], doc.size() + body_copy);
  EXPECT_LT(held[0], doc.size() + body_copy + 4096);
  EXPECT_LT(peak_alone, tree / 2) << "tree " << tree;
  EXPECT_EQ(budget->InUse(), 0u);
  // Makes the documents just written visible to search; without it the count below could still be
  // zero.
  es.Call("POST", "/_all/_refresh");
  auto hits = es.JSON("POST", "/_all/_search", R"({"size":0})")["hits"]["total"];
  // The total may be a plain number or an object with a `value` member, depending on the search
  // server, so both forms are accepted.
  EXPECT_EQ(hits.is_object() ? hits["value"] : hits, 1) << hits;

  // Beside a backend that reads the tree: the tree is built once, counted with the copies.
  after->reads_document = true;
  // Emptied so that held[0] below is the reading of the next request and not of the one before.
  held.clear();
  EXPECT_EQ(route.PostFact(body).status, 404);
  ASSERT_EQ(held.size(), 1u);
  const uint64_t copies = (*esb)->CopyBytes(after->got[1], tree);
  EXPECT_GE(copies, doc.size());
  EXPECT_EQ(held[0], doc.size() + tree + copies);
  EXPECT_EQ(budget->InUse(), 0u);

  // Past the cap: the Part's text for a body that cannot be read, nothing built.
  route.state->limits.max_parsed_bytes = tree + copies - 1;
  http::OutgoingResponse refused;
#if !defined(__SANITIZE_ADDRESS__)
  uint64_t peak =
#endif
      PeakHeld([&] { refused = route.PostFact(body); });
  // The limit was set one byte below what the previous request needed for its tree and copies, so
  // the same document that was just accepted is now refused.
  EXPECT_EQ(refused.status, 406);
  EXPECT_NE(refused.body.find(fmt::format("Failed to read body: the parsed document would hold more than {} bytes",
                                          tree + copies - 1)),
            std::string::npos)
      << refused.body;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak, tree / 2) << "tree " << tree;
#endif
  EXPECT_EQ(after->got.size(), 2u);

  // No room beside another upload: 503, nothing built either.
  route.state->limits.max_parsed_bytes = uint64_t{1} << 30;
  // The parse limit was raised to 1 GiB, which leaves the budget as the one thing in the way. It
  // has room for the text and half the tree, and the 1000 bytes reserved below mean the upload is
  // not alone, so it cannot go past the capacity.
  auto small = std::make_shared<InflateBudget>(doc.size() + tree / 2);
  route.state->budget = small;
  ASSERT_TRUE(small->Reserve(1000, std::chrono::milliseconds(0)));
  http::OutgoingResponse busy;
#if !defined(__SANITIZE_ADDRESS__)
  peak =
#endif
      PeakHeld([&] { busy = route.PostFact(body); });
  EXPECT_EQ(busy.status, 503);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak, tree / 2) << "tree " << tree;
#endif
  EXPECT_EQ(small->InUse(), 1000u);
  EXPECT_EQ(after->got.size(), 2u);
}

TEST(UploadEndToEnd, OneMemberBodyReachesTheFileAndTheNextBackendWholeUnderItsExactShare) {
  const std::string doc = BigFactSet();
  auto root = std::filesystem::temp_directory_path() / ("upload-whole-" + std::to_string(::getpid()));
  config::Config cfg = config::BlankConfig();
  cfg.Backends.File.RootDir = root.string();
  auto fileb = backends::file::FileIngestionContext::NewContext(
      configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first);
  ASSERT_TRUE(fileb.has_value());
  auto budget = std::make_shared<InflateBudget>(64 << 20);
  auto after = std::make_shared<Recorder>("after");
  std::vector<uint64_t> held;
  after->during = [&] { held.push_back(budget->InUse()); };
  // The file backend comes first and the recorder second, so a first backend that moved the text
  // out of the shared request would leave the recorder with less than the whole document.
  Route route({*fileb, after}, budget);

  EXPECT_EQ(route.PostFact(*utils::Gzip(doc)).status, 404);
  // While the backends hold the document its share is exactly its size; then nothing.
  EXPECT_EQ(held, std::vector<uint64_t>{doc.size()});
  EXPECT_EQ(budget->InUse(), 0u);
  // The file holds the document's bytes, and the file backend did not take them from
  // the backend after it.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  // Opened in binary mode so that the bytes are compared as written, without any translation of
  // line ends.
  std::ifstream in(files[0], std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == doc) << written.size() << " bytes written of " << doc.size();
  ASSERT_EQ(after->got.size(), 1u);
  EXPECT_TRUE(after->got[0].RawData == doc);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nta::upload

namespace nta::upload {
namespace {

// The manager's store of another kind: kind 4 (combined) or 2 (local), values in memory,
// so that a test can write a region as another instance would, behind the manager.
class ManagerStore : public kv::LockingKVStore {
 public:
  explicit ManagerStore(kv::KVKind kind) : kind_(kind) {}
  Result<int64_t> Del(const Context& ctx, const types::ID& o, const types::ID& r, std::string_view k) override {
    return mem.Del(ctx, o, r, k);
  }
  Result<std::string> Get(const Context& ctx, const types::ID& o, const types::ID& r, std::string_view k) override {
    // Counts reads, which lets a test tell an answer served from kept configuration from one that
    // went back to the store.
    ++gets;
    return mem.Get(ctx, o, r, k);
  }
  kv::KVKind Kind() const override { return kind_; }
  Status Publish(const Context&, const types::ID&, const types::ID&, std::string_view, std::string_view) override {
    return {};
  }
  Status Set(const Context& ctx, const types::ID& o, const types::ID& r, std::string_view k,
             std::string_view v) override {
    return mem.Set(ctx, o, r, k, v);
  }
  // Locks by name within this process, which is enough here because the test and the manager run
  // in the same one.
  Result<std::shared_ptr<kv::FailLocker>> LockContext(const Context& ctx, std::string_view name) override {
    return kv::LocalLockContext(ctx, name);
  }
  MemoryStore mem;
  std::atomic<int> gets{0};

 private:
  kv::KVKind kind_;
};

// The filters route over a manager whose store kind the test chooses. `store` and `mgr` are public
// so that a test can write a region through the manager or directly underneath it and then ask the
// route what it sees.
struct FiltersRoute {
  std::shared_ptr<ManagerStore> store;
  configmanager::ConfigManager mgr;
  http::Router router;

  explicit FiltersRoute(kv::KVKind kind) : store(std::make_shared<ManagerStore>(kind)) {
    mgr = configmanager::ConfigManager::WithStore(config::BlankConfig(), store).first;
    // The upload state gets a separate MemoryStore for fact times, so `store->gets` counts the
    // manager's reads alone.
    auto state = std::make_shared<UploadState>();
    state->backends = {std::make_shared<Recorder>("file")};
    state->store = std::make_shared<MemoryStore>();
    state->cfgMgr = mgr;
    auto controller = std::make_shared<const auth::BasicAuthAuthController>("u", "p");
    state->hooks.access_token = [](const http::RequestContext& c) { return c.Header("Authorization"); };
    state->hooks.auth_controller = [controller](const http::RequestContext&) { return controller; };
    router.Use([](http::RequestContext& c) {
      requestvalues::SetOrganization(c, types::ID("org_x"));
      c.Next();
    });
    RegisterHandlerWith(router, state);
  }

  std::string Get() {
    http::IncomingRequest req;
    req.method = "GET";
    req.path = "/qmx/proxy/filters";
    req.raw_query = "region=" + kRegion;
    req.target = req.path + "?" + req.raw_query;
    req.headers.emplace("Authorization", auth::BasicAuthorization("u", "p"));
    return router.Serve(std::move(req)).body;
  }

  // Produces the JSON text of a region configuration as it would lie in the store, for tests that
  // write it there without going through the manager.
  static std::string Stored(std::vector<std::string> paths) {
    config::RegionConfig rc = config::BlankRegionConfig();
    rc.Filters.FactArchive.Fields = std::move(paths);
    return rc.ToJSONText();
  }
};

TEST(UploadRegions, AWriteThroughTheManagerReachesTheNextRequestWhateverTheStore) {
  for (auto kind : {kv::KVKind::Local, kv::KVKind::Combo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    FiltersRoute route(kind);
    EXPECT_EQ(route.Get(), R"({"facts":{"filters":[]}})");
    // Asked twice before the write, so that an answer kept from the first request would be in
    // place and the write has to displace it.
    EXPECT_EQ(route.Get(), R"({"facts":{"filters":[]}})");
    // Loads the region together with its lock. The lock is handed back to WriteRegionConfig along
    // with the changed configuration, so loading, changing and writing form one guarded step.
    auto w = route.mgr.LoadRegionConfigWrite(Context::Background(), types::ID("org_x"), types::ID(kRegion));
    ASSERT_TRUE(w) << w.error().Text();
    w->config.Filters.FactArchive.Fields = std::vector<std::string>{"a.b"};
    ASSERT_TRUE(route.mgr.WriteRegionConfig(Context::Background(), types::ID("org_x"), types::ID(kRegion), w->lock,
                                            w->config));
    EXPECT_EQ(route.Get(), R"({"facts":{"filters":["a.b"]}})");
  }
}

TEST(UploadRegions, RegionsAreReadOnceUntilTheConfigurationChangesWhereOnlyThisProcessWrites) {
  FiltersRoute route(kv::KVKind::Local);
  route.Get();
  // Taken as the baseline because the first request may read the store more than once. The five
  // that follow must add nothing to it.
  int after_first = route.store->gets.load();
  EXPECT_GE(after_first, 1);
  for (int i = 0; i < 5; ++i) route.Get();
  EXPECT_EQ(route.store->gets.load(), after_first);
  // Any change of the configuration (here the overlay's write lock) drops what was kept.
  { auto w = route.mgr.Write(); }
  route.Get();
  EXPECT_GT(route.store->gets.load(), after_first);
}

TEST(UploadRegions, WithTheCombinedStoreEveryRequestReadsTheRegionAnew) {
  // Another instance writes the region straight into the shared store: this process's
  // manager hears nothing of it, so nothing may be kept.
  FiltersRoute route(kv::KVKind::Combo);
  EXPECT_EQ(route.Get(), R"({"facts":{"filters":[]}})");
  // Written under the same organization and region the route asks for. The first request above
  // matters: it gives the manager the chance to keep the old, empty answer, which must not be
  // served again.
  ASSERT_TRUE(route.store->Set(Context::Background(), types::ID("org_x"), types::ID(kRegion),
                               configmanager::kRegionConfigKey, FiltersRoute::Stored({"x.y", "z"})));
  EXPECT_EQ(route.Get(), R"({"facts":{"filters":["x.y","z"]}})");
}


// Mounting over the deps: the backends, then the store, are opened when the routes mount;
// the first that cannot be opened fails the mount and nothing is mounted.
TEST(UploadMount, OpensTheDepsAtMountAndReadsTheForcedOrganization) {
  auto recorder = std::make_shared<Recorder>("file");
  auto controller = std::make_shared<const auth::BasicAuthAuthController>("u", "p");
  config::Config cfg = config::BlankConfig();
  cfg.Admin.ForcedOrg = types::ID("org_forced");
  auto mgr = configmanager::ConfigManager::WithStore(std::move(cfg), std::make_shared<kv::NoopKVStore>()).first;
  struct Case {
    std::string name;
    bool backends_open, store_open;
    std::string error;  // of the mount; empty: mounted
  };
  const Case cases[] = {
      {"BackendsFail", false, true, "backends down"},
      {"StoreFails", true, false, "store down"},
      {"BothOpen", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records the order in which the dependencies are opened. Both functions add their name before
    // they decide to fail, so a failed attempt is visible as well.
    std::vector<std::string> opened;
    UploadDeps deps{
        .backends = [&]() -> Result<backends::BackendList> {
          opened.push_back("backends");
          if (!c.backends_open) return Fail("backends down");
          return backends::BackendList{recorder};
        },
        .store = [&]() -> Result<std::shared_ptr<kv::KVStore>> {
          opened.push_back("store");
          if (!c.store_open) return Fail("store down");
          return std::make_shared<MemoryStore>();
        },
        .config = mgr,
    };
    http::Router router;
    // No hooks are set in this test: the credential and the controller travel in the request's
    // values, where the routes mounted by RegisterHandler find them.
    router.Use([controller](http::RequestContext& rc) {
      requestvalues::SetAccessToken(rc, rc.Header("Authorization"));
      requestvalues::SetAuthController(rc, controller);
      // A caller of no organization: the forced one stands in.
      requestvalues::SetOrganization(rc, types::ID());
      rc.Next();
    });
    auto st = RegisterHandler(router, deps);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
    // When the backends fail the store must not be opened at all; when the store fails the
    // backends have already been opened.
    EXPECT_EQ(opened, c.backends_open ? (std::vector<std::string>{"backends", "store"})
                                      : (std::vector<std::string>{"backends"}));

    http::IncomingRequest req;
    req.method = "POST";
    req.path = "/qmx/cmd/v1";
    req.raw_query = kFactQuery;
    req.target = req.path + "?" + req.raw_query;
    req.body = *utils::Gzip(R"({"values":{"a":1}})");
    req.headers.emplace("Authorization", auth::BasicAuthorization("u", "p"));
    // The recorder is shared by all the cases, so the test compares against the count before the
    // request and not against a fixed number.
    size_t before = recorder->got.size();
    auto resp = router.Serve(std::move(req));
    if (!c.error.empty()) {
      // The body is compared because the status would prove little: a stored fact is answered 404
      // as well, but with the "ok" message.
      EXPECT_EQ(resp.body, "404 page not found");
      EXPECT_EQ(recorder->got.size(), before);
      continue;
    }
    ASSERT_EQ(recorder->got.size(), before + 1) << resp.status << " " << resp.body;
    EXPECT_EQ(recorder->got.back().Organization, types::ID("org_forced"));
  }
}

}  // namespace
}  // namespace nta::upload
