/*
 * Calls a workflow service over HTTP and turns its JSON replies into typed results. A client call
 * builds a list of setters, which Request applies in order to one options object before it encodes
 * the body, sets the headers, sends the request and checks the status. A success reply goes to the
 * decoder given in the setters, which fills a result owned by the calling method; other statuses
 * become an error carrying the status code and the server's own explanation when that can be read.
 * Success replies are decoded strictly, so a wrongly typed known member fails the call, while
 * error replies are decoded leniently.
 */
#include "clients/tessary/tessary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "clients/slack/slack.h"
#include "error_utils/error_utils.h"
#include "platform/embedded/embedded.h"
#include "platform/text/text.h"

namespace nta::clients::tessary {

namespace {

using json::Value;

// Members of a reply: absent or null keeps the default, another type fails naming the
// member (never its value, which may be a secret).
class Reader {
 public:
  // Keeps a reference, not a copy, so the value must outlive the reader. The uses here chain from
  // construction to Done in one expression.
  explicit Reader(const Value& v) : v_(v) {}
  Reader& Text(std::string_view key, std::string& out) {
    if (const Value* m = Member(key)) {
      if (m->is_string()) out = m->get<std::string>();
      else Bad(key, "string");
    }
    return *this;
  }
  Reader& OptText(std::string_view key, std::optional<std::string>& out) {
    if (const Value* m = Member(key)) {
      if (m->is_string()) out = m->get<std::string>();
      else Bad(key, "string");
    }
    return *this;
  }
  Reader& Bool(std::string_view key, bool& out) {
    if (const Value* m = Member(key)) {
      if (m->is_boolean()) out = m->get<bool>();
      else Bad(key, "bool");
    }
    return *this;
  }
  // Accepts integers only: 3 is stored, while 3.0 parses as a float and is reported as a type
  // error.
  Reader& Int(std::string_view key, int64_t& out) {
    if (const Value* m = Member(key)) {
      if (m->is_number_integer()) out = m->get<int64_t>();
      else Bad(key, "int64");
    }
    return *this;
  }
  // Copies the member whatever its type, so this step cannot fail. It suits members whose shape is
  // left to the consumer.
  Reader& Any(std::string_view key, Value& out) {
    if (const Value* m = Member(key)) out = *m;
    return *this;
  }
  // A nested object handed to `fn`.
  Reader& Object(std::string_view key, const std::function<Status(const Value&)>& fn) {
    if (const Value* m = Member(key)) {
      if (!m->is_object()) {
        Bad(key, "object");
      } else if (!err_) {
        // Skipped once an error is recorded, so a nested decoder never runs after a failure. Its
        // own error is wrapped with this key, which builds a trail: a numeric "status" inside
        // "state" is reported under member "state", and under "run" as well when RunWorkflow
        // decodes it.
        if (auto st = fn(*m); !st) err_ = Wrap(st.error(), "json: member \"{}\"", key);
      }
    }
    return *this;
  }
  // The chain reports failure only here; leaving this call out would lose the error. Fields read
  // before or after the bad member may already be written, so a failed target must be discarded.
  Status Done() const {
    if (err_) return Fail(*err_);
    return {};
  }

