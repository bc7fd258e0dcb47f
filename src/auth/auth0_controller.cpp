/*
 * Answers the access controller's calls in SSO mode and builds that controller. Token questions go
 * straight to the access checker chosen at start-up, while tenancy operations first obtain the
 * identity-provider client and stop with an error if there is none. Start-up copies the settings,
 * creates the client if the provider is enabled, opens the database pool, and then picks the
 * checker: single-tenant, or per-region with callbacks into the client and the tenancy database.
 * The client is shared between the directory and the per-region checker, and a disabled provider
 * always leads to the single-tenant checker.
 */
#include "auth/auth0_controller.h"

#include <fmt/format.h>

#include "auth/encoding.h"
#include "auth/lib.h"
#include "configmanager/manager.h"

namespace nta::auth {
namespace {

// Returned by client() for each directory operation when no identity-provider client was built. It
// is one shared sentinel, so the refusal is the same whichever operation was asked for.
const Error ErrNoIdentityProvider = Error::Sentinel("identity provider disabled: operation not available");

// Turns the client's value-plus-error pair into a plain Result. An error wins: whatever value came
// with it is dropped, so callers never see a half-finished result as a success. The value is a
// member of the parameter, which a return statement does not move by itself, hence the explicit
// std::move.
template <typename T>
Result<T> FromPartial(clients::auth0::PartialResult<T> partial) {
  if (partial.error) return std::unexpected(*partial.error);
  return std::move(partial.value);
}

}  // namespace

// Gate in front of the directory operations: a null client_ becomes an error here, so the methods
// below can use the pointer without testing it. The pointer is borrowed; client_ keeps ownership,
// so it must not be deleted or kept beyond this object.
Result<clients::auth0::Auth0Client*> Auth0TenancyDirectory::client() const {
  if (!client_) return Fail(ErrNoIdentityProvider);
  return client_.get();
}

// Names the issuer in the challenge, so that a client without a valid token learns where to get
// one. The issuer is quoted because it becomes part of a header value.
void Auth0Authorizer::AttachAuthenticateDirective(http::RequestContext& request) const {
  SetResponseHeader(request, "WWW-Authenticate", "OIDC=" + QuoteHeaderValue(issuer_));
}

Result<bool> Auth0Authorizer::CheckOrgMember(const Context& ctx, const types::ID& org, const std::string& token) const {
  return validator_->CheckOrgMember(ctx, org, token);
}
Result<bool> Auth0Authorizer::CheckProxyScope(const Context& ctx, const types::ID& org, const types::ID& region,
                                              const std::string& permission, const std::string& token) const {
  return validator_->CheckProxyScope(ctx, org, region, permission, token);
}
// Runs the same check as CheckScopeAndGetClaims and keeps only its verdict, so the two cannot
// disagree. A checker error is passed on as an error and is not turned into false; callers must
// handle "refused" and "could not decide" separately.
Result<bool> Auth0Authorizer::CheckScope(const Context& ctx, const types::ID& org, const types::ID& region,
                                         const std::string& permission, const std::string& token) const {
  auto r = validator_->CheckScopeAndGetClaims(ctx, org, region, permission, token);
  NTA_TRY(r);
  return r->granted;
}
Result<ClaimsResult> Auth0Authorizer::CheckScopeAndGetClaims(const Context& ctx, const types::ID& org,
                                                             const types::ID& region, const std::string& permission,
                                                             const std::string& token) const {
  return validator_->CheckScopeAndGetClaims(ctx, org, region, permission, token);
}
// The organization argument is left unnamed because it plays no part: the answer comes from the
// checker, which gets only the region and the token. Callers can't steer the result by passing an
// organization.
Result<types::ID> Auth0Authorizer::GetOrgID(const Context& ctx, const types::ID&, const types::ID& region,
                                            const std::string& token) const {
  return validator_->GetOrgID(ctx, region, token);
}
Result<types::ID> Auth0Authorizer::GetUserID(const Context& ctx, const types::ID& region,
                                             const std::string& token) const {
  return validator_->GetUserID(ctx, region, token);
}

Result<std::optional<types::Organization>> Auth0TenancyDirectory::CreateOrganization(const Context& ctx,
                                                                                     const std::string& name,
                                                                                     const std::string& description,
                                                                                     const types::ID& creator) const {
  // With no client this line returns ErrNoIdentityProvider before anything is requested. The other
  // directory methods open with the same step.
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return FromPartial(c->CreateOrganization(ctx, name, description, creator));
}
Result<types::Proxy> Auth0TenancyDirectory::CreateProxy(const Context& ctx, const types::ID& region,
                                                        const types::Proxy& proxy) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return FromPartial(c->CreateProxy(ctx, region, proxy));
}
Result<types::Region> Auth0TenancyDirectory::CreateRegion(const Context& ctx, const types::ID& org,
                                                          const types::ID& creator, const types::Region& region) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return FromPartial(c->CreateRegion(ctx, org, creator, region));
}
Status Auth0TenancyDirectory::DeleteOrganization(const Context& ctx, const types::ID& org) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->DeleteOrganization(ctx, org);
}
Status Auth0TenancyDirectory::DeleteOrganizationUser(const Context& ctx, const types::ID& org,
                                                     const types::ID& user) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->DeleteOrganizationUser(ctx, org, user);
}
Status Auth0TenancyDirectory::DeleteProxy(const Context& ctx, const types::ID& proxy) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->DeleteProxy(ctx, proxy);
}
Status Auth0TenancyDirectory::DeleteRegion(const Context& ctx, const types::ID& org, const types::ID& region) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->DeleteRegion(ctx, org, region);
}
// The client reports either an organization or an error, so a success here always holds a value. A
// failed lookup arrives as an error, not as an empty optional.
Result<std::optional<types::Organization>> Auth0TenancyDirectory::GetOrganization(const Context& ctx,
                                                                                  const types::ID& org) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  auto r = c->GetOrganization(ctx, org);
  NTA_TRY(r);
  return std::optional<types::Organization>(std::move(*r));
}
Result<std::optional<types::Organization>> Auth0TenancyDirectory::GetOrganizationByName(const Context& ctx,
                                                                                        const std::string& name) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  auto r = c->GetOrganizationByName(ctx, name);
  NTA_TRY(r);
  return std::optional<types::Organization>(std::move(*r));
}
// The query, size and after values reach the client unchanged; no range is enforced here, so
// limits are up to the caller and the client.
Result<std::vector<types::User>> Auth0TenancyDirectory::GetOrganizationUsers(const Context& ctx, const types::ID& org,
                                                                             const std::string& query, int size,
                                                                             int after) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return FromPartial(c->GetOrganizationUsers(ctx, org, query, size, after));
}
Result<types::Region> Auth0TenancyDirectory::GetRegion(const Context& ctx, const types::ID& org,
                                                       const types::ID& region) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->GetRegion(ctx, org, region);
}
Result<std::vector<std::string>> Auth0TenancyDirectory::GetRegionPermissions(const Context& ctx, const types::ID& org,
                                                                             const types::ID& region,
                                                                             const types::ID& user) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->GetRegionPermissions(ctx, org, region, user);
}
Status Auth0TenancyDirectory::InviteToOrganization(const Context& ctx, const types::ID& org, const std::string& inviter,
                                                   const std::string& invitee_email,
                                                   const std::vector<std::string>& roles) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->InviteToOrganization(ctx, org, inviter, invitee_email, roles);
}
Result<std::vector<types::Organization>> Auth0TenancyDirectory::ListAllOrganizationsFor(const Context& ctx,
                                                                                        const types::ID& user) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->ListAllOrganizationsFor(ctx, user);
}
Result<std::vector<types::User>> Auth0TenancyDirectory::ListOutstandingInvites(const Context& ctx,
                                                                               const types::ID& org) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->ListOutstandingInvites(ctx, org);
}
Result<std::vector<types::Role>> Auth0TenancyDirectory::ListRoles(const Context& ctx) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->ListRoles(ctx);
}
Result<types::User> Auth0TenancyDirectory::LookupUser(const Context& ctx, const types::ID& user) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->LookupUser(ctx, user);
}
Status Auth0TenancyDirectory::SetRegionPermissions(const Context& ctx, const types::ID& org, const types::ID& region,
                                                   const types::ID& user,
                                                   const std::vector<std::string>& permissions) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->SetRegionPermissions(ctx, org, region, user, permissions);
}
Status Auth0TenancyDirectory::UpdateOrganizationUser(const Context& ctx, const types::ID& org, const types::ID& user,
                                                     const std::vector<types::Role>& roles) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  return c->UpdateOrganizationUser(ctx, org, user, roles);
}

