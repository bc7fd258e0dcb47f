// What each root field of the analytics schema may cost, from its arguments: the rows it
// can answer, the searches and archive reads it makes and the histogram bins it builds
// (see platform/graphql/cost.h). Arguments that do not decode cost what their field costs
// without them: the resolver refuses them anyway.
#pragma once

#include <cstdint>

#include "platform/graphql/execution.h"

namespace nta::graphql::rootfields {

// Rows assumed for a list whose length no argument bounds (tracked paths, a limit of -1
// that pages to the end): the completed-fields limit bounds what they really bring.
inline constexpr int64_t kUnboundedRows = 10'000;
// The most documents one search answers (the search engine's result window).
inline constexpr int64_t kSearchWindow = 10'000;

// Installs the cost rules of the Query fields into the bindings.
void BindRootFieldCosts(Bindings& bindings);

}  // namespace nta::graphql::rootfields
