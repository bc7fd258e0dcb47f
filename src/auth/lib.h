// Small credential helpers shared by the access controllers and the middleware.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nta::http {
class RequestContext;
}

namespace nta::auth {

// Compares a given password with the configured one in time independent of where they
// differ. An empty configured password matches nothing; one that starts with "$" (a
// pasted credential) loses trailing spaces, tabs and line feeds first.
bool ValidatePassword(std::string_view given, std::string_view configured);
// The configured password as ValidatePassword compares it.
std::string_view ComparedPassword(std::string_view configured);

// Byte equality whose time depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

struct BasicCredentials {
  std::string user;
  std::string password;
};

// Reads an "Authorization" value carrying HTTP Basic credentials (RFC 7617): "Basic" in
// any letter case, one space, then padded Base64 of "user:password".
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header);

// "Basic " and the Base64 of "user:password".
std::string BasicAuthorization(std::string_view user, std::string_view password);

// A JSON decoding error without the fragment of the body the parser quotes (answers
// of token services carry credentials).
Error BodyFreeDecodeError(const Error& err);

// Sets (replacing) one answer header of the request.
void SetResponseHeader(http::RequestContext& request, std::string_view name, std::string_view value);

}  // namespace nta::auth
