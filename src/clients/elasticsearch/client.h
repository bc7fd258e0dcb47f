// Elasticsearch 7 over its REST API, with the few composite operations the service
// needs on top: create an index with settings (reconciling the settings of one that
// exists), index a document under an id, fetch a document's source.
//
// Index names and document ids always travel as one percent-encoded path segment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"

namespace nta::clients::elasticsearch {

// What the client needs of the backend settings (`backends.elasticsearch`).
struct ClientSettings {
  std::string host;  // base URL, e.g. http://127.0.0.1:9200
  std::string user;
  std::string password;
};

// Deadline of index creation and of the operations without a context of their own; an
// upper bound on the caller's for index creation and document reads.
inline constexpr std::chrono::seconds kOwnDeadline{600};

// The search engine's own answer for a missing index (`index_not_found_exception` as the
// error's type), kept in the chain of the 404 that carries it. A 404 of anything else (a
// proxy, a wrong path) is not this.
extern const Error ErrIndexNotFound;
// True when an answer body is the engine's "no such index" error.
bool IsIndexNotFoundAnswer(std::string_view body);
// The HTTPError of a refused search: the status with its table text, exactly as
// InvalidStatusCode(status, cause) makes it; a "no such index" answer also carries
// ErrIndexNotFound in its chain without changing the error's text.
Error SearchRefusal(int status, std::string_view body, const std::optional<Error>& cause = std::nullopt);

// Searches in one _msearch request at most; more go in further requests.
inline constexpr size_t kMultiSearchBatch = 100;
// The status of an _msearch item: its integer "status", else 200; an item that holds
// "error" is refused whatever its status says (500 in place of 200).
int MultiSearchItemStatus(const json::Value& item);
// The error of a refused search answered with `status` and `body`: logged as "Got error
// message from ES: <body>" and returned as SearchRefusal with that cause.
Error SearchFailure(int status, std::string_view body);

// The levels a search answer wraps a stored document's source in: the multi-search answer
// {"responses": [{"hits": {"hits": [{"_source": document}]}}]} puts the document's own
// object six levels down. A run report is merged into its fact document under "values"
// (one level more) as the update's "doc" (one more).
inline constexpr int kAnswerLevels = 6;
inline constexpr int kStoredLevels = 2;
// The deepest search answer read: a document as deep as the upload road and the backends
// accept (json::kMaxDepth), stored and answered in its envelope, so that nothing accepted
// and stored can later fail to be read.
inline constexpr int kMaxAnswerDepth = json::kMaxDepth + kStoredLevels + kAnswerLevels;

// A search answer's text as a tree; the parse stops, failing with the context's error, once
// `ctx` is done (an answer of many MiB takes its caller's CPU for a second or more).
Result<json::Value> ParseAnswer(const Context& ctx, std::string_view text, int max_depth = kMaxAnswerDepth);

// Where the client's requests go: the HTTP client, or a fake in tests and the fuzz harness.
using Transport = std::function<Result<http::Response>(const Context&, const http::Request&)>;

class Client {
 public:
  explicit Client(ClientSettings settings);
  // Every request goes to `transport` instead of the network.
  Client(ClientSettings settings, Transport transport);

  // Creates the index with {"mappings": mapping, "settings": settings}; without a
  // mapping, {"dynamic": true}. An index that already exists keeps its mapping and
  // gets the settings (ReconcileSettings).
  Status CreateIndexWithMapping(std::string_view index, const json::Value& settings,
                                const std::optional<json::Value>& mapping);
  Status CreateIndex(std::string_view index, const json::Value& settings);
  // The same under the caller's deadline, and kOwnDeadline at most.
  Status CreateIndexWithMappingContext(const Context& ctx, std::string_view index, const json::Value& settings,
                                       const std::optional<json::Value>& mapping);
  Status CreateIndexContext(const Context& ctx, std::string_view index, const json::Value& settings);

  // Indexes (creates or replaces) the document under the id.
  Status WriteDocumentContext(const Context& ctx, std::string_view index, std::string_view id,
                              const json::Value& document);
  Status WriteDocument(std::string_view index, std::string_view id, const json::Value& document);

  // Fetches the document's "_source" into destination.
  Status GetDocument(const Context& ctx, std::string_view index, std::string_view id,
                     json::Value& destination);

