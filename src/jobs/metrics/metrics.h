// Job metrics. The scheduled jobs are not part of this build yet: registration only
// records the namespace, so that the start-up order stays the one the jobs expect.
#pragma once

#include <string>
#include <string_view>

namespace nta::jobs::metrics {

// Registers the job metrics under `ns` on the first call; later calls do nothing.
void InitMetrics(std::string_view ns);

// The namespace of the first call; empty before it.
std::string RegisteredNamespace();

}  // namespace nta::jobs::metrics
