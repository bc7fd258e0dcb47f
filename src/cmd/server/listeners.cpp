/*
 * Builds the routes and middleware of each listener and turns its settings into a function that
 * serves them. ListenerSetupsWith wraps the hooks in four set-up functions; calling one reads a
 * snapshot of the configuration, mounts routes in an order that decides which middleware covers
 * them, and hands the router to setupListener. That step fills in the limits and shared budgets,
 * finds the key, certificate and client-CA files when TLS is on, and ends in Serve. The server
 * itself starts only when the returned function is called. All four set-ups hold the same Hooks
 * object, and through it the same budgets.
 */
#include "cmd/server/listeners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ca/ca.h"
#include "metrics/metrics.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"
#include "types/ids.h"

namespace nta::cmd::server {
namespace {

// Sent in preflight answers only, as is the header list below.
constexpr std::string_view kAllowMethods = "GET,POST,PUT,PATCH,DELETE,HEAD";
// A browser drops a cross-origin request that carries a non-simple header missing from this list,
// so a new client header has to be added here too.
constexpr std::string_view kAllowHeaders =
    "Origin,Content-Length,Access-Control-Allow-Origin,Content-Type,Authorization,Token,NTA-Organization";

// Normalizes the text of a path without touching the disk, so symbolic links are not resolved.
// "/a/x/../ca/" becomes "/a/ca/" and then loses its trailing slash; "/" keeps its slash because of
// the size check, and an empty path becomes ".".
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = std::filesystem::path(p).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The settings' path in the file ("http.query"), for the start-up lines and errors.
std::string SettingsKey(const config::Config& cfg, const config::HTTPConfig& settings) {
  // The match is by address, not by value: settings must refer to a member of this very cfg. A
  // copy of cfg.HTTP.Query would fall through to the plain "http".
  if (&settings == &cfg.HTTP.Query) return "http.query";
  if (&settings == &cfg.HTTP.Metrics) return "http.metrics";
  if (&settings == &cfg.HTTP.Admin) return "http.admin";
  if (&settings == &cfg.HTTP.Upload) return "http.upload";
  return "http";
}

// Packs router, options and key by value into the start function, so it stays valid after the
// set-up's local configuration is gone. Nothing is bound here; a bad host or port shows up when
// the function runs.
Result<cmd::ListenerStart> Serve(std::shared_ptr<http::Router> router, http::ServerOptions opts, std::string key) {
  return cmd::ListenerStart([router, opts, key](std::stop_token stop) -> Status {
    http::Server server(opts, router);
    if (auto st = server.Start(); !st) {
      // Name the setting to change: the listener's own error knows only the address.
      const bool host = st.error().Text().find(": lookup ") != std::string::npos;
      // The choice rests on the wording of the error: a text containing ": lookup " blames the
      // host setting, every other start failure the port setting. With key "http.query" the prefix
      // is "http.query.host" or "http.query.port".
      return Fail(Wrap(st.error(), "{}.{}", key, host ? "host" : "port"));
    }
    // For the log line only: an empty host is shown as "*", and a host containing a colon, as an
    // IPv6 address does, gets brackets so that the port after it stays readable.
    const std::string host = opts.host.empty()                              ? std::string("*")
                             : opts.host.find(':') != std::string::npos ? "[" + opts.host + "]"
                                                                         : opts.host;
    // The port is asked of the started server, because the configured one may be "0", which leaves
    // the choice to the system.
    LOG_INFO("{} listener serving on {}:{}{}", key, host, server.Port(), opts.tls ? " (TLS)" : "");
    // Declared after the server and so destroyed before it: no callback can reach a server that is
    // gone. If the stop was requested before this line, the callback runs at once and Wait finds a
    // server already told to stop.
    std::stop_callback on_stop(stop, [&server] { server.Stop(); });
    server.Wait();
    return {};
  });
}

// Mounts what the query and admin listeners have in common. Use covers what is mounted after it,
// so the order of these steps decides who is checked: health comes before CORS, the proxy after
// CORS but before authentication, and the group routes after everything. A failing auth hook is
// reported through failed and leaves the router half mounted, so the caller must check it before
// serving.
void MountQueryLike(const std::shared_ptr<http::Router>& router, const ConfigManager& manager, const Hooks& hooks,
                    const std::string& name, const config::Config& cfg, const config::HTTPConfig& settings,
                    Status& failed) {
  // Health only computes: served on the I/O thread, without the worker hand-off.
  router->Handle("GET", "/health", HealthHandler, {.non_blocking = true});
  // With no origins configured the list is empty, and only requests without an Origin or from the
  // same host get through.
  router->Use(CORS({.allowed_origins = cfg.Admin.AllowedOrigins.value_or(std::vector<std::string>{})}));
  // Mounted ahead of the authentication middleware, so proxy requests reach the hook's routes
  // without passing it.
  if (hooks.proxy) hooks.proxy("/proxy/", *router, manager);
  if (hooks.auth) {
    auto mw = hooks.auth(name, settings, settings.GetSSO().SingleTenantMode.value_or(false), manager);
    if (!mw) {
      failed = Fail(mw.error());
      return;
    }
    router->Use(*mw);
  }
  // Placed after authentication so that the user is already known when the line is written; a
  // request refused there gets no access line.
  router->Use(queryAccessLogger(cfg.Admin.AccessLogLevel));
  // The group is created after the last Use, so its routes run behind CORS, authentication and the
  // access log.
  auto root = router->Group("/");
  if (hooks.organization) hooks.organization(root, manager);
  if (hooks.graphql) hooks.graphql(root, manager);
  if (hooks.admin) hooks.admin(*router, manager);
}

}  // namespace

// The encoder's text of {"message": "ok"}, written once.
void HealthHandler(http::RequestContext& c) { c.RawJSON(200, R"({"message":"ok"})"); }

// Decides in three steps: no Origin or the request's own host passes untouched, an origin outside
// the list gets 403, and a listed one gets the CORS headers. The settings sit behind a shared
// pointer, so copies of the handler share one list.
http::HandlerFunc CORS(CORSSettings settings) {
  auto s = std::make_shared<CORSSettings>(std::move(settings));
  return http::NonBlocking([s](http::RequestContext& c) {
    // Read in place: most requests carry no Origin at all.
    std::string_view origin = c.HeaderView("Origin");
    if (origin.empty()) return c.Next();
    const std::string& host = c.Host();
    auto same_host = [&](std::string_view scheme) {
      return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) && origin.ends_with(host);
    };
    if (same_host("http://") || same_host("https://")) return c.Next();
    // Compared as whole strings, so scheme, port and letter case must equal the configured entry.
    if (std::find(s->allowed_origins.begin(), s->allowed_origins.end(), origin) == s->allowed_origins.end()) {
      c.AbortWithStatus(403);
      return;
    }
    c.SetHeader("Access-Control-Allow-Origin", origin);
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    // A preflight is answered here and never reaches authentication, which matters because
    // browsers send it without credentials. Every OPTIONS request from a listed origin ends this
    // way, even if the path has no route.
    if (c.Method() == "OPTIONS") {
      c.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
      c.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
      // In seconds: 43200 is 12 hours.
      c.SetHeader("Access-Control-Max-Age", "43200");
      // Tells caches that the answer depends on these request headers; otherwise an answer made
      // for one origin could be reused for another.
      c.AddHeader("Vary", "Origin");
      c.AddHeader("Vary", "Access-Control-Request-Method");
      c.AddHeader("Vary", "Access-Control-Request-Headers");
      c.AbortWithStatus(204);
      return;
    }
    // Set before the handler runs, so the headers are in place when it writes its answer.
    c.AddHeader("Vary", "Origin");
    c.Next();
  });
}

