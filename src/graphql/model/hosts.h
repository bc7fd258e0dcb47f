// Host search: the tenant's fact documents grouped by certname with a composite
// aggregation, one page at a time, each node with the producer times of its newest and
// oldest matching fact sets; a time `since` keeps the nodes whose newest matching fact
// set is older than it. Attributes come from each node's newest fact set, loaded with
// one multi-search per page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/elasticsearch/client.h"
#include "graphql/model/model.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/paging/paging.h"
#include "types/ids.h"

namespace nta::graphql::model {

inline constexpr std::string_view kArchiveNotSupported = "pathFilter type Archive is not supported";
// Hosts whose attributes one multi-search loads.
inline constexpr size_t kAttributeBatch = 100;

// Guards a loop over the search engine's pages with the shared page guard: a repeated
// cursor (an engine that does not advance, and would page for ever) or the page bound
// fails with ErrInvalidDataFormat, logged.
class CursorGuard {
 public:
  explicit CursorGuard(std::string what) : guard_(std::move(what)) {}
  // Takes the cursor of the next page (the one about to be sent).
  Status Next(const json::Value& cursor);

 private:
  paging::Guard guard_;
};

// What a host search runs on: a copy of the caller's filter with the added conditions,
// and certnames to leave out with one terms clause (long acknowledgement lists).
struct HostQuery {
  HostFilter filter;
  std::vector<std::string> excluded;
  // Whether the hosts answered are read for their facts. Without, the attribute searches
  // still run (their failures fail the search, as ever) but ask for no fact set.
  bool facts_wanted = true;
};

// The bool query of a host query.
JSONNode HostQueryBody(const HostQuery& q);

// The search body of one page: no hits are read, so none are asked for.
JSONNode buildHostElasticSearchQuery(const HostQuery& q, const JSONNode& after, int64_t limit, const Time& since);

struct HostPage {
  std::vector<std::shared_ptr<::nta::graphql::model::Host>> hosts;
  std::optional<JSONData> after;  // none: paging is over
};
struct HostCountPage {
  int64_t count = 0;
  std::optional<JSONData> after;
};

// Hosts of the fact index (limit -1: all of them), attributes as the path filter asks.
Result<HostPage> loadHostsMissingSince(const Context& ctx, const clients::elasticsearch::Client& es,
                                       const std::string& index, const HostQuery& q,
                                       const std::optional<JSONData>& after, int64_t limit, const Time& since);
Result<HostCountPage> loadHostsCountSince(const Context& ctx, const clients::elasticsearch::Client& es,
                                          const std::string& index, const HostQuery& q,
                                          const std::optional<JSONData>& after, int64_t limit, const Time& since);

// The operations of the host resolvers. The index type of the lost-host and threshold
// variants must be "Facts" (ErrIndexType otherwise).
Result<HostPage> LoadHosts(const Context& ctx, const clients::elasticsearch::Client& es, const types::ID& org,
                           const types::ID& region, const HostQuery& q, const std::optional<JSONData>& after,
                           int64_t limit);
Result<HostPage> LoadLostHostsFromIndex(const Context& ctx, const clients::elasticsearch::Client& es,
                                        const types::ID& org, const types::ID& region, const HostQuery& q,
                                        const std::optional<JSONData>& after, int64_t limit, const Time& since,
                                        const IndexType& type);
Result<HostCountPage> LoadHostCount(const Context& ctx, const clients::elasticsearch::Client& es,
                                    const types::ID& org, const types::ID& region, const HostQuery& q,
                                    const std::optional<JSONData>& after, int64_t limit);
Result<HostCountPage> LoadLostHostsCountFromIndex(const Context& ctx, const clients::elasticsearch::Client& es,
                                                  const types::ID& org, const types::ID& region, const HostQuery& q,
                                                  const std::optional<JSONData>& after, int64_t limit,
                                                  const Time& since, const IndexType& type);

// The threshold condition on one fact, appended to the AND list of a copy.
HostQuery WithThreshold(const HostQuery& q, const std::string& target, const std::optional<Any>& value,
                        const std::optional<Comparison>& comparison);

// "values.<name>", with ".keyword" unless the path is a Number.
std::vector<std::string> getRequestPaths(const HostFilter& f);
// The requested fields as one nested object, fields taken in byte order.
Result<json::Value> restructureFactPaths(const json::Value& fields);

// Ascending by latest fact time.
void SortHosts(std::vector<std::shared_ptr<::nta::graphql::model::Host>>& hosts);

}  // namespace nta::graphql::model