 private:
  // A value that is not an object reads as one with no members, which leaves all defaults and no
  // error. Top-level decoders therefore call RequireObject first.
  const Value* Member(std::string_view key) const {
    if (!v_.is_object()) return nullptr;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Keeps the first error only: if "id" and "name" both have the wrong type, the one read first is
  // reported.
  void Bad(std::string_view key, std::string_view type) {
    if (!err_) err_ = Error(fmt::format("json: cannot unmarshal member \"{}\" into a value of type {}", key, type));
  }
  const Value& v_;
  std::optional<Error> err_;
};

// Rejects replies such as [] or "ok", which Reader would otherwise accept as empty. The message
// gives the JSON type found, not the content.
Status RequireObject(const Value& v, std::string_view what) {
  if (!v.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a value of type {}", v.type_name(), what));
  return {};
}

// A workflow without "latest_revision" decodes successfully with an empty revision ID, and
// GetLatestRevision relies on that to detect a workflow with no revisions. The state is kept as
// plain JSON.
Status DecodeWorkflow(const Value& v, Workflow& w) {
  return Reader(v)
      .Text("name", w.Name)
      .Text("description", w.Description)
      .OptText("created_at", w.CreatedAt)
      .OptText("updated_at", w.UpdatedAt)
      .Object("latest_revision", [&](const Value& r) { return Reader(r).Text("id", w.LatestRevision.ID).Done(); })
      .Any("state", w.State)
      .Done();
}

// Parameters, triggers and steps stay as JSON of whatever shape the server sent, while "raw" must
// be a string.
Status DecodeRevision(const Value& v, Revision& r) {
  return Reader(v)
      .Text("id", r.ID)
      .Any("parameters", r.Parameters)
      .Any("triggers", r.Triggers)
      .Any("steps", r.Steps)
      .Text("raw", r.Raw)
      .OptText("created_at", r.CreatedAt)
      .Done();
}

Status DecodeSecret(const Value& v, WorkflowSecretSummary& s) {
  return Reader(v).Text("name", s.Name).Text("description", s.Description).Done();
}

// Flattens the nested reply into one struct: the revision's "id", the workflow's "name" and each
// parameter's "value" are lifted out of their objects.
Status DecodeRun(const Value& v, RunWorkflowRunResponse& run) {
  return Reader(v)
      .Text("created_at", run.CreatedAt)
      .Int("run_number", run.RunNumber)
      .Object("revision", [&](const Value& r) { return Reader(r).Text("id", run.RevisionID).Done(); })
      .Object("state",
              [&](const Value& s) {
                return Reader(s)
                    .Text("status", run.State.Status)
                    .OptText("started_at", run.State.StartedAt)
                    .OptText("ended_at", run.State.EndedAt)
                    .Done();
              })
      .Object("parameters",
              [&](const Value& p) -> Status {
                // {"region": {"value": "eu"}} becomes Parameters["region"] = "eu". A parameter
                // with no value, or a null one, is stored as an empty string; one that is not an
                // object, or whose value is not a string, fails the whole run.
                for (const auto& [name, param] : p.items()) {
                  std::string value;
                  if (!param.is_object()) return Fail(fmt::format("json: parameter \"{}\" is not an object", name));
                  if (auto st = Reader(param).Text("value", value).Done(); !st) return st;
                  run.Parameters[name] = std::move(value);
                }
                return {};
              })
      .Object("workflow", [&](const Value& w) { return Reader(w).Text("name", run.WorkflowName).Done(); })
      .Done();
}

// Wrongly typed texts are ignored rather than reported, because this runs while another failure is
// being described. An object with neither text still gives a description, with both fields at
// their defaults.
std::optional<ErrorDescription> DecodeDescription(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  ErrorDescription d;
  if (auto it = v.find("friendly"); it != v.end() && it->is_string()) d.Friendly = it->get<std::string>();
  if (auto it = v.find("technical"); it != v.end() && it->is_string()) d.Technical = it->get<std::string>();
  return d;
}

// Depth is bounded by the parser that produced `v`.
std::optional<TessaryRequestError> DecodeRequestError(const Value& v) {
  // Only a value that is not an object gives no error description; {} gives one with default
  // fields.
  if (!v.is_object()) return std::nullopt;
  TessaryRequestError e;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = v.find(key); it != v.end() && it->is_string()) out = it->get<std::string>();
  };
  text("domain", e.Domain);
  text("section", e.Section);
  text("code", e.Code);
  text("title", e.Title);
  if (auto it = v.find("sensitivity"); it != v.end() && it->is_number_integer()) e.Sensitivity = it->get<int64_t>();
  if (auto it = v.find("description"); it != v.end()) e.Description = DecodeDescription(*it);
  if (auto it = v.find("formatted"); it != v.end()) e.Formatted = DecodeDescription(*it);
  if (auto it = v.find("arguments"); it != v.end() && it->is_object()) e.Arguments = *it;
  // Nested errors are decoded by the same function. Entries that are not objects are dropped and
  // the remaining ones kept, so one odd entry does not lose the rest.
  if (auto it = v.find("items"); it != v.end() && it->is_object()) {
    for (const auto& [k, item] : it->items())
      if (auto sub = DecodeRequestError(item)) e.Items.emplace(k, std::move(*sub));
  }
  if (auto it = v.find("causes"); it != v.end() && it->is_array()) {
    for (const auto& c : *it)
      if (auto sub = DecodeRequestError(c)) e.Causes.push_back(std::move(*sub));
  }
  return e;
}

// The first JSON value of `body` (what follows it is ignored), under the shared parser's
// depth limit.
Result<Value> FirstJSONValue(const std::string& body) {
  // Two passes: the stream read finds where the first value ends, then the shared parser reads
  // just that prefix and supplies the result. For {"a":1} followed by other text, the position is
  // 7 and only those seven characters are parsed again.
  std::istringstream in(body);
  Value first;
  try {
    in >> first;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // The position is negative when reading the value ran into the end of the input, as a bare
  // number does; the whole body is then the value.
  auto end = in.tellg();
  size_t n = end < 0 ? body.size() : static_cast<size_t>(end);
  return json::Parse(std::string_view(body).substr(0, n));
}

// Keeps only scheme and authority. A path or query in the configured endpoint is dropped, because
// request paths already start at /api and are appended directly to this result.
std::string Base(const slack::URL& url) {
  std::string out;
  if (!url.Scheme.empty()) out += url.Scheme + ":";
  if (url.HasAuthority) out += "//" + url.Authority;
  return out;
}

}  // namespace

// Serves as the default Accept header, so the API version asked for is carried in the media type
// and not in the path.
std::string JSONMediaType() { return fmt::format("application/vnd.vantor.tessary.{}+json", kAPIVersion); }
std::string YAMLMediaType() { return fmt::format("application/vnd.vantor.tessary.{}+yaml", kAPIVersion); }

Result<std::optional<std::string>> JSONBodyEncoding::Encode(const std::optional<json::Value>& body) const {
  // No body is a valid result, distinct from an empty string: Request then sends neither a body
  // nor its default Content-Type.
  if (!body) return std::optional<std::string>();
  return std::optional<std::string>(json::Encode(*body, {.escape_html = true}));
}

// Passes the text through unchanged, wrapped in a JSON string only because the options hold bodies
// as JSON values. Unlike the JSON encoding, it fails when there is no body.
Result<std::optional<std::string>> YAMLBodyEncoding::Encode(const std::optional<json::Value>& body) const {
  if (!body || !body->is_string())
    return Fail("Invalid body - must pass in a pre-encoded yaml string as the body");
  return std::optional<std::string>(body->get<std::string>());
}

// Uses the technical description, not the friendly one, and leaves that part blank when the server
// sent none.
std::string TessaryRequestError::Text() const {
  return fmt::format("title: {} (error code: {})\ndescription:\n{}\narguments:\n{}", Title, Code,
                     Description ? Description->Technical : "", text::V(Arguments));
}

// Gives nothing when the body is not a JSON object, has no "error" member, or has one that is not
// an object. Request then falls back to quoting the raw body.
std::optional<TessaryRequestError> ParseErrorEnvelope(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("error");
  if (it == parsed->end()) return std::nullopt;
  return DecodeRequestError(*it);
}

// The setter owns its argument and copies it into the options when applied, so the same setter can
// be applied more than once. A later setter for the same field wins.
RequestOptionSetter WithMethod(std::string method) {
  return [m = std::move(method)](RequestOptions& o) { o.method = m; };
}
RequestOptionSetter WithPath(std::string path) {
  return [p = std::move(path)](RequestOptions& o) { o.path = p; };
}
RequestOptionSetter WithHeader(std::string name, std::string value) {
  return [n = std::move(name), v = std::move(value)](RequestOptions& o) { o.headers[n] = v; };
}
RequestOptionSetter WithBodyEncoding(std::string type) {
  return [t = std::move(type)](RequestOptions& o) { o.bodyEncodingType = t; };
}
RequestOptionSetter WithBody(json::Value body) {
  return [b = std::move(body)](RequestOptions& o) { o.body = b; };
}
// Without this setter, a success reply's body is not parsed at all, as in DeleteWorkflow.
RequestOptionSetter WithResponse(std::function<Status(const json::Value&)> decode) {
  return [d = std::move(decode)](RequestOptions& o) { o.responseBody = d; };
}
RequestOptionSetter WithContext(Context ctx) {
  return [c = std::move(ctx)](RequestOptions& o) { o.ctx = c; };
}

// Each segment is escaped separately, so a name cannot add path levels of its own. The prefix is
// copied as is and must already be a valid path. The segments "..", "runs" after /api/workflows
// give /api/workflows/%2E%2E/runs.
std::string JoinPath(std::string_view prefix, std::initializer_list<std::string_view> segments) {
  std::string out(prefix);
  for (auto s : segments) {
    out += '/';
    // "." and ".." would be read as dot segments, moving the request to another route.
    if (s == "." || s == "..") {
      for (size_t i = 0; i < s.size(); ++i) out += "%2E";
      continue;
    }
    out += http::EscapePathSegment(s);
  }
  return out;
}

// Setters run in list order over the default options, and calls that name no method or encoding
// depend on those defaults. An unknown encoding or a body that cannot be encoded fails before
// anything is sent.
Status TessaryClient::Request(const std::vector<RequestOptionSetter>& setters) const {
  RequestOptions o;
  for (const auto& set : setters) set(o);

  JSONBodyEncoding json_encoding;
  YAMLBodyEncoding yaml_encoding;
  const BodyEncoding* encoding = nullptr;
  if (o.bodyEncodingType == "json") encoding = &json_encoding;
  else if (o.bodyEncodingType == "yaml") encoding = &yaml_encoding;
  else return Fail(fmt::format("Invalid encoding type: {}", o.bodyEncodingType));
  auto body = encoding->Encode(o.body);
  NTA_TRY(body);

  http::Request req;
  req.method = o.method;
  req.url = apiEndpoint_ + o.path;
  req.max_response_bytes = kMaxReplyBytes;
  // Asks for the path to go out as built, since normalising it could turn the %2E%2E written by
  // JoinPath back into a dot segment.
  req.path_as_is = true;
  // Later values of a name replace earlier ones, whatever their letter case.
  std::vector<std::pair<std::string, std::string>> headers;
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& [n, v] : headers) {
      // The sizes are compared first because std::equal reads as many characters from the second
      // name as the first one has. On a match only the value changes, so setting "accept" keeps
      // the spelling "Accept".
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        v = value;
        return;
      }
    }
    headers.emplace_back(name, value);
  };
  set("Accept", JSONMediaType());
  if (*body) set("Content-Type", encoding->ContentType());
  set("Authorization", "Bearer " + token_);
  // Caller headers go last so that they override the defaults, Authorization included. In
  // CreateRevision the explicit Content-Type replaces the one taken from the encoding instead of
  // adding a second.
  for (const auto& [n, v] : o.headers) set(n, v);
  req.headers = std::move(headers);
  // The outer dereference reaches the encoded optional, the inner one its text. The text is moved
  // out, but the optional still counts as filled.
  if (*body) req.body = std::move(**body);

  // A deadline of its own: the caller's context may have little time left, or none.
  auto ctx = o.ctx.WithTimeout(kRequestTimeout);
  auto resp = httpClient_->Do(ctx, req);
  NTA_TRY(resp);

  // Redirect statuses count as failures too: a 304 that reaches this point is an error just like a
  // 500.
  if (resp->status < 200 || resp->status > 299) {
    std::optional<Error> cause;
    if (auto envelope = ParseErrorEnvelope(resp->body)) cause = envelope->ToError();
    else cause = Error(fmt::format("bad request: HTTP body {}", resp->body));
    return Fail(error_utils::InvalidStatusCode(resp->status, cause));
  }
  // An empty success reply is accepted even when a decoder was given. The decoder is not called
  // and the caller's result keeps its defaults, for example an empty ID.
  if (!o.responseBody || resp->body.empty()) return {};
  auto first = FirstJSONValue(resp->body);
  NTA_TRY(first);
  // An error from here means the reply could not be decoded after a success status, so a POST or
  // DELETE may already have taken effect on the server.
  return o.responseBody(*first);
}

