// The administration routes that act: job triggers, deletions of indexed documents and
// the test change-detection alert.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "admin/routes.h"
#include "backends/elasticsearch/elasticsearch.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "graphql/model/filter.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "requestvalues/requestvalues.h"

namespace nta::admin {
namespace {

using types::ID;

constexpr std::chrono::seconds kCusumTimeout{600};
constexpr std::chrono::seconds kDeleteTimeout{300};
// A test alert past the outbound budget: about the time a held post takes to end.
constexpr std::chrono::seconds kWebhookRetryAfter{5};

Status NotInBuild(std::string_view job) { return Fail(fmt::format("The {} job is not available in this build", job)); }

// The triggered run's environment: the shared one with the stores opened now.
Result<scheduler::JobEnv> EnvOf(const ConfigManager& manager, const Deps& deps) {
  scheduler::JobEnv env = deps.job_env;
  if (!env.manager.Valid()) env.manager = manager;
  if (deps.kv) {
    auto kv = deps.kv();
    NTA_TRY(kv);
    env.kv = *kv;
  }
  if (deps.es) {
    auto es = deps.es();
    NTA_TRY(es);
    env.es = *es;
  }
  return env;
}

// --- synchronous triggers -------------------------------------------------------------

struct SyncTrigger {
  std::string_view log_line;
  std::string_view job;
  scheduler::JobFunc scheduler::JobTable::*entry;
  // Autogrouping gets the request's values; lost nodes the bare background context.
  bool request_values;
};

constexpr SyncTrigger kLostNodes{"Running lost nodes...", "lost-nodes summary", &scheduler::JobTable::lost_nodes,
                                 false};
constexpr SyncTrigger kAutogrouping{"Running autogrouping...", "autogrouping", &scheduler::JobTable::autogrouping,
                                    true};

http::HandlerFunc SyncRoute(const SyncTrigger& trigger, const ConfigManager& manager, const Deps& deps) {
  scheduler::JobFunc job = deps.jobs.*(trigger.entry);
  return [trigger, job, manager, deps](http::RequestContext& c) {
    LOG_INFO("{}", trigger.log_line);
    // Neither the client hanging up nor a request deadline may cancel the run: only the
    // request's values are kept.
    Context ctx = Context::Background();
    if (trigger.request_values) {
      auto [org, region] = requestvalues::LoadOrgAndRegion(c.Ctx());
      ctx = requestvalues::WithOrgAndRegion(ctx, org, region);
    }
    Status st = [&]() -> Status {
      if (!job) return NotInBuild(trigger.job);
      auto env = EnvOf(manager, deps);
      NTA_TRY(env);
      return job(ctx, ID(), ID(), *env);
    }();
    if (!st) {
      LOG_INFO("{}", st.error().Text());
      return error_utils::ReplyText(c, 500, "Internal Server Error");
    }
    error_utils::ReplyText(c, 200, "OK");
  };
}

// --- background triggers ----------------------------------------------------------------

// One route's background run on one listener: the busy flag and the owned task that
// waits for a trigger and runs the job. Only compare-and-swap touches the flag.
class BackgroundRun {
 public:
  using Job = std::function<Status(const Context& task_ctx)>;
  explicit BackgroundRun(Job job) : job_(std::move(job)) {}

  // The task shares the run with the route's handler, so either may go first.
  static bool Start(const std::shared_ptr<BackgroundRun>& run, task::TaskGroup* tasks, std::string name) {
    if (!tasks) return false;
    run->started_ =
        tasks->Spawn(std::move(name), [run](std::stop_token stop, const Context& ctx) { run->Loop(stop, ctx); });
    return run->started_;
  }

  // False when a run of this route is under way (or none can be run).
  bool Trigger() {
    int32_t idle = 0;
    if (!busy_.compare_exchange_strong(idle, 1)) return false;
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
    return true;
  }
  bool Started() const { return started_; }

