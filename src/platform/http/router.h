// The server-side routing layer: a router with route groups, path parameters
// (":name", "*name"), middleware chains with Next()/Abort(), request-scoped values and
// JSON/raw responses.
//
// A route's chain is fixed when the route is mounted: it is the group's middleware at
// that moment plus the handler. Middleware attached to the router later reaches only
// routes mounted later, and every request that matches no route (the not-found chain
// always holds all of the router's middleware). Fixed path segments win over
// parameters ("/organization" over "/:region"), parameters over catch-alls.
//
// Handlers may throw: RequestAbort or any other exception ends that request with a
// 500 (when nothing was written yet) and is logged; the server keeps serving.
//
// The server runs each request's chain on a task of its own (a thread of an elastic
// pool, one per request in flight), so that a handler that waits (on PostgreSQL, search,
// a lock, a slow client) delays no other request. A route mounted with
// RouteOptions{.non_blocking = true} promises that its whole chain (the middleware it got
// at mount time included) only computes, briefly; the server then runs it on the
// connection's I/O thread and saves the two thread hand-offs. A route whose handler
// computes only, briefly, for some requests says which with `non_blocking_when`; that
// holds only where every middleware before the handler was marked with NonBlocking().
//
// The server reads the header block, runs the chain, and reads the body only when the
// chain first asks for it (Body(), BindJSON()): authentication and permission checks
// that answer before it cost no more than the header, and a refused request's body is
// never held. A body over the route's cap is answered, where the chain asked for it, with
// the route's `too_large` answer, and the middleware before it (request metrics) see it.
//
// Each route is one row (RouteOptions): its body cap, deadline, header-phase checks,
// refusal answers and the labels under which the request metrics count it.
#pragma once

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/limits.h"
#include "platform/http/ledger.h"
#include "platform/http/request_charge.h"

namespace nta::task {
class CoreTokens;
}

namespace nta::http {

class RequestContext;
struct IncomingRequest;
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;

class RequestContext;

// The labels of the request metrics for one answered request.
struct MetricsLabels {
  int code = 0;
  std::string type;
  bool operator==(const MetricsLabels&) const = default;
};
// How the request metrics count a route's requests: the labels of an answered request, or
// none (not counted). Asked once the chain has returned, and only when the chain reached
// the route's handler (for labels a group gives: the group's middleware attached after
// them), so that a request refused before (CORS, authentication, the route's checks) is
// never counted. A request whose handler failed (the recovery's 500) is never counted.
using MetricsLabeller = std::function<std::optional<MetricsLabels>(const RequestContext&)>;

// What a route's look at a whole request on the I/O thread found (RouteOptions::
// non_blocking_when): whether the handler only computes for it, and what the look found
// that the handler may take up instead of finding it again (RequestContext::EarlyFound).
class EarlyLook {
 public:
  EarlyLook(bool non_blocking = false) : non_blocking_(non_blocking) {}
  // Runs on the I/O thread when `found` is non-null.
  template <typename T>
  EarlyLook(std::shared_ptr<const T> found)
      : non_blocking_(found != nullptr), found_(std::move(found)), type_(&typeid(T)) {}

  bool NonBlocking() const { return non_blocking_; }
  // What the look found, if it is a T.
  template <typename T>
  const T* Found() const {
    return found_ && *type_ == typeid(T) ? static_cast<const T*>(found_.get()) : nullptr;
  }

