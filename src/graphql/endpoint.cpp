#include "graphql/endpoint.h"

#include "auth/middleware.h"
#include "error_utils/error_utils.h"
#include "graphql/graph/bindings.h"
#include "graphql/graph/fact_bindings.h"
#include "graphql/graph/histogram_bindings.h"
#include "graphql/rootfields/root_fields.h"
#include "graphql/schema/schema.h"
#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"
#include "types/ids.h"

namespace nta::graphql {

Result<std::shared_ptr<const Engine>> NewAnalyticsEngine(std::shared_ptr<graph::QueryResolver> query,
                                                         std::shared_ptr<graph::MutationResolver> mutation,
                                                         std::shared_ptr<task::CoreTokens> cores,
                                                         std::shared_ptr<task::PoolShare> helpers) {
  auto schema = schema::Load();
  NTA_TRY(schema);
  Bindings bindings;
  rootfields::BindRootFields(bindings, std::move(query), std::move(mutation));
  graph::BindOutputs(bindings,
                     {graph::HostOutputFields(), graph::FactOutputFields(), graph::HistogramOutputFields()});
  bindings.BindMissing(**schema, "not implemented");
  // Root fields fan out to the process's pool when given; else to a pool of the engine's
  // own, whose threads end with it.
  auto engine = std::make_shared<const Engine>(*schema, std::move(bindings), ExecutionLimits{},
                                               NewRuntime({.helpers = std::move(helpers), .cores = std::move(cores)}));
  NTA_TRY(engine->SelfCheck());
  return engine;
}

http::HandlerFunc NewQueryHandler(std::shared_ptr<Transport> transport) {
  return [transport](http::RequestContext& c) {
    auto controller = auth::LoadAuthController(c);
    std::string token = auth::LoadAccessToken(c);
    // The region is the scope's audience as given; the resolvers refuse one that cannot
    // name an index (types::GetNamespacedKey).
    types::ID region{c.Param("region")};
    types::ID org = auth::LoadOrganization(c);
    auto granted = controller->CheckScope(c.Ctx(), org, region, "query:region", token);
    if (!granted || !*granted) {
      if (!granted) LOG_INFO("Token validation failure for query: {}", granted.error().Text());
      controller->AttachAuthenticateDirective(c);
      c.JSON(401, {{"msg", "Unauthorized"}});
      return;
    }
    // The context keeps the request values; the resolvers get the tenant typed, through
    // their field calls.
    auto ctx = requestvalues::WithOrgAndRegion(c.Ctx(), org, region);
    Response answer =
        transport->Handle(c.Header("Content-Type"), c.Body(), ctx, Tenant{org.String(), region.String()});
    c.RawJSON(answer.status, std::move(answer.body));
  };
}

void RegisterHandler(http::RouterGroup& group, std::shared_ptr<const Engine> engine) {
  auto transport = std::make_shared<Transport>(std::move(engine));
  auto handler = NewQueryHandler(transport);
  // Every request runs on a task of its own: even a document of meta fields alone
  // (introspection) can cost more than an I/O thread may spend. Only a body whose answer
  // the transport already keeps (KnownAnswer: a look-up, no parse) is answered on the I/O
  // thread, behind computing-only middleware (basic or no authentication). The body cap
  // is the transport's, with its refusal. The routes have no labels of their own: they are
  // counted only as the group counts them (the organization API's, when it is mounted).
  const size_t cap = TransportOptions{}.max_body_bytes;
  GraphQLError over;
  over.message = fmt::format("request body exceeds {} bytes", cap);
  std::string refusal = "{\"errors\":[";
  WriteError(refusal, over);
  refusal += "],\"data\":null}";
  http::RouteOptions options{.non_blocking_when =
                                 [transport](const http::IncomingRequest& in) {
                                   auto type = in.headers.find(std::string_view("Content-Type"));
                                   return transport->KnownAnswer(type == in.headers.end() ? std::string_view()
                                                                                          : std::string_view(type->second),
                                                                 in.body) != nullptr;
                                 },
                             .max_body_bytes = cap,
                             .too_large =
                                 [refusal](http::RequestContext& c) { c.RawJSON(413, refusal); }};
  group.Handle("POST", "/:region", handler, options);
  group.Handle("POST", "/", handler, options);
}

}  // namespace nta::graphql
