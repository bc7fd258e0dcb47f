// The per-region job scheduler.
//
// Each region has a job list built from its configuration: one job for each JobRow
// that the region enables (change detection, the lost-nodes summary,
// autogrouping, the Kubernetes and orchestrator frontends) and any number of user
// alerts (CUSUM). One loop, run by the owner on a task of its own
// (Run), waits once per cycle for the earliest activation of all lists or for a
// region-update notice; due jobs run on a bounded share of the process's task pool,
// and closing the scheduler cancels them and waits for them. Region writes reach the loop through a persistent
// subscription of the configuration manager, so none is lost while the loop is busy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backends/backend.h"
#include "clients/elasticsearch/client.h"
#include "configmanager/manager.h"
#include "config/region.h"
#include "frontends/frontend.h"
#include "graphql/graph/resolver.h"
#include "jobs/metrics/metrics.h"
#include "kv/kv.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/task/elastic_pool.h"
#include "types/ids.h"
#include "webhooks/webhooks.h"

namespace nta::scheduler {

using types::ID;
using types::UUID;

inline constexpr std::chrono::seconds kRunTimeout{60};

// What the jobs reach: the configuration manager and the process's shared clients.
struct JobEnv {
  configmanager::ConfigManager manager;
  std::shared_ptr<const clients::elasticsearch::Client> es;
  std::shared_ptr<kv::KVStore> kv;
  std::shared_ptr<const http::Client> http;
  std::shared_ptr<jobs::metrics::JobMetrics> metrics;
  webhooks::WebhookOptions webhook;
  // The enabled data backends for the frontend jobs; BuildBackends of the manager when unset.
  std::function<Result<backends::BackendList>()> build_backends;
  // The process's analytics query resolver (lost nodes, CUSUM, autogrouping); one per
  // process, over the composition root's clients.
  std::shared_ptr<graphql::graph::QueryResolver> resolver;
  // Stores a value in the archive of the organization and region (autogrouping's dated copy).
  std::function<Status(const Context&, const ID& org, const ID& region, const std::string& name,
                       const std::string& value)>
      archive_put;
  // Bound of a run whose job sets no deadline of its own (the frontend jobs), so that no
  // peer can hold a worker of the pool for longer.
  std::chrono::nanoseconds run_timeout = kRunTimeout;
};

// A job's action: runs with the context and the environment it is given.
using Action = std::function<Status(const Context&, const JobEnv&)>;
// The entry point of a scheduled job.
using JobFunc = std::function<Status(const Context&, const ID& org, const ID& region, const JobEnv&)>;
// The cloud-fetch entry point (the administration trigger's).
using CloudFetchFunc = std::function<Status(const JobEnv&, const ID& org, const ID& region)>;
// The constructor of the archive re-index job: the job's pass, ready to run.
using ReindexFactory =
    std::function<Result<std::function<Status(const Context&)>>(const ID& org, const ID& region, const JobEnv&)>;

// A resource frontend as the frontend jobs use it: the frontends' own contract.
using Frontend = frontends::Uploader;
using FrontendFactory = std::function<Result<std::shared_ptr<Frontend>>(
    const Context&, const config::RegionConfig&, const configmanager::ConfigManager&)>;

// The job-function table: the entry points that callers outside the loop reach (the
// administration triggers) or replace (tests), shared by the loop and those callers so
// that both run the same functions. The entries of jobs not in this build return an
// error naming the job. A scheduled job's entry is named by its JobRow, whose run
// adapter fills it in DefaultJobTable.
struct JobTable {
  JobFunc autogrouping;
  JobFunc change_detection;
  CloudFetchFunc cloud_fetch;
  JobFunc cusum;
  JobFunc lost_nodes;
  ReindexFactory reindex;
  // The frontends the frontend jobs construct.
  FrontendFactory kube_frontend;
  FrontendFactory zr_orch_frontend;
};
JobTable DefaultJobTable();

// The names of the scheduled jobs that callers look up by name: each is its row's name.
inline constexpr std::string_view kLostNodesName = "lost-node-summary";
inline constexpr std::string_view kZROrchFrontendName = "zr-orch-frontend";
inline constexpr std::string_view kKubeFrontendName = "kube-frontend";

// One scheduled job, the same in every region: its row is all that the list, the fixed
// identities, the loop and the default table know of it. A new job is a row (with its run
// adapter); it needs an entry in JobTable only when a caller outside the loop runs or
// replaces it.
struct JobRow {
  std::string_view name;   // in the list and the log lines
  UUID id;                 // the same in every region and build
  std::string_view label;  // of the start-up line "Starting <label> on cron schedule <schedule>"
  // The YAML path of the schedule in the region configuration, named by the errors about
  // it; the job is on where the flag "enabled" beside it holds. Both fields are found by
  // this text in the configuration's record tables, so it is their only spelling here.
  std::string_view setting;
  // The run adapter: the job's entry point over the JobEnv, made for `table` (a frontend
  // job takes its frontend from there).
  JobFunc (*run)(const JobTable& table) = nullptr;
  // The table's entry of a job that callers outside the loop run or replace:
  // DefaultJobTable fills it from `run`, and the loop runs what the entry holds.
  JobFunc JobTable::*entry = nullptr;
  // The runs serialise on a lock of their own, so they wait on the loop's lane of one
  // worker instead of holding workers of the pool.
  bool lane = false;
};
// The rows, in the order the list is built and logged.
const std::vector<JobRow>& JobRows();
// Fails, naming the row, when two rows share a name or an identity, a row has no run
// adapter, or a row's setting is not a text field of the region configuration with the
// flag "enabled" beside it. Every list is built only from rows that pass, so rows that do
// not pass stop the start (NewSchedulerContext).
Status CheckJobRows(std::span<const JobRow> rows);
// The identity of the scheduled job `name`; the empty UUID for any other name.
const UUID& FixedJobID(std::string_view name);

class Job {
 public:
  virtual ~Job() = default;
  virtual const Action& GetAction() const = 0;
  virtual const UUID& ID() const = 0;
  virtual const std::string& Name() const = 0;
  virtual const std::string& Schedule() const = 0;
};

class BasicJob final : public Job {
 public:
  BasicJob(std::string name, UUID id, Action action, std::string schedule, types::ID org, types::ID region)
      : name_(std::move(name)),
        id_(std::move(id)),
        action_(std::move(action)),
        schedule_(std::move(schedule)),
        org_(std::move(org)),
        region_(std::move(region)) {}
  const Action& GetAction() const override { return action_; }
  const UUID& ID() const override { return id_; }
  const std::string& Name() const override { return name_; }
  const std::string& Schedule() const override { return schedule_; }
  const types::ID& Org() const { return org_; }
  const types::ID& Region() const { return region_; }

