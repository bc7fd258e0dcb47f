// The handlers of the administration group, shared between the files of this package.
#pragma once

#include <chrono>
#include <memory>

#include "admin/admin.h"
#include "platform/http/router.h"

namespace nta::admin {

inline constexpr std::string_view kInternalError = "Internal error - please be patient";
// Administration and billing routes take JSON of at most this many bytes.
inline constexpr uint64_t kMaxAdminBodyBytes = uint64_t{1} << 20;
// A handler's read of the region configuration, or its change of the tracked paths, runs
// under this deadline of its own.
inline constexpr std::chrono::seconds kRegionTimeout{60};

// 500 {"msg": kInternalError}.
void InternalError(http::RequestContext& c);

// Body cap of every route of the "/admin" and "/billing" groups.
http::RouteDefaults AdminRouteDefaults();

// Every request that reaches the group's routes is counted by the request metrics, the
// scope check's refusals included: under the handler's status and the request URI.
void CountByRequestURI(http::RouterGroup& group);
// The group's header-phase check (RouterGroup::Checks): the permission in the
// administration scope (no organization, no region); refused: 401 with the challenge
// header.
http::HandlerFunc RequireScope(std::string scope);

// --- configuration (config_routes.cpp) ---
http::HandlerFunc handleGetConfig(const ConfigManager& manager);
http::HandlerFunc handleUpdateConfig(const ConfigManager& manager, std::shared_ptr<SaveLock> lock);
http::HandlerFunc handleGetAdminRegionConfig(const ConfigManager& manager);
http::HandlerFunc handleSetConfig(const ConfigManager& manager, std::shared_ptr<SaveLock> lock);
http::HandlerFunc handleTrackAttributes(const ConfigManager& manager);
http::HandlerFunc handleUntrackAttributes(const ConfigManager& manager);
http::HandlerFunc handleDeleteConfig(const ConfigManager& manager, std::shared_ptr<SaveLock> lock);

// --- jobs, deletions, test alert (action_routes.cpp) ---
http::HandlerFunc runLostNodes(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc runAutogroupingGeneration(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc runCloudDataFetch(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc runCusum(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc runDeleteNodes(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc runDeleteEvents(const ConfigManager& manager, const Deps& deps);
http::HandlerFunc handleSendWebook(const ConfigManager& manager, const Deps& deps);

}  // namespace nta::admin
