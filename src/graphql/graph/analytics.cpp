#include "graphql/graph/analytics.h"

namespace nta::graphql::graph {

Result<std::shared_ptr<clients::elasticsearch::Client>> Resolver::Search() const {
  if (search_) return search_;
  auto client = services_->Elasticsearch();
  if (!client) return std::unexpected(client.error());
  if (!*client) return Fail(std::string(kSearchNotConfigured));
  return *client;
}

Result<std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext>> Resolver::Archive() const {
  auto archive = services_->Archive();
  if (!archive) return std::unexpected(archive.error());
  if (!*archive) return Fail(std::string(kObjectStorageNotConfigured));
  return *archive;
}

}  // namespace nta::graphql::graph
