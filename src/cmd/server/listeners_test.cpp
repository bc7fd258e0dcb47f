/*
 * Checks the listener set-up without opening a listening socket. Requests built by Req go straight
 * into a router that setupQueryEngine has filled from stub hooks, or into a bare router with just
 * the access logger, and log lines are read back through a capture. The TLS part works on a
 * temporary directory and calls the file and CA look-ups directly, going through their fallbacks
 * one by one.
 */
#include "cmd/server/listeners.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kv/noop.h"
#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"

namespace nta::cmd::server {
namespace {

namespace fs = std::filesystem;

// The target keeps its query string while path is cut at the "?"; without one, find gives npos and
// substr takes the whole target. The Host added here is what the same-host case of the CORS check
// compares with.
http::IncomingRequest Req(std::string method, std::string target, http::HeaderMap headers = {}) {
  http::IncomingRequest r;
  r.method = std::move(method);
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  r.headers = std::move(headers);
  r.headers.emplace("Host", "127.0.0.1:8080");
  return r;
}

// A failed construction is recorded as a test failure, but the manager is returned all the same.
ConfigManager Manager(config::Config cfg) {
  auto [m, st] = ConfigManager::WithStore(std::move(cfg), std::make_shared<kv::NoopKVStore>());
  EXPECT_TRUE(st) << st.error().Text();
  return m;
}

// The query listener's order: health, CORS, proxy, auth, access log, group routes.
TEST(Engines, QueryListenerOrderCORSAndAccessLog) {
  config::Config cfg = config::BlankConfig();
  cfg.Admin.AllowedOrigins = std::vector<std::string>{"https://ui.example"};
  // Neither "all" nor "none", so only URIs beginning with "/admin" are logged.
  cfg.Admin.AccessLogLevel = "admin";
  ConfigManager m = Manager(cfg);
  Hooks hooks;
  hooks.proxy = [](std::string_view prefix, http::Router& r, const ConfigManager&) {
    r.Group(prefix).GET("/*rest", [](http::RequestContext& c) { c.String(200, "proxied"); });
  };
  // Refuses unless the header says "ok"; otherwise it sets the user and returns without calling
  // Next. The 200 rows below show that the chain goes on in that case.
  hooks.auth = [](std::string_view name, const config::HTTPConfig&, bool, const ConfigManager&) -> Result<http::HandlerFunc> {
    EXPECT_EQ(name, "query");
    return http::HandlerFunc([](http::RequestContext& c) {
      if (c.Header("Authorization") != "ok") return c.AbortWithStatusJSON(401, {{"msg", "Unauthorized"}});
      requestvalues::SetUser(c, types::ID("user-1"));
    });
  };
  hooks.organization = [](http::RouterGroup& g, const ConfigManager&) {
    g.POST("/organization", [](http::RequestContext& c) { c.String(200, "org"); });
  };
  hooks.graphql = [](http::RouterGroup& g, const ConfigManager&) {
    g.POST("/:region", [](http::RequestContext& c) { c.String(200, "graphql " + c.Param("region")); });
  };
  auto router = std::make_shared<http::Router>();
  auto start = setupQueryEngine(router, m, hooks);
  ASSERT_TRUE(start) << start.error().Text();

  http::HeaderMap auth{{"Authorization", "ok"}};
  struct Case {
    std::string method, target;
    http::HeaderMap headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", {}, 200, R"({"message":"ok"})"},
      {"GET", "/proxy/x", {}, 200, "proxied"},
      {"POST", "/organization", {}, 401, R"({"msg":"Unauthorized"})"},
      {"POST", "/organization", auth, 200, "org"},
      {"POST", "/eu-1", auth, 200, "graphql eu-1"},
      {"GET", "/nowhere", {}, 401, R"({"msg":"Unauthorized"})"},
      {"GET", "/nowhere", auth, 404, "404 page not found"},
      {"GET", "/x", {{"Origin", "http://evil.example"}}, 403, ""},
      {"GET", "/health", {{"Origin", "http://127.0.0.1:8080"}}, 200, R"({"message":"ok"})"},
      {"OPTIONS", "/eu-1", {{"Origin", "https://ui.example"}}, 204, ""},
  };
  // The rows pin down the mounting order: health and proxy answer without credentials, an unknown
  // path gives 401 before it can give 404, and a foreign origin gets 403 before authentication is
  // asked. The preflight gets 204 although it carries no credentials.
  for (const auto& tc : cases) {
    auto res = router->Serve(Req(tc.method, tc.target, tc.headers));
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(res.body, tc.body) << tc.method << " " << tc.target;
  }
  auto pre = router->Serve(Req("OPTIONS", "/eu-1", {{"Origin", "https://ui.example"}}));
  EXPECT_EQ(pre.headers.find("Access-Control-Allow-Origin")->second, "https://ui.example");
  EXPECT_EQ(pre.headers.find("Access-Control-Allow-Credentials")->second, "true");
  EXPECT_EQ(pre.headers.find("Access-Control-Max-Age")->second, "43200");
  EXPECT_EQ(pre.headers.find("Access-Control-Allow-Methods")->second, "GET,POST,PUT,PATCH,DELETE,HEAD");

  log::Capture cap;
  // No route matches this path, yet it is logged: the middleware runs for unmatched requests too,
  // and the prefix test accepts "/adminx".
  router->Serve(Req("GET", "/adminx", auth));
  router->Serve(Req("POST", "/organization", auth));
  // Served without credentials and mounted before the logger, so it leaves no line.
  router->Serve(Req("GET", "/health"));
  EXPECT_TRUE(cap.Contains("Access log - User user-1 - Method GET - Route /adminx user=user-1 method=GET route=/adminx"));
  EXPECT_FALSE(cap.Contains("Route /organization"));
  EXPECT_FALSE(cap.Contains("Route /health"));
}

TEST(Engines, AccessLogLevels) {
  // No route is mounted, so each request ends unmatched; only the logger's decision is under test.
  // An unknown level such as "whatever" behaves like "admin", and "/x/admin" doesn't begin with
  // the prefix.
  for (auto [level, uri, logged] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"all", "/organization", true}, {"none", "/admin/config", false}, {"admin", "/admin/config", true},
           {"whatever", "/x/admin", false}}) {
    http::Router r;
    r.Use(queryAccessLogger(level));
    log::Capture cap;
    r.Serve(Req("GET", uri));
    EXPECT_EQ(cap.Contains("Access log - User UNAUTHENTICATED - Method GET - Route " + uri), logged) << level << uri;
  }
}

