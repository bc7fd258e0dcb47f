#include "scheduler/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>

#include "backends/build.h"
#include "frontends/kube/kube.h"
#include "frontends/zr_orchestrator/zr_orchestrator.h"
#include "jobs/cloudresourcefetching/cloudresourcefetching.h"
#include "jobs/autogrouping/autogrouping.h"
#include "jobs/change_detection/change_detection.h"
#include "jobs/cusum/cusum.h"
#include "jobs/lost_nodes/lost_nodes.h"
#include "platform/log/log.h"
#include "utils/duration.h"

namespace nta::scheduler {

namespace {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

constexpr std::chrono::seconds kBuildTimeout{60};

SysNanos SysNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

Status NotInBuild(std::string_view job) { return Fail(fmt::format("The {} job is not available in this build", job)); }

// Rounded to the nearest whole second, halves away from zero.
int64_t RoundSeconds(std::chrono::nanoseconds d) { return std::llround(static_cast<double>(d.count()) / 1e9); }

Status Upload(const std::string& label, const FrontendFactory& factory, const ID& org, const ID& region,
              const Context& ctx, const JobEnv& env) {
  auto cfg = env.manager.LoadRegionConfig(ctx, org, region);
  NTA_TRY(cfg);
  if (!env.build_backends) return Fail(fmt::format("Could not create backends for {} Job: no backends in this build", label));
  auto list = env.build_backends();
  NTA_TRY_WRAP(list, "Could not create backends for {} Job", label);
  if (!factory) return Fail(fmt::format("Could not create frontend for {} Job: no frontend in this build", label));
  auto frontend = factory(ctx, **cfg, env.manager);
  NTA_TRY_WRAP(frontend, "Could not create frontend for {} Job", label);
  return (*frontend)->UploadAllResources(ctx, org, region, *list, (*cfg)->AllFilters());
}

// A frontend job: a run of the frontend that `factory` constructs. `label` names the job
// in its errors.
JobFunc FrontendJob(std::string label, FrontendFactory factory) {
  return [label = std::move(label), factory = std::move(factory)](const Context& parent, const ID& org,
                                                                  const ID& region, const JobEnv& env) -> Status {
    // The frontends name no deadline of their own; a cluster that pages for ever would
    // otherwise keep this worker of the pool.
    Context ctx = parent.WithTimeout(env.run_timeout);
    Status st = Upload(label, factory, org, region, ctx, env);
    ctx.Cancel();
    return st;
  };
}

bool On(const config::Flag& f) { return f.value_or(false); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The cron parser takes "@every 0s" (or a negative interval) as one second; here such a
// schedule is refused in the words of the parser's own duration error.
Status CheckInterval(std::string_view schedule) {
  if (schedule.starts_with("TZ=") || schedule.starts_with("CRON_TZ=")) {
    size_t space = schedule.find(' ');
    if (space == std::string_view::npos) return {};  // the parser says what is missing
    schedule = TrimSpace(schedule.substr(space));
  }
  if (!schedule.starts_with("@every ")) return {};
  auto interval = utils::ParseStandardDuration(schedule.substr(7));
  if (!interval) return {};  // the parser's own error
  if (*interval < std::chrono::seconds(1))
    return Fail(fmt::format("failed to parse duration {}: an interval under one second is not allowed", schedule));
  return {};
}

}  // namespace

Result<std::chrono::nanoseconds> ScheduleWait(std::string_view schedule, std::string_view zone, SysNanos at) {
  NTA_TRY(CheckInterval(schedule));
  return utils::CalculateNapTimeTimezoneAt(schedule, zone, at);
}

namespace {

Status RunChangeDetection(const Context& ctx, const ID& org, const ID& region, const JobEnv& env) {
  jobs::change_detection::Deps deps{env.manager, env.es, env.kv, env.http, env.webhook, {}};
  return jobs::change_detection::ChangeDetectionJob(ctx, org, region, deps);
}

Status RunCusum(const Context& ctx, const ID& org, const ID& region, const JobEnv& env) {
  jobs::cusum::Deps deps{env.manager, env.resolver, env.http, env.webhook, {}};
  return jobs::cusum::CusumDetectionJob(ctx, org, region, deps);
}

Status RunLostNodes(const Context& ctx, const ID& org, const ID& region, const JobEnv& env) {
  jobs::lost_nodes::Deps deps{env.manager, env.resolver, env.http, env.webhook, {}};
  return jobs::lost_nodes::LostNodesSummaryJob(ctx, org, region, deps);
}

Status RunCloudFetch(const JobEnv& env, const ID& org, const ID& region) {
  return jobs::cloudresourcefetching::CloudResourceFetchingJob(env.manager, org, region, {env.build_backends, {}});
}

// One lock and one job directory (read now, at start) for every run of the function.
JobFunc AutogroupingRuns() {
  return [lock = std::make_shared<jobs::autogrouping::RunLock>(), dir = jobs::autogrouping::JobDirectoryFromEnvironment()](
             const Context& ctx, const ID& org, const ID& region, const JobEnv& env) {
    jobs::autogrouping::Deps deps;
    deps.manager = env.manager;
    deps.resolver = env.resolver;
    deps.kv = env.kv;
    deps.archive_put = env.archive_put;
    deps.metrics = env.metrics;
    deps.lock = lock;
    deps.job_directory = dir;
    return jobs::autogrouping::AutogroupingGenerationJob(ctx, org, region, deps);
  };
}

// The two fields of a row's setting, found through the region configuration's record
// tables: the members from the configuration down to the job's record, then the schedule
// text and the switch in that record.
struct RowFields {
  std::vector<const config::Member*> path;
  const config::Member* schedule = nullptr;
  const config::Member* enabled = nullptr;

