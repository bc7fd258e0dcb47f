// Query filters as Elasticsearch 7 bool queries, the time window of an analytics query,
// path-filter defaults, tenant index names, and filtering and paging of attribute paths.
// Pure computations: no input or output, no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graphql/model/model.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace nta::graphql::model {

// Every clause below is a JSON object with exactly one query key: Elasticsearch refuses
// an object with two (or none) where it expects one query.

// The clauses of a text condition on `field`: a match for equalTo, a regexp for
// regexpMatch, one clause each; none when neither is set.
std::vector<JSONNode> ESFilter(const StringFilter& f, std::string_view field);
// The range clauses on "producer_timestamp": one for the bounds gt/gte/lt/lte that are
// set (the zero instant counts as absent), and one gte+lte pair for equalTo.
std::vector<JSONNode> ESFilter(const TimeFilter& f);
// The clauses of an attribute condition on prefix + "." + name: match (text) or term
// (any other value) for equalTo, exists for isNotNull true, regexp for regexpMatch,
// and one range for the bounds; `like` adds nothing.
std::vector<JSONNode> ESFilter(const JSONFilter& f, std::string_view prefix);

// {"bool": {"must": clauses}} of the filter's own conditions (not its lists).
JSONNode ownElasticSearchQuery(const HostFilter& f);
JSONNode ownElasticSearchQuery(const EventFilter& f);

// The whole filter tree as one bool query; an empty object for a missing filter.
// {"bool": {"must": [own, {"bool": {"must": [own, AND...]}}, {"bool": {"should": [OR...]}},
// {"bool": {"must_not": [NOT...]}}]}}, the list parts only when the list is present;
// null list elements are skipped.
JSONNode ToElasticSearchQuery(const HostFilter* f);
JSONNode ToElasticSearchQuery(const EventFilter* f);
// The query of the filter (or an empty one) with one more AND entry whose query is
// `extra`: ToElasticSearchQuery of the filter extended by that entry, without copying the
// filter.
JSONNode ToElasticSearchQuery(const HostFilter* f, const JSONNode& extra);

// The analytics window of a filter: its own timestamp bounds, else the earliest start
// and latest end of its AND and OR elements (NOT elements with their ends exchanged).
// Fails with "Missing required field: filter -> greater than" without a start; a missing
// end is now.
Result<std::pair<Time, Time>> GetWindow(const HostFilter* f);
// |end - start| of GetWindow.
Result<std::chrono::nanoseconds> GetDuration(const HostFilter* f);

// Fills a missing path filter, index ("Facts") and storage type ("Index") in place.
HostFilter* SetDefaults(HostFilter* f);

// The tenant index of an index type: "Facts" -> GetNamespacedKey(org, region, "fact"),
// "Events" -> ... "events"; anything else fails with ErrIndexType.
Result<std::string> getIndex(const types::ID& org, const types::ID& region, std::string_view index_type);

// One page of the paths that pass the filter (all of them without a filter), sorted,
// an exact match of regexpMatch first. regexpMatch is RE2 syntax matched anywhere.
struct PathPage {
  std::vector<std::string> paths;
  PageInfo pageInfo;
};
Result<PathPage> FilterPaths(const StringFilter* f, std::vector<std::string> paths, std::optional<int64_t> offset,
                             int64_t limit);

// Upper bound of a compiled filter expression: a pattern written to blow up compiled
// size is refused instead of compiled.
inline constexpr int64_t kMaxRegexpProgramMemory = 1 << 20;
// The path pattern of a regexpMatch compiled (RE2, at most kMaxRegexpProgramMemory), or
// RE2's error for it; kept for the next ask of the same text.
Result<std::shared_ptr<const re2::RE2>> CompiledPathPattern(const std::string& pattern);

}  // namespace nta::graphql::model