TEST(Engines, AccessLogFieldsAreQuotedWhenTheyNeedIt) {
  http::Router r;
  r.Use(queryAccessLogger("all"));
  log::Capture cap;
  // The route holds quotes and equals signs, so its field is quoted with the inner quotes escaped,
  // while user and method stay bare.
  r.Serve(Req("GET", "/organization?q=a%20b&x=\"1\""));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(R"( user=UNAUTHENTICATED method=GET route="/organization?q=a%20b&x=\"1\"")"))
      << lines[0];
}

TEST(Engines, TLSFileChecks) {
  // The process id keeps parallel runs out of each other's files.
  fs::path dir = fs::temp_directory_path() / fmt::format("nta-engines-{}", ::getpid());
  fs::create_directories(dir / "search");
  for (const char* n : {"a.cert.pem", "b.cert.pem", "node1.private_key.pem", "other.pem"})
    std::ofstream(dir / "search" / n) << "x";
  TLSLocations locations;
  locations.search_dir = (dir / "search").string();
  config::Config cfg = config::BlankConfig();
  // The certificate name is missing, so the directory is searched and the configured key is
  // replaced too. Sorting leaves "b.cert.pem" as the last certificate, and "other.pem" matches
  // neither suffix.
  auto got = loadServerTLSFileNames(cfg, "/configured.key", "", locations);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->first, (dir / "search" / "node1.private_key.pem").string());
  EXPECT_EQ(got->second, (dir / "search" / "b.cert.pem").string());

  auto missing = checkOwner("Keyfile", (dir / "nope.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Keyfile is not open read-able, or even stat-able -  stat " +
                                        (dir / "nope.pem").string() + ": no such file or directory");
  // Root can open a file of mode 0, so the refusal can't be provoked when running as root.
  if (::getuid() != 0) {
    fs::path locked = dir / "locked.pem";
    std::ofstream(locked) << "x";
    ::chmod(locked.c_str(), 0);
    // Here open fails but stat succeeds, which leads to the message naming the owner.
    auto denied = checkOwner("Certfile", locked.string());
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().Text().starts_with("Certfile is not open read-able - keyfile is owned by UID:GID "));
  }

  std::ofstream(dir / "junk-ca.pem") << "junk";
  // The file can be read, so its bad content is final and the default CA file isn't tried.
  auto junk = buildTLSConf(cfg, (dir / "junk-ca.pem").string(), locations);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Text(), "Invalid PEM certs found");
  locations.default_client_ca = (dir / "missing-default.pem").string();
  cfg.CAServer = "http://127.0.0.1:1";
  cfg.SSLDir = (dir / "ssl").string();
  // Neither file exists, and nothing is expected to answer at the configured CA service, so all
  // three sources fail and the last error is returned.
  auto none = buildTLSConf(cfg, (dir / "missing.pem").string(), locations);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("No method for loading CA Certificate: ")) << none.error().Text();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nta::cmd::server
