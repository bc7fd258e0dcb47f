/*
 * Reads two time windows of one fact and walks the later one looking for drift from means taken
 * over the earlier one. CusumDetectionJob reduces the baseline to one mean per series name and one
 * for the fleet, and must finish that before the evaluation loop, because every limit is a share
 * of a mean. prepURL, helped by CleanPath, turns the dashboard address into the link in the alert.
 * The first crossing with a usable link ends the run with the webhook's status.
 */
#include "jobs/cusum/cusum.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "clients/slack/slack.h"
#include "error_utils/error_utils.h"
#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"

namespace nta::jobs::cusum {

namespace model = graphql::model;
using graphql::graph::HostFilterRef;

namespace {

constexpr std::chrono::hours kDay{24};

// The bounds after and before are exclusive, from is inclusive. The job ends the baseline before
// now minus one day and starts the evaluation from that same instant, so a point exactly on the
// border falls in the evaluation alone.
HostFilterRef WindowFilter(std::optional<model::Time> after, std::optional<model::Time> before,
                           std::optional<model::Time> from) {
  auto inner = std::make_shared<model::HostFilter>();
  inner->Timestamp = model::TimeFilter{std::nullopt, after, before, from, std::nullopt};
  auto outer = std::make_shared<model::HostFilter>();
  outer->And = model::HostFilterList{inner};
  return outer;
}

// Go's url.QueryUnescape: '+' is a space.
std::string QueryUnescape(std::string_view s) {
  std::string t(s);
  // Must come before the percent decoding: done afterwards, a "%2B" decoded to a plus would turn
  // into a space as well.
  std::replace(t.begin(), t.end(), '+', ' ');
  return http::Unescape(t);
}

}  // namespace

// Works on whole segments: empty ones and "." vanish, and ".." removes the segment before it.
// "/a/../b/node-insights" collects a, drops it, then collects b and node-insights, giving
// "/b/node-insights".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // At the root there is nothing to climb out of, so "/.." becomes "/". A relative path keeps
      // its leading "..", and a further ".." is added to it instead of cancelling it.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> prepURL(std::string_view certname, std::string_view dashboard) {
  auto u = clients::slack::ParseURL(dashboard);
  NTA_TRY(u);
  // An empty path gives a name without a leading slash; the slash is supplied below when there is
  // an authority to separate it from.
  std::string joined = u->Path.empty() ? "node-insights" : CleanPath(u->Path + "/node-insights");
  // Values per key in the order written; keys sorted on output.
  std::map<std::string, std::vector<std::string>> query;
  std::string_view raw = u->RawQuery;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // A part without "=" becomes a key with an empty value, and is written back with the "=".
    size_t eq = part.find('=');
    std::string key = QueryUnescape(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : QueryUnescape(part.substr(eq + 1));
    query[key].push_back(std::move(value));
  }
  // Appended, not replaced: a certname already in the dashboard's query stays and comes first.
  query["certname"].push_back(std::string(certname));
  std::string out;
  if (!u->Scheme.empty()) out += u->Scheme + ":";
  if (u->HasAuthority) out += "//" + u->Authority;
  if (u->HasAuthority && !joined.starts_with('/')) out += '/';
  out += joined;
  out += '?';
  bool first = true;
  for (const auto& [k, values] : query) {
    for (const auto& v : values) {
      if (!first) out += '&';
      first = false;
      out += http::EscapeQuery(k, true);
      out += '=';
      out += http::EscapeQuery(v, true);
    }
  }
  return out;
}

std::optional<double> extractFloat(const json::Value& v) {
  if (v.is_number_float()) return v.get<double>();
  // Tested before the signed case, because an unsigned number also counts as an integer and one
  // above the int64_t range would not survive that conversion.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return std::nullopt;
}

