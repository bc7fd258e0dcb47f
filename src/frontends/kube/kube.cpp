/*
 * Lists a cluster's pods and nodes page by page and sends each object to the backends as a fact
 * document. NewFrontend settles the client configuration, namespace and tag; UploadAllResources
 * then runs List once for pods and once for nodes. List names each object with
 * GenerateResourceName, wraps it with Document and follows the continue token until the paging
 * guard stops it. Listing errors and nameless objects end the run, while backend refusals are only
 * logged.
 */
#include "frontends/kube/kube.h"

#include <fmt/format.h>

#include "error_utils/error_utils.h"
#include "platform/log/log.h"
#include "platform/paging/paging.h"
#include "platform/time/time.h"

namespace nta::frontends::kube {

// The tag keeps clusters apart: pod "web" becomes "kube-eu-pod-web" under tag "eu", but plain
// "kube-pod-web" in any cluster without a tag.
std::string GenerateResourceName(const std::string& cluster_tag, const std::string& kind, const std::string& name) {
  if (cluster_tag.empty()) return fmt::format("kube-{}-{}", kind, name);
  return fmt::format("kube-{}-{}-{}", cluster_tag, kind, name);
}

std::string Document(const std::string& certname, const time::Time& producer, const json::Value& object) {
  // Written member by member so that a page's objects are not copied; the keys are in
  // sorted order already.
  std::string out = "{\"certname\":";
  json::QuoteTo(out, certname, true);
  out += ",\"producer_timestamp\":";
  json::QuoteTo(out, producer.FormatMillis(), true);
  out += ",\"values\":";
  json::EncodeTo(out, object, {.escape_html = true});
  out += '}';
  return out;
}

Result<std::shared_ptr<KubeResourceFetcher>> NewFrontend(const Context&, const config::RegionConfig& cfg,
                                                         const configmanager::ConfigManager& manager,
                                                         const clients::kube::LoadingRules* rules) {
  const auto& k = cfg.Frontends.Kube;
  clients::kube::LoadingRules env = rules ? *rules : clients::kube::LoadingRules::FromEnvironment("");
  // A path set in the region configuration replaces the one in the rules, whether those were
  // passed in or read from the environment. The change is made on a copy, so the caller's rules
  // stay as they were.
  if (!k.ConfigPath.empty()) env.explicit_path = k.ConfigPath;
  const std::string context = k.Context.value_or("");
  auto resolved = clients::kube::ResolveConfig(env, context);
  NTA_TRY(resolved);
  // Without a configured namespace the context's name serves as the namespace; if both are unset,
  // it is empty.
  std::string ns = k.Namespace.empty() ? context : k.Namespace;
  return std::make_shared<KubeResourceFetcher>(std::move(*resolved), std::move(ns), k.ClusterTag, manager);
}

Status KubeResourceFetcher::List(const Context& ctx, const ID& org, const ID& region,
                                 const backends::BackendList& list, const config::FilterSet& filters,
                                 const std::string& kind, const std::string& path) {
  auto client = clients::kube::Client::New(kube_cfg_);
  NTA_TRY_WRAP(client, "kube {}s: cannot make the API client", kind);
  // One timestamp for all pages of this kind; pods and nodes each get their own, since List runs
  // once for each.
  const time::Time producer = time::Time::Now();
  std::string cont;
  int page_no = 0;
  paging::Guard guard(fmt::format("kube {}s", kind));
  size_t items = 0;
  do {
    ++page_no;
    // Counted before the call, so a failed listing is included.
    ++calls_;
    auto page = (*client)->List(ctx, path, kPageSize, cont);
    NTA_TRY_WRAP(page, "kube {}s: listing page {}", kind, page_no);
    for (const auto& object : page->items) {
      std::string name;
      if (auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) {
        if (auto n = meta->find("name"); n != meta->end() && n->is_string()) name = n->get<std::string>();
      }
      // The name is needed for the certname, so an object without one fails the whole listing.
      // Objects handled before it have already gone to the backends.
      if (name.empty()) return Fail(fmt::format("kube {}s: page {} holds an object without a name", kind, page_no));
      std::string certname = GenerateResourceName(cluster_tag_, kind, name);
      backends::DataUploadRequest req{certname, "fact", "v1", producer, Document(certname, producer, object), org,
                                      region};
      UploadToBackends(ctx, list, req, filters, [&](const backends::DataBackend& b, const Error& err) {
        LOG_ERROR("Error uploading to backend {}: {}", b.Name(), err.Text());
        return true;
      });
    }
    // Servers often leave the remaining count out, so only the continue token says
    // whether another page follows.
    cont = std::move(page->continue_token);
    // The loop condition cannot see page, so the count and token are carried out in outer
    // variables. With full pages, 250 pods take three calls, of 100, 100 and 50 objects.
    items = page->items.size();
  } while (guard.More(items, cont));
  return {};
}

Status KubeResourceFetcher::UploadAllResources(const Context& ctx, const ID& org, const ID& region,
                                               const backends::BackendList& list, const config::FilterSet& filters) {
  struct Step {
    std::string kind;
    std::string path;
  };
  // The namespaces and services steps fetch nothing.
  const Step steps[] = {{"pod", clients::kube::PodsPath(namespace_)}, {"node", clients::kube::NodesPath()}};
  for (const auto& s : steps) {
    // Cancellation is looked for before each kind and once more after the last, so a run cancelled
    // during the node listing is still reported as cancelled.
    if (ctx.Done()) return std::unexpected(Wrap(error_utils::ErrContextCanceled, "Context canceled during kube fetch"));
    if (auto st = List(ctx, org, region, list, filters, s.kind, s.path); !st) return st;
  }
  if (ctx.Done()) return std::unexpected(Wrap(error_utils::ErrContextCanceled, "Context canceled during kube fetch"));
  return {};
}

}  // namespace nta::frontends::kube
