// The organization API's route table, in registration order. O is
// "/organization/:org-id", R is O + "/region/:region-id", P is R + "/proxy/:proxy-id".
// Routes with a JSON body carry the refusal text that their handler answers when the
// body exceeds the cap, so that the client sees the same 400 whichever way it fails.
#include <optional>

#include "orgapi/handler.h"
#include "orgapi/handlers.h"
#include "orgapi/internal.h"
#include "error_utils/reply.h"

namespace nta::orgapi {

namespace {

using Handler = void (*)(http::RequestContext&, const OrgApiDeps&);

struct Route {
  const char* method;
  const char* path;
  Handler handler;
  // Set for routes that read a JSON body: the refusal text and the status recorded.
  std::optional<std::string_view> refusal = std::nullopt;
  int recorded = 406;
};

#define O "/organization/:org-id"
#define R O "/region/:region-id"
#define P R "/proxy/:proxy-id"

const std::vector<Route>& Table() {
  static const std::vector<Route> table = {
      {"GET", "/slack_config", getSlackConfig},                                   // 1
      {"GET", "/roles", getRoles},                                                // 2
      {"GET", "/organization", getOrganizations},                                 // 3
      {"POST", "/organization", createOrganization, kMalformed},                  // 4
      {"GET", O, getOrganization},                                                // 5
      {"GET", O "/regions", getAllRegions},                                       // 6
      {"DELETE", O, deleteOrganization},                                          // 7
      {"POST", O "/stripe/sync", syncOrgWithStripe},                              // 8
      {"POST", O "/stripe/subscribe", subscribeOrgViaStripe, "Internal server error - please be patient", 500},  // 9
      {"GET", O "/stripe/products", getProductList},                              // 10
      {"GET", O "/stripe/invoices", getOrgInvoices},                              // 11
      {"GET", O "/stripe/invoices/upcoming", getUpcomingOrgInvoice},              // 12
      {"GET", O "/stripe/payment_methods", getPaymentMethods},                    // 13
      {"GET", O "/users", getOrganizationUsers},                                  // 14
      {"POST", O "/users", updateOrganizationUsers, kNotAcceptable},              // 15
      {"DELETE", O "/users", deleteOrganizationUsers},                            // 16
      {"POST", O "/invite", inviteToOrganization, kNotAcceptable},                // 17
      {"GET", O "/invite", listOutstandingInvites},                               // 18
      {"POST", O "/slack_enable", slackEnableOrganization, kMalformed},           // 19
      {"GET", O "/slack_status", slackStatusOrganization},                        // 20
      {"POST", O "/credential/:type", createCredential, kMalformed},              // 21
      {"GET", O "/credentials", getAllCredentials},                               // 22
      {"GET", O "/region", getRegions},                                           // 23
      {"POST", O "/region", createRegion, kMalformed},                            // 24
      {"GET", R, getRegion},                                                      // 25
      {"PATCH", R, patchRegion, kMalformed},                                      // 26
      {"DELETE", R, deleteRegion},                                                // 27
      {"GET", R "/users/:user-id", getUserRegionPermissions},                     // 28
      // Its refusal is the internal-error reply, recorded as 500.
      {"POST", R "/users/:user-id", setUserRegionPermissions, "Internal server error - please be patient", 500},  // 29
      {"GET", R "/config", getRegionConfig},                                      // 30
      {"POST", R "/config", updateRegionConfig, kNotAcceptable},                  // 31
      {"GET", R "/proxy", getProxies},                                            // 32
      {"POST", R "/proxy", createProxy, kMalformed},                              // 33
      {"DELETE", P, deleteProxy},                                                 // 34
      {"GET", P, getProxy},                                                       // 35
      {"PATCH", P, patchProxy, kMalformed},                                       // 36
      {"GET", P "/token", getProxyToken},                                         // 37
      {"DELETE", P "/token", revokeProxyToken},                                   // 38
      {"POST", R "/paths/:attribute/track", handleTrackAttributes, "Could not decode payload"},      // 39
      {"POST", R "/paths/:attribute/untrack", handleUntrackAttributes, "Could not decode payload"},  // 40
  };
  return table;
}

#undef P
#undef R
#undef O

}  // namespace

void mountRoutes(http::RouterGroup& group, std::shared_ptr<const OrgApiDeps> deps) {
  for (const Route& r : Table()) {
    // The body is read only once the handler's permission check has passed, and counted
    // against the cap while it is read.
    http::RouteOptions options{.max_body_bytes = kMaxBodyBytes};
    // 60 s from the request's arrival; one that waited past it does nothing and gets the
    // error reply a deadline met in the handler gets.
    options.deadline = kHandlerTimeout;
    options.deadline_exceeded = [](http::RequestContext& c) {
      error_utils::sendErrorResponse(c, ErrDeadlineExceeded, error_utils::ErrorLog::kEvery);
    };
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
