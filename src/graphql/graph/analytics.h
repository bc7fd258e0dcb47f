// The analytics resolvers over the process's shared clients.
//
// One object answers every Query field; its operations are grouped by area, each area in
// a file of its own (hosts, facts and events, histograms), declared in the blocks below.
// The clients are taken from the composition root on each call, so a store that cannot
// be built fails only the fields that need it, with a clear message.
#pragma once

#include <memory>

#include "graphql/graph/resolver.h"
#include "services/services.h"

namespace nta::graphql::graph {

// The texts of the fields whose store is not configured.
inline constexpr std::string_view kSearchNotConfigured = "search backend is not configured";
inline constexpr std::string_view kObjectStorageNotConfigured = "object storage backend is not configured";

// The root every analytics resolver reaches its clients through.
class Resolver {
 public:
  explicit Resolver(services::Services& services) : services_(&services) {}

  // The search client, or an error naming what is missing.
  Result<std::shared_ptr<clients::elasticsearch::Client>> Search() const;
  // The archive, or an error naming what is missing.
  Result<std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext>> Archive() const;
  Result<std::shared_ptr<kv::KVStore>> KV() const { return services_->KV(); }
  const config::manager::ConfigManager& Config() const { return services_->Config(); }

 private:
  services::Services* services_;
};

class AnalyticsResolver : public QueryResolver {
 public:
  explicit AnalyticsResolver(Resolver root) : root_(std::move(root)) {}

  // --- hosts (host_resolvers.cpp) ---

  // --- facts, paths, values, archive and events (fact_resolvers.cpp) ---

  // --- histograms, gantt, time series, top changed (histogram_resolvers.cpp) ---

 protected:
  Resolver root_;
};

}  // namespace nta::graphql::graph