Status CusumDetectionJob(const Context& parent, const ID& org, const ID& region, const Deps& deps) {
  std::string dashboard;
  {
    auto cfg = deps.manager.Read();
    dashboard = cfg->Jobs.DashboardURL;
  }
  auto ctx = parent.WithTimeout(kRunTimeout);
  auto loaded = deps.manager.LoadRegionConfig(ctx, org, region);
  NTA_TRY(loaded);
  const std::string destination = (*loaded)->Jobs.ChangeDetection.WebhookDestination;
  if (!deps.resolver)
    return Fail(Wrap(Error("no analytics resolver in this process"), "Failed to create data resolver for cusum"));

  // The organization goes in too: archived and indexed data of an organization's region
  // live under names built from both.
  graphql::graph::TenantContext qctx(requestvalues::WithOrgAndRegion(ctx, org, region), {org, region});
  const time::Time now = deps.now ? deps.now() : time::Time::Now();

  auto baseline = deps.resolver->ValueTimeseries(
      qctx, WindowFilter(now.Add(-365 * kDay), now.Add(-kDay), std::nullopt), std::string(kFactPath),
      model::IndexType("Facts"));
  NTA_TRY_WRAP(baseline, "Failed to fetch data for Cusum baseline generation");

  std::unordered_map<std::string, double> host_mean;
  size_t fleet_points = 0;
  // The total has to be known before the second pass, which divides each value as it adds it.
  // Since points are counted and not hosts, a host with more points weighs more in the fleet mean.
  for (const auto& s : *baseline)
    if (s) fleet_points += s->values.size();
  double fleet_mean = 0;
  for (const auto& s : *baseline) {
    if (!s) continue;
    // Counts null and non-numeric points too, so {100, "x"} has a mean of 50. An empty series
    // never reaches the division.
    const double n = static_cast<double>(s->values.size());
    double mean = 0;
    for (const auto& p : s->values) {
      if (!p) continue;
      if (auto v = extractFloat(p->value)) {
        mean += *v / n;
        fleet_mean += *v / static_cast<double>(fleet_points);
      }
    }
    host_mean[s->name] += mean;
  }

  auto evaluation = deps.resolver->ValueTimeseries(qctx, WindowFilter(std::nullopt, std::nullopt, now.Add(-kDay)),
                                                   std::string(kFactPath), model::IndexType("Facts"));
  NTA_TRY_WRAP(evaluation, "Failed to fetch data for Cusum evaluation");

  const double f = fleet_mean;
  for (const auto& s : *evaluation) {
    if (!s) continue;
    auto it = host_mean.find(s->name);
    // A host absent from the baseline gets mean 0 and so a limit of 0: its first non-zero reading
    // already counts as drift from itself.
    const double m = it == host_mean.end() ? 0 : it->second;
    double self = 0, fleet = 0;
    for (const auto& p : s->values) {
      std::optional<double> v = p ? extractFloat(p->value) : std::nullopt;
      if (!v) {
        LOG_INFO("Found non-integer type during cusum - {}", error_utils::ErrInvalidDataFormat.Text());
        continue;
      }
      // Deviations add up and can cancel out. With a mean of 100 the limit is 25, and readings
      // 110, 90, 105 give sums 10, 0, 5, so nothing is raised.
      self += *v - m;
      fleet += *v - f;
      std::string_view against;
      // Strict comparisons, so a sum exactly at the limit passes. Self is tested first and names
      // the alert when both limits are crossed.
      if (self > kFactor * m || self < -kFactor * m) against = "self";
      else if (fleet > kFactor * f || fleet < -kFactor * f) against = "fleet";
      else continue;
      auto link = prepURL(s->name, dashboard);
      if (!link) {
        LOG_INFO("{}", link.error().Text());
        continue;
      }
      json::Value payload = {
          {"message", fmt::format("{} anomaly detected when compared to {} - {}", kFactPath, against, *link)}};
      if (!deps.http) return Fail("cusum: no HTTP client in this process");
      // Given parent and not ctx, so the run's own time-out does not apply to the post.
      return webhooks::FireWebhook(parent, *deps.http, deps.manager, payload, destination, deps.webhook);
    }
  }
  return {};
}

}  // namespace nta::jobs::cusum
