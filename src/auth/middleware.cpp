/*
 * Builds the authentication step of an HTTP listener and reads back what that step left on the
 * request. addAuth picks one kind of check from the configuration and returns its handler, which
 * either answers 401 and stops, or stores token, organization and access controller and calls
 * Next. Later handlers fetch these with the Load functions, so this step must run before them.
 * Basic and disabled authentication refuse nothing here; for basic and SSO, judging the token is
 * left to the stored controller.
 */
#include "auth/middleware.h"

#include <fmt/format.h>

#include "auth/auth0_controller.h"
#include "auth/basic_auth.h"
#include "auth/encoding.h"
#include "auth/lib.h"
#include "auth/zr_rbac.h"
#include "configmanager/manager.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "platform/http/client/client.h"
#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"

namespace nta::auth {
namespace {

void StoreCaller(http::RequestContext& c, std::string_view token, const AuthControllerPtr& controller,
                 std::optional<types::ID> user = std::nullopt) {
  types::ID org(c.HeaderView(kOrganizationHeader));
  // Handlers that only hold the task context find the organization there too.
  requestvalues::PutOrg(c, org);
  const bool names_any = controller && controller->NamesAnyOrganization();
  // org is moved away here, so PutOrg has to be given it first. A null controller counts as one
  // that does not name any organization.
  requestvalues::SetCaller(c, std::string(token), std::move(org), controller, std::move(user), names_any);
}

AuthControllerPtr PlaceholderController() {
  // Built with the same credentials that disabledAuth and zrRBACAuth store as the token, so that
  // handlers can run their usual controller checks in those modes too.
  return std::make_shared<BasicAuthAuthController>(std::string(kPlaceholderUser), std::string(kPlaceholderPassword));
}

// The 401 of a missing or refused credential, with the controller's challenge.
void Challenge(http::RequestContext& c, const std::string& challenge) {
  c.SetHeader("WWW-Authenticate", challenge);
  error_utils::AbortWithText(c, 401, "Unauthorized", error_utils::kMessageKey);
}

}  // namespace

std::shared_ptr<const AuthController> InitBasicAuthController(const Context&, const config::HTTPConfig& listener) {
  return std::make_shared<BasicAuthAuthController>(listener.GetUser(), listener.GetPassword());
}

http::HandlerFunc basicAuth(const std::string& name, const config::HTTPConfig& listener) {
  LOG_INFO("Init basic auth for context: {}", name);
  AuthControllerPtr controller = InitBasicAuthController(Context::Background(), listener);
  // Stores a controller whose checks compare credentials only: it never blocks.
  return http::NonBlocking([controller](http::RequestContext& c) {
    StoreCaller(c, c.HeaderView("Authorization"), controller);
    c.Next();
  });
}

http::HandlerFunc disabledAuth(const std::string& name, const config::HTTPConfig& listener) {
  AuthControllerPtr controller = PlaceholderController();
  const std::string token = BasicAuthorization(kPlaceholderUser, kPlaceholderPassword);
  const types::ID user(listener.GetUser());
  return http::NonBlocking([controller, token, user](http::RequestContext& c) {
    // The client's own Authorization header is not read; the stored token is the placeholder pair.
    StoreCaller(c, token, controller, user);
    c.Next();
  });
}

http::HandlerFunc ssoAuthWith(const std::string& name, const std::string& issuer, AuthControllerPtr controller) {
  const std::string challenge = "OIDC=" + QuoteHeaderValue(issuer);
  return [controller, challenge](http::RequestContext& c) {
    std::string_view text = c.HeaderView("Authorization");
    if (text.empty()) text = c.HeaderView("Token");
    if (text.size() < 7) {
      Challenge(c, challenge);
      return;
    }
    // The scheme word ("Bearer ") is dropped unexamined.
    StoreCaller(c, text.substr(7), controller);
    c.Next();
  };
}

Status evaluateZRRBACAuth(http::RequestContext& c, const http::Client& client, const std::string& location,
                          int64_t role_id, const std::string& authorization) {
  // The length is checked first because substr throws when its start lies past the end.
  if (authorization.size() < 7) return Fail(error_utils::ErrBearerTooShort);
  auto answer = EvaluateZRRBAC(c.Ctx(), client, location, authorization.substr(7));
  if (!answer) {
    LOG_ERROR("{}", answer.error().Text());
    return Fail(answer.error());
  }
  // An absent expiration is the zero time, long past.
  auto now = time::Time::Now();
  // The missing expiration is tested before it is dereferenced. An expiration equal to now still
  // passes.
  if (answer->is_revoked || !answer->expiration || now > *answer->expiration)
    return Fail(error_utils::ErrBearerExpired);
  if (!answer->is_superuser) {
    // The conditional yields a temporary vector, whose life the reference extends. An absent list
    // counts as empty, so a caller who is not a superuser is then refused.
    const auto& roles = answer->role_ids ? *answer->role_ids : std::vector<int64_t>{};
    if (std::find(roles.begin(), roles.end(), role_id) == roles.end()) {
      LOG_INFO("[{}] didn't contain {}", fmt::join(roles, " "), role_id);
      return Fail(error_utils::ErrUserLackingPermissions);
    }
  }
  requestvalues::SetUser(c, types::ID(answer->user_id));
  return {};
}

Result<http::HandlerFunc> zrRBACAuth(const std::string& name, const std::string& location, const std::string& ca_file,
                                     int64_t role_id) {
  // One client is built at setup and shared by the requests through the pointer copied into the
  // handler.
  auto client = NewRBACClient(ca_file, std::chrono::seconds(60));
  NTA_TRY(client);
  AuthControllerPtr controller = PlaceholderController();
  const std::string token = BasicAuthorization(kPlaceholderUser, kPlaceholderPassword);
  const std::string challenge = "ZR=" + QuoteHeaderValue(location);
  std::shared_ptr<http::Client> http_client = *client;
  return [=](http::RequestContext& c) {
    auto st = evaluateZRRBACAuth(c, *http_client, location, role_id, c.Header("Authorization"));
    if (!st) {
      LOG_TRACE("Failed verify ZR RBAC Login in context {}: {}", name, st.error().Text());
      Challenge(c, challenge);
      return;
    }
    // No user is passed, as evaluateZRRBACAuth has already set it. Handlers see the placeholder
    // token, not the client's bearer token.
    StoreCaller(c, token, controller);
    c.Next();
  };
}

Result<http::HandlerFunc> addAuth(const std::string& name, const config::HTTPConfig& listener, bool single_tenant,
                                  const configmanager::ConfigManager& manager, const TenancyAccess& tenancy) {
  // The order decides when several kinds are configured: ZR RBAC wins over SSO, and SSO over a
  // basic user. With none of them, requests go on under the placeholder credentials.
  auto rbac = listener.GetZRRBAC();
  if (!rbac.ServiceLocation.empty()) {
    LOG_INFO("Adding ZR RBAC Auth for context {}...", name);
    return zrRBACAuth(name, rbac.ServiceLocation, rbac.CACertFile, rbac.RoleID);
  }
  auto sso = listener.GetSSO();
  if (!sso.Issuer.empty()) {
    std::string text = json::Encode(json::Ordered{{"SingleTenantMode", sso.SingleTenantMode.value_or(false)}});
    LOG_INFO("Adding SSO Auth for context {}...\n{}", name, text);
    LOG_INFO("Single Tenant Mode status is: {}", single_tenant ? "true" : "false");
    // The minute bounds the setup of the controller. The single_tenant argument is what the
    // controller gets; the listener's own setting is only logged. LOG_FATAL must not return here,
    // since the controller is dereferenced next.
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
    auto controller = InitAuth0AuthController(ctx, sso.Issuer, sso.CoreAudience, single_tenant, manager, tenancy);
    if (!controller) LOG_FATAL("Could not set up the SSO access controller: {}", controller.error().Text());
    return ssoAuthWith(name, sso.Issuer, *controller);
  }
  if (!listener.GetUser().empty()) {
    LOG_INFO("Adding Basic Auth for context {}...", name);
    return basicAuth(name, listener);
  }
  LOG_INFO("Disabling auth for context {}", name);
  return disabledAuth(name, listener);
}

AuthControllerPtr LoadAuthController(const http::RequestContext& c) {
  const AuthControllerPtr* controller = requestvalues::AuthController(c);
  // A controller that was not stored and a stored null one both end here.
  if (controller == nullptr || !*controller)
    LOG_FATAL(
        "Access controller not stored in the request context - the authentication middleware must store it after "
        "reading the access token");
  return *controller;
}

std::string LoadAccessToken(const http::RequestContext& c) {
  const std::string* token = requestvalues::AccessToken(c);
  if (token == nullptr)
    LOG_FATAL("Access token not stored in the request context - developer error: set up the right middleware");
  return *token;
}

types::ID LoadOrganization(const http::RequestContext& c) {
  // Unlike the controller and the token, a missing organization or user is no error and reads as
  // an empty ID.
  const auto* id = requestvalues::Organization(c);
  return id ? *id : types::ID();
}

types::ID LoadUser(const http::RequestContext& c) {
  const auto* id = requestvalues::User(c);
  return id ? *id : types::ID();
}

}  // namespace nta::auth
