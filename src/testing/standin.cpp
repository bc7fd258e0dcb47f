/*
 * Runs a Python helper program as a child process and learns from its output which port it listens
 * on. Start spawns the child with its output sent to a log file, then polls that file until a port
 * line appears, the child exits or the time runs out. The process id is the shared state: positive
 * while there is a child to stop or reap, -1 otherwise. Stop asks the child to end, forces it
 * after a grace period and reaps it, and the destructor does so before removing the directory that
 * holds the log.
 */
#include "testing/standin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace nta::standins {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kTailBytes = 4000;
constexpr auto kPollEvery = std::chrono::milliseconds(20);
constexpr auto kTermGrace = std::chrono::seconds(5);

// A file that cannot be opened reads as an empty string, which the polling in Start treats as no
// output yet.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The port of the first complete line "PORT <n>", or 0 while there is none.
int AnnouncedPort(std::string_view out) {
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    // The last line may still be in the middle of being written: "PORT 80" without a newline could
    // be the start of "PORT 8080".
    if (end == std::string_view::npos) break;
    std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("PORT ")) continue;
    line.remove_prefix(5);
    int port = 0;
    bool digits = !line.empty() && line.size() <= 5;
    for (char c : line) {
      if (c < '0' || c > '9') digits = false;
      else port = port * 10 + (c - '0');
    }
    // A line that fails the checks is skipped and the scan goes on. "PORT 70000" has five digits
    // but is out of range.
    if (digits && port > 0 && port < 65536) return port;
  }
  return 0;
}

std::string Tail(const std::string& s) {
  if (s.empty()) return "(no output)";
  // Of 5000 bytes the last 4000 are kept behind "...", because the reason for a failure tends to
  // come at the end.
  if (s.size() <= kTailBytes) return s;
  return "..." + s.substr(s.size() - kTailBytes);
}

// Takes the raw status from waitpid, which must be decoded: a child that called exit(3) gives
// "exit status 3".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

// A non-empty NTA_SOURCE_DIR is returned unchecked. Otherwise the walk starts at the working
// directory itself and ends before the filesystem root, which is not examined.
fs::path SourceDir() {
  if (const char* dir = std::getenv("NTA_SOURCE_DIR"); dir && *dir) return dir;
  std::error_code ec;
  for (auto p = fs::current_path(ec); !p.empty() && p != p.root_path(); p = p.parent_path())
    if (fs::exists(p / "tests" / "standins", ec)) return p;
  return {};
}

StandIn::StandIn() {
  char tmpl[] = "/tmp/nta-standin-XXXXXX";
  // A constructor cannot return a Status, so a failure leaves dir_ empty and Start reports it.
  if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
}

StandIn::~StandIn() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Status StandIn::Start(const std::string& script, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout) {
  // One child at a time. A child that has ended by itself still counts until Stop reaps it, so
  // call Stop before starting again.
  if (pid_ > 0) return std::unexpected(Error("stand-in " + script_ + " is already running"));
  script_ = script;
  // Cleared so that a failed Start does not leave the port of an earlier run.
  port_ = 0;
  if (dir_.empty()) return std::unexpected(Error("cannot make a scratch directory for the stand-in " + script));
  fs::path path = script;
  if (!path.is_absolute()) {
    fs::path src = SourceDir();
    if (src.empty()) return std::unexpected(Error("cannot find tests/standins (set NTA_SOURCE_DIR) for " + script));
    path = src / "tests" / "standins" / script;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected(Error("stand-in not found: " + path.string()));

  log_ = dir_ / "output.log";
  const std::string log = log_.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncating drops the output of an earlier run, whose PORT line would otherwise be taken for
  // this one's. Descriptor 2 is then duplicated from 1, so both share one file offset and do not
  // overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> argv_s = {"python3", path.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer into the strings of argv_s, which must not change or go away before the
  // spawn. The null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns the error number itself, and pid_ is unspecified after a failure.
    // Resetting it keeps Stop from signalling an unrelated process.
    pid_ = -1;
    return std::unexpected(Error(fmt::format("cannot start python3 for the stand-in {}: {}", script, std::strerror(rc))));
  }

  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (int port = AnnouncedPort(ReadAll(log_)); port > 0) {
      port_ = port;
      return {};
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has just reaped the child, so its id may be reused by the system and must not be
      // signalled later.
      pid_ = -1;
      return std::unexpected(Error(fmt::format("stand-in {} ended ({}) before printing its port; its output:\n{}",
                                               script, ExitText(status), Tail(ReadAll(log_)))));
    }
    if (Clock::now() >= deadline) {
      // Stopped before the log is read, so the error also carries what the child wrote while
      // ending.
      Stop();
      return std::unexpected(Error(fmt::format("stand-in {} printed no port within {} ms; its output:\n{}", script,
                                               timeout.count(), Tail(ReadAll(log_)))));
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

void StandIn::Stop() {
  // This guard matters: kill with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kTermGrace;
  int status = 0;
  // Zero means the child is still running; a reaped child or an error ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // SIGKILL cannot be caught or ignored, so after the grace period the blocking wait can be
    // relied on to reap the child.
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  pid_ = -1;
}

std::string StandIn::URL(std::string_view scheme) const {
  return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

// log_ is set only once Start gets as far as spawning. The file outlives Stop, so the output can
// still be read afterwards.
std::string StandIn::Output() const { return log_.empty() ? std::string() : ReadAll(log_); }

}  // namespace nta::standins
