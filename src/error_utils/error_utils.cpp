/*
 * Builds errors that carry an HTTP status and a client-facing detail, finds them again inside
 * wrapped errors, and maps an error to the answer a handler sends. The public constructors go
 * through Make, which composes the text and hands code, detail and cause to the base Error.
 * Reading goes the other way: ReplyFor asks IsHttpError, which searches the chain and passes the
 * match to FromError.
 */
#include "error_utils/error_utils.h"

#include <fmt/format.h>

namespace nta::error_utils {

std::string_view HTTPStatusMessage(HTTPErrorCode code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Not authorized";
    case 403: return "Forbidden";
    case 404: return "Resource not found";
    case 406: return "Request not acceptable or missing arguments";
    case 409: return "Resource already exists or field reused";
    default: return kInvalidStatusText;
  }
}

namespace {

Error Make(HTTPErrorCode code, std::string detail, const std::optional<Error>& cause) {
  // The text is formatted before detail is moved from below. Detail "taken" with code 409 and
  // cause "db down" gives "taken - code 409", a line break, then "db down".
  std::string text = fmt::format("{} - code {}", detail, code);
  // Presence of a cause decides, not its text: a cause with empty text still adds the line break.
  if (cause) {
    text += '\n';
    text += cause->Text();
  }
  return Error::WithCodeAndDetail(code, std::move(detail), std::move(text), cause);
}

}  // namespace

HTTPError::HTTPError(HTTPErrorCode code) : HTTPError(code, std::string(HTTPStatusMessage(code))) {}

HTTPError::HTTPError(HTTPErrorCode code, std::string detail) : Error(Make(code, std::move(detail), std::nullopt)) {}

HTTPError::HTTPError(HTTPErrorCode code, std::string detail, const Error& cause)
    : Error(Make(code, std::move(detail), cause)) {}

HTTPError::HTTPError(HTTPErrorCode code, std::string detail, const std::optional<Error>& cause)
    : Error(Make(code, std::move(detail), cause)) {}

std::optional<HTTPError> HTTPError::FromError(const Error& err) {
  // Code 0 stands for no code. Only the error's own code counts here, so a wrapper around an
  // HTTPError gives nullopt; IsHttpError is the one that looks through the chain.
  if (err.Code() == 0) return std::nullopt;
  return HTTPError(err);
}

HTTPError NewHTTPError(HTTPErrorCode code, std::string detail, const std::optional<Error>& cause) {
  return HTTPError(code, std::move(detail), cause);
}

HTTPError InvalidStatusCode(HTTPErrorCode code, const std::optional<Error>& cause) {
  return HTTPError(code, std::string(HTTPStatusMessage(code)), cause);
}

std::optional<HTTPError> IsHttpError(const Error& err) {
  auto found = err.FindCode();
  if (!found) return std::nullopt;
  return HTTPError::FromError(*found);
}

Error BucketNotFound(std::string_view bucket) {
  // The shared value serves twice, as the end of the text and as the cause; the second is what
  // lets Is() recognise the result.
  return Error(fmt::format("Looking in {} - {}", bucket, ErrBucketNotFound.Text()), ErrBucketNotFound);
}

Error ObjectNotFound(std::string_view bucket, std::string_view object) {
  return Error(fmt::format("Looking in {} for {} - {}", bucket, object, ErrObjectNotFound.Text()),
               ErrObjectNotFound);
}

Error MissingRequiredField(std::string_view field) { return Error(fmt::format("Missing required field: {}", field)); }

Error CouldNotSendToBackend(std::string_view backend) {
  return Error(fmt::format("Could not upload data to backend: {}", backend));
}

ErrorAnswer ReplyFor(const Error& err) {
  // Only the detail goes into the body; the texts of wrappers and causes stay out of the answer.
  if (auto h = IsHttpError(err)) return ErrorAnswer{h->Code(), ErrorReply{h->Detail()}};
  return ErrorAnswer{500, ErrorReply{std::string(kInternalServerErrorText)}};
}

}  // namespace nta::error_utils
