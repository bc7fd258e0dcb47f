// The cloud fetch: every frontend that the region's configuration switches on, run
// once, one after another. The administration API's trigger runs it on request.
#pragma once

#include <chrono>
#include <functional>

#include "backends/backend.h"
#include "configmanager/manager.h"
#include "frontends/frontend.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::jobs::cloudresourcefetching {

inline constexpr std::chrono::seconds kUploadTimeout{60};

struct Deps {
  // The process-wide backend list. Building a list per run would start a second
  // forwarder over the same queue directory, which posts queued documents twice.
  std::function<Result<backends::BackendList>()> backends;
  frontends::FrontendOptions frontends;
  // Bound of each frontend's upload. A peer that never ends its listing (or answers
  // slowly page after page) would otherwise hold the trigger's busy flag for ever.
  std::chrono::nanoseconds upload_timeout = kUploadTimeout;
};

// Fails only before the uploads (frontends, backends, region configuration); a frontend
// that fails (or runs out of its time) is logged and the next one still runs.
Status CloudResourceFetchingJob(const config::manager::ConfigManager& manager, const types::ID& org,
                                const types::ID& region, const Deps& deps);

}  // namespace nta::jobs::cloudresourcefetching
