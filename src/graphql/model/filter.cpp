#include "graphql/model/filter.h"

#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "error_utils/error_utils.h"

namespace nta::graphql::model {

namespace {

bool Set(const std::optional<Time>& t) { return t && !t->IsZero(); }

JSONNode Bool(std::string_view occur, JSONNode list) {
  JSONNode inner = JSONNode::object();
  inner[occur] = std::move(list);
  JSONNode out = JSONNode::object();
  out["bool"] = std::move(inner);
  return out;
}

JSONNode One(std::string_view key, JSONNode body) {
  JSONNode out = JSONNode::object();
  out[key] = std::move(body);
  return out;
}

JSONNode FieldBody(std::string_view field, JSONNode body) { return One(field, std::move(body)); }

template <typename F>
void AppendOwn(JSONNode& list, const F& f) {
  for (auto& c : f) list.push_back(std::move(c));
}

// `extra`, when given, is the query of one more AND entry after the filter's own.
// A filter's query holds those of the filters in its lists: the filters whose queries are
// still being built wait in a list with what they have so far, not on the call stack, as
// a filter nests as deep as its decoder allowed.
template <typename Filter>
JSONNode WholeQuery(const Filter* f, const JSONNode* extra = nullptr) {
  static const Filter kEmpty{};
  if (!f) {
    if (!extra) return JSONNode::object();
    f = &kEmpty;
  }
  struct Open {
    const Filter* f;
    const JSONNode* extra;
    JSONNode own, parts, items;
    int list = 0;       // And, Or, Not, then done
    size_t next = 0;    // in that list
    bool open = false;  // whether `items` holds that list's entries so far
  };
  std::vector<Open> open;
  auto start = [&](const Filter* filter, const JSONNode* last) {
    Open o{filter, last, ownElasticSearchQuery(*filter), JSONNode::array()};
    o.parts.push_back(o.own);
    open.push_back(std::move(o));
  };
  start(f, extra);
  for (;;) {
    Open& o = open.back();
    if (o.list == 3) {
      JSONNode done = Bool("must", std::move(o.parts));
      open.pop_back();
      if (open.empty()) return done;
      open.back().items.push_back(std::move(done));
      continue;
    }
    const auto& list = o.list == 0 ? o.f->And : o.list == 1 ? o.f->Or : o.f->Not;
    const JSONNode* last = o.list == 0 ? o.extra : nullptr;
    if (!o.open) {
      if (!list && !last) {
        ++o.list;
        continue;
      }
      o.items = JSONNode::array();
      if (o.list == 0) o.items.push_back(o.own);
      o.open = true;
      o.next = 0;
    }
    if (list && o.next < list->size()) {
      const auto& e = (*list)[o.next++];
      if (e) start(e.get(), nullptr);  // a null element adds nothing; o is not used after it
      continue;
    }
    if (last) o.items.push_back(*last);
    o.parts.push_back(Bool(o.list == 0 ? "must" : o.list == 1 ? "should" : "must_not", std::move(o.items)));
    o.open = false;
    ++o.list;
  }
}

}  // namespace

std::vector<JSONNode> ESFilter(const StringFilter& f, std::string_view field) {
  std::vector<JSONNode> out;
  if (f.EqualTo) out.push_back(One("match", FieldBody(field, {{"query", *f.EqualTo}})));
  if (f.RegexpMatch) out.push_back(One("regexp", FieldBody(field, *f.RegexpMatch)));
  return out;
}

std::vector<JSONNode> ESFilter(const TimeFilter& f) {
  std::vector<JSONNode> out;
  auto range = [](JSONNode bounds) { return One("range", FieldBody("producer_timestamp", std::move(bounds))); };
  JSONNode bounds = JSONNode::object();
  if (Set(f.GreaterThan)) bounds["gt"] = FormatBodyTime(*f.GreaterThan);
  if (Set(f.GreaterThanOrEqualTo)) bounds["gte"] = FormatBodyTime(*f.GreaterThanOrEqualTo);
  if (Set(f.LessThan)) bounds["lt"] = FormatBodyTime(*f.LessThan);
  if (Set(f.LessThanOrEqualTo)) bounds["lte"] = FormatBodyTime(*f.LessThanOrEqualTo);
  if (!bounds.empty()) out.push_back(range(std::move(bounds)));
  // A range query has no exact bound: an instant is the range from it to itself.
  if (Set(f.EqualTo)) {
    std::string t = FormatBodyTime(*f.EqualTo);
    out.push_back(range({{"gte", t}, {"lte", t}}));
  }
  return out;
}

std::vector<JSONNode> ESFilter(const JSONFilter& f, std::string_view prefix) {
  std::vector<JSONNode> out;
  std::string field = std::string(prefix) + "." + f.Name;
  if (f.EqualTo) {
    if (f.EqualTo->kind == Value::Kind::String || f.EqualTo->kind == Value::Kind::Enum) {
      out.push_back(One("match", FieldBody(field, {{"query", f.EqualTo->text}})));
    } else {
      out.push_back(One("term", FieldBody(field, {{"value", AnyToJSON(*f.EqualTo)}})));
    }
  }
  if (f.IsNotNull && *f.IsNotNull) out.push_back(One("exists", {{"field", field}}));
  if (f.RegexpMatch) out.push_back(One("regexp", FieldBody(field, *f.RegexpMatch)));
  JSONNode bounds = JSONNode::object();
  if (f.GreaterThan) bounds["gt"] = AnyToJSON(*f.GreaterThan);
  if (f.GreaterThanOrEqualTo) bounds["gte"] = AnyToJSON(*f.GreaterThanOrEqualTo);
  if (f.LessThan) bounds["lt"] = AnyToJSON(*f.LessThan);
  if (f.LessThanOrEqualTo) bounds["lte"] = AnyToJSON(*f.LessThanOrEqualTo);
  if (!bounds.empty()) out.push_back(One("range", FieldBody(field, std::move(bounds))));
  return out;
}

JSONNode ownElasticSearchQuery(const HostFilter& f) {
  JSONNode list = JSONNode::array();
  if (f.Certname) AppendOwn(list, ESFilter(*f.Certname, "certname"));
  if (f.Facts) AppendOwn(list, ESFilter(*f.Facts, "values"));
  if (f.Timestamp) AppendOwn(list, ESFilter(*f.Timestamp));
  return Bool("must", std::move(list));
}

JSONNode ownElasticSearchQuery(const EventFilter& f) {
  JSONNode list = JSONNode::array();
  if (f.Name) AppendOwn(list, ESFilter(*f.Name, "certname"));
  if (f.Values) AppendOwn(list, ESFilter(*f.Values, "values"));
  if (f.Timestamp) AppendOwn(list, ESFilter(*f.Timestamp));
  return Bool("must", std::move(list));
}

JSONNode ToElasticSearchQuery(const HostFilter* f) { return WholeQuery(f); }
JSONNode ToElasticSearchQuery(const EventFilter* f) { return WholeQuery(f); }
JSONNode ToElasticSearchQuery(const HostFilter* f, const JSONNode& extra) { return WholeQuery(f, &extra); }

// ---- time window ----

namespace {

struct Window {
  std::optional<Time> start, end;
};

void MergeStart(std::optional<Time>& into, const std::optional<Time>& candidate) {
  if (!candidate) return;
  if (!into || *candidate < *into) into = candidate;
}
void MergeEnd(std::optional<Time>& into, const std::optional<Time>& candidate) {
  if (!candidate) return;
  if (!into || *candidate > *into) into = candidate;
}

// The window of a filter merges those of the filters in its lists (a NOT's exchanged),
// then its own timestamp's bounds take their place: the filters still open wait in a
// list, not on the call stack.
Window WindowOf(const HostFilter* f) {
  if (!f) return {};
  struct Open {
    const HostFilter* f;
    Window w;
    int list = 0;  // And, Or, Not, then done
    size_t next = 0;
  };
  std::vector<Open> open{{f}};
  for (;;) {
    Open& o = open.back();
    if (o.list < 3) {
      const auto& list = o.list == 0 ? o.f->And : o.list == 1 ? o.f->Or : o.f->Not;
      if (list && o.next < list->size()) {
        const auto& e = (*list)[o.next++];
        if (e) open.push_back({e.get()});  // o is not used after it
        continue;
      }
      ++o.list;
      o.next = 0;
      continue;
    }
    Window w = o.w;
    if (o.f->Timestamp) {
      const TimeFilter& t = *o.f->Timestamp;
      if (Set(t.GreaterThan)) {
        w.start = t.GreaterThan;
      } else if (Set(t.GreaterThanOrEqualTo)) {
        w.start = t.GreaterThanOrEqualTo;
      }
      if (Set(t.LessThan)) {
        w.end = t.LessThan;
      } else if (Set(t.LessThanOrEqualTo)) {
        w.end = t.LessThanOrEqualTo;
      }
    }
    open.pop_back();
    if (open.empty()) return w;
    Open& parent = open.back();
    // The entry came from the list the parent is at.
    if (parent.list == 2) std::swap(w.start, w.end);
    MergeStart(parent.w.start, w.start);
    MergeEnd(parent.w.end, w.end);
  }
}

}  // namespace

Result<std::pair<Time, Time>> GetWindow(const HostFilter* f) {
  Window w = WindowOf(f);
  if (!w.start) return Fail("Missing required field: filter -> greater than");
  return std::make_pair(*w.start, w.end ? *w.end : Time::Now());
}

Result<std::chrono::nanoseconds> GetDuration(const HostFilter* f) {
  auto w = GetWindow(f);
  NTA_TRY(w);
  auto d = w->second.Sub(w->first);
  return d < d.zero() ? -d : d;
}

HostFilter* SetDefaults(HostFilter* f) {
  if (!f) return f;
  if (!f->PathFilter) f->PathFilter.emplace();
  if (!f->PathFilter->Index) f->PathFilter->Index = IndexType("Facts");
  if (!f->PathFilter->Type) f->PathFilter->Type = StorageType("Index");
  return f;
}

Result<std::string> getIndex(const types::ID& org, const types::ID& region, std::string_view index_type) {
  if (index_type == "Facts") return types::GetNamespacedKey(org, region, "fact");
  if (index_type == "Events") return types::GetNamespacedKey(org, region, "events");
  return std::unexpected(error_utils::ErrIndexType);
}

// ---- paths ----

namespace {

// Patterns compiled lately, and those refused: a pattern that many root fields of a
// request (or many requests) give is compiled once, and one over the size limit is
// refused without compiling it again. The compiled form depends on the text alone, so
// tenants may share it. Each entry is compiled once, outside the lock; while it compiles,
// others that ask for it wait on that entry alone.
struct PatternEntry {
  std::once_flag once;
  std::shared_ptr<const RE2> re;
  std::string error;
};
constexpr size_t kKeptPatterns = 32;
struct PatternCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<PatternEntry>> entries;
  std::deque<std::string> order;  // oldest first
};

PatternCache& Patterns() {
  static PatternCache* cache = new PatternCache;  // never destroyed: used until exit
  return *cache;
}

}  // namespace