Result<AddConnectionResponse> TessaryClient::AddSlackConnection(std::string_view name, std::string_view token) const {
  // A brace list made up of pairs that start with a string becomes a JSON object, so the token
  // ends up at auth.fields.apiToken.
  json::Value body = {{"name", name},
                      {"type", "slack"},
                      {"auth", {{"type", "secret"}, {"fields", {{"apiToken", token}}}}}};
  AddConnectionResponse out;
  auto st = Request({WithMethod("POST"), WithPath("/api/connections"), WithBody(std::move(body)),
                     WithResponse([&](const Value& v) -> Status {
                       if (auto s = RequireObject(v, "AddConnectionResponse"); !s) return s;
                       // Keeps the complete reply next to the three decoded members, and sets it
                       // before they are checked.
                       out.Raw = v;
                       return Reader(v).Text("id", out.ID).Text("name", out.Name).Text("type", out.Type).Done();
                     })});
  NTA_TRY(st);
  return out;
}

namespace {
// The returned decoder writes through a reference, so the entity must stay alive until Request
// returns; the callers hold it as a local for that time. A reply without "workflow" succeeds and
// leaves the entity at its defaults. RevisionInto and SecretInto work the same way.
std::function<Status(const Value&)> WorkflowInto(WorkflowEntity& out) {
  return [&out](const Value& v) -> Status {
    if (auto s = RequireObject(v, "WorkflowEntity"); !s) return s;
    return Reader(v).Object("workflow", [&](const Value& w) { return DecodeWorkflow(w, out.Workflow); }).Done();
  };
}
std::function<Status(const Value&)> RevisionInto(RevisionEntity& out) {
  return [&out](const Value& v) -> Status {
    if (auto s = RequireObject(v, "RevisionEntity"); !s) return s;
    return Reader(v).Object("revision", [&](const Value& r) { return DecodeRevision(r, out.Revision); }).Done();
  };
}
std::function<Status(const Value&)> SecretInto(WorkflowSecretEntity& out) {
  return [&out](const Value& v) -> Status {
    if (auto s = RequireObject(v, "WorkflowSecretEntity"); !s) return s;
    return Reader(v).Object("secret", [&](const Value& r) { return DecodeSecret(r, out.Secret); }).Done();
  };
}
}  // namespace

