/*
 * Relays sign-ins and token checks from clients to the RBAC service. RegisterProxyHandler copies
 * the service location and CA file out of the configuration and mounts two POST routes. Each
 * handler keeps its own copy of the location and a shared client, so later configuration changes
 * do not reach routes already mounted. A request is checked, sent on, and its answer decoded
 * before the client sees a success; failures are answered with fixed texts, and details go to the
 * log.
 */
#include "auth/zr_proxy.h"

#include "auth/lib.h"
#include "auth/zr_rbac.h"
#include "configmanager/manager.h"
#include "error_utils/reply.h"
#include "platform/http/client/client.h"
#include "platform/log/log.h"

namespace nta::auth {
namespace {

// Lets the routes exist without a configured service: callers get a clear 412 instead of an
// unknown path.
http::HandlerFunc NotEnabled() {
  return [](http::RequestContext& c) { error_utils::AbortWithText(c, 412, "ZR RBAC Proxy not enabled."); };
}

// Runs while the handler is being built, so an unusable CA file shows up at setup and not on the
// first request. The dereference below relies on LOG_FATAL not returning.
std::shared_ptr<http::Client> ProxyClient(const std::string& ca_file) {
  auto client = NewRBACClient(ca_file, std::chrono::seconds(300));
  if (!client) LOG_FATAL("Could not set up the ZR RBAC proxy client: {}", client.error().Text());
  return *client;
}

}  // namespace

http::HandlerFunc handleNewZRTokenProxy(const std::string& location, const std::string& ca_file) {
  // Comes before the client is built, so a bad CA file does no harm while no location is set.
  if (location.empty()) return NotEnabled();
  auto client = ProxyClient(ca_file);
  return [client, location](http::RequestContext& c) {
    auto body = c.BindJSON();
    // Unreadable JSON and JSON of the wrong shape both end up as an error in req, giving one 406
    // for either.
    auto req = body ? zrTokenRequest::FromJSON(*body) : Result<zrTokenRequest>(std::unexpected(body.error()));
    if (!req) {
      error_utils::AbortWithText(c, 406, "Invalid payload, or failed to read payload.");
      return;
    }
    // Checked on each request, after the body: a location such as "rbac:8080" gives 500, but a bad
    // body still gets 406 first.
    if (location.find("://") == std::string::npos) {
      LOG_ERROR("Invalid ZR RBAC service location {}", json::Quote(location));
      error_utils::AbortWithText(c, 500, "Service location URL invalid, or other config error.");
      return;
    }
    // The body is rebuilt from the parsed fields, so other members the client sent are not passed
    // on.
    http::Request out{.method = "POST", .url = location + "/v1/auth/token", .body = json::Encode(req->ToJSON())};
    auto res = client->Do(c.Ctx(), out);
    if (!res) {
      LOG_ERROR("Could not contact ZR RBAC service: {}", res.error().Text());
      error_utils::AbortWithText(c, 500, "Could not contact ZR RBAC service. Check logs for more info.");
      return;
    }
    // The service's own status goes back to the client, but its body does not.
    if (res->status != 200) {
      error_utils::AbortWithText(c, res->status, "ZR RBAC sign-in failed.");
      return;
    }
    auto parsed = json::Parse(res->body);
    std::string token;
    bool ok = parsed.has_value() && parsed->is_object();
    // A missing or null token leaves the text empty and still counts as decoded; a number or
    // object does not.
    if (ok && parsed->contains("token")) {
      const auto& t = (*parsed)["token"];
      if (t.is_string()) token = t.get<std::string>();
      else if (!t.is_null()) ok = false;
    }
    if (!ok) {
      // The answer may carry a bearer token: log the reason and status, never the body.
      LOG_ERROR("ZR RBAC sign-in answer could not be decoded (status {}): {}", res->status,
                parsed ? std::string("not an object with a text \"token\"") : BodyFreeDecodeError(parsed.error()).Text());
      error_utils::AbortWithText(c, 500, "ZR RBAC message invalid.");
      return;
    }
    c.JSON(200, json::Ordered{{"token", token}});
  };
}

http::HandlerFunc handleAuthZRTokenProxy(const std::string& location, const std::string& ca_file) {
  if (location.empty()) return NotEnabled();
  auto client = ProxyClient(ca_file);
  return [client, location](http::RequestContext& c) {
    auto body = c.BindJSON();
    std::string token;
    bool ok = body.has_value() && body->is_object();
    if (ok && body->contains("token")) {
      const auto& t = (*body)["token"];
      if (t.is_string()) token = t.get<std::string>();
      else if (!t.is_null()) ok = false;
    }
    // Only the type is checked here; the value is not used, since EvaluateZRRBAC always sends
    // true.
    if (ok && body->contains("update_last_activity?") && !(*body)["update_last_activity?"].is_boolean() &&
        !(*body)["update_last_activity?"].is_null())
      ok = false;
    if (!ok) {
      error_utils::AbortWithText(c, 406, "Invalid payload, or failed to read payload.");
      return;
    }
    // Every failure becomes 401, so a client cannot tell a rejected token from an unreachable
    // service.
    auto answer = EvaluateZRRBAC(c.Ctx(), *client, location, token);
    if (!answer) {
      error_utils::AbortWithText(c, 401, "Unauthorized");
      return;
    }
    c.JSON(200, answer->ToJSON());
  };
}

void RegisterProxyHandler(const std::string& prefix, http::RouterGroup& router,
                          const configmanager::ConfigManager& manager) {
  // Copies that outlive the block below. Building the handlers reads the CA file, which should not
  // happen while the configuration is held.
  std::string location, ca_file;
  {
    auto cfg = manager.Read();
    location = cfg->HTTP.Query.ZRRBAC.ServiceLocation;
    ca_file = cfg->HTTP.Query.ZRRBAC.CACertFile;
  }
  auto group = router.Group(prefix);
  // Unauthenticated routes: the body is capped while it is read, never held whole.
  http::RouteOptions capped{
      .max_body_bytes = kMaxProxyBodyBytes,
      .too_large =
          [](http::RequestContext& c) {
            error_utils::AbortWithText(
                c, 413, fmt::format("Payload too large - at most {} bytes are accepted.", kMaxProxyBodyBytes));
          }};
  group.Handle("POST", "/auth/token", handleNewZRTokenProxy(location, ca_file), capped);
  group.Handle("POST", "/auth/token/authenticate", handleAuthZRTokenProxy(location, ca_file), capped);
}

}  // namespace nta::auth
