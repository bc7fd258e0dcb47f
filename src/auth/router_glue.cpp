#include "auth/lib.h"

#if __has_include("platform/http/router.h")
#include "platform/http/router.h"
#define NTA_AUTH_HAVE_ROUTER 1
#endif

#include <cstdlib>

namespace nta::auth {

void SetResponseHeader(http::RequestContext& request, std::string_view name, std::string_view value) {
#ifdef NTA_AUTH_HAVE_ROUTER
  request.SetHeader(name, value);
#else
  std::abort();
#endif
}

}  // namespace nta::auth
