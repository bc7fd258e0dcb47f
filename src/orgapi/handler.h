// The organization API: the routes through which tenants manage their regions, region
// configuration, proxies, members and stored credentials, mounted on the group "/" of
// the query and admin listeners after the authentication middleware.
//
// The handlers are closures over the API's deps, built once per mount; the caller and
// the organization it names come from the authentication middleware's request values.
// The group's rows count every request that reaches them under the handler's status and
// the request URI (metrics::ByRequestURI), the GraphQL routes mounted after them included.
#pragma once

#include <functional>
#include <memory>

#include "clients/postgres/postgres.h"
#include "configmanager/manager.h"
#include "platform/error/error.h"
#include "platform/http/router.h"

namespace nta::clients::stripe {
class Manager;
}
namespace nta::clients::tessary {
class TessaryClient;
}

namespace nta::orgapi {

// What the handlers work with, filled once per mount.
struct OrgApiDeps {
  // The tenancy store's pool, its schema brought up to date.
  clients::postgres::PostgresClient pool;
  // The billing-service client (organization creation and the billing routes).
  std::shared_ptr<const clients::stripe::Manager> billing;
  // The workflow-service client (the billing workflow and the chat connection).
  std::shared_ptr<const clients::tessary::TessaryClient> workflow;
  // The live configuration and the region configurations.
  configmanager::ConfigManager config;
};

// Builds the deps; run once per mount, and only when the API is mounted.
using OrgApiSetup = std::function<Result<OrgApiDeps>()>;

// Mounts the API on the group, only when `database.enabled` is set in `manager`; then
// `setup` builds the deps and a failure of it ends the process. With the setting off
// nothing is mounted and `setup` is not run, so no client is built.
void RegisterHandler(http::RouterGroup& group, const configmanager::ConfigManager& manager,
                     const OrgApiSetup& setup);

// Mounts the routes of the table on the group, each a closure over `deps` (the group's
// labels must be set first).
void mountRoutes(http::RouterGroup& group, std::shared_ptr<const OrgApiDeps> deps);

}  // namespace nta::orgapi
