/*
 * Talks to an Elasticsearch engine over HTTP. Perform and MultiSearch build requests, and both
 * pass them to Send, which checks the context and picks the memo, the injected transport or the
 * real HTTP client. Search, Count and the other calls that return a response leave its status to
 * the caller, while the index, document and multi-search calls turn a bad status into an error.
 * Creating an index that already exists becomes a comparison of settings, and the index is closed
 * when analysis settings differ.
 */
#include "clients/elasticsearch/client.h"

#include "clients/elasticsearch/memo.h"
#include "error_utils/error_utils.h"
#include "platform/log/log.h"

namespace nta::clients::elasticsearch {
namespace {

// Elasticsearch answers 201 when something was created and 200 otherwise, so writes accept both.
bool Ok(int status) { return status == 200 || status == 201; }

// Gives each value the text form in which the engine reports settings, so that 1 and "1", or true
// and "true", compare equal. Arrays and null become their JSON text.
std::string SettingText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number()) return json::FormatNumber(v.get<double>());
  return json::Encode(v);
}

// Joins nested keys with dots: {"index":{"number_of_replicas":1}} becomes
// "index.number_of_replicas" with the text "1". Arrays are leaves, and an empty object leaves no
// key.
void Flatten(const json::Value& v, const std::string& prefix, json::Value& out) {
  for (const auto& [key, value] : v.items()) {
    std::string full = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) {
      Flatten(value, full, out);
    } else {
      out[full] = SettingText(value);
    }
  }
}

// Settings that an open index cannot take; the rest are applied in place.
bool IsStaticSetting(std::string_view key) { return key.starts_with("index.analysis."); }

}  // namespace

// Brings requested and reported settings to one form, so nested or dotted keys, with or without
// the "index." prefix, can be compared directly. Anything but an object gives an empty object.
json::Value FlattenSettings(const json::Value& settings) {
  json::Value flat = json::Value::object();
  if (!settings.is_object()) return flat;
  // The prefix is decided on complete dotted keys, so flattening has to finish first.
  json::Value raw = json::Value::object();
  Flatten(settings, "", raw);
  for (auto& [key, value] : raw.items()) {
    flat[key.starts_with("index.") ? key : "index." + key] = value;
  }
  return flat;
}

// Escapes each segment by itself and adds the separators afterwards, so a slash inside a document
// id is not taken for a separator. The result begins with a slash, which is why base_ must not end
// with one.
std::string Path(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (auto s : segments) {
    out += '/';
    out += http::EscapePathSegment(s);
  }
  return out;
}

// Rejects names the engine would expand to several indexes or treat specially: "logs-*", "a,b" and
// "_all" fail. A hyphen matters just in first place, so "logs-1" passes.
Status ValidateConcreteIndex(std::string_view index) {
  // Must come first, because front() on an empty view is undefined.
  if (index.empty()) return Fail("elasticsearch: empty index name");
  if (index.find_first_of("*,?") != std::string_view::npos || index.front() == '-' || index.front() == '_' ||
      index.front() == '+') {
    return Fail(fmt::format("elasticsearch: index name \"{}\" does not name one index", index));
  }
  return {};
}

// Lets callers recognise a missing index by identity instead of by searching the error text.
const Error ErrIndexNotFound = Error::Sentinel("index_not_found_exception");

// Looks at error.type in the parsed body, not for the words anywhere in the text. A body that is
// not JSON, or whose error is a plain string, gives false.
bool IsIndexNotFoundAnswer(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return false;
  auto err = parsed->find("error");
  if (err == parsed->end() || !err->is_object()) return false;
  auto type = err->find("type");
  return type != err->end() && type->is_string() && type->get<std::string>() == "index_not_found_exception";
}

// Tells a missing index apart from other 404s by wrapping the sentinel in the error. The given
// cause keeps its text and has the sentinel nested inside it; without a cause the sentinel itself
// is the cause.
Error SearchRefusal(int status, std::string_view body, const std::optional<Error>& cause) {
  auto err = error_utils::InvalidStatusCode(status, cause);
  if (status != 404 || !IsIndexNotFoundAnswer(body)) return err;
  // Same code, detail and text; the sentinel only marks what the engine said.
  Error marker = cause ? Error(cause->Text(), ErrIndexNotFound) : ErrIndexNotFound;
  return Error::WithCodeAndDetail(err.Code(), err.Detail(), err.Text(), marker);
}

