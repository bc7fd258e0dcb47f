// What the organization API's handlers share: the request's deadline, the permission
// check, path validation, the record binder and the fixed replies.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/controller.h"
#include "config/record.h"
#include "error_utils/reply.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/router.h"
#include "platform/json/json.h"
#include "types/ids.h"

namespace nta::orgapi {

inline constexpr std::chrono::seconds kHandlerTimeout{60};
// JSON bodies beyond this are refused while they are read.
inline constexpr uint64_t kMaxBodyBytes = 1 << 20;

inline constexpr std::string_view kMalformed = "Not acceptable - JSON payload malformed.";
inline constexpr std::string_view kNotAcceptable = "Not Acceptable";
inline constexpr std::string_view kResourceNotFound = "Resource not found";

// The handler's context: the request's (which ends when the client goes away, and carries
// the route's deadline counted from the request's arrival) bounded to 60 s, counted
// against the path organization's share of the tenancy pool.
Context HandlerContext(const http::RequestContext& c);

// The caller's credential and access controller, as the authentication middleware left them.
struct Caller {
  auth::AuthControllerPtr controller;
  std::string token;
};
Caller LoadCaller(const http::RequestContext& c);
// The caller's access controller alone. Its absence (a route mounted without the
// authentication middleware) aborts only the request in hand, answered 500 by the
// listener's recovery.
auth::AuthControllerPtr getAuthController(const http::RequestContext& c);
inline constexpr std::string_view kAuthControllerMissing = "Auth Controller not added to context - dev error.";

// CheckScope with the organization and region given (region empty for
// "admin:organization"); false after answering 401 {"msg": "Unauthorized"}.
bool CheckScope(http::RequestContext& c, const Context& ctx, const Caller& caller, const types::ID& org,
                const types::ID& region, const std::string& permission);
// The caller's user id; nullopt after answering 401 (logging `log_format` with the error
// at `level` when given).
enum class LogAt { kNone, kInfo, kWarn, kError };
std::optional<types::ID> CallerUserID(http::RequestContext& c, const Context& ctx, const Caller& caller,
                                      LogAt level = LogAt::kNone, std::string_view log_format = {});

// The claim "sub" of a token's claims when it is a text; otherwise logs "Auth0 token
// malformed - missing user claim.", answers 401 and gives nullopt.
std::optional<types::ID> SubjectClaim(http::RequestContext& c, const auth::Claims& claims);

// Identifiers from the path (or the organization header) go to the permission check as
// the caller wrote them, so that a refused caller is answered 401 whatever their form;
// once the check passed they are parsed, and a malformed one is answered 404. Stores and
// names only ever see the parsed OrganizationID and RegionID.

// The organization of routes whose check uses the request's organization: that of the
// request context, else the path's (without one the region check would not consult the
// region's owner). As written, for the permission check.
types::ID ContextOrPathOrg(const http::RequestContext& c);
// The path's "org-id" as written, for the permission check.
types::ID PathOrg(const http::RequestContext& c);

// What a route's header-phase checks found, for its handler: the request's deadline and
// caller, and what each check of its row added.
struct Scope {
  Context ctx;
  Caller caller;
  types::OrganizationID org;  // OrgID, OrgRegionIDs
  types::RegionID region;     // OrgRegionIDs
  auth::Claims claims;        // OrgPermissionWithClaims: the token's claims
  types::ID user;             // CallerUser
  auth::AllowedRegions allowed;  // PermittedRegions
  types::ID proxy;            // ProxyParam
};
// The Scope the route's checks left. A route mounted without checks has none: that is a
// programming fault, which aborts the request in hand (500).
Scope* Checked(const http::RequestContext& c);

// The header-phase checks that the routes' rows (routes.cpp) name, in the order each
// route's handler gives them. Each passes (returns) or answers and aborts the chain; the
// first that needs the Scope opens it with the request's deadline and caller. Nothing
// reads the body before they have passed.
enum class OrgFrom {
  kPath,    // the path's "org-id"
  kCaller,  // the request context's organization, else the path's (ContextOrPathOrg)
};
// The caller's access controller is there; otherwise the request is aborted (500) with
// kAuthControllerMissing.
http::HandlerFunc ControllerPresent();
// The caller's user id (401 when there is none; logged with `log_format` at `level`).
http::HandlerFunc CallerUser(LogAt level = LogAt::kNone, std::string_view log_format = {});
// "admin:organization" on the path's organization (401); WithClaims keeps the token's claims.
http::HandlerFunc OrgPermission();
http::HandlerFunc OrgPermissionWithClaims();
// `permission` on the organization and the path's region (401).
http::HandlerFunc RegionPermission(std::string permission, OrgFrom from = OrgFrom::kPath);
// Membership of the path's organization (401).
http::HandlerFunc OrgMember();
// The regions of the path's organization the caller's user may see (401, logged).
http::HandlerFunc PermittedRegions();
// The path's organization parsed (404); OrgRegionIDs: it and the path's region.
http::HandlerFunc OrgID();
http::HandlerFunc OrgRegionIDs(OrgFrom from = OrgFrom::kPath);
// The path's user and proxy identifiers are ones (404).
http::HandlerFunc UserParam();
http::HandlerFunc ProxyParam();

// `permission` on the organization (the path's unless given) and the path's region, then
// the identifiers; for the one route that decodes its body first. nullopt once answered.
std::optional<Scope> CheckRegionScope(http::RequestContext& c, const std::string& permission, Caller caller,
                                      std::optional<types::ID> org = std::nullopt);

// Path identifiers, parsed after the permission check: an organization of 1 to 64
// characters of [A-Za-z0-9_-], a region that is a UUID; nullopt after answering 404
// {"msg": "Resource not found"}.
std::optional<types::OrganizationID> ValidOrg(http::RequestContext& c, const types::ID& org);
std::optional<std::pair<types::OrganizationID, types::RegionID>> ValidOrgRegion(http::RequestContext& c,
                                                                               const types::ID& org,
                                                                               const types::ID& region);
// Proxy and user identifiers: 1 to 256 bytes without control characters.
bool ValidOpaqueID(http::RequestContext& c, std::string_view id);

// {"msg": "OK"} and {"msg": "Unauthorized"} with their statuses.
void OK(http::RequestContext& c);
void Unauthorized(http::RequestContext& c);
// The answer to an undecodable body: status 400 with the handler's text; `recorded` is the
// handler's own status, which the request metrics record.
void RejectPayload(http::RequestContext& c, std::string_view text, int recorded = 406);

// The body as JSON: parsed depth-bounded; invalid UTF-8, or a text holding U+0000
// anywhere (keys included), fails like a parse error, so nothing altered is stored. The
// error never quotes the body.
Result<json::Value> BindBody(const http::RequestContext& c);

// The record binder: an object with the known keys only, each taken from the member of
// exactly that name, else from the first whose name matches regardless of letter case.
// Anything but an object fails.
Result<json::Value> FoldKeys(const json::Value& body, std::initializer_list<std::string_view> keys);
// The same over a configuration record's JSON names, nested records included (the members
// of lists of records keep their keys as given). Anything but an object comes back as it is,
// for the record's decoder to refuse.
json::Value FoldRecordKeys(const config::RecordDesc& desc, const json::Value& body);
// A JSON list of texts.
Result<std::vector<std::string>> TextList(const json::Value& body);

// "size"/"after": absent gives the default; otherwise a decimal in [0, 2^31).
std::optional<int> QueryNumber(const http::RequestContext& c, std::string_view name, int fallback);

}  // namespace nta::orgapi
