/*
 * Mounts the organization API in a fixed order: setting, deps, group labels, routes. A setting
 * left out counts as enabled.
 */
#include "orgapi/handler.h"

#include "metrics/metrics.h"
#include "platform/log/log.h"

namespace nta::orgapi {

void RegisterHandler(http::RouterGroup& group, const configmanager::ConfigManager& manager,
                     const OrgApiSetup& setup) {
  // Copied out of the block so that the configuration handle is released before `setup` runs.
  bool enabled = false;
  {
    auto cfg = manager.Read();
    enabled = cfg->Database.Enabled.value_or(true);
  }
  if (!enabled) return;
  auto deps = setup();
  if (!deps) LOG_FATAL("{}", deps.error().Text());
  group.Labels(metrics::ByRequestURI());
  mountRoutes(group, std::make_shared<const OrgApiDeps>(std::move(*deps)));
}

}  // namespace nta::orgapi
