// The resource-frontend contract and BuildFrontends.
//
// A frontend fetches descriptions of resources from a source outside the system and
// hands each, as one document, to every data backend in list order, exactly as the
// upload API hands on an accepted upload, with the region's filter set.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "configmanager/manager.h"
#include "config/region.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::frontends {

using types::ID;

// Every backend call gets its own deadline derived from the upload's context.
inline constexpr std::chrono::seconds kBackendTimeout{60};
// Frontends are constructed under deadlines of this length.
inline constexpr std::chrono::seconds kConstructTimeout{60};

// What UploadAllResources does; the orchestrator frontend has only this.
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual Status UploadAllResources(const Context& ctx, const ID& org, const ID& region,
                                    const backends::BackendList& backends, const config::FilterSet& filters) = 0;
};

class ResourceFrontend : public Uploader {
 public:
  // The frontend's name for log lines.
  virtual std::string Name() const = 0;
};

using FrontendList = std::vector<std::shared_ptr<ResourceFrontend>>;

// What the frontends are built with besides the region configuration.
struct FrontendOptions {
  // The GCP frontend's key-file directory.
  std::string gcp_key_dir = "/etc/quillmark/nta/frontends/gcp";
  // Bound of each request to the asset inventory (tests shorten it).
  std::chrono::milliseconds gcp_request_timeout{60000};
};

// The frontends the region's configuration switches on: GCP first, then Kubernetes.
Result<FrontendList> BuildFrontends(const configmanager::ConfigManager& manager, const ID& org, const ID& region,
                                    const FrontendOptions& options = {});

// Hands one document to every backend in turn, each call under its own deadline; calls
// `failed` with each refusal and stops early when it returns false.
void UploadToBackends(const Context& ctx, const backends::BackendList& list, const backends::DataUploadRequest& req,
                      const config::FilterSet& filters,
                      const std::function<bool(const backends::DataBackend&, const Error&)>& failed);

}  // namespace nta::frontends
