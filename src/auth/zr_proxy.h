// The unauthenticated RBAC token proxy: sign-in and token judgement through this
// service, for clients that cannot reach the RBAC service themselves.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http/router.h"

namespace nta::configmanager {
class ConfigManager;
}

namespace nta::auth {

// Cap on the body of either proxy route (a sign-in or a token is a few hundred bytes).
inline constexpr uint64_t kMaxProxyBodyBytes = uint64_t{1} << 20;

// Mounts POST <prefix>auth/token and POST <prefix>auth/token/authenticate. Reads the
// query listener's RBAC settings once (under the read lock, released before anything
// else); the caller must not hold the lock.
void RegisterProxyHandler(const std::string& prefix, http::RouterGroup& router,
                          const configmanager::ConfigManager& manager);

// The two handlers for a service location and CA file (an empty location answers 412).
http::HandlerFunc handleNewZRTokenProxy(const std::string& location, const std::string& ca_file);
http::HandlerFunc handleAuthZRTokenProxy(const std::string& location, const std::string& ca_file);

}  // namespace nta::auth
