// The HTTP error record, the shared error values and how handlers answer errors.
//
// An HTTPError is an nta::Error that carries the status its handler answers with and
// the detail the client is told, both kept in the error itself. Its text is
// "Detail - code N", followed by a line break and the cause's text when it has a cause;
// the cause stays reachable through Is(). Handlers answer an error with ReplyFor() (or
// Reply() of error_utils/reply.h): the first HTTPError of the chain gives status and
// {"msg": Detail}, any other error a 500.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace nta::error_utils {

using HTTPErrorCode = int;

// The text that names a status; the fallback text for any status not in the table.
std::string_view HTTPStatusMessage(HTTPErrorCode code);
inline constexpr std::string_view kInvalidStatusText = "Invalid status code from internal service";

class HTTPError : public Error {
 public:
  // An error made from a status alone: the Detail is the status text.
  explicit HTTPError(HTTPErrorCode code);
  HTTPError(HTTPErrorCode code, std::string detail);
  HTTPError(HTTPErrorCode code, std::string detail, const Error& cause);
  HTTPError(HTTPErrorCode code, std::string detail, const std::optional<Error>& cause);

  // The wrapped cause (Error::Cause() of the underlying error).
  std::optional<Error> Unwrap() const { return Cause(); }

  // The HTTPError view of an error that carries a code itself (nullopt otherwise). One
  // made with Error::WithCode has its whole text as the Detail.
  static std::optional<HTTPError> FromError(const Error& err);

 private:
  explicit HTTPError(const Error& err) : Error(err) {}
};

// An HTTPError with exactly these parts.
HTTPError NewHTTPError(HTTPErrorCode code, std::string detail, const std::optional<Error>& cause = std::nullopt);
// An HTTPError whose Detail is the status text of `code`.
HTTPError InvalidStatusCode(HTTPErrorCode code, const std::optional<Error>& cause = std::nullopt);
// The first HTTPError in the chain of `err`, if any.
std::optional<HTTPError> IsHttpError(const Error& err);

// "Looking in %s - %w" with ErrBucketNotFound as the cause.
Error BucketNotFound(std::string_view bucket);
// "Looking in %s for %s - %w" with ErrObjectNotFound as the cause.
Error ObjectNotFound(std::string_view bucket, std::string_view object);
// "Missing required field: %s".
Error MissingRequiredField(std::string_view field);
// "Could not upload data to backend: %s".
Error CouldNotSendToBackend(std::string_view backend);

// Shared error values: compare with Is(err, ErrX); wrapping keeps them recognisable.
// Inline so that they are ready before any static initialiser of a file including this.
inline const Error ErrInvalidDataFormat = Error::Sentinel(
    "Data in database in invalid format - please ensure you have the correct version in place");
inline const Error ErrFetchingData = Error::Sentinel("Error fetching data - please be patient with us!");
inline const Error ErrCertParse =
    Error::Sentinel("Error - could not parse certificate file. All cert file should be PEM files");
inline const Error ErrDocType = Error::Sentinel("Doc type not understood");
inline const Error ErrContextCanceled = Error::Sentinel("Context canceled");
inline const Error ErrIndexType = Error::Sentinel("Index type not understood");
inline const Error ErrInvalidJWT = Error::Sentinel("Invalid JWT passed");
inline const Error ErrFactsetValuesType = Error::Sentinel("elasticsearch: Factset 'values' key incorrect type");
inline const Error ErrPackageLayout = Error::Sentinel("elasticsearch: Package data layout invalid");
inline const Error ErrCANoCert = Error::Sentinel(
    "CA Error - no cert given, and no name given to get a new cert under. Please specify a cert and key, or give "
    "this NTA a name.");
inline const Error ErrComponentDisabled = Error::Sentinel("Component disabled");
inline const Error ErrNoKVStored = Error::Sentinel("No KV Stored present");
inline const Error ErrNoConfigPresent = Error::Sentinel("No config present in KV store");
inline const Error ErrInvalidPEM = Error::Sentinel("Invalid PEM file used for x509");
inline const Error ErrBearerTooShort = Error::Sentinel("Bearer token header too short");
inline const Error ErrBearerExpired = Error::Sentinel("Bearer token expired");
inline const Error ErrUserLackingPermissions = Error::Sentinel("User lacking permissions");
inline const Error ErrBucketNotFound = Error::Sentinel("Bucket not found");
inline const Error ErrObjectNotFound = Error::Sentinel("Object not found in bucket");
inline const Error ErrTokenType = Error::Sentinel("Token type not understood");
inline const Error ErrTokenFormat = Error::Sentinel("Token format not correct");
inline const Error ErrAuth0Data = Error::Sentinel(
    "An error with Auth0 data has been found that is not correctable - an admin must re-instate some auth0 assumed "
    "features.");
inline const Error ErrStripeData = Error::Sentinel(
    "An error with Stripe data has been found that is not correctable - possibly type inference failure.");
inline const Error ErrCommandChannelFull = Error::Sentinel("Command channel full");
inline const Error ErrRequesterNotAuthorized =
    Error::Sentinel("Requester not authorized to perform the desired action.");

// The two JSON answer bodies of the handlers.
struct ErrorReply {
  std::string msg;
  json::Ordered ToJSON() const { return json::Ordered{{"msg", msg}}; }
  std::string Encode() const { return json::Encode(ToJSON()); }
};

struct MessageReply {
  std::string message;
  json::Ordered ToJSON() const { return json::Ordered{{"message", message}}; }
  std::string Encode() const { return json::Encode(ToJSON()); }
};

inline constexpr std::string_view kInternalServerErrorText = "Internal server error - please be patient";

// How a handler answers an error: an HTTPError in the chain gives its Code and
// {"msg": Detail}; any other error gives 500 and kInternalServerErrorText.
struct ErrorAnswer {
  int status = 500;
  ErrorReply body;
};
ErrorAnswer ReplyFor(const Error& err);

}  // namespace nta::error_utils
