// Execution of validated operations: field collection, resolver and binding tables
// keyed by schema field, completion driven by the schema's type references, null
// propagation, per-field errors with paths, recovery of aborting resolvers, root
// fields of a query side by side (on the calling thread and tasks of an elastic pool) and
// those of a mutation in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/graphql/ast.h"
#include "platform/graphql/cost.h"
#include "platform/graphql/output.h"
#include "platform/graphql/schema.h"
#include "platform/graphql/validation.h"
#include "platform/graphql/values.h"
#include "platform/task/core_tokens.h"
#include "platform/task/elastic_pool.h"

namespace nta::graphql {

// One step of a response path: a response key, or a list index.
struct PathElem {
  std::string key;
  int64_t index = -1;
  PathElem(std::string k) : key(std::move(k)) {}  // NOLINT: paths read naturally as {"hosts", 2}
  PathElem(const char* k) : key(k) {}             // NOLINT
  PathElem(int64_t i) : index(i) {}               // NOLINT
  PathElem(int i) : index(i) {}                   // NOLINT
  bool IsIndex() const { return index >= 0; }
  bool operator==(const PathElem& o) const { return index == o.index && key == o.key; }
};
using Path = std::vector<PathElem>;

struct GraphQLError {
  std::string message;
  bool has_path = false;
  Path path;
  std::vector<Location> locations;
  std::string code;  // extensions.code, empty for none
  // Figures written in extensions after the code (a limit and what went over it), so that
  // a client can size its request.
  std::vector<std::pair<std::string, int64_t>> figures;
};
void WriteError(std::string& out, const GraphQLError& e);

// The operation's error list; safe for concurrent use.
class ErrorList {
 public:
  void Add(GraphQLError e);
  void AddAt(const Path& path, std::string message);
  // True when an error with exactly this path is recorded.
  bool HasAt(const Path& path) const;
  std::vector<GraphQLError> Take();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<GraphQLError> errors_;
};

// An error a resolver answers: recorded at the field's path unless it brings its own
// (an argument or input field below the field); the field is null.
struct FieldError {
  std::string message;
  std::optional<Path> path;
};
using FieldResult = std::expected<Out, FieldError>;
inline std::unexpected<FieldError> FieldFail(std::string message) {
  return std::unexpected(FieldError{std::move(message), std::nullopt});
}
inline std::unexpected<FieldError> FieldFailAt(Path path, std::string message) {
  return std::unexpected(FieldError{std::move(message), std::move(path)});
}

// A field's path as the executor walks it: steps on the walker's own stack, each a
// response key that points into the document or a list index, with the step above it.
// The Path value is made on first use (an error, an argument reader), so the many fields
// that never ask for it cost neither string copies nor a step pushed onto a vector.
class FieldPath {
 public:
  struct Step {
    const Step* up = nullptr;
    std::string_view key;
    int64_t index = -1;
  };
  explicit FieldPath(const Step& last) : last_(&last) {}
  FieldPath(const FieldPath&) = delete;
  FieldPath& operator=(const FieldPath&) = delete;
  const Path& get() const {
    std::call_once(once_, [this] { built_ = ToPath(*last_); });
    return built_;
  }
  operator const Path&() const { return get(); }  // NOLINT: reads as the Path it stands for
  // Read like the Path itself.
  size_t size() const { return get().size(); }
  bool empty() const { return false; }
  const PathElem& operator[](size_t i) const { return get()[i]; }
  Path::const_iterator begin() const { return get().begin(); }
  Path::const_iterator end() const { return get().end(); }
  bool operator==(const Path& other) const { return get() == other; }
  // The path from the root to `last`.
  static Path ToPath(const Step& last);

 private:
  const Step* last_;
  mutable std::once_flag once_;
  mutable Path built_;
};

// The organization and region a request was admitted for, as the endpoint checked them:
// handed to every field call, so that resolvers need not read them back from the context.
struct Tenant {
  std::string organization;
  std::string region;
};

// What a resolver or field binding gets for one field.
// What a field's resolver may look at beyond its first occurrence: the later occurrences
// under the same response key, whose selections merge with the first one's (empty for most
// fields), and the document the field is in, for its fragments.
struct FieldOccurrences {
  std::span<const Selection* const> more;
  const Document* document = nullptr;
};

struct FieldCall {
  const Context& ctx;
  const Schema& schema;
  const TypeDef& parent_type;
  const FieldDef& field;
  const Selection& node;      // the field's first occurrence in the document
  const Value& args;          // raw argument map: an object in declaration order
  const Out& parent;          // the record of the parent object (absent at the root)
  const FieldPath& path;      // the field's own path
  ErrorList& errors;
  const VariableMap& variables;
  const Tenant& tenant;
  // The field's later occurrences and its document (FieldOccurrences); null where a caller
  // has none, as for the fields without arguments that most are (one word to fill per
  // field rather than three).
  const FieldOccurrences* occurrences = nullptr;

