#include "requestvalues/requestvalues.h"

namespace nta::requestvalues {
namespace {

// The only place these names exist.
const std::string kAccessToken = "access-token";
const std::string kOrganization = "organization";
const std::string kAuthController = "auth-controller";
const std::string kUser = "nta-user";
const std::string kRegion = "region";
const std::string kChecked = "route-checks";

types::ID LoadID(const Context& ctx, const std::string& key) {
  const types::ID* v = ctx.ValueAs<types::ID>(key);
  return v ? *v : types::ID();
}

}  // namespace

void SetAccessToken(http::RequestContext& c, std::string token) { c.Set<std::string>(kAccessToken, std::move(token)); }
const std::string* AccessToken(const http::RequestContext& c) { return c.Get<std::string>(kAccessToken); }

void SetOrganization(http::RequestContext& c, types::ID org) { c.Set<types::ID>(kOrganization, std::move(org)); }
const types::ID* Organization(const http::RequestContext& c) { return c.Get<types::ID>(kOrganization); }

void SetAuthController(http::RequestContext& c, AuthControllerPtr controller) {
  c.Set<AuthControllerPtr>(kAuthController, std::move(controller));
}
const AuthControllerPtr* AuthController(const http::RequestContext& c) {
  return c.Get<AuthControllerPtr>(kAuthController);
}

void SetUser(http::RequestContext& c, types::ID user) { c.Set<types::ID>(kUser, std::move(user)); }
const types::ID* User(const http::RequestContext& c) { return c.Get<types::ID>(kUser); }

const std::string& CheckedKey() { return kChecked; }

Context WithOrg(const Context& ctx, const types::ID& org) { return ctx.WithValue(kOrganization, org); }
Context WithRegion(const Context& ctx, const types::ID& region) { return ctx.WithValue(kRegion, region); }
Context WithOrgAndRegion(const Context& ctx, const types::ID& org, const types::ID& region) {
  return WithRegion(WithOrg(ctx, org), region);
}
types::ID LoadOrg(const Context& ctx) { return LoadID(ctx, kOrganization); }
types::ID LoadRegion(const Context& ctx) { return LoadID(ctx, kRegion); }
std::pair<types::ID, types::ID> LoadOrgAndRegion(const Context& ctx) { return {LoadOrg(ctx), LoadRegion(ctx)}; }

}  // namespace nta::requestvalues
