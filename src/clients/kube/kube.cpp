/*
 * Turns kubeconfig files or the in-cluster environment into one ClientConfig, and reads list pages
 * from the API server with it. ResolveConfig loads the files in order into one Merged value, where
 * the first definition of a name stays, then follows the chosen context to its cluster and user;
 * InCluster takes over when the files give nothing to use. Client::New turns the result into HTTP
 * options and a token that stays fixed for the client's lifetime. List sends one GET and leaves
 * the answer to ReadListAnswer; its caller passes each page's continue token to the next call.
 */
#include "clients/kube/kube.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/fs/fs.h"

namespace nta::clients::kube {

namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one give the same empty string, so the callers test only for
// emptiness.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<std::string> ReadFile(const std::string& path, std::string_view what) {
  auto text = nta::fs::ReadFile(path);
  if (!text) return Fail(fmt::format("cannot read {} {}", what, path));
  return std::move(*text);
}

// Standard Base64, padding optional, whitespace skipped (kubeconfig "-data" members).
Result<std::string> DecodeBase64(std::string_view in, std::string_view what) {
  // Maps a character to its 6-bit value; -1 marks a character outside the alphabet.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // `acc` collects 6 bits per character and gives up a byte once 8 are waiting. For "TQ==", T is
  // 19 and Q is 16: acc is 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 = 77 is "M"; the 4 bits
  // left over are dropped. Older bits shifted off the top of the 32 do no harm, as at most 12 are
  // ever pending.
  uint32_t acc = 0;
  int bits = 0;
  bool pad = false;
  for (char c : in) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      pad = true;
      continue;
    }
    int v = value(c);
    // Padding may only end the text, so data after a "=" is refused. The error names the member
    // and not its content, which may be a private key.
    if (v < 0 || pad) return Fail(fmt::format("{} is not valid Base64", what));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// One kubeconfig file, as far as it is needed.
struct NamedCluster {
  std::string server, ca_file, ca_data;
  bool insecure = false;
};
// `plugin` only records that a credential plugin is named. The refusal waits until this user is
// chosen, so other users in the same file stay usable.
struct NamedUser {
  std::string cert_file, cert_data, key_file, key_data, token, token_file;
  bool plugin = false;
};
struct NamedContext {
  std::string cluster, user;
};
// What all loaded files define together. `any` tells that at least one file was read, even an
// empty one, which the empty maps alone could not show.
struct Merged {
  std::map<std::string, NamedCluster> clusters;
  std::map<std::string, NamedUser> users;
  std::map<std::string, NamedContext> contexts;
  std::string current;
  bool any = false;
};

// A missing member and one that is not a scalar both read as "", which the callers treat as not
// set.
std::string Text(const YAML::Node& n, const char* key) {
  auto v = n[key];
  if (!v || !v.IsScalar()) return "";
  return v.as<std::string>();
}

// With `dir` "/etc/kube", "pki/ca.crt" becomes "/etc/kube/pki/ca.crt". An empty name must stay
// empty: joined to the directory it would look like a configured file.
std::string Resolve(const fs::path& dir, const std::string& p) {
  if (p.empty() || fs::path(p).is_absolute()) return p;
  return (dir / p).string();
}

