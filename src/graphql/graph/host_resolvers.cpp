// Host lists and counts, lost hosts, hosts against a threshold, unpatched hosts and host
// groups. Every list and count leaves out the organization's acknowledged hosts.
#include <map>
#include <sstream>
#include <string_view>
#include <type_traits>

#include "error_utils/error_utils.h"
#include "graphql/graph/analytics.h"
#include "graphql/model/hosts.h"
#include "platform/log/log.h"

namespace nta::graphql::graph {
namespace {

using model::HostQuery;

// Page size of the counting loops. It bounds one request, not the result: CountLoop adds up as
// many pages as there are.
constexpr int64_t kCountPage = 10000;
// Above this many names one terms clause replaces the OR of matches: ES 7 refuses a bool
// query of more than 1024 clauses.
constexpr size_t kMaxAckedClauses = 1000;
// The fact that holds a host's number of pending package updates; a host counts as patched at the
// times it reports zero here.
constexpr std::string_view kPatchTarget = "zr_patch.package_update_count";
// A host that never met the condition carries the Unix epoch, in the local zone.
model::Time NeverMet() { return model::Time::FromUnix(0).Local(); }

// The integer 0 as a query value, kept as its text with the kind beside it. The unpatched
// operations compare kPatchTarget with it.
model::Any Zero() {
  model::Any v;
  v.kind = model::Any::Kind::Int;
  // gcc 12 takes the copy of this one byte into the new, empty string for one of a length
  // past any object's size, overlapping itself (a known false positive of its inlined
  // string assignment).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  v.text = "0";
#pragma GCC diagnostic pop
  return v;
}

// The caller's filter (or an empty one) with the acknowledged hosts excluded; the
// caller's object is not changed.
HostQuery addAckedHosts(const HostFilterRef& filter, const std::vector<std::string>& acked) {
  // With acknowledged a and b and a caller's Not of [x], the result is Not [x, {Or: [a, b]}]: the
  // caller's own exclusions stay and the names are added as one more entry. Without a filter the
  // query starts empty, and without acknowledged hosts nothing is added.
  HostQuery q;
  if (filter) q.filter = *filter;
  if (acked.empty()) return q;
  // Exactly 1000 names still go through the Or below; from 1001 on they travel in `excluded`, and
  // the filter keeps the caller's conditions only.
  if (acked.size() > kMaxAckedClauses) {
    q.excluded = acked;
    return q;
  }
  auto any = std::make_shared<model::HostFilter>();
  any->Or = model::HostFilterList{};
  for (const auto& name : acked) {
    auto one = std::make_shared<model::HostFilter>();
    one->Certname = model::StringFilter{.EqualTo = name, .RegexpMatch = std::nullopt};
    any->Or->push_back(std::move(one));
  }
  // The list is created only if the caller gave none; assigning it always would drop the caller's
  // exclusions.
  if (!q.filter.Not) q.filter.Not = model::HostFilterList{};
  q.filter.Not->push_back(std::move(any));
  return q;
}

// What one operation works on, built by Begin and passed on as const. Helpers that need a
// different query copy it first, so each page of a count starts from the same conditions.
struct Scope {
  std::shared_ptr<clients::elasticsearch::Client> es;
  types::ID org, region;
  HostQuery query;
};

// What every host operation starts with: the search client, the tenant and the
// excluding query.
Result<Scope> Begin(AnalyticsResolver& self, const Resolver& root, const TenantContext& ctx, const HostFilterRef& filter) {
  // A failure to get the search client or to read the acknowledgements ends the operation. Going
  // on without the acknowledgements would let acknowledged hosts back into lists and counts.
  auto es = root.Search();
  NTA_TRY(es);
  auto acked = self.LostHostAcknowledgements(ctx);
  NTA_TRY(acked);
  const auto& [org, region] = ctx.tenant();
  Scope s{*es, org, region, addAckedHosts(filter, *acked)};
  s.query.facts_wanted = ctx.documents_wanted();
  return s;
}

// A host operation over the scope it begins with, timed under `method` from its start.
template <typename Op>
std::invoke_result_t<Op&, const Scope&> HostOperation(AnalyticsResolver& self, const Resolver& root,
                                                      std::string_view method, const TenantContext& ctx,
                                                      const HostFilterRef& filter, Op op) {
  // Begin runs inside the timed call, so reading the acknowledgements is part of the measured
  // time. The scope lives only as long as this call, so `op` must not keep a reference to it. The
  // return type is written out because the early error return and op's result have to share one
  // type.
  return root.Timed(method, {}, [&]() -> std::invoke_result_t<Op&, const Scope&> {
    auto s = Begin(self, root, ctx, filter);
    NTA_TRY(s);
    return op(*s);
  });
}

// Takes the page by value and moves its hosts and cursor out, so callers hand over a page they no
// longer need.
std::shared_ptr<model::HostConnection> Connection(model::HostPage page) {
  auto c = std::make_shared<model::HostConnection>();
  c->hosts = std::move(page.hosts);
  c->after = std::move(page.after);
  return c;
}

// Hosts against a threshold over a prepared scope. Without `load`, neither search loads
// attributes (counts need only the certnames).
Result<model::ThresholdHostResponse> AgainstThreshold(const TenantContext& ctx, const Scope& s,
                                                      const std::optional<model::JSONData>& after, int64_t limit,
                                                      const model::Time& since, const std::string& target,
                                                      const std::optional<model::Any>& value,
                                                      const std::optional<model::Comparison>& comparison,
                                                      const model::IndexType& type, bool load) {
  // Only facts can be held against a threshold; any other index type fails before a search is
  // sent.
  if (!(type == "Facts")) return Fail(error_utils::ErrIndexType);
  HostQuery base = s.query;
  // Only the storage type is overwritten, so other settings of a path filter the caller gave are
  // kept. The change is made on a copy, as CountAgainstThreshold passes the same scope again for
  // every page.
  if (!load) {
    if (!base.filter.PathFilter) base.filter.PathFilter = model::PathFilter{};
    base.filter.PathFilter->Type = model::StorageType("None");
  }
  // First search: the page of hosts to be sorted into the two lists. Its cursor is the one
  // returned.
  auto page = model::LoadHosts(ctx, *s.es, s.org, s.region, base, after, limit);
  NTA_TRY(page);
  // The threshold hosts' attributes are never used.
  HostQuery cond = model::WithThreshold(base, target, value, comparison);
  if (!cond.filter.PathFilter) cond.filter.PathFilter = model::PathFilter{};
  cond.filter.PathFilter->Type = model::StorageType("None");
  // Second search: the hosts that met the condition, over the same cursor and limit. The cut-off
  // passed here is the present moment, not `since`; `since` is applied below, host by host.
  auto met = model::LoadLostHostsFromIndex(ctx, *s.es, s.org, s.region, cond, after, limit, model::Time::Now(), type);
  NTA_TRY(met);
  // Time at which each host last met the condition. Names that are not on the page are simply
  // never looked up.
  std::map<std::string, model::Time> last_met;
  for (const auto& h : met->hosts) last_met[h->certname] = h->latestFactTime;

  model::ThresholdHostResponse out;
  for (auto& h : page->hosts) {
    auto it = last_met.find(h->certname);
    // A host last meeting the condition on 8 January is unmatched for a `since` of 10 January,
    // while one meeting it exactly at `since` is matched. A host missing from the map gets the
    // epoch and so is unmatched for any `since` after 1970. The time is written into the host
    // itself and is part of the answer.
    h->latestPatchTime = it != last_met.end() ? it->second : NeverMet();
    (*h->latestPatchTime < since ? out.unmatchedHosts.hosts : out.matchedHosts.hosts).push_back(h);
  }
  model::SortHosts(out.unmatchedHosts.hosts);
  model::SortHosts(out.matchedHosts.hosts);
  // Both lists are cut from one page and so share its cursor. One of them can be empty while the
  // cursor is set, so a caller must page until the cursor is gone and not until a list is empty.
  out.unmatchedHosts.after = page->after;
  out.matchedHosts.after = page->after;
  return out;
}

// Adds up the counts of the pages until the cursor runs out. A cursor that comes back
// (an engine that does not advance) fails the count rather than paging for ever.
template <typename CountPage>
Result<int64_t> CountLoop(CountPage page) {
  // Pages of 10000, 10000 and 5 hosts with cursors A, B and none give 20005. The first call has no
  // cursor, so at least one page is always read. An error on any page is returned in place of the
  // partial sum.
  int64_t total = 0;
  std::optional<model::JSONData> cursor;
  model::CursorGuard guard("host count");
  do {
    auto r = page(cursor);
    NTA_TRY(r);
    total += r->count;
    cursor = std::move(r->after);
    // The guard is shown each new cursor before it is used; the last page has none to check.
    if (cursor) {
      NTA_TRY(guard.Next(cursor->GetData()));
    }
  } while (cursor);
  return total;
}

// The unmatched hosts of every page for the filter, counted.
Result<int64_t> CountAgainstThreshold(const TenantContext& ctx, const Scope& s, const model::Time& since,
                                      const std::string& target, const std::optional<model::Any>& value,
                                      const std::optional<model::Comparison>& comparison,
                                      const model::IndexType& type) {
  // Attributes are not loaded, as only the size of the unmatched list is used. A page on which
  // every host matched adds 0 but still passes its cursor on, so the loop continues with the next
  // page.
  return CountLoop([&](const std::optional<model::JSONData>& cursor) -> Result<model::HostCountPage> {
    auto r = AgainstThreshold(ctx, s, cursor, kCountPage, since, target, value, comparison, type, false);
    NTA_TRY(r);
    return model::HostCountPage{static_cast<int64_t>(r->unmatchedHosts.hosts.size()),
                                std::move(r->unmatchedHosts.after)};
  });
}

// The canned groups: shown as placeholders until the autogrouping job has run.
const RefList<model::HostGroup>& CannedGroups() {
  // Parsed on the first call and kept for the life of the process; initialization of a local
  // static is thread-safe. The groups are held by pointer, so a caller that changed one would
  // change later canned answers too.
  static const RefList<model::HostGroup> groups = [] {
    static constexpr std::string_view kText =
        "0,apt,vantor_gem,10,dev,ffff,systemd,vantor,home,quillmark,dfsg\n"
        "1,ffff,fe80,dhcp,pf9,id,bytes,opt,1500,yum,device\n"
        "2,yum,el7,x86_64,10,vantor_gem,el7_9,libs,python,nagios,plugins\n"
        "3,agent,ssh,24h,yum,el7,home,el7_9,10,vantor_gem,python\n"
        "4,11,pkg,175,sun,rev,30,2009,library,network,driver\n"
        "5,containerd,io,lib,var,v1,ffff,snapshotter,overlayfs,snapshots,gib\n"
        "6,ffff,fe80,yum,id,el7,link,1500,device,pci,scope6\n";
    RefList<model::HostGroup> out;
    std::istringstream lines{std::string(kText)};
    std::string line;
    // One line is one group: the first line has 11 cells, which makes 10 keywords after the
    // leading number. The newline at the end of the text does not produce an empty extra group.
    // Canned groups have keywords but no hosts.
    while (std::getline(lines, line)) {
      auto g = std::make_shared<model::HostGroup>();
      std::istringstream cells(line);
      std::string cell;
      bool first = true;
      while (std::getline(cells, cell, ',')) {
        if (first) {
          first = false;  // the group number only orders the table
          continue;
        }
        g->keywords.emplace_back(cell);
      }
      out.push_back(std::move(g));
    }
    return out;
  }();
  return groups;
}

}  // namespace

// One page of hosts, 100 unless the caller gives a limit. The returned cursor is passed back as
// `after` to get the next page.
Result<Ref<model::HostConnection>> AnalyticsResolver::Hosts(const TenantContext& ctx, HostFilterRef filter,
                                                            std::optional<model::JSONData> after,
                                                            std::optional<int64_t> limit) {
  return HostOperation(*this, root_, "hosts", ctx, filter, [&](const Scope& s) -> Result<Ref<model::HostConnection>> {
    auto page = model::LoadHosts(ctx, *s.es, s.org, s.region, s.query, after, limit.value_or(100));
    NTA_TRY(page);
    return Connection(std::move(*page));
  });
}

// Counts over all pages with the same excluding query as Hosts.
Result<int64_t> AnalyticsResolver::HostCount(const TenantContext& ctx, HostFilterRef filter) {
  return HostOperation(*this, root_, "host_count", ctx, filter, [&](const Scope& s) -> Result<int64_t> {
    auto total = CountLoop([&](const std::optional<model::JSONData>& cursor) {
      return model::LoadHostCount(ctx, *s.es, s.org, s.region, s.query, cursor, kCountPage);
    });
    NTA_TRY(total);
    return *total;
  });
}

// Like Hosts, but `since` goes to the search as the cut-off, and the facts index is the one
// consulted.
Result<Ref<model::HostConnection>> AnalyticsResolver::LostHosts(const TenantContext& ctx, HostFilterRef filter,
                                                                std::optional<model::JSONData> after,
                                                                std::optional<int64_t> limit, model::Time since) {
  return HostOperation(*this, root_, "lost_hosts", ctx, filter, [&](const Scope& s) -> Result<Ref<model::HostConnection>> {
    auto page = model::LoadLostHostsFromIndex(ctx, *s.es, s.org, s.region, s.query, after, limit.value_or(100),
                                              since, model::IndexType("Facts"));
    NTA_TRY(page);
    return Connection(std::move(*page));
  });
}

// Uses the same index type, query and cut-off as LostHosts; they have to stay the same for the
// count to agree with the list.
Result<int64_t> AnalyticsResolver::LostHostCount(const TenantContext& ctx, HostFilterRef filter, model::Time since) {
  return HostOperation(*this, root_, "lost_host_count", ctx, filter, [&](const Scope& s) -> Result<int64_t> {
    auto total = CountLoop([&](const std::optional<model::JSONData>& cursor) {
      return model::LoadLostHostsCountFromIndex(ctx, *s.es, s.org, s.region, s.query, cursor, kCountPage, since,
                                                model::IndexType("Facts"));
    });
    NTA_TRY(total);
    return *total;
  });
}

// Splits one page of hosts, 500 by default, into those that met the condition at or after `since`
// and those that did not.
Result<Ref<model::ThresholdHostResponse>> AnalyticsResolver::HostsAgainstThreshold(
    const TenantContext& ctx, HostFilterRef filter, std::optional<model::JSONData> after, std::optional<int64_t> limit,
    model::Time since, std::string target, std::optional<model::Any> value,
    std::optional<model::Comparison> comparison, model::IndexType type) {
  return HostOperation(*this, root_, "unpatched_hosts", ctx, filter, [&](const Scope& s) -> Result<Ref<model::ThresholdHostResponse>> {
    // Without a comparison the value has to be equal. UnpatchedHosts passes none and depends on
    // this default. The final `true` loads the attributes of the listed hosts.
    auto r = AgainstThreshold(ctx, s, after, limit.value_or(500), since, target, value,
                              comparison ? comparison : std::optional(model::Comparison("EqualTo")), type, true);
    NTA_TRY(r);
    return std::make_shared<model::ThresholdHostResponse>(std::move(*r));
  });
}

// Counts the unmatched side only, over every page.
Result<int64_t> AnalyticsResolver::HostCountAgainstThreshold(const TenantContext& ctx, HostFilterRef filter,
                                                             model::Time since, std::string target,
                                                             std::optional<model::Any> value,
                                                             std::optional<model::Comparison> comparison,
                                                             model::IndexType type) {
  return HostOperation(*this, root_, "unpatched_hosts", ctx, filter, [&](const Scope& s) -> Result<int64_t> {
    auto total = CountAgainstThreshold(ctx, s, since, target, value, comparison, type);
    NTA_TRY(total);
    return *total;
  });
}

// The hosts whose last report of zero pending updates lies before `since`, or that never made one.
// It is HostsAgainstThreshold with a fixed target and value, and it returns the unmatched list
// with its cursor.
Result<Ref<model::UnpatchedHostResponse>> AnalyticsResolver::UnpatchedHosts(const TenantContext& ctx,
                                                                            HostFilterRef filter,
                                                                            std::optional<model::JSONData> after,
                                                                            std::optional<int64_t> limit,
                                                                            model::Time since) {
  // Not wrapped in HostOperation: the call below already begins a scope and is timed, so wrapping
  // it would read the acknowledgements and record the time twice.
  auto r = HostsAgainstThreshold(ctx, std::move(filter), std::move(after), limit, since, std::string(kPatchTarget),
                                 Zero(), std::nullopt, model::IndexType("Facts"));
  NTA_TRY(r);
  auto out = std::make_shared<model::UnpatchedHostResponse>();
  out->unpatchedHosts = std::move((*r)->unmatchedHosts);
  return out;
}

// The hosts that unpatchedHosts lists over all its pages: none of their fact sets since
// `since` reports zero pending updates.
Result<int64_t> AnalyticsResolver::UnpatchedHostCount(const TenantContext& ctx, HostFilterRef filter, model::Time since) {
  return HostOperation(*this, root_, "unpatched_host_count", ctx, filter, [&](const Scope& s) -> Result<int64_t> {
    // Target, value, comparison and index type have to match what UnpatchedHosts ends up using, or
    // the count and the list would disagree.
    auto total = CountAgainstThreshold(ctx, s, since, std::string(kPatchTarget), Zero(),
                                       model::Comparison("EqualTo"), model::IndexType("Facts"));
    NTA_TRY(total);
    return *total;
  });
}

// Reads the stored result of the autogrouping job for the tenant and turns it into host groups.
// Problems with the store or the text are logged in detail, while the caller gets the general
// fetching error.
Result<RefList<model::HostGroup>> AnalyticsResolver::HostAutogroups(const TenantContext& ctx, HostFilterRef) {
  const auto& [org, region] = ctx.tenant();
  auto kv = root_.KV();
  if (!kv) {
    LOG_ERROR("host groups: {}", kv.error().Text());
    return Fail(error_utils::ErrFetchingData);
  }
  // Read where the autogrouping job writes: the configured store.
  auto text = (*kv)->Get(ctx, org, region, "current-autogroups.json");
  if (!text) {
    LOG_ERROR("host groups: {}", text.error().Text());
    return Fail(error_utils::ErrFetchingData);
  }
  // An empty text means that no result has been stored, and only this case gives the canned
  // groups. A result that was stored but holds no groups gives an empty list further down.
  if (text->empty()) {
    LOG_TRACE(
        "Failed to load last Autogrouping result generation - please run autogrouping, or fix KV store. Defaulting "
        "to canned response.");
    return CannedGroups();
  }
  auto parsed = json::Parse(*text);
  // Logs why the stored text was refused and fails the whole answer; groups read up to that point
  // are not returned.
  auto bad = [&](std::string why) -> Result<RefList<model::HostGroup>> {
    LOG_INFO("{}", why);
    return Fail(error_utils::ErrFetchingData);
  };
  if (!parsed) return bad(parsed.error().Text());
  // Checked before "groups" is looked up, so that a top-level list, for example, is reported as an
  // error and not taken for a result without groups.
  if (!parsed->is_object()) return bad("autogroups: not an object");
  RefList<model::HostGroup> out;
  auto groups = parsed->find("groups");
  if (groups == parsed->end() || groups->is_null()) return out;
  if (!groups->is_object()) return bad("autogroups: \"groups\" is not an object");
  // The key of a group is used only in the error texts; it does not become part of the answer.
  for (const auto& [name, g] : groups->items()) {
    if (!g.is_object()) return bad("autogroups: group " + name + " is not an object");
    auto group = std::make_shared<model::HostGroup>();
    // Passes each text of the list under `key` to `add`. A missing or null list counts as empty
    // and succeeds; something that is not a list, or an element that is not a text, gives false.
    // Elements before the bad one have been added by then, which does no harm because the caller
    // drops the group.
    auto read = [&](const char* key, auto add) -> bool {
      auto it = g.find(key);
      if (it == g.end() || it->is_null()) return true;
      if (!it->is_array()) return false;
      for (const auto& e : *it) {
        if (!e.is_string()) return false;
        add(e.get<std::string>());
      }
      return true;
    };
    // With {"keywords": ["yum"], "certnames": ["node1"]} the group gets one keyword and one host.
    // Such a host carries its certname and nothing else, as no search is made here. The certnames
    // are not read if the keywords are bad.
    bool ok = read("keywords", [&](std::string k) { group->keywords.emplace_back(std::move(k)); }) &&
              read("certnames", [&](std::string c) {
                auto h = std::make_shared<model::Host>();
                h->certname = std::move(c);
                group->hosts.push_back(std::move(h));
              });
    if (!ok) return bad("autogroups: group " + name + " has a list that is not texts");
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace nta::graphql::graph