Result<std::shared_ptr<const RE2>> CompiledPathPattern(const std::string& pattern) {
  PatternCache& cache = Patterns();
  std::shared_ptr<PatternEntry> entry;
  {
    std::lock_guard lock(cache.mu);
    auto& slot = cache.entries[pattern];
    if (!slot) {
      slot = std::make_shared<PatternEntry>();
      cache.order.push_back(pattern);
      if (cache.order.size() > kKeptPatterns) {
        cache.entries.erase(cache.order.front());
        cache.order.pop_front();
      }
    }
    entry = slot;
  }
  std::call_once(entry->once, [&] {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(kMaxRegexpProgramMemory);
    auto re = std::make_shared<const RE2>(pattern, opts);
    if (re->ok()) {
      entry->re = std::move(re);
    } else {
      entry->error = re->error();
    }
  });
  if (!entry->re) return Fail(entry->error);
  return entry->re;
}

Result<PathPage> FilterPaths(const StringFilter* f, std::vector<std::string> paths, std::optional<int64_t> offset,
                             int64_t limit) {
  std::vector<std::string> passing;
  if (!f) {
    passing = std::move(paths);
  } else {
    std::shared_ptr<const RE2> re;
    if (f->RegexpMatch) {
      auto compiled = CompiledPathPattern(*f->RegexpMatch);
      NTA_TRY(compiled);
      re = std::move(*compiled);
    }
    for (auto& p : paths)
      if ((f->EqualTo && p == *f->EqualTo) || (re && RE2::PartialMatch(p, *re))) passing.push_back(std::move(p));
  }
  PathPage page;
  if (passing.empty()) return page;
  std::vector<std::string>* items = &passing;
  sl adapter{items};
  Sort(adapter);
  if (f && f->RegexpMatch) {
    auto it = std::find(passing.begin(), passing.end(), *f->RegexpMatch);
    if (it != passing.end()) std::rotate(passing.begin(), it, it + 1);
  }
  int64_t o = offset.value_or(0);
  if (limit < 1) return Fail("limit must be at least 1");
  if (o < 0) return Fail("offset must not be negative");
  int64_t n = static_cast<int64_t>(passing.size());
  int64_t l = limit;
  PageInfo& pi = page.pageInfo;
  pi.totalElements = n;
  pi.totalPages = n / l + (n % l ? 1 : 0);
  // o + l may overflow for a huge limit; o < n - l says the same.
  if (o < n - l) {
    pi.currentPage = o / l + 1;
    pi.nextOffset = o + l;
  } else {
    pi.currentPage = pi.totalPages;
    pi.nextOffset = n;
  }
  pi.prevOffset = o < n ? o : n - 1;
  page.paths.assign(std::make_move_iterator(passing.begin() + pi.prevOffset),
                    std::make_move_iterator(passing.begin() + pi.nextOffset));
  return page;
}

}  // namespace nta::graphql::model
