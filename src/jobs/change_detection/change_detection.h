// The change-detection job: compares every host's newest fact set in the region's search
// index with the one it saw before (kept in the key-value store) and alerts on each
// changed value, by a log line and, when a destination is set, a webhook.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clients/elasticsearch/client.h"
#include "configmanager/manager.h"
#include "kv/kv.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/ids.h"
#include "webhooks/webhooks.h"

namespace nta::jobs::change_detection {

using types::ID;

inline constexpr std::string_view kLastRunKey = "jobs-change-detection-last-run-time";
// Fact sets indexed this long before a run's start are left to the next run, so that
// documents still on their way into the index are not skipped.
inline constexpr std::chrono::minutes kIndexLag{2};
// Failed searches and comparisons tolerated in one run.
inline constexpr int kMaxErrors = 100;

// One changed value.
struct ChangeResult {
  std::string OriginalValue;
  std::string NewValue;
  bool operator==(const ChangeResult&) const = default;
};

// The changes of one fact set: per fact key either a ChangeResult or the nested changes
// of an object-valued fact.
struct ChangeNode;
using Changes = std::map<std::string, ChangeNode>;
struct ChangeNode {
  std::optional<ChangeResult> result;  // set for a changed value
  Changes nested;                      // the nested changes otherwise
};

// The comparison rules: what changed from `previous` to `current` (both JSON objects).
Changes CalculateChanges(const json::Value& current, const json::Value& previous);

// A number as plain decimal text with the fewest digits that read back exactly, never
// with an exponent (1e21 -> "1000000000000000000000").
std::string FormatFloat64(double v);

// The host's record as kept between runs: {"certname", "producer_timestamp", "values"}.
std::string EncodeAgentInformation(std::string_view certname, const time::Time& producer_timestamp,
                                   const json::Value& values);

// True when a certname used as a key-value key would overwrite one of the service's own
// keys in that scope; such hosts are skipped.
bool IsReservedKey(const ID& org, const ID& region, std::string_view certname);

// What a run needs; the clients are the process's shared ones.
struct Deps {
  configmanager::ConfigManager manager;
  std::shared_ptr<const clients::elasticsearch::Client> es;
  std::shared_ptr<kv::KVStore> kv;
  std::shared_ptr<const http::Client> http;
  webhooks::WebhookOptions webhook;
  // The run's clock; the wall clock in the process's zone when unset.
  std::function<time::Time()> now;
};

// One run for the organization and region.
Status ChangeDetectionJob(const Context& ctx, const ID& org, const ID& region, const Deps& deps);

}  // namespace nta::jobs::change_detection
