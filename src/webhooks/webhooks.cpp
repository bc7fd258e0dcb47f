#include "webhooks/webhooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/log/log.h"

namespace nta::webhooks {

const Error ErrWebhookDropped = Error::Sentinel(std::string(kDroppedMessage));
const Error ErrOutboundBusy = Error::Sentinel("Too many webhook posts in flight");

std::string OutboundBudget::KeyOf(std::string_view destination) {
  size_t start = destination.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = destination.find_first_of("/?#", start);
  std::string key(destination.substr(0, end));
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

OutboundBudget::OutboundBudget(Limits limits)
    : limits_(limits),
      ctx_(Context::Background().WithCancel()),
      // One thread per post in flight; a thread that has released its slot may not have
      // returned to the pool yet when the next post starts, hence the queue of as many.
      threads_(std::make_unique<task::ElasticPool>(task::ElasticPool::Options{
          .max_threads = std::max<size_t>(1, limits.total),
          .max_queued = std::max<size_t>(1, limits.total),
          .idle_time = std::chrono::milliseconds(2000),
          .name = "webhooks"})) {}

OutboundBudget::~OutboundBudget() { Stop(); }

bool OutboundBudget::Fits(const std::string& key) const {
  if (total_ >= limits_.total) return false;
  auto it = per_destination_.find(key);
  return it == per_destination_.end() || it->second < limits_.per_destination;
}

void OutboundBudget::Take(const std::string& key) {
  ++total_;
  ++per_destination_[key];
}

std::optional<OutboundBudget::Slot> OutboundBudget::TryAcquire(std::string_view destination) {
  std::string key = KeyOf(destination);
  std::lock_guard lock(mu_);
  if (!Fits(key)) return std::nullopt;
  Take(key);
  return Slot(this, std::move(key));
}

std::optional<OutboundBudget::Slot> OutboundBudget::Acquire(const Context& ctx, std::string_view destination) {
  std::string key = KeyOf(destination);
  std::unique_lock lock(mu_);
  // Woken by each release, and at least every 50 ms to see the context end.
  while (!Fits(key)) {
    if (ctx.Done()) return std::nullopt;
    freed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  Take(key);
  return Slot(this, std::move(key));
}

bool OutboundBudget::Post(std::string_view destination, std::function<void(const Context&)> send) {
  std::string key = KeyOf(destination);
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  Queue& q = queues_[key];
  // Behind posts already queued for the destination, so that they keep their order.
  if (q.posts.empty() && Fits(key)) {
    queues_.erase(key);
    Start(lock, std::move(key), std::move(send));
    return true;
  }
  if (q.posts.size() >= limits_.queued_per_destination || queued_ >= limits_.queued) {
    if (q.posts.empty()) queues_.erase(key);
    return false;
  }
  if (q.posts.empty()) turns_.push_back(key);
  q.posts.push_back(std::move(send));
  ++queued_;
  return true;
}

void OutboundBudget::Start(std::unique_lock<std::mutex>& lock, std::string key,
                           std::function<void(const Context&)> send) {
  Take(key);
  // The task holds the only reference: the slot is given back when the post ends (or
  // when no thread takes the task), never here under the lock.
  auto run = [this, slot = std::make_shared<Slot>(this, std::move(key)), send = std::move(send)]() mutable {
    send(ctx_);
    send = nullptr;  // what the post holds goes before its slot frees
    slot.reset();
  };
  lock.unlock();
  const bool posted = threads_->Post(std::move(run));
  lock.lock();
  // No thread: the post is dropped (its slot freed with the task); the pool has logged why.
  (void)posted;
}

void OutboundBudget::StartQueued(std::unique_lock<std::mutex>& lock) {
  for (size_t turns = turns_.size(); turns > 0 && !stopped_ && total_ < limits_.total; --turns) {
    std::string key = std::move(turns_.front());
    turns_.pop_front();
    auto it = queues_.find(key);
    if (it == queues_.end() || it->second.posts.empty()) continue;
    if (!Fits(key)) {
      turns_.push_back(std::move(key));
      continue;
    }
    auto send = std::move(it->second.posts.front());
    it->second.posts.pop_front();
    --queued_;
    if (it->second.posts.empty()) {
      queues_.erase(it);
    } else {
      turns_.push_back(key);
    }
    Start(lock, std::move(key), std::move(send));
    // The lock was let go while the thread started: look at the turns afresh.
    turns = turns_.size() + 1;
  }
}

void OutboundBudget::Stop() {
  std::map<std::string, Queue> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queues_);
    turns_.clear();
    queued_ = 0;
  }
  ctx_.Cancel();
  dropped.clear();
  threads_->Stop();
}

size_t OutboundBudget::InFlight() const {
  std::lock_guard lock(mu_);
  return total_;
}

size_t OutboundBudget::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

size_t OutboundBudget::Threads() const { return threads_->GetStats().threads; }

void OutboundBudget::Release(const std::string& key) {
  {
    std::unique_lock lock(mu_);
    --total_;
    auto it = per_destination_.find(key);
    if (it != per_destination_.end() && --it->second == 0) per_destination_.erase(it);
    StartQueued(lock);
  }
  freed_.notify_all();
}

namespace {

// libcurl speaks many schemes (file:, gopher:, dict:, ...); a destination is a tenant's
// setting, so only http and https may leave the process.
Status CheckDestination(std::string_view destination) {
  auto colon = destination.find("://");
  std::string scheme(destination.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (colon == std::string_view::npos || (scheme != "http" && scheme != "https"))
    return Fail(fmt::format("Post \"{}\": unsupported protocol scheme \"{}\"", destination, scheme));
  if (destination.size() == colon + 3) return Fail(fmt::format("Post \"{}\": no Host in request URL", destination));
  return {};
}

http::Request PostOf(std::string_view destination, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = std::string(destination);
  // Only these three (and Host). libcurl adds "Accept: */*" of its own; a header line
  // with nothing but blanks after the colon removes it instead of sending it.
  req.headers = {{"Content-Length", std::to_string(body.size())},
                 {"Content-Type", "application/json"},
                 {"user-agent", "curl/7.68.0"},
                 {"Accept", " "}};
  req.body = std::move(body);
  return req;
}

// The attempts of one post under `ctx`; `also` ends them too (the budget's context of a
// handed-off post).
Status Attempts(const Context& ctx, const http::Client& client, const http::Request& req,
                const WebhookOptions& options, const Context& also) {
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (attempt > 0 && !ctx.SleepFor(options.pause)) return std::unexpected(ctx.Err().error());
    if (also.Done()) return std::unexpected(also.Err().error());
    auto resp = client.Do(ctx.WithTimeout(options.request_timeout), req);
    NTA_TRY(resp);
    // Receivers commonly answer 200 or 204 as well as 202; all of them took the alert.
    if (resp->status >= 200 && resp->status < 300) return {};
    LOG_INFO("Invalid response code: {}", resp->status);
    std::string_view text = resp->body;
    if (text.size() > options.max_logged_body) text = text.substr(0, options.max_logged_body);
    LOG_INFO("{}", text);
  }
  return std::unexpected(ErrWebhookDropped);
}

template <typename J>
Status Fire(const Context& ctx, const http::Client& client, const configmanager::ConfigManager& manager,
            J& payload, std::string_view destination, const WebhookOptions& options) {
  if (!payload.is_object()) payload = J::object();
  if (!payload.contains("message")) payload["message"] = std::string(kDefaultMessage);
  if (!payload.contains("url")) {
    std::string dashboard;
    {
      auto cfg = manager.Read();
      dashboard = cfg->Jobs.DashboardURL;
    }
    payload["url"] = dashboard;
  }
  if constexpr (std::is_same_v<J, json::Ordered>) {
    // The top level is a map, written in byte order like any other; members below keep
    // their record order.
    J sorted = J::object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) sorted[k] = std::move(payload[k]);
    payload = std::move(sorted);
  }
  std::string body;
  try {
    body = json::Encode(payload);
  } catch (const std::exception& e) {
    return Fail(fmt::format("json: {}", e.what()));
  }
  if (auto st = CheckDestination(destination); !st) return st;
  http::Request req = PostOf(destination, std::move(body));
  const HandOff* hand_off = ctx.ValueAs<HandOff>(std::string(kHandOffKey));
  if (hand_off && hand_off->client && options.budget) {
    // Sent on a thread of the budget's under the job's gate; this worker goes back to
    // the pool at once. The post runs under the job's context (its owner ends it when the
    // job leaves its region's list or the scheduler closes); the budget's context, which
    // its Stop ends, is seen between attempts.
    auto send = [req = std::move(req), options](const HandOff& h, const Context& budget_ctx) {
      return Attempts(h.ctx, *h.client, req, options, budget_ctx);
    };
    return *HandOffPost(ctx, destination, options, std::move(send));
  }
  std::optional<OutboundBudget::Slot> slot =
      !options.budget            ? std::nullopt
      : options.wait_for_budget ? options.budget->Acquire(ctx, destination)
                                : options.budget->TryAcquire(destination);
  if (options.budget && !slot)
    return std::unexpected(options.wait_for_budget && ctx.Done() ? ctx.Err().error() : ErrOutboundBusy);
  return Attempts(ctx, client, req, options, Context::Background());
}

}  // namespace

