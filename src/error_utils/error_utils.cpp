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

std::string Suffix(HTTPErrorCode code, const std::optional<Error>& cause) {
  std::string s = fmt::format(" - code {}", code);
  if (cause) {
    s += '\n';
    s += cause->Text();
  }
  return s;
}

Error Make(HTTPErrorCode code, const std::string& detail, const std::optional<Error>& cause) {
  std::string text = detail + Suffix(code, cause);
  return cause ? Error::WithCode(code, std::move(text), *cause) : Error::WithCode(code, std::move(text));
}

}  // namespace

HTTPError::HTTPError(HTTPErrorCode code) : HTTPError(code, std::string(HTTPStatusMessage(code))) {}

HTTPError::HTTPError(HTTPErrorCode code, std::string detail)
    : Error(Make(code, detail, std::nullopt)), detail_(std::move(detail)) {}

HTTPError::HTTPError(HTTPErrorCode code, std::string detail, const Error& cause)
    : Error(Make(code, detail, cause)), detail_(std::move(detail)) {}

HTTPError::HTTPError(HTTPErrorCode code, std::string detail, const std::optional<Error>& cause)
    : Error(Make(code, detail, cause)), detail_(std::move(detail)) {}

std::optional<HTTPError> HTTPError::FromError(const Error& err) {
  if (err.Code() == 0) return std::nullopt;
  // Errors built here end with the suffix; one made directly with Error::WithCode keeps
  // its whole text as the Detail.
  const std::string& text = err.Text();
  std::string suffix = Suffix(err.Code(), err.Cause());
  std::string detail = text;
  if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
    detail = text.substr(0, text.size() - suffix.size());
  return HTTPError(err, std::move(detail));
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
  if (auto h = IsHttpError(err)) return ErrorAnswer{h->Code(), ErrorReply{h->Detail()}};
  return ErrorAnswer{500, ErrorReply{std::string(kInternalServerErrorText)}};
}

}  // namespace nta::error_utils
