// What the forwarder sends upstream: the command URL, the fact-archive filtering of fact
// sets, the credential headers, and the post with its five attempts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "auth/proxy_token.h"
#include "backends/nta/queue_name.h"
#include "config/region.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"

namespace nta::backends::nta {

// Document type -> command of the upload API; empty for a type it does not know.
std::string_view CommandOf(std::string_view doc_type);

// address with the path "/qmx/cmd/v1" and the command query; "&region=" only for a
// non-empty region.
Result<std::string> CommandURL(std::string_view address, const QueueEntry& entry, std::string_view region);

// The body to send: a fact set with a fact-archive filter (key 1) gets its "values"
// filtered and is re-encoded (keys sorted, numbers as doubles); anything else is sent
// byte for byte.
Result<std::string> ApplyArchiveFilter(std::string_view doc_type, std::string bytes,
                                       const config::FilterSet& filters);

// The credential headers of a request (nothing without a token). A client credential
// whose access token cannot be obtained is logged and the request goes without one.
void AttachToken(const auth::ProxyToken* token, http::Request& request);

struct SendResult {
  Status status;
  // No attempt got an answer from the upstream (connection refused, time-outs...).
  bool unreachable = false;
  // Every attempt was answered with one status that refuses the document itself (see
  // RefusesDocument): that status, else 0. The last answer body goes with it.
  int refused_status = 0;
  std::string refused_body;
};

// 400, 406, 413, 415 and 422: the upstream will never take this body or name, so
// sending it again only loads the upstream. Other statuses may pass (outages, rights).
bool RefusesDocument(int status);

struct SendOptions {
  int attempts = 5;
  std::chrono::milliseconds pause{10};
};

// uploadData: up to five posts, 200 and 404 counting as success.
SendResult SendToUpstream(const Context& ctx, const http::Client& client, const auth::ProxyToken* token,
                          std::string_view address, std::string_view organization, std::string_view region,
                          const QueueEntry& entry, std::string bytes, const config::FilterSet& filters,
                          const SendOptions& options = {});

}  // namespace nta::backends::nta
