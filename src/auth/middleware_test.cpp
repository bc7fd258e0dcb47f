#include "auth/middleware.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "auth/auth0_controller.h"
#include "auth/encoding.h"
#include "auth/lib.h"
#include "auth/zr_proxy.h"
#include "configmanager/manager.h"
#include "kv/noop.h"
#include "platform/http/server.h"
#include "platform/http/client/client.h"
#include "platform/log/log.h"
#include "testing/standin.h"
#include "requestvalues/requestvalues.h"
#include "platform/task/core_tokens.h"

namespace nta::auth {
namespace {

// A listener like the upload one: health ahead of the middleware, then a route whose
// handler asks for "upload:region" the way the upload routes do.
std::unique_ptr<http::Router> MakeRouter(http::HandlerFunc middleware) {
  // Registration order matters: the health checks below send no credential and expect 200, while
  // the filters route must come after Use, because LoadAuthController ends the process when no
  // controller was stored.
  auto router = std::make_unique<http::Router>();
  router->GET("/health", [](http::RequestContext& c) { c.JSON(200, json::Value{{"message", "ok"}}); });
  router->Use(std::move(middleware));
  router->GET("/qmx/proxy/filters", [](http::RequestContext& c) {
    auto controller = LoadAuthController(c);
    auto ok = controller->CheckProxyScope(c.Ctx(), LoadOrganization(c), types::ID(c.Query("region")),
                                          "upload:region", LoadAccessToken(c));
    // A check that failed and a check that said no both end in 401. `!ok` must be tested first,
    // since an error result holds no value to dereference. The message differs on purpose from the
    // middleware's own "Unauthorized", and the tests rely on that.
    if (!ok || !*ok) {
      controller->AttachAuthenticateDirective(c);
      c.AbortWithStatusJSON(401, json::Value{{"message", "Region access not authorized."}});
      return;
    }
    // Echoes the stored user and credential, so that a test can see what the middleware put in the
    // context and not just that it let the request through.
    c.JSON(200, json::Value{{"user", LoadUser(c).String()}, {"token", LoadAccessToken(c)}});
  });
  return router;
}

// Serves a GET without a socket by splitting the target by hand: "/x?region=R" gives path "/x" and
// query "region=R". Without a '?' the whole target is the path; the npos test is needed there,
// because npos + 1 wraps to 0 and would make the whole path the query.
http::OutgoingResponse Get(const http::Router& r, const std::string& path, http::HeaderMap headers = {}) {
  http::IncomingRequest req;
  req.method = "GET";
  req.target = path;
  auto q = path.find('?');
  req.path = path.substr(0, q);
  req.raw_query = q == std::string::npos ? "" : path.substr(q + 1);
  req.headers = std::move(headers);
  return r.Serve(std::move(req));
}

// An absent header reads as empty, so a missing challenge fails the comparison in the test instead
// of dereferencing the end iterator.
std::string Header(const http::OutgoingResponse& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// The basic middleware itself refuses nobody: even the request without credentials reaches the
// handler, whose controller then says no. That is why every 401 here carries the handler's message
// and not "Unauthorized".
TEST(MiddlewareTest, BasicMode) {
  config::UploadHTTPConfig listener;
  listener.User = "up";
  listener.Password = "pw";
  auto router = MakeRouter(basicAuth("upload", listener));
  const std::string route = "/qmx/proxy/filters?region=R";
  struct Case {
    std::string authorization;
    int status;
  };
  // The upper-case "BASIC" row shows that the scheme's case does not matter. "pwx" and "p" are one
  // character longer and shorter than "pw", and "upx" does the same for the user, which would
  // catch a comparison that stops at the shorter text.
  for (const auto& c : std::vector<Case>{{"", 401},
                                         {BasicAuthorization("up", "pw"), 200},
                                         {"BASIC " + Base64StdEncode("up:pw"), 200},
                                         {BasicAuthorization("up", "pwx"), 401},
                                         {BasicAuthorization("up", "p"), 401},
                                         {BasicAuthorization("upx", "pw"), 401}}) {
    http::HeaderMap h;
    // An empty entry stands for a request without the header, not for a header with an empty
    // value.
    if (!c.authorization.empty()) h.emplace("Authorization", c.authorization);
    auto res = Get(*router, route, h);
    EXPECT_EQ(res.status, c.status) << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(res.body, R"({"message":"Region access not authorized."})");
      EXPECT_EQ(Header(res, "WWW-Authenticate"), "Basic");
    }
  }
  EXPECT_EQ(Get(*router, "/health").status, 200);
}

// Basic credentials pass for any organization they name: the caller's flow (the cores'
// and the budgets') is the credential at the client's address, whatever organization each
// request names; without credentials that may, the organization's.
TEST(MiddlewareTest, TheCallersFlowIsTheCredentialsWhereItMayNameAnyOrganization) {
  config::UploadHTTPConfig listener;
  listener.User = "up";
  listener.Password = "pw";
  const configmanager::ConfigManager no_manager;
  auto basic = addAuth("upload", listener, false, no_manager);
  ASSERT_TRUE(basic.has_value());
  const std::string credential = BasicAuthorization("up", "pw");
  // Runs one middleware alone, with no router, on a context that starts with the address's flow,
  // and returns the flow left afterwards. A middleware that forgot to set a flow would return the
  // starting one and fail the comparisons.
  auto flow_after = [&](const http::HandlerFunc& mw, const std::string& org) {
    http::IncomingRequest req;
    req.remote_address = "10.0.0.1:4000";
    req.headers = {{"Authorization", credential}, {"NTA-Organization", org}};
    http::RequestContext c(std::move(req), task::WithFlow(Context::Background(), task::AddressFlow("10.0.0.1:4000")));
    mw(c);
    return task::FlowOf(c.Ctx());
  };
  // The three organizations must give one and the same flow; otherwise a caller could get a fresh
  // share simply by changing the organization header.
  for (const char* org : {"org_a", "org_b", "org_c"})
    EXPECT_EQ(flow_after(*basic, org), task::CredentialFlow(credential, "10.0.0.1:4000")) << org;
  // A controller whose credential binds its organization: the organization's flow.
  auto binding = [](http::RequestContext& c) {
    // The controller passed is null, so nothing tells SetCaller that the credential may name any
    // organization, and the organization's flow is expected.
    requestvalues::SetCaller(c, "token", types::ID(c.HeaderView("NTA-Organization")), nullptr);
  };
  EXPECT_EQ(flow_after(binding, "org_a"), task::OrganizationFlow("org_a"));
}

TEST(MiddlewareTest, ModeSelectionAndDisabledMode) {
  config::UploadHTTPConfig listener;
  // Without state: off, basic and RBAC modes never ask it anything (one that did would fail).
  const configmanager::ConfigManager no_manager;
  // Guards the premise of the test: with a manager that did hold state, a mode that wrongly
  // consulted it could go unnoticed.
  ASSERT_FALSE(no_manager.Valid());
  // Must exist before the first addAuth call, because the chosen mode is recognised by its log
  // line.
  log::Capture capture;
  auto mw = addAuth("upload", listener, false, no_manager);
  ASSERT_TRUE(mw.has_value());
  EXPECT_TRUE(capture.Contains("Disabling auth for context upload"));
  auto router = MakeRouter(*mw);
  auto res = Get(*router, "/qmx/proxy/filters?region=R", {{"NTA-Organization", "org_a"}});
  EXPECT_EQ(res.status, 200);
  // Disabled mode still stores a credential, the placeholder pair, so the handler's check passes
  // without a special case. No user is known, hence the empty text.
  EXPECT_EQ(res.body, json::Encode(json::Value{{"token", BasicAuthorization("a", "b")}, {"user", ""}}));

  // The same listener gains settings step by step and nothing is cleared, so each call must prefer
  // the stronger mode over what is already filled in: off, then basic, then RBAC.
  listener.User = "up";
  listener.Password = "pw";
  ASSERT_TRUE(addAuth("upload", listener, false, no_manager).has_value());
  EXPECT_TRUE(capture.Contains("Adding Basic Auth for context upload..."));

  // An RBAC location wins over user and password; a CA file without PEM fails the set-up.
  listener.ZRRBAC.ServiceLocation = "http://127.0.0.1:1";
  // Reads as an empty file, so no certificate is found. The failure must come back as an error:
  // user and password are still set, and quietly falling back to basic mode would be wrong.
  listener.ZRRBAC.CACertFile = "/dev/null";
  auto rbac = addAuth("upload", listener, false, no_manager);
  ASSERT_FALSE(rbac.has_value());
  // Shows that the RBAC branch was chosen and then failed; the error alone would not tell which
  // mode was being set up.
  EXPECT_TRUE(capture.Contains("Adding ZR RBAC Auth for context upload..."));
}

// Every test gets its own service, so stopping it or reading its list of recorded requests does
// not disturb the other tests.
class RBACModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = rbac_.Start("rbac_service.py");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with the URL
    // of a service that did not start.
    ASSERT_TRUE(started) << started.error().Text();
  }
  nta::standins::StandIn rbac_;
};