  const void* Record(const config::RegionConfig& cfg) const {
    const void* at = &cfg;
    for (const config::Member* m : path) at = m->Get(at);
    return at;
  }
  bool Enabled(const config::RegionConfig& cfg) const {
    return On(*static_cast<const config::Flag*>(enabled->Get(Record(cfg))));
  }
  const std::string& Schedule(const config::RegionConfig& cfg) const {
    return *static_cast<const std::string*>(schedule->Get(Record(cfg)));
  }
};

const config::Member* MemberNamed(const config::RecordDesc& desc, std::string_view yaml) {
  for (const config::Member& m : desc.members)
    if (m.spec.yaml == yaml) return &m;
  return nullptr;
}

Result<RowFields> FieldsOf(std::string_view setting) {
  RowFields f;
  size_t last = setting.rfind('.');
  if (last == std::string_view::npos)
    return Fail(fmt::format("{} names no record of the region configuration", setting));
  const config::RecordDesc* desc = &config::RegionConfig::Describe();
  std::string_view records = setting.substr(0, last);
  for (size_t from = 0; from <= records.size();) {
    size_t dot = std::min(records.find('.', from), records.size());
    std::string_view key = records.substr(from, dot - from);
    const config::Member* m = MemberNamed(*desc, key);
    if (!m || !m->record)
      return Fail(fmt::format("{} is no record of the region configuration", records.substr(0, dot)));
    f.path.push_back(m);
    desc = m->record;
    from = dot + 1;
  }
  f.schedule = MemberNamed(*desc, setting.substr(last + 1));
  if (!f.schedule || f.schedule->ops != &config::OpsOf<std::string>())
    return Fail(fmt::format("{} is no text field of the region configuration", setting));
  f.enabled = MemberNamed(*desc, "enabled");
  if (!f.enabled || f.enabled->ops != &config::OpsOf<config::Flag>())
    return Fail(fmt::format("{} has no flag \"enabled\" beside it in {}", setting, records));
  return f;
}

Result<std::vector<RowFields>> FieldsOfRows(std::span<const JobRow> rows) {
  std::vector<RowFields> fields;
  for (size_t i = 0; i < rows.size(); ++i) {
    const JobRow& row = rows[i];
    for (size_t j = 0; j < i; ++j) {
      if (rows[j].name == row.name) return Fail(fmt::format("The job rows repeat the name {}", row.name));
      if (rows[j].id == row.id)
        return Fail(fmt::format("The job rows {} and {} share the identity {}", rows[j].name, row.name, row.id));
    }
    if (!row.run) return Fail(fmt::format("The job row {} has no run adapter", row.name));
    auto f = FieldsOf(row.setting);
    NTA_TRY_WRAP(f, "The job row {}", row.name);
    fields.push_back(std::move(*f));
  }
  return fields;
}

// The rows' fields, found once; an error stops every list, so the first one (at start).
const Result<std::vector<RowFields>>& RowFieldsOfJobRows() {
  static const Result<std::vector<RowFields>> fields = FieldsOfRows(JobRows());
  return fields;
}

const JobRow* FindRow(std::string_view name) {
  for (const JobRow& row : JobRows())
    if (row.name == name) return &row;
  return nullptr;
}

}  // namespace

const std::vector<JobRow>& JobRows() {
  static const std::vector<JobRow> rows = {
      {.name = "autogrouping",
       .id = UUID("001c5ab8-d4d9-409f-8461-db68c31dc1ac"),
       .label = "Autogroups",
       .setting = "jobs.autogroups.run_time",
       .run = [](const JobTable&) { return AutogroupingRuns(); },
       .entry = &JobTable::autogrouping,
       .lane = true},
      {.name = "change-detection",
       .id = UUID("10649b57-929f-439a-9451-fa568315f08c"),
       .label = "ChangeDetection",
       .setting = "jobs.change_detection.run_time",
       .run = [](const JobTable&) { return JobFunc(RunChangeDetection); },
       .entry = &JobTable::change_detection},
      {.name = kLostNodesName,
       .id = UUID("a0fb62fd-663e-429a-9376-25d98830c349"),
       .label = "LostNodes",
       .setting = "jobs.lost_nodes.run_time",
       .run = [](const JobTable&) { return JobFunc(RunLostNodes); },
       .entry = &JobTable::lost_nodes},
      {.name = kZROrchFrontendName,
       .id = UUID("1d67a677-04fc-4184-a843-6a3851ac5094"),
       .label = "ZR Orch Frontend",
       .setting = "frontends.zr_orchestrator.schedule",
       .run = [](const JobTable& t) { return FrontendJob("ZR Orch", t.zr_orch_frontend); }},
      {.name = kKubeFrontendName,
       .id = UUID("707ffbe6-8c55-4457-aaa4-1efd61af5f17"),
       .label = "Kube Frontend",
       .setting = "frontends.kube.schedule",
       .run = [](const JobTable& t) { return FrontendJob("Kube", t.kube_frontend); }},
  };
  return rows;
}

Status CheckJobRows(std::span<const JobRow> rows) {
  NTA_TRY(FieldsOfRows(rows));
  return {};
}

JobTable DefaultJobTable() {
  JobTable t;
  t.cloud_fetch = RunCloudFetch;
  t.cusum = RunCusum;
  t.reindex = [](const ID&, const ID&, const JobEnv&) -> Result<std::function<Status(const Context&)>> {
    return std::unexpected(NotInBuild("archive re-index").error());
  };
  t.kube_frontend = [](const Context& ctx, const config::RegionConfig& cfg,
                       const configmanager::ConfigManager& m) -> Result<std::shared_ptr<Frontend>> {
    auto f = frontends::kube::NewFrontend(ctx, cfg, m);
    NTA_TRY(f);
    return std::shared_ptr<Frontend>(std::move(*f));
  };
  t.zr_orch_frontend = [](const Context& ctx, const config::RegionConfig& cfg,
                          const configmanager::ConfigManager& m) -> Result<std::shared_ptr<Frontend>> {
    auto f = frontends::zr_orchestrator::NewFrontend(ctx, cfg, m);
    NTA_TRY(f);
    return std::shared_ptr<Frontend>(std::move(*f));
  };
  // The scheduled runs of a row's job and the triggered ones run the same entry, so the
  // autogrouping runs take turns on one lock.
  for (const JobRow& row : JobRows())
    if (row.entry) t.*row.entry = row.run(t);
  return t;
}

const UUID& FixedJobID(std::string_view name) {
  static const UUID none;
  const JobRow* row = FindRow(name);
  return row ? row->id : none;
}

Action WrapJob(JobFunc fn, ID org, ID region) {
  return [fn = std::move(fn), org = std::move(org), region = std::move(region)](const Context& ctx,
                                                                                const JobEnv& env) -> Status {
    if (!fn) return Fail("job entry point is missing");
    return fn(ctx, org, region, env);
  };
}

UUID UserAlertID(size_t position) {
  std::mt19937_64 gen(static_cast<uint64_t>(position));
  std::array<unsigned char, 16> b{};
  for (size_t i = 0; i < 16; i += 8) {
    uint64_t v = gen();
    for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  s.reserve(36);
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return UUID(std::move(s));
}

Result<JobList> BuildJobList(const Context& ctx, const ID& org, const ID& region, const JobEnv& env,
                             const JobTable& table) {
  auto loaded = env.manager.LoadRegionConfig(ctx.WithTimeout(kBuildTimeout), org, region);
  NTA_TRY_WRAP(loaded, "Could not build the jobs map for region {}", region);
  const config::RegionConfig& cfg = **loaded;
  JobList list;
  // With jobs off no schedule is ever run in this process, so a schedule that cannot
  // run is no error worth an operator's attention.
  bool would_run;
  {
    auto process = env.manager.Read();
    would_run = process->Jobs.Enabled.value_or(false);
  }
  auto schedule_error = [&](std::string_view setting, const Error& err) {
    if (would_run) {
      LOG_ERROR("Region {}: {}: {}", region, setting, err.Text());
    } else {
      LOG_DEBUG("Region {}: {}: {} (jobs are off)", region, setting, err.Text());
    }
  };
  const SysNanos now = SysNow();

  const auto& fields = RowFieldsOfJobRows();
  NTA_TRY(fields);
  const std::vector<JobRow>& rows = JobRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const JobRow& row = rows[i];
    const RowFields& field = (*fields)[i];
    if (!field.Enabled(cfg)) continue;
    const std::string& schedule = field.Schedule(cfg);
    LOG_INFO("Starting {} on cron schedule {}", row.label, schedule);
    if (auto wait = ScheduleWait(schedule, "Local", now); !wait) {
      schedule_error(row.setting, wait.error());
      continue;
    }
    JobFunc run = row.entry ? table.*row.entry : row.run(table);
    list[row.id] = std::make_shared<BasicJob>(std::string(row.name), row.id, WrapJob(std::move(run), org, region),
                                              schedule, org, region);
  }
  if (cfg.Jobs.UserAlerts) {
    const auto& alerts = *cfg.Jobs.UserAlerts;
    for (size_t i = 0; i < alerts.size(); ++i) {
      if (auto wait = ScheduleWait(alerts[i].RunTime, "Local", now); !wait) {
        schedule_error(fmt::format("jobs.user_alerts[{}].run_time", i), wait.error());
        continue;
      }
      UUID id = UserAlertID(i);
      list[id] = std::make_shared<BasicJob>(alerts[i].Action, id, WrapJob(table.cusum, org, region),
                                            alerts[i].RunTime, org, region);
    }
  }
  return list;
}

// --- pool ---------------------------------------------------------------------------

JobPool::JobPool(std::string name, size_t workers, size_t max_queue, std::shared_ptr<task::ElasticPool> tasks,
                 size_t per_flow)
    : name_(std::move(name)),
      max_workers_(std::max<size_t>(1, workers)),
      max_queue_(std::max<size_t>(1, max_queue)),
      per_flow_(std::clamp<size_t>(per_flow == 0 ? max_workers_ : per_flow, 1, max_workers_)),
      tasks_(tasks ? std::move(tasks)
                   : std::make_shared<task::ElasticPool>(task::ElasticPool::Options{
                         .max_threads = std::max<size_t>(1, workers), .name = "jobs"})),
      ctx_(Context::Background().WithCancel()) {}

JobPool::~JobPool() { Stop(); }

bool JobPool::Submit(std::function<void(const Context&)> fn) {
  return Submit(std::string(), std::string(), std::move(fn)) == Outcome::kQueued;
}

JobPool::Outcome JobPool::Submit(const std::string& flow, const std::string& key,
                                 std::function<void(const Context&)> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Outcome::kFull;
    if (!key.empty() && waiting_keys_.contains(key)) return Outcome::kAlreadyWaiting;
    if (!key.empty()) {
      std::lock_guard held(held_->mu);
      if (held_->keys.contains(key)) return Outcome::kStillRunning;
    }
    Flow& f = flows_[flow];
    // A flow's waiting runs have a share of the queue too, so that one organization's
    // backlog never refuses another's next run.
    const size_t flow_queue = std::max<size_t>(1, max_queue_ / 4);
    if (queued_ >= max_queue_ || f.queue.size() >= flow_queue) {
      if (f.queue.empty() && f.running == 0) flows_.erase(flow);
      return Outcome::kFull;
    }
    if (f.queue.empty()) ring_.push_back(flow);
    f.queue.push_back(Entry{key, std::move(fn)});
    if (!key.empty()) ++waiting_keys_[key];
    ++queued_;
    // A worker is started only for a run that may start now; the others are taken by a
    // worker of their flow as it ends.
    if (workers_ >= max_workers_ || f.running >= per_flow_) return Outcome::kQueued;
    ++workers_;
    peak_workers_ = std::max(peak_workers_, workers_);
  }
  if (tasks_->Post([this] { Work(); })) return Outcome::kQueued;
  // No thread for a new worker: the run stays queued for a running worker, if any.
  std::lock_guard lock(mu_);
  if (--workers_ == 0) all_done_.notify_all();
  if (workers_ > 0) return Outcome::kQueued;
  LOG_ERROR("{}: no thread to run a job on; {} runs wait for the next one", name_, queued_);
  return Outcome::kQueued;
}

bool JobPool::TakeNext(std::string& flow, Entry& entry) {
  for (size_t turns = ring_.size(); turns > 0; --turns) {
    std::string name = std::move(ring_.front());
    ring_.pop_front();
    auto it = flows_.find(name);
    if (it == flows_.end() || it->second.queue.empty()) continue;
    Flow& f = it->second;
    if (f.running >= per_flow_) {
      ring_.push_back(std::move(name));  // keeps its place in the rotation
      continue;
    }
    entry = std::move(f.queue.front());
    f.queue.pop_front();
    --queued_;
    if (!entry.key.empty()) {
      auto k = waiting_keys_.find(entry.key);
      if (k != waiting_keys_.end() && --k->second == 0) waiting_keys_.erase(k);
    }
    ++f.running;
    peak_per_flow_ = std::max(peak_per_flow_, f.running);
    if (!f.queue.empty()) ring_.push_back(name);
    flow = std::move(name);
    return true;
  }
  return false;
}

void JobPool::Work() {
  std::unique_lock lock(mu_);
  std::string flow;
  Entry entry;
  while (!stopped_ && TakeNext(flow, entry)) {
    lock.unlock();
    // Every run gets a context of its own: ending the scheduler's loop does not end it,
    // only closing the pool does.
    Context run = ctx_.WithCancel();
    entry.fn(run);
    run.Cancel();
    entry = Entry{};
    lock.lock();
    auto it = flows_.find(flow);
    if (it != flows_.end() && --it->second.running == 0 && it->second.queue.empty()) flows_.erase(it);
  }
  if (--workers_ == 0) all_done_.notify_all();
}

std::shared_ptr<void> JobPool::Hold(const std::string& key) {
  {
    std::lock_guard lock(held_->mu);
    ++held_->keys[key];
  }
  return std::shared_ptr<void>(nullptr, [held = held_, key](void*) {
    std::lock_guard lock(held->mu);
    auto it = held->keys.find(key);
    if (it != held->keys.end() && --it->second == 0) held->keys.erase(it);
  });
}

void JobPool::Stop() {
  std::map<std::string, Flow> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [name, f] : flows_) {
      Flow& d = dropped[name];
      d.queue.swap(f.queue);
    }
    ring_.clear();
    waiting_keys_.clear();
    queued_ = 0;
  }
  ctx_.Cancel();
  std::unique_lock lock(mu_);
  all_done_.wait(lock, [&] { return workers_ == 0; });
}

