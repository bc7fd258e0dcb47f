/*
 * Serves the access controller from one configured user name and password, with no store behind
 * it. Every token check comes down to the same credential comparison, which ignores organization,
 * region and permission. The tenancy operations here make up their answers from the arguments,
 * fixed values or new IDs, so nothing created is remembered and lookups succeed for whatever is
 * asked.
 */
#include "auth/basic_auth.h"

#include "auth/lib.h"
#include "error_utils/error_utils.h"

namespace nta::auth {

void BasicAuthAuthorizer::AttachAuthenticateDirective(http::RequestContext& request) const {
  SetResponseHeader(request, "WWW-Authenticate", "Basic");
}

// Prepares the usual header text for the configured pair, so that most requests need no decoding.
// It is kept only if it passes the full check itself; otherwise accepted_spelling_ stays empty and
// each token is decoded. The check reads user_ and password_, so both must be set first.
BasicAuthAuthorizer::BasicAuthAuthorizer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  std::string spelling = BasicAuthorization(user_, ComparedPassword(password_));
  if (DecodeAndCheck(spelling)) accepted_spelling_ = std::move(spelling);
}

// A match with the prepared text accepts at once, but a mismatch decides nothing: the same
// credentials may be spelled differently, so the token is then decoded. The emptiness test
// matters, because an empty token would equal an empty prepared text.
bool BasicAuthAuthorizer::checkCredentials(const std::string& token) const {
  // Compared in time that depends on the lengths alone, as the decoded halves are.
  if (!accepted_spelling_.empty() && ConstantTimeEqual(token, accepted_spelling_)) return true;
  return DecodeAndCheck(token);
}

bool BasicAuthAuthorizer::DecodeAndCheck(std::string_view token) const {
  auto creds = ParseBasicAuthorization(token);
  if (!creds) return false;
  // Evaluate both halves so a wrong user name costs the same as a wrong password.
  bool user_ok = ConstantTimeEqual(creds->user, user_);
  bool password_ok = ValidatePassword(creds->password, password_);
  return user_ok && password_ok;
}

// Wrong credentials give false, not an error.
Result<bool> BasicAuthAuthorizer::CheckOrgMember(const Context& ctx, const types::ID& org,
                                                 const std::string& token) const {
  return checkCredentials(token);
}

Result<bool> BasicAuthAuthorizer::CheckProxyScope(const Context& ctx, const types::ID& org, const types::ID& region,
                                                  const std::string& permission, const std::string& token) const {
  return checkCredentials(token);
}

Result<bool> BasicAuthAuthorizer::CheckScope(const Context& ctx, const types::ID& org, const types::ID& region,
                                             const std::string& permission, const std::string& token) const {
  // What CheckScopeAndGetClaims grants, without making its claims.
  return checkCredentials(token);
}

Result<ClaimsResult> BasicAuthAuthorizer::CheckScopeAndGetClaims(const Context& ctx, const types::ID& org,
                                                                 const types::ID& region, const std::string& permission,
                                                                 const std::string& token) const {
  if (!checkCredentials(token)) return ClaimsResult{};
  return ClaimsResult{json::Value::object(), true};
}

// Only the ID is filled in, with the fixed organization of this mode; name and description are not
// echoed.
Result<std::optional<types::Organization>> BasicAuthTenancyDirectory::CreateOrganization(
    const Context& ctx, const std::string& name, const std::string& description, const types::ID& creator) const {
  types::Organization org;
  org.ID = types::ID(kBasicAuthOrganizationID);
  return org;
}

// Echoes the proxy under a fresh ID, replacing any ID the caller had set.
Result<types::Proxy> BasicAuthTenancyDirectory::CreateProxy(const Context& ctx, const types::ID& region,
                                                            const types::Proxy& proxy) const {
  types::Proxy out = proxy;
  out.ID = types::NewID();
  return out;
}

Result<types::Region> BasicAuthTenancyDirectory::CreateRegion(const Context& ctx, const types::ID& org,
                                                              const types::ID& creator,
                                                              const types::Region& region) const {
  types::Region out = region;
  out.ID = types::NewID();
  return out;
}

// The auth:: qualifier picks the free function; without it the name would find this method and
// recurse.
Result<ProxyTokenPtr> BasicAuthAuthorizer::Deserialize(std::string_view text) const { return auth::Deserialize(text); }

Result<AllowedRegions> BasicAuthTenancyDirectory::GetAllowedRegions(const Context& ctx, const types::ID& org,
                                                                    const types::ID& user) const {
  return AllowedRegions{{}, false};
}

// The token names no organization, so the caller's own is returned once the credentials pass.
Result<types::ID> BasicAuthAuthorizer::GetOrgID(const Context& ctx, const types::ID& org, const types::ID& region,
                                                const std::string& token) const {
  auto user = GetUserID(ctx, types::ID(), token);
  NTA_TRY(user);
  return org;
}

// Never empty: any ID is reported as existing, with the other fields left at their defaults.
Result<std::optional<types::Organization>> BasicAuthTenancyDirectory::GetOrganization(const Context& ctx,
                                                                                      const types::ID& org) const {
  types::Organization out;
  out.ID = org;
  return out;
}

Result<std::optional<types::Organization>> BasicAuthTenancyDirectory::GetOrganizationByName(
    const Context& ctx, const std::string& name) const {
  types::Organization out;
  out.Name = name;
  return out;
}

Result<types::Region> BasicAuthTenancyDirectory::GetRegion(const Context& ctx, const types::ID& org,
                                                           const types::ID& region) const {
  types::Region out;
  out.ID = region;
  return out;
}

// Checks before parsing, so a name is never taken from a refused token. The second parse is needed
// because the check yields only true or false.
Result<types::ID> BasicAuthAuthorizer::GetUserID(const Context& ctx, const types::ID& region,
                                                 const std::string& token) const {
  if (!checkCredentials(token))
    return Fail("Could not validate BasicAuth access token: err may be credentials refused");
  auto creds = ParseBasicAuthorization(token);
  if (!creds) return Fail(error_utils::ErrRequesterNotAuthorized);
  return types::ID(creds->user);
}

// Every proxy gets the same configured credentials; only the proxy ID differs.
Result<ProxyTokenPtr> BasicAuthTenancyDirectory::IssueToken(const Context& ctx, const types::ID& org,
                                                            const types::ID& region, const types::ID& proxy) const {
  return std::make_shared<BasicAuthProxyToken>(proxy, password_, user_);
}

// The requested ID is ignored, as there is just one user.
Result<types::User> BasicAuthTenancyDirectory::LookupUser(const Context& ctx, const types::ID& user) const {
  types::User out;
  out.Name = user_;
  return out;
}

}  // namespace nta::auth
