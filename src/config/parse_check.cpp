#include "config/parse_check.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/log/log.h"

extern char** environ;

namespace nta::config {

namespace {

const Error ErrNotStarted = Error::Sentinel("child not started");

// The child's exit status, or how it ended otherwise (ErrNotStarted in the chain when it
// never ran).
Result<int> RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const ChildLimits& limits) {
  if (argv.empty()) return Fail(Error("no program to run", ErrNotStarted));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child's output is not ours to show: the caller's own parse words any error.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)), ErrNotStarted));

  const auto end = std::chrono::steady_clock::now() + limits.deadline;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return Fail(fmt::format("waiting for {}: {}", argv[0], std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Fail(fmt::format("did not finish within {} ms", limits.deadline.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return Fail(fmt::format("was ended by signal {}", WTERMSIG(status)));
  return Fail("ended abnormally");
}

Status ExitedWith(int code) {
  if (code == 0) return {};
  return Fail(fmt::format("exited with status {}", code));
}

}  // namespace

Status RunChecked(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const ChildLimits& limits) {
  auto code = RunChild(argv, env, limits);
  NTA_TRY(code);
  return ExitedWith(*code);
}

Status CheckParsesInChild(const std::string& path, const ChildLimits& limits) {
  if (path.empty()) return {};
  std::vector<std::string> env{fmt::format("{}={}", kParseCheckEnv, path),
                               fmt::format("NTA_CONFIG_PARSE_CHECK_MEMORY={}", limits.max_memory_bytes)};
  auto code = RunChild({"/proc/self/exe"}, env, limits);
  // Without /proc (or the right to start a process) there is no child to parse in: the
  // server's own parse, bounded by the loader's checks, is all there is.
  if (!code && Is(code.error(), ErrNotStarted)) {
    LOG_WARN("The configuration's trial parse was skipped: {}", code.error().Text());
    return {};
  }
  // 0: it loads; 1: a plain refusal, which the caller's own parse, sure to end, words.
  Status st = code ? (*code == 1 ? Status{} : ExitedWith(*code)) : Status(std::unexpected(code.error()));
  NTA_TRY_WRAP(st, "configuration {} could not be parsed safely: the parse", path);
  return {};
}

// Defined when the program is linked with AddressSanitizer's runtime (the sanitizer build),
// whether or not this file is instrumented.
extern "C" void __asan_init() __attribute__((weak));

void ParseCheckMain(const char* path, size_t max_memory_bytes) {
  // AddressSanitizer has reserved terabytes of address space for its shadow by now: the
  // cap would refuse the child's first allocation. Its build keeps the CPU cap and the
  // parent's deadline only.
  if (!__asan_init) {
    rlimit mem{max_memory_bytes, max_memory_bytes};
    setrlimit(RLIMIT_AS, &mem);
  }
  rlimit cpu{30, 30};
  setrlimit(RLIMIT_CPU, &cpu);
  std::ifstream in(path, std::ios::binary);
  if (!in) std::_Exit(1);
  Config blank;
  bool ok = false;
  try {
    ok = LoadYAMLFromReader(&blank, in, path).has_value();
  } catch (...) {
    std::_Exit(2);  // out of memory under the cap
  }
  std::_Exit(ok ? 0 : 1);
}

}  // namespace nta::config
