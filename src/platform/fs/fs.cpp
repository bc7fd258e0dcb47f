/*
 * Reads a whole file as raw bytes and reports a failure to open together with its errno.
 */
#include "platform/fs/fs.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace nta::fs {

std::expected<std::string, ReadFailure> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ReadFailure{.opening = true, .err = errno});
  std::ostringstream text;
  // An empty file sets failbit on `text`, not on `in`, so it still yields an empty string.
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(ReadFailure{.opening = false, .err = errno});
  return text.str();
}

}  // namespace nta::fs
