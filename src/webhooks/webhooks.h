// Delivery of one JSON alert to a webhook receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "configmanager/manager.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/task/elastic_pool.h"

namespace nta::webhooks {

// A map from text keys to JSON values, posted as one JSON object.
using WebhookPayload = json::Value;

inline constexpr std::string_view kDefaultMessage = "Alert from NTA";
inline constexpr std::string_view kDroppedMessage = "Failed to post webhook - Dropped";

// The outbound posts held at once, per destination (scheme and authority) and in all, so
// that receivers that never answer hold a bounded number of connections and threads, and
// one slow receiver leaves room for the others. A post takes a slot before it connects and
// gives it back when its last attempt ends. A post handed off (Post) waits for its slot
// queued with its destination, not on its caller's thread, and runs on a thread of the
// budget's own: one silent receiver costs the process its `per_destination` posts and its
// queue, and nothing else.
class OutboundBudget {
 public:
  struct Limits {
    size_t total = 64;
    size_t per_destination = 8;
    // Handed-off posts waiting for a slot, per destination and in all; past either a post
    // is refused at once.
    size_t queued_per_destination = 256;
    size_t queued = 4096;
  };
  explicit OutboundBudget(Limits limits);
  OutboundBudget() : OutboundBudget(Limits{}) {}
  ~OutboundBudget();
  OutboundBudget(const OutboundBudget&) = delete;
  OutboundBudget& operator=(const OutboundBudget&) = delete;

  class Slot {
   public:
    Slot(OutboundBudget* budget, std::string key) : budget_(budget), key_(std::move(key)) {}
    Slot(Slot&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (budget_) budget_->Release(key_);
    }

   private:
    OutboundBudget* budget_;
    std::string key_;
  };
  // A slot for `destination` now, or none when the budget is full for it.
  std::optional<Slot> TryAcquire(std::string_view destination);
  // A slot once one is free, or none when `ctx` ends first.
  std::optional<Slot> Acquire(const Context& ctx, std::string_view destination);
  // Runs `send` on a thread of the budget's, holding a slot for `destination`: now when
  // one is free, else when one frees, in arrival order within the destination and in
  // turn across destinations. `send` is given the budget's context, which Stop ends.
  // False, and nothing runs, when the destination's queue or the whole queue is full or
  // the budget is stopped.
  bool Post(std::string_view destination, std::function<void(const Context&)> send);
  // Ends the posts in flight, drops the queued ones and joins the threads.
  void Stop();
  size_t InFlight() const;
  size_t Queued() const;
  // Threads the handed-off posts run on now.
  size_t Threads() const;
  const Limits& limits() const { return limits_; }
  // The budget's key of a destination: its scheme and authority, lower-cased.
  static std::string KeyOf(std::string_view destination);

 private:
  struct Queue {
    std::deque<std::function<void(const Context&)>> posts;
  };
  bool Fits(const std::string& key) const;
  void Take(const std::string& key);
  void Release(const std::string& key);
  // Starts queued posts while slots are free for them; under mu_.
  void StartQueued(std::unique_lock<std::mutex>& lock);
  void Start(std::unique_lock<std::mutex>& lock, std::string key, std::function<void(const Context&)> send);
  const Limits limits_;
  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t total_ = 0;
  std::map<std::string, size_t> per_destination_;
  std::map<std::string, Queue> queues_;
  std::deque<std::string> turns_;  // destinations with posts queued, in turn order
  size_t queued_ = 0;
  bool stopped_ = false;
  std::unique_ptr<task::ElasticPool> threads_;
};

// What a scheduled run hands its posts off with. The scheduler puts it in the run's
// context (under kHandOffKey); FireWebhook then queues the post on the budget and returns
// at once, so the run's worker never waits for a receiver. The post runs under `ctx`
// (ended when the job leaves its region's list) and its lines pass the run's gate.
struct HandOff {
  std::shared_ptr<const http::Client> client;
  Context ctx = Context::Background();
  std::shared_ptr<log::Gate> gate;
  std::shared_ptr<log::RunMark> mark;
  // Logs a post's failure as the run's failure; called on the post's thread.
  std::function<void(const Error&)> failed;
  // Held while any post of the run is queued or in flight: the job's next run is skipped
  // until then, so the posts of one job never stack.
  std::shared_ptr<void> hold;
};
inline constexpr std::string_view kHandOffKey = "nta.webhooks.hand_off";

struct WebhookOptions {
  int attempts = 3;
  std::chrono::milliseconds pause{1000};
  // Bound of each request, whatever the shared client allows.
  std::chrono::milliseconds request_timeout{120000};
  // Longest part of a refusal's body written to the log.
  size_t max_logged_body = 64 * 1024;
  // The process's outbound budget (shared by every holder of these options); none: unbounded.
  std::shared_ptr<OutboundBudget> budget;
  // Whether a post past the budget waits for a slot (under its context) or fails at once
  // with ErrOutboundBusy.
  bool wait_for_budget = true;
};

// Sends what a scheduled run hands off to `destination` (a webhook post, a workflow run):
// when `ctx` carries a HandOff and `options` a budget, `send` is queued on the budget and
// runs on one of its threads, holding a slot of `destination`, under the hand-off's gate
// and context (given to `send` with the budget's); its failure is logged as the run's.
// Then the queued post's Status (ErrOutboundBusy when the queue is full); nullopt, and
// nothing queued, when there is no hand-off or no budget: the caller sends it itself.
std::optional<Status> HandOffPost(const Context& ctx, std::string_view destination, const WebhookOptions& options,
                                  std::function<Status(const HandOff& hand_off, const Context& budget)> send);

// The error of a delivery that every attempt saw refused.
extern const Error ErrWebhookDropped;
// The error of a post that found the outbound budget full.
extern const Error ErrOutboundBusy;

// Posts the payload to `destination` with the shared `client`. The payload is completed
// in place first: "message" defaults to "Alert from NTA", "url" to jobs.dashboard_url
// (read under the read lock). Any 2xx answer is a delivery; other answers are logged
// and retried (options.attempts in all, options.pause apart) and end in
// ErrWebhookDropped. A destination that is not an http(s) address, and any transport
// failure, end the call at once with that error. `ctx` bounds the whole call. When `ctx`
// carries a HandOff and the options a budget, the post is handed off (see HandOff): the
// call returns once it is queued, or ErrOutboundBusy when the budget's queue is full.
Status FireWebhook(const Context& ctx, const http::Client& client, const configmanager::ConfigManager& manager,
                   WebhookPayload& payload, std::string_view destination, const WebhookOptions& options = {});
// The same for a payload whose nested records keep their member order (the top level is
// still written in byte order).
Status FireWebhook(const Context& ctx, const http::Client& client, const configmanager::ConfigManager& manager,
                   json::Ordered& payload, std::string_view destination, const WebhookOptions& options = {});

}  // namespace nta::webhooks
