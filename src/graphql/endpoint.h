// The analytics GraphQL endpoint: `POST /:region` and `POST /` on the query and admin
// listeners, behind the caller's "query:region" permission.
#pragma once

#include <memory>

#include "graphql/graph/resolver.h"
#include "platform/graphql/transport.h"
#include "platform/http/router.h"

namespace nta::graphql {

// The executable schema's engine over the resolvers (by default ones that answer every
// root field with the field error "not implemented"). Fields without a binding yet answer
// the same error, so the endpoint is reachable before every resolver exists.
// `cores` are the process's core tokens, held while the engine computes (none: nothing
// is held); `helpers`, the share of the process's pool that root fields fan out to
// (none: a pool of the engine's own).
Result<std::shared_ptr<const Engine>> NewAnalyticsEngine(
    std::shared_ptr<graph::QueryResolver> query = std::make_shared<graph::QueryResolver>(),
    std::shared_ptr<graph::MutationResolver> mutation = std::make_shared<graph::MutationResolver>(),
    std::shared_ptr<task::CoreTokens> cores = nullptr, std::shared_ptr<task::PoolShare> helpers = nullptr);

// Mounts both routes on the group, served by one handler over the process's engine. Their
// row: the transport's body cap and its refusal, and the check of "query:region" on the
// header alone.
void RegisterHandler(http::RouterGroup& group, std::shared_ptr<const Engine> engine);

}  // namespace nta::graphql
