// The pieces of a compact RS256 JWS that the clients signing service-account token
// assertions share.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace nta::utils {

// Base64url without padding.
std::string Base64URL(std::string_view data);

// The RS256 (RSASSA-PKCS1-v1_5, SHA-256) signature of `input` with an RSA private key,
// base64url without padding.
Result<std::string> SignRS256(evp_pkey_st* key, std::string_view input);

}  // namespace nta::utils
