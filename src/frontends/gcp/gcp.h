// The GCP asset frontend: every resource of one project, from the asset inventory's
// search of all resources, as one fact document each.
#pragma once

#include <memory>
#include <string>

#include "clients/assets/assets.h"
#include "frontends/frontend.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace nta::frontends::gcp {

class GCPResourceFetcher final : public ResourceFrontend {
 public:
  GCPResourceFetcher(std::shared_ptr<const clients::assets::Client> client, configmanager::ConfigManager manager)
      : client_(std::move(client)), cfg_mgr_(std::move(manager)) {}
  std::string Name() const override { return "GCP"; }
  Status UploadAllResources(const Context& ctx, const ID& org, const ID& region, const backends::BackendList& backends,
                            const config::FilterSet& filters) override;

 private:
  std::shared_ptr<const clients::assets::Client> client_;
  configmanager::ConfigManager cfg_mgr_;
};

// The key file of the directory: its first entry in name order not beginning with ".",
// the directory itself when every entry is hidden, none ("") when it is empty; an error
// when it cannot be listed.
Result<std::string> KeyFileOf(const std::string& dir);

// The client is made under `ctx`; the region configuration supplies the endpoint.
Result<std::shared_ptr<GCPResourceFetcher>> NewFrontend(const Context& ctx, const config::RegionConfig& cfg,
                                                        const configmanager::ConfigManager& manager,
                                                        const FrontendOptions& options = {});

// "values": the REST search result in the published message's snake_case field order,
// empty fields left out, times as {"seconds","nanos"}, structs in the generic form. A
// member the message cannot hold (a list that is not one, a time that is not RFC 3339)
// fails with a text that names it.
Result<json::Ordered> ResultValues(const json::Value& result);
// The whole document, with its final line feed; empty when ResultValues fails.
std::string Document(const std::string& certname, const time::Time& producer, const json::Value& result);
std::string Certname(const std::string& project, const json::Value& result);

}  // namespace nta::frontends::gcp
