// The workflow-service client: connections, workflows, revisions, secrets and runs.
//
// Every call goes through Request: the path is absolute on the base address, each name
// in it percent-encoded as one path segment (so "a/../b" stays one name), the versioned
// media type in Accept, the body's media type only when there is a body, the bearer
// token (never logged), a 60-second deadline of its own. A status outside 2xx becomes an
// HTTPError with the service's status, its cause the service's error envelope when the
// body holds one, else "bad request: HTTP body <body>". Reply bodies are read up to
// kMaxReplyBytes; only the first JSON value of a reply is decoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"

namespace nta::clients::tessary {

inline constexpr std::string_view kAPIVersion = "v20200615";
inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr size_t kMaxReplyBytes = 1u << 20;
inline constexpr std::string_view kBillingWorkflowDocument = "workflows/org_billing_example.yaml";

// "application/vnd.vantor.tessary.v20200615+json" / "+yaml".
std::string JSONMediaType();
std::string YAMLMediaType();

// --- body encodings ---

class BodyEncoding {
 public:
  virtual ~BodyEncoding() = default;
  virtual std::string ContentType() const = 0;
  // The bytes to send; nullopt for no body.
  virtual Result<std::optional<std::string>> Encode(const std::optional<json::Value>& body) const = 0;
};

class JSONBodyEncoding final : public BodyEncoding {
 public:
  std::string ContentType() const override { return JSONMediaType(); }
  Result<std::optional<std::string>> Encode(const std::optional<json::Value>& body) const override;
};

// The body must be a pre-encoded YAML text, sent unchanged.
class YAMLBodyEncoding final : public BodyEncoding {
 public:
  std::string ContentType() const override { return YAMLMediaType(); }
  Result<std::optional<std::string>> Encode(const std::optional<json::Value>& body) const override;
};

// --- the service's error envelope ---

struct ErrorDescription {
  std::string Friendly;
  std::string Technical;
};

struct TessaryRequestError {
  std::string Domain;
  std::string Section;
  std::string Code;
  std::string Title;
  int64_t Sensitivity = 0;
  std::optional<ErrorDescription> Description;
  json::Value Arguments = json::Value::object();
  std::map<std::string, TessaryRequestError> Items;
  std::optional<ErrorDescription> Formatted;
  std::vector<TessaryRequestError> Causes;