// Names defined by an earlier file win, as the standard loading rules merge them.
Status LoadFile(const std::string& path, Merged& m) {
  auto text = ReadFile(path, "kubeconfig");
  NTA_TRY(text);
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const std::exception& e) {
    return Fail(fmt::format("kubeconfig {} is not valid YAML: {}", path, e.what()));
  }
  if (!root || root.IsNull()) {
    // An empty file still counts as loaded. Named by the explicit path, it then leads to an error
    // about the missing context instead of the in-cluster configuration.
    m.any = true;
    return {};
  }
  if (!root.IsMap()) return Fail(fmt::format("kubeconfig {} is not a mapping", path));
  fs::path dir = fs::path(path).parent_path();
  // yaml-cpp throws when a node has another shape than the code asks for, such as a plain string
  // in the list of clusters. What was merged before the throw stays in `m`, so the caller must
  // give up on `m` after a failure.
  try {
    // The first file with a non-empty current-context decides, whichever file defines that
    // context.
    if (m.current.empty()) m.current = Text(root, "current-context");
    for (const auto& c : root["clusters"]) {
      std::string name = Text(c, "name");
      auto body = c["cluster"];
      // An entry without a mapping as its body is skipped without claiming its name, so a later
      // entry or file can still define it.
      if (m.clusters.contains(name) || !body || !body.IsMap()) continue;
      NamedCluster nc;
      nc.server = Text(body, "server");
      nc.ca_file = Resolve(dir, Text(body, "certificate-authority"));
      nc.ca_data = Text(body, "certificate-authority-data");
      nc.insecure = Text(body, "insecure-skip-tls-verify") == "true";
      m.clusters.emplace(name, std::move(nc));
    }
    for (const auto& u : root["users"]) {
      std::string name = Text(u, "name");
      auto body = u["user"];
      if (m.users.contains(name) || !body || !body.IsMap()) continue;
      NamedUser nu;
      nu.cert_file = Resolve(dir, Text(body, "client-certificate"));
      nu.cert_data = Text(body, "client-certificate-data");
      nu.key_file = Resolve(dir, Text(body, "client-key"));
      nu.key_data = Text(body, "client-key-data");
      nu.token = Text(body, "token");
      nu.token_file = Resolve(dir, Text(body, "tokenFile"));
      // A member present but null, as in "exec:" with nothing after it, does not count as a
      // plugin.
      nu.plugin = (body["exec"] && !body["exec"].IsNull()) || (body["auth-provider"] && !body["auth-provider"].IsNull());
      m.users.emplace(name, std::move(nu));
    }
    for (const auto& c : root["contexts"]) {
      std::string name = Text(c, "name");
      auto body = c["context"];
      if (m.contexts.contains(name) || !body || !body.IsMap()) continue;
      m.contexts.emplace(name, NamedContext{Text(body, "cluster"), Text(body, "user")});
    }
  } catch (const std::exception& e) {
    return Fail(fmt::format("kubeconfig {} has an unexpected layout: {}", path, e.what()));
  }
  m.any = true;
  return {};
}

// Only builds the configuration: the token and ca.crt are not opened here, so a missing token file
// shows up in Client::New.
Result<ClientConfig> InCluster(const LoadingRules& rules) {
  if (rules.service_host.empty() || rules.service_port.empty())
    return Fail("invalid configuration: no configuration has been provided (no kubeconfig file and not in a cluster)");
  ClientConfig cfg;
  std::string host = rules.service_host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  cfg.server = fmt::format("https://{}:{}", host, rules.service_port);
  fs::path dir(rules.service_account_dir);
  cfg.token_file = (dir / "token").string();
  cfg.ca_file = (dir / "ca.crt").string();
  return cfg;
}

}  // namespace

// `service_account_dir` is not read from the environment and keeps its default.
LoadingRules LoadingRules::FromEnvironment(std::string explicit_path) {
  LoadingRules r;
  r.explicit_path = std::move(explicit_path);
  r.kubeconfig_env = Env("KUBECONFIG");
  r.home = Env("HOME");
  r.service_host = Env("KUBERNETES_SERVICE_HOST");
  r.service_port = Env("KUBERNETES_SERVICE_PORT");
  return r;
}

