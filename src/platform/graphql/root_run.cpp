/*
 * Keeps a per-thread pointer to the root run being worked on, so a field about to wait can call
 * helpers; scopes nest by restoring the previous pointer.
 */
#include "platform/graphql/root_run.h"

namespace nta::graphql {

namespace {
thread_local const std::shared_ptr<RootRun>* current_root_run = nullptr;
}  // namespace

RootRunScope::RootRunScope(const std::shared_ptr<RootRun>& run) : previous_(current_root_run) {
  current_root_run = &run;
}

RootRunScope::~RootRunScope() { current_root_run = previous_; }

void HelpCurrentRootRun() {
  if (!current_root_run) return;
  const auto& r = *current_root_run;
  if (r->Waiting() && !r->helped.load(std::memory_order_relaxed)) RootRun::CallHelpers(r);
}

}  // namespace nta::graphql
