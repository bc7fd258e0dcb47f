// GraphQL documents, POST bodies and multipart forms through the transport of the
// analytics engine (its resolvers answer without any service).
//   0: a document through the parser.  1: a JSON POST body.  2: a multipart form (boundary
//   "XyZ").  Every answer is a JSON object, whatever the input.
#include "fuzz.h"
#include "graphql/endpoint.h"
#include "platform/graphql/parser.h"
#include "platform/graphql/transport.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace {

nta::graphql::Transport& Shared() {
  static nta::graphql::Transport* t = [] {
    nta::log::SetLevel(nta::log::Level::fatal);
    auto engine = nta::graphql::NewAnalyticsEngine();
    if (!engine) {
      std::fprintf(stderr, "engine: %s\n", engine.error().Text().c_str());
      std::abort();
    }
    return new nta::graphql::Transport(std::move(*engine));
  }();
  return *t;
}

void AnswerIsAnObject(const nta::graphql::Response& resp) {
  auto parsed = nta::json::Parse(resp.body);
  NTA_FUZZ_CHECK(parsed && parsed->is_object(), resp.body);
}

}  // namespace

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  auto [which, text] = nta::fuzz::Select(data, size);
  nta::graphql::Transport& transport = Shared();
  const nta::Context ctx = nta::Context::Background();
  switch (which % 3) {
    case 0:
      (void)nta::graphql::ParseDocument(text);
      (void)nta::graphql::ParseValueLiteral(text);
      break;
    case 1:
      AnswerIsAnObject(transport.Handle("application/json", text, ctx));
      break;
    default:
      AnswerIsAnObject(transport.Handle("multipart/form-data; boundary=XyZ", text, ctx));
  }
  return 0;
}
