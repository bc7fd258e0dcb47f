/*
 * Builds the route tables of the administration and billing groups. For the administration group,
 * registration sets the body cap, then the metrics labels, then the scope check, and last binds
 * the routes to handlers made from the configuration manager and the shared dependencies. The
 * scope check reads the controller and the token that an earlier middleware has put on the
 * request, so that middleware must be in place first. The four routes that write the stored
 * overlay are given the same save lock.
 */
#include "admin/admin.h"

#include "admin/routes.h"
#include "auth/controller.h"
#include "auth/middleware.h"
#include "error_utils/reply.h"
#include "metrics/metrics.h"
#include "platform/log/log.h"

namespace nta::admin {

void InternalError(http::RequestContext& c) { error_utils::ReplyText(c, 500, kInternalError); }

http::RouteDefaults AdminRouteDefaults() { return {.max_body_bytes = kMaxAdminBodyBytes}; }

namespace {

// A route that reads a body: one over the group's cap gets the answer the route gives a
// body it cannot decode (`recorded`, when set, is the handler's own status, which the
// metrics record instead).
http::RouteOptions Refusing(int status, std::string msg, int recorded = 0) {
  return {.too_large = [status, msg = std::move(msg), recorded](http::RequestContext& c) {
    c.JSON(status, {{"msg", msg}});
    // Set after the answer is written, so the two statuses can differ: an oversized track body is
    // answered 400 while the metrics count 406. With 0 the metrics keep the status that was sent.
    if (recorded != 0) c.SetHandlerStatus(recorded);
  }};
}

}  // namespace

void CountByRequestURI(http::RouterGroup& group) { group.Labels(metrics::ByRequestURI()); }

http::HandlerFunc RequireScope(std::string scope) {
  return [scope = std::move(scope)](http::RequestContext& c) {
    auto controller = auth::LoadAuthController(c);
    std::string token = auth::LoadAccessToken(c);
    // The two empty ids stand for the administration scope. A request without a controller becomes
    // an error here instead of a null call, and so ends in the same 401 as a refused scope.
    Result<bool> granted = controller ? controller->CheckScope(c.Ctx(), types::ID(), types::ID(), scope, token)
                                      : Result<bool>(Fail("no access controller on the request"));
    // Returning without an abort lets the request go on to its handler. A plain refusal is not
    // logged, while a check that failed is; both answer 401.
    if (granted && *granted) return;
    if (!granted) LOG_INFO("{}", granted.error().Text());
    if (controller) controller->AttachAuthenticateDirective(c);
    error_utils::AbortWithText(c, 401, "Unauthorized");
  };
}

void registerAdminHandler(std::string_view prefix, http::Router& router, const ConfigManager& manager,
                          const Deps& deps) {
  // The group's row: its cap, its labels (every request that reaches the scope check is
  // counted, its refusals included), then the scope check on the header alone.
  auto group = router.Group(prefix);
  group.Defaults(AdminRouteDefaults());
  CountByRequestURI(group);
  group.Checks({RequireScope(std::string(kAdminScope))});
  group.GET("/config", handleGetConfig(manager));
  const auto config = Refusing(406, "Not Acceptable");
  // Track and untrack answer 400 but are counted as 406, unlike the configuration routes, where
  // both are 406.
  const auto paths = Refusing(400, "Could not decode payload", 406);
  group.Handle("POST", "/config", handleUpdateConfig(manager, deps.save_lock), config);
  group.Handle("PATCH", "/config", handleUpdateConfig(manager, deps.save_lock), config);
  group.GET("/config/region", handleGetAdminRegionConfig(manager));
  group.Handle("POST", "/config/set", handleSetConfig(manager, deps.save_lock), config);
  group.Handle("POST", "/config/track/:attribute", handleTrackAttributes(manager), paths);
  group.Handle("POST", "/config/untrack/:attribute", handleUntrackAttributes(manager), paths);
  group.Handle("DELETE", "/config", handleDeleteConfig(manager, deps.save_lock), config);
  group.POST("/lost_nodes", runLostNodes(manager, deps));
  group.POST("/autogrouping", runAutogroupingGeneration(manager, deps));
  group.POST("/cloudfetch", runCloudDataFetch(manager, deps));
  group.POST("/cusum", runCusum(manager, deps));
  group.Handle("POST", "/webhook/change_detection/send", handleSendWebook(manager, deps),
               Refusing(406, "Payload not in JSON format"));
  group.DELETE("/nodes/:match", runDeleteNodes(manager, deps));
  group.DELETE("/events/:match", runDeleteEvents(manager, deps));
  group.GET("/metrics", metrics::ExpositionHandler());
}

void RegisterAdminHandler(http::Router& router, const ConfigManager& manager, const Deps& deps) {
  registerAdminHandler("/admin", router, manager, deps);
  auto billing = router.Group("/billing");
  billing.Defaults(AdminRouteDefaults());
  // Runs once, during registration, on a group that already has the body cap.
  if (deps.billing) deps.billing(billing, manager);
}

}  // namespace nta::admin