  // "title: %s (error code: %s)\ndescription:\n%s\narguments:\n%s".
  std::string Text() const;
  Error ToError() const { return Error(Text()); }
};
// The envelope's error, or nullopt when the body is not an envelope holding one.
std::optional<TessaryRequestError> ParseErrorEnvelope(std::string_view body);

// --- request and reply records ---

struct RevisionSummary {
  std::string ID;
};

struct Workflow {
  std::string Name;
  std::string Description;
  std::optional<std::string> CreatedAt;
  std::optional<std::string> UpdatedAt;
  RevisionSummary LatestRevision;
  json::Value State;  // {"trigger": [...]} as sent
};
struct WorkflowEntity {
  tessary::Workflow Workflow;
};

struct Revision {
  std::string ID;
  json::Value Parameters;
  json::Value Triggers;
  json::Value Steps;
  std::string Raw;
  std::optional<std::string> CreatedAt;
};
struct RevisionEntity {
  tessary::Revision Revision;
};

struct WorkflowSecretSummary {
  std::string Name;
  std::string Description;
};
struct WorkflowSecretEntity {
  WorkflowSecretSummary Secret;
};
struct ListWorkflowSecretsResponse {
  std::vector<WorkflowSecretSummary> Secrets;
};
struct DeleteWorkflowSecretResponse {
  bool Success = false;
  std::string ResourceID;
};

// A connection as the service answers it; the members the system reads, plus the
// whole reply.
struct AddConnectionResponse {
  std::string ID;
  std::string Name;
  std::string Type;
  json::Value Raw;
};

struct RunWorkflowStateResponse {
  std::string Status;
  std::optional<std::string> StartedAt;
  std::optional<std::string> EndedAt;
};
struct RunWorkflowRunResponse {
  std::string CreatedAt;
  int64_t RunNumber = 0;
  std::string RevisionID;
  RunWorkflowStateResponse State;
  std::map<std::string, std::string> Parameters;
  std::string WorkflowName;
};
struct RunWorkflowResponse {
  RunWorkflowRunResponse Run;
};

// --- requests ---

struct RequestOptions {
  std::string method = "GET";
  std::string path;
  std::map<std::string, std::string> headers;
  std::string bodyEncodingType = "json";
  std::optional<json::Value> body;
  // Fills the caller's reply record from the decoded first JSON value of a 2xx body.
  std::function<Status(const json::Value&)> responseBody;
  // Ends the request when it ends; the deadline is still the client's own.
  Context ctx = Context::Background();
};
using RequestOptionSetter = std::function<void(RequestOptions&)>;

RequestOptionSetter WithMethod(std::string method);
RequestOptionSetter WithPath(std::string path);
RequestOptionSetter WithHeader(std::string name, std::string value);
RequestOptionSetter WithBodyEncoding(std::string type);
RequestOptionSetter WithBody(json::Value body);
RequestOptionSetter WithResponse(std::function<Status(const json::Value&)> decode);
RequestOptionSetter WithContext(Context ctx);

// A path of escaped segments: "/api" + "/" + escaped(each).
std::string JoinPath(std::string_view prefix, std::initializer_list<std::string_view> segments);

class TessaryClient {
 public:
  // `base` is the API's scheme and authority (an absolute path replaces the base's path).
  TessaryClient(std::string base, std::string token, std::shared_ptr<const http::Client> http)
      : apiEndpoint_(std::move(base)), token_(std::move(token)), httpClient_(std::move(http)) {}

  Status Request(const std::vector<RequestOptionSetter>& setters) const;

  Result<AddConnectionResponse> AddSlackConnection(std::string_view name, std::string_view token) const;
  Result<WorkflowEntity> CreateWorkflow(std::string_view name, std::string_view description) const;
  Result<WorkflowEntity> GetWorkflow(std::string_view name) const;
  Status DeleteWorkflow(std::string_view name) const;
  Result<RevisionEntity> CreateRevision(std::string_view workflow, std::string_view yaml) const;
  Result<RevisionEntity> GetRevision(std::string_view workflow, std::string_view revision) const;
  Result<RevisionEntity> GetLatestRevision(std::string_view workflow) const;
  Result<ListWorkflowSecretsResponse> ListWorkflowSecrets(std::string_view workflow) const;
  Result<WorkflowSecretEntity> CreateWorkflowSecret(std::string_view workflow, std::string_view name,
                                                    std::string_view value) const;
  Result<WorkflowSecretEntity> UpdateWorkflowSecret(std::string_view workflow, std::string_view name,
                                                    std::string_view value) const;
  Result<DeleteWorkflowSecretResponse> DeleteWorkflowSecret(std::string_view workflow, std::string_view name) const;
  // Ended early when `ctx` ends (a job turned off while its run waits for the service).
  Result<RunWorkflowResponse> RunWorkflow(std::string_view workflow, const std::map<std::string, std::string>& parameters,
                                          const Context& ctx = Context::Background()) const;
  // Posts the embedded billing workflow document as a new revision of `workflow`.
  Status AddOrgBillingWorkflow(std::string_view workflow) const;

  const std::string& Base() const { return apiEndpoint_; }

 private:
  std::string apiEndpoint_;
  std::string token_;
  std::shared_ptr<const http::Client> httpClient_;
};

// The client from copied settings (tessary.api_endpoint, tessary.token; the caller reads
// them under the configuration manager's read lock). An address that does not parse
// fails with the URL parser's error.
Result<TessaryClient> NewClient(const config::TessaryConfig& settings, std::shared_ptr<const http::Client> http);

}  // namespace nta::clients::tessary