 private:
  std::string name_;
  UUID id_;
  Action action_;
  std::string schedule_;
  types::ID org_;
  types::ID region_;
};

using JobList = std::map<UUID, std::shared_ptr<const Job>>;

// Binds an entry point to the organization and region.
Action WrapJob(JobFunc fn, ID org, ID region);

// One region's list. A schedule that does not parse leaves its job out with an error line.
Result<JobList> BuildJobList(const Context& ctx, const ID& org, const ID& region, const JobEnv& env,
                             const JobTable& table);

// The id of the user alert at position i: a version 4 UUID drawn from a generator seeded
// with i, the same in every build.
UUID UserAlertID(size_t position);

// The time from `at` to the schedule's next activation in `zone` (the cron wait), or
// why the schedule cannot run: it does not parse, has no activation, or is an "@every"
// interval under one second (which would run the job as often as the loop can).
Result<std::chrono::nanoseconds> ScheduleWait(std::string_view schedule, std::string_view zone,
                                              std::chrono::sys_time<std::chrono::nanoseconds> at);

struct SchedulerOptions {
  // Workers running due jobs at once (autogrouping has a lane of one of its own).
  size_t max_parallel_jobs = 64;
  // Of those, the most one organization's runs may hold at once, so that the others
  // always find a worker free within one run's turn; 0: an eighth of max_parallel_jobs.
  size_t max_parallel_jobs_per_org = 0;
  // Due runs waiting for a worker (one organization's at most a quarter of them); runs
  // beyond it are skipped and counted.
  size_t max_queued_jobs = 4096;
  // The lines of a job's runs (whatever the run logs), and the lines of an organization's
  // skipped runs: at most run_log_lines info lines and run_log_alarms warning and error
  // lines each run_log_every, beside the first warning or error line of every run, which
  // always passes (a run's failure); the next line after a pause says how many were held
  // back.
  size_t run_log_lines = 4;
  size_t run_log_alarms = 4;
  std::chrono::milliseconds run_log_every{60'000};
  // The process's task pool, whose threads run the workers; null: a pool of the
  // scheduler's own.
  std::shared_ptr<task::ElasticPool> tasks;
};

// Workers running due jobs on threads of a task pool, at most `workers` at once: a run
// waits here, behind other runs, never in the pool's queue, so no request waits behind a
// job. Runs are queued by flow (the organization) and handed out round-robin across the
// flows, first come first served within one; a flow holds at most `per_flow` workers, so
// one organization's schedule delays only its own runs. A run whose job already has a run
// waiting is skipped rather than queued behind it. A worker takes runs until none it may
// take is left, then gives its thread back. Each run gets a fresh context that Stop cancels.
class JobPool {
 public:
  enum class Outcome { kQueued, kAlreadyWaiting, kStillRunning, kFull };
  JobPool(std::string name, size_t workers, size_t max_queue, std::shared_ptr<task::ElasticPool> tasks = nullptr,
          size_t per_flow = 0);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;
  // A run of no organization and no job key; false when the queue is full or the pool stopped.
  bool Submit(std::function<void(const Context&)> fn);
  // The run of `flow`; `key` names its job (empty: none), and a run whose key still waits
  // is not queued again.
  Outcome Submit(const std::string& flow, const std::string& key, std::function<void(const Context&)> fn);
  // Keeps `key` busy while the token lives: a run of it is not queued (kStillRunning). A run
  // takes one for as long as it, or a post it handed off, has not ended.
  std::shared_ptr<void> Hold(const std::string& key);
  // Cancels the running runs, drops the queued ones and waits for the workers to end.
  void Stop();
  // Most workers that ran at once.
  size_t Threads() const;
  // Most workers that one flow held at once.
  size_t PeakPerFlow() const;

