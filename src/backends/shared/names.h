// Checks on outside texts that become parts of file names and keys.
#pragma once

#include <string_view>

#include "platform/error/error.h"

namespace nta::backends {

// Refuses a text that could leave its own path component: one holding "/", NUL or
// another control byte, and (when it is a whole component) "." and "..".
Status CheckNamePart(std::string_view what, std::string_view text, bool whole_component);

}  // namespace nta::backends