http::HandlerFunc queryAccessLogger(std::string level) {
  return http::NonBlocking([level](http::RequestContext& c) {
    // The prefix is tested on the raw request URI: "/adminx" is logged under a level such as
    // "admin", while "/x/admin" is not.
    bool log = level == "all" || (level != "none" && c.RequestURI().starts_with("/admin"));
    if (log) {
      std::string user = "UNAUTHENTICATED";
      // No user in the request values leaves the placeholder, so the line always names somebody.
      if (const auto* id = requestvalues::User(c)) user = id->String();
      const std::string& method = c.Method();
      const std::string& route = c.RequestURI();
      // Checked first so that the message is not formatted when info lines are off.
      if (::nta::log::Enabled(::nta::log::Level::info))
        ::nta::log::WriteFields(::nta::log::Level::info, __FILE__, __LINE__, __func__,
                         fmt::format("Access log - User {} - Method {} - Route {}", user, method, route),
                         {{"user", user}, {"method", method}, {"route", route}});
    }
    // The line is written before the rest of the chain runs, so it can't tell the status, but it
    // is there even if the handler fails.
    c.Next();
  });
}

std::shared_ptr<http::Router> NewMeteredRouter(const ConfigManager& manager) {
  // Read once: a later change of the namespace in the configuration doesn't reach a router that
  // already exists.
  std::string ns = manager.Snapshot().Admin.Prometheus.Namespace;
  auto router = std::make_shared<http::Router>();
  router->Use(metrics::PromMetrics(ns));
  return router;
}