Result<WorkflowEntity> TessaryClient::CreateWorkflow(std::string_view name, std::string_view description) const {
  WorkflowEntity out;
  auto st = Request({WithMethod("POST"), WithPath("/api/workflows"),
                     WithBody({{"name", name}, {"description", description}}), WithResponse(WorkflowInto(out))});
  NTA_TRY(st);
  return out;
}

Result<WorkflowEntity> TessaryClient::GetWorkflow(std::string_view name) const {
  WorkflowEntity out;
  auto st = Request({WithPath(JoinPath("/api/workflows", {name})), WithResponse(WorkflowInto(out))});
  NTA_TRY(st);
  return out;
}

Status TessaryClient::DeleteWorkflow(std::string_view name) const {
  return Request({WithMethod("DELETE"), WithPath(JoinPath("/api/workflows", {name}))});
}

// The YAML is sent exactly as given, with no check of its syntax here. The reply is still JSON,
// since Accept keeps its default.
Result<RevisionEntity> TessaryClient::CreateRevision(std::string_view workflow, std::string_view yaml) const {
  RevisionEntity out;
  auto st = Request({WithMethod("POST"), WithPath(JoinPath("/api/workflows", {workflow, "revisions"})),
                     WithBodyEncoding("yaml"), WithBody(Value(std::string(yaml))),
                     WithHeader("Content-Type", YAMLMediaType()), WithResponse(RevisionInto(out))});
  NTA_TRY(st);
  return out;
}

