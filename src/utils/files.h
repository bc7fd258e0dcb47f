// Small helpers over file descriptors.
#pragma once

#include <string_view>

namespace nta::utils {

// Writes all of `data` to `fd`, retrying short and interrupted writes. Returns 0, or
// the errno of the write that failed, so that each caller words its own error.
int WriteFull(int fd, std::string_view data);

}  // namespace nta::utils