// cfg is one local copy, used for both mounting and listening, so both see the same settings.
// Passing cfg.HTTP.Query by reference along with cfg is what lets SettingsKey recognise it.
Result<cmd::ListenerStart> setupQueryEngine(const std::shared_ptr<http::Router>& router, const ConfigManager& manager,
                                            const Hooks& hooks) {
  config::Config cfg = manager.Snapshot();
  Status failed;
  MountQueryLike(router, manager, hooks, "query", cfg, cfg.HTTP.Query, failed);
  NTA_TRY(failed);
  return setupListener(router, cfg, cfg.HTTP.Query, hooks.tls, hooks.shared);
}

// Mounts the same routes as the query listener; the name given to the auth hook and the settings
// block make the difference.
Result<cmd::ListenerStart> setupAdminEngine(const std::shared_ptr<http::Router>& router, const ConfigManager& manager,
                                            const Hooks& hooks) {
  config::Config cfg = manager.Snapshot();
  Status failed;
  MountQueryLike(router, manager, hooks, "admin", cfg, cfg.HTTP.Admin, failed);
  NTA_TRY(failed);
  return setupListener(router, cfg, cfg.HTTP.Admin, hooks.tls, hooks.shared);
}

// Uses no hooks, so neither authentication nor CORS applies to the metrics and health routes.
Result<cmd::ListenerStart> setupMetricsEngine(const std::shared_ptr<http::Router>& router, const ConfigManager& manager,
                                              const TLSLocations& tls, const ListenerShares& shared) {
  config::Config cfg = manager.Snapshot();
  // Health only computes: served on the I/O thread, without the worker hand-off.
  router->Handle("GET", "/health", HealthHandler, {.non_blocking = true});
  metrics::RegisterHandler("/", *router);
  return setupListener(router, cfg, cfg.HTTP.Metrics, tls, shared);
}

// Has no CORS and no access log. Authentication goes on before the upload routes so that it covers
// them, and an error from either hook ends the set-up.
Result<cmd::ListenerStart> setupUploadEngine(const std::shared_ptr<http::Router>& router, const ConfigManager& manager,
                                             const Hooks& hooks) {
  config::Config cfg = manager.Snapshot();
  // Health only computes: served on the I/O thread, without the worker hand-off.
  router->Handle("GET", "/health", HealthHandler, {.non_blocking = true});
  if (hooks.auth) {
    const auto& settings = cfg.HTTP.Upload;
    auto mw = hooks.auth("upload", settings, settings.GetSSO().SingleTenantMode.value_or(false), manager);
    NTA_TRY(mw);
    router->Use(*mw);
  }
  if (hooks.upload) {
    NTA_TRY(hooks.upload(*router, manager));
  }
  // The upload routes declare their own caps; the listener's applies to the rest.
  return setupListener(router, cfg, cfg.HTTP.Upload, hooks.tls, hooks.shared);
}

