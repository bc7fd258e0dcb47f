// The organization API's route table, in registration order: one row per route with its
// handler, the checks made on its header before the handler runs (in the order the
// route's handler gives them; each answers and ends the request when it fails), and, for
// routes that read a JSON body, the refusal of a body over the cap. Every row shares the
// body cap (kMaxBodyBytes) and the 60 s deadline from the request's arrival. O is
// "/organization/:org-id", R is O + "/region/:region-id", P is R + "/proxy/:proxy-id".
//
// The checks answer: a refused permission, membership or unknown caller 401
// {"msg": "Unauthorized"}; a path identifier that cannot name data 404
// {"msg": "Resource not found"}, after the permission check; a region or proxy of
// another organization the store's answer. A body over the cap gets the refusal text
// that the handler answers an undecodable body with, so that the client sees the same
// 400 whichever way it fails.
#include <optional>

#include "orgapi/handler.h"
#include "orgapi/handlers.h"
#include "orgapi/internal.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"

namespace nta::orgapi {

namespace {

using Handler = void (*)(http::RequestContext&, const OrgApiDeps&);

struct Route {
  const char* method;
  const char* path;
  Handler handler;
  http::HandlersChain checks;
  // Set for routes that read a JSON body: the refusal text and the status recorded.
  std::optional<std::string_view> refusal = std::nullopt;
  int recorded = 406;
};

#define O "/organization/:org-id"
#define R O "/region/:region-id"
#define P R "/proxy/:proxy-id"

std::vector<Route> Table(const std::shared_ptr<const OrgApiDeps>& d) {
  constexpr std::string_view kInternal = error_utils::kInternalServerErrorText;
  const auto query_region = [] { return RegionPermission("query:region"); };
  const auto admin_region = [] { return RegionPermission("admin:region"); };
  const auto admin_region_caller = [] { return RegionPermission("admin:region", OrgFrom::kCaller); };
  return {
      {"GET", "/slack_config", getSlackConfig, {}},                                                       // 1
      {"GET", "/roles", getRoles, {CallerUser()}},                                                        // 2
      {"GET", "/organization", getOrganizations, {CallerUser()}},                                         // 3
      // The membership of the new organization is checked once it exists.
      {"POST", "/organization", createOrganization,
       {CallerUser(LogAt::kError, "Failed to create organization: {}")}, kMalformed},                     // 4
      {"GET", O, getOrganization, {OrgMember(), OrgID()}},                                                // 5
      {"GET", O "/regions", getAllRegions, {OrgPermission(), OrgID()}},                                   // 6
      {"DELETE", O, deleteOrganization, {OrgPermission(), OrgID()}},                                      // 7
      {"POST", O "/stripe/sync", syncOrgWithStripe, {OrgPermissionWithClaims(), OrgID()}},                // 8
      {"POST", O "/stripe/subscribe", subscribeOrgViaStripe, {OrgPermission(), OrgID()}, kInternal, 500}, // 9
      {"GET", O "/stripe/products", getProductList, {OrgPermission(), OrgID()}},                          // 10
      {"GET", O "/stripe/invoices", getOrgInvoices, {OrgPermission(), OrgID()}},                          // 11
      {"GET", O "/stripe/invoices/upcoming", getUpcomingOrgInvoice, {OrgPermission(), OrgID()}},          // 12
      {"GET", O "/stripe/payment_methods", getPaymentMethods, {OrgPermission(), OrgID()}},                // 13
      {"GET", O "/users", getOrganizationUsers, {OrgPermission(), OrgID()}},                              // 14
      {"POST", O "/users", updateOrganizationUsers, {OrgPermission(), OrgID()}, kNotAcceptable},          // 15
      {"DELETE", O "/users", deleteOrganizationUsers, {OrgPermission(), OrgID()}},                        // 16
      {"POST", O "/invite", inviteToOrganization, {OrgPermissionWithClaims(), OrgID()}, kNotAcceptable},  // 17
      {"GET", O "/invite", listOutstandingInvites, {OrgPermission(), OrgID()}},                           // 18
      {"POST", O "/slack_enable", slackEnableOrganization, {CallerUser(), OrgPermission(), OrgID()}, kMalformed},  // 19
      {"GET", O "/slack_status", slackStatusOrganization, {CallerUser(), OrgMember(), OrgID()}},          // 20
      {"POST", O "/credential/:type", createCredential, {OrgPermission(), OrgID()}, kMalformed},          // 21
      {"GET", O "/credentials", getAllCredentials, {OrgPermission(), OrgID()}},                           // 22
      {"GET", O "/region", getRegions,                                                                    // 23
       {CallerUser(LogAt::kWarn, "Invalid token, after determining token valid: {}"), PermittedRegions(), OrgID()}},
      {"POST", O "/region", createRegion,                                                                 // 24
       {OrgPermission(), OrgID(),
        CallerUser(LogAt::kInfo, "Error trying to get SID out of already-validated token: {}")},
       kMalformed},
      {"GET", R, getRegion, {query_region(), OrgRegionIDs()}},                                            // 25
      {"PATCH", R, patchRegion, {admin_region(), OrgRegionIDs()}, kMalformed},                            // 26
      {"DELETE", R, deleteRegion, {ControllerPresent(), OrgPermission(), OrgRegionIDs(), RegionOwned(d)}},  // 27
      {"GET", R "/users/:user-id", getUserRegionPermissions, {admin_region(), OrgRegionIDs(), UserParam()}},  // 28
      // Its refusal is the internal-error reply, recorded as 500.
      {"POST", R "/users/:user-id", setUserRegionPermissions, {admin_region(), OrgRegionIDs(), UserParam()},
       kInternal, 500},                                                                                   // 29
      {"GET", R "/config", getRegionConfig, {query_region(), OrgRegionIDs()}},                            // 30
      // Its body is decoded before the permission check, which its handler makes.
      {"POST", R "/config", updateRegionConfig, {}, kNotAcceptable},                                      // 31
      {"GET", R "/proxy", getProxies, {admin_region(), OrgRegionIDs()}},                                  // 32
      {"POST", R "/proxy", createProxy, {admin_region(), OrgRegionIDs()}, kMalformed},                    // 33
      {"DELETE", P, deleteProxy, {admin_region(), OrgRegionIDs(), ProxyParam(), ProxyOwned(d)}},          // 34
      {"GET", P, getProxy, {admin_region(), OrgRegionIDs(), ProxyParam()}},                               // 35
      {"PATCH", P, patchProxy, {admin_region(), OrgRegionIDs(), ProxyParam()}, kMalformed},               // 36
      {"GET", P "/token", getProxyToken,
       {ControllerPresent(), admin_region(), OrgRegionIDs(), ProxyParam(), ProxyOwned(d)}},               // 37
      {"DELETE", P "/token", revokeProxyToken,
       {ControllerPresent(), admin_region(), OrgRegionIDs(), ProxyParam(), ProxyOwned(d)}},               // 38
      {"POST", R "/paths/:attribute/track", handleTrackAttributes,
       {admin_region_caller(), OrgRegionIDs(OrgFrom::kCaller)}, "Could not decode payload"},              // 39
      {"POST", R "/paths/:attribute/untrack", handleUntrackAttributes,
       {admin_region_caller(), OrgRegionIDs(OrgFrom::kCaller)}, "Could not decode payload"},              // 40
  };
}

#undef P
#undef R
#undef O

}  // namespace

void mountRoutes(http::RouterGroup& group, std::shared_ptr<const OrgApiDeps> deps) {
  for (Route& r : Table(deps)) {
    // The body is read only once the row's checks have passed, and counted against the
    // cap while it is read.
    http::RouteOptions options{.max_body_bytes = kMaxBodyBytes};
    // 60 s from the request's arrival; one that waited past it does nothing and gets the
    // error reply a deadline met in the handler gets.
    options.deadline = kHandlerTimeout;
    options.deadline_exceeded = [](http::RequestContext& c) {
      error_utils::sendErrorResponse(c, ErrDeadlineExceeded, error_utils::ErrorLog::kEvery);
    };
    options.checks = std::move(r.checks);
    if (r.refusal) {
      options.too_large = [text = *r.refusal, recorded = r.recorded](http::RequestContext& c) {
        RejectPayload(c, text, recorded);
      };
    }
    group.Handle(r.method, r.path, [deps, handler = r.handler](http::RequestContext& c) { handler(c, *deps); },
                 std::move(options));
  }
}

}  // namespace nta::orgapi
