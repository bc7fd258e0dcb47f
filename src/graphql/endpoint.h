// The analytics GraphQL endpoint: `POST /:region` and `POST /` on the query and admin
// listeners, behind the caller's "query:region" permission.
#pragma once

#include <memory>

#include "platform/graphql/transport.h"
#include "platform/http/router.h"

namespace nta::graphql {

// The executable schema's engine. Root fields without a resolver yet answer a field
// error, so the endpoint is reachable before every resolver exists.
Result<std::shared_ptr<const Engine>> NewAnalyticsEngine();

// Mounts both routes on the group, served by one handler over the process's engine.
void RegisterHandler(http::RouterGroup& group, std::shared_ptr<const Engine> engine);

// The handler over a given transport (tests).
http::HandlerFunc NewQueryHandler(std::shared_ptr<Transport> transport);

}  // namespace nta::graphql