// Copies shared budgets and configured limits into the options, then takes the plain or the TLS
// path. Except for the minimum rate, a limit of zero or less in the configuration leaves the
// http::Limits default in place.
Result<cmd::ListenerStart> setupListener(const std::shared_ptr<http::Router>& router, const config::Config& cfg,
                                         const config::HTTPConfig& settings, const TLSLocations& locations,
                                         const ListenerShares& shared) {
  http::ServerOptions opts;
  opts.header_budget = shared.header_budget;
  opts.body_budget = shared.body_budget;
  opts.answer_budget = shared.answer_budget;
  opts.tasks = shared.tasks;
  if (cfg.HTTP.BodyIdleTimeoutMs > 0) opts.limits.body_idle_timeout = std::chrono::milliseconds(cfg.HTTP.BodyIdleTimeoutMs);
  // Zero is a value of its own here and is passed on; only a negative number keeps the defaults.
  // One setting drives both directions, request bodies and answers.
  if (cfg.HTTP.MinBodyRate >= 0) {
    opts.limits.min_body_rate = static_cast<uint64_t>(cfg.HTTP.MinBodyRate);
    opts.limits.min_answer_rate = static_cast<uint64_t>(cfg.HTTP.MinBodyRate);
  }
  if (cfg.HTTP.MinRateGraceMs > 0) opts.limits.min_rate_grace = std::chrono::milliseconds(cfg.HTTP.MinRateGraceMs);
  if (cfg.HTTP.ReadHeaderTimeoutMs > 0)
    opts.limits.read_header_timeout = std::chrono::milliseconds(cfg.HTTP.ReadHeaderTimeoutMs);
  if (cfg.HTTP.IdleTimeoutMs > 0) opts.limits.idle_timeout = std::chrono::milliseconds(cfg.HTTP.IdleTimeoutMs);
  if (cfg.HTTP.DrainTimeoutMs > 0) opts.limits.drain_timeout = std::chrono::milliseconds(cfg.HTTP.DrainTimeoutMs);
  opts.name = SettingsKey(cfg, settings);
  opts.host = settings.GetHost();
  opts.port = settings.GetPort();
  std::string address = fmt::format("{}:{}", opts.host, opts.port);
  // Returns before any file is looked for, so a plain listener needs neither certificates nor the
  // CA service.
  if (settings.GetNoTLS()) return Serve(router, opts, SettingsKey(cfg, settings));

  auto files = loadServerTLSFileNames(cfg, settings.GetKeyFile(), settings.GetCertFile(), locations);
  NTA_TRY(files);
  std::shared_ptr<http::TLSOptions> tls;
  // Here a client certificate is requested but not required, and no CA pool is loaded; the other
  // branch demands one that verifies against the pool.
  if (settings.GetDisableClientAuth()) {
    tls = std::make_shared<http::TLSOptions>();
    tls->client_auth = http::ClientAuth::kRequest;
  } else {
    auto built = buildTLSConf(cfg, settings.GetCACertFile(), locations);
    NTA_TRY(built);
    tls = *built;
  }
  // Both branches made a fresh object, so filling in the files affects this listener alone.
  tls->key_file = files->first;
  tls->cert_file = files->second;
  LOG_INFO("Using keyfile {} and certfile {} on address {}", files->first, files->second, address);
  opts.tls = tls;
  // Must follow the configured time-outs above: TLS can only shorten the value. A configured time
  // above the TLS limit is cut to it, a shorter one stays.
  opts.limits.read_header_timeout = std::min(opts.limits.read_header_timeout, http::kTLSReadHeaderTimeout);
  return Serve(router, opts, SettingsKey(cfg, settings));
}

Result<std::pair<std::string, std::string>> loadServerTLSFileNames(const config::Config& cfg, std::string keyfile,
                                                                   std::string certfile,
                                                                   const TLSLocations& locations) {
  // One missing name is enough to start the search, and a file found there replaces the configured
  // name as well. Whatever the search doesn't find keeps its configured value.
  if (keyfile.empty() || certfile.empty()) {
    LOG_INFO("Either Keyfile or Certfile unset - proceeding to fallback to defaults");
    std::vector<std::string> matches;
    std::error_code ec;
    // The error code keeps a missing or unreadable directory from throwing here; the loop then
    // sees no entries.
    for (const auto& entry : std::filesystem::directory_iterator(locations.search_dir, ec)) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(".pem")) matches.push_back(entry.path().string());
    }
    // Directory order is unspecified, so sorting makes the choice repeatable. The last match wins:
    // of "a.cert.pem" and "b.cert.pem" the second is taken.
    std::sort(matches.begin(), matches.end());
    for (const auto& path : matches) {
      if (path.ends_with("cert.pem")) {
        certfile = path;
      } else if (path.ends_with("private_key.pem")) {
        keyfile = path;
      }
    }
  }
  if (!keyfile.empty() && !certfile.empty()) {
    LOG_INFO("Attempting to use keyfile {} and certfile {}...", keyfile, certfile);
  } else {
    LOG_INFO("No key and cert passed - loading from CA Server");
    auto got = ca::SetupCertificates(cfg);
    NTA_TRY(got);
    // The CA service supplies both names, so a key and a certificate from different sources are
    // not mixed here.
    std::tie(keyfile, certfile) = *got;
  }
  // Checked before serving so that an unreadable file is reported with its owner instead of as a
  // bare TLS failure.
  NTA_TRY(checkOwner("Keyfile", keyfile));
  NTA_TRY(checkOwner("Certfile", certfile));
  return std::make_pair(keyfile, certfile);
}

