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

bool OutboundBudget::Fits(const std::string& key) const {
  if (total_ >= limits_.total) return false;
  auto it = per_destination_.find(key);
  return it == per_destination_.end() || it->second < limits_.per_destination;
}

std::optional<OutboundBudget::Slot> OutboundBudget::TryAcquire(std::string_view destination) {
  std::string key = KeyOf(destination);
  std::lock_guard lock(mu_);
  if (!Fits(key)) return std::nullopt;
  ++total_;
  ++per_destination_[key];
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
  ++total_;
  ++per_destination_[key];
  return Slot(this, std::move(key));
}

size_t OutboundBudget::InFlight() const {
  std::lock_guard lock(mu_);
  return total_;
}

void OutboundBudget::Release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    --total_;
    auto it = per_destination_.find(key);
    if (it != per_destination_.end() && --it->second == 0) per_destination_.erase(it);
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
  std::optional<OutboundBudget::Slot> slot =
      !options.budget            ? std::nullopt
      : options.wait_for_budget ? options.budget->Acquire(ctx, destination)
                                : options.budget->TryAcquire(destination);
  if (options.budget && !slot)
    return std::unexpected(options.wait_for_budget && ctx.Done() ? ctx.Err().error() : ErrOutboundBusy);

  http::Request req;
  req.method = "POST";
  req.url = std::string(destination);
  req.body = body;
  // Only these three (and Host). libcurl adds "Accept: */*" of its own; a header line
  // with nothing but blanks after the colon removes it instead of sending it.
  req.headers = {{"Content-Length", std::to_string(body.size())},
                 {"Content-Type", "application/json"},
                 {"user-agent", "curl/7.68.0"},
                 {"Accept", " "}};
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (attempt > 0 && !ctx.SleepFor(options.pause)) return std::unexpected(ctx.Err().error());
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

}  // namespace

Status FireWebhook(const Context& ctx, const http::Client& client, const configmanager::ConfigManager& manager,
                   WebhookPayload& payload, std::string_view destination, const WebhookOptions& options) {
  return Fire(ctx, client, manager, payload, destination, options);
}

Status FireWebhook(const Context& ctx, const http::Client& client, const configmanager::ConfigManager& manager,
                   json::Ordered& payload, std::string_view destination, const WebhookOptions& options) {
  return Fire(ctx, client, manager, payload, destination, options);
}

}  // namespace nta::webhooks
