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

// The error reply of the administration and organization packages: exactly Reply, under
// the name those handlers use.
inline void sendErrorResponse(http::RequestContext& c, const Error& err) { Reply(c, err); }

}  // namespace nta::error_utils
