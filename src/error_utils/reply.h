// Writes a handler's answer to an error, so that handlers do not each rebuild the
// status and {"msg": ...} body from the error chain.
#pragma once

#include "platform/error/error.h"
#include "platform/http/router.h"

namespace nta::error_utils {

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
