/*
 * Passes one response header from auth code to the request context.
 */
#include "auth/lib.h"
#include "platform/http/router.h"

namespace nta::auth {

void SetResponseHeader(http::RequestContext& request, std::string_view name, std::string_view value) {
  request.SetHeader(name, value);
}

}  // namespace nta::auth
