/*
 * Holds the routes in one tree per HTTP method, finds the handler chain for a request and runs it
 * against the request's context. Registration flattens a group's middleware and checks, the
 * route's own checks and its handlers into one chain, copied into a tree node, so what is added to
 * a group later reaches only later routes. A lookup yields a match that can be asked for the
 * route's limits before serving; serving then points the context at the node's chain and steps
 * through it. Contexts hold pointers into the nodes, so the router must outlive them. A refused
 * body, a refused parse charge and a failing handler each replace the answer made so far.
 */
#include "platform/http/router.h"

#include "platform/http/limits.h"

#include <cxxabi.h>
#include <strings.h>

#include <cstdlib>
#include <limits>
#include <span>
#include <system_error>

#include <boost/container/small_vector.hpp>

#include "platform/http/listener.h"
#include "platform/http/percent.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/task/core_tokens.h"

namespace nta::http {
namespace {

// Larger than any chain's size, which ends every running loop, yet far enough below the type's
// maximum that the increments made after an abort cannot overflow.
constexpr int64_t kAbortIndex = std::numeric_limits<int64_t>::max() / 2;

// What accessors returning a reference or holding a pointer use when there is nothing to refer to;
// it outlives every request.
const std::string kEmpty;

// Thrown out of Body() when the body cannot be had; the chain's loop that ran the
// handler answers it, so that the middleware around that handler see the answer.
struct BodyRefusal {
  // The catch in Next() does not read this: it goes by the context's own record of the outcome,
  // made just before the throw.
  BodyOutcome outcome;
};

// Splits "/a/b/" into {"a", "b", ""}; "/" is {""}.
template <typename Segments>
void SplitPathInto(std::string_view path, Segments& out) {
  // Only one leading slash is dropped, so "//a" still gives {"", "a"}. The pieces are views into
  // the caller's path, which must outlive them.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  SplitPathInto(path, out);
  return out;
}

// The segments of a request path: held inline up to this many, as routing runs on every
// request.
using PathSegments = boost::container::small_vector<std::string_view, 16>;

// Joins a group prefix and a route path, keeping a trailing slash of the route path.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  // Past this point rel has at least one character, which the call to rel.back() below needs.
  if (rel.empty()) return std::string(base);
  std::string joined(base);
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  std::string_view r = rel;
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  // The base now ends in a slash and the route path starts without one: "/v1" and "/a/" give
  // "/v1/a/", and "/v1" and "/" give "/v1/".
  joined.append(r);
  // Collapse doubled slashes.
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // A base given without its leading slash gets one here: "v1" and "a" give "/v1/a".
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  if (out.size() > 1 && out.back() == '/' && rel.back() != '/') out.pop_back();
  return out;
}

}  // namespace

// Orders names without regard to case, so "Host" and "host" are equivalent keys. Where one name is
// the start of the other, the shorter comes first: "Accept" before "Accept-Encoding".
bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  // Bounded by the shorter name, as a string_view need not end in a NUL.
  int r = strncasecmp(a.data(), b.data(), n);
  if (r != 0) return r < 0;
  return a.size() < b.size();
}

namespace {
// Lengths are compared first, so "Host" does not match "Hostname" and the comparison stays inside
// both views.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// A linear scan in the order the fields are held; where a name is repeated, the first field is
// found.
RequestHeaders::const_iterator RequestHeaders::find(std::string_view name) const {
  return std::find_if(fields_.begin(), fields_.end(), [&](const value_type& f) { return SameName(f.first, name); });
}

RequestHeaders::iterator RequestHeaders::find(std::string_view name) {
  return std::find_if(fields_.begin(), fields_.end(), [&](const value_type& f) { return SameName(f.first, name); });
}

// Gives a readable type name for the logs. If demangling fails, the mangled name is returned
// instead.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  // The demangler allocates its result with malloc, so it is freed here, after the copy into name;
  // freeing null on failure does nothing.
  std::free(demangled);
  constexpr std::string_view kLongString = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  // Shortened only when it is the whole name; a container of strings keeps the long spelling.
  if (name == kLongString) return "std::string";
  return name;
}

// ---------------------------------------------------------------- RequestContext

RequestContext::RequestContext(IncomingRequest&& request, const nta::Context& ctx)
    : req_(std::move(request)), ctx_(ctx), full_path_(&kEmpty) {}