// Here the middleware refuses by itself, unlike in basic mode, so the body is "Unauthorized" and
// the challenge names the service's URL. The handler sees only requests that the service has
// already approved.
TEST_F(RBACModeTest, TokensJudgedByTheService) {
  auto mw = zrRBACAuth("upload", rbac_.URL(), "", 1);
  ASSERT_TRUE(mw.has_value());
  auto router = MakeRouter(*mw);
  const std::string challenge = "ZR=\"" + rbac_.URL() + "\"";
  struct Case {
    std::string authorization;
    int status;
  };
  // Besides refused tokens, the rows cover a scheme with no token after it, an answer that is not
  // valid JSON and a missing header. Each of them must end in 401, not in a server error.
  for (const auto& c : std::vector<Case>{{"Bearer good", 200},
                                         {"Bearer superuser", 200},
                                         {"Bearer revoked", 401},
                                         {"Bearer norole", 401},
                                         {"Bearer noexp", 401},
                                         {"Bearer expired", 401},
                                         {"Bearer", 401},
                                         {"Bearer nobody", 401},
                                         {"Bearer badjson", 401},
                                         {"", 401}}) {
    http::HeaderMap h;
    if (!c.authorization.empty()) h.emplace("Authorization", c.authorization);
    auto res = Get(*router, "/qmx/proxy/filters?region=R", h);
    EXPECT_EQ(res.status, c.status) << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(res.body, R"({"message":"Unauthorized"})") << c.authorization;
      EXPECT_EQ(Header(res, "WWW-Authenticate"), challenge);
    } else {
      auto body = json::Parse(res.body).value();
      EXPECT_EQ(body["token"], BasicAuthorization("a", "b"));  // the placeholder, not the bearer
      // "Bearer " is 7 characters long, so "Bearer good" leaves "good" and the expected user is
      // "u-good".
      EXPECT_EQ(body["user"], "u-" + c.authorization.substr(7));
    }
  }
  EXPECT_EQ(Get(*router, "/health").status, 200);
  rbac_.Stop();
  // The same bearer passed a moment ago. With the service gone it must be refused: the earlier
  // approval is not reused, and an unreachable service does not count as consent.
  EXPECT_EQ(Get(*router, "/qmx/proxy/filters?region=R", {{"Authorization", "Bearer good"}}).status, 401);
}

