#include "requestvalues/requestvalues.h"

namespace nta::requestvalues {
namespace {

// The only place these names exist.
const std::string kAccessToken = "access-token";
const std::string kOrganization = "organization";
const std::string kAuthController = "auth-controller";
const std::string kUser = "nta-user";
const std::string kMetricsCode = "code";
const std::string kMetricsType = "resource-type";
const std::string kPool = "pool";
const std::string kConfigManager = "config-manager";
const std::string kRegion = "region";
const std::string kKVStore = "kv-store";
const std::string kObjectStorage = "os-context";
const std::string kStripe = "stripe-client";
const std::string kTessary = "tessary-client";

types::ID LoadID(const Context& ctx, const std::string& key) {
  const types::ID* v = ctx.ValueAs<types::ID>(key);
  return v ? *v : types::ID();
}

}  // namespace

void SetAccessToken(http::RequestContext& c, std::string token) { c.Set<std::string>(kAccessToken, std::move(token)); }
const std::string* AccessToken(const http::RequestContext& c) { return c.Get<std::string>(kAccessToken); }

void SetOrganization(http::RequestContext& c, types::ID org) { c.Set<types::ID>(kOrganization, std::move(org)); }
const types::ID* Organization(const http::RequestContext& c) { return c.Get<types::ID>(kOrganization); }

void SetAuthController(http::RequestContext& c, AuthControllerPtr controller) {
  c.Set<AuthControllerPtr>(kAuthController, std::move(controller));
}
const AuthControllerPtr* AuthController(const http::RequestContext& c) {
  return c.Get<AuthControllerPtr>(kAuthController);
}

void SetUser(http::RequestContext& c, types::ID user) { c.Set<types::ID>(kUser, std::move(user)); }
const types::ID* User(const http::RequestContext& c) { return c.Get<types::ID>(kUser); }

void SetMetricsCode(http::RequestContext& c, int code) { c.Set<int>(kMetricsCode, code); }
const int* MetricsCode(const http::RequestContext& c) { return c.Get<int>(kMetricsCode); }
void SetMetricsType(http::RequestContext& c, std::string type) { c.Set<std::string>(kMetricsType, std::move(type)); }
const std::string* MetricsType(const http::RequestContext& c) { return c.Get<std::string>(kMetricsType); }
void SetMetricsLabels(http::RequestContext& c, int code, std::string type) {
  SetMetricsCode(c, code);
  SetMetricsType(c, std::move(type));
}

void SetPool(http::RequestContext& c, std::shared_ptr<postgres::Pool> pool) {
  c.Set<std::shared_ptr<postgres::Pool>>(kPool, std::move(pool));
}
const std::shared_ptr<postgres::Pool>* Pool(const http::RequestContext& c) {
  return c.Get<std::shared_ptr<postgres::Pool>>(kPool);
}
void SetConfigManager(http::RequestContext& c, std::shared_ptr<const config::manager::ConfigManager> manager) {
  c.Set<std::shared_ptr<const config::manager::ConfigManager>>(kConfigManager, std::move(manager));
}
const std::shared_ptr<const config::manager::ConfigManager>* ConfigManager(const http::RequestContext& c) {
  return c.Get<std::shared_ptr<const config::manager::ConfigManager>>(kConfigManager);
}

void SetKVStore(http::RequestContext& c, std::shared_ptr<kv::KVStore> store) {
  c.Set<std::shared_ptr<kv::KVStore>>(kKVStore, std::move(store));
}
const std::shared_ptr<kv::KVStore>* KVStore(const http::RequestContext& c) {
  return c.Get<std::shared_ptr<kv::KVStore>>(kKVStore);
}
void SetObjectStorage(http::RequestContext& c,
                      std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext> archive) {
  c.Set<std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext>>(kObjectStorage, std::move(archive));
}
const std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext>* ObjectStorage(
    const http::RequestContext& c) {
  return c.Get<std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext>>(kObjectStorage);
}
void SetStripe(http::RequestContext& c, std::shared_ptr<const clients::stripe::Manager> stripe) {
  c.Set<std::shared_ptr<const clients::stripe::Manager>>(kStripe, std::move(stripe));
}
const std::shared_ptr<const clients::stripe::Manager>* Stripe(const http::RequestContext& c) {
  return c.Get<std::shared_ptr<const clients::stripe::Manager>>(kStripe);
}

void SetTessary(http::RequestContext& c, std::shared_ptr<const clients::tessary::TessaryClient> tessary) {
  c.Set<std::shared_ptr<const clients::tessary::TessaryClient>>(kTessary, std::move(tessary));
}
const std::shared_ptr<const clients::tessary::TessaryClient>* Tessary(const http::RequestContext& c) {
  return c.Get<std::shared_ptr<const clients::tessary::TessaryClient>>(kTessary);
}

Context WithOrg(const Context& ctx, const types::ID& org) { return ctx.WithValue(kOrganization, org); }
Context WithRegion(const Context& ctx, const types::ID& region) { return ctx.WithValue(kRegion, region); }
Context WithOrgAndRegion(const Context& ctx, const types::ID& org, const types::ID& region) {
  return WithRegion(WithOrg(ctx, org), region);
}
types::ID LoadOrg(const Context& ctx) { return LoadID(ctx, kOrganization); }
types::ID LoadRegion(const Context& ctx) { return LoadID(ctx, kRegion); }
std::pair<types::ID, types::ID> LoadOrgAndRegion(const Context& ctx) { return {LoadOrg(ctx), LoadRegion(ctx)}; }

}  // namespace nta::requestvalues
