#include "graphql/endpoint.h"

#include "auth/middleware.h"
#include "clients/elasticsearch/memo.h"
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

namespace {

// The routes' header-phase check: the caller holds "query:region" for the organization it
// names and the region of the path (none on POST /); refused, 401 with the controller's
// challenge, before any of the body is read. It costs what the listener's controller
// costs: the authentication middleware that stored the controller is marked as only
// computing exactly where its controller only compares credentials, and only then may
// the route run on the I/O thread.
http::HandlerFunc QueryScopeCheck() {
  return http::NonBlocking([](http::RequestContext& c) {
    // The controller, credential and organization are only read: read where the
    // authentication middleware left them. Without a controller or credential
    // LoadAuthController and LoadAccessToken end the process, as they say why.
    const requestvalues::CallerValues stored = requestvalues::StoredCaller(c);
    const requestvalues::AuthControllerPtr* held = stored.auth_controller;
    requestvalues::AuthControllerPtr loaded;
    if (!held || !*held) {
      loaded = auth::LoadAuthController(c);
      held = &loaded;
    }
    const auth::AuthController& controller = **held;
    const std::string* token = stored.access_token;
    std::string missing;
    if (!token) {
      missing = auth::LoadAccessToken(c);
      token = &missing;
    }
    static const types::ID kNone;
    static const std::string kPermission = "query:region";
    const types::ID* org = stored.organization;
    // The region is the scope's audience as given; the resolvers refuse one that cannot
    // name an index (types::GetNamespacedKey).
    auto granted = controller.CheckScope(c.Ctx(), org ? *org : kNone, types::ID{c.Param("region")}, kPermission,
                                         *token);
    if (granted && *granted) return;
    if (!granted) LOG_INFO("Token validation failure for query: {}", granted.error().Text());
    controller.AttachAuthenticateDirective(c);
    c.JSON(401, {{"msg", "Unauthorized"}});
    c.Abort();
  });
}

// Runs the request's body once the check has passed.
http::HandlerFunc QueryHandler(std::shared_ptr<Transport> transport, uint64_t max_answer_bytes) {
  return [transport, max_answer_bytes](http::RequestContext& c) {
    // The answer kept for these very bytes, found while the route chose the I/O thread: it
    // is what the transport would answer, without a second look-up.
    if (const auto* kept = c.EarlyFound<std::string>()) return c.RawJSON(200, *kept);
    types::ID region{c.Param("region")};
    types::ID org = auth::LoadOrganization(c);
    // The context keeps the request values; the resolvers get the tenant typed, through
    // their field calls.
    // Identical searches of the request are sent once, every answer read within the
    // answer's cap and counted in the request's share beside its body.
    clients::elasticsearch::SearchMemo searches(max_answer_bytes, c.ParseCharge());
    auto ctx = clients::elasticsearch::WithSearchMemo(requestvalues::WithOrgAndRegion(c.Ctx(), org, region), &searches);
    // The content type is only read: looked at in place, not copied.
    auto type = c.Headers().find(std::string_view("Content-Type"));
    const std::string& body = c.Body();
    // The values the engine reads from the body are counted beside it while it computes.
    json::ChargeScope charged(c.ParseCharge());
    Response answer = transport->Handle(type == c.Headers().end() ? std::string_view() : std::string_view(type->second),
                                        body, ctx, Tenant{org.String(), region.String()});
    if (answer.status == 503) c.SetHeader("Retry-After", http::kRetryAfterSeconds);
    c.RawJSON(answer.status, std::move(answer.body));
  };
}

}  // namespace

void RegisterHandler(http::RouterGroup& group, std::shared_ptr<const Engine> engine) {
  const TransportOptions options;
  const ExecutionLimits engine_limits = engine->limits();
  auto transport = std::make_shared<Transport>(std::move(engine), options);
  // Every request runs on a task of its own: even a document of meta fields alone
  // (introspection) can cost more than an I/O thread may spend. Only a body whose answer
  // the transport already keeps (KnownAnswer: a look-up, no parse) is answered on the I/O
  // thread, behind computing-only middleware (basic or no authentication). The body cap
  // is the transport's, with its refusal. The routes have no labels of their own: they are
  // counted only as the group counts them (the organization API's, when it is mounted),
  // the check's refusals included.
  const std::string too_large = BodyTooLarge(options.max_body_bytes).body;
  const http::RouteOptions row{
      .non_blocking_when =
          [transport](const http::IncomingRequest& in) {
            auto type = in.headers.find(std::string_view("Content-Type"));
            return http::EarlyLook(transport->KnownAnswer(
                type == in.headers.end() ? std::string_view() : std::string_view(type->second), in.body));
          },
      .max_body_bytes = options.max_body_bytes,
      .too_large = [too_large](http::RequestContext& c) { c.RawJSON(413, too_large); },
      .checks = {QueryScopeCheck()}};
  auto handler = QueryHandler(transport, static_cast<uint64_t>(engine_limits.max_answer_bytes));
  group.Handle("POST", "/:region", handler, row);
  group.Handle("POST", "/", handler, row);
}

}  // namespace nta::graphql