 private:
  void Loop(std::stop_token stop, const Context& ctx) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [this] { return pending_; })) return;
        pending_ = false;
      }
      // The flag is released on every way out of the run, so a run that throws cannot
      // leave the route answering "Already fetching" for the rest of the process.
      Status st = [&]() -> Status {
        try {
          return job_(ctx);
        } catch (const std::exception& e) {
          return Fail(fmt::format("the run ended with an exception: {}", e.what()));
        } catch (...) {
          return Fail("the run ended with an exception");
        }
      }();
      if (!st) LOG_INFO("{}", st.error().Text());
      int32_t running = 1;
      if (!busy_.compare_exchange_strong(running, 0))
        LOG_FATAL("Atomic value corrupted - please fix some race or data corruption");
    }
  }

  Job job_;
  std::atomic<int32_t> busy_{0};
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

http::HandlerFunc BackgroundRoute(std::string_view name, std::string before, BackgroundRun::Job job,
                                  const Deps& deps) {
  auto run = std::make_shared<BackgroundRun>(std::move(job));
  if (!BackgroundRun::Start(run, deps.tasks, std::string(name))) LOG_ERROR("The {} route has no task to run on", name);
  return [run, before = std::move(before)](http::RequestContext& c) {
    if (!run->Started()) return InternalError(c);
    if (!run->Trigger()) return error_utils::ReplyText(c, 406, "Already fetching - try again later.");
    if (!before.empty()) LOG_INFO("{}", before);
    error_utils::ReplyText(c, 200, "OK");
  };
}

// --- deletions --------------------------------------------------------------------------

struct Deletion {
  std::string_view log_line;
  std::string_view doc_type;
  bool events;
};

constexpr Deletion kDeleteNodes{"De-indexing nodes that match regex {}...", "fact", false};
constexpr Deletion kDeleteEvents{"De-indexing events that match regex {}...", "events", true};

// The filter's query. The match goes in only as a JSON string value; both filters put
// the regexp on "certname". The filter has no lists, so its own bool query is the whole.
json::Value DeletionQuery(const Deletion& d, const std::string& match) {
  graphql::model::StringFilter certname{.EqualTo = std::nullopt, .RegexpMatch = match};
  if (d.events) {
    graphql::model::EventFilter f;
    f.Name = certname;
    return graphql::model::ownElasticSearchQuery(f);
  }
  graphql::model::HostFilter f;
  f.Certname = certname;
  return graphql::model::ownElasticSearchQuery(f);
}

http::HandlerFunc DeleteRoute(const Deletion& d, const Deps& deps) {
  return [d, search = deps.search](http::RequestContext& c) {
    std::string match = c.Param("match");
    LOG_INFO(fmt::runtime(d.log_line), match);
    std::shared_ptr<backends::elasticsearch::ESIngestionContext> backend;
    if (search) {
      auto found = search();
      if (!found) {
        LOG_INFO("{}", found.error().Text());
        return InternalError(c);
      }
      backend = *found;
    }
    if (!backend) {
      LOG_INFO("De-indexing {} refused: the search backend is disabled", d.doc_type);
      return InternalError(c);
    }
    // Its own deadline, not the request's: a client that hangs up does not stop the
    // delete, and the outcome is logged so that it is not lost.
    Context ctx = Context::Background().WithTimeout(kDeleteTimeout);
    Status st = backend->DeleteViaQuery(ctx, ID(), ID(), DeletionQuery(d, match), d.doc_type);
    if (!st) {
      LOG_INFO("De-indexing {} that match regex {} failed: {}", d.doc_type, match, st.error().Text());
      return InternalError(c);
    }
    LOG_INFO("De-indexing {} that match regex {} done", d.doc_type, match);
    error_utils::ReplyText(c, 200, "OK");
  };
}

// --- test alert -----------------------------------------------------------------------------

std::string AsText(const json::Value& v) { return v.is_string() ? v.get<std::string>() : text::V(v); }

