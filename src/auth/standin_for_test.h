// Starts a Python stand-in from tests/standins for a unit test and stops it again.
// Header-only: only test binaries include it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace nta::auth::testing {

// The source tree: NTA_SOURCE_DIR, else the first parent of the working directory that
// holds tests/standins.
inline std::filesystem::path SourceDir() {
  if (const char* dir = std::getenv("NTA_SOURCE_DIR"); dir && *dir) return dir;
  for (auto p = std::filesystem::current_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
    if (std::filesystem::exists(p / "tests" / "standins")) return p;
  return {};
}

class StandIn {
 public:
  StandIn() = default;
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn() { Stop(); }

  // Runs `python3 tests/standins/<script> args...` and waits for its "PORT <n>" line.
  // Returns false (with `error` set) when it cannot be started.
  bool Start(const std::string& script, const std::vector<std::string>& args, std::string* error) {
    auto path = SourceDir() / "tests" / "standins" / script;
    if (!std::filesystem::exists(path)) {
      *error = "stand-in not found: " + path.string();
      return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      *error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> argv_s = {"python3", path.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      *error = "cannot start python3";
      return false;
    }
    out_ = fdopen(fds[0], "r");
    char line[256];
    while (out_ && fgets(line, sizeof line, out_)) {
      std::string l(line);
      if (l.rfind("PORT ", 0) == 0) {
        port_ = std::atoi(l.c_str() + 5);
        return true;
      }
    }
    *error = "stand-in exited before listening";
    Stop();
    return false;
  }

  int Port() const { return port_; }
  std::string URL(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_) {
      fclose(out_);
      out_ = nullptr;
    }
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
};

}  // namespace nta::auth::testing