  const Value* Arg(std::string_view name) const { return args.Field(name); }
  Path Below(std::initializer_list<PathElem> steps) const {
    Path p = path.get();
    p.insert(p.end(), steps.begin(), steps.end());
    return p;
  }
  void AddError(std::string message) const { errors.AddAt(path, std::move(message)); }
};

using FieldFn = std::function<FieldResult(const FieldCall&)>;

// Resolvers (root fields) and output bindings (fields of other object types), keyed by
// "Type.field". The type-specific layers fill it as data.
class Bindings {
 public:
  // `reads` names the arguments the function reads by name (ArgumentReader::Arg), for the
  // self-check: a name the field does not declare would only ever read as absent.
  void Bind(std::string_view type, std::string_view field, FieldFn fn, std::vector<std::string> reads = {});
  // A resolver that waits on the network or disk: the other root fields of its query get
  // helper threads at once instead of after the usual grace of about a millisecond.
  void BindBlocking(std::string_view type, std::string_view field, FieldFn fn, std::vector<std::string> reads = {});
  const FieldFn* Find(std::string_view type, std::string_view field) const;
  bool IsBlocking(std::string_view type, std::string_view field) const;
  // Start-up self-check: every field of every object type (introspection types aside,
  // which the engine binds itself) has a binding, every binding names a field, and every
  // argument a binding reads is one its field declares.
  Status Check(const Schema& schema) const;
  // Binds each unbound field to a field error with this message.
  void BindMissing(const Schema& schema, const std::string& message);
  size_t size() const { return fns_.size(); }
  // What a field may cost, from its arguments (see cost.h): root fields and list fields
  // whose arguments bound their rows or their searches.
  void BindCost(std::string_view type, std::string_view field, CostFn fn) { costs_.Set(type, field, std::move(fn)); }
  const CostRules& costs() const { return costs_; }

 private:
  CostRules costs_;
  std::unordered_map<std::string, FieldFn> fns_;
  std::unordered_set<std::string> blocking_;
  std::unordered_map<std::string, std::vector<std::string>> reads_;  // only bindings that read some
};

// The threads and cores an engine's work uses.
struct RuntimeOptions {
  // Where root fields of a query that wait (or that take long) fan out to, each as a task
  // of its own; null: a pool of the runtime's own.
  std::shared_ptr<task::ElasticPool> pool;
  // When set, helpers come from this bounded share of the process's pool (and `pool` is
  // its pool): a query's helpers never take the threads kept for requests and jobs.
  std::shared_ptr<task::PoolShare> helpers;
  // Held around the engine's CPU work (parsing, validating, completing answers), never
  // while a resolver declared as waiting runs; null: none.
  std::shared_ptr<task::CoreTokens> cores;
};
// The pool an engine's root fields fan out to and the core tokens it holds while it
// computes. Engines hold it; the last to go joins the threads of a pool of its own.
class Runtime;
std::shared_ptr<Runtime> NewRuntime(RuntimeOptions options = {});
// The process-wide runtime of engines made without one (tools, tests), made on first use.
const std::shared_ptr<Runtime>& DefaultRuntime();
// The pool a runtime fans root fields out to.
task::ElasticPool& PoolOf(Runtime& runtime);
// The share of that pool the helpers come from; null: the whole pool.
task::PoolShare* HelpersOf(Runtime& runtime);

// The engine's hold on a core token on this thread, for the engine's CPU work: the first
// section on a thread takes a token (waiting for one until ctx is done), sections inside it
// share it. Without core tokens it holds nothing.
class CpuSection {
 public:
  CpuSection(Runtime& runtime, const Context& ctx);
  ~CpuSection();
  CpuSection(const CpuSection&) = delete;
  CpuSection& operator=(const CpuSection&) = delete;
  // The context's error when no token could be had.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  std::optional<task::CoreTokens::Token> token_;
  std::optional<Error> failure_;
};

// Gives the thread's engine token back while a resolver waits on a peer, and takes it
// again (under ctx) when the wait is over.
class WaitSection {
 public:
  explicit WaitSection(const Context& ctx);
  ~WaitSection();
  WaitSection(const WaitSection&) = delete;
  WaitSection& operator=(const WaitSection&) = delete;

