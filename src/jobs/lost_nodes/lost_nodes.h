// The lost-nodes summary job: lists the hosts of a region whose newest fact set is older
// than the region's threshold and, when their share of all hosts reaches the configured
// percentage, sends the list to a webhook receiver or to a workflow run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "configmanager/manager.h"
#include "config/region.h"
#include "graphql/graph/resolver.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/ids.h"
#include "webhooks/webhooks.h"

namespace nta::jobs::lost_nodes {

using types::ID;

inline constexpr std::chrono::seconds kRunTimeout{60};
// Used in the alert's "url" and the workflow's "host" when jobs.dashboard_url is empty.
inline constexpr std::string_view kDefaultDashboardURL = "https://nta.vantor.io/";
// Pages of lost hosts one run reads at most; a resolver that never ends its paging
// cannot hold a run beyond this.
inline constexpr int kMaxPages = 100000;

// What a run needs; all of it is the process's shared state.
struct Deps {
  configmanager::ConfigManager manager;
  std::shared_ptr<graphql::graph::QueryResolver> resolver;
  // The webhook sender's client and the workflow client's transport.
  std::shared_ptr<const http::Client> http;
  webhooks::WebhookOptions webhook;
  // The run's clock (the wall clock when unset).
  std::function<time::Time()> now;
};

// One run for the organization and region.
Status LostNodesSummaryJob(const Context& ctx, const ID& org, const ID& region, const Deps& deps);

// The stored host filter as the query model's.
Result<graphql::graph::HostFilterRef> GetHostFilter(const config::HostFilter& filter);

// The host's facts "os" then "family" when that is text, else empty.
std::string getOSFamily(const graphql::model::Host& host);

// One lost host of an alert: {"osFamily", "lastSeen", "name", "link"}.
json::Ordered LostNodeSummaryWebhookPayload(const graphql::model::Host& host);

}  // namespace nta::jobs::lost_nodes
