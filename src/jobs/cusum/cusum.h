// The CUSUM job: baselines of the fact "memoryfree_mb" over the past year, per host and
// for the fleet, then cumulative sums of the last day's values against both; the first
// sum that leaves 25 % of its baseline raises the run's one alert.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "configmanager/manager.h"
#include "graphql/graph/resolver.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/ids.h"
#include "webhooks/webhooks.h"

namespace nta::jobs::cusum {

using types::ID;

inline constexpr std::string_view kFactPath = "memoryfree_mb";
inline constexpr double kFactor = 0.25;
// A hung search must not pile up runs: the same bound as the administration trigger's.
inline constexpr std::chrono::seconds kRunTimeout{600};

struct Deps {
  configmanager::ConfigManager manager;
  std::shared_ptr<graphql::graph::QueryResolver> resolver;
  std::shared_ptr<const http::Client> http;
  webhooks::WebhookOptions webhook;
  std::function<time::Time()> now;
};

Status CusumDetectionJob(const Context& ctx, const ID& org, const ID& region, const Deps& deps);

// The dashboard's node page of `certname`: the path joined with "node-insights", the
// query sorted by key with "certname" added.
Result<std::string> prepURL(std::string_view certname, std::string_view dashboard);

// Floating-point numbers and integers.
std::optional<double> extractFloat(const json::Value& v);

// Go's path.Clean.
std::string CleanPath(std::string_view path);

}  // namespace nta::jobs::cusum
