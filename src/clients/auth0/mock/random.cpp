/*
 * Forwards to the shared generator, and prefixes sixteen of its digits with "org_".
 */
#include "clients/auth0/mock/random.h"

#include "utils/random.h"

namespace nta::clients::auth0::mock {

std::string RandomString(size_t n) { return utils::RandomString(n); }

std::string RandomAuth0OrgId() { return "org_" + RandomString(16); }

}  // namespace nta::clients::auth0::mock
