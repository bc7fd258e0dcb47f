#include "platform/graphql/transport.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace nta::graphql {

namespace {

Response Refuse(int status, std::string message, std::string code = {}) {
  GraphQLError e;
  e.message = std::move(message);
  e.code = std::move(code);
  Response r;
  r.status = status;
  r.body = "{\"errors\":[";
  WriteError(r.body, e);
  r.body += "],\"data\":null}";
  return r;
}

}  // namespace

std::string SHA256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

Transport::Transport(std::shared_ptr<const Engine> engine, TransportOptions options)
    : engine_(std::move(engine)),
      options_(options),
      documents_(options.document_cache),
      persisted_(options.persisted_queries) {}

Response Transport::HandlePost(std::string_view body, const Context& ctx) {
  if (body.size() > options_.max_body_bytes)
    return Refuse(413, fmt::format("request body exceeds {} bytes", options_.max_body_bytes));
  auto parsed = ParseJSON(body);
  if (!parsed) return Refuse(400, "json request body could not be decoded: " + parsed.error().Text());
  if (parsed->kind != Value::Kind::Object) return Refuse(400, "json request body could not be decoded: not an object");
  Request req;
  // The parsed body is not used again: its members are moved, not copied.
  auto text_member = [&](const char* name, std::string& out) -> bool {
    Value* v = parsed->Field(name);
    if (!v || v->IsNull()) return true;
    if (v->kind != Value::Kind::String) return false;
    out = std::move(v->text);
    return true;
  };
  auto object_member = [&](const char* name, Value& out) -> bool {
    Value* v = parsed->Field(name);
    if (!v || v->IsNull()) return true;
    if (v->kind != Value::Kind::Object) return false;
    out = std::move(*v);
    return true;
  };
  if (!text_member("query", req.query) || !text_member("operationName", req.operation_name) ||
      !object_member("variables", req.variables) || !object_member("extensions", req.extensions))
    return Refuse(400, "json request body could not be decoded: query and operationName must be strings, "
                       "variables and extensions objects");

  // Automatic persisted queries: a known hash stands for its query text.
  if (const Value* pq = req.extensions.Field("persistedQuery"); pq && pq->kind == Value::Kind::Object) {
    const Value* version = pq->Field("version");
    if (!version || version->kind != Value::Kind::Number || version->text != "1")
      return Refuse(422, "unsupported persisted query version");
    const Value* hash = pq->Field("sha256Hash");
    if (!hash || hash->kind != Value::Kind::String) return Refuse(422, "invalid persisted query hash");
    if (req.query.empty()) {
      auto known = persisted_.Get(hash->text);
      if (!known) return Refuse(200, "PersistedQueryNotFound", "PERSISTED_QUERY_NOT_FOUND");
      req.query = std::move(*known);
    } else {
      if (SHA256Hex(req.query) != hash->text) return Refuse(422, "provided APQ hash does not match query");
      persisted_.Put(hash->text, req.query);
    }
  }
  if (req.query.empty()) return Refuse(422, "no operation provided", "GRAPHQL_VALIDATION_FAILED");

  std::shared_ptr<const Document> doc;
  if (auto cached = documents_.Get(req.query)) {
    doc = std::move(*cached);
  } else {
    auto prepared = engine_->Prepare(req.query);
    if (!prepared) return std::move(prepared.error());
    doc = std::move(*prepared);
    documents_.Put(req.query, doc);
  }
  return engine_->ExecutePrepared(*doc, req, ctx);
}

}  // namespace nta::graphql
