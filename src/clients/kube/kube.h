// A small Kubernetes API client: the client configuration resolved from kubeconfig files
// or the in-cluster environment, and paged listing of core objects.
//
// Only what the resource fetchers need: GET of list routes with `limit` and `continue`,
// one page in memory at a time. Credential plugins (exec, auth-provider) would run
// commands named by a file, so a user that names one is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"

namespace nta::clients::kube {

// Where a configuration is looked for, in order: `explicit_path` when set; else the
// files of `kubeconfig_env` (':'-separated, missing ones skipped); else
// `home`/.kube/config; else the in-cluster environment.
struct LoadingRules {
  std::string explicit_path;
  std::string kubeconfig_env;  // the value of KUBECONFIG
  std::string home;            // the user's home directory
  // The in-cluster environment: KUBERNETES_SERVICE_HOST and _PORT, and the directory
  // of the service account's token and ca.crt.
  std::string service_host;
  std::string service_port;
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";

  // The rules from this process's environment.
  static LoadingRules FromEnvironment(std::string explicit_path);
};

// A resolved client configuration.
struct ClientConfig {
  std::string server;  // "https://host:port", no trailing slash
  std::string ca_file;
  std::string ca_pem;
  std::string cert_file;
  std::string cert_pem;
  std::string key_file;
  std::string key_pem;
  std::string token;
  std::string token_file;  // read again whenever a client is made
  bool insecure = false;
  std::string context;  // the chosen context's name ("" in cluster)
};

// Resolves the configuration: the chosen context (`context_override` when set, else the
// file's current context), its cluster and its user. Relative file names in a kubeconfig
// are taken from that file's directory.
Result<ClientConfig> ResolveConfig(const LoadingRules& rules, const std::string& context_override);

// One page of a list answer.
struct ListPage {
  json::Value items = json::Value::array();
  std::string continue_token;           // metadata.continue; empty on the last page
  std::optional<int64_t> remaining;     // metadata.remainingItemCount, when sent
  std::string resource_version;         // metadata.resourceVersion
};

// Reads the answer to a list request of `path`: a status other than 200 is an error
// naming the status and the message of the answer's Status object (or its body, cut);
// a body that is not a JSON object, or whose "items" is not a list, is an error too.
Result<ListPage> ReadListAnswer(const std::string& path, const http::Response& resp);

// Requests are bounded by `timeout` each, so a peer that hangs ends the caller's run.
inline constexpr std::chrono::seconds kRequestTimeout{60};

class Client {
 public:
  // Reads the token file when one is configured; fails when it cannot be read.
  static Result<std::shared_ptr<Client>> New(const ClientConfig& cfg,
                                             std::chrono::milliseconds timeout = kRequestTimeout);
  // GET `path` (as given: the caller escapes its segments) with `limit` and, when not
  // empty, `continue`. A status other than 200 is an error naming the status and the
  // message of the answer's Status object (or its body, cut).
  Result<ListPage> List(const Context& ctx, const std::string& path, int64_t limit,
                        const std::string& continue_token) const;
  // Requests made so far (for benchmarks and tests).
  uint64_t Calls() const { return calls_.load(); }

 private:
  Client(ClientConfig cfg, std::string token, std::shared_ptr<http::Client> http)
      : cfg_(std::move(cfg)), token_(std::move(token)), http_(std::move(http)) {}
  ClientConfig cfg_;
  std::string token_;
  std::shared_ptr<http::Client> http_;
  mutable std::atomic<uint64_t> calls_{0};
};

// The list routes of the core API.
std::string NodesPath();
// Pods of one namespace; the empty namespace lists the pods of all namespaces.
std::string PodsPath(const std::string& ns);

}  // namespace nta::clients::kube
