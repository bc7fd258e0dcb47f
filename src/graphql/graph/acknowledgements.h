// The lost-host acknowledgements: one list of certnames per organization, kept as the
// value "lost_hosts_ack.json.gz" ({"nodes": [...]}) in its metadata bucket and shared by
// its regions; the legacy search index "lost-host-acknowledgements" is read only by the
// migration.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backends/objectstorage/objectstorage.h"
#include "clients/elasticsearch/client.h"
#include "graphql/graph/resolver.h"
#include "platform/context/context.h"
#include "platform/error/error.h"

namespace nta::graphql::graph {

inline constexpr std::string_view kAckObject = "lost_hosts_ack.json.gz";
inline constexpr std::string_view kLegacyAckIndex = "lost-host-acknowledgements";
inline constexpr std::chrono::seconds kAckDeadline{60};
inline constexpr std::chrono::seconds kMigrationDeadline{300};

// The stored list of the tenant's organization; not found (object or bucket) is empty.
Result<std::vector<std::string>> ReadAcknowledgements(const TenantContext& ctx,
                                                      backends::objectstorage::ObjectStorageBackendContext& store);
// Replaces the stored list.
Status WriteAcknowledgements(const TenantContext& ctx, backends::objectstorage::ObjectStorageBackendContext& store,
                             const std::vector<std::string>& certnames);
// The legacy document's list.
Result<std::vector<std::string>> ReadLegacyAcknowledgements(const Context& ctx,
                                                            clients::elasticsearch::Client& client);

// The migration over what is configured (either may be null): see Resolver::Init.
Status MigrateAcknowledgements(backends::objectstorage::ObjectStorageBackendContext* store,
                               clients::elasticsearch::Client* client);

}  // namespace nta::graphql::graph
