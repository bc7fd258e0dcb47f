/*
 * Keeps a tenant's acknowledged certnames as one JSON value in object storage and carries them
 * over from the older search document. Stored text and legacy document pass through the same
 * parser, so both obey one format. The query and mutation resolvers at the end fetch a client from
 * the root and hand over to the free functions; Init runs the migration with whichever clients are
 * configured.
 */
#include "graphql/graph/acknowledgements.h"

#include <cstdio>

#include "error_utils/error_utils.h"
#include "graphql/graph/analytics.h"

namespace nta::graphql::graph {
namespace {

// A missing bucket counts like a missing object. Both the plain read and the migration decide by
// this test, so widening it would let the migration overwrite a list after more kinds of failure.
bool NotFound(const Error& e) { return Is(e, error_utils::ErrObjectNotFound) || Is(e, error_utils::ErrBucketNotFound); }

// Strict about shape, lenient about absence: a missing or null "nodes" gives an empty list, while
// a non-object or a non-array fails. One bad element fails the whole list, so {"nodes":["a",1]} is
// an error and not ["a"].
Result<std::vector<std::string>> Nodes(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_object()) return Fail(error_utils::ErrInvalidDataFormat);
  auto it = v.find("nodes");
  if (it == v.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(error_utils::ErrInvalidDataFormat);
  for (const auto& n : *it) {
    if (!n.is_string()) return Fail(error_utils::ErrInvalidDataFormat);
    out.push_back(n.get<std::string>());
  }
  return out;
}

// The raw read: not found comes back as the error, for the migration to tell apart.
Result<std::vector<std::string>> ReadStored(const TenantContext& ctx,
                                            backends::objectstorage::ObjectStorageBackendContext& store) {
  const auto& [org, region] = ctx.tenant();
  auto text = store.GetValueAt(ctx, org, region, std::string(kAckObject));
  NTA_TRY(text);
  auto parsed = json::Parse(*text);
  NTA_TRY(parsed);
  return Nodes(*parsed);
}

// The migration's log line has a place for the legacy error; when there is none, this fixed text
// fills it.
std::string Text(const std::optional<Error>& e) { return e ? e->Text() : "%!s(<nil>)"; }

}  // namespace

Result<std::vector<std::string>> ReadAcknowledgements(const TenantContext& parent,
                                                      backends::objectstorage::ObjectStorageBackendContext& store) {
  TenantContext ctx(parent.WithTimeout(kAckDeadline), parent.tenant());
  auto nodes = ReadStored(ctx, store);
  // A tenant that never acknowledged anything has no value, or not even a bucket yet.
  if (!nodes && NotFound(nodes.error())) return std::vector<std::string>{};
  // Errors other than not found pass through, so a caller can tell an unreachable store from an
  // empty list.
  return nodes;
}

Status WriteAcknowledgements(const TenantContext& parent, backends::objectstorage::ObjectStorageBackendContext& store,
                             const std::vector<std::string>& certnames) {
  TenantContext ctx(parent.WithTimeout(kAckDeadline), parent.tenant());
  const auto& [org, region] = ctx.tenant();
  // The whole list is encoded as one object: "a" and "b" become {"nodes":["a","b"]}, the shape
  // Nodes reads back.
  std::string text = json::Encode(json::Value{{"nodes", certnames}});
  return store.SetValueAt(ctx, org, region, std::string(kAckObject), text);
}

Result<std::vector<std::string>> ReadLegacyAcknowledgements(const Context& parent,
                                                            clients::elasticsearch::Client& client) {
  Context ctx = parent.WithTimeout(kAckDeadline);
  json::Value doc;
  NTA_TRY(client.GetDocument(ctx, kLegacyAckIndex, kLegacyAckIndex, doc));
  return Nodes(doc);
}

// The store is read first, and a list found there ends the copying. This read runs under the long
// migration deadline; the legacy read and the write each set their own shorter one.
Status MigrateAcknowledgements(backends::objectstorage::ObjectStorageBackendContext* store,
                               clients::elasticsearch::Client* client) {
  // No organization and no region: the list of the empty organization.
  TenantContext ctx(Context::Background().WithTimeout(kMigrationDeadline), Tenant{});
  if (store) {
    auto stored = ReadStored(ctx, *store);
    // Goes through ReadStored because ReadAcknowledgements would turn not found into an empty list
    // and hide the one case that calls for migration.
    if (!stored) {
      // Only a store without a value is migrated: a timeout or a refusal must not
      // overwrite the list that is there.
      if (!NotFound(stored.error())) return Fail(stored.error());
      std::vector<std::string> legacy;
      std::optional<Error> legacy_error;
      if (client) {
        auto l = ReadLegacyAcknowledgements(ctx, *client);
        if (l) {
          legacy = std::move(*l);
        } else {
          legacy_error = l.error();
        }
      } else {
        // Without a search client the list stays empty but is still written below, so the next run
        // finds a value.
        legacy_error = Error(std::string(kSearchNotConfigured));
      }
      std::string line = "Failed to migrate acks - likely no acks have been uploaded - " + stored.error().Text() +
                         " - " + Text(legacy_error) + "\n";
      std::fputs(line.c_str(), stderr);
      if (auto ok = WriteAcknowledgements(ctx, *store, legacy); !ok) return ok;
    }
  }
  // Reached with or without a store, and also when nothing had to be copied: the index request
  // depends on the client alone.
  if (!client) return {};
  return client->CreateIndexWithMapping(kLegacyAckIndex, json::Value::object(),
                                        json::Value{{"properties", {{"nodes", {{"type", "text"}}}}}});
}

// Uses Open and not Require, so a client that is not configured arrives as null and its step is
// skipped, while one that cannot be built stops here. The local shared pointers keep both clients
// alive while the migration uses the raw ones.
Status Resolver::Init() const {
  auto archive = Open(clients_.archive);
  NTA_TRY(archive);
  auto search = Open(clients_.search);
  NTA_TRY(search);
  return MigrateAcknowledgements(archive->get(), search->get());
}

Result<std::vector<std::string>> AnalyticsResolver::LostHostAcknowledgements(const TenantContext& ctx) {
  auto store = root_.Archive();
  NTA_TRY(store);
  return ReadAcknowledgements(ctx, **store);
}

Result<std::vector<std::string>> AnalyticsResolver::ElasticLostHostAcknowledgements(const TenantContext& ctx) const {
  auto client = root_.Search();
  NTA_TRY(client);
  return ReadLegacyAcknowledgements(ctx, **client);
}

// Replaces the whole list and answers with the certnames it was given, without reading them back;
// a failed write returns its error instead.
Result<std::vector<std::string>> AnalyticsMutationResolver::LostHostAcknowledgements(
    const TenantContext& ctx, std::vector<std::string> certnames) {
  auto store = root_.Archive();
  NTA_TRY(store);
  NTA_TRY(WriteAcknowledgements(ctx, **store, certnames));
  return certnames;
}

}  // namespace nta::graphql::graph
