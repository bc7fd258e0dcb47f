/*
 * Builds the frontends that a region's configuration enables and offers one document to a list of
 * backends. BuildFrontends stops at the first frontend that cannot be made and returns its error
 * instead of a partial list.
 */
#include "frontends/frontend.h"

#include "frontends/gcp/gcp.h"
#include "frontends/kube/kube.h"
#include "platform/log/log.h"

namespace nta::frontends {

void UploadToBackends(const Context& ctx, const backends::BackendList& list, const backends::DataUploadRequest& req,
                      const config::FilterSet& filters,
                      const std::function<bool(const backends::DataBackend&, const Error&)>& failed) {
  for (const auto& backend : list) {
    // A fresh deadline per call keeps a slow backend from using up the time of the next, though
    // the caller's own context still bounds them all.
    Context call = ctx.WithTimeout(kBackendTimeout);
    auto st = backend->UploadData(call, req, filters);
    call.Cancel();
    // The callback decides what a refusal means: true goes on to the next backend, false leaves
    // the rest uncalled.
    if (!st && !failed(*backend, st.error())) return;
  }
}

Result<FrontendList> BuildFrontends(const configmanager::ConfigManager& manager, const ID& org, const ID& region,
                                    const FrontendOptions& options) {
  Context ctx = Context::Background().WithTimeout(kConstructTimeout);
  auto cfg = manager.LoadRegionConfig(ctx, org, region);
  NTA_TRY(cfg);
  FrontendList list;
  // An unset switch counts as off.
  if ((*cfg)->Frontends.GCP.Enabled.value_or(false)) {
    LOG_INFO("Enabling GCP Frontend");
    auto gcp = gcp::NewFrontend(ctx, **cfg, manager, options);
    if (!gcp) return Fail(fmt::format("Could not create frontend for {}: {}", "GCP", gcp.error().Text()));
    list.push_back(std::move(*gcp));
  }
  if ((*cfg)->Frontends.Kube.Enabled.value_or(false)) {
    LOG_INFO("Enabling Kubernetes Frontend");
    // Gets its own deadline, because loading the configuration and building the GCP client may
    // have used up much of the first.
    Context kube_ctx = Context::Background().WithTimeout(kConstructTimeout);
    auto kube = kube::NewFrontend(kube_ctx, **cfg, manager);
    kube_ctx.Cancel();
    if (!kube) return Fail(fmt::format("Could not create frontend for {}: {}", "kube", kube.error().Text()));
    list.push_back(std::move(*kube));
  }
  ctx.Cancel();
  return list;
}

}  // namespace nta::frontends