TEST_F(RBACModeTest, TokenProxyRoutes) {
  // The "/off" routes have an empty service location and must answer 412, even for a body that
  // would be accepted elsewhere.
  http::Router router;
  router.POST("/proxy/auth/token", handleNewZRTokenProxy(rbac_.URL(), ""));
  router.POST("/proxy/auth/token/authenticate", handleAuthZRTokenProxy(rbac_.URL(), ""));
  router.POST("/off/auth/token", handleNewZRTokenProxy("", ""));
  router.POST("/off/auth/token/authenticate", handleAuthZRTokenProxy("", ""));
  auto post = [&](const std::string& path, const std::string& body) {
    http::IncomingRequest req;
    req.method = "POST";
    req.target = req.path = path;
    req.body = body;
    return router.Serve(std::move(req));
  };
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  log::Capture capture;
  // Keep the first row first: the check of recorded[0] below expects alice's successful sign-in to
  // be the first request the service received.
  for (const auto& c : std::vector<Case>{
           {"/proxy/auth/token", R"({"login":"alice","password":"pw","x":1})", 200, R"({"token":"tok-alice"})"},
           {"/proxy/auth/token", R"({"login":"alice","password":"nope"})", 401, R"({"msg":"ZR RBAC sign-in failed."})"},
           {"/proxy/auth/token", "nope", 406, R"({"msg":"Invalid payload, or failed to read payload."})"},
           {"/proxy/auth/token", R"({"login":"badjson"})", 500, R"({"msg":"ZR RBAC message invalid."})"},
           {"/off/auth/token", R"({"login":"alice"})", 412, R"({"msg":"ZR RBAC Proxy not enabled."})"},
           {"/off/auth/token/authenticate", R"({"token":"good"})", 412, R"({"msg":"ZR RBAC Proxy not enabled."})"},
           {"/proxy/auth/token/authenticate", R"({"token":"nobody"})", 401, R"({"msg":"Unauthorized"})"},
           {"/proxy/auth/token/authenticate", "[", 406, R"({"msg":"Invalid payload, or failed to read payload."})"},
       }) {
    auto res = post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res.body, c.answer) << c.path << " " << c.body;
  }
  // A revoked token is still answered with 200: this route passes the service's verdict on and
  // leaves the judgement to the client, whereas the middleware refuses the same token.
  auto revoked = post("/proxy/auth/token/authenticate", R"({"token":"revoked","update_last_activity?":false})");
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(json::Parse(revoked.body).value()["is_revoked"], true);
  // The capture began before the first request, so this covers the log lines of failed exchanges
  // too.
  for (const auto& line : capture.Lines()) EXPECT_EQ(line.find("leaked-secret-token"), std::string::npos) << line;

  http::Client client;
  auto recorded = json::Parse(client.Do(Context::Background(), {.url = rbac_.URL() + "/_requests"})->body).value();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded[0]["path"], "/v1/auth/token");
  // Compared as parsed values, so key order does not count. The client's extra "x" was dropped,
  // and the label and lifetime it never sent went out as empty text.
  EXPECT_EQ(json::Parse(recorded[0]["body"].get<std::string>()).value(),
            json::Parse(R"({"label":"","lifetime":"","login":"alice","password":"pw"})").value());
  // The client asked for false, yet the service received true, so the proxy overrides that field.
  // This needs the revoked token's request to be the last one sent to the service before the list
  // is fetched.
  EXPECT_EQ(recorded.back()["body"], R"({"token":"revoked","update_last_activity?":true})");
}