Result<ClientConfig> ResolveConfig(const LoadingRules& rules, const std::string& context_override) {
  Merged m;
  if (!rules.explicit_path.empty()) {
    // A file named explicitly must exist: a failed read ends the resolution here, while the files
    // of the other branch are skipped when missing.
    NTA_TRY(LoadFile(rules.explicit_path, m));
  } else {
    std::vector<std::string> files;
    if (!rules.kubeconfig_env.empty()) {
      std::string_view rest = rules.kubeconfig_env;
      // Empty parts are dropped: "a::b" gives the files "a" and "b". Once KUBECONFIG is set the
      // home directory is not consulted, even when none of the listed files exists.
      while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string part(rest.substr(0, colon));
        if (!part.empty()) files.push_back(part);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    } else if (!rules.home.empty()) {
      files.push_back((fs::path(rules.home) / ".kube" / "config").string());
    }
    for (const auto& f : files) {
      // The error_code overload does not throw; a path that cannot be examined counts as missing.
      std::error_code ec;
      if (!fs::exists(f, ec)) continue;
      NTA_TRY(LoadFile(f, m));
    }
  }
  // In-cluster is the fallback when no file was loaded, or when the loaded ones hold neither
  // clusters nor contexts. An explicit path rules out the second case, so that its lack of content
  // is reported below.
  if (!m.any || (m.clusters.empty() && m.contexts.empty() && rules.explicit_path.empty())) return InCluster(rules);

  std::string name = context_override.empty() ? m.current : context_override;
  if (name.empty()) return Fail("invalid configuration: no context chosen in the kubeconfig");
  auto ctx = m.contexts.find(name);
  if (ctx == m.contexts.end()) return Fail(fmt::format("context was not found for specified context: {}", name));
  auto cluster = m.clusters.find(ctx->second.cluster);
  if (cluster == m.clusters.end())
    return Fail(fmt::format("cluster \"{}\" of context \"{}\" is not in the kubeconfig", ctx->second.cluster, name));
  ClientConfig cfg;
  cfg.context = name;
  cfg.server = cluster->second.server;
  while (!cfg.server.empty() && cfg.server.back() == '/') cfg.server.pop_back();
  if (cfg.server.empty()) return Fail(fmt::format("cluster \"{}\" has no server", ctx->second.cluster));
  cfg.insecure = cluster->second.insecure;
  cfg.ca_file = cluster->second.ca_file;
  // Inline data is decoded only when no file is named, so at most one of `ca_file` and `ca_pem` is
  // set. The certificate and key below follow the same pattern.
  if (cfg.ca_file.empty() && !cluster->second.ca_data.empty()) {
    auto pem = DecodeBase64(cluster->second.ca_data, "certificate-authority-data");
    NTA_TRY(pem);
    cfg.ca_pem = std::move(*pem);
  }
  // A context may name no user; the configuration then carries no credentials. A user that is
  // named but not defined is an error.
  if (!ctx->second.user.empty()) {
    auto user = m.users.find(ctx->second.user);
    if (user == m.users.end())
      return Fail(fmt::format("user \"{}\" of context \"{}\" is not in the kubeconfig", ctx->second.user, name));
    const NamedUser& u = user->second;
    if (u.plugin)
      return Fail(fmt::format("kubeconfig user {} uses a credential plugin, which is not supported", user->first));
    cfg.cert_file = u.cert_file;
    cfg.key_file = u.key_file;
    if (cfg.cert_file.empty() && !u.cert_data.empty()) {
      auto pem = DecodeBase64(u.cert_data, "client-certificate-data");
      NTA_TRY(pem);
      cfg.cert_pem = std::move(*pem);
    }
    if (cfg.key_file.empty() && !u.key_data.empty()) {
      auto pem = DecodeBase64(u.key_data, "client-key-data");
      NTA_TRY(pem);
      cfg.key_pem = std::move(*pem);
    }
    cfg.token = u.token;
    // A literal token wins; the token file is passed on only without one, and it is read in
    // Client::New.
    if (cfg.token.empty()) cfg.token_file = u.token_file;
  }
  return cfg;
}

