#include "utils/files.h"

#include <unistd.h>

#include <cerrno>

namespace nta::utils {

int WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: never loop on it
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace nta::utils
