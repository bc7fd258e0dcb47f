// The runtime engines share: the pool their root fields fan out to, the share of it the
// helpers come from, and the core tokens held around the engine's CPU work.
#pragma once

#include <memory>

#include "platform/graphql/execution.h"
#include "platform/task/core_tokens.h"
#include "platform/task/elastic_pool.h"

namespace nta::graphql {

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options)
      : pool(options.helpers ? std::shared_ptr<task::ElasticPool>(options.helpers, &options.helpers->pool())
             : options.pool  ? std::move(options.pool)
                             : std::make_shared<task::ElasticPool>(task::ElasticPool::Options{.name = "graphql"})),
        helpers(std::move(options.helpers)),
        cores(std::move(options.cores)) {}
  std::shared_ptr<task::ElasticPool> pool;
  std::shared_ptr<task::PoolShare> helpers;
  std::shared_ptr<task::CoreTokens> cores;
};

}  // namespace nta::graphql