// Keeps pointers to the chain and path, not copies, so both must outlive the context's use of
// them. Starting at -1 lets the first step in Next() land on handler 0.
void RequestContext::SetChain(const HandlersChain* chain, const std::string* full_path,
                              std::vector<std::pair<std::string, std::string>> params) {
  chain_ = chain;
  full_path_ = full_path ? full_path : &kEmpty;
  params_ = std::move(params);
  index_ = -1;
}

// Starts the chain, and is also what a middleware calls to run the rest of it before going on
// itself. With three handlers, if the first calls Next(), the inner loop runs 1 and 2 and leaves
// the index at 3; the outer loop then steps to 4 and stops, so no handler runs twice.
void RequestContext::Next() {
  if (!chain_) return;
  ++index_;
  while (index_ < chain_->size()) {
    // The farthest handler started is kept apart from the index, since Abort() throws the index
    // far past the end. CountedAs() relies on it.
    reached_ = std::max(reached_, static_cast<int64_t>(index_));
    // Only a body refusal is absorbed here. Any other exception that the handlers let through
    // leaves every nested Next() and is answered in ServeMatch().
    try {
      (*chain_)[static_cast<size_t>(index_)](*this);
    } catch (const BodyRefusal&) {
    }
    // Also when a handler caught the refusal itself and went on: the refusal answers.
    if (refused_ != BodyOutcome::kRead && !refusal_answered_) AnswerBodyRefusal();
    ++index_;
  }
}

// The too_large handler is kept by pointer and used only if the body is refused later, so it must
// stay alive until the chain has finished.
void RequestContext::SetBodySource(BodySource source, const std::function<void(RequestContext&)>* too_large) {
  body_source_ = std::move(source);
  too_large_ = too_large;
}

void RequestContext::LoadBody() const {
  // The source is taken out before it is called, so it runs at most once whatever its outcome.
  BodySource source = std::move(body_source_);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly.
  body_source_ = nullptr;
  req_.body.clear();
  BodyOutcome got = source ? source(req_.body) : BodyOutcome::kRead;
  // A refused prefix is not a body refusal: the handler goes on with whatever the source left in
  // the body. Without a source the body is simply empty.
  if (got == BodyOutcome::kRead || got == BodyOutcome::kPrefixRefused) return;
  req_.body.clear();
  // Recorded before the throw, so that Next() still answers the refusal if the handler swallows
  // the exception.
  refused_ = got;
  throw BodyRefusal{got};
}

void RequestContext::AnswerBodyRefusal() {
  // Set first, so that the loops further out, which see the same refusal when control returns to
  // them, do not answer it again.
  refusal_answered_ = true;
  handler_status_ = 0;
  res_.status = 200;
  res_.body.clear();
  res_.written = false;
  // Only the content type goes, as it described the dropped body; other fields already set, such
  // as those of middleware, stay.
  res_.headers.erase("Content-Type");
  if (refused_ == BodyOutcome::kTooLarge) {
    // The route's own answer comes first; the plain 413 is sent only if there is none or it wrote
    // nothing.
    if (too_large_ && *too_large_) (*too_large_)(*this);
    if (!Written()) String(413, "413 Request Entity Too Large");
  } else if (refused_ == BodyOutcome::kNoRoom) {
    // The server's budget for buffered bodies is full: a short wait frees it.
    SetHeader("Retry-After", kRetryAfterSeconds);
    String(503, "503 Service Unavailable");
  } else if (refused_ == BodyOutcome::kTimedOut) {
    String(408, "408 Request Timeout");
  } else {
    // A malformed body; for a lost connection nothing is written anyway.
    String(400, "400 Bad Request");
  }
  Abort();
}

// Does not interrupt the handler that calls it, nor the middleware waiting in Next(): it only
// keeps further handlers from being started.
void RequestContext::Abort() {
  aborted_ = true;
  index_ = kAbortIndex;
}

bool RequestContext::IsAborted() const { return aborted_; }

void RequestContext::AbortWithStatus(int code) {
  Status(code);
  Abort();
}

void RequestContext::AbortWithStatusJSON(int code, const nlohmann::json& body) {
  JSON(code, body);
  Abort();
}

const std::string& RequestContext::Host() const {
  auto it = req_.headers.find("Host");
  return it == req_.headers.end() ? kEmpty : it->second;
}

