// Random helpers of the in-memory client (not cryptographic).
#pragma once

#include <string>

namespace nta::clients::auth0::mock {

// n lower-case hexadecimal digits from the process-wide generator of utils/random.h
// (seeded with the time at start); safe to call from any thread.
std::string RandomString(size_t n);
// "org_" and 16 lower-case hexadecimal digits.
std::string RandomAuth0OrgId();

}  // namespace nta::clients::auth0::mock