 private:
  bool non_blocking_;
  std::shared_ptr<const void> found_;
  const std::type_info* type_ = nullptr;
};

struct RouteOptions {
  // The chain never waits on I/O, locks held for long, or other services.
  bool non_blocking = false;
  // Asked on the I/O thread once the body is read: true when the handler only computes
  // for this request (a GraphQL document of introspection alone), so that the chain runs
  // there. Ignored unless every middleware of the chain is marked NonBlocking().
  std::function<EarlyLook(const IncomingRequest&)> non_blocking_when;
  // Cap on this route's request body, below the listener's (zero: the listener's). The
  // server counts it while reading, whatever the framing, and stops at the cap.
  uint64_t max_body_bytes = 0;
  // Writes the answer to a body over the cap (the route's own error body); without it
  // the server answers a plain 413. The request then has headers but no body.
  std::function<void(RequestContext&)> too_large;
  // An early look at the body while it is read: once its first `body_prefix_bytes` bytes
  // (or the whole body, when shorter) are in, `body_prefix_ok` is asked; when it says
  // no, nothing more is read, Body() holds only those bytes, and the connection closes
  // after the answer. The handler's own check of the body must refuse them (a gzip
  // header check that the handler makes first, say).
  size_t body_prefix_bytes = 0;
  std::function<bool(std::string_view prefix)> body_prefix_ok;
  // How long the request may take, counted from the arrival of its header (not from when
  // a thread picks it up): the request's Context carries the deadline arrival + deadline.
  // Zero: no deadline of the route's own.
  std::chrono::milliseconds deadline{0};
  // Writes the route's answer for a request whose deadline passed before its chain ran;
  // the chain does not run at all then. Unset: 503 "context deadline exceeded".
  std::function<void(RequestContext&)> deadline_exceeded;
  // The checks made on the header alone, in the route's own order: they run after the
  // group's middleware and checks (RouterGroup::Checks) and before the handler, and each
  // either returns (passed) or answers and aborts. Nothing reads the body before they have
  // passed.
  HandlersChain checks;
  // How the request metrics count the route's requests; unset: as its group says (Labels),
  // else not at all. Labels of the route's own apply once its checks have passed.
  MetricsLabeller labels;
  // The core tokens of a route whose chain is CPU work as soon as its checks pass (an
  // upload's inflate): a request whose body is in is started once one is free, holding it
  // (task::CoreTokens::Admit), instead of being started to sleep for it.
  std::shared_ptr<task::CoreTokens> cores;
};

// What a group gives the routes mounted through it where their own options leave the
// body cap, its answer or the deadline unset.
struct RouteDefaults {
  uint64_t max_body_bytes = 0;
  std::function<void(RequestContext&)> too_large;
  std::chrono::milliseconds deadline{0};
  std::function<void(RequestContext&)> deadline_exceeded;
};

// How reading a body the chain asked for ended. kPrefixRefused: the route's early look
// refused the body, which holds what was read (the chain goes on with it). kNoRoom: the
// process's budget for buffered bodies had no room for it (503 with Retry-After).
// kTimedOut: the body brought nothing for the body idle time (408).
enum class BodyOutcome { kRead, kTooLarge, kMalformed, kBroken, kPrefixRefused, kNoRoom, kTimedOut };
// Reads the request body, on the server's side, into `body`.
using BodySource = std::function<BodyOutcome(std::string& body)>;

// Header names compare case-insensitively.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using HeaderMap = std::multimap<std::string, std::string, HeaderLess>;

// The header fields of a request, in the order they came. A request carries a handful,
// read by name a few times each: a flat list searched from the start costs one allocation
// for all its fields and mostly compares lengths, where a tree paid a node per field and a
// case-insensitive comparison per level; it moves with the request as a pointer. Fields
// of one name keep their order; find gives the first.
class RequestHeaders {
 public:
  using value_type = std::pair<std::string, std::string>;
  using Fields = std::vector<value_type>;
  using iterator = Fields::iterator;
  using const_iterator = Fields::const_iterator;

  RequestHeaders() = default;
  RequestHeaders(std::initializer_list<value_type> fields) : fields_(fields) {}
  // Fields given as a map (as tests and callers that build a request write them).
  RequestHeaders(const HeaderMap& fields) : fields_(fields.begin(), fields.end()) {}

  template <typename Name, typename Value>
  iterator emplace(Name&& name, Value&& value) {
    if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
    fields_.emplace_back(std::forward<Name>(name), std::forward<Value>(value));
    return fields_.end() - 1;
  }
  const_iterator find(std::string_view name) const;
  iterator find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != end(); }

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  iterator begin() { return fields_.begin(); }
  iterator end() { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  // Room taken at the first field: most requests carry no more.
  static constexpr size_t kTypicalFields = 8;
  Fields fields_;
};

// What the server read from the wire.
struct IncomingRequest {
  std::string method;
  std::string target;  // request URI as received: path and query
  std::string path;    // target before '?', percent-decoded
  std::string raw_query;
  RequestHeaders headers;
  std::string body;
  std::string remote_address;  // "ip:port"
  bool tls = false;
  // Subject of the client certificate, when one was presented.
  std::string peer_subject;
  int version = 11;  // 10 or 11
  // Where the trees the handler parses from the body are counted (RequestContext::
  // ParseCharge), and what one request's may hold; no budget: only the cap.
  std::shared_ptr<BodyBudget> body_budget;
  // The listener's share of that budget, so that its parses count where its bodies do.
  unsigned body_share = Ledger::kNoShare;
  // Counts the body's room (read or still to come) as an organization's and a flow's,
  // once known (none: as it was): the connection that reads it (SessionBase::ChargeBodyTo),
  // held weakly; a handle, not a callback, so that a request costs no allocation for it.
  std::weak_ptr<SessionBase> charge_body_to;
  uint64_t max_parsed_bytes = kDefaultLimits.max_parsed_body_bytes;
};

// What the handlers answer.
struct OutgoingResponse {
  int status = 200;
  HeaderMap headers;
  std::string body;
  bool written = false;  // a status or body was set explicitly
};

class RequestContext {
 public:
  RequestContext(IncomingRequest&& request, const nta::Context& ctx);

