/*
 * Gives the resolvers their clients: each accessor passes its opener to Require, which returns a
 * build error as it is and turns a null client into an error with the given text.
 */
#include "graphql/graph/analytics.h"

namespace nta::graphql::graph {

Result<std::shared_ptr<clients::elasticsearch::Client>> Resolver::Search() const {
  return Require(clients_.search, kSearchNotConfigured);
}

Result<std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext>> Resolver::Archive() const {
  return Require(clients_.archive, kObjectStorageNotConfigured);
}

Result<std::shared_ptr<backends::redis::RedisBackendContext>> Resolver::SeenPaths() const {
  return Require(clients_.seen_paths, kSeenPathsNotConfigured);
}

Result<std::shared_ptr<kv::KVStore>> Resolver::KV() const { return Require(clients_.kv, "key-value store is not configured"); }

}  // namespace nta::graphql::graph
