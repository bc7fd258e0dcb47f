// Delivery of one JSON alert to a webhook receiver.
#pragma once

#include <chrono>
#include <string_view>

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

struct WebhookOptions {
  int attempts = 3;
  std::chrono::milliseconds pause{1000};
  // Bound of each request, whatever the shared client allows.
  std::chrono::milliseconds request_timeout{120000};
  // Longest part of a refusal's body written to the log.
  size_t max_logged_body = 64 * 1024;
};

// The error of a delivery that every attempt saw refused.
extern const Error ErrWebhookDropped;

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