Result<RevisionEntity> TessaryClient::GetRevision(std::string_view workflow, std::string_view revision) const {
  RevisionEntity out;
  auto st = Request({WithPath(JoinPath("/api/workflows", {workflow, "revisions", revision})),
                     WithResponse(RevisionInto(out))});
  NTA_TRY(st);
  return out;
}

// Makes two requests, first for the workflow and then for the revision it names. A revision
// created between the two is not picked up.
Result<RevisionEntity> TessaryClient::GetLatestRevision(std::string_view workflow) const {
  auto wf = GetWorkflow(workflow);
  NTA_TRY(wf);
  // Reported as a 404, in the same form Request uses for a real one, so callers can treat both
  // alike. The second request is not sent.
  if (wf->Workflow.LatestRevision.ID.empty())
    return Fail(error_utils::InvalidStatusCode(404, Error("Workflow didn't have any revisions")));
  return GetRevision(workflow, wf->Workflow.LatestRevision.ID);
}

Result<ListWorkflowSecretsResponse> TessaryClient::ListWorkflowSecrets(std::string_view workflow) const {
  ListWorkflowSecretsResponse out;
  auto st = Request({WithPath(JoinPath("/api/workflows", {workflow, "secrets"})),
                     WithResponse([&](const Value& v) -> Status {
                       if (auto s = RequireObject(v, "ListWorkflowSecretsResponse"); !s) return s;
                       auto it = v.find("secrets");
                       // A missing or null list means no secrets, not an error.
                       if (it == v.end() || it->is_null()) return {};
                       if (!it->is_array()) return Fail("json: member \"secrets\" is not a list");
                       for (const auto& s : *it) {
                         WorkflowSecretSummary summary;
                         // One entry with a wrongly typed member fails the whole listing, and the
                         // entries collected so far are dropped with the result.
                         if (auto d = DecodeSecret(s, summary); !d) return d;
                         out.Secrets.push_back(std::move(summary));
                       }
                       return {};
                     })});
  NTA_TRY(st);
  return out;
}