 private:
  struct Entry {
    std::string key;
    std::function<void(const Context&)> fn;
  };
  struct Flow {
    std::deque<Entry> queue;
    size_t running = 0;
  };
  // The next run to start, round-robin over the flows under their share; false if none.
  bool TakeNext(std::string& flow, Entry& entry);
  void Work();
  std::string name_;
  size_t max_workers_;
  size_t max_queue_;
  size_t per_flow_;
  std::shared_ptr<task::ElasticPool> tasks_;
  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable all_done_;
  std::map<std::string, Flow> flows_;           // flows with runs waiting or running
  std::deque<std::string> ring_;                // flows with runs waiting, in turn order
  std::map<std::string, size_t> waiting_keys_;  // keys of waiting runs
  struct Held {
    std::mutex mu;
    std::map<std::string, size_t> keys;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();  // outlives the pool in its tokens
  size_t queued_ = 0;
  size_t workers_ = 0;  // running on the pool
  size_t peak_workers_ = 0;
  size_t peak_per_flow_ = 0;
  bool stopped_ = false;
};

class Scheduler {
 public:
  Scheduler(Context ctx, JobEnv env, JobTable table, SchedulerOptions options, ID forced_org, ID forced_region);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The loop: returns at once when jobs.enabled is off (read once, here), else runs
  // cycles until `stop` is requested, Close is called or `ctx` ends (seen when the
  // loop wakes). The owner runs it on a task of its own.
  void Run(std::stop_token stop, const Context& ctx);
  // Ends the loop, cancels the running jobs and joins the pools.
  void Close();

