/*
 * Writes texts and errors to a request as JSON answers with a single key, and logs those errors
 * that carry no HTTP status. Reply takes status and body from ReplyFor, and sendErrorResponse adds
 * optional logging in front of it.
 */
#include "error_utils/reply.h"

#include "error_utils/error_utils.h"
#include "platform/log/log.h"

namespace nta::error_utils {

void ReplyText(http::RequestContext& c, int status, std::string_view text, std::string_view key) {
  c.OrderedJSON(status, json::Ordered{{key, text}});
}

void AbortWithText(http::RequestContext& c, int status, std::string_view text, std::string_view key) {
  ReplyText(c, status, text, key);
  c.Abort();
}

void Reply(http::RequestContext& c, const Error& err) {
  ErrorAnswer answer = ReplyFor(err);
  // Only errors without a status are unexpected here; the others are the client's answer.
  if (!IsHttpError(err)) LOG_ERROR("Unhandled error message - {}", err.Text());
  c.OrderedJSON(answer.status, answer.body.ToJSON());
}

void sendErrorResponse(http::RequestContext& c, const Error& err, ErrorLog log) {
  // kEvery also covers errors with a status, which Reply does not log; an error without one is
  // logged here and again in Reply.
  if (log == ErrorLog::kEvery) LOG_ERROR("Error message - {}", err.Text());
  Reply(c, err);
}

}  // namespace nta::error_utils