size_t JobPool::Threads() const {
  std::lock_guard lock(mu_);
  return peak_workers_;
}

size_t JobPool::PeakPerFlow() const {
  std::lock_guard lock(mu_);
  return peak_per_flow_;
}

// --- run log ----------------------------------------------------------------------------

// A tenant's schedule can fail or be skipped every second in every region: the lines of
// each job's runs (its own, its clients', the scheduler's) pass a gate of the job's, the
// skip lines one of the organization's, so the shared log grows with the jobs, not with
// their runs, and says how many lines it held back.
class Scheduler::RunLog {
 public:
  RunLog(size_t lines, size_t alarms, std::chrono::milliseconds every)
      : lines_(std::max<size_t>(1, lines)), alarms_(std::max<size_t>(1, alarms)), every_(every) {}
  // The gate of a job of `org`, under the organization's, so that many jobs starting at
  // once cannot flood the log either.
  std::shared_ptr<log::Gate> GateOf(const std::string& org, const std::string& key) { return Of(org, key, alarms_); }
  // The gate of an organization's skipped runs: a count more than a record, so its errors
  // share the info lines' budget.
  std::shared_ptr<log::Gate> SkipGateOf(const std::string& org) { return Of(org, org + "/skipped", lines_); }

 private:
  std::shared_ptr<log::Gate> Of(const std::string& org, const std::string& key, size_t alarms) {
    std::lock_guard lock(mu_);
    auto it = gates_.find(key);
    if (it != gates_.end()) return it->second;
    // Gates of jobs no longer run are dropped once many are kept; a job that comes back
    // starts with a fresh one.
    if (gates_.size() >= kMaxGates) std::erase_if(gates_, [](const auto& g) { return g.second.use_count() == 1; });
    auto& parent = gates_["org:" + org];
    if (!parent) parent = std::make_shared<log::Gate>(kOrgLinesPerSecond, std::chrono::seconds(1));
    return gates_[key] = std::make_shared<log::Gate>(lines_, every_, parent, alarms);
  }

