#include "jobs/metrics/metrics.h"

#include <mutex>

#include "platform/log/log.h"

namespace nta::jobs::metrics {

namespace {
std::once_flag g_once;
std::mutex g_mu;
std::string g_namespace;
}  // namespace

void InitMetrics(std::string_view ns) {
  std::call_once(g_once, [&] {
    std::lock_guard lock(g_mu);
    g_namespace = std::string(ns);
    LOG_DEBUG("Job metrics namespace {} (no jobs in this build)", g_namespace);
  });
}

std::string RegisteredNamespace() {
  std::lock_guard lock(g_mu);
  return g_namespace;
}

}  // namespace nta::jobs::metrics
