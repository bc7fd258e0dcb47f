/*
 * Starts the server process: loads the configuration, logs a copy without secrets, launches the
 * background jobs, then runs the enabled listeners. Each listener runs on its own detached thread
 * and reports through a shared ResultQueue, on which RunServer blocks. Since the first result ends
 * that wait, one listener stopping ends RunServer, whichever it was, and RunServer therefore
 * returns only errors.
 */
#include "cmd/server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cmd/jobs/jobs.h"
#include "jobs/metrics/metrics.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/task/task_group.h"
#include "scheduler/scheduler.h"

namespace nta::cmd {

namespace {

// The listeners' results: the first error delivered wins.
class ResultQueue {
 public:
  void Put(Error err) {
    {
      std::lock_guard lock(mu_);
      errors_.push_back(std::move(err));
    }
    cv_.notify_one();
  }
  Error Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !errors_.empty(); });
    Error err = errors_.front();
    errors_.pop_front();
    return err;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> errors_;
};

void StartTask(const std::shared_ptr<ResultQueue>& queue, ListenerStart start, std::string name) {
  // The thread is detached and may outlive RunServer, so it shares ownership of the queue and owns
  // its start function and name. A clean stop is turned into an error too, because RunServer waits
  // for any listener's end.
  std::thread([queue, start = std::move(start), name = std::move(name)] {
    Status st = start();
    queue->Put(st ? Error(fmt::format("The {} listener stopped", name)) : st.error());
  }).detach();
}

}  // namespace

// DefaultListenerSetups lives in wiring.cpp, beside the other start-up wiring.

void LaunchJobs(const config::manager::ConfigManager& manager) {
  // Until the composition root owns them, the jobs' shared clients live here for the
  // life of the process.
  static auto job_metrics = std::make_shared<::nta::jobs::metrics::JobMetrics>();
  static task::TaskGroup tasks;
  static std::shared_ptr<scheduler::Scheduler> keep;
  scheduler::JobEnv env;
  env.manager = manager;
  env.kv = manager.Store();
  env.metrics = job_metrics;
  http::ClientOptions webhook_options;
  webhook_options.timeout = std::chrono::seconds(120);
  env.http = std::make_shared<http::Client>(webhook_options);
  clients::elasticsearch::ClientSettings es;
  {
    auto cfg = manager.Read();
    job_metrics->Init(metrics::DefaultRegistry(), cfg->Admin.Prometheus.Namespace);
    es = {cfg->Backends.ES.Host, cfg->Backends.ES.User, cfg->Backends.ES.Password};
  }
  if (auto client = clients::elasticsearch::InitElasticSearchClient(es); client) {
    env.es = *client;
  } else {
    // A missing search client is not fatal: `env.es` stays unset and the scheduler is still
    // created.
    LOG_ERROR("Jobs have no search client: {}", client.error().Text());
  }
  auto scheduler = scheduler::NewSchedulerContext(Context::Background(), std::move(env));
  // LOG_FATAL must not return, as the next line dereferences the result.
  if (!scheduler) LOG_FATAL("{}", scheduler.error().Text());
  keep = *scheduler;
  // The task holds its own pointer to the scheduler, so it does not depend on `keep`, which is
  // destroyed before `tasks` at exit.
  tasks.Spawn("scheduler", [s = keep](std::stop_token stop, const Context& ctx) { s->Run(stop, ctx); });
  cmd::jobs::LaunchObjectStorageSync(manager);
}

Status RunServer(const config::manager::ConfigManager& manager, const ListenerSetups& setups) {
  bool query_on, metrics_on, admin_on, upload_on;
  std::string query_port, metrics_port;
  {
    auto cfg = manager.Read();
    LOG_INFO("Registering server routes, auth0 domain: {}", cfg->Auth0.Domain);
    const std::string& level = cfg->Admin.LogLevel;
    // An unknown level text falls back to info.
    log::Level l = level == "trace"   ? log::Level::trace
                   : level == "debug" ? log::Level::debug
                   : level == "warn"  ? log::Level::warn
                   : level == "error" ? log::Level::error
                                      : log::Level::info;
    log::SetLevel(l);
    query_on = cfg->HTTP.Query.GetEnabled();
    metrics_on = cfg->HTTP.Metrics.GetEnabled();
    admin_on = cfg->HTTP.Admin.GetEnabled();
    upload_on = cfg->HTTP.Upload.GetEnabled();
    query_port = cfg->HTTP.Query.Port;
    metrics_port = cfg->HTTP.Metrics.Port;
  }
  auto queue = std::make_shared<ResultQueue>();
  auto start = [&](const ListenerSetup& setup, const char* name) -> Status {
    auto run = setup(manager);
    if (!run) return std::unexpected(run.error());
    StartTask(queue, std::move(*run), name);
    return {};
  };
  if (query_on) {
    // The query listener is set up first but started only after the metrics one, so a failed
    // metrics setup returns before any query thread runs. With ports "8080" and "8080" no metrics
    // thread is started; "8080" and "08080" differ as text and start both.
    auto query = setups.query(manager);
    if (!query) return std::unexpected(query.error());
    // Only the port texts are compared: the metrics routes ride on the query listener
    // when both name the same port text.
    if (metrics_on && metrics_port != query_port) {
      if (auto st = start(setups.metrics, "metrics"); !st) return st;
    }
    StartTask(queue, std::move(*query), "query");
  } else if (metrics_on) {
    // Without a query listener to share, metrics needs its own, whatever its port.
    if (auto st = start(setups.metrics, "metrics"); !st) return st;
  }
  if (admin_on) {
    if (auto st = start(setups.admin, "admin"); !st) return st;
  }
  if (upload_on) {
    if (auto st = start(setups.upload, "upload"); !st) return st;
  }
  return std::unexpected(queue->Take());
}

Status RunServerCommand(const std::string& config_path, const ListenerSetups& setups) {
  auto manager = config::manager::LoadConfig(config_path);
  if (!manager) {
    return Fail(Error("Failed to load config on server startup: " + manager.error().Text(), manager.error()));
  }
  // Only this copy is turned into text, so the logged configuration cannot contain the secrets
  // that CopyWithoutSecrets removes.
  config::Config masked;
  {
    auto cfg = manager->Read();
    LOG_INFO("Starting NTA server using auth0 domain {}", cfg->Auth0.Domain);
    masked = config::CopyWithoutSecrets(*cfg);
  }
  std::string text;
  try {
    text = config::ToJSONText(masked);
  } catch (const std::exception&) {
    // The text only feeds the log, so a failure here leaves it empty and start-up goes on.
    LOG_ERROR("Could not serialize config to log-friendly string");
  }
  LOG_INFO("Starting NTA server with configuration:\n{}", text);
  LaunchJobs(*manager);
  return RunServer(*manager, setups);
}

}  // namespace nta::cmd