// Uses a real server, since the in-process helpers hand over a finished body and would never pass
// through the reading that enforces the cap.
TEST_F(RBACModeTest, TokenProxyBodiesAreCappedWhileRead) {
  config::Config cfg = config::BlankConfig();
  cfg.HTTP.Query.ZRRBAC.ServiceLocation = rbac_.URL();
  auto mgr = configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first;
  auto router = std::make_shared<http::Router>();
  RegisterProxyHandler("/proxy/", *router, mgr);
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; server.Port() gives the number actually bound.
  opts.port = "0";
  http::Server server(opts, router);
  ASSERT_TRUE(server.Start());
  // Raw exchange: the refusal must come from the header alone, before any body is sent.
  auto exchange = [&](const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::string("connect failed");
    }
    // The read loop below ends when the server closes the connection or when three seconds pass
    // without data. Without the limit, a connection kept open after the answer would hang the
    // test.
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  };
  const std::string refusal = R"({"msg":"Payload too large - at most 1048576 bytes are accepted."})";
  for (const std::string path : {"/proxy/auth/token", "/proxy/auth/token/authenticate"}) {
    // Announces 200000000 bytes and sends none. A server that waited for the body first would stay
    // silent until the receive limit, and the status check would fail on an empty text.
    std::string got = exchange("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << path << ": " << got;
    EXPECT_TRUE(got.ends_with(refusal)) << got;
    std::string chunked = "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A chunked body announces no total, so the cap must be counted during reading. Each chunk
    // holds 0x10000 = 65536 bytes: 16 of them make exactly 1048576, the cap, and the 17th brings
    // the total to 1114112.
    for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    got = exchange(chunked + "0\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << path << ": " << got.substr(0, 100);
    EXPECT_TRUE(got.ends_with(refusal)) << got;
  }
  // A body within the cap still reaches the route.
  std::string small = R"({"login":"alice","password":"pw"})";
  // "Connection: close" makes the server end the connection after its answer, so the read loop
  // stops at once instead of waiting out the three seconds.
  std::string got = exchange("POST /proxy/auth/token HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(small.size()) + "\r\n\r\n" + small);
  EXPECT_TRUE(got.ends_with(R"({"token":"tok-alice"})")) << got;
  server.Stop();
}

class SSOModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = issuer_.Start("oidc_issuer.py");
    ASSERT_TRUE(started) << started.error().Text();
    // The trailing slash is part of the issuer's name here: the discovery address is built by
    // appending to it, and the expected challenge repeats it exactly.
    issuer_url_ = issuer_.URL() + "/";
  }
  std::string Mint(json::Value claims, std::string alg = "RS256", bool flip = false) {
    json::Value req = {{"claims", std::move(claims)}, {"alg", alg}, {"flip", flip}};
    auto res = client_.Do(Context::Background(),
                          {.method = "POST", .url = issuer_.URL() + "/_mint", .body = json::Encode(req)});
    return json::Parse(res->body).value()["token"].get<std::string>();
  }
  nta::standins::StandIn issuer_;
  std::string issuer_url_;
  http::Client client_;
};