// Builds the token from the proxy's application at the identity provider, whose client ID and
// secret are fetched on each call. The region's text goes in last; it is the same text that
// audienceFor in the per-region checker expects as audience for a non-empty region, so the two
// must change together. The organization is not used.
Result<ProxyTokenPtr> Auth0TenancyDirectory::IssueToken(const Context& ctx, const types::ID&, const types::ID& region,
                                                        const types::ID& proxy) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  auto app = c->GetProxy(ctx, proxy);
  NTA_TRY_WRAP(app, "Failed to get proxy from Auth0");
  return std::make_shared<Auth0ProxyToken>(app->ClientID(), app->ClientSecret(), issuer_, region.String());
}

// Works by rotating the client secret of the proxy's application. The secret belongs to the proxy,
// not to one token, so the rotation concerns every holder of that proxy's credentials. The result
// of the rotation is discarded; a later IssueToken fetches the application again.
Status Auth0TenancyDirectory::RevokeToken(const Context& ctx, const types::ID&, const types::ID&,
                                          const types::ID& proxy) const {
  NTA_ASSIGN_OR_RETURN(auto* c, client());
  auto rotated = c->RotateSecret(ctx, proxy);
  NTA_TRY(rotated);
  return {};
}

// Reads the regions from the user's metadata, where the organization ID maps to an object keyed by
// region. For example, {"o1": {"r1": [], "r2": []}} asked for "o1" gives r1 and r2; the values
// under the regions are not looked at. If the metadata, the organization's entry or its object
// form is missing, the list is empty but the flag stays true, unlike the basic-auth answer, which
// pairs an empty list with false.
Result<AllowedRegions> Auth0TenancyDirectory::GetAllowedRegions(const Context& ctx, const types::ID& org,
                                                                const types::ID& user) const {
  auto c = client();
  NTA_TRY(c);
  auto found = (*c)->LookupUser(ctx, user);
  NTA_TRY(found);
  AllowedRegions out{{}, true};
  const auto& meta = found->AppMetadata;
  if (meta.is_object()) {
    auto it = meta.find(org.String());
    if (it != meta.end() && it->is_object())
      for (const auto& [region, _] : it->items()) out.regions.push_back(region);
  }
  return out;
}