Error StatusError(int status, std::string_view body) {
  return error_utils::InvalidStatusCode(status, Error(std::string(body)));
}

// Passes the context's state as a stop check, so a large answer need not be parsed to the end once
// the caller is gone. A stop also arrives as a failed result, so callers that must tell it from
// bad JSON check the context afterwards.
Result<json::Value> ParseAnswer(const Context& ctx, std::string_view text, int max_depth) {
  return json::ParseStoppable(text, [&ctx] { return ctx.Err(); }, max_depth);
}

Client::Client(ClientSettings settings)
    : settings_(std::move(settings)),
      // No time-out of its own: every operation is bounded by its context.
      http_(http::ClientOptions{.timeout = std::chrono::hours(24)}) {
  base_ = settings_.host;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Replaces the HTTP client with the given function. An empty function leaves the real client in
// use, since Send tests it before each call.
Client::Client(ClientSettings settings, Transport transport) : Client(std::move(settings)) {
  transport_ = std::move(transport);
}

namespace {
// A search (one or several): what the request's memo may answer a second time.
bool IsSearch(const http::Request& req) {
  if (req.method != "POST") return false;
  std::string_view path(req.url);
  // Drops the query string before the suffix test. Without a '?', find returns npos and the whole
  // path is kept.
  path = path.substr(0, path.find('?'));
  return path.ends_with("/_search") || path.ends_with("/_msearch");
}
}  // namespace

// Every request passes through here. A context that has already ended fails before anything is
// sent.
Result<http::Response> Client::Send(const Context& ctx, const http::Request& req) const {
  // A paging loop against an engine that keeps answering ends with the caller's deadline.
  NTA_TRY(ctx.Err());
  auto send = [&](const http::Request& r) { return transport_ ? transport_(ctx, r) : http_.Do(ctx, r); };
  // The memo receives the send function as well, so it can pass on a search it cannot answer.
  // Requests other than searches go straight to the engine.
  if (SearchMemo* memo = SearchMemoOf(ctx); memo && IsSearch(req)) return memo->Send(req, send);
  return send(req);
}

// Checks the scheme of the host and contacts nobody, so success does not mean that the engine is
// reachable.
Result<std::shared_ptr<Client>> InitElasticSearchClient(const ClientSettings& settings) {
  if (!settings.host.starts_with("http://") && !settings.host.starts_with("https://")) {
    return Fail(fmt::format("elasticsearch: host \"{}\" is not an http(s) URL", settings.host));
  }
  return std::make_shared<Client>(settings);
}

// Does not look at the status: a 404 or 500 from the engine comes back as a response, and callers
// must test it.
Result<http::Response> Client::Perform(const Context& ctx, std::string_view method, std::string_view path,
                                       std::string body, std::string_view query) const {
  http::Request req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  // Has to be tested before the body is moved into the request below.
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  // Credentials are sent when both parts are set; a user name without a password is left out.
  if (!settings_.user.empty() && !settings_.password.empty()) {
    req.basic_user = settings_.user;
    req.basic_password = settings_.password;
  }
  // Ids may hold "..": keep the path as built.
  req.path_as_is = true;
  return Send(ctx, req);
}

Status Client::CreateIndex(std::string_view index, const json::Value& settings) {
  return CreateIndexWithMappingContext(Context::Background(), index, settings, std::nullopt);
}

Status Client::CreateIndexContext(const Context& ctx, std::string_view index, const json::Value& settings) {
  return CreateIndexWithMappingContext(ctx, index, settings, std::nullopt);
}

Status Client::CreateIndexWithMapping(std::string_view index, const json::Value& settings,
                                      const std::optional<json::Value>& mapping) {
  return CreateIndexWithMappingContext(Context::Background(), index, settings, mapping);
}

// Tries to create the index and lets the engine decide whether it exists, which avoids a gap
// between checking and creating. For an existing index the settings are reconciled, but the
// mapping is not compared or applied.
Status Client::CreateIndexWithMappingContext(const Context& caller, std::string_view index,
                                             const json::Value& settings,
                                             const std::optional<json::Value>& mapping) {
  // One deadline covers the creation and any reconciling after it.
  Context ctx = caller.WithTimeout(kOwnDeadline);
  json::Ordered body = json::Ordered::object();
  // Without a mapping the index accepts new fields as documents bring them.
  body["mappings"] = mapping ? json::Ordered(*mapping) : json::Ordered{{"dynamic", true}};
  body["settings"] = json::Ordered(settings);
  auto resp = Perform(ctx, "PUT", Path({index}), json::Encode(body));
  NTA_TRY(resp);
  if (Ok(resp->status)) return {};
  if (resp->status == 400) {
    // Only "already exists" means the index is there; any other 400 is a refusal.
    auto parsed = json::Parse(resp->body);
    // Indexing a missing "error" yields null, so an answer of another shape fails the test and is
    // reported as a refusal.
    if (parsed && parsed->is_object() && (*parsed)["error"].is_object() &&
        (*parsed)["error"].value("type", "") == "resource_already_exists_exception") {
      return ReconcileSettings(ctx, index, settings);
    }
  }
  LOG_INFO("Creating index {} failed with status {}: {}", index, resp->status, resp->body);
  return Fail(StatusError(resp->status, resp->body));
}

// Compares the wanted settings with those in force and writes just the differences if no analysis
// setting is among them. With replicas wanted at 2 and reported as "1", the body is
// {"index.number_of_replicas":"2"}. Settings the index has beyond the wanted ones are left alone.
Status Client::ReconcileSettings(const Context& ctx, std::string_view index, const json::Value& settings) {
  auto resp = GetSettings(ctx, index);
  NTA_TRY(resp);
  if (!Ok(resp->status)) {
    LOG_INFO("Reading the settings of index {} failed with status {}: {}", index, resp->status, resp->body);
    return Fail(StatusError(resp->status, resp->body));
  }
  // Stays empty when the answer cannot be read, and then every wanted setting counts as different.
  json::Value current = json::Value::object();
  if (auto parsed = json::Parse(resp->body); parsed && parsed->is_object() && !parsed->empty()) {
    // The answer is keyed by the index's real name, which differs from the requested one if that
    // is an alias, so the first entry is taken instead of looking the name up.
    const json::Value& entry = parsed->begin().value();
    if (entry.is_object() && entry.contains("settings")) current = FlattenSettings(entry["settings"]);
  }
  json::Value wanted = FlattenSettings(settings);
  bool static_differs = false;
  json::Value dynamic = json::Value::object();
  for (const auto& [key, value] : wanted.items()) {
    auto it = current.find(key);
    // Both sides are text by now, so a number and its string form count as equal.
    if (it != current.end() && *it == value) continue;
    if (IsStaticSetting(key)) {
      static_differs = true;
    } else {
      dynamic[key] = value;
    }
  }
  // The closed index takes all the settings in one request, so the collected dynamic ones are not
  // sent separately.
  if (static_differs) {
    LOG_INFO("Index {} has other analysis settings: closing it to apply them", index);
    return UpdateSettingsContext(ctx, index, settings);
  }
  // With nothing to change no write is sent, and repeated calls leave the index untouched.
  if (dynamic.empty()) return {};
  auto put = Perform(ctx, "PUT", Path({index, "_settings"}), json::Encode(dynamic));
  NTA_TRY(put);
  if (!Ok(put->status)) {
    LOG_INFO("Putting settings on index {} failed with status {}: {}", index, put->status, put->body);
    return Fail(StatusError(put->status, put->body));
  }
  return {};
}

// Closes the index, puts the settings and opens it again. While it is closed it cannot serve
// searches or writes. If the close fails, neither of the later steps runs.
Status Client::UpdateSettingsContext(const Context& ctx, std::string_view index, const json::Value& settings) {
  auto closed = Perform(ctx, "POST", Path({index, "_close"}));
  NTA_TRY(closed);
  if (closed->status != 200) return Fail(StatusError(closed->status, closed->body));

  // Holds a failed send of the settings until the open request has gone out; returning at once
  // would leave the index closed.
  std::optional<Error> put_error;
  auto put = Perform(ctx, "PUT", Path({index, "_settings"}), json::Encode(settings));
  if (!put) {
    put_error = put.error();
  } else if (!Ok(put->status)) {
    LOG_INFO("Putting settings on index {} failed with status {}: {}", index, put->status, put->body);
  }

  auto opened = Perform(ctx, "POST", Path({index, "_open"}));
  // The earlier failure is reported ahead of one from opening.
  if (put_error) return Fail(*put_error);
  NTA_TRY(opened);
  if (opened->status != 200) return Fail(StatusError(opened->status, opened->body));
  return {};
}

// The id is part of the URL, so writing the same id again replaces the document. The engine
// answers 201 for a new one and 200 for a replacement.
Status Client::WriteDocumentContext(const Context& ctx, std::string_view index, std::string_view id,
                                    const json::Value& document) {
  auto resp = Perform(ctx, "PUT", Path({index, "_doc", id}), json::Encode(document, {.escape_html = true}));
  NTA_TRY(resp);
  if (Ok(resp->status)) return {};
  LOG_INFO("Writing document {} to index {} failed with status {}: {}", id, index, resp->status, resp->body);
  return Fail(StatusError(resp->status, resp->body));
}

// Has no caller context, so it sets its own deadline in place of one.
Status Client::WriteDocument(std::string_view index, std::string_view id, const json::Value& document) {
  return WriteDocumentContext(Context::Background().WithTimeout(kOwnDeadline), index, id, document);
}

// The destination is written on success alone; after a failure it keeps its old value.
Status Client::GetDocument(const Context& ctx, std::string_view index, std::string_view id,
                           json::Value& destination) {
  // The added deadline bounds the request, while the parsing below follows the caller's own
  // context.
  auto resp = Perform(ctx.WithTimeout(kOwnDeadline), "GET", Path({index, "_doc", id}));
  NTA_TRY(resp);
  if (Ok(resp->status)) {
    auto parsed = ParseAnswer(ctx, resp->body);
    NTA_TRY(parsed);
    // An answer without "_source" sets the destination to null and still succeeds.
    destination = parsed->is_object() && parsed->contains("_source") ? (*parsed)["_source"] : json::Value();
    return {};
  }
  std::string cause = "Failed to load document: " + resp->body;
  LOG_INFO("{}", cause);
  return Fail(error_utils::InvalidStatusCode(resp->status, Error(cause)));
}

Result<http::Response> Client::Search(const Context& ctx, std::string_view index, const json::Value& body) const {
  return SearchEncoded(ctx, index, json::Encode(body));
}

// Takes a body that is already JSON text, which spares callers holding one a second encoding. A
// name that could match several indexes is refused before sending.
Result<http::Response> Client::SearchEncoded(const Context& ctx, std::string_view index, std::string body) const {
  NTA_TRY(ValidateConcreteIndex(index));
  return Perform(ctx, "POST", Path({index, "_search"}), std::move(body));
}

// Each search in a multi-search has its own status. A missing one counts as 200, but 200 together
// with an "error" becomes 500, so {"error":{}} gives 500 while {"status":404,"error":{}} stays
// 404.
int MultiSearchItemStatus(const json::Value& item) {
  if (!item.is_object()) return 200;
  auto st = item.find("status");
  int status = st != item.end() && st->is_number_integer() ? st->get<int>() : 200;
  if (status == 200 && item.contains("error")) status = 500;
  return status;
}

// Puts the engine's answer into the cause, then lets SearchRefusal mark it if the index is
// missing.
Error SearchFailure(int status, std::string_view body) {
  Error cause(fmt::format("Got error message from ES: {}", body));
  // Every caller returns the failure (a GraphQL query answers it, a job's run logs it
  // through its gate): a line here for each would make a client's query rate a log rate.
  LOG_DEBUG("{}", cause.Text());
  return SearchRefusal(status, body, cause);
}

// Sends the searches in batches and hands each answer to the spec under the index of its search.
// Batches run one after another, and a failure stops the rest, though earlier answers have already
// been delivered. A count of 0 sends nothing and succeeds.
Status Client::MultiSearch(const Context& ctx, std::string_view index, const MultiSearchSpec& spec) const {
  NTA_TRY(ValidateConcreteIndex(index));
  const std::string url = base_ + Path({index, "_msearch"});
  for (size_t first = 0; first < spec.count; first += kMultiSearchBatch) {
    // The last batch takes what is left: five searches in batches of two would go out as 2, 2 and
    // 1.
    const size_t n = std::min(spec.count - first, kMultiSearchBatch);
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", "application/x-ndjson");
    for (size_t i = first; i < first + n; ++i) {
      // Each search is a header line and a body line. The header is empty because the index is in
      // the URL. Every line must end with a newline, and the written body must not contain one.
      req.body += "{}\n";
      spec.write(req.body, i);
      req.body += '\n';
    }
    if (!settings_.user.empty() && !settings_.password.empty()) {
      req.basic_user = settings_.user;
      req.basic_password = settings_.password;
    }
    req.path_as_is = true;
    auto res = Send(ctx, req);
    NTA_TRY(res);
    if (res->status != 200) return Fail(SearchFailure(res->status, res->body));
    // An answer that came after its caller went away is not read: reading a large one
    // costs more than the search did here.
    NTA_TRY(ctx.Err());
    // Shared ownership lets a text reader keep the answer beyond this pass of the loop without
    // copying it.
    auto text = std::make_shared<const std::string>(std::move(res->body));
    // True means that the reader has consumed the whole batch; false falls through to parsing the
    // same text as JSON.
    if (spec.read_text && spec.read_text(text, first, n)) continue;
    auto parsed = ParseAnswer(ctx, *text);
    if (!parsed) {
      NTA_TRY(ctx.Err());  // stopped: the caller went away
      return Fail(Error("Failed to decode search answer: " + parsed.error().Text(), parsed.error()));
    }
    auto responses = parsed->is_object() ? parsed->find("responses") : parsed->end();
    // One item short or one too many would pair every later answer with another search.
    if (responses == parsed->end() || !responses->is_array() || responses->size() != n) {
      return Fail(Error("Failed to decode search answer: the multi-search answer does not hold one response per search",
                        error_utils::ErrInvalidDataFormat));
    }
    // Counts over all searches rather than within the batch: the second answer of a batch starting
    // at 2 is reported as 3.
    size_t i = first;
    for (auto& item : *responses) {
      int status = MultiSearchItemStatus(item);
      NTA_TRY(spec.read(i++, status, std::move(item)));
    }
  }
  return {};
}

// Collects the answers in the order of the bodies. A search that failed by itself appears as an
// item with its status, while a failed request fails the whole call and returns no items.
Result<std::vector<Client::MultiSearchItem>> Client::MultiSearch(const Context& ctx, std::string_view index,
                                                                 const std::vector<json::Value>& bodies) const {
  // Sized up front so that the reader can assign by index.
  std::vector<MultiSearchItem> items(bodies.size());
  NTA_TRY(MultiSearch(ctx, index,
                      MultiSearchSpec{.count = bodies.size(),
                                      .write = [&](std::string& out, size_t i) { json::EncodeTo(out, bodies[i]); },
                                      .read = [&](size_t i, int status, json::Value item) -> Status {
                                        items[i] = {status, std::move(item)};
                                        return {};
                                      }}));
  return items;
}

Result<http::Response> Client::Count(const Context& ctx, std::string_view index, const json::Value& body) const {
  NTA_TRY(ValidateConcreteIndex(index));
  return Perform(ctx, "POST", Path({index, "_count"}), json::Encode(body));
}

Result<http::Response> Client::DeleteByQuery(const Context& ctx, std::string_view index,
                                             const json::Value& body) const {
  // The check matters most here: a pattern such as "logs-*" would delete from every index it
  // matches.
  NTA_TRY(ValidateConcreteIndex(index));
  return Perform(ctx, "POST", Path({index, "_delete_by_query"}), json::Encode(body));
}

// Makes documents written so far visible to searches, which otherwise waits for the engine's
// refresh interval.
Result<http::Response> Client::Refresh(const Context& ctx, std::string_view index) const {
  NTA_TRY(ValidateConcreteIndex(index));
  return Perform(ctx, "POST", Path({index, "_refresh"}));
}

Result<http::Response> Client::GetMapping(const Context& ctx, std::string_view index) const {
  NTA_TRY(ValidateConcreteIndex(index));
  return Perform(ctx, "GET", Path({index, "_mapping"}));
}

// ReconcileSettings reads through this call, so an index name refused here also ends the
// reconciling before any write.
Result<http::Response> Client::GetSettings(const Context& ctx, std::string_view index) const {
  NTA_TRY(ValidateConcreteIndex(index));
  return Perform(ctx, "GET", Path({index, "_settings"}));
}

}  // namespace nta::clients::elasticsearch
