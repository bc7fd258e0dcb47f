// The handlers of the administration group, shared between the files of this package.
#pragma once

#include <memory>

#include "admin/admin.h"
#include "platform/http/router.h"

namespace nta::admin {

inline constexpr std::string_view kInternalError = "Internal error - please be patient";
inline constexpr uint64_t kMaxAdminBodyBytes = uint64_t{1} << 20;

// Body cap and pool of every route of the "/admin" and "/billing" groups.
http::RouteDefaults AdminRouteDefaults();

// Group middlewares: the manager under its request value, then the request-metrics
// labels once the chain has answered; the scope check (401 with the challenge header).
http::HandlerFunc ConfigMiddleware(const ConfigManager& manager);
http::HandlerFunc RequireScope(std::string scope);

// The manager stored under the request value by the configuration middleware, or null.
std::shared_ptr<const ConfigManager> RequestManager(const http::RequestContext& c);

// --- configuration (config_routes.cpp) ---
void handleGetConfig(http::RequestContext& c);
http::HandlerFunc handleUpdateConfig(std::shared_ptr<SaveLock> lock);
void handleGetAdminRegionConfig(http::RequestContext& c);
http::HandlerFunc handleSetConfig(std::shared_ptr<SaveLock> lock);
void handleTrackAttributes(http::RequestContext& c);
void handleUntrackAttributes(http::RequestContext& c);
http::HandlerFunc handleDeleteConfig(std::shared_ptr<SaveLock> lock);

// --- jobs, deletions, test alert (action_routes.cpp) ---
http::HandlerFunc runLostNodes(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc runAutogroupingGeneration(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc runCloudDataFetch(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc runCusum(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc runDeleteNodes(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc runDeleteEvents(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc handleSendWebook(const Deps& deps);

}  // namespace nta::admin
