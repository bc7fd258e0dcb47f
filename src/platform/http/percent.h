// Percent-decoding of a request target: the path the router matches and the query's
// keys and values, each read its own way over one escape reader.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/hex.h"

namespace nta::http {

enum class PercentMode {
  // A '%' not followed by two hexadecimal digits stays as it is; '+' is itself.
  kPath,
  // '+' is a space; a '%' not followed by two hexadecimal digits fails the component (a
  // query pair holding one is dropped, as Go's query parser drops it).
  kQuery,
};

// Decodes `in` into `out` (replaced): %XX is the byte XX, '%00' included. False only in
// kQuery mode, for a bad escape; `out` is then unspecified.
bool PercentDecode(std::string_view in, PercentMode mode, std::string& out);

}  // namespace nta::http