  static constexpr size_t kMaxGates = 1 << 16;
  static constexpr size_t kOrgLinesPerSecond = 10;
  const size_t lines_;
  const size_t alarms_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<log::Gate>> gates_;
};

// --- scheduler ------------------------------------------------------------------------

Scheduler::Scheduler(Context ctx, JobEnv env, JobTable table, SchedulerOptions options, ID forced_org,
                     ID forced_region)
    : ctx_(std::move(ctx)),
      env_(std::move(env)),
      table_(std::move(table)),
      options_(options),
      forced_org_(std::move(forced_org)),
      forced_region_(std::move(forced_region)),
      updates_(env_.manager.SubscribeRegions()),
      run_log_(std::make_shared<RunLog>(options.run_log_lines, options.run_log_alarms, options.run_log_every)),
      pool_("jobs", options.max_parallel_jobs, options.max_queued_jobs, options.tasks,
            options.max_parallel_jobs_per_org ? options.max_parallel_jobs_per_org
                                              : std::max<size_t>(1, options.max_parallel_jobs / 8)),
      lane_("autogrouping", 1, options.max_queued_jobs, options.tasks, 1) {}

Scheduler::~Scheduler() { Close(); }

void Scheduler::Close() {
  close_.request_stop();
  ctx_.Cancel();
  posts_root_.Cancel();
  pool_.Stop();
  lane_.Stop();
}

