// The authentication middleware of the query, admin and upload listeners, chosen once
// per listener from its settings: ZR RBAC service, then SSO, then basic credentials,
// else off. It stores the caller's credential, organization, access controller and
// (where known) user in the request context for the handlers' permission checks.
#pragma once

#include <memory>
#include <string>

#include "auth/auth0_controller.h"
#include "auth/controller.h"
#include "config/config.h"
#include "platform/error/error.h"
#include "platform/http/router.h"

namespace nta::configmanager {
class ConfigManager;
}

namespace nta::auth {

inline constexpr const char* kOrganizationHeader = "NTA-Organization";

// Placeholder credential of the RBAC and disabled modes: the basic controller stored
// beside it accepts exactly it, so every later check passes.
inline constexpr std::string_view kPlaceholderUser = "a";
inline constexpr std::string_view kPlaceholderPassword = "b";

// Builds the listener's middleware from a copy of the listener's settings. Call it
// WITHOUT holding the manager's read lock: SSO mode takes the lock briefly to copy the
// identity-provider and database settings, releases it, and only then builds its
// clients (network set-up never runs under the lock, and the lock is never taken twice
// on one thread).
// `tenancy` is used by SSO mode alone. The basic and disabled modes are marked
// http::NonBlocking: they and the controllers they store only compare credentials.
Result<http::HandlerFunc> addAuth(const std::string& name, const config::HTTPConfig& listener, bool single_tenant,
                                  const configmanager::ConfigManager& manager, const TenancyAccess& tenancy = {});

http::HandlerFunc basicAuth(const std::string& name, const config::HTTPConfig& listener);
Result<http::HandlerFunc> zrRBACAuth(const std::string& name, const std::string& location,
                                     const std::string& ca_file, int64_t role_id);
// The SSO middleware around an already built identity-provider controller.
http::HandlerFunc ssoAuthWith(const std::string& name, const std::string& issuer, AuthControllerPtr controller);
http::HandlerFunc disabledAuth(const std::string& name, const config::HTTPConfig& listener);

// The basic controller of a listener's `user` and `password`.
std::shared_ptr<const AuthController> InitBasicAuthController(const Context& ctx, const config::HTTPConfig& listener);

// Judges an "Authorization" value with the RBAC service; on success stores "nta-user".
Status evaluateZRRBACAuth(http::RequestContext& c, const http::Client& client, const std::string& location,
                          int64_t role_id, const std::string& authorization);

// The stored controller and credential. Their absence is a wiring fault (a route
// mounted without the middleware) and ends the process.
AuthControllerPtr LoadAuthController(const http::RequestContext& c);
std::string LoadAccessToken(const http::RequestContext& c);
// The organization and user stored by the middleware (empty when absent).
types::ID LoadOrganization(const http::RequestContext& c);
types::ID LoadUser(const http::RequestContext& c);

}  // namespace nta::auth
