// The configuration file is parsed once in a child process before the server parses it:
// the YAML parser has been found to loop or to grow without bound on some malformed
// inputs, and a child with a deadline and a memory cap turns that into a clear start-up
// error instead of a process that hangs or eats the machine.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace nta::config {

// Set in the child's environment to the file it must parse (see ParseCheckMain).
inline constexpr std::string_view kParseCheckEnv = "NTA_CONFIG_PARSE_CHECK";

struct ChildLimits {
  std::chrono::milliseconds deadline{10000};
  size_t max_memory_bytes = size_t{1} << 30;
};

// Runs `argv` (argv[0] the program) with `env` added to this process's environment, waits
// at most the deadline (then kills it) and reports how it ended: ok for exit status 0, an
// error naming the exit status, the signal or the deadline otherwise.
Status RunChecked(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const ChildLimits& limits);

// Parses `path` in a child copy of this program under the limits. A plain parse error
// (exit status 1) is left for the caller's own parse to word; only a child that does
// not end in time or is killed fails here.
Status CheckParsesInChild(const std::string& path, const ChildLimits& limits = {});

// The child's side: caps its own memory and CPU time, parses the file and exits 0 when
// it loads, 1 when it does not.
[[noreturn]] void ParseCheckMain(const char* path, size_t max_memory_bytes);

}  // namespace nta::config