void Scheduler::SetJobs(const ID& region, JobList list) {
  std::lock_guard lock(jobs_mu_);
  jobs_[region] = std::move(list);
}

std::map<ID, JobList> Scheduler::Jobs() const {
  std::lock_guard lock(jobs_mu_);
  return jobs_;
}

std::optional<Scheduler::Due> Scheduler::FindNextJob(SysNanos now) const {
  std::string zone;
  {
    auto cfg = env_.manager.Read();
    zone = cfg->Admin.Timezone;
  }
  std::optional<Due> due;
  std::chrono::nanoseconds earliest{};
  std::lock_guard lock(jobs_mu_);
  std::map<std::pair<ID, UUID>, Activation> kept;
  for (const auto& [region, list] : jobs_) {
    for (const auto& [id, job] : list) {
      std::pair<ID, UUID> key{region, id};
      SysNanos at;
      auto it = next_.find(key);
      if (it != next_.end() && it->second.schedule == job->Schedule() && it->second.zone == zone) {
        at = it->second.at;
      } else {
        auto wait = ScheduleWait(job->Schedule(), zone, now);
        if (!wait) {
          LOG_ERROR("Region {}: job {} ({}): {}", region, job->Name(), id, wait.error().Text());
          continue;
        }
        at = now + *wait;
      }
      kept.emplace(key, Activation{job->Schedule(), zone, at});
      // An activation the loop is late for has a wait below zero: it comes first.
      std::chrono::nanoseconds wait = at - now;
      if (!due) {
        due = Due{{job}, {region}, at};
        earliest = wait;
      } else if (RoundSeconds(wait) == RoundSeconds(earliest)) {
        due->jobs.push_back(job);
        due->regions.push_back(region);
      } else if (wait < earliest) {
        due = Due{{job}, {region}, at};
        earliest = wait;
      }
    }
  }
  next_.swap(kept);
  return due;
}