  // --- chain control ---
  // Runs the rest of the chain, then returns here.
  void Next();
  // Stops the chain after the current handler.
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int code);
  void AbortWithStatusJSON(int code, const nlohmann::json& body);

  // --- request ---
  const std::string& Method() const { return req_.method; }
  // The request URI as received (path and query).
  const std::string& RequestURI() const { return req_.target; }
  const std::string& Path() const { return req_.path; }
  const std::string& Host() const;
  // First header value with that name, or empty.
  std::string Header(std::string_view name) const;
  // The same, read in place: valid while the request lives.
  std::string_view HeaderView(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  const RequestHeaders& Headers() const { return req_.headers; }
  // The request body, read from the wire on first use. A body that cannot be had (over
  // the route's cap, malformed, connection lost) ends the chain with its answer there.
  const std::string& Body() const {
    if (body_source_) LoadBody();
    return req_.body;
  }
  const std::string& RemoteAddress() const { return req_.remote_address; }
  const IncomingRequest& Incoming() const {
    if (body_source_) LoadBody();
    return req_;
  }
  // Set by the server: the body is still on the wire and `source` reads it. `too_large`
  // (the route's, may be null) answers a body over the cap.
  void SetBodySource(BodySource source, const std::function<void(RequestContext&)>* too_large);
  // Whether the body is still unread.
  bool BodyPending() const { return static_cast<bool>(body_source_); }
  // What the route's look on the I/O thread found, if it is a T (null where the chain runs
  // without that look).
  template <typename T>
  const T* EarlyFound() const {
    return early_.Found<T>();
  }

  // Path parameter (":name" or "*name"), or empty.
  std::string Param(std::string_view name) const;
  // First value of a query parameter ("+" and %XX decoded), or empty.
  std::string Query(std::string_view name) const;
  std::optional<std::string> QueryOpt(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
  // The route pattern that matched ("/organization/:org-id"), empty for not-found.
  const std::string& FullPath() const { return *full_path_; }

  // Parses the body as JSON (depth-limited), its tree charged to ParseCharge(); the error
  // text is the parser's (json::ChargeRefusalStatus tells a refusal for want of room).
  Result<nlohmann::json> BindJSON() const;
  // The charge of the trees this request's handler builds from outside input: room in the
  // body budget, given back when the request ends.
  json::ByteCharge* ParseCharge() const;
  // Where the charge refused the last tree and the handler answered otherwise (its own refusal
  // of a body that did not parse), the answer becomes the charge's: 503 with Retry-After
  // while the budget is full, 413 past the request's cap. Called once the chain returned.
  void AnswerChargeRefusal();
  // Whether the answer is the server's refusal of a body the chain asked for (no room in
  // the budget, malformed, connection lost, or over the cap on a route without its own
  // answer to that) rather than one the route wrote.
  bool ServerRefusedBody() const;
  // The request's organization is known (`name`, its key), and its caller's flow (`flow`,
  // a task flow's name; empty: the flow stays the client's address): its body and its
  // parses count in that organization's room within the listener's share of the body
  // budget, and in that flow's. Once: a later call changes nothing.
  void ChargeTo(std::string_view name, std::string_view flow = {}) const;

  // --- request-scoped values ---
  template <typename T>
  void Set(const std::string& key, T value) {
    SetAny(key, std::any(std::move(value)));
  }
  void SetAny(const std::string& key, std::any value);
  // The value under key if it holds exactly a T, else nullptr.
  template <typename T>
  const T* Get(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // The same, to change in place.
  template <typename T>
  T* GetMutable(const std::string& key) {
    std::any* v = MutableValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // The stored value whatever its type, or nullptr.
  const std::any* Value(const std::string& key) const;
  std::any* MutableValue(const std::string& key);
  bool Has(const std::string& key) const { return Value(key) != nullptr; }

  // The request's task context (cancellation and values for outbound calls).
  const nta::Context& Ctx() const { return ctx_; }
  void SetCtx(nta::Context ctx) { ctx_ = std::move(ctx); }

  // --- response ---
  void Status(int code);
  void SetHeader(std::string_view name, std::string_view value);  // replaces
  void AddHeader(std::string_view name, std::string_view value);
  // Body encoded by the shared JSON encoder; Content-Type application/json.
  void JSON(int code, const nlohmann::json& body);
  void OrderedJSON(int code, const nlohmann::ordered_json& body);  // record key order kept
  // Body already encoded as JSON.
  void RawJSON(int code, std::string body);
  void Data(int code, std::string_view content_type, std::string body);
  void String(int code, std::string body);  // text/plain; charset=utf-8
  bool Written() const { return res_.written; }
  int ResponseStatus() const { return res_.status; }
  OutgoingResponse& Outgoing() { return res_; }
  // Where the answer shows another status than the handler's own outcome: a body that does
  // not bind is answered 400 at once, while the handler's refusal status (406) is what
  // the request metrics record. HandlerStatus() is the answer's status unless one was set.
  void SetHandlerStatus(int code) { handler_status_ = code; }
  int HandlerStatus() const { return handler_status_ != 0 ? handler_status_ : res_.status; }

  // The labels under which the request metrics count this request, asked once its chain
  // has returned (the route's row, RouteOptions::labels); none: not counted.
  std::optional<MetricsLabels> CountedAs() const;
  // Whether CountedAs can give labels at all: false when the route has none, known before
  // the chain runs, so that the request metrics need not time a request never counted.
  bool MayBeCounted() const { return labels_ != nullptr; }

  // Set by the router.
  void SetChain(const HandlersChain* chain, const std::string* full_path,
                std::vector<std::pair<std::string, std::string>> params);
  // The route's labeller (may be null) and the chain index from which it applies.
  void SetLabels(const MetricsLabeller* labels, size_t from);
  void SetEarlyLook(EarlyLook look) { early_ = std::move(look); }

 private:
  void ParseQueryOnce() const;
  void LoadBody() const;
  void AnswerBodyRefusal();

  mutable IncomingRequest req_;
  mutable std::unique_ptr<RequestCharge> charge_;
  mutable Ledger::OrgRoom charge_org_;
  mutable Ledger::FlowRoom charge_flow_;
  mutable bool charged_to_ = false;
  mutable BodySource body_source_;
  const std::function<void(RequestContext&)>* too_large_ = nullptr;
  mutable BodyOutcome refused_ = BodyOutcome::kRead;
  bool refusal_answered_ = false;
  OutgoingResponse res_;
  nta::Context ctx_;
  const HandlersChain* chain_ = nullptr;
  size_t index_ = 0;
  // The furthest handler of the chain that ran (-1: none).
  int64_t reached_ = -1;
  const MetricsLabeller* labels_ = nullptr;
  size_t labels_from_ = 0;
  int handler_status_ = 0;
  bool aborted_ = false;
  // The route's own pattern, which outlives the request; the empty one for not-found.
  const std::string* full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  // A request holds a handful: a flat list, searched from the start.
  boost::container::small_vector<std::pair<std::string, std::any>, 4> values_;
  EarlyLook early_;
  mutable bool query_parsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> query_;
};

// Demangled name of a stored value's type ("int", "std::string", ...), for log lines.
std::string TypeName(const std::type_info& type);

class Router;

// A prefix with its own middleware; routes mounted through it get the middleware held
// at mount time. Groups are cheap handles onto their router.
class RouterGroup {
 public:
  RouterGroup Group(std::string_view prefix, HandlersChain middleware = {}) const;
  // Attaches middleware to routes mounted on this group from now on.
  RouterGroup& Use(HandlerFunc middleware);
  RouterGroup& Use(HandlersChain middleware);
  // Routes mounted through this group from now on take these where their own options
  // leave them unset.
  RouterGroup& Defaults(RouteDefaults defaults);
  // Routes mounted through this group from now on whose rows name no labels are counted
  // with these, once their chain reaches what is attached to the group after this call.
  RouterGroup& Labels(MetricsLabeller labels);
  // Routes mounted through this group from now on run these header-phase checks, in this
  // order, after those the group gave already and before their rows' own
  // (RouteOptions::checks): for the checks a group gives every route it holds. They run
  // after every middleware of the group.
  RouterGroup& Checks(HandlersChain checks);

  void Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions options = {});
  void Handle(std::string_view method, std::string_view path, HandlerFunc handler, RouteOptions options = {});
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, HandlerFunc h) { Handle("PUT", path, std::move(h)); }
  void PATCH(std::string_view path, HandlerFunc h) { Handle("PATCH", path, std::move(h)); }
  void DELETE(std::string_view path, HandlerFunc h) { Handle("DELETE", path, std::move(h)); }
  void OPTIONS(std::string_view path, HandlerFunc h) { Handle("OPTIONS", path, std::move(h)); }
  void HEAD(std::string_view path, HandlerFunc h) { Handle("HEAD", path, std::move(h)); }
  // Every method above.
  void Any(std::string_view path, HandlerFunc h);

  const std::string& BasePath() const { return base_; }
  Router& Engine() const { return *router_; }

 protected:
  RouterGroup(Router* router, std::string base, HandlersChain handlers, RouteDefaults defaults = {})
      : router_(router), base_(std::move(base)), handlers_(std::move(handlers)), defaults_(std::move(defaults)) {}
  Router* router_;
  std::string base_;
  HandlersChain handlers_;
  RouteDefaults defaults_;
  // The group's labels and the chain index from which they apply.
  MetricsLabeller labels_;
  size_t labels_from_ = 0;
  HandlersChain checks_;
  friend class Router;
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Router-level middleware also reaches the not-found chain.
  Router& Use(HandlerFunc middleware);
  Router& Use(HandlersChain middleware);

  // Runs the request through the matching chain (or the not-found chain) and returns
  // the answer. Never throws.
  OutgoingResponse Serve(IncomingRequest request, const nta::Context& ctx = nta::Context::Background()) const;
  // Same, on a context the caller made (for tests and the server).
  void ServeContext(RequestContext& c) const;

  struct Node;
  // The route a request matches (node null: the not-found chain), found once so that the
  // server can pick the thread before running it.
  struct Match {
    const Node* node = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    // Whether the chain only computes for this request. What the route's look found is
    // kept here for the chain (RequestContext::EarlyFound).
    bool NonBlocking(const IncomingRequest& request) const;
    mutable EarlyLook look;
    // The route's body cap, zero for none of its own.
    uint64_t MaxBodyBytes() const;
    // The route's answer to an oversized body, or null.
    const std::function<void(RequestContext&)>* TooLarge() const;
    // The route's early look at the body (null: none) and how many bytes it takes.
    const std::function<bool(std::string_view)>* BodyPrefixOk() const;
    size_t BodyPrefixBytes() const;
    // The route's deadline (zero: none) and its answer once passed (may be null).
    std::chrono::milliseconds Deadline() const;
    const std::function<void(RequestContext&)>* DeadlineExceeded() const;
    // The route's core tokens (RouteOptions::cores), or null.
    const std::shared_ptr<task::CoreTokens>* Cores() const;
  };
  Match Lookup(std::string_view method, std::string_view path) const;
  // Runs the chain of a Lookup result. Never throws.
  void ServeMatch(RequestContext& c, Match match) const;

  // The chain as given (RouterGroup::Handle places the row's checks in it); `labels_from`:
  // the chain index from which the row's labels apply.
  void AddRoute(std::string_view method, std::string path, HandlersChain chain, RouteOptions options = {},
                size_t labels_from = 0);

 private:
  // By method: a handful, found by a scan.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;
  HandlersChain not_found_;
};

// Marks a middleware as one that only computes (no waits on I/O, other services or
// long-held locks), so that a route mounted behind it may still run on the I/O thread.
HandlerFunc NonBlocking(HandlerFunc middleware);
bool IsNonBlocking(const HandlerFunc& handler);

}  // namespace nta::http