std::optional<Status> HandOffPost(const Context& ctx, std::string_view destination, const WebhookOptions& options,
                                  std::function<Status(const HandOff& hand_off, const Context& budget)> send) {
  const HandOff* hand_off = ctx.ValueAs<HandOff>(std::string(kHandOffKey));
  if (!hand_off || !options.budget) return std::nullopt;
  auto post = [send = std::move(send), h = *hand_off](const Context& budget_ctx) {
    log::GateScope scope(h.gate.get(), h.mark.get());
    if (h.ctx.Done()) return;  // the job left its list while the post waited
    Status st = send(h, budget_ctx);
    if (!st && !h.ctx.Done() && !budget_ctx.Done() && h.failed) h.failed(st.error());
  };
  if (!options.budget->Post(destination, std::move(post))) return Status(std::unexpected(ErrOutboundBusy));
  return Status{};
}

Status FireWebhook(const Context& ctx, const http::Client& client, const configmanager::ConfigManager& manager,
                   WebhookPayload& payload, std::string_view destination, const WebhookOptions& options) {
  return Fire(ctx, client, manager, payload, destination, options);
}

Status FireWebhook(const Context& ctx, const http::Client& client, const configmanager::ConfigManager& manager,
                   json::Ordered& payload, std::string_view destination, const WebhookOptions& options) {
  return Fire(ctx, client, manager, payload, destination, options);
}

}  // namespace nta::webhooks
