#include "orgapi/handler.h"

#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"

namespace nta::orgapi {

http::HandlerFunc metricsTools() {
  return [](http::RequestContext& c) {
    c.Next();
    // A refusal that answers 400 for its handler records the handler's own status first.
    if (!requestvalues::MetricsCode(c)) requestvalues::SetMetricsCode(c, c.ResponseStatus());
    requestvalues::SetMetricsType(c, c.RequestURI());
  };
}

void RegisterHandler(http::RouterGroup& group, const configmanager::ConfigManager& manager,
                     const OrgApiSetup& setup) {
  bool enabled = false;
  {
    auto cfg = manager.Read();
    enabled = cfg->Database.Enabled.value_or(true);
  }
  if (!enabled) return;
  auto deps = setup();
  if (!deps) LOG_FATAL("{}", deps.error().Text());
  group.Use(metricsTools());
  mountRoutes(group, std::make_shared<const OrgApiDeps>(std::move(*deps)));
}

}  // namespace nta::orgapi
