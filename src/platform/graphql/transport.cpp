#include "platform/graphql/transport.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <strings.h>

#include <charconv>

#include "platform/graphql/multipart.h"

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

// Documents made from a text that reached the transport decoded (a multipart form's
// operations, a persisted query's text) are kept under that very text behind this mark.
// A body's own query member is kept as the body holds it, a JSON string, which always
// begins with '"': the two kinds of key never meet, and each decodes to exactly the text
// its document was made from.
constexpr char kDecodedKeyMark = '=';

std::string DecodedKey(std::string_view text) {
  std::string key;
  key.reserve(text.size() + 1);
  key += kDecodedKeyMark;
  key += text;
  return key;
}

// Whether ExecutePrepared finds the operation to run in the document.
bool SelectsOperation(const Document& doc, std::string_view name) {
  if (name.empty()) return doc.operations.size() == 1;
  for (const auto& o : doc.operations)
    if (o.name == name) return true;
  return false;
}

Response MembersOfTheWrongKind() {
  return Refuse(400, "json request body could not be decoded: query and operationName must be strings, "
                     "variables and extensions objects");
}

// Puts `file` at a dotted path of the operations object ("variables.file",
// "variables.files.1"); only variables may be filled.
bool SetPath(Value& operations, std::string_view path, Value file) {
  if (!path.starts_with("variables.")) return false;
  Value* at = &operations;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (at->kind == Value::Kind::Object) {
      at = at->Field(key);
    } else if (at->kind == Value::Kind::List) {
      size_t index = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
      if (ec != std::errc{} || end != key.data() + key.size() || index >= at->list.size()) return false;
      at = &at->list[index];
    } else {
      return false;
    }
    if (!at) return false;
  }
  *at = std::move(file);
  return true;
}

}  // namespace

// A body that does not read as JSON, or whose values found no room in the request's
// charge (503 while the budget is full, 413 past the request's own cap).
Response ReadRefusal(const Error& err) {
  if (int status = json::ChargeRefusalStatus(err)) return Refuse(status, err.Text());
  return Refuse(400, "json request body could not be decoded: " + err.Text());
}

Response BodyTooLarge(size_t cap) { return Refuse(413, fmt::format("request body exceeds {} bytes", cap)); }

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
      persisted_(options.persisted_queries),
      known_(options.known_answers) {}

namespace {

// Whether every operation of the document asks for meta fields alone at its root: their
// answer is the schema's, fixed for the process, given the document and variables.
bool MetaOnly(const Document& doc) {
  if (doc.operations.empty()) return false;
  for (const auto& op : doc.operations) {
    if (op.kind != "query") return false;
    for (const auto& sel : op.selection_set.selections) {
      if (sel.kind != Selection::Kind::Field) return false;
      if (sel.name != "__typename" && sel.name != "__schema" && sel.name != "__type") return false;
    }
  }
  return true;
}

// The form's boundary, read only when the content type names a form at all: nearly every
// request is JSON, and reading the media type builds a lowered copy of it.
std::optional<std::string> FormBoundaryOf(std::string_view content_type) {
  constexpr std::string_view kForm = "multipart/form-data";
  if (content_type.size() < kForm.size()) return std::nullopt;
  bool named = false;
  for (size_t i = 0; i + kForm.size() <= content_type.size() && !named; ++i)
    named = strncasecmp(content_type.data() + i, kForm.data(), kForm.size()) == 0;
  if (!named) return std::nullopt;
  return FormBoundary(content_type);
}

}  // namespace

std::shared_ptr<const std::string> Transport::KeptFor(std::string_view body) const {
  if (body.size() > kKnownBodyBytes) return nullptr;
  auto known = known_.Get(body);
  return known ? *known : nullptr;
}

std::shared_ptr<const std::string> Transport::KnownAnswer(std::string_view content_type, std::string_view body) const {
  return FormBoundaryOf(content_type) ? nullptr : KeptFor(body);
}

Response Transport::Handle(std::string_view content_type, std::string_view body, const Context& ctx,
                           const Tenant& tenant) {
  auto boundary = FormBoundaryOf(content_type);
  if (boundary) return HandleMultipart(*boundary, body, ctx, tenant);
  if (auto known = KeptFor(body)) return {200, *known};
  return HandlePost(body, ctx, tenant);
}

