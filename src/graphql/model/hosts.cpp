#include "graphql/model/hosts.h"

#include <algorithm>

#include "error_utils/error_utils.h"
#include "graphql/model/filter.h"
#include "platform/graphql/cost.h"
#include "platform/log/log.h"

namespace nta::graphql::model {
namespace {

namespace es = clients::elasticsearch;

const StorageType* StorageOf(const HostFilter& f) {
  if (f.PathFilter && f.PathFilter->Type) return &*f.PathFilter->Type;
  return nullptr;
}
bool StorageIs(const HostFilter& f, std::string_view t) {
  const StorageType* s = StorageOf(f);
  return s ? s->String() == t : t == "Index";
}

// A cursor is the flat object of the composite's sources ({"certname": ...}), the only one
// handed out or answered. Any other is refused before it is copied: a nested one would be
// copied (and encoded, and compared) a call per level on the pool thread's small stack.
bool FlatCursor(const json::Value& v) {
  if (!v.is_object()) return false;
  for (const auto& member : v) {
    if (member.is_structured()) return false;
  }
  return true;
}

// The cursor's object, or the start ({"certname": ""}); anything but a flat object is refused.
Result<JSONNode> StartAfter(const std::optional<JSONData>& after) {
  if (!after || after->GetData().is_null()) return JSONNode{{"certname", ""}};
  if (!FlatCursor(after->GetData())) return Fail(error_utils::ErrInvalidDataFormat);
  return after->GetData();
}

// A refusal of the search engine: its status as the HTTPError, the body in the error log
// (a missing index is the tenant that never uploaded: not worth a line).
Error Refused(const http::Response& res) {
  if (res.status != 404) LOG_ERROR("{}", http::QuoteBody(res.body));
  return es::SearchRefusal(res.status, res.body);
}

// One search of the paging loop: the page's buckets as hosts, and the answer's after key.
struct Page {
  std::vector<std::shared_ptr<Host>> hosts;
  JSONNode after_key;
};

// A producer time of a bucket: absent (no value in the bucket) stays the zero time; a
// value that is not an RFC 3339 text is a broken answer.
Status ReadBucketTime(const json::Value& bucket, const char* name, Time& out) {
  auto agg = bucket.find(name);
  if (agg == bucket.end() || agg->is_null()) return {};
  if (!agg->is_object()) return Fail(error_utils::ErrInvalidDataFormat);
  auto text = agg->find("value_as_string");
  if (text == agg->end() || text->is_null()) return {};
  if (!text->is_string()) return Fail(error_utils::ErrInvalidDataFormat);
  auto t = Time::Parse(text->get<std::string>());
  if (!t) return Fail(Error(error_utils::ErrInvalidDataFormat.Text() + ": " + t.error().Text(),
                            error_utils::ErrInvalidDataFormat));
  out = *t;
  return {};
}

Result<Page> SearchPage(const Context& ctx, const es::Client& client, const std::string& index,
                        const JSONNode& body) {
  NTA_TRY(ChargeSearches(ctx, 1));
  auto res = client.Search(ctx, index, body);
  NTA_TRY(res);
  if (res->status != 200) return Fail(Refused(*res));
  auto parsed = es::ParseAnswer(ctx, res->body);
  NTA_TRY(parsed);
  // A composite search always answers its aggregation with a list of buckets; anything
  // else is not an answer to this question.
  const json::Value* certnames = nullptr;
  if (parsed->is_object())
    if (auto aggs = parsed->find("aggregations"); aggs != parsed->end() && aggs->is_object())
      if (auto c = aggs->find("certnames"); c != aggs->end() && c->is_object()) certnames = &*c;
  if (!certnames) return Fail(error_utils::ErrInvalidDataFormat);
  auto buckets = certnames->find("buckets");
  if (buckets != certnames->end() && !buckets->is_array()) return Fail(error_utils::ErrInvalidDataFormat);
  auto after = certnames->find("after_key");
  if (after != certnames->end() && !after->is_null() && !FlatCursor(*after))
    return Fail(error_utils::ErrInvalidDataFormat);
  Page page;
  if (after != certnames->end() && after->is_object()) page.after_key = *after;
  if (buckets == certnames->end()) return page;
  page.hosts.reserve(buckets->size());
  for (const auto& b : *buckets) {
    if (!b.is_object()) return Fail(error_utils::ErrInvalidDataFormat);
    auto key = b.find("key");
    if (key == b.end() || !key->is_object()) return Fail(error_utils::ErrInvalidDataFormat);
    auto it = key->find("certname");
    if (it == key->end() || !it->is_string()) return Fail(error_utils::ErrInvalidDataFormat);
    auto h = std::make_shared<Host>();
    h->certname = it->get<std::string>();
    NTA_TRY(ReadBucketTime(b, "max_producer_timestamp", h->latestFactTime));
    NTA_TRY(ReadBucketTime(b, "min_producer_timestamp", h->firstFactTime));
    page.hosts.push_back(std::move(h));
  }
  return page;
}

std::optional<JSONData> CursorOf(const JSONNode& after_key) {
  if (!after_key.is_object() || after_key.empty()) return std::nullopt;
  return JSONData(after_key);
}

// The body that loads one host's newest fact set; without `facts`, the search that finds
// it and nothing of it (its failures and its hits are what the search is still run for).
JSONNode AttributeBody(const HostFilter& f, const Host& h, bool facts) {
  HostFilter one;
  one.Certname = StringFilter{.EqualTo = h.certname, .RegexpMatch = std::nullopt};
  TimeFilter at;
  at.GreaterThanOrEqualTo = h.latestFactTime;
  at.LessThanOrEqualTo = h.latestFactTime;
  one.Timestamp = at;
  JSONNode body{{"query", ToElasticSearchQuery(&one)}, {"size", 1}};
  auto paths = getRequestPaths(f);
  if (!paths.empty()) {
    body["_source"] = false;
    body["fields"] = paths;
  } else {
    body["_source"] = facts;
  }
  return body;
}

// Loads the attributes of the hosts, one multi-search per batch.
Status LoadAttributes(const Context& ctx, const es::Client& client, const std::string& index, const HostQuery& q,
                      std::vector<std::shared_ptr<Host>>& hosts, size_t from) {
  const HostFilter& f = q.filter;
  const bool with_paths = f.PathFilter && !f.PathFilter->Paths.empty();
  for (size_t start = from; start < hosts.size(); start += kAttributeBatch) {
    size_t end = std::min(hosts.size(), start + kAttributeBatch);
    std::vector<JSONNode> bodies;
    bodies.reserve(end - start);
    for (size_t i = start; i < end; ++i) bodies.push_back(AttributeBody(f, *hosts[i], q.facts_wanted));
    NTA_TRY(ChargeSearches(ctx, static_cast<int64_t>(bodies.size())));
    auto items = client.MultiSearch(ctx, index, bodies);
    NTA_TRY(items);
    for (size_t i = start; i < end; ++i) {
      auto& item = (*items)[i - start];
      if (item.status != 200) {
        std::string text = json::Encode(item.body);
        LOG_INFO("{}", text);
        return Fail(error_utils::InvalidStatusCode(item.status, Error(text)));
      }
      LoadFactsResponse answer = ReadLoadFactsResponse(std::move(item.body));
      if (answer.hits.size() != 1) {
        LOG_INFO(
            "Internal data integrity error - querying for a single host failed, even though the host exists. "
            "Proceeded without facts.");
        continue;
      }
      auto& hit = answer.hits.front();
      if (with_paths) {
        auto facts = restructureFactPaths(hit.fields);
        NTA_TRY(facts);
        hosts[i]->facts = JSONData(std::move(*facts));
      } else {
        auto v = hit.source.find("values");
        hosts[i]->facts = JSONData(v == hit.source.end() ? json::Value() : std::move(*v));
      }
    }
  }
  return {};
}

// The paging loop shared by lists and counts; `page_done` takes each page's hosts.
template <typename OnPage>
Result<std::optional<JSONData>> Paginate(const Context& ctx, const es::Client& client, const std::string& index,
                                         const HostQuery& q, const std::optional<JSONData>& after, int64_t limit,
                                         const Time& since, OnPage on_page) {
  auto start = StartAfter(after);
  NTA_TRY(start);
  JSONNode current = std::move(*start);
  JSONNode last_key;
  CursorGuard guard("host search on " + index);
  for (;;) {
    NTA_TRY(guard.Next(current));
    JSONNode body = buildHostElasticSearchQuery(q, current, limit, since);
    auto page = SearchPage(ctx, client, index, body);
    NTA_TRY(page);
    last_key = page->after_key;
    auto collected = on_page(std::move(page->hosts));
    NTA_TRY(collected);
    if (limit != -1 && *collected >= limit) break;
    // No after key: the data has ended. An after key met before (the one just sent
    // included) fails at the top of the loop.
    if (!last_key.is_object() || last_key.empty()) break;
    current = last_key;
  }
  return CursorOf(last_key);
}

}  // namespace

Status CursorGuard::Next(const json::Value& cursor) {
  // Only the cursor is judged here; the callers end paging on a page without one.
  if (guard_.More(1, json::Encode(cursor))) return {};
  return Fail(error_utils::ErrInvalidDataFormat);
}

JSONNode HostQueryBody(const HostQuery& q) {
  JSONNode query = ToElasticSearchQuery(&q.filter);
  if (q.excluded.empty()) return query;
  // One terms clause on the keyword-analysed field: no clause count limit, no length cut.
  JSONNode exclusion{{"terms", {{"certname", q.excluded}}}};
  JSONNode out{{"bool", {{"must_not", JSONNode::array({exclusion})}}}};
  if (query.is_object() && !query.empty()) out["bool"]["must"] = JSONNode::array({std::move(query)});
  return out;
}

JSONNode buildHostElasticSearchQuery(const HostQuery& q, const JSONNode& after, int64_t limit, const Time& since) {
  const int64_t n = limit == -1 ? 100 : limit;
  const int64_t since_ms = Time::FromUnix(since.Unix()).UnixMilli();  // whole seconds, saturated
  JSONNode composite{
      {"size", n},
      {"after", after},
      {"sources", JSONNode::array({JSONNode{{"certname", {{"terms", {{"field", "certname.keyword"}, {"missing_bucket", false}}}}}}})},
  };
  JSONNode subaggs{
      {"max_producer_timestamp", {{"max", {{"field", "producer_timestamp"}}}}},
      {"min_producer_timestamp", {{"min", {{"field", "producer_timestamp"}}}}},
      {"having.ot",
       {{"bucket_selector",
         {{"buckets_path", {{"opt", "max_producer_timestamp"}}},
          {"script", {{"source", "params.opt < params.since"}, {"params", {{"since", since_ms}}}}},
          {"gap_policy", "skip"}}}}},
  };
  // The hits are never read: none are fetched, sorted or kept open in a scroll.
  return JSONNode{
      {"query", HostQueryBody(q)},
      {"_source", false},
      {"size", 0},
      {"aggs", {{"certnames", {{"composite", std::move(composite)}, {"aggregations", std::move(subaggs)}}}}},
  };
}

Result<HostPage> loadHostsMissingSince(const Context& ctx, const es::Client& client, const std::string& index,
                                       const HostQuery& q, const std::optional<JSONData>& after, int64_t limit,
                                       const Time& since) {
  // An archive-backed list is not served here; an empty page would pass for "no hosts".
  if (StorageIs(q.filter, "Archive")) return Fail(std::string(kArchiveNotSupported));
  const bool load = StorageIs(q.filter, "Index");
  HostPage out;
  auto cursor = Paginate(ctx, client, index, q, after, limit, since,
                         [&](std::vector<std::shared_ptr<Host>> hosts) -> Result<int64_t> {
                           size_t from = out.hosts.size();
                           for (auto& h : hosts) out.hosts.push_back(std::move(h));
                           // Per page, so that "all hosts" never holds every body at once.
                           if (load) {
                             NTA_TRY(LoadAttributes(ctx, client, index, q, out.hosts, from));
                           }
                           return static_cast<int64_t>(out.hosts.size());
                         });
  NTA_TRY(cursor);
  SortHosts(out.hosts);
  out.after = std::move(*cursor);
  return out;
}

Result<HostCountPage> loadHostsCountSince(const Context& ctx, const es::Client& client, const std::string& index,
                                          const HostQuery& q, const std::optional<JSONData>& after, int64_t limit,
                                          const Time& since) {
  HostCountPage out;
  auto cursor = Paginate(ctx, client, index, q, after, limit, since,
                         [&](std::vector<std::shared_ptr<Host>> hosts) -> Result<int64_t> {
                           out.count += static_cast<int64_t>(hosts.size());
                           return out.count;
                         });
  NTA_TRY(cursor);
  out.after = std::move(*cursor);
  return out;
}

Result<HostPage> LoadHosts(const Context& ctx, const es::Client& client, const types::ID& org,
                           const types::ID& region, const HostQuery& q, const std::optional<JSONData>& after,
                           int64_t limit) {
  auto index = getIndex(org, region, "Facts");
  NTA_TRY(index);
  return loadHostsMissingSince(ctx, client, *index, q, after, limit, Time::Now());
}

Result<HostPage> LoadLostHostsFromIndex(const Context& ctx, const es::Client& client, const types::ID& org,
                                        const types::ID& region, const HostQuery& q,
                                        const std::optional<JSONData>& after, int64_t limit, const Time& since,
                                        const IndexType& type) {
  if (!(type == "Facts")) return Fail(error_utils::ErrIndexType);
  auto index = types::GetNamespacedKey(org, region, "fact");
  NTA_TRY(index);
  return loadHostsMissingSince(ctx, client, *index, q, after, limit, since);
}

Result<HostCountPage> LoadHostCount(const Context& ctx, const es::Client& client, const types::ID& org,
                                    const types::ID& region, const HostQuery& q,
                                    const std::optional<JSONData>& after, int64_t limit) {
  auto index = getIndex(org, region, "Facts");
  NTA_TRY(index);
  return loadHostsCountSince(ctx, client, *index, q, after, limit, Time::Now());
}

Result<HostCountPage> LoadLostHostsCountFromIndex(const Context& ctx, const es::Client& client,
                                                  const types::ID& org, const types::ID& region, const HostQuery& q,
                                                  const std::optional<JSONData>& after, int64_t limit,
                                                  const Time& since, const IndexType& type) {
  if (!(type == "Facts")) return Fail(error_utils::ErrIndexType);
  auto index = types::GetNamespacedKey(org, region, "fact");
  NTA_TRY(index);
  return loadHostsCountSince(ctx, client, *index, q, after, limit, since);
}

HostQuery WithThreshold(const HostQuery& q, const std::string& target, const std::optional<Any>& value,
                        const std::optional<Comparison>& comparison) {
  HostQuery out = q;
  auto facts = [&](auto set) {
    auto f = std::make_shared<HostFilter>();
    JSONFilter j;
    j.Name = target;
    set(j);
    f->Facts = std::move(j);
    return f;
  };
  std::shared_ptr<HostFilter> cond;
  std::string cmp = comparison ? comparison->String() : "EqualTo";
  if (cmp == "LessThan") {
    cond = facts([&](JSONFilter& j) { j.LessThan = value; });
  } else if (cmp == "GreaterThan") {
    cond = facts([&](JSONFilter& j) { j.GreaterThan = value; });
  } else if (cmp == "NotEqualTo") {
    cond = std::make_shared<HostFilter>();
    cond->Not = HostFilterList{facts([&](JSONFilter& j) { j.EqualTo = value; })};
  } else {
    cond = facts([&](JSONFilter& j) { j.EqualTo = value; });
  }
  if (!out.filter.And) out.filter.And = HostFilterList{};
  out.filter.And->push_back(std::move(cond));
  return out;
}

std::vector<std::string> getRequestPaths(const HostFilter& f) {
  std::vector<std::string> out;
  if (!f.PathFilter) return out;
  for (const auto& p : f.PathFilter->Paths) {
    if (!p) continue;
    std::string path = "values." + p->Name;
    if (!(p->Type == "Number")) path += ".keyword";
    out.push_back(std::move(path));
  }
  return out;
}

Result<json::Value> restructureFactPaths(const json::Value& fields) {
  json::Value root = json::Value::object();
  if (!fields.is_object()) return root;
  // The map's keys come in byte order, so a path and one extending it always conflict.
  for (const auto& [name, values] : fields.items()) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
      size_t dot = name.find('.', pos);
      parts.push_back(name.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    if (parts.size() < 2) continue;  // no component below the "values" prefix
    json::Value* node = &root;
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
      auto it = node->find(parts[i]);
      if (it == node->end()) {
        node = &((*node)[parts[i]] = json::Value::object());
      } else if (it->is_object()) {
        node = &*it;
      } else {
        return Fail(
            "Corrupt fact values found - Elasticsearch data is corrupt. Please destroy and re-sync indexed data.");
      }
    }
    (*node)[parts.back()] = values.is_array() && !values.empty() ? json::Copy(values.front()) : json::Value();
  }
  return root;
}

void SortHosts(std::vector<std::shared_ptr<Host>>& hosts) {
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const auto& a, const auto& b) { return a->latestFactTime < b->latestFactTime; });
}

}  // namespace nta::graphql::model