void Scheduler::Ran(const Due& due, SysNanos now) {
  std::lock_guard lock(jobs_mu_);
  for (size_t i = 0; i < due.jobs.size() && i < due.regions.size(); ++i) {
    auto it = next_.find({due.regions[i], due.jobs[i]->ID()});
    if (it == next_.end()) continue;
    Activation& a = it->second;
    // The activation after the one just run, on the job's own schedule; activations
    // the loop missed while it was late are skipped, not run one after another.
    auto wait = ScheduleWait(a.schedule, a.zone, a.at);
    SysNanos next = wait ? a.at + *wait : now;
    if (next <= now) {
      auto from_now = ScheduleWait(a.schedule, a.zone, now);
      if (!from_now) {
        next_.erase(it);  // computed afresh (and its error logged) by the next search
        continue;
      }
      next = now + *from_now;
    }
    a.at = next;
  }
}

void Scheduler::RebuildPending() {
  for (const auto& update : updates_->Drain()) {
    auto list = BuildJobList(ctx_, update.Org, update.Region, env_, table_);
    if (!list) {
      LOG_ERROR("{}", list.error().Text());
      continue;
    }
    EndPostsOfRemoved(update.Region, *list);
    SetJobs(update.Region, std::move(*list));
    rebuilds_.fetch_add(1);
  }
}