Response Transport::HandlePost(std::string_view body, const Context& ctx, const Tenant& tenant) {
  // Reading the body, the document and executing it compute; the resolvers' waits give
  // the token back.
  CpuSection cpu(engine_->runtime(), ctx);
  if (cpu.failure()) return Refuse(503, cpu.failure()->Text());
  if (body.size() > options_.max_body_bytes) return BodyTooLarge(options_.max_body_bytes);
  // The body is read once at most: the variables are only delimited here, and read only if
  // the kept plan's differ (ExecutePrepared); the query text is only delimited too, and
  // read only when no cached document was made from the very same text.
  SkippedMember skipped[] = {{"variables"}, {"query", {}, true}};
  auto parsed = ParseJSONSkipping(body, skipped);
  if (!parsed) return ReadRefusal(parsed.error());
  std::string_view variables = skipped[0].text, query = skipped[1].text;
  bool meta_only = false;
  Response answer = Execute(std::move(*parsed), ctx, tenant, variables,
                            variables.empty() ? 0 : variables.data() - body.data(), &meta_only, query,
                            query.empty() ? 0 : query.data() - body.data());
  // The answer is copied only for a map that keeps it: a full one, or one that has it
  // already, would drop the copy.
  if (meta_only && answer.status == 200 && body.size() <= kKnownBodyBytes && answer.body.size() <= kKnownAnswerBytes &&
      known_.Takes(body))
    known_.Put(body, std::make_shared<const std::string>(answer.body));
  return answer;
}

Response Transport::HandleMultipart(std::string_view boundary, std::string_view body, const Context& ctx,
                                    const Tenant& tenant) {
  CpuSection cpu(engine_->runtime(), ctx);
  if (cpu.failure()) return Refuse(503, cpu.failure()->Text());
  if (body.size() > options_.max_body_bytes) return BodyTooLarge(options_.max_body_bytes);
  auto parts = ParseMultipartForm(boundary, body);
  if (!parts) return Refuse(400, "multipart form could not be decoded: " + parts.error().Text());
  auto field = [&](std::string_view name) -> const FormPart* {
    for (const auto& p : *parts)
      if (p.name == name) return &p;
    return nullptr;
  };
  const FormPart* ops_part = field("operations");
  if (!ops_part) return Refuse(422, "operations form field could not be decoded");
  auto operations = ParseJSON(ops_part->body);
  if (!operations || operations->kind != Value::Kind::Object)
    return Refuse(422, "operations form field could not be decoded");
  const FormPart* map_part = field("map");
  if (!map_part) return Refuse(422, "map form field could not be decoded");
  auto map = ParseJSON(map_part->body);
  if (!map || map->kind != Value::Kind::Object) return Refuse(422, "map form field could not be decoded");
  // What the map asks for is checked whole before any file is put in place: a file
  // reaches each of its variables as a text of its own, so a small body whose map names
  // one file many times could otherwise ask for many times the body cap.
  std::vector<const FormPart*> files;
  files.reserve(map->fields.size());
  size_t expanded = 0;
  for (const auto& [key, paths] : map->fields) {
    if (paths.kind != Value::Kind::List) return Refuse(422, "map form field could not be decoded");
    const FormPart* file = field(key);
    if (!file) return Refuse(422, fmt::format("failed to get key {} from form", key));
    files.push_back(file);
    size_t room = options_.max_body_bytes - std::min(expanded, options_.max_body_bytes);
    if (!paths.list.empty() && file->body.size() > room / paths.list.size())
      return Refuse(413, fmt::format("multipart form expands to more than {} bytes", options_.max_body_bytes));
    expanded += file->body.size() * paths.list.size();
  }
  for (size_t f = 0; f < files.size(); ++f) {
    const auto& [key, paths] = map->fields[f];
    // The schema has no upload scalar: a file reaches its variable as its text.
    for (size_t i = 0; i < paths.list.size(); ++i) {
      const Value& path = paths.list[i];
      Value content = Value::String(std::string(files[f]->body));
      if (path.kind != Value::Kind::String || !SetPath(*operations, path.text, std::move(content)))
        return Refuse(422, fmt::format("invalid operations paths for key {}", key));
    }
  }
  return Execute(std::move(*operations), ctx, tenant);
}