void handleSendJobChangeDetection(http::RequestContext& c, std::string destination, const ConfigManager& manager,
                                  const Deps& deps) {
  if (destination.empty()) {
    auto cfg = manager.LoadRegionConfig(c.Ctx().WithTimeout(kRegionTimeout), ID(), ID());
    if (!cfg) {
      LOG_ERROR("Failed to load region config for admin org and region: {}", cfg.error().Text());
      return error_utils::ReplyText(c, 500, error_utils::ErrFetchingData.Text());
    }
    destination = (*cfg)->Jobs.ChangeDetection.WebhookDestination;
  }
  auto body = json::ParseStrict(c.Body(), c.ParseCharge());
  if (!body || !body->is_object()) return error_utils::ReplyText(c, 406, "Payload not in JSON format");
  webhooks::WebhookPayload payload = std::move(*body);
  auto fill = [&](const char* key, std::string value) {
    if (!payload.contains(key)) payload[key] = std::move(value);
  };
  fill("certname", "nta-webhook-test-certname");
  fill("field", "nta-webhook-test-factpath");
  fill("to", "nta-webhook-test-fact-value-after");
  fill("from", "nta-webhook-test-fact-value-before");
  if (!payload.contains("url")) payload["url"] = manager.Read()->Jobs.DashboardURL;
  fill("message", fmt::format("Test change-detection alert: {} from {} to {} on node {}", AsText(payload["field"]),
                              AsText(payload["from"]), AsText(payload["to"]), AsText(payload["certname"])));
  Status st = [&]() -> Status {
    // Posting to an empty address can only fail; say why instead.
    if (destination.empty()) return Fail("no destination given");
    if (!deps.http) return Fail("no HTTP client");
    // Under the request's context, so that a caller that hangs up ends the post, but not
    // its deadline, which is shorter than the sender's own bound of each request (the
    // same as the jobs' alerts). Past the outbound budget the caller is asked to come
    // back rather than queued.
    webhooks::WebhookOptions options = deps.webhook;
    options.wait_for_budget = false;
    return webhooks::FireWebhook(c.Ctx().WithoutDeadline(), *deps.http, manager, payload, destination, options);
  }();
  if (!st && st.error().Is(webhooks::ErrOutboundBusy)) {
    c.SetHeader("Retry-After", std::to_string(kWebhookRetryAfter.count()));
    return error_utils::ReplyText(c, 503, fmt::format("Failed to post to webhook destination: {}", st.error().Text()));
  }
  if (!st)
    return error_utils::ReplyText(c, 500, fmt::format("Failed to post to webhook destination: {}", st.error().Text()));
  error_utils::ReplyText(c, 200, "Webhook successful");
}

}  // namespace

http::HandlerFunc runLostNodes(const ConfigManager& manager, const Deps& deps) {
  return SyncRoute(kLostNodes, manager, deps);
}

http::HandlerFunc runAutogroupingGeneration(const ConfigManager& manager, const Deps& deps) {
  return SyncRoute(kAutogrouping, manager, deps);
}

http::HandlerFunc runCloudDataFetch(const ConfigManager& manager, const Deps& deps) {
  scheduler::CloudFetchFunc job = deps.jobs.cloud_fetch;
  return BackgroundRoute(
      "admin-cloudfetch", "",
      [job, manager, deps](const Context&) -> Status {
        if (!job) return NotInBuild("cloud fetch");
        auto env = EnvOf(manager, deps);
        NTA_TRY(env);
        return job(*env, ID(), ID());
      },
      deps);
}

http::HandlerFunc runCusum(const ConfigManager& manager, const Deps& deps) {
  scheduler::JobFunc job = deps.jobs.cusum;
  return BackgroundRoute(
      "admin-cusum", "Launching CUSUM Detection job",
      [job, manager, deps](const Context& task_ctx) -> Status {
        if (!job) return NotInBuild("CUSUM");
        auto env = EnvOf(manager, deps);
        NTA_TRY(env);
        // The task's context ends only at shutdown; the run has its own bound.
        return job(task_ctx.WithTimeout(kCusumTimeout), ID(), ID(), *env);
      },
      deps);
}

http::HandlerFunc runDeleteNodes(const ConfigManager&, const Deps& deps) { return DeleteRoute(kDeleteNodes, deps); }

http::HandlerFunc runDeleteEvents(const ConfigManager&, const Deps& deps) { return DeleteRoute(kDeleteEvents, deps); }

http::HandlerFunc handleSendWebook(const ConfigManager& manager, const Deps& deps) {
  return [manager, deps](http::RequestContext& c) {
    handleSendJobChangeDetection(c, c.Query("destination"), manager, deps);
  };
}

}  // namespace nta::admin
