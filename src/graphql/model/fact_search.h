// The searches behind the fact, path, event and distinct-value queries: events of an
// event filter, the newest fact documents of a host filter with their producer times,
// the value types of attribute paths from the fact index's mapping, and the distinct
// values of an attribute path. Each builds its body, calls the shared search client and
// maps the answer into the query model's records.
//
// The batched forms send one multi-search of the search client for many filters or paths
// and answer one result per item, in order.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/elasticsearch/client.h"
#include "graphql/model/model.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "types/ids.h"

namespace nta::graphql::model {

using SearchClient = clients::elasticsearch::Client;

// Events answered by GetEvents at most.
inline constexpr int64_t kEventsPageSize = 100;

// The search exchange: the decoded body of a 200 answer; for any other status the
// HTTPError of InvalidStatusCode whose cause is "Got error message from ES: <body>"
// (also logged at info). A transport failure is passed on unchanged.
// The decoding stops, failing with the context's error, once `ctx` is done.
Result<json::Value> ReadSearchAnswer(const Context& ctx, const Result<http::Response>& answer);
// The same for an answer already split into status and body (a multi-search item).
Result<json::Value> ReadSearchAnswer(int status, std::string_view body);

// Sends the bodies to one index as one multi-search of the search client. The outer error is a failure of a whole request (transport, a non-200
// answer, an answer that does not hold one response per search); each item is the
// decoded answer of its search or its own error, in the order of the bodies.
Result<std::vector<Result<json::Value>>> MultiSearch(const Context& ctx, const SearchClient& client,
                                                     std::string_view index, const std::vector<JSONNode>& bodies);

// The events matching the filter (all events without one), at most kEventsPageSize.
Result<std::vector<std::shared_ptr<Event>>> GetEvents(const Context& ctx, const SearchClient& client,
                                                      const types::ID& org, const types::ID& region,
                                                      const EventFilter* filter);

// The request body of LoadFactTimes. Without `sources` the hits bring their time and id
// alone: a caller that reads the archived sets needs the indexed one only where a read
// fails (LoadIndexedSources), and a set may be of many MiB.
JSONNode FactTimesBody(const HostFilter& filter, int64_t count, bool sources = true);
// The fact documents of a decoded fact-time answer, in answer order.
Result<std::vector<RecentFactSet>> ReadFactTimes(const json::Value& answer);
// The newest fact documents matching the filter, newest first, at most count.
Result<std::vector<RecentFactSet>> LoadFactTimes(const Context& ctx, const SearchClient& client,
                                                 const types::ID& org, const types::ID& region,
                                                 const HostFilter& filter, int64_t count, bool sources = true);
// LoadFactTimes of many filters in one multi-search; one result per filter.
Result<std::vector<Result<std::vector<RecentFactSet>>>> LoadFactTimesMany(const Context& ctx,
                                                                          const SearchClient& client,
                                                                          const types::ID& org,
                                                                          const types::ID& region,
                                                                          const std::vector<HostFilter>& filters,
                                                                          int64_t count, bool sources = true);
// The indexed sources of fact documents by their ids, in one multi-search: one result per
// id, an empty object for a document the index does not hold (as a hit without a source).
Result<std::vector<Result<json::Value>>> LoadIndexedSources(const Context& ctx, const SearchClient& client,
                                                           const types::ID& org, const types::ID& region,
                                                           const std::vector<std::string>& ids);

// The first element of a hit's field values as an instant: an RFC 3339 text; anything
// else (or nothing) gives no time.
std::optional<Time> loadTimestamp(const json::Value& values);

// The value type of a mapping type ("long" -> Number, "keyword" -> String, ...).
model::Type TypeOfMapping(std::string_view mapping_type);
// The type of "values.<path>" in an index's "properties"; DoesNotExist when absent.
model::Type TypeInMapping(const json::Value& properties, std::string_view path);

// One Path per requested path, in order, typed from the fact index's mapping (one
// mapping call, also for no paths).
Result<std::vector<Path>> LoadPaths(const Context& ctx, const SearchClient& client, const types::ID& org,
                                    const types::ID& region, const std::vector<std::string>& paths);
// LoadPaths as Fact records.
Result<std::vector<Fact>> LoadFacts(const Context& ctx, const SearchClient& client, const types::ID& org,
                                    const types::ID& region, const std::vector<std::string>& paths);

// The request body of LoadValues.
JSONNode ValuesBody(const HostFilter* filter, int64_t limit, std::string_view path);
// The distinct values of a path (most documents first), at most limit.
Result<std::vector<std::string>> LoadValues(const Context& ctx, const SearchClient& client, const types::ID& org,
                                            const types::ID& region, const HostFilter* filter, int64_t limit,
                                            std::string_view path);
// LoadValues of many paths in one multi-search; one result per path.
Result<std::vector<Result<std::vector<std::string>>>> LoadValuesMany(const Context& ctx, const SearchClient& client,
                                                                     const types::ID& org, const types::ID& region,
                                                                     const HostFilter* filter, int64_t limit,
                                                                     const std::vector<std::string>& paths);

}  // namespace nta::graphql::model
