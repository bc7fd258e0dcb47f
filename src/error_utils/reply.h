// Writes a handler's short answers: a text under one body key, and the answer to an
// error, so that handlers do not each rebuild the status and body.
#pragma once

#include <string_view>

#include "platform/error/error.h"
#include "platform/http/router.h"

namespace nta::error_utils {

// The body keys of the short answers: "msg" (ErrorReply) on most routes, "message"
// (MessageReply) where the upload and authentication answers use it.
inline constexpr std::string_view kMsgKey = "msg";
inline constexpr std::string_view kMessageKey = "message";

// Answers `status` with the one-member body {key: text}.
void ReplyText(http::RequestContext& c, int status, std::string_view text, std::string_view key = kMsgKey);
// The same, and no later handler of the chain runs.
void AbortWithText(http::RequestContext& c, int status, std::string_view text, std::string_view key = kMsgKey);

// Answers `c` as ReplyFor(err) says: an HTTPError in the chain gives its Code and
// {"msg": Detail}; any other error is logged at error level as
// "Unhandled error message - <text>" and answered 500 with the internal-error text.
void Reply(http::RequestContext& c, const Error& err);

// Which errors the error reply logs before answering.
enum class ErrorLog {
  kUnhandledOnly,  // only errors without a status ("Unhandled error message - ...")
  kEvery,          // every error as "Error message - <text>" first, then as Reply does
};

// The error reply of the organization and administration APIs: Reply(), preceded by
// the "Error message - <text>" line where the API logs every error it answers. The
// organization API uses kEvery, the administration API kUnhandledOnly.
void sendErrorResponse(http::RequestContext& c, const Error& err, ErrorLog log = ErrorLog::kUnhandledOnly);

}  // namespace nta::error_utils
