// Access checkers of the identity-provider controller: is the token genuine, whose is
// it, which organization does it name, may it do a thing in an organization and region.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auth/controller.h"
#include "auth/jwt.h"

namespace nta::auth {

class accessChecker {
 public:
  virtual ~accessChecker() = default;
  virtual Result<bool> CheckOrgMember(const Context& ctx, const types::ID& org, const std::string& token) const = 0;
  virtual Result<bool> CheckProxyScope(const Context& ctx, const types::ID& org, const types::ID& region,
                                       const std::string& permission, const std::string& token) const = 0;
  virtual Result<ClaimsResult> CheckScopeAndGetClaims(const Context& ctx, const types::ID& org,
                                                      const types::ID& region, const std::string& permission,
                                                      const std::string& token) const = 0;
  virtual Result<types::ID> GetOrgID(const Context& ctx, const types::ID& region, const std::string& token) const = 0;
  virtual Result<types::ID> GetUserID(const Context& ctx, const types::ID& region, const std::string& token) const = 0;
};

// The permission test on the claims of a verified token: "permissions" (array), then
// "scope" (space-separated text; any other type refuses at once), then the array under
// "<coreAudience>/<region>".
ClaimsResult checkPermissions(const json::Value& claims, const std::string& coreAudience, const types::ID& region,
                              const std::string& permission);

// One tenant: every token that verifies for the core audience may do everything.
class singleTenantChecker final : public accessChecker {
 public:
  singleTenantChecker(Verifier verifier, std::string issuer, std::string coreAudience)
      : verifier_(std::move(verifier)), issuer_(std::move(issuer)), coreAudience_(std::move(coreAudience)) {}

  Result<bool> CheckOrgMember(const Context& ctx, const types::ID& org, const std::string& token) const override;
  Result<bool> CheckProxyScope(const Context& ctx, const types::ID& org, const types::ID& region,
                               const std::string& permission, const std::string& token) const override;
  Result<ClaimsResult> CheckScopeAndGetClaims(const Context& ctx, const types::ID& org, const types::ID& region,
                                              const std::string& permission,
                                              const std::string& token) const override;
  Result<types::ID> GetOrgID(const Context& ctx, const types::ID& region, const std::string& token) const override;
  Result<types::ID> GetUserID(const Context& ctx, const types::ID& region, const std::string& token) const override;

 private:
  Verifier verifier_;
  std::string issuer_;
  std::string coreAudience_;
};

std::shared_ptr<accessChecker> newSingleTenantChecker(std::shared_ptr<const KeySet> keys, std::string issuer,
                                                      std::string coreAudience);

// Whether a user belongs to an organization (the identity provider's answer).
using OrgMembershipFunc = std::function<Result<bool>(const Context&, const types::ID& org, const types::ID& user)>;
// Whether an organization owns a region (the tenancy database's answer).
using RegionInOrgFunc = std::function<Result<bool>(const Context&, const types::ID& org, const types::ID& region)>;

// Many tenants: the token's organization claim, the tenancy database's record of which
// organization owns which region, and the token's permission claims decide.
class regionRBACEnabled final : public accessChecker {
 public:
  regionRBACEnabled(std::shared_ptr<const KeySet> keys, OrgMembershipFunc membership, RegionInOrgFunc regionInOrg,
                    std::string issuer, std::string coreAudience)
      : keys_(std::move(keys)),
        membership_(std::move(membership)),
        regionInOrg_(std::move(regionInOrg)),
        issuer_(std::move(issuer)),
        coreAudience_(std::move(coreAudience)) {}

  Result<bool> CheckOrgMember(const Context& ctx, const types::ID& org, const std::string& token) const override;
  Result<bool> CheckProxyScope(const Context& ctx, const types::ID& org, const types::ID& region,
                               const std::string& permission, const std::string& token) const override;
  Result<ClaimsResult> CheckScopeAndGetClaims(const Context& ctx, const types::ID& org, const types::ID& region,
                                              const std::string& permission,
                                              const std::string& token) const override;
  Result<types::ID> GetOrgID(const Context& ctx, const types::ID& region, const std::string& token) const override;
  Result<types::ID> GetUserID(const Context& ctx, const types::ID& region, const std::string& token) const override;

 private:
  // The verifier for an audience. All audiences share the issuer's one key set; the
  // audience is compared as a claim, so nothing grows with what callers send.
  Verifier getVerifier(const std::string& audience) const { return Verifier(keys_, audience); }
  const std::string& audienceFor(const types::ID& region) const {
    return region.empty() ? coreAudience_ : region.String();
  }

  std::shared_ptr<const KeySet> keys_;
  OrgMembershipFunc membership_;
  RegionInOrgFunc regionInOrg_;
  std::string issuer_;
  std::string coreAudience_;
};

}  // namespace nta::auth
