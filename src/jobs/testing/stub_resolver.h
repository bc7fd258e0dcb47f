// An analytics query resolver over fixed data, for the job tests and benchmarks: hosts
// (paged by an integer cursor), archived facts per certname, time series per window.
// Header-only: included by tests and benchmarks alone.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "graphql/graph/resolver.h"
#include "requestvalues/requestvalues.h"

namespace nta::jobs::testing {

namespace model = graphql::model;
using graphql::graph::HostFilterRef;
using graphql::graph::Ref;
using graphql::graph::RefList;

class StubResolver : public graphql::graph::QueryResolver {
 public:
  // Hosts LostHosts answers: those whose latestFactTime is before `since`.
  std::vector<std::shared_ptr<model::Host>> hosts;
  size_t page_size = 100;
  int64_t host_count = -1;  // -1: the number of hosts
  // Archived facts per certname (FetchArchivedFacts answers at most `count` of them).
  std::map<std::string, RefList<model::Host>> archived;
  // ValueTimeseries answers: the baseline (a filter with a LessThan bound) or the evaluation.
  RefList<model::TimeseriesResponse> baseline, evaluation;
  // Paging faults to play: the cursor never moves, or pages never end.
  bool repeat_cursor = false;
  std::optional<Error> fail_lost_hosts;

  // What the calls saw.
  mutable std::mutex mu;
  std::vector<std::pair<types::ID, types::ID>> scopes;
  std::vector<model::Time> since_seen;
  std::vector<std::optional<int64_t>> limits_seen;
  std::vector<HostFilterRef> filters_seen;
  std::atomic<int> lost_host_calls{0}, archive_calls{0};

  static std::shared_ptr<model::Host> MakeHost(std::string certname, model::Time latest, json::Value facts = nullptr) {
    auto h = std::make_shared<model::Host>();
    h->certname = std::move(certname);
    h->latestFactTime = latest;
    h->firstFactTime = latest;
    if (!facts.is_null()) h->facts = model::JSONData(std::move(facts));
    return h;
  }

  Result<Ref<model::HostConnection>> LostHosts(const graphql::graph::TenantContext& ctx, HostFilterRef filter,
                                               std::optional<model::JSONData> after, std::optional<int64_t> limit,
                                               model::Time since) override {
    lost_host_calls.fetch_add(1);
    {
      std::lock_guard lock(mu);
      scopes.emplace_back(ctx.tenant().org, ctx.tenant().region);
      since_seen.push_back(since);
      limits_seen.push_back(limit);
      filters_seen.push_back(filter);
    }
    if (fail_lost_hosts) return Fail(*fail_lost_hosts);
    size_t start = after ? after->GetData().get<size_t>() : 0;
    auto conn = std::make_shared<model::HostConnection>();
    size_t i = start, taken = 0;
    for (; i < hosts.size() && taken < page_size; ++i) {
      if (hosts[i]->latestFactTime < since) {
        conn->hosts.push_back(hosts[i]);
        ++taken;
      }
    }
    if (repeat_cursor) conn->after = model::JSONData(json::Value(start));
    else if (taken == page_size) conn->after = model::JSONData(json::Value(i));  // a full page: maybe more
    return conn;
  }

  Result<int64_t> HostCount(const graphql::graph::TenantContext&, HostFilterRef) override {
    return host_count >= 0 ? host_count : static_cast<int64_t>(hosts.size());
  }

  Result<RefList<model::Host>> FetchArchivedFacts(const graphql::graph::TenantContext& ctx, std::vector<std::string> certnames,
                                                  std::optional<int64_t> count,
                                                  std::optional<model::Time>) override {
    archive_calls.fetch_add(1);
    RefList<model::Host> out;
    for (const auto& c : certnames) {
      auto it = archived.find(c);
      if (it == archived.end()) continue;
      for (const auto& h : it->second) {
        if (count && static_cast<int64_t>(out.size()) >= *count) break;
        out.push_back(h);
      }
    }
    return out;
  }

  Result<RefList<model::TimeseriesResponse>> ValueTimeseries(const graphql::graph::TenantContext& ctx, HostFilterRef filter, std::string,
                                                             model::IndexType) override {
    {
      std::lock_guard lock(mu);
      scopes.emplace_back(ctx.tenant().org, ctx.tenant().region);
      filters_seen.push_back(filter);
    }
    bool is_baseline = filter && filter->And && !filter->And->empty() && (*filter->And)[0]->Timestamp &&
                       (*filter->And)[0]->Timestamp->LessThan;
    return is_baseline ? baseline : evaluation;
  }
};

}  // namespace nta::jobs::testing