  const ID& ForcedOrg() const { return forced_org_; }
  const ID& ForcedRegion() const { return forced_region_; }
  const JobEnv& Env() const { return env_; }
  const JobTable& Table() const { return table_; }

  // Installs a region's list (start-up lists).
  void SetJobs(const ID& region, JobList list);
  // A copy of the lists, for inspection.
  std::map<ID, JobList> Jobs() const;
  // Region lists built from notices so far.
  uint64_t Rebuilds() const { return rebuilds_.load(); }
  // Worker threads started so far.
  size_t PoolThreads() const { return pool_.Threads() + lane_.Threads(); }
  // Most workers one organization held at once.
  size_t PeakWorkersPerOrg() const { return pool_.PeakPerFlow(); }
  // Runs skipped because they could not start in their turn, or past their
  // organization's run rate (quotas.job_runs_per_minute).
  uint64_t SkippedRuns() const { return skipped_.load(); }
  uint64_t RateSkippedRuns() const { return rate_skipped_.load(); }

  // One search of the due list at `now` (exposed for the benchmark and tests). Each job
  // keeps its next activation from one search to the next: it is computed from `now`
  // only when the job is first seen (or its schedule or the zone changed), and moved on
  // by Ran, so a job on a short schedule cannot push a longer one back.
  struct Due {
    std::vector<std::shared_ptr<const Job>> jobs;
    std::vector<ID> regions;  // the region of each job
    std::chrono::sys_time<std::chrono::nanoseconds> at;
  };
  std::optional<Due> FindNextJob(std::chrono::sys_time<std::chrono::nanoseconds> now) const;
  // After the due jobs were started at `now`: each job's next activation is the one
  // after the activation just run, on its own schedule (the last activation plus the interval for
  // "@every"), or, when the loop fell behind past that one, the first after `now`.
  void Ran(const Due& due, std::chrono::sys_time<std::chrono::nanoseconds> now);

 private:
  void RebuildPending();
  void Dispatch(const std::shared_ptr<const Job>& job);
  // Whether `org` may start one more run now (a token bucket of quotas.job_runs_per_minute),
  // spending its token when `spend`.
  bool RunToken(const std::string& org, bool spend);
  // The context of the posts a job's runs hand off, ended when the job leaves its
  // region's list or the scheduler closes.
  Context PostsOf(const ID& region, const UUID& id);
  void EndPostsOfRemoved(const ID& region, const JobList& list);

  Context ctx_;
  JobEnv env_;
  JobTable table_;
  SchedulerOptions options_;
  ID forced_org_;
  ID forced_region_;
  std::shared_ptr<configmanager::RegionSubscription> updates_;
  std::stop_source close_;
  mutable std::mutex jobs_mu_;  // the loop alone writes; others only copy
  std::map<ID, JobList> jobs_;
  struct Activation {
    std::string schedule;
    std::string zone;
    std::chrono::sys_time<std::chrono::nanoseconds> at;
  };
  // Each listed job's next activation; guarded by jobs_mu_, kept by FindNextJob (which
  // drops the jobs no longer listed) and moved on by Ran.
  mutable std::map<std::pair<ID, UUID>, Activation> next_;
  std::atomic<uint64_t> rebuilds_{0};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> rate_skipped_{0};
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex buckets_mu_;
  std::map<std::string, Bucket> buckets_;
  Context posts_root_ = Context::Background().WithCancel();
  std::mutex posts_mu_;
  std::map<std::pair<ID, UUID>, Context> posts_;
  // The log gates of each job's runs and of each organization's skipped runs.
  class RunLog;
  std::shared_ptr<RunLog> run_log_;
  JobPool pool_;
  JobPool lane_;  // the runs of the jobs whose row asks for the lane (autogrouping)
};

// Builds the scheduler with its start-up lists: the empty organization and region,
// then the forced ones (stored under the forced region, or replacing the first list
// when no region is forced). Fails when either list cannot be built.
Result<std::shared_ptr<Scheduler>> NewSchedulerContext(const Context& ctx, JobEnv env,
                                                       JobTable table = DefaultJobTable(),
                                                       SchedulerOptions options = {});

}  // namespace nta::scheduler
