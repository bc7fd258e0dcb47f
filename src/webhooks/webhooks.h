// Delivery of one JSON alert to a webhook receiver.
#pragma once

#include <chrono>
#include <condition_variable>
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

namespace nta::webhooks {

// A map from text keys to JSON values, posted as one JSON object.
using WebhookPayload = json::Value;

inline constexpr std::string_view kDefaultMessage = "Alert from NTA";
inline constexpr std::string_view kDroppedMessage = "Failed to post webhook - Dropped";

// The outbound posts held at once, per destination (scheme and authority) and in all, so
// that receivers that never answer hold a bounded number of connections and threads, and
// one slow receiver leaves room for the others. A post takes a slot before it connects and
// gives it back when its last attempt ends.
class OutboundBudget {
 public:
  struct Limits {
    size_t total = 64;
    size_t per_destination = 8;
  };
  explicit OutboundBudget(Limits limits) : limits_(limits) {}
  OutboundBudget() : OutboundBudget(Limits{}) {}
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
  size_t InFlight() const;
  const Limits& limits() const { return limits_; }
  // The budget's key of a destination: its scheme and authority, lower-cased.
  static std::string KeyOf(std::string_view destination);

 private:
  bool Fits(const std::string& key) const;
  void Release(const std::string& key);
  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t total_ = 0;
  std::map<std::string, size_t> per_destination_;
};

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

// The error of a delivery that every attempt saw refused.
extern const Error ErrWebhookDropped;
// The error of a post that found the outbound budget full.
extern const Error ErrOutboundBusy;

// Posts the payload to `destination` with the shared `client`. The payload is completed
// in place first: "message" defaults to "Alert from NTA", "url" to jobs.dashboard_url
// (read under the read lock). Any 2xx answer is a delivery; other answers are logged
// and retried (options.attempts in all, options.pause apart) and end in
// ErrWebhookDropped. A destination that is not an http(s) address, and any transport
// failure, end the call at once with that error. `ctx` bounds the whole call.
Status FireWebhook(const Context& ctx, const http::Client& client, const configmanager::ConfigManager& manager,
                   WebhookPayload& payload, std::string_view destination, const WebhookOptions& options = {});
// The same for a payload whose nested records keep their member order (the top level is
// still written in byte order).
Status FireWebhook(const Context& ctx, const http::Client& client, const configmanager::ConfigManager& manager,
                   json::Ordered& payload, std::string_view destination, const WebhookOptions& options = {});

}  // namespace nta::webhooks
