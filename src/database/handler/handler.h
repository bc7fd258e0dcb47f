// The organization API: the routes through which tenants manage their regions, region
// configuration, proxies, members and stored credentials, mounted on the group "/" of
// the query and admin listeners after the authentication middleware.
//
// Every route runs behind two group middlewares: attachToContext puts the handles of
// the composition root into the request as typed request values, and metricsTools
// records the status and request URI for the request metrics.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "auth/controller.h"
#include "clients/postgres/postgres.h"
#include "config/manager/manager.h"
#include "platform/error/error.h"
#include "platform/http/router.h"

namespace nta::services {
class Services;
}
namespace nta::clients::stripe {
class Manager;
}
namespace nta::clients::tessary {
class TessaryClient;
}

namespace nta::database::handler {

// Mounts the API on the group, only when `database.enabled` is set; a failure of the
// set-up ends the process. With the setting off nothing is mounted and no client built.
void RegisterHandler(http::RouterGroup& group, services::Services& services);

// One handle to put into every request of the group: `key` names it in log lines,
// `attach` stores it as its typed request value.
struct clientAttachRequest {
  std::string key;
  std::function<void(http::RequestContext&)> attach;
};

// The handles of the group, in order: key-value store, tenancy pool (schema brought up to
// date), archive, billing client, configuration manager, workflow-service client. The first failure is returned.
Result<std::vector<clientAttachRequest>> createClientAttachRequests(services::Services& services);

// Stores every handle of the list, in list order, then runs the rest of the chain.
http::HandlerFunc attachToContext(std::vector<clientAttachRequest> requests);

// Runs the rest of the chain, then records "code" (the status the handler chose, which a
// refusal may have recorded itself) and "resource-type" (the request URI as received).
http::HandlerFunc metricsTools();

// The handles the handlers read. A missing handle is a wiring fault that aborts only the
// request in hand (answered 500 by the listener's recovery).
clients::postgres::PostgresClient getConnPool(const http::RequestContext& c);
const config::manager::ConfigManager& getCfgMgr(const http::RequestContext& c);
auth::AuthControllerPtr getAuthController(const http::RequestContext& c);
std::shared_ptr<const clients::stripe::Manager> getStripe(const http::RequestContext& c);
std::shared_ptr<const clients::tessary::TessaryClient> getTessary(const http::RequestContext& c);

inline constexpr std::string_view kConnPoolMissing = "Conn pool not added to context - dev error.";
inline constexpr std::string_view kCfgMgrMissing = "CfgMgr not added to context - dev error.";
inline constexpr std::string_view kAuthControllerMissing = "Auth Controller not added to context - dev error.";
inline constexpr std::string_view kStripeMissing = "Stripe Manager not added to context - dev error.";
inline constexpr std::string_view kTessaryMissing = "Tessary Client not added to context - dev error.";

// Mounts the routes of the table on the group (the middlewares must be installed first).
void mountRoutes(http::RouterGroup& group);

}  // namespace nta::database::handler
