// Base64 forms used by credentials: standard padded (RFC 4648 section 4) for the
// proxy-credential text form and Basic authorization, URL-safe unpadded (section 5)
// for JWT segments.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nta::auth {

std::string Base64StdEncode(std::string_view data);
// Refuses missing or misplaced "=", characters outside the alphabet and bad lengths.
Result<std::string> Base64StdDecode(std::string_view text);

std::string Base64RawURLEncode(std::string_view data);
// Refuses "=" and characters outside the URL-safe alphabet.
Result<std::string> Base64RawURLDecode(std::string_view text);
// The same into `out` (its contents replaced), so a caller can reuse one buffer.
Status Base64RawURLDecodeInto(std::string_view text, std::string& out);

// Text as a double-quoted string: '"' and '\' escaped with a backslash, control and
// non-ASCII bytes written as escapes, so a configured URL cannot break a header.
std::string QuoteHeaderValue(std::string_view text);

}  // namespace nta::auth
