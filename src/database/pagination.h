// The page information that comes with every listing of the tenancy store.
#pragma once

#include <cstdint>

#include "platform/json/json.h"

namespace nta::database {

// Listings return at most this many rows a call; the size is fixed.
inline constexpr int64_t kPageSize = 20;

struct PaginationInfo {
  // Rows of the listed kind that the owner has in all.
  int64_t TotalElements = 0;
  bool operator==(const PaginationInfo&) const = default;
};

inline json::Ordered ToJSON(const PaginationInfo& v) { return json::Ordered{{"total_elements", v.TotalElements}}; }
inline void to_json(json::Ordered& j, const PaginationInfo& v) { j = ToJSON(v); }

}  // namespace nta::database