Context Scheduler::PostsOf(const ID& region, const UUID& id) {
  std::lock_guard lock(posts_mu_);
  auto [it, added] = posts_.try_emplace({region, id}, posts_root_);
  if (added) it->second = posts_root_.WithCancel();
  return it->second;
}

void Scheduler::EndPostsOfRemoved(const ID& region, const JobList& list) {
  std::lock_guard lock(posts_mu_);
  for (auto it = posts_.lower_bound({region, UUID()}); it != posts_.end() && it->first.first == region;) {
    if (list.contains(it->first.second)) {
      ++it;
      continue;
    }
    // A job turned off ends the posts it still has waiting or in flight.
    it->second.Cancel();
    it = posts_.erase(it);
  }
}

namespace {

// A failure's text can hold a peer's answer (a search engine's error body): every run's
// failure line is written, so its length is bounded.
constexpr size_t kMaxFailureText = 512;

std::string Bounded(std::string text) {
  if (text.size() <= kMaxFailureText) return text;
  size_t keep = kMaxFailureText;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // whole characters
  const size_t cut = text.size() - keep;
  text.resize(keep);
  return fmt::format("{}... ({} bytes more)", text, cut);
}

}  // namespace

bool Scheduler::RunToken(const std::string& org, bool spend) {
  int64_t per_minute;
  {
    auto cfg = env_.manager.Read();
    per_minute = cfg->Quotas.JobRunsPerMinute;
  }
  if (per_minute <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  const double capacity = static_cast<double>(per_minute);
  std::lock_guard lock(buckets_mu_);
  auto [it, added] = buckets_.try_emplace(org, Bucket{capacity, now});
  Bucket& b = it->second;
  if (!added) {
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(capacity, b.tokens + seconds * capacity / 60.0);
    b.at = now;
  }
  if (b.tokens < 1.0) return false;
  if (spend) b.tokens -= 1.0;
  return true;
}

void Scheduler::Dispatch(const std::shared_ptr<const Job>& job) {
  LOG_TRACE("Running job {} named {}...", job->ID(), job->Name());
  const auto* basic = dynamic_cast<const BasicJob*>(job.get());
  const ID org = basic ? basic->Org() : ID();
  const ID region = basic ? basic->Region() : ID();
  std::string key = fmt::format("{}/{}/{}", org, region, job->ID());
  const JobRow* row = FindRow(job->Name());
  JobPool& pool = row && row->lane ? lane_ : pool_;
  auto skip = [&](std::string_view why) {
    skipped_.fetch_add(1);
    if (env_.metrics) env_.metrics->RecordSkippedRun();
    auto gate = run_log_->SkipGateOf(org.String());
    log::GateScope scope(gate.get());
    LOG_ERROR("Job {} ({}) of region {} skipped: {}", job->Name(), job->ID(), region, why);
  };
  // Spent only by a run that is queued: a run skipped for its job's earlier one costs none.
  if (!RunToken(org.String(), false)) {
    rate_skipped_.fetch_add(1);
    return skip(fmt::format("its organization is past its run rate ({})", config::kQuotaJobRuns));
  }
  auto gate = run_log_->GateOf(org.String(), key);
  webhooks::HandOff hand_off{
      .client = env_.http,
      .ctx = PostsOf(region, job->ID()),
      .gate = gate,
      .mark = nullptr,
      .failed = nullptr,
      .hold = nullptr,
  };
  auto run = [job, env = &env_, region, gate, hand_off, hold_key = key, pool = &pool](const Context& ctx) mutable {
    // One mark and one hold for the run and every post it hands off.
    hand_off.mark = std::make_shared<log::RunMark>();
    hand_off.hold = pool->Hold(hold_key);
    hand_off.failed = [job, region](const Error& err) {
      LOG_ERROR("Job {} ({}) of region {} failed: {}", job->Name(), job->ID(), region, Bounded(err.Text()));
    };
    log::GateScope scope(gate.get(), hand_off.mark.get());
    Context run_ctx = ctx.WithValue(std::string(webhooks::kHandOffKey), hand_off);
    auto st = job->GetAction()(run_ctx, *env);
    if (!st) hand_off.failed(st.error());
  };
  auto outcome = pool.Submit(org.String(), key, std::move(run));
  if (outcome == JobPool::Outcome::kQueued) {
    RunToken(org.String(), true);
    return;
  }
  // The run could not start in its turn: its job still waits from an earlier activation
  // (its organization's share is busy) or still runs, or the queue is full. Skipped, not
  // queued.
  skip(outcome == JobPool::Outcome::kAlreadyWaiting ? "its previous run has not started yet"
       : outcome == JobPool::Outcome::kStillRunning ? "its previous run, or a post it handed off, has not ended yet"
                                                    : "too many runs are waiting for a worker");
}

void Scheduler::Run(std::stop_token stop, const Context& ctx) {
  bool enabled;
  {
    auto cfg = env_.manager.Read();
    enabled = cfg->Jobs.Enabled.value_or(false);
  }
  if (!enabled) return;
  // One token for both ways of ending the loop: the owner's and Close.
  std::stop_source any;
  std::stop_callback on_owner(stop, [&] { any.request_stop(); });
  std::stop_callback on_close(close_.get_token(), [&] { any.request_stop(); });
  while (!any.stop_requested() && !ctx.Done() && !ctx_.Done()) {
    RebuildPending();
    // Each job keeps its next activation until it has run, so a timer that wakes a
    // little early finds the same activation again and never runs it twice.
    auto due = FindNextJob(SysNow());
    // Without a due job the loop waits for a notice; it still wakes once a day, which
    // only recomputes the (empty) due list.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(24);
    if (due) deadline = std::chrono::steady_clock::now() + (due->at - SysNow());
    updates_->WaitUntil(deadline, any.get_token());
    if (any.stop_requested() || ctx.Done() || ctx_.Done()) return;
    // Due jobs run whether the timer or a notice woke the loop, once their time came.
    if (due && SysNow() >= due->at) {
      for (const auto& job : due->jobs) Dispatch(job);
      Ran(*due, SysNow());
    }
  }
}

Result<std::shared_ptr<Scheduler>> NewSchedulerContext(const Context& ctx, JobEnv env, JobTable table,
                                                       SchedulerOptions options) {
  ID org, region;
  {
    auto cfg = env.manager.Read();
    org = cfg->Admin.ForcedOrg;
    region = cfg->Admin.ForcedRegion;
  }
  auto s = std::make_shared<Scheduler>(ctx.WithCancel(), std::move(env), std::move(table), options, org, region);
  auto blank = BuildJobList(ctx, ID(), ID(), s->Env(), s->Table());
  if (!blank) {
    s->Close();
    return std::unexpected(blank.error());
  }
  s->SetJobs(ID(), std::move(*blank));
  auto forced = BuildJobList(ctx, org, region, s->Env(), s->Table());
  if (!forced) {
    s->Close();
    return std::unexpected(forced.error());
  }
  s->SetJobs(region, std::move(*forced));
  return s;
}

}  // namespace nta::scheduler