  // Puts settings on an existing index by closing it, putting them and opening it
  // again (the index is reopened on every way out after a successful close).
  Status UpdateSettingsContext(const Context& ctx, std::string_view index, const json::Value& settings);

  // Brings an existing index to the settings without disturbing writers where it can:
  // dynamic settings go onto the open index; the index is closed only when a static
  // setting (analysis) differs from what it holds.
  Status ReconcileSettings(const Context& ctx, std::string_view index, const json::Value& settings);

  // The ordinary request API. `path` is already escaped (use Path()). Any status is a
  // success here; only transport failures are errors.
  Result<http::Response> Perform(const Context& ctx, std::string_view method, std::string_view path,
                                 std::string body = {}, std::string_view query = {}) const;

  // Requests on one concrete index; names with wildcards, lists or a leading
  // "-", "_" or "+" are refused (they would widen the request to other indices).
  Result<http::Response> Search(const Context& ctx, std::string_view index, const json::Value& body) const;
  // The same with a body its caller already encoded.
  Result<http::Response> SearchEncoded(const Context& ctx, std::string_view index, std::string body) const;
  Result<http::Response> Count(const Context& ctx, std::string_view index, const json::Value& body) const;
  Result<http::Response> DeleteByQuery(const Context& ctx, std::string_view index, const json::Value& body) const;
  Result<http::Response> Refresh(const Context& ctx, std::string_view index) const;
  Result<http::Response> GetMapping(const Context& ctx, std::string_view index) const;
  Result<http::Response> GetSettings(const Context& ctx, std::string_view index) const;

  // Several searches of one index (`_msearch`): `count` searches, sent in requests of at
  // most kMultiSearchBatch searches, every header line empty (the index is in the path).
  struct MultiSearchSpec {
    size_t count = 0;
    // Appends the body of search i: one line of JSON.
    std::function<void(std::string& out, size_t i)> write;
    // Optional: reads the items [first, first + n) straight from the text of a 200 answer
    // (which it may keep) and returns true, or returns false, having taken nothing, to
    // leave the answer to `read`.
    std::function<bool(const std::shared_ptr<const std::string>& answer, size_t first, size_t n)> read_text;
    // Takes item i of an answer read the general way, with its status by
    // MultiSearchItemStatus (a refused item is whole: SearchFailure of its text is its error).
    std::function<Status(size_t i, int status, json::Value item)> read;
  };
  // Fails when a request fails as a whole: a transport failure (unchanged), a status other
  // than 200 (SearchRefusal with the cause "Got error message from ES: <body>", logged), an
  // answer that is not JSON or does not hold one response per search, or `read`'s error.
  Status MultiSearch(const Context& ctx, std::string_view index, const MultiSearchSpec& spec) const;

  // The same over bodies given as trees, answering each item's status and answer (for a
  // refusal the whole item), in the order of the bodies.
  struct MultiSearchItem {
    int status = 0;
    json::Value body;
  };
  Result<std::vector<MultiSearchItem>> MultiSearch(const Context& ctx, std::string_view index,
                                                   const std::vector<json::Value>& bodies) const;

  const ClientSettings& Settings() const { return settings_; }

 private:
  // Sends one request; a context that is already done sends nothing.
  Result<http::Response> Send(const Context& ctx, const http::Request& req) const;

  ClientSettings settings_;
  Transport transport_;
  std::string base_;  // host without trailing "/"
  http::Client http_;
};

// InitElasticSearchClient: the client for one host with basic credentials (sent when
// both user and password are set). Fails on a host that is not an http(s) URL.
Result<std::shared_ptr<Client>> InitElasticSearchClient(const ClientSettings& settings);

// "/" + each segment percent-encoded as one path segment.
std::string Path(std::initializer_list<std::string_view> segments);

// Refuses index names that address more than one concrete index.
Status ValidateConcreteIndex(std::string_view index);

// The HTTPError of an unexpected answer: its status, the status text and the body as cause.
Error StatusError(int status, std::string_view body);

// Settings flattened into ES's stored form: {"index.analysis.analyzer.default.type": "keyword"}.
json::Value FlattenSettings(const json::Value& settings);

}  // namespace nta::clients::elasticsearch