Result<WorkflowSecretEntity> TessaryClient::CreateWorkflowSecret(std::string_view workflow, std::string_view name,
                                                                 std::string_view value) const {
  WorkflowSecretEntity out;
  auto st = Request({WithMethod("POST"), WithPath(JoinPath("/api/workflows", {workflow, "secrets"})),
                     WithBody({{"name", name}, {"value", value}}), WithResponse(SecretInto(out))});
  NTA_TRY(st);
  return out;
}

// The secret's name goes into the path and only the value into the body, whereas
// CreateWorkflowSecret sends both in the body.
Result<WorkflowSecretEntity> TessaryClient::UpdateWorkflowSecret(std::string_view workflow, std::string_view name,
                                                                 std::string_view value) const {
  WorkflowSecretEntity out;
  auto st = Request({WithMethod("PUT"), WithPath(JoinPath("/api/workflows", {workflow, "secrets", name})),
                     WithBody({{"value", value}}), WithResponse(SecretInto(out))});
  NTA_TRY(st);
  return out;
}

Result<DeleteWorkflowSecretResponse> TessaryClient::DeleteWorkflowSecret(std::string_view workflow,
                                                                         std::string_view name) const {
  DeleteWorkflowSecretResponse out;
  auto st = Request({WithMethod("DELETE"), WithPath(JoinPath("/api/workflows", {workflow, "secrets", name})),
                     WithResponse([&](const Value& v) -> Status {
                       if (auto s = RequireObject(v, "DeleteWorkflowSecretResponse"); !s) return s;
                       return Reader(v).Bool("success", out.Success).Text("resource_id", out.ResourceID).Done();
                     })});
  NTA_TRY(st);
  return out;
}

Result<RunWorkflowResponse> TessaryClient::RunWorkflow(std::string_view workflow,
                                                       const std::map<std::string, std::string>& parameters,
                                                       const Context& ctx) const {
  // Starts as an empty object so that a run without parameters sends {} and not null. The entry
  // region = eu is sent as {"parameters": {"region": {"value": "eu"}}}, the same nesting DecodeRun
  // undoes in the reply.
  Value params = Value::object();
  for (const auto& [name, value] : parameters) params[name] = {{"value", value}};
  RunWorkflowResponse out;
  auto st = Request({WithMethod("POST"), WithPath(JoinPath("/api/workflows", {workflow, "runs"})),
                     WithBody({{"parameters", std::move(params)}}), WithContext(ctx),
                     WithResponse([&](const Value& v) -> Status {
                       if (auto s = RequireObject(v, "RunWorkflowResponse"); !s) return s;
                       return Reader(v).Object("run", [&](const Value& r) { return DecodeRun(r, out.Run); }).Done();
                     })});
  NTA_TRY(st);
  return out;
}

// Uploads a document built into the binary as a new revision of the given workflow. It does not
// create the workflow, and each successful call posts the document again.
Status TessaryClient::AddOrgBillingWorkflow(std::string_view workflow) const {
  auto doc = embedded::Find(fmt::format("clients/tessary/embedded/{}", kBillingWorkflowDocument));
  if (!doc) return Fail(Wrap(Error("file does not exist"), "Failed to load workflow - this is a dev error with the binary"));
  auto rev = CreateRevision(workflow, *doc);
  NTA_TRY(rev);
  return {};
}

// Fails only when the endpoint cannot be parsed; no request is made, so a wrong token shows up at
// the first call. A null HTTP client is replaced by a new one, while a given one is shared with
// its other holders.
Result<TessaryClient> NewClient(const config::TessaryConfig& settings, std::shared_ptr<const http::Client> http) {
  auto url = slack::ParseURL(settings.APIEndpoint);
  NTA_TRY(url);
  if (!http) http = std::make_shared<http::Client>();
  return TessaryClient(Base(*url), settings.Token, std::move(http));
}

}  // namespace nta::clients::tessary
