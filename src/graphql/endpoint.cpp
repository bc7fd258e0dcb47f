#include "graphql/endpoint.h"

#include "auth/middleware.h"
#include "graphql/schema/schema.h"
#include "platform/log/log.h"
#include "types/ids.h"

namespace nta::graphql {

Result<std::shared_ptr<const Engine>> NewAnalyticsEngine() {
  auto schema = schema::Load();
  if (!schema) return Fail(schema.error());
  Bindings bindings;
  bindings.BindMissing(**schema, "not implemented");
  auto engine = std::make_shared<const Engine>(*schema, std::move(bindings));
  if (auto ok = engine->SelfCheck(); !ok) return Fail(ok.error());
  return engine;
}

http::HandlerFunc NewQueryHandler(std::shared_ptr<Transport> transport) {
  return [transport](http::RequestContext& c) {
    auto controller = auth::LoadAuthController(c);
    std::string token = auth::LoadAccessToken(c);
    types::ID region{c.Param("region")};
    types::ID org = auth::LoadOrganization(c);
    auto granted = controller->CheckScope(c.Ctx(), org, region, "query:region", token);
    if (!granted || !*granted) {
      if (!granted) LOG_INFO("Token validation failure for query: {}", granted.error().Text());
      controller->AttachAuthenticateDirective(c);
      c.JSON(401, {{"msg", "Unauthorized"}});
      return;
    }
    auto ctx = c.Ctx().WithValue("region", region).WithValue("organization", org);
    Response answer = transport->HandlePost(c.Body(), ctx);
    c.RawJSON(answer.status, std::move(answer.body));
    c.Set<int>("code", answer.status);
  };
}

void RegisterHandler(http::RouterGroup& group, const config::manager::ConfigManager&) {
  auto engine = NewAnalyticsEngine();
  if (!engine) LOG_FATAL("{}", engine.error().Text());
  auto handler = NewQueryHandler(std::make_shared<Transport>(*engine));
  group.POST("/:region", handler);
  group.POST("/", handler);
}

}  // namespace nta::graphql