Result<std::shared_ptr<const AuthController>> InitAuth0AuthControllerFrom(const Context& ctx, const std::string& issuer,
                                                                          const std::string& coreAudience,
                                                                          bool single_tenant, const config::Config& cfg,
                                                                          const TenancyAccess& tenancy) {
  std::shared_ptr<clients::auth0::Auth0Client> client;
  std::string discovery_url;
  // An unset switch counts as enabled, so only an explicit false leaves the client null.
  if (cfg.Auth0.Enabled.value_or(true)) {
    auto built = clients::auth0::NewClient(ctx, cfg, coreAudience);
    NTA_TRY_WRAP(built, "Failed to create Auth0 Token Issuer");
    client = *built;
    discovery_url = issuer + std::string(kAuth0DiscoveryPath);
  } else {
    // Overrides the caller's choice. The multi-tenant branch below captures the client and
    // dereferences it on membership checks, which a null client would not survive.
    single_tenant = true;
  }
  // All three callbacks are required even for a single tenant, which calls just the first. An
  // empty std::function would otherwise throw when called, possibly long after start-up.
  if (!tenancy.pool || !tenancy.migrated || !tenancy.region_in_org)
    return Fail("The SSO access controller needs the tenancy database");
  // Opened in both modes, since the controller receives it at the end. On failure the message gets
  // context and the original error stays attached as the cause.
  auto pool = tenancy.pool(ctx);
  if (!pool)
    return Fail(Error(fmt::format("Could not connect to postgres instance while setting up auth controller: {}",
                                  pool.error().Text()),
                      pool.error()));
  auto keys = std::make_shared<KeySet>(KeySetOptions{.issuer = issuer, .discovery_url = discovery_url});
  std::shared_ptr<accessChecker> checker;
  if (single_tenant) {
    checker = newSingleTenantChecker(keys, issuer, coreAudience);
  } else {
    // The per-region checker reads the regions table on every region check: bring the
    // tenancy schema up to date first (once per process, whoever asks first).
    auto migrated = tenancy.migrated(ctx);
    if (!migrated)
      return Fail(Error(fmt::format("Could not prepare the tenancy database while setting up auth controller: {}",
                                    migrated.error().Text()),
                        migrated.error()));
    // This is the pool returned by the migration step, not the one opened above, so region checks
    // run against a schema already brought up to date.
    auto pg = *migrated;
    // Captures the shared pointer by value, so the checker keeps the client alive on its own. Each
    // call uses the context of the request being checked, not the start-up context.
    auto membership = [client](const Context& c, const types::ID& org, const types::ID& user) {
      return client->CheckOrgMembership(c, org, user);
    };
    // Holds its own copies of the pool and the ownership callback, because the caller's
    // TenancyAccess may be gone when a check runs.
    auto owned = [pg, in_org = tenancy.region_in_org](const Context& c, const types::ID& org,
                                                       const types::ID& region) { return in_org(c, pg, org, region); };
    checker = std::make_shared<regionRBACEnabled>(keys, membership, owned, issuer, coreAudience);
  }
  // The client may be null here; the directory half then answers with ErrNoIdentityProvider, while
  // token checks go to the checker.
  return std::make_shared<Auth0AuthController>(client, checker, *pool, issuer);
}

Result<std::shared_ptr<const AuthController>> InitAuth0AuthController(const Context& ctx, const std::string& issuer,
                                                                      const std::string& coreAudience,
                                                                      bool single_tenant,
                                                                      const configmanager::ConfigManager& manager,
                                                                      const TenancyAccess& tenancy) {
  config::Config cfg;
  {
    // The inner scope drops the read guard before the client, the pool and the migration are set
    // up, so slow start-up work does not hold up writers of the settings.
    auto locked = manager.Read();
    cfg = *locked;
  }
  return InitAuth0AuthControllerFrom(ctx, issuer, coreAudience, single_tenant, cfg, tenancy);
}

}  // namespace nta::auth
