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

struct Deps {
  // The process-wide backend list. Building a list per run would start a second
  // forwarder over the same queue directory, which posts queued documents twice.
  std::function<Result<backends::BackendList>()> backends;
  frontends::FrontendOptions frontends;
};

// Fails only before the uploads (frontends, backends, region configuration); a frontend
// that fails is logged and the next one still runs.
//
// The fetch itself has no deadline, so a slow but finite listing is read to its end.
// What bounds it: each request to a peer and each backend call has its own time-out
// (60 s), and a listing that never ends (an empty page that claims more, a repeated
// cursor, too many pages) is cut by the frontends' page guard.
Status CloudResourceFetchingJob(const configmanager::ConfigManager& manager, const types::ID& org,
                                const types::ID& region, const Deps& deps);

}  // namespace nta::jobs::cloudresourcefetching
