// Small helpers over the file system that several layers share.
#pragma once

#include <cctype>
#include <cstring>
#include <expected>
#include <string>

namespace nta::fs {

// The text of an errno value in the form the service's messages quote it: strerror with
// a lower-case first letter ("permission denied").
inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Why a whole-file read failed: while opening or while reading, and the errno then, so
// that each caller words its own error.
struct ReadFailure {
  bool opening = true;
  int err = 0;
};

// The whole content of the file at `path`.
std::expected<std::string, ReadFailure> ReadFile(const std::string& path);

}  // namespace nta::fs