std::string RequestContext::Header(std::string_view name) const { return std::string(HeaderView(name)); }

// The view points into the request's headers. A missing field and an empty one look alike here;
// HasHeader() tells them apart.
std::string_view RequestContext::HeaderView(std::string_view name) const {
  auto it = req_.headers.find(name);
  return it == req_.headers.end() ? std::string_view() : std::string_view(it->second);
}

bool RequestContext::HasHeader(std::string_view name) const { return req_.headers.find(name) != req_.headers.end(); }

// Parameters are held in path order, so with a repeated name the leftmost value is returned. An
// unknown name gives an empty string.
std::string RequestContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Runs on the first query access and keeps the pairs in order, duplicates included. For
// "a=1&&b=x=y&c" it stores a with "1", b with "x=y" and c with an empty value: empty pairs are
// dropped, and only the first '=' splits.
void RequestContext::ParseQueryOnce() const {
  if (query_parsed_) return;
  query_parsed_ = true;
  std::string_view q = req_.raw_query;
  std::string key, value;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Pairs with a bad escape are skipped, as Go's query parser does.
    if (!PercentDecode(k, PercentMode::kQuery, key) || !PercentDecode(v, PercentMode::kQuery, value)) continue;
    query_.emplace_back(key, value);
  }
}

// The first pair of that name wins. No value means the name is absent, whereas "?a" gives an empty
// string; Query() merges the two cases.
std::optional<std::string> RequestContext::QueryOpt(std::string_view name) const {
  ParseQueryOnce();
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string RequestContext::Query(std::string_view name) const { return QueryOpt(name).value_or(std::string()); }

std::vector<std::string> RequestContext::QueryAll(std::string_view name) const {
  ParseQueryOnce();
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// A body that cannot be had does not come back as a failed result: the refusal is thrown through
// the handler to Next().
Result<nlohmann::json> RequestContext::BindJSON() const { return json::Parse(Body(), ParseCharge()); }

// Runs once the chain has finished and replaces the handler's answer if the charge was refused.
// Status 0 means no refusal, and an answer already carrying the refusal's status is left as it is.
void RequestContext::AnswerChargeRefusal() {
  const int status = charge_ ? charge_->Refused() : 0;
  if (status == 0 || res_.status == status) return;
  // Everything the handler set is dropped, so the new fields must be set after this.
  res_.headers.clear();
  res_.body.clear();
  if (status == 503) SetHeader("Retry-After", kRetryAfterSeconds);
  JSON(status, {{"message", status == 503 ? json::ErrChargeNoRoom.Text() : json::ErrChargeOverCap.Text()}});
}

// Created at first use and shared by all later parses of the request. If ChargeTo() ran earlier,
// its results are passed in at construction; if it runs later, it updates this charge.
json::ByteCharge* RequestContext::ParseCharge() const {
  if (!charge_) {
    charge_ = std::make_unique<RequestCharge>(req_.body_budget, req_.max_parsed_bytes, req_.body_share, charge_org_,
                                              charge_flow_);
    // Until its caller is known, the flow its waits for the cores are in: its client's.
    if (!charge_flow_ && req_.body_budget) charge_->InFlow(task::FlowOf(Ctx()));
  }
  return charge_.get();
}

// The first call that has a budget and a non-empty name settles the caller; later calls do
// nothing. A call with an empty name leaves the question open for a later one.
void RequestContext::ChargeTo(std::string_view name, std::string_view flow) const {
  if (charged_to_ || !req_.body_budget || name.empty()) return;
  charged_to_ = true;
  if (req_.body_share != Ledger::kNoShare) charge_org_ = JoinBodyOrg(*req_.body_budget, req_.body_share, name);
  charge_flow_ = JoinBodyFlow(*req_.body_budget, flow);
  if (!charge_org_ && !charge_flow_) return;
  // The caller is known in up to three places: the members used for a charge yet to be made, a
  // charge already made, and the session, which is skipped if it is gone.
  if (charge_) charge_->ChargeTo(charge_org_, charge_flow_);
  if (auto session = req_.charge_body_to.lock()) session->ChargeBodyTo(charge_org_, charge_flow_);
}

// False when the body was not refused, and also when it was too large for a route that has its own
// handler for that, since the answer is then the route's.
bool RequestContext::ServerRefusedBody() const {
  if (refused_ == BodyOutcome::kRead) return false;
  return refused_ != BodyOutcome::kTooLarge || !too_large_ || !*too_large_;
}

void RequestContext::SetLabels(const MetricsLabeller* labels, size_t from) {
  // An empty labeller is stored as null, so CountedAs() has one test to make. The pointer must
  // outlive the context.
  labels_ = labels && *labels ? labels : nullptr;
  labels_from_ = from;
}

// Labels apply only if the chain got as far as labels_from_. With two middleware, one check and a
// start of 3, a request stopped by the check has reached 2 and gets none.
std::optional<MetricsLabels> RequestContext::CountedAs() const {
  if (!labels_ || reached_ < static_cast<int64_t>(labels_from_)) return std::nullopt;
  return (*labels_)(*this);
}

// Null if the key was not set. The pointer leads into the store itself, so setting the same key
// again changes what it points to.
const std::any* RequestContext::Value(const std::string& key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::any* RequestContext::MutableValue(const std::string& key) {
  for (auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Replaces in place, which keeps one entry per key, as the lookups above stop at the first.
void RequestContext::SetAny(const std::string& key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(key, std::move(value));
}

// Counts as writing a response even without a body, so the not-found handler will not overwrite
// it.
void RequestContext::Status(int code) {
  res_.status = code;
  res_.written = true;
}

void RequestContext::SetHeader(std::string_view name, std::string_view value) {
  auto [first, last] = res_.headers.equal_range(name);
  // The one field of that name, spelt alike: its value is replaced in place.
  if (first != last && std::next(first) == last && first->first == name) {
    first->second.assign(value.data(), value.size());
    return;
  }
  // Several fields, or one spelt in another case, are all replaced by a single field in the
  // caller's spelling. The name and value are copied only after the erase, so they must not view a
  // field being removed.
  res_.headers.erase(first, last);
  res_.headers.emplace(std::string(name), std::string(value));
}

// Keeps the fields of that name already there, for headers that may repeat, such as Set-Cookie.
void RequestContext::AddHeader(std::string_view name, std::string_view value) {
  res_.headers.emplace(std::string(name), std::string(value));
}

void RequestContext::JSON(int code, const nlohmann::json& body) {
  RawJSON(code, json::Encode(body));
}

// Keys keep their insertion order, where the plain json type sorts them.
void RequestContext::OrderedJSON(int code, const nlohmann::ordered_json& body) {
  RawJSON(code, json::Encode(body));
}

void RequestContext::RawJSON(int code, std::string body) {
  Data(code, "application/json; charset=utf-8", std::move(body));
}

// The other body writers end up here. A second call replaces the status, content type and body of
// the first.
void RequestContext::Data(int code, std::string_view content_type, std::string body) {
  Status(code);
  SetHeader("Content-Type", content_type);
  res_.body = std::move(body);
}

void RequestContext::String(int code, std::string body) { Data(code, "text/plain; charset=utf-8", std::move(body)); }

// ---------------------------------------------------------------- groups

RouterGroup RouterGroup::Group(std::string_view prefix, HandlersChain middleware) const {
  // The parent's middleware is copied, so a Use() on the parent after this does not reach the new
  // group.
  HandlersChain handlers = handlers_;
  handlers.insert(handlers.end(), middleware.begin(), middleware.end());
  RouterGroup group(router_, JoinPaths(base_, prefix), std::move(handlers), defaults_);
  group.labels_ = labels_;
  // Still a valid index in the new group, as its chain begins with the parent's.
  group.labels_from_ = labels_from_;
  group.checks_ = checks_;
  return group;
}

// Read when a route is added, so it must come before the routes it is meant for.
RouterGroup& RouterGroup::Defaults(RouteDefaults defaults) {
  defaults_ = std::move(defaults);
  return *this;
}

RouterGroup& RouterGroup::Labels(MetricsLabeller labels) {
  labels_ = std::move(labels);
  // The index of whatever follows the middleware added so far: after two of them it is 2, and a
  // request stopped by either gets no labels. The order of Use() and Labels() therefore matters.
  labels_from_ = handlers_.size();
  return *this;
}

// Checks run after all of the group's middleware, even middleware added after them, as Handle()
// joins the two lists in that order.
RouterGroup& RouterGroup::Checks(HandlersChain checks) {
  checks_.insert(checks_.end(), checks.begin(), checks.end());
  return *this;
}

RouterGroup& RouterGroup::Use(HandlerFunc middleware) { return Use(HandlersChain{std::move(middleware)}); }

RouterGroup& RouterGroup::Use(HandlersChain middleware) {
  // On the router itself the call must go through Router::Use(), which also rebuilds the not-found
  // chain.
  if (static_cast<RouterGroup*>(router_) == this) {
    router_->Use(std::move(middleware));
  } else {
    handlers_.insert(handlers_.end(), middleware.begin(), middleware.end());
  }
  return *this;
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers,
                         RouteOptions options) {
  // The chain's order is fixed here: group middleware, group checks, route checks, then the
  // handlers.
  HandlersChain chain = handlers_;
  chain.insert(chain.end(), checks_.begin(), checks_.end());
  chain.insert(chain.end(), options.checks.begin(), options.checks.end());
  options.checks.clear();
  // The route's own labels apply once its checks have passed; its group's from where the
  // group set them.
  size_t labels_from = chain.size();
  // With two middleware, one group check and one route check, the route's own labels start at
  // index 4, while inherited ones keep the start recorded by the group.
  if (!options.labels) {
    options.labels = labels_;
    labels_from = labels_from_;
  }
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  // Zero means not set, so a route cannot use it to lift its group's cap. The group's too_large
  // comes only along with its cap: a route with its own cap and no handler gets the plain 413.
  if (options.max_body_bytes == 0) {
    options.max_body_bytes = defaults_.max_body_bytes;
    if (!options.too_large) options.too_large = defaults_.too_large;
  }
  // The deadline is inherited by the same rule, its handler only together with the group's value.
  if (options.deadline.count() == 0) {
    options.deadline = defaults_.deadline;
    if (!options.deadline_exceeded) options.deadline_exceeded = defaults_.deadline_exceeded;
  }
  router_->AddRoute(method, JoinPaths(base_, path), std::move(chain), std::move(options), labels_from);
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlerFunc handler,
                         RouteOptions options) {
  Handle(method, path, HandlersChain{std::move(handler)}, options);
}

void RouterGroup::Any(std::string_view path, HandlerFunc h) {
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) Handle(m, path, h);
}

// ---------------------------------------------------------------- router

struct Router::Node {
  // The transparent comparator lets a lookup search by string_view without building a string for
  // each segment.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // One parameter child per node, hence one name for every route that passes through it.
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catch_all;
  std::string catch_all_name;
  // Empty on a node that is only a step towards longer routes; such a node is not a match.
  std::optional<HandlersChain> chain;
  std::string full_path;
  bool non_blocking = false;
  std::function<EarlyLook(const IncomingRequest&)> non_blocking_when;
  uint64_t max_body_bytes = 0;
  std::function<void(RequestContext&)> too_large;
  size_t body_prefix_bytes = 0;
  std::function<bool(std::string_view)> body_prefix_ok;
  std::chrono::milliseconds deadline{0};
  std::function<void(RequestContext&)> deadline_exceeded;
  MetricsLabeller labels;
  size_t labels_from = 0;
  std::shared_ptr<task::CoreTokens> cores;
};

bool Router::Match::NonBlocking(const IncomingRequest& request) const {
  if (!node) return false;
  if (node->non_blocking) return true;
  if (!node->non_blocking_when) return false;
  // The look is kept in the match, from where ServeMatch() hands it to the context, so the handler
  // can use what was found here.
  look = node->non_blocking_when(request);
  return look.NonBlocking();
}
uint64_t Router::Match::MaxBodyBytes() const { return node ? node->max_body_bytes : 0; }
// This and the other pointers returned by a match lead into the route's node and are valid as long
// as the router. Null stands both for no route and for a route without the setting.
const std::function<void(RequestContext&)>* Router::Match::TooLarge() const {
  return node && node->too_large ? &node->too_large : nullptr;
}
const std::function<bool(std::string_view)>* Router::Match::BodyPrefixOk() const {
  return node && node->body_prefix_ok && node->body_prefix_bytes > 0 ? &node->body_prefix_ok : nullptr;
}
size_t Router::Match::BodyPrefixBytes() const { return node ? node->body_prefix_bytes : 0; }
std::chrono::milliseconds Router::Match::Deadline() const { return node ? node->deadline : std::chrono::milliseconds(0); }
const std::function<void(RequestContext&)>* Router::Match::DeadlineExceeded() const {
  return node && node->deadline_exceeded ? &node->deadline_exceeded : nullptr;
}
const std::shared_ptr<task::CoreTokens>* Router::Match::Cores() const {
  return node && node->cores ? &node->cores : nullptr;
}

namespace {

// Ends the not-found chain; a response already written by middleware before it is left alone.
void NotFound(RequestContext& c) {
  if (!c.Written()) c.String(404, "404 page not found");
}

const Router::Node* MatchNode(const Router::Node* node, std::span<const std::string_view> segs, size_t i,
                          std::vector<std::pair<std::string, std::string>>& params);

}  // namespace

Router::Router() : RouterGroup(this, "/", {}) { not_found_ = {NotFound}; }
// Defined here because destroying the trees needs the complete Node type.
Router::~Router() = default;

Router& Router::Use(HandlerFunc middleware) { return Use(HandlersChain{std::move(middleware)}); }

Router& Router::Use(HandlersChain middleware) {
  handlers_.insert(handlers_.end(), middleware.begin(), middleware.end());
  // Rebuilt whole so that NotFound stays last. Requests without a route thus pass through all
  // global middleware, while routes already added keep the chain they were given.
  not_found_ = handlers_;
  not_found_.push_back(NotFound);
  return *this;
}

void Router::AddRoute(std::string_view method, std::string path, HandlersChain chain, RouteOptions options,
                      size_t labels_from) {
  auto tree = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (tree == trees_.end()) tree = trees_.emplace(trees_.end(), std::string(method), std::make_unique<Node>());
  Node* node = tree->second.get();
  // The segments are views into path, so path may be moved into the node only after the loop.
  auto segs = SplitPath(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        // "/u/:id" and "/u/:name/x" would share one node that can hold only one name.
        LOG_FATAL("Route {} {}: parameter :{} conflicts with :{}", method, path, name, node->param_name);
      }
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segs.size()) LOG_FATAL("Route {} {}: a catch-all must be the last segment", method, path);
      // A second catch-all at the same place reuses this node whatever its name, and is then
      // caught by the check for a route mounted twice.
      if (!node->catch_all) {
        node->catch_all = std::make_unique<Node>();
        node->catch_all_name = std::string(seg.substr(1));
      }
      node = node->catch_all.get();
    } else {
      // An empty segment is an ordinary key, so "/a/" and "/a" are different routes, and "/" is
      // the root's child named "".
      auto& child = node->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->chain) LOG_FATAL("Route {} {} is mounted twice", method, path);
  node->chain = std::move(chain);
  node->full_path = std::move(path);
  node->non_blocking = options.non_blocking;
  // The handler's promise covers itself only: every handler before it must have made
  // its own.
  if (options.non_blocking_when &&
      std::all_of(node->chain->begin(), node->chain->end() - 1, [](const HandlerFunc& h) { return IsNonBlocking(h); }))
    node->non_blocking_when = std::move(options.non_blocking_when);
  node->max_body_bytes = options.max_body_bytes;
  node->too_large = std::move(options.too_large);
  node->body_prefix_bytes = options.body_prefix_bytes;
  node->body_prefix_ok = std::move(options.body_prefix_ok);
  node->deadline = options.deadline;
  node->deadline_exceeded = std::move(options.deadline_exceeded);
  node->labels = std::move(options.labels);
  node->labels_from = labels_from;
  node->cores = std::move(options.cores);
}

namespace {

// Tries the exact segment, then the parameter, then the catch-all, and backs out of a branch that
// fails. With routes "/a/b" and "/:x/c", the path "/a/c" enters "a", finds no "c", returns and
// matches with x = "a". A failed call leaves params as it found them.
const Router::Node* MatchNode(const Router::Node* node, std::span<const std::string_view> segs, size_t i,
                          std::vector<std::pair<std::string, std::string>>& params) {
  if (i == segs.size()) return node->chain ? node : nullptr;
  std::string_view seg = segs[i];
  if (auto it = node->statics.find(seg); it != node->statics.end()) {
    if (auto* found = MatchNode(it->second.get(), segs, i + 1, params)) return found;
  }
  // A parameter does not match an empty segment: "/u/" is not "/u/:id".
  if (node->param && !seg.empty()) {
    params.emplace_back(node->param_name, std::string(seg));
    if (auto* found = MatchNode(node->param.get(), segs, i + 1, params)) return found;
    params.pop_back();
  }
  if (node->catch_all && node->catch_all->chain) {
    std::string rest;
    for (size_t j = i; j < segs.size(); ++j) {
      rest.push_back('/');
      rest.append(segs[j]);
    }
    params.emplace_back(node->catch_all_name, std::move(rest));
    return node->catch_all.get();
  }
  return nullptr;
}

}  // namespace

Router::Match Router::Lookup(std::string_view method, std::string_view path) const {
  Match m;
  const Node* root = nullptr;
  for (const auto& [name, tree] : trees_) {
    if (name == method) root = tree.get();
  }
  // An unknown method gives the same empty match as an unknown path, so both are served by the
  // not-found chain.
  if (!root) return m;
  PathSegments segs;
  SplitPathInto(path, segs);
  m.node = MatchNode(root, std::span<const std::string_view>(segs.data(), segs.size()), 0, m.params);
  if (!m.node) m.params.clear();
  return m;
}

void Router::ServeContext(RequestContext& c) const { ServeMatch(c, Lookup(c.Method(), c.Path())); }

// Takes the match by value, as its parameters and early look are moved into the context.
// Exceptions from the chain end here, each turned into a response.
void Router::ServeMatch(RequestContext& c, Match match) const {
  if (match.node) {
    c.SetChain(&*match.node->chain, &match.node->full_path, std::move(match.params));
    c.SetLabels(&match.node->labels, match.node->labels_from);
    c.SetEarlyLook(std::move(match.look));
  } else {
    c.SetChain(&not_found_, nullptr, {});
  }
  std::string failure;
  try {
    c.Next();
    // Reached only when the chain returned normally; after an exception, the answers below stand
    // instead.
    c.AnswerChargeRefusal();
    return;
  } catch (const RequestAbort& e) {
    failure = fmt::format("request aborted: {}", e.what());
  } catch (const std::system_error& e) {
    // The code std::thread fails with when no thread can be started. Any other system error goes
    // on to the 500 below.
    if (e.code() == std::errc::resource_unavailable_try_again) {
      // The system would not give the handler a thread (or a process) it needed: the
      // server is short of them for a moment, as when it has none for the request.
      LOG_WARN("http: no thread for a handler of {} {}: {}; answering 503", c.Method(), c.RequestURI(), e.what());
      auto& res = c.Outgoing();
      res.headers.clear();
      res.headers.emplace("Retry-After", kRetryAfterSeconds);
      res.body = "503 Service Unavailable";
      res.status = 503;
      res.written = true;
      return;
    }
    failure = fmt::format("{}: {}", TypeName(typeid(e)), e.what());
  } catch (const std::exception& e) {
    failure = fmt::format("{}: {}", TypeName(typeid(e)), e.what());
  } catch (...) {
    failure = "unknown exception";
  }
  LOG_ERROR("Recovered from a failing handler for {} {}: {}", c.Method(), c.RequestURI(), failure);
  auto& res = c.Outgoing();
  // Drops whatever the handler had half built. The client gets a bare 500, and the cause goes only
  // to the log.
  res.headers.clear();
  res.body.clear();
  res.status = 500;
  res.written = true;
}

OutgoingResponse Router::Serve(IncomingRequest request, const nta::Context& ctx) const {
  RequestContext c(std::move(request), ctx);
  ServeContext(c);
  // Outgoing() gives a reference into the context, which dies on return, so the response is moved
  // out rather than copied.
  return std::move(c.Outgoing());
}

namespace {
// The marked form of a middleware: the router recognises it by its type.
struct NonBlockingHandler {
  HandlerFunc fn;
  void operator()(RequestContext& c) const { fn(c); }
};
}  // namespace

// Wraps a middleware in the marked type as its author's promise not to block. One already marked
// is returned as it is, so marks do not nest.
HandlerFunc NonBlocking(HandlerFunc middleware) {
  if (IsNonBlocking(middleware)) return middleware;
  return NonBlockingHandler{std::move(middleware)};
}

// Matches the stored type exactly, so the mark is lost if a marked handler is wrapped in another
// lambda. AddRoute() then drops the route's conditional non-blocking look.
bool IsNonBlocking(const HandlerFunc& handler) { return handler.target<NonBlockingHandler>() != nullptr; }


}  // namespace nta::http