Response Transport::Execute(Value parsed_value, const Context& ctx, const Tenant& tenant,
                            std::string_view variables_text, size_t variables_offset, bool* meta_only,
                            std::string_view query_json, size_t query_offset) {
  Value* parsed = &parsed_value;
  if (parsed->kind != Value::Kind::Object) return Refuse(400, "json request body could not be decoded: not an object");
  Request req;
  req.tenant = tenant;
  // A query left as JSON text is looked up by that text; it is read only when no document
  // was made from it, and then before anything else is looked at, so that a fault in it is
  // the body's first, as when the whole body is read. Cached texts were read once and are
  // sound.
  std::shared_ptr<const Document> doc;
  // Variables left as text are only delimited: a reading of the whole body would have
  // failed on a fault in them before anything else was looked at. So they are read
  // before any refusal of the request, the document's included; a request that runs
  // reads them anyway (ExecutePrepared) unless its plan holds the very same text, which
  // was read before, so that a sound body is still read once.
  bool variables_read = variables_text.empty();
  auto variables_fault = [&]() -> std::optional<Response> {
    if (variables_read) return std::nullopt;
    variables_read = true;
    auto read = ParseJSON(variables_text, kMaxJSONDepth, variables_offset, 1);
    if (read) return std::nullopt;
    return ReadRefusal(read.error());
  };
  auto refuse = [&](Response r) -> Response {
    if (auto fault = variables_fault()) return std::move(*fault);
    return r;
  };
  if (!query_json.empty() && query_json != "null") {
    if (query_json[0] == '"')
      if (auto cached = documents_.Get(query_json)) doc = std::move(*cached);
    if (!doc) {
      auto read = ParseJSON(query_json, kMaxJSONDepth, query_offset, 1);
      if (!read) {
        // The first fault of the body is the one reported.
        if (variables_offset < query_offset)
          if (auto fault = variables_fault()) return std::move(*fault);
        return ReadRefusal(read.error());
      }
      if (read->kind != Value::Kind::String) return refuse(MembersOfTheWrongKind());
      req.query = std::move(read->text);
    }
  }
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
  // Variables left as text are an object or null, like those read.
  bool text_ok = variables_text.empty() || variables_text[0] == '{' || variables_text == "null";
  if (variables_text.starts_with('{')) {
    req.variables_text = variables_text;
    req.variables_offset = variables_offset;
    req.variables_depth = 1;
  }
  if (!text_member("query", req.query) || !text_member("operationName", req.operation_name) || !text_ok ||
      !object_member("variables", req.variables) || !object_member("extensions", req.extensions))
    return refuse(MembersOfTheWrongKind());

  // Automatic persisted queries: a known hash stands for its query text, which is read
  // even when its document is cached, for the hash.
  if (const Value* pq = req.extensions.Field("persistedQuery"); pq && pq->kind == Value::Kind::Object) {
    if (doc) {
      auto read = ParseJSON(query_json, kMaxJSONDepth, query_offset, 1);
      if (!read) return ReadRefusal(read.error());
      req.query = std::move(read->text);
    }
    const Value* version = pq->Field("version");
    if (!version || version->kind != Value::Kind::Number || version->text != "1")
      return refuse(Refuse(422, "unsupported persisted query version"));
    const Value* hash = pq->Field("sha256Hash");
    if (!hash || hash->kind != Value::Kind::String) return refuse(Refuse(422, "invalid persisted query hash"));
    if (req.query.empty()) {
      auto known = persisted_.Get(hash->text);
      if (!known) return refuse(Refuse(200, "PersistedQueryNotFound", "PERSISTED_QUERY_NOT_FOUND"));
      req.query = std::move(*known);
    } else {
      if (SHA256Hex(req.query) != hash->text) return refuse(Refuse(422, "provided APQ hash does not match query"));
      persisted_.Put(hash->text, req.query);
    }
  }
  if (!doc && req.query.empty()) return refuse(Refuse(422, "no operation provided", "GRAPHQL_VALIDATION_FAILED"));

  if (!doc) {
    // Documents are kept under their query's JSON text as the body held it, else under
    // the decoded text (DecodedKey). The same text sent with other escapes is kept once
    // more, never mistaken. A body's own text was looked up above already.
    const bool body_text = !query_json.empty() && query_json[0] == '"';
    std::string key = body_text ? std::string(query_json) : DecodedKey(req.query);
    std::optional<std::shared_ptr<const Document>> cached;
    if (!body_text) cached = documents_.Get(key);
    if (cached) {
      doc = std::move(*cached);
    } else {
      // A client that goes away stops the parse and the validation too.
      auto prepared = engine_->Prepare(req.query, &ctx);
      if (!prepared) return refuse(std::move(prepared.error()));
      doc = std::move(*prepared);
      documents_.Put(key, doc);
    }
  }
  if (!SelectsOperation(*doc, req.operation_name))
    if (auto fault = variables_fault()) return std::move(*fault);
  // A persisted query's answer depends on what the transport remembers, not on the bytes.
  if (meta_only) *meta_only = req.extensions.IsNull() && MetaOnly(*doc);
  return engine_->ExecutePrepared(*doc, req, ctx);
}

}  // namespace nta::graphql
