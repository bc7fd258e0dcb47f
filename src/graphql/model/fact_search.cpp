/*
 * Builds the Elasticsearch query bodies for events, fact times, documents by id and distinct fact
 * values, sends them through a SearchClient and turns the answers into typed results. A search
 * resolves its index first, is charged to the request's cost next, and is sent only if both
 * succeed. Single answers pass through ReadSearchAnswer, which turns a bad status or unreadable
 * body into an error. Batches carry a Result per search inside an outer Result, so one failed
 * search does not discard its neighbours. Distinct values are first read straight from the answer
 * text with a cursor, and through a parsed JSON tree when the text is not in the expected plain
 * form.
 */
#include "graphql/model/fact_search.h"

#include <algorithm>

#include "error_utils/error_utils.h"
#include "graphql/model/answer_text.h"
#include "graphql/model/filter.h"
#include "platform/graphql/cost.h"
#include "platform/log/log.h"

namespace nta::graphql::model {

namespace {

using error_utils::ErrInvalidDataFormat;

Result<std::string> FactIndex(const types::ID& org, const types::ID& region) {
  return types::GetNamespacedKey(org, region, "fact");
}

// "fields" of a hit: field name -> list of values.
const json::Value* FieldValues(const SearchHit& hit, std::string_view name) {
  // A hit without an object here yields a null pointer, which ReadFactTimes treats like a missing
  // field. A pointer that is returned refers into the hit, so it must not outlive it.
  if (!hit.fields.is_object()) return nullptr;
  auto it = hit.fields.find(std::string(name));
  return it == hit.fields.end() ? nullptr : &*it;
}

// The bucket keys of a terms answer. A terms search always answers its aggregation
// with a list of buckets, each keyed by a text (the keyword sub-field); anything else is
// not an answer to this question.
Result<std::vector<std::string>> ReadValueKeys(const json::Value& answer) {
  // Stays null unless every level down to the list has the right kind, so one check after the
  // descent covers each way the shape can be wrong. An empty list is a valid answer and gives no
  // keys.
  const json::Value* buckets = nullptr;
  if (answer.is_object())
    if (auto aggs = answer.find("aggregations"); aggs != answer.end() && aggs->is_object())
      if (auto langs = aggs->find("langs"); langs != aggs->end() && langs->is_object())
        if (auto b = langs->find("buckets"); b != langs->end() && b->is_array()) buckets = &*b;
  if (!buckets) return Fail(ErrInvalidDataFormat);
  std::vector<std::string> out;
  out.reserve(buckets->size());
  for (const auto& b : *buckets) {
    // The lookup runs only on objects; the next line tests the kind again before it touches the
    // iterator. A single bad bucket fails the whole answer rather than being skipped, so callers
    // never get a partial list of values.
    auto key = b.is_object() ? b.find("key") : b.end();
    if (!b.is_object() || key == b.end() || !key->is_string()) return Fail(ErrInvalidDataFormat);
    out.push_back(key->get<std::string>());
  }
  return out;
}

}  // namespace

namespace {

// Shared by both ReadSearchAnswer overloads. With a context, parsing goes through ParseAnswer and
// can report that the request was stopped; a null `ctx` means a plain parse limited to
// kMaxAnswerDepth.
Result<json::Value> DecodeSearchAnswer(int status, std::string_view body, const Context* ctx) {
  if (status == 200) {
    auto parsed = ctx ? clients::elasticsearch::ParseAnswer(*ctx, body)
                      : json::Parse(body, clients::elasticsearch::kMaxAnswerDepth);
    if (!parsed) {
      // Checked before the decode error is built, so a cancelled or expired request reports the
      // context's error instead of a misleading complaint about the answer's text.
      if (ctx) NTA_TRY(ctx->Err());  // stopped: the caller went away
      return Fail(Error("Failed to decode search answer: " + parsed.error().Text(), parsed.error()));
    }
    return std::move(*parsed);
  }
  // Any status other than 200 ends here without the body being parsed, so the body may be in any
  // format. Its text goes into both the log line and the cause of the returned error.
  Error cause("Got error message from ES: " + std::string(body));
  LOG_INFO("{}", cause.Text());
  return Fail(error_utils::InvalidStatusCode(status, cause));
}

}  // namespace

Result<json::Value> ReadSearchAnswer(int status, std::string_view body) {
  return DecodeSearchAnswer(status, body, nullptr);
}

// A failed transport is passed on unchanged; status and body are looked at only once there is a
// response.
Result<json::Value> ReadSearchAnswer(const Context& ctx, const Result<http::Response>& answer) {
  NTA_TRY(answer);
  return DecodeSearchAnswer(answer->status, answer->body, &ctx);
}

namespace {

// The bucket keys of every item of a plain 200 multi-search answer of terms searches,
// appended to `out`; false (and `out` unchanged) for any other text.
bool ReadMultiSearchTermsText(std::string_view body, size_t count,
                              std::vector<Result<std::vector<std::string>>>& out) {
  // Items are gathered here and moved to `out` only after the whole text was accepted. A text
  // refused at its third item thus leaves nothing behind from the first two.
  std::vector<std::vector<std::string>> items;
  std::vector<std::string_view> keys;
  bool ok = ReadMultiSearchItems(body, count, [&](Cursor& c, size_t i) {
    // If reading starts over at item 0, the keys gathered from the earlier pass are dropped, so
    // only the last pass counts.
    if (i == 0) items.clear();
    if (!ReadTermsKeys(c, true, keys)) return false;
    // `keys` holds views and is reused for the next item, so the texts are copied into strings of
    // their own here.
    items.emplace_back(keys.begin(), keys.end());
    return true;
  });
  if (!ok) return false;
  for (auto& i : items) out.emplace_back(std::move(i));
  return true;
}

}  // namespace

// Runs one search per body in a single request and answers them in the order of `bodies`. The
// outer Result fails when the charge or the request as a whole fails; an inner one fails when only
// that search did. The cost is charged here, one per body, so callers must not charge it again.
Result<std::vector<Result<json::Value>>> MultiSearch(const Context& ctx, const SearchClient& client,
                                                     std::string_view index, const std::vector<JSONNode>& bodies) {
  NTA_TRY(ChargeSearches(ctx, static_cast<int64_t>(bodies.size())));
  // Sized up front because the read callback assigns by index instead of appending.
  std::vector<Result<json::Value>> out(bodies.size());
  NTA_TRY(client.MultiSearch(
      ctx, index,
      {.count = bodies.size(),
       .write = [&](std::string& o, size_t i) { json::EncodeTo(o, bodies[i]); },
       .read = [&](size_t i, int status, json::Value item) -> Status {
         if (status == 200) {
           out[i] = std::move(item);
         } else {
           out[i] = std::unexpected(clients::elasticsearch::SearchFailure(status, json::Encode(item)));
         }
         // Success even for a failed item: the failure is already stored in its slot, and
         // returning it here would report it as an error of the reading itself.
         return {};
       }}));
  return out;
}

// ---- events ----

Result<std::vector<std::shared_ptr<Event>>> GetEvents(const Context& ctx, const SearchClient& client,
                                                      const types::ID& org, const types::ID& region,
                                                      const EventFilter* filter) {
  auto index = getIndex(org, region, "Events");
  NTA_TRY(index);
  JSONNode query = ToElasticSearchQuery(filter);
  JSONNode body = {{"_source", true}, {"size", kEventsPageSize}};
  // Without conditions the "query" member is left out instead of being sent empty.
  if (!query.empty()) body["query"] = std::move(query);
  NTA_TRY(ChargeSearches(ctx, 1));
  auto answer = ReadSearchAnswer(ctx, client.Search(ctx, *index, body));
  NTA_TRY(answer);
  std::vector<std::shared_ptr<Event>> events;
  for (auto& hit : ReadSearchResponse(*answer).hits) {
    const json::Value& src = hit.source;
    // A source that is no object gives src.end(), which the next check refuses. The later lookups
    // in `src` rely on this: past that check it is known to be an object.
    auto certname = src.is_object() ? src.find("certname") : src.end();
    if (certname == src.end() || !certname->is_string())
      return Fail(Error("Failed to load certname: " + ErrInvalidDataFormat.Text(), ErrInvalidDataFormat));
    auto ts = src.find("producer_timestamp");
    if (ts == src.end() || !ts->is_string())
      return Fail(Error("Failed to load producer timestamp: " + ErrInvalidDataFormat.Text(), ErrInvalidDataFormat));
    auto when = Time::Parse(ts->get<std::string>());
    // One event with an unreadable time fails the whole page, as a missing certname or time does.
    if (!when) return Fail(Error("Failed to load producer timestamp: " + when.error().Text(), when.error()));
    auto ev = std::make_shared<Event>();
    ev->name = certname->get<std::string>();
    ev->timestamp = *when;
    auto values = src.find("values");
    // "values" is the one optional member: an event without it gets a default JSON value and is
    // still returned.
    ev->values = JSONData(values == src.end() ? json::Value() : json::Copy(*values));
    events.push_back(std::move(ev));
  }
  return events;
}

// ---- fact times ----

JSONNode FactTimesBody(const HostFilter& filter, int64_t count, bool sources) {
  // The time is requested through "fields", apart from "_source", so ReadFactTimes finds it even
  // when `sources` is false and no document is returned. Sorting is newest first, so a `count` of
  // 1 gives the latest matching fact set.
  return JSONNode{{"query", ToElasticSearchQuery(&filter)},
                  {"_source", sources},
                  {"size", count},
                  {"sort", {{"producer_timestamp", {{"order", "desc"}}}}},
                  {"fields", json::Value::array({"producer_timestamp"})}};
}

// Elasticsearch returns each entry of "fields" as a list, even for a single value, so the first
// element is taken. An empty list, a non-text value or an unparsable time all give nullopt.
std::optional<Time> loadTimestamp(const json::Value& values) {
  if (!values.is_array() || values.empty()) return std::nullopt;
  const json::Value& first = values.front();
  if (!first.is_string()) return std::nullopt;
  auto t = Time::Parse(first.get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

Result<std::vector<RecentFactSet>> ReadFactTimes(const json::Value& answer) {
  std::vector<RecentFactSet> out;
  for (auto& hit : ReadSearchResponse(answer).hits) {
    const json::Value* values = FieldValues(hit, "producer_timestamp");
    std::optional<Time> when = values ? loadTimestamp(*values) : std::nullopt;
    // A hit without a usable time makes the whole answer invalid; skipping it would silently
    // shorten the list.
    if (!when) return Fail(ErrInvalidDataFormat);
    // `when` is already a value of its own, so moving parts out of the hit no longer affects it.
    out.push_back(RecentFactSet{*when, std::move(hit.source), std::move(hit.id)});
  }
  return out;
}

Result<std::vector<RecentFactSet>> LoadFactTimes(const Context& ctx, const SearchClient& client,
                                                 const types::ID& org, const types::ID& region,
                                                 const HostFilter& filter, int64_t count, bool sources) {
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  NTA_TRY(ChargeSearches(ctx, 1));
  auto answer = ReadSearchAnswer(ctx, client.Search(ctx, *index, FactTimesBody(filter, count, sources)));
  NTA_TRY(answer);
  return ReadFactTimes(*answer);
}

Result<std::vector<Result<std::vector<RecentFactSet>>>> LoadFactTimesMany(const Context& ctx,
                                                                          const SearchClient& client,
                                                                          const types::ID& org,
                                                                          const types::ID& region,
                                                                          const std::vector<HostFilter>& filters,
                                                                          int64_t count, bool sources) {
  // One index serves all filters, so failing to resolve it fails the call before any search is
  // charged.
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  std::vector<JSONNode> bodies;
  bodies.reserve(filters.size());
  for (const auto& f : filters) bodies.push_back(FactTimesBody(f, count, sources));
  auto answers = MultiSearch(ctx, client, *index, bodies);
  NTA_TRY(answers);
  std::vector<Result<std::vector<RecentFactSet>>> out;
  out.reserve(answers->size());
  for (auto& a : *answers) {
    // Entry i of the result belongs to filter i, so a failed search keeps its place as an error
    // instead of being dropped.
    if (!a) {
      out.emplace_back(std::unexpected(a.error()));
    } else {
      out.push_back(ReadFactTimes(*a));
    }
  }
  return out;
}

Result<std::vector<Result<json::Value>>> LoadIndexedSources(const Context& ctx, const SearchClient& client,
                                                           const types::ID& org, const types::ID& region,
                                                           const std::vector<std::string>& ids) {
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  // Each id gets its own search of size 1, so the answers line up with `ids` by position and a
  // repeated id is simply answered twice.
  std::vector<JSONNode> bodies;
  bodies.reserve(ids.size());
  for (const auto& id : ids)
    bodies.push_back(JSONNode{{"query", {{"ids", {{"values", json::Value::array({id})}}}}}, {"_source", true}, {"size", 1}});
  auto answers = MultiSearch(ctx, client, *index, bodies);
  NTA_TRY(answers);
  std::vector<Result<json::Value>> out;
  out.reserve(answers->size());
  for (auto& a : *answers) {
    if (!a) {
      out.emplace_back(std::unexpected(a.error()));
      continue;
    }
    auto hits = ReadLoadFactsResponse(std::move(*a)).hits;
    // An id that matches no document gives an empty object, not an error; errors are kept for
    // searches that failed.
    out.emplace_back(hits.empty() ? json::Value::object() : std::move(hits.front().source));
  }
  return out;
}

// ---- mapping ----

model::Type TypeOfMapping(std::string_view t) {
  static constexpr std::string_view kNumbers[] = {"byte",  "short",      "integer",      "long",          "float",
                                                  "double", "half_float", "scaled_float", "unsigned_long", "unsigned_float"};
  for (auto n : kNumbers)
    if (t == n) return model::Type("Number");
  if (t == "text" || t == "keyword") return model::Type("String");
  if (t == "boolean") return model::Type("Boolean");
  // Covers mapping types outside the lists above, such as "date". This differs from
  // "DoesNotExist", which TypeInMapping returns when the path leads to no typed field.
  return model::Type("Unknown");
}

// Walks the mapping one dotted segment at a time. For the path "os.family" the text is
// "values.os.family": `pos` goes 0, 7, 10 and the segments are "values", "os" and "family", with a
// step into "properties" after each of the first two. A segment missing on the way ends the walk
// with "DoesNotExist".
model::Type TypeInMapping(const json::Value& properties, std::string_view path) {
  const model::Type missing("DoesNotExist");
  std::string doc_path = "values." + std::string(path);
  const json::Value* props = &properties;
  size_t pos = 0;
  while (true) {
    size_t dot = doc_path.find('.', pos);
    std::string segment = doc_path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!props->is_object()) return missing;
    auto it = props->find(segment);
    if (it == props->end() || !it->is_object()) return missing;
    if (dot == std::string::npos) {
      auto type = it->find("type");
      // The last segment must carry a "type" text. A path that stops at an inner object having
      // only "properties", such as "os" when just "os.family" is mapped, therefore counts as not
      // existing.
      if (type == it->end() || !type->is_string()) return missing;
      return TypeOfMapping(type->get<std::string>());
    }
    auto next = it->find("properties");
    if (next == it->end() || !next->is_object()) return missing;
    // Moves a pointer into the caller's tree; no level of the mapping is copied.
    props = &*next;
    pos = dot + 1;
  }
}

Result<std::vector<Path>> LoadPaths(const Context& ctx, const SearchClient& client, const types::ID& org,
                                    const types::ID& region, const std::vector<std::string>& paths) {
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  auto answer = ReadSearchAnswer(ctx, client.GetMapping(ctx, *index));
  NTA_TRY(answer);
  // Starts as an empty object, so if the answer does not name this index, each path is reported as
  // "DoesNotExist" and the call still succeeds.
  json::Value properties = json::Value::object();
  for (auto& [name, mapping] : ReadMappingAnswer(*answer)) {
    if (name == *index) properties = std::move(mapping.mappings.properties);
  }
  std::vector<Path> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(Path{p, TypeInMapping(properties, p)});
  return out;
}

Result<std::vector<Fact>> LoadFacts(const Context& ctx, const SearchClient& client, const types::ID& org,
                                    const types::ID& region, const std::vector<std::string>& paths) {
  auto loaded = LoadPaths(ctx, client, org, region, paths);
  NTA_TRY(loaded);
  std::vector<Fact> out;
  out.reserve(loaded->size());
  for (auto& p : *loaded) out.push_back(Fact{std::move(p.name), std::move(p.type)});
  return out;
}

// ---- distinct values ----

JSONNode ValuesBody(const HostFilter* filter, int64_t limit, std::string_view path) {
  // No hits are wanted, only the "langs" aggregation, whose name the readers of the answer look
  // for. For the path "os.family" the field is "values.os.family.keyword", and `limit` caps the
  // number of distinct values returned.
  JSONNode body = {{"_source", false},
                   {"size", 0},
                   {"aggs", {{"langs", {{"terms", {{"field", "values." + std::string(path) + ".keyword"},
                                                   {"size", limit}}}}}}}};
  JSONNode query = ToElasticSearchQuery(filter);
  if (!query.empty()) body["query"] = std::move(query);
  return body;
}

Result<std::vector<std::string>> LoadValues(const Context& ctx, const SearchClient& client, const types::ID& org,
                                            const types::ID& region, const HostFilter* filter, int64_t limit,
                                            std::string_view path) {
  auto index = getIndex(org, region, "Facts");
  NTA_TRY(index);
  NTA_TRY(ChargeSearches(ctx, 1));
  auto resp = client.Search(ctx, *index, ValuesBody(filter, limit, path));
  // Tries the cursor on a 200 answer first, which avoids building a tree. Being refused there is
  // not an error: `resp` is left intact and is read again below.
  if (resp && resp->status == 200) {
    Cursor c(resp->body);
    std::vector<std::string_view> keys;
    // AtEnd is part of the condition because text after the answer would make it invalid JSON,
    // which must fail in the parser and not be answered. The keys are views, so they are copied
    // before `resp` goes away.
    if (ReadTermsKeys(c, false, keys) && c.AtEnd()) return std::vector<std::string>(keys.begin(), keys.end());
  }
  auto answer = ReadSearchAnswer(ctx, resp);
  NTA_TRY(answer);
  return ReadValueKeys(*answer);
}

Result<std::vector<Result<std::vector<std::string>>>> LoadValuesMany(const Context& ctx, const SearchClient& client,
                                                                     const types::ID& org, const types::ID& region,
                                                                     const HostFilter* filter, int64_t limit,
                                                                     const std::vector<std::string>& paths) {
  auto index = getIndex(org, region, "Facts");
  NTA_TRY(index);
  // The bodies differ in the field alone: encoded once (with an empty path) and each
  // path's field written in its place, the same text byte for byte as encoding ValuesBody.
  // The field occurs once unless a text of the filter holds it too: then each body is
  // encoded whole.
  const std::string text = paths.empty() ? std::string() : json::Encode(ValuesBody(filter, limit, ""));
  // The quotation marks belong to the marker, so it matches only a complete JSON string and not a
  // longer text that merely contains these characters.
  const std::string marker = json::Quote("values..keyword");
  const size_t at = text.find(marker);
  // True only for exactly one occurrence: the second search starts just past the first match and
  // must find nothing. With no paths the text is empty and this is false.
  const bool spliced = at != std::string::npos && text.find(marker, at + 1) == std::string::npos;
  auto write = [&](std::string& out, size_t i) {
    if (!spliced) {
      json::EncodeTo(out, ValuesBody(filter, limit, paths[i]));
      return;
    }
    // Writes the part before the marker, the quoted field of this path, then the part after the
    // marker. QuoteTo escapes the path, so one holding a quotation mark, such as p"1, still gives
    // valid JSON.
    out.append(text, 0, at);
    json::QuoteTo(out, "values." + paths[i] + ".keyword");
    out.append(text, at + marker.size());
  };
  NTA_TRY(ChargeSearches(ctx, static_cast<int64_t>(paths.size())));
  std::vector<Result<std::vector<std::string>>> out;
  out.reserve(paths.size());
  NTA_TRY(client.MultiSearch(
      ctx, *index,
      {.count = paths.size(),
       .write = write,
       .read_text = [&](const std::shared_ptr<const std::string>& answer, size_t, size_t n) {
         // A false return leaves `out` empty, so `read` can append from the start without
         // repeating an item.
         return ReadMultiSearchTermsText(*answer, n, out);
       },
       .read = [&](size_t, int status, json::Value item) -> Status {
         if (status == 200) {
           // The item's index is ignored and results are appended, so the order of `paths` is kept
           // only if items are handed over in that order. An item of the wrong shape becomes an
           // error in its own entry.
           out.push_back(ReadValueKeys(item));
         } else {
           out.emplace_back(std::unexpected(clients::elasticsearch::SearchFailure(status, json::Encode(item))));
         }
         return {};
       }}));
  return out;
}

}  // namespace nta::graphql::model
