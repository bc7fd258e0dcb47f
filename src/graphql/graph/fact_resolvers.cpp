// The path, value, archive and event resolvers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "backends/objectstorage/objectstorage.h"
#include "backends/redis/redis.h"
#include "error_utils/error_utils.h"
#include "graphql/graph/analytics.h"
#include "graphql/metrics/metrics.h"
#include "graphql/model/fact_search.h"
#include "graphql/model/filter.h"
#include "platform/graphql/cost.h"
#include "platform/log/log.h"
#include "platform/task/parallel_for.h"

namespace nta::graphql::graph {

namespace {

// Covers the read of the seen paths in SeenPage, not the filtering and paging after it.
constexpr std::chrono::seconds kSeenPathsDeadline{300};
// Counted for each archived document separately, so a fetch of many documents may take longer in
// total.
constexpr std::chrono::seconds kArchiveReadDeadline{60};
// Used when the caller gives no limit; an explicit limit, zero included, is passed on as it is.
constexpr int64_t kDefaultPathLimit = 20;
constexpr int64_t kDefaultValueLimit = 100;

// Moves each item into a shared record of its own and keeps the order. The list is taken by value,
// so callers move theirs in.
template <typename T>
RefList<T> Refs(std::vector<T> items) {
  RefList<T> out;
  out.reserve(items.size());
  for (auto& i : items) out.push_back(std::make_shared<T>(std::move(i)));
  return out;
}

// The seen paths of one kind ("fact" or "report"), filtered and paged.
Result<model::PathPage> SeenPage(const Resolver& root, const TenantContext& ctx, bool reports,
                                 const std::optional<model::StringFilter>& filter, std::optional<int64_t> offset,
                                 std::optional<int64_t> limit) {
  const auto& [org, region] = ctx.tenant();
  auto redis = root.SeenPaths();
  NTA_TRY(redis);
  Context rctx = ctx.WithTimeout(kSeenPathsDeadline);
  auto paths = reports ? (*redis)->GetAllSeenReportValues(rctx, org, region) : (*redis)->GetAllSeenFacts(rctx, org, region);
  NTA_TRY(paths);
  // The store calls take neither filter nor limit: the region's whole set is read first and
  // narrowed here, so a small limit does not make the read smaller. A null filter pointer stands
  // for an absent filter.
  return model::FilterPaths(filter ? &*filter : nullptr, std::move(*paths), offset, limit.value_or(kDefaultPathLimit));
}

// The region's tracked fact or report paths.
Result<std::vector<std::string>> TrackedPaths(const Resolver& root, const TenantContext& ctx, bool reports) {
  const auto& [org, region] = ctx.tenant();
  auto cfg = root.Config().LoadRegionConfig(ctx, org, region);
  if (!cfg) {
    return Fail(Error("failed to load region config for fact filter loading: " + cfg.error().Text(), cfg.error()));
  }
  auto raw = reports ? (*cfg)->ReportFilters().Raw() : (*cfg)->FactFilters().Raw();
  // A region without a configured list counts as tracking no paths, not as a failure.
  return raw.value_or(std::vector<std::string>{});
}

// Tells "nothing is archived there" from a failed read. fetchArchivedData answers a report of the
// first kind without facts and fails on the second.
bool IsMissingObject(const Error& err) {
  return Is(err, error_utils::ErrObjectNotFound) || Is(err, error_utils::ErrBucketNotFound);
}

}  // namespace

// Takes the same way through SeenPage as Paths does for facts, under the same timing name; what
// differs is the record the page is put into.
Result<Ref<model::FactPathConnection>> AnalyticsResolver::FactPaths(const TenantContext& ctx,
                                                                    std::optional<model::StringFilter> filter,
                                                                    std::optional<int64_t> offset,
                                                                    std::optional<int64_t> limit) {
  return root_.Timed("fact_paths", {}, [&]() -> Result<Ref<model::FactPathConnection>> {
    auto page = SeenPage(root_, ctx, false, filter, offset, limit);
    NTA_TRY(page);
    auto out = std::make_shared<model::FactPathConnection>();
    out->factPaths = std::move(page->paths);
    out->pageInfo = page->pageInfo;
    return out;
  });
}

Result<Ref<model::PathConnection>> AnalyticsResolver::Paths(const TenantContext& ctx, std::optional<model::StringFilter> filter,
                                                            std::optional<int64_t> offset, std::optional<int64_t> limit,
                                                            std::optional<model::IndexType> type) {
  model::IndexType t = type.value_or(model::IndexType("Facts"));
  // Checked before Timed is entered, so a refused type is not timed. Past this line the type is
  // one of the two, and reports alone tells them apart.
  if (t != "Facts" && t != "Reports") return Fail(error_utils::ErrIndexType);
  bool reports = t == "Reports";
  return root_.Timed(reports ? "report_paths" : "fact_paths", {}, [&]() -> Result<Ref<model::PathConnection>> {
    auto page = SeenPage(root_, ctx, reports, filter, offset, limit);
    NTA_TRY(page);
    auto out = std::make_shared<model::PathConnection>();
    out->paths = std::move(page->paths);
    out->pageInfo = page->pageInfo;
    return out;
  });
}

Result<RefList<model::Fact>> AnalyticsResolver::ActiveFacts(const TenantContext& ctx) {
  return root_.Timed("active_facts", {}, [&]() -> Result<RefList<model::Fact>> {
    // The configured paths come first, and without them the search backend is not asked for. They
    // are all passed on; no default limit cuts the list.
    auto paths = TrackedPaths(root_, ctx, false);
    NTA_TRY(paths);
    auto search = root_.Search();
    NTA_TRY(search);
    const auto& [org, region] = ctx.tenant();
    auto facts = model::LoadFacts(ctx, **search, org, region, *paths);
    NTA_TRY(facts);
    return Refs(std::move(*facts));
  });
}

Result<RefList<model::Path>> AnalyticsResolver::ActivePaths(const TenantContext& ctx, std::optional<model::StringFilter> filter,
                                                            std::optional<model::IndexType> type) {
  model::IndexType t = type.value_or(model::IndexType("Facts"));
  return root_.Timed("active_" + t.String(), {}, [&]() -> Result<RefList<model::Path>> {
    // For a type other than Facts or Reports the list stays empty and no config is loaded; the
    // steps below then run on zero paths.
    std::vector<std::string> tracked;
    if (t == "Facts" || t == "Reports") {
      auto paths = TrackedPaths(root_, ctx, t == "Reports");
      NTA_TRY(paths);
      tracked = std::move(*paths);
    }
    // Taken before the list is moved into the call below. Using the full count as the limit keeps
    // all matching paths on one page: 35 tracked paths give a limit of 35, where SeenPage would
    // fall back to 20.
    auto limit = static_cast<int64_t>(tracked.size());
    auto page = model::FilterPaths(filter ? &*filter : nullptr, std::move(tracked), std::nullopt, limit);
    NTA_TRY(page);
    auto search = root_.Search();
    NTA_TRY(search);
    const auto& [org, region] = ctx.tenant();
    auto typed = model::LoadPaths(ctx, **search, org, region, page->paths);
    NTA_TRY(typed);
    return Refs(std::move(*typed));
  });
}

Result<RefList<model::UniqueFactList>> AnalyticsResolver::UniqueAttributeValues(const TenantContext& ctx,
                                                                                HostFilterRef filter,
                                                                                std::vector<std::string> factPaths,
                                                                                std::optional<int64_t> limit) {
  // An absent path list arrives as an empty one: nothing to search.
  if (factPaths.empty()) return RefList<model::UniqueFactList>{};
  return root_.Timed("unique_attribute_values", {}, [&]() -> Result<RefList<model::UniqueFactList>> {
    auto search = root_.Search();
    NTA_TRY(search);
    const auto& [org, region] = ctx.tenant();
    // One call serves all the paths. It can fail as a whole, or hold a failure for a single path,
    // so the result is checked here and again for each entry in the loop.
    auto answers = model::LoadValuesMany(ctx, **search, org, region, filter.get(), limit.value_or(kDefaultValueLimit),
                                         factPaths);
    NTA_TRY(answers);
    RefList<model::UniqueFactList> out;
    out.reserve(factPaths.size());
    for (size_t i = 0; i < factPaths.size(); ++i) {
      // Answers are matched to paths by index. A single failed path fails the whole field, and the
      // lists built before it are dropped. A path listed twice gets two lists.
      auto& values = (*answers)[i];
      NTA_TRY(values);
      auto list = std::make_shared<model::UniqueFactList>();
      list->path = factPaths[i];
      for (auto& v : *values) list->values.emplace_back(std::move(v));
      out.push_back(std::move(list));
    }
    return out;
  });
}

// Differs from FetchArchivedReports in the document type alone, but that type decides what an
// unreadable archive entry leads to: facts fall back to the indexed copy, reports do not.
Result<RefList<model::Host>> AnalyticsResolver::FetchArchivedFacts(const TenantContext& ctx, std::vector<std::string> certnames,
                                                                   std::optional<int64_t> count,
                                                                   std::optional<model::Time> startingFrom) {
  return fetchArchivedData(ctx, certnames, count, startingFrom, types::kDocTypeFact);
}

Result<RefList<model::Host>> AnalyticsResolver::FetchArchivedReports(const TenantContext& ctx,
                                                                     std::vector<std::string> certnames,
                                                                     std::optional<int64_t> count,
                                                                     std::optional<model::Time> startingFrom) {
  return fetchArchivedData(ctx, certnames, count, startingFrom, types::kDocTypeReport);
}

// Works in stages: number the distinct names, search the times of their fact sets, read one
// archived document per set in parallel, fill in indexed copies for facts that could not be read,
// build the hosts per name, then lay them out in the order the names were listed. The stages share
// indexes: names, filters, found and of_name go by distinct name, items by document.
Result<RefList<model::Host>> AnalyticsResolver::fetchArchivedData(const TenantContext& ctx,
                                                                  const std::vector<std::string>& certnames,
                                                                  std::optional<int64_t> count,
                                                                  std::optional<model::Time> startingFrom,
                                                                  std::string_view doc_type) {
  // An empty list is refused, unlike in UniqueAttributeValues, where it gives an empty answer.
  if (certnames.empty()) return Fail(error_utils::InvalidStatusCode(406));
  // An absent count asks for one set per name. Zero passes the check below; a negative count is
  // refused.
  int64_t n = count.value_or(1);
  if (n < 0) return Fail(std::string("count must not be negative"));
  return root_.Timed("fetch-archive-" + std::string(doc_type), {}, [&]() -> Result<RefList<model::Host>> {
    // Taken once, so that all names are searched against the same cutoff even when it defaults to
    // the present.
    model::Time start = startingFrom.value_or(model::Time::Now());
    auto search = root_.Search();
    NTA_TRY(search);
    auto archive = root_.Archive();
    NTA_TRY(archive);
    const types::ID& org = ctx.tenant().org;
    const types::ID& region = ctx.tenant().region;

    // A name listed again is searched and read once; its hosts are answered again at
    // each place it is listed.
    std::vector<const std::string*> names;
    // Maps each listed position to its distinct name: a, b, a gives names a, b and name_of 0, 1,
    // 0. names holds pointers into certnames, which must stay unchanged until the answer is built.
    std::vector<size_t> name_of(certnames.size());
    {
      std::unordered_map<std::string_view, size_t> seen;
      for (size_t i = 0; i < certnames.size(); ++i) {
        // For a repeated name emplace leaves the entry alone and returns it, so it->second is the
        // number given at the first listing.
        auto [it, fresh] = seen.emplace(certnames[i], names.size());
        if (fresh) names.push_back(&certnames[i]);
        name_of[i] = it->second;
      }
    }
    // Built in the order of names, so that (*found)[u] below is the search result of names[u].
    std::vector<model::HostFilter> filters;
    filters.reserve(names.size());
    for (const std::string* c : names) {
      model::HostFilter f;
      f.Certname = model::StringFilter{.EqualTo = *c, .RegexpMatch = std::nullopt};
      f.Timestamp = model::TimeFilter{};
      f.Timestamp->LessThan = start;
      filters.push_back(std::move(f));
    }
    // The times and ids alone: the indexed copy of a set is fetched only where its archived
    // one cannot be read.
    auto found = model::LoadFactTimesMany(ctx, **search, org, region, filters, n, false);
    NTA_TRY(found);

    // One archive read per fact document, in answer order.
    struct Item {
      const std::string* certname;
      // Points into found, which is neither resized nor released while items is in use. The
      // indexed copy is later stored through this pointer.
      model::RecentFactSet* set;
      // Two levels: an empty optional means not read yet, while a Result holding an error means
      // the read was tried and failed. Each item must have a Result before the hosts are built.
      std::optional<Result<json::Value>> read;
    };
    std::vector<Item> items;
    // Name u owns the items from first_item[u] up to, but not including, first_item[u + 1]. Names
    // with 2, 0 and 1 sets give 0, 2, 2, 3; the extra entry closes the last range.
    std::vector<size_t> first_item(names.size() + 1, 0);
    for (size_t u = 0; u < names.size(); ++u) {
      auto& sets = (*found)[u];
      first_item[u] = items.size();
      // A failed search adds no items here. Its error is returned a few lines below, before any
      // archive read is charged or started.
      if (sets)
        for (auto& s : *sets) items.push_back(Item{names[u], &s, std::nullopt});
    }
    first_item[names.size()] = items.size();
    // The first failed search in the order the names were listed fails the whole fetch.
    for (size_t i = 0; i < certnames.size(); ++i) NTA_TRY((*found)[name_of[i]]);
    const bool reports = doc_type == types::kDocTypeReport;
    // A fact set nobody reads is not fetched: a failed read would only have put the
    // indexed copy in its place. (A report's read decides whether the fetch fails.)
    const bool read = reports || ctx.documents_wanted();
    // Charged for all the documents at once and ahead of the reads, so a refused charge returns
    // before the archive is touched.
    if (read) NTA_TRY(ChargeArchiveReads(ctx, static_cast<int64_t>(items.size())));

    // Side by side, a few at a time: each read may take up to its deadline, so they
    // overlap; every read has finished before the answer is assembled.
    const types::DocType type(doc_type);
    // Each task writes the read of its own item and items does not grow meanwhile, so no lock is
    // needed. With a count of zero no task runs.
    task::ParallelFor(root_.Tasks(), read ? items.size() : 0, kArchiveReadsInFlight, [&](size_t i) {
      // Made inside the task, so the time a document waits for its turn does not count against its
      // deadline.
      Context rctx = ctx.WithTimeout(kArchiveReadDeadline);
      // An error is kept in the item and not returned from here; what it means depends on the
      // document type and is settled after all reads are done.
      items[i].read = (*archive)->GetDocument(rctx, org, region, items[i].set->time, *items[i].certname, type);
    });
    // Unread items get a JSON null as a successful read, because the host loop dereferences read
    // for each item.
    if (!read)
      for (auto& item : items) item.read = json::Value();
    // Done before the hosts are built so that one search call can fetch all the missing copies
    // together.
    if (!reports) {
      // The indexed copies in place of the archived sets that could not be read.
      std::vector<size_t> missed;
      // Runs parallel to missed: if items 1 and 3 failed, missed is 1, 3 and the second source
      // returned belongs to item 3.
      std::vector<std::string> ids;
      for (size_t k = 0; k < items.size(); ++k)
        if (!*items[k].read) {
          missed.push_back(k);
          ids.push_back(items[k].set->id);
        }
      if (!ids.empty()) {
        // There is no further fallback: if this call or a single source in it fails, the whole
        // fetch fails.
        auto sources = model::LoadIndexedSources(ctx, **search, org, region, ids);
        NTA_TRY(sources);
        for (size_t j = 0; j < missed.size(); ++j) {
          NTA_TRY((*sources)[j]);
          // Stored in the set and not in read, which keeps its error: the host loop picks its
          // branch by that error and logs it.
          items[missed[j]].set->facts = std::move(*(*sources)[j]);
        }
      }
    }

    // The hosts of each name once; a name listed again shares them.
    std::vector<RefList<model::Host>> of_name(names.size());
    std::optional<Error> failure;
    // The break below leaves just the inner loop; the test of failure in this condition ends the
    // outer one, so the first error is the one kept.
    for (size_t u = 0; u < names.size() && !failure; ++u) {
      for (size_t k = first_item[u]; k < first_item[u + 1]; ++k) {
        Item& item = items[k];
        auto host = std::make_shared<model::Host>();
        host->certname = *item.certname;
        host->latestFactTime = item.set->time;
        Result<json::Value>& read = *item.read;
        if (read) {
          // Each document belongs to exactly one item, so its JSON can be moved into the host.
          // Names listed again share the finished host later.
          host->facts = model::JSONData(std::move(*read));
        } else if (!reports) {
          // The indexed source is a filtered copy of the same fact set.
          LOG_INFO("Failed to load archived {} of {} at {}, answering the indexed document: {}", doc_type,
                   *item.certname, item.set->time.FormatMillis(), read.error().Text());
          host->facts = model::JSONData(std::move(item.set->facts));
        } else if (IsMissingObject(read.error())) {
          // No report of that time: the fact set is no stand-in for it.
          LOG_INFO("No archived report of {} at {}: {}", *item.certname, item.set->time.FormatMillis(),
                   read.error().Text());
        } else {
          failure = read.error();
          break;
        }
        of_name[u].push_back(std::move(host));
      }
    }
    // Names are numbered in the order they are first listed, so the first failing one in
    // that order is the one the names read one by one would have failed on.
    if (failure) return Fail(*failure);

    RefList<model::Host> hosts;
    hosts.reserve(items.size());
    // With hosts h1, h2 for a and h3 for b, the list a, b, a gives h1, h2, h3, h1, h2. The
    // repeated entries are the same shared records, not copies; the reserve above counts each
    // document once, so the list may grow past it.
    for (size_t i = 0; i < certnames.size(); ++i)
      for (const auto& h : of_name[name_of[i]]) hosts.push_back(h);
    return hosts;
  });
}

// GetEvents already returns shared records, so the list is moved out as it is, without Refs. The
// filter goes on as a plain pointer, and a failed search fails the field.
Result<RefList<model::Event>> AnalyticsResolver::Events(const TenantContext& ctx, EventFilterRef filter) {
  return root_.Timed("fetch-events", {}, [&]() -> Result<RefList<model::Event>> {
    auto search = root_.Search();
    NTA_TRY(search);
    const auto& [org, region] = ctx.tenant();
    auto events = model::GetEvents(ctx, **search, org, region, filter.get());
    NTA_TRY(events);
    return std::move(*events);
  });
}

}  // namespace nta::graphql::graph
