// gzip of request bodies through one deflate stream per worker thread.
//
// A fresh deflate stream allocates and frees about 256 kB; at the forwarder's rate that
// churn (heap trimming, page faults, TLB flushes across threads) cost more than the
// compression itself. Resetting a kept stream writes the same bytes without it.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nta::backends::nta {

// gzip of `data` at the default level.
Result<std::string> GzipBody(std::string_view data);

}  // namespace nta::backends::nta
