// The orchestrator frontend: the orchestrator's jobs and plan jobs, one event document
// each. Only the scheduler's frontend job runs it; it has no Name and is not part of
// the cloud fetch.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "frontends/frontend.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"

namespace nta::frontends::zr_orchestrator {

inline constexpr std::chrono::seconds kRequestTimeout{600};

class ZROrchestratorFrontend final : public Uploader {
 public:
  ZROrchestratorFrontend(std::shared_ptr<const http::Client> client, configmanager::ConfigManager manager)
      : client_(std::move(client)), cfg_mgr_(std::move(manager)) {}
  Status UploadAllResources(const Context& ctx, const ID& org, const ID& region, const backends::BackendList& backends,
                            const config::FilterSet& filters) override;

 private:
  std::shared_ptr<const http::Client> client_;
  configmanager::ConfigManager cfg_mgr_;
};

Result<std::shared_ptr<ZROrchestratorFrontend>> NewFrontend(const Context& ctx, const config::RegionConfig& cfg,
                                                            const configmanager::ConfigManager& manager);

// One answer item as its event document; the creation time (the zero time when absent
// or not a time) is returned through `created`. Fails for an item that is not an object
// or a member of the wrong type.
Result<std::string> ItemDocument(const json::Value& item, time::Time* created);

}  // namespace nta::frontends::zr_orchestrator
