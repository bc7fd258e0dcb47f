/*
 * Finds hosts unseen for longer than a configured threshold and sends one summary of them when
 * they make up enough of the fleet. The configured filter is first translated into the GraphQL
 * model by GetHostFilter and MapList, which call each other to follow nested AND, OR and NOT
 * lists. LostNodesSummaryJob then pages through the lost hosts, compares their number with the
 * host count, and picks one route: a webhook, else a Tessary workflow, else a log line. Settings
 * are validated before the first query.
 */
#include "jobs/lost_nodes/lost_nodes.h"

#include <fmt/format.h>

#include <set>

#include "clients/slack/slack.h"
#include "clients/tessary/tessary.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/time/duration.h"
#include "requestvalues/requestvalues.h"

namespace nta::jobs::lost_nodes {

namespace model = graphql::model;
using graphql::graph::HostFilterRef;

namespace {

// Equality wins over the pattern when both are set, and with neither set there is no filter at
// all.
std::optional<model::StringFilter> getStringFilter(const config::StringFilter& f) {
  if (!f.EqualTo.empty()) return model::StringFilter{f.EqualTo, std::nullopt};
  if (!f.RegexpMatch.empty()) return model::StringFilter{std::nullopt, f.RegexpMatch};
  return std::nullopt;
}

std::optional<model::TimeFilter> getTimeFilter(const config::TimeFilter& f) {
  if (!f.EqualTo && !f.GreaterThan && !f.LessThan && !f.GreaterThanOrEqualTo && !f.LessThanOrEqualTo)
    return std::nullopt;
  auto bound = [](const config::OptionalTime& t) -> std::optional<model::Time> {
    // A zero time counts as unset, so a configuration holding just zero times still gives a
    // filter, but one without bounds.
    if (!t || t->IsZero()) return std::nullopt;
    return *t;
  };
  return model::TimeFilter{bound(f.EqualTo), bound(f.GreaterThan), bound(f.LessThan), bound(f.GreaterThanOrEqualTo),
                           bound(f.LessThanOrEqualTo)};
}

model::Any TextValue(const std::string& s) {
  model::Any v;
  v.kind = model::Any::Kind::String;
  v.text = s;
  return v;
}

// Takes a single operator, the first non-empty one in the order below: with both Like and
// GreaterThan set, Like alone is used. A fact name without an operator gives no filter. Comparison
// values are passed on as text, as the configuration holds them.
std::optional<model::JSONFilter> getJSONFilter(const config::JSONFilter& f) {
  if (f.Name.empty()) return std::nullopt;
  model::JSONFilter out;
  out.Name = f.Name;
  if (!f.EqualTo.empty()) out.EqualTo = TextValue(f.EqualTo);
  else if (!f.Like.empty()) out.Like = f.Like;
  else if (!f.GreaterThan.empty()) out.GreaterThan = TextValue(f.GreaterThan);
  else if (!f.LessThan.empty()) out.LessThan = TextValue(f.LessThan);
  else if (!f.GreaterThanOrEqualTo.empty()) out.GreaterThanOrEqualTo = TextValue(f.GreaterThanOrEqualTo);
  else if (!f.LessThanOrEqualTo.empty()) out.LessThanOrEqualTo = TextValue(f.LessThanOrEqualTo);
  else if (!f.RegexpMatch.empty()) out.RegexpMatch = f.RegexpMatch;
  else if (f.IsNotNull) out.IsNotNull = true;
  else return std::nullopt;
  return out;
}

// Goes through the GraphQL type's own decoder, so a name that it refuses comes back as an error
// and not as a default value.
template <typename E>
Result<E> DecodeEnum(const std::string& text) {
  E e;
  NTA_TRY(e.UnmarshalGQL(TextValue(text)));
  return e;
}

// Storage type comes before index, and index before the path list; later ones are ignored once one
// is set. The nested result keeps three outcomes apart: an error for a bad enum name, an empty
// optional for nothing configured, and a filter.
Result<std::optional<model::PathFilter>> getPathFilter(const config::PathFilter& f) {
  model::PathFilter out;
  if (!f.StorageType.String().empty()) {
    auto t = DecodeEnum<model::StorageType>(f.StorageType.String());
    NTA_TRY(t);
    out.Type = *t;
  } else if (!f.Index.String().empty()) {
    auto t = DecodeEnum<model::IndexType>(f.Index.String());
    NTA_TRY(t);
    out.Index = *t;
  } else if (f.Paths && !f.Paths->empty()) {
    for (const auto& p : *f.Paths) {
      auto t = DecodeEnum<model::Type>(p.Type.String());
      NTA_TRY(t);
      out.Paths.push_back(std::make_shared<model::PathRequest>(model::PathRequest{p.Name, *t}));
    }
  } else {
    return std::optional<model::PathFilter>();
  }
  return std::optional<model::PathFilter>(std::move(out));
}

// Must name every field of the configured filter: MapList drops entries that count as empty, so a
// field left out here would make an entry that sets just that field disappear. A missing list and
// a list without entries count the same.
bool Empty(const config::HostFilter& f) {
  auto none = [](const auto& l) { return !l || l->empty(); };
  return f.Certname.EqualTo.empty() && f.Certname.RegexpMatch.empty() && !f.Timestamp.EqualTo &&
         !f.Timestamp.GreaterThan && !f.Timestamp.LessThan && !f.Timestamp.GreaterThanOrEqualTo &&
         !f.Timestamp.LessThanOrEqualTo && f.FactFilter.Name.empty() && f.FactFilter.EqualTo.empty() &&
         f.FactFilter.Like.empty() && f.FactFilter.GreaterThan.empty() && f.FactFilter.LessThan.empty() &&
         f.FactFilter.GreaterThanOrEqualTo.empty() && f.FactFilter.LessThanOrEqualTo.empty() &&
         f.FactFilter.RegexpMatch.empty() && !f.FactFilter.IsNotNull && f.PathFilter.StorageType.String().empty() &&
         f.PathFilter.Index.String().empty() && none(f.PathFilter.Paths) && none(f.And) && none(f.Or) && none(f.Not);
}

// Skips blank entries, and returns no list when none remain, so {blank, blank} behaves like an
// unset list. One entry that can't be converted fails the whole list, and with it the enclosing
// filter.
Result<std::optional<model::HostFilterList>> MapList(const std::optional<std::vector<config::HostFilter>>& list,
                                                      std::string_view name) {
  if (!list) return std::optional<model::HostFilterList>();
  model::HostFilterList out;
  for (const auto& entry : *list) {
    if (Empty(entry)) continue;
    auto converted = GetHostFilter(entry);
    if (!converted) {
      LOG_INFO("error mapping {} hostfilter", name);
      return Fail(converted.error());
    }
    out.push_back(std::move(*converted));
  }
  if (out.empty()) return std::optional<model::HostFilterList>();
  return std::optional<model::HostFilterList>(std::move(out));
}

// Splits on each comma without trimming or dropping anything: "a,,b" gives "a", "" and "b", and
// "a," ends with an empty entry. Empty text gives no recipients at all.
std::vector<std::string> SplitRecipients(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Converts the filter's own fields, then recurses through MapList into the nested lists, to
// whatever depth the configuration has. An error anywhere below surfaces here, so the caller gets
// a complete filter or none.
Result<HostFilterRef> GetHostFilter(const config::HostFilter& f) {
  auto out = std::make_shared<model::HostFilter>();
  out->Certname = getStringFilter(f.Certname);
  out->Timestamp = getTimeFilter(f.Timestamp);
  out->Facts = getJSONFilter(f.FactFilter);
  auto paths = getPathFilter(f.PathFilter);
  if (!paths) {
    LOG_INFO("error parsing pathfilter");
    return Fail(paths.error());
  }
  out->PathFilter = std::move(*paths);
  // Each tuple pairs a source list with its target and the label for the log. They hold pointers,
  // so the assignment below writes straight into out.
  for (auto [list, target, name] : {std::tuple{&f.And, &out->And, "AND"}, std::tuple{&f.Or, &out->Or, "OR"},
                                    std::tuple{&f.Not, &out->Not, "NOT"}}) {
    auto mapped = MapList(*list, name);
    NTA_TRY(mapped);
    *target = std::move(*mapped);
  }
  return HostFilterRef(out);
}

// Facts {"os": {"family": "RedHat"}} give "RedHat". Each step checks the type before going deeper,
// so missing facts or an unexpected shape give an empty string and the host still appears in the
// summary.
std::string getOSFamily(const model::Host& host) {
  if (!host.facts) return "";
  const json::Value& facts = host.facts->GetData();
  if (!facts.is_object()) return "";
  auto os = facts.find("os");
  if (os == facts.end() || !os->is_object()) return "";
  auto family = os->find("family");
  if (family == os->end() || !family->is_string()) return "";
  return family->get<std::string>();
}

// The ordered type keeps the fields in the order written here. The same objects serve both the
// webhook and the workflow's node list.
json::Ordered LostNodeSummaryWebhookPayload(const model::Host& host) {
  return json::Ordered{{"osFamily", getOSFamily(host)},
                       {"lastSeen", host.latestFactTime.FormatTrimmed()},
                       {"name", host.certname},
                       {"link", ""}};
}

Status LostNodesSummaryJob(const Context& parent, const ID& org, const ID& region, const Deps& deps) {
  if (!deps.resolver) return Fail("lost-nodes summary: no analytics resolver in this process");
  auto now = [&] { return deps.now ? deps.now() : time::Time::Now(); };
  auto ctx = parent.WithTimeout(kRunTimeout);

  std::string dashboard;
  {
    // The block limits how long the configuration is held: the text is copied out before the
    // queries begin.
    auto cfg = deps.manager.Read();
    dashboard = cfg->Jobs.DashboardURL;
  }
  auto loaded = deps.manager.LoadRegionConfig(ctx, org, region);
  NTA_TRY(loaded);
  const config::LostNodesConfig lost = (*loaded)->Jobs.LostNodes;
  const config::TessaryAlertConfig alerts = (*loaded)->Jobs.TessaryAlerts;

  auto filter = GetHostFilter(lost.Filter);
  NTA_TRY(filter);
  auto threshold = time::ParseDuration(lost.MissingThreshold);
  NTA_TRY(threshold);
  // Checked before any query: a share outside 0..100 can never be judged.
  if (lost.PercentageThreshold < 0 || lost.PercentageThreshold > 100)
    return Fail(fmt::format("percentage_threshold must be between 0 and 100, got {}",
                            text::V(lost.PercentageThreshold)));
  // Formatted back from the parsed duration for the log lines, so they show the value in use and
  // not the configured spelling.
  const std::string threshold_text = time::FormatDuration(*threshold);

  graphql::graph::TenantContext qctx(requestvalues::WithOrgAndRegion(ctx, org, region), {org, region});
  std::vector<std::shared_ptr<model::Host>> hosts;
  std::optional<model::JSONData> cursor;
  std::set<std::string> seen_cursors;
  // Paging ends at a page without a cursor, an empty page, a cursor that can't be encoded or was
  // seen before, or after kMaxPages. All of these keep the hosts gathered so far, while a failed
  // query ends the job.
  for (int page = 0; page < kMaxPages; ++page) {
    auto got = deps.resolver->LostHosts(qctx, *filter, cursor, -1, now().Add(-*threshold));
    NTA_TRY(got);
    const auto& conn = **got;
    for (const auto& h : conn.hosts)
      if (h) hosts.push_back(h);
    if (!conn.after || conn.hosts.empty()) break;
    // A cursor seen before would read the same pages again.
    auto key = conn.after->Marshal();
    if (!key || !seen_cursors.insert(*key).second) break;
    cursor = conn.after;
  }

  // No filter is passed, so the configured one narrows the lost hosts but not the total they are
  // measured against.
  auto total = deps.resolver->HostCount(qctx, nullptr);
  NTA_TRY(total);

  const double lost_count = static_cast<double>(hosts.size());
  // Reaching the share exactly is enough: with 200 hosts and a threshold of 5, 10 lost hosts go on
  // to an alert and 9 stop here.
  if (!(lost_count >= static_cast<double>(*total) * lost.PercentageThreshold / 100)) {
    LOG_INFO("{} lost nodes where detected. {} Percentage threshold of lost nodes was not reached", hosts.size(),
             text::V(lost.PercentageThreshold));
    return {};
  }
  json::Ordered nodes = json::Ordered::array();
  for (const auto& h : hosts) nodes.push_back(LostNodeSummaryWebhookPayload(*h));
  // Still needed after the threshold test: with a threshold of 0, or no hosts at all, zero lost
  // hosts satisfy 0 >= 0 and an empty summary would be sent.
  if (hosts.empty()) {
    LOG_INFO("No lost nodes reported at {} with threshold {}", now().FormatTrimmed(), threshold_text);
    return {};
  }
  const std::string address = dashboard.empty() ? std::string(kDefaultDashboardURL) : dashboard;
  // A webhook destination takes precedence: this branch returns on every path, so a workflow
  // configured beside it is not run.
  if (!lost.WebhookDestination.empty()) {
    // Parsed just to reject a malformed address before anything is sent; the payload carries the
    // text as it was configured.
    auto url = clients::slack::ParseURL(address);
    NTA_TRY(url);
    if (!deps.http) return Fail("lost-nodes summary: no HTTP client in this process");
    json::Ordered payload{{"nodes", std::move(nodes)}, {"url", address}};
    // Uses parent, so the time-out set for this run's queries does not carry over to the delivery.
    return webhooks::FireWebhook(parent, *deps.http, deps.manager, payload, lost.WebhookDestination, deps.webhook);
  }
  // A switch that was never set counts as off.
  const bool slack_on = alerts.SlackEnabled.value_or(false);
  const bool email_on = alerts.EmailEnabled.value_or(false);
  if (!alerts.WorkflowName.empty() && (slack_on || email_on)) {
    LOG_INFO("Detected {} lost nodes with threshold {}... alerting using Tessary workflow {} now.", hosts.size(),
             threshold_text, alerts.WorkflowName);
    config::TessaryConfig settings;
    {
      // Copied out in its own block, so the configuration is not held while the workflow service
      // is being contacted.
      auto cfg = deps.manager.Read();
      settings = cfg->Tessary;
    }
    auto client = clients::tessary::NewClient(settings, deps.http);
    NTA_TRY(client);
    json::Value recipients = json::Value::array();
    for (auto& r : SplitRecipients(alerts.EmailRecipients)) recipients.push_back(std::move(r));
    // Every parameter is a string, so the switches become "true" or "false" and both lists are
    // encoded as JSON text inside their value. Two recipients "a,b" arrive as ["a","b"].
    std::map<std::string, std::string> params{
        {"accountName", "Stellor User"},
        {"org_id", org.String()},
        {"slack_enabled", slack_on ? "true" : "false"},
        {"channel", alerts.SlackChannel},
        {"email_enabled", email_on ? "true" : "false"},
        {"recipients", json::Encode(recipients, {.escape_html = true})},
        {"nodeList", json::Encode(nodes, {.escape_html = true})},
        {"host", address},
    };
    // Captures the client, name and parameters by value, because a handed-off call may run after
    // this function has returned and its locals are gone.
    auto run_workflow = [client = *client, workflow = alerts.WorkflowName,
                         params = std::move(params)](const Context& run_ctx) -> Status {
      auto run = client.RunWorkflow(workflow, params, run_ctx);
      if (!run) {
        LOG_INFO("{}", run.error().Text());
        return Fail(run.error());
      }
      LOG_INFO("{}", run->Run.State.Status);
      return {};
    };
    // Handed off as a webhook post is: a workflow service that never answers holds its
    // own slots of the outbound budget, not this worker.
    auto handed = webhooks::HandOffPost(parent, client->Base(), deps.webhook,
                                        [run_workflow](const webhooks::HandOff& h, const Context&) {
                                          return run_workflow(h.ctx);
                                        });
    // An empty result means that the call was not handed off; the workflow then runs right here
    // and its outcome becomes the job's status.
    if (handed) return *handed;
    return run_workflow(Context::Background());
  }
  // Reached when there is no webhook destination and both channels are off. The two remaining
  // cases are logged apart, so a workflow that is named but switched off shows up as such.
  if (!alerts.WorkflowName.empty()) {
    LOG_INFO("Workflow {} defined but no alerts enabled", alerts.WorkflowName);
    return {};
  }
  LOG_INFO("Detected {} lost nodes with threshold {}... no alerts configured.", hosts.size(), threshold_text);
  return {};
}

}  // namespace nta::jobs::lost_nodes