 private:
  const Context& ctx_;
  bool released_ = false;
};

struct ExecutionLimits {
  ValidationLimits validation;
  // Fields completed by one operation (list elements' fields included); beyond it the
  // operation ends with a request error.
  int64_t max_completed_fields = 500'000;
  // Selections walked by the field collection of one operation (fragments, merged and
  // skipped fields included): a document whose fields are few but whose collection is long
  // (the same large fragment under many distinct paths) ends with a request error too.
  int64_t max_collection_steps = 2'000'000;
  // Root fields of one query that run at the same time (the calling thread included).
  size_t root_parallelism = 8;
  // The cost an operation may have before it runs, and the searches and archive reads a
  // request may make while it runs.
  CostLimits cost;
  // Bytes of the answer one operation may write; past them it ends with a request error.
  int64_t max_answer_bytes = int64_t{64} << 20;
};

struct Request {
  std::string query;
  std::string operation_name;
  Value variables;   // an object, or null
  Value extensions;  // an object, or null
  // The variables as JSON text of an object, delimited but not read yet (the POST body,
  // which outlives the call): `variables` is then null, and the text is read (and checked)
  // only when it differs from the one the document's kept plan coerced last.
  std::string_view variables_text;
  // Where variables_text starts in the body, and how deep it sits there: its errors read
  // as the body's would.
  size_t variables_offset = 0;
  int variables_depth = 0;
  Tenant tenant;
};

struct Response {
  int status = 200;
  std::string body;
};

class Engine {
 public:
  // Without a runtime the engine shares the process-wide one.
  Engine(std::shared_ptr<const Schema> schema, Bindings bindings, ExecutionLimits limits = {},
         std::shared_ptr<Runtime> runtime = nullptr);
  const Schema& schema() const { return *schema_; }
  const std::shared_ptr<const Schema>& schema_ptr() const { return schema_; }
  const ExecutionLimits& limits() const { return limits_; }
  const CostRules& costs() const { return bindings_.costs(); }
  Status SelfCheck() const { return bindings_.Check(*schema_); }

  // Parses and validates a document; a failure comes as the response to send.
  // `ctx`, when given, stops the parse and the validation once it is done (the client went
  // away): refused 503 then, nothing kept.
  std::expected<std::shared_ptr<const Document>, Response> Prepare(std::string_view query,
                                                                   const Context* ctx = nullptr) const;
  // Executes one operation of a prepared document.
  Response ExecutePrepared(const Document& doc, const Request& req, const Context& ctx) const;

  const FieldFn* FindBinding(std::string_view type, std::string_view field) const;
  // The binding of a schema field, looked up once when the engine is made.
  struct BoundField {
    const FieldFn* fn = nullptr;
    bool blocking = false;
  };
  const BoundField* Bound(const FieldDef* field) const {
    auto it = bound_.find(field);
    return it == bound_.end() ? nullptr : &it->second;
  }
  Runtime& runtime() const { return *runtime_; }
  // Unique per engine made in this process: what a document's kept plans are keyed by.
  uint64_t id() const { return id_; }

 private:
  std::shared_ptr<const Schema> schema_;
  Bindings bindings_;
  Bindings introspection_;
  ExecutionLimits limits_;
  std::shared_ptr<Runtime> runtime_;
  std::unordered_map<const FieldDef*, BoundField> bound_;
  mutable std::atomic<size_t> answer_size_hint_{256};
  uint64_t id_;
};

// Parse, validate and execute one request: the response's JSON bytes and HTTP status.
Response Execute(const Engine& engine, const Request& req, const Context& ctx);

// The default recover hook: writes the abort and the stack to standard error and
// answers "internal system error".
GraphQLError RecoverAbort(std::exception_ptr abort);

// Binds the introspection types' fields and the meta fields __schema and __type.
void BindIntrospection(Bindings& bindings);

}  // namespace nta::graphql