Result<std::shared_ptr<Client>> Client::New(const ClientConfig& cfg, std::chrono::milliseconds timeout) {
  std::string token = cfg.token;
  // The file is read once, here. Line ends and spaces after the token are cut below, as they are
  // not part of the credential.
  if (token.empty() && !cfg.token_file.empty()) {
    auto text = ReadFile(cfg.token_file, "token file");
    NTA_TRY(text);
    token = std::move(*text);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  }
  http::ClientOptions o;
  o.timeout = timeout;
  o.ca_file = cfg.ca_file;
  o.ca_pem = cfg.ca_pem;
  o.cert_file = cfg.cert_file;
  o.cert_pem = cfg.cert_pem;
  o.key_file = cfg.key_file;
  o.key_pem = cfg.key_pem;
  if (cfg.insecure) o.verify_peer = o.verify_host = false;
  // One page in memory: a generous bound on a page of 100 objects.
  o.max_response_bytes = size_t{64} << 20;
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Client>(new Client(cfg, std::move(token), std::make_shared<http::Client>(o)));
}

Result<ListPage> Client::List(const Context& ctx, const std::string& path, int64_t limit,
                              const std::string& continue_token) const {
  http::Request req;
  req.url = fmt::format("{}{}?limit={}", cfg_.server, path, limit);
  // The continue token is opaque text from the server and is escaped, since characters such as "&"
  // or "+" would change the query.
  if (!continue_token.empty()) req.url += "&continue=" + http::EscapeQuery(continue_token);
  req.headers.emplace_back("Accept", "application/json");
  req.bearer = token_;
  // Counted before the request is sent, so failed requests count too. The counter is mutable and
  // atomic because List is const and may run in several threads.
  calls_.fetch_add(1);
  auto resp = http_->Do(ctx, req);
  NTA_TRY_WRAP(resp, "GET {}", path);
  return ReadListAnswer(path, *resp);
}

Result<ListPage> ReadListAnswer(const std::string& path, const http::Response& resp) {
  if (resp.status != 200) {
    // The quoted body is the fallback; a Status object's own message replaces it below. With the
    // reason "Expired", a 410 reads "GET /api/v1/pods: status 410 (Expired): ..." followed by the
    // message.
    std::string message = http::QuoteBody(resp.body);
    std::string reason;
    if (auto status = json::Parse(resp.body); status && status->is_object()) {
      if (auto it = status->find("message"); it != status->end() && it->is_string()) message = http::QuoteBody(it->get<std::string>());
      if (auto it = status->find("reason"); it != status->end() && it->is_string()) reason = it->get<std::string>();
    }
    if (reason.empty()) return Fail(fmt::format("GET {}: status {}: {}", path, resp.status, message));
    return Fail(fmt::format("GET {}: status {} ({}): {}", path, resp.status, reason, message));
  }
  auto doc = json::Parse(resp.body);
  NTA_TRY_WRAP(doc, "GET {}: the list answer is not JSON", path);
  if (!doc->is_object()) return Fail(fmt::format("GET {}: the list answer is not an object", path));
  ListPage page;
  // A missing or null "items" leaves the page's default empty array, so an empty list is no error.
  if (auto it = doc->find("items"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(fmt::format("GET {}: \"items\" is not a list", path));
    page.items = std::move(*it);
  }
  // Each of these members is optional. Without "continue" the token stays empty, which marks the
  // last page; without a count `remaining` stays unset, which differs from 0.
  if (auto meta = doc->find("metadata"); meta != doc->end() && meta->is_object()) {
    if (auto it = meta->find("continue"); it != meta->end() && it->is_string()) page.continue_token = it->get<std::string>();
    if (auto it = meta->find("resourceVersion"); it != meta->end() && it->is_string())
      page.resource_version = it->get<std::string>();
    if (auto it = meta->find("remainingItemCount"); it != meta->end() && it->is_number_integer())
      page.remaining = it->get<int64_t>();
  }
  return page;
}

std::string NodesPath() { return "/api/v1/nodes"; }

std::string PodsPath(const std::string& ns) {
  if (ns.empty()) return "/api/v1/pods";
  // The namespace is escaped as one segment, so a "/" in it cannot lead to another route. "team-a"
  // gives "/api/v1/namespaces/team-a/pods".
  return "/api/v1/namespaces/" + http::EscapePathSegment(ns) + "/pods";
}

}  // namespace nta::clients::kube