// Tests by really opening the file, which takes every permission rule into account; mode bits are
// not inspected. A failing close is logged and doesn't change the result.
Status checkOwner(std::string_view label, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::close(fd) != 0) LOG_ERROR("Failed to close file in ownership check: close {}: {}", path, fs::ErrnoText(errno));
    return {};
  }
  // Built before stat is called, because stat may overwrite errno.
  Error open_err(fmt::format("open {}: {}", path, fs::ErrnoText(errno)));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    Error stat_err(fmt::format("stat {}: {}", path, fs::ErrnoText(errno)));
    return Fail(Error(fmt::format("{} is not open read-able, or even stat-able -  {}", label, stat_err.Text()), stat_err));
  }
  return Fail(Error(fmt::format("{} is not open read-able - keyfile is owned by UID:GID {}:{}, but we are user {} -  {}",
                                label, st.st_uid, st.st_gid, ::getuid(), open_err.Text()),
                    open_err));
}

Result<std::shared_ptr<http::TLSOptions>> buildTLSConfWithCA(const std::string& pem) {
  // Text without a single certificate is refused here, since requiring client certificates against
  // an empty pool would turn every client away.
  if (ca::CountPEMCertificates(pem) == 0) return Fail("Invalid PEM certs found");
  auto tls = std::make_shared<http::TLSOptions>();
  tls->client_auth = http::ClientAuth::kRequireVerify;
  tls->client_ca_pem = pem;
  return tls;
}

// Tries the configured file, the default file, then the CA service. Only a failed read moves on to
// the next source: a file that can be read but holds no certificate ends the search with an error.
Result<std::shared_ptr<http::TLSOptions>> buildTLSConf(const config::Config& cfg, const std::string& ca_cert_file,
                                                       const TLSLocations& locations) {
  if (!ca_cert_file.empty()) {
    if (auto text = fs::ReadFile(CleanPath(ca_cert_file))) return buildTLSConfWithCA(*text);
    LOG_INFO("Failed to read CA Cert - loading from CA Server");
  }
  if (auto text = fs::ReadFile(locations.default_client_ca)) return buildTLSConfWithCA(*text);
  LOG_INFO("Failed to read Default CA Cert - loading from CA Server");
  auto pool = ca::SetupCACert(cfg);
  if (!pool) return Fail(fmt::format("No method for loading CA Certificate: {}", pool.error().Text()));
  auto tls = std::make_shared<http::TLSOptions>();
  tls->client_auth = http::ClientAuth::kRequireVerify;
  tls->client_ca_pem = *pool;
  return tls;
}

// The four functions share one heap copy of the hooks, which lives as long as any of them. Missing
// budgets are created before the lambdas are made, so the listeners draw on the same ones; their
// sizes come from the http::Limits defaults, not from the configuration. An unset task pool stays
// unset.
cmd::ListenerSetups ListenerSetupsWith(Hooks hooks) {
  auto h = std::make_shared<Hooks>(std::move(hooks));
  const http::Limits defaults;
  if (!h->shared.header_budget) h->shared.header_budget = http::NewHeaderBudget(defaults.unfinished_header_bytes);
  if (!h->shared.body_budget) h->shared.body_budget = http::NewBodyBudget(defaults);
  if (!h->shared.answer_budget) h->shared.answer_budget = http::NewAnswerBudget(defaults.held_answer_bytes);
  cmd::ListenerSetups s;
  s.query = [h](const ConfigManager& m) { return setupQueryEngine(NewMeteredRouter(m), m, *h); };
  s.admin = [h](const ConfigManager& m) { return setupAdminEngine(NewMeteredRouter(m), m, *h); };
  s.upload = [h](const ConfigManager& m) { return setupUploadEngine(NewMeteredRouter(m), m, *h); };
  // A plain router, so scrapes of the metrics listener don't count themselves in the request
  // metrics.
  s.metrics = [h](const ConfigManager& m) { return setupMetricsEngine(std::make_shared<http::Router>(), m, h->tls, h->shared); };
  return s;
}

}  // namespace nta::cmd::server
