#include "cmd/server/server.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "cmd/jobs/jobs.h"
#include "config/parse_check.h"
#include "database/model/credentials.h"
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

Status StartTask(task::TaskGroup& tasks, const std::shared_ptr<ResultQueue>& queue, ListenerStart start,
                 std::string name) {
  std::string label = name;
  bool started = tasks.Spawn(label, [queue, start = std::move(start), name = std::move(name)](std::stop_token stop,
                                                                                              const Context&) {
    Status st = start(stop);
    queue->Put(st ? Error(fmt::format("The {} listener stopped", name)) : st.error());
  });
  if (!started) return Fail(fmt::format("The {} listener was not started: the server is stopping", label));
  return {};
}

}  // namespace

// DefaultListenerSetups and NewJobRuntime live in wiring.cpp, beside the other start-up
// wiring.

void LaunchJobs(services::Services& services, std::shared_ptr<JobRuntime> jobs) {
  const auto& manager = services.Config();
  if (!jobs) jobs = NewJobRuntime(services);
  // The scheduler holds its copy of the environment for as long as it runs.
  scheduler::JobEnv env = jobs->env;
  bool jobs_on = false;
  {
    auto cfg = manager.Read();
    jobs_on = cfg->Jobs.Enabled.value_or(false);
  }
  // Jobs read what the upload routes write: the same key-value store and search client.
  // Without jobs nothing is opened here, so a store that cannot be opened is reported by
  // the listeners' set-up, which needs it.
  if (jobs_on) {
    if (auto kv = services.KV(); kv) {
      env.kv = *kv;
    } else {
      LOG_ERROR("Jobs have no key-value store: {}", kv.error().Text());
    }
    if (auto client = services.Elasticsearch(); client) {
      env.es = *client;
    } else {
      LOG_ERROR("Jobs have no search client: {}", client.error().Text());
    }
  }
  // Due jobs run on the process's pool, within the share its ceiling keeps for them.
  auto scheduler = scheduler::NewSchedulerContext(Context::Background(), std::move(env), jobs->table,
                                                  scheduler::SchedulerOptions{.tasks = services.Pool()});
  if (!scheduler) LOG_FATAL("{}", scheduler.error().Text());
  services.Tasks().Spawn("scheduler", [s = *scheduler](std::stop_token stop, const Context& ctx) { s->Run(stop, ctx); });
  cmd::jobs::LaunchObjectStorageSync(manager, jobs->metrics, services.Tasks());
}

Status RunServer(services::Services& services, const ListenerSetups& setups) {
  const auto& manager = services.Config();
  auto& tasks = services.Tasks();
  bool query_on, metrics_on, admin_on, upload_on;
  std::string query_port, metrics_port;
  {
    auto cfg = manager.Read();
    LOG_INFO("Registering server routes, auth0 domain: {}", cfg->Auth0.Domain);
    const std::string& level = cfg->Admin.LogLevel;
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
    NTA_TRY(run);
    return StartTask(tasks, queue, std::move(*run), name);
  };
  if (query_on) {
    auto query = setups.query(manager);
    NTA_TRY(query);
    // Only the port texts are compared: the metrics routes ride on the query listener
    // when both name the same port text.
    if (metrics_on && metrics_port != query_port) {
      if (auto st = start(setups.metrics, "metrics"); !st) return st;
    }
    if (auto st = StartTask(tasks, queue, std::move(*query), "query"); !st) return st;
  } else if (metrics_on) {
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

Status Serve(services::Services& services, const ListenerSetups& setups) {
  LaunchJobs(services, setups.jobs);
  return RunServer(services, setups);
}

Status RunServerCommand(const std::string& config_path) {
  NTA_TRY_WRAP(config::CheckParsesInChild(config_path), "Failed to load config on server startup");
  auto services = services::Services::Load(config_path);
  NTA_TRY_WRAP(services, "Failed to load config on server startup");
  config::Config masked;
  {
    auto cfg = (*services)->Config().Read();
    LOG_INFO("Starting NTA server using auth0 domain {}", cfg->Auth0.Domain);
    masked = config::CopyWithoutSecrets(*cfg);
    // The tenancy database seals stored credentials and chat tokens with this key.
    if (cfg->Database.Enabled.value_or(true)) database::model::WarnOnWeakMasterKey(cfg->Admin.EncryptionKey);
  }
  std::string text;
  try {
    text = config::ToJSONText(masked);
  } catch (const std::exception&) {
    LOG_ERROR("Could not serialize config to log-friendly string");
  }
  LOG_INFO("Starting NTA server with configuration:\n{}", text);
  Status st = Serve(**services, DefaultListenerSetups(**services));
  // The process ends when one listener stops: a listener that failed leaves the service
  // incomplete, so the others are not drained first.
  if (!st) LOG_FATAL("{}", st.error().Text());
  return st;
}

}  // namespace nta::cmd