TEST_F(SSOModeTest, UploadChecks) {
  // The controller is put together by hand and handed to ssoAuthWith, so neither a manager nor a
  // database is needed; the lambda below replaces the ownership lookup.
  auto keys = std::make_shared<KeySet>(
      KeySetOptions{.issuer = issuer_url_, .discovery_url = issuer_url_ + std::string(kAuth0DiscoveryPath)});
  // The regions table holds (R, org_a).
  auto owned = [](const Context&, const types::ID& org, const types::ID& region) -> Result<bool> {
    return org.String() == "org_a" && region.String() == "R";
  };
  auto checker = std::make_shared<regionRBACEnabled>(keys, nullptr, owned, issuer_url_, "api://default");
  auto controller = std::make_shared<Auth0AuthController>(nullptr, checker, std::nullopt, issuer_url_);
  auto router = MakeRouter(ssoAuthWith("upload", issuer_url_, controller));

  // The time cases are offsets from now: an expiry 60 s ago still passes, while one 200 s ago or
  // an issue time 200 s ahead does not. The tolerated clock difference must therefore lie between
  // those two.
  const int64_t now = time::Time::Now().Unix();
  // Braces around a single string make a JSON array, which is the form `permissions` needs. Under
  // `scope` the same array must be refused, because that claim counts only as space-separated
  // text.
  const json::Value upload = {"upload:region"};
  struct Case {
    std::string name, token, org;
    int status;
  };
  std::vector<Case> cases = {
      {"minted", Mint({{"aud", "R"}, {"permissions", upload}}), "org_a", 200},
      {"other organization", Mint({{"aud", "R"}, {"permissions", upload}}), "org_b", 401},
      {"wrong audience", Mint({{"aud", "S"}, {"permissions", upload}}), "org_a", 401},
      {"expired beyond leeway", Mint({{"aud", "R"}, {"permissions", upload}, {"exp", now - 200}}), "org_a", 401},
      {"expired 60 s ago", Mint({{"aud", "R"}, {"permissions", upload}, {"exp", now - 60}}), "org_a", 200},
      {"issued in the future", Mint({{"aud", "R"}, {"permissions", upload}, {"iat", now + 200}}), "org_a", 401},
      {"wrong permission", Mint({{"aud", "R"}, {"permissions", {"query:region"}}}), "org_a", 401},
      {"scope as array", Mint({{"aud", "R"}, {"scope", upload}}), "org_a", 401},
      {"scope text", Mint({{"aud", "R"}, {"scope", "query:region upload:region"}}), "org_a", 200},
      {"HS256 with the public key", Mint({{"aud", "R"}, {"permissions", upload}}, "HS256-pubkey"), "org_a", 401},
      {"flipped signature", Mint({{"aud", "R"}, {"permissions", upload}}, "RS256", true), "org_a", 401},
  };
  for (const auto& c : cases) {
    auto res = Get(*router, "/qmx/proxy/filters?region=R",
                   {{"Authorization", "Bearer " + c.token}, {"NTA-Organization", c.org}});
    EXPECT_EQ(res.status, c.status) << c.name;
    // Only the challenge is compared, not the body, because some cases may be refused by the
    // middleware and others by the handler; both must name the issuer.
    if (c.status == 401) { EXPECT_EQ(Header(res, "WWW-Authenticate"), "OIDC=\"" + issuer_url_ + "\"") << c.name; }
  }
  // No credential: refused by the middleware itself.
  auto none = Get(*router, "/qmx/proxy/filters?region=R");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"message":"Unauthorized"})");
  EXPECT_EQ(Header(none, "WWW-Authenticate"), "OIDC=\"" + issuer_url_ + "\"");
  // "Token" header fallback, cut the same way.
  EXPECT_EQ(Get(*router, "/qmx/proxy/filters?region=R",
                {{"Token", "Bearer " + Mint({{"aud", "R"}, {"permissions", upload}})}, {"NTA-Organization", "org_a"}})
                .status,
            200);
  EXPECT_EQ(Get(*router, "/health").status, 200);

  // Garbage bearers with random regions do not make the issuer fetch again and again.
  std::mt19937 rng(11);
  for (int i = 0; i < 500; ++i) {
    std::string region = std::to_string(rng());
    // Alternates between text with the three dot-separated parts of a JWT and text with no dots at
    // all, so both early and later rejections are covered. The answers are ignored; only the
    // issuer's counters matter.
    std::string bearer = (i % 2) ? "Bearer x" + std::to_string(rng()) + ".y.z" : "Bearer garbage" + std::to_string(i);
    Get(*router, "/qmx/proxy/filters?region=" + region, {{"Authorization", bearer}, {"NTA-Organization", "org_a"}});
  }
  auto counters = json::Parse(client_.Do(Context::Background(), {.url = issuer_.URL() + "/_counters"})->body).value();
  // The counters run from the issuer's start, so the limit of 2 covers the valid tokens above as
  // well as the 500 garbage ones.
  EXPECT_LE(counters["jwks"].get<int>(), 2);
  EXPECT_LE(counters["discovery"].get<int>(), 2);
}

}  // namespace
}  // namespace nta::auth
