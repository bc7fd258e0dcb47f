// The Kubernetes frontend: the pods of one namespace and every node of a cluster, one
// fact document each.
#pragma once

#include <memory>
#include <string>

#include "clients/kube/kube.h"
#include "frontends/frontend.h"
#include "platform/time/time.h"

namespace nta::frontends::kube {

// Objects per list call, for pods and nodes alike.
inline constexpr int64_t kPageSize = 100;

class KubeResourceFetcher final : public ResourceFrontend {
 public:
  KubeResourceFetcher(clients::kube::ClientConfig kube_cfg, std::string ns, std::string cluster_tag,
                      configmanager::ConfigManager manager)
      : kube_cfg_(std::move(kube_cfg)),
        namespace_(std::move(ns)),
        cluster_tag_(std::move(cluster_tag)),
        cfg_mgr_(std::move(manager)) {}
  std::string Name() const override { return "kube"; }
  Status UploadAllResources(const Context& ctx, const ID& org, const ID& region, const backends::BackendList& backends,
                            const config::FilterSet& filters) override;

  const std::string& Namespace() const { return namespace_; }
  // List calls made so far.
  uint64_t Calls() const { return calls_; }

 private:
  Status List(const Context& ctx, const ID& org, const ID& region, const backends::BackendList& backends,
              const config::FilterSet& filters, const std::string& kind, const std::string& path);

  clients::kube::ClientConfig kube_cfg_;
  std::string namespace_;
  std::string cluster_tag_;
  configmanager::ConfigManager cfg_mgr_;
  uint64_t calls_ = 0;
};

// Resolves the client configuration from the region's settings and `rules` (the
// environment's when unset); makes no call to the cluster.
Result<std::shared_ptr<KubeResourceFetcher>> NewFrontend(const Context& ctx, const config::RegionConfig& cfg,
                                                         const configmanager::ConfigManager& manager,
                                                         const clients::kube::LoadingRules* rules = nullptr);

// "kube-<tag>-<kind>-<name>", or "kube-<kind>-<name>" without a tag.
std::string GenerateResourceName(const std::string& cluster_tag, const std::string& kind, const std::string& name);
// {"certname","producer_timestamp","values"}, keys sorted, no final line feed.
std::string Document(const std::string& certname, const time::Time& producer, const json::Value& object);

}  // namespace nta::frontends::kube
