/*
 * Gathers frontends, backends and the region configuration, then has each frontend upload to the
 * same backend list in turn.
 */
#include "jobs/cloudresourcefetching/cloudresourcefetching.h"

#include "platform/log/log.h"

namespace nta::jobs::cloudresourcefetching {

Status CloudResourceFetchingJob(const configmanager::ConfigManager& manager, const types::ID& org,
                                const types::ID& region, const Deps& deps) {
  auto list = frontends::BuildFrontends(manager, org, region, deps.frontends);
  NTA_TRY_WRAP(list, "Failed to generate frontends list");
  // Calling an empty std::function would throw std::bad_function_call, so its absence becomes an
  // ordinary error first.
  if (!deps.backends) return Fail("Failed to generate backends list: no backends in this build");
  auto backends = deps.backends();
  NTA_TRY_WRAP(backends, "Failed to generate backends list");
  auto cfg = manager.LoadRegionConfig(Context::Background(), org, region);
  NTA_TRY_WRAP(cfg, "failed to load region config");
  for (const auto& frontend : *list) {
    auto filters = (*cfg)->AllFilters();
    // The error ends here: the loop goes on, and the job reports success whatever the uploads
    // returned.
    if (auto st = frontend->UploadAllResources(Context::Background(), org, region, *backends, filters); !st)
      LOG_INFO("Failed to upload data from frontend {}: {}", frontend->Name(), st.error().Text());
  }
  return {};
}

}  // namespace nta::jobs::cloudresourcefetching
