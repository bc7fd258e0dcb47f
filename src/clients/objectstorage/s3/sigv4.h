// AWS Signature Version 4 for S3 requests.
//
// The signer signs exactly the bytes that go on the wire: callers build the path and query
// with UriEncode, send them unchanged (the HTTP client's path_as_is, so no dot-segment is
// squashed) and sign the same text. S3 takes the path literally, so it is not normalised.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nta::clients::objectstorage::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

// Percent-encodes everything but A-Z a-z 0-9 - _ . ~ (and "/" unless encode_slash),
// with upper-case hex digits, as SigV4 requires for object keys and query components.
std::string UriEncode(std::string_view text, bool encode_slash);

// Hex SHA-256 of the payload, and the marker for payloads that are not hashed.
std::string HexSHA256(std::string_view data);
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SignInput {
  std::string method;
  std::string host;            // as sent in the Host header (with a non-default port)
  std::string canonical_path;  // the encoded path exactly as sent
  // Raw (unencoded) query parameters; the canonical form sorts their encoded forms.
  std::vector<std::pair<std::string, std::string>> query;
  // Further headers to sign (beside host, x-amz-date and x-amz-content-sha256).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // HexSHA256 of the body, or kUnsignedPayload
};

struct Signature {
  std::string amz_date;  // YYYYMMDDTHHMMSSZ
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // hex
  std::string authorization;  // the Authorization header value
  std::string signed_headers;
};

// The query string as sent and as signed: encoded pairs sorted by name, then value.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

Signature Sign(const Credentials& creds, std::string_view region, std::string_view service,
               std::chrono::system_clock::time_point now, const SignInput& in);

}  // namespace nta::clients::objectstorage::s3
