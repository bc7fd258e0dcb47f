// Starts a stand-in of tests/standins (a Python program that speaks the wire protocol of a
// service that cannot run here) for a test or a benchmark, and stops it again.
//
// One port protocol for every stand-in: it binds a free loopback port and, once it accepts
// connections, prints "PORT <n>" on a line of its own. Everything it writes (stdout and
// stderr) goes to a file, so a stand-in that fails to start says why in the error.
//
// Test and benchmark binaries link this; the server does not. The namespace is not
// nta::testing, which would hide GoogleTest's ::testing from code in namespace nta.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace nta::standins {

// The source tree: NTA_SOURCE_DIR, else the first parent of the working directory that
// holds tests/standins. Empty when neither is found.
std::filesystem::path SourceDir();

class StandIn {
 public:
  StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn();

  // Runs `python3 <script> args...` and waits, at most `timeout`, for its port. `script` is
  // a file name under tests/standins or an absolute path. A stand-in that is missing, exits,
  // or prints no port in time is an error that names it and carries the end of its output;
  // it is not left running.
  Status Start(const std::string& script, const std::vector<std::string>& args = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Ends it (SIGTERM, SIGKILL after a few seconds) and reaps it; Port() and URL() keep
  // naming where it was, for tests of a peer that went away. Idempotent.
  void Stop();

  int Port() const { return port_; }
  std::string URL(std::string_view scheme = "http") const;
  // A scratch directory of this stand-in's own, made at construction and removed with it:
  // for files the stand-in writes (certificates, recorded requests) or reads.
  const std::filesystem::path& Dir() const { return dir_; }
  // All it has written so far, stdout and stderr interleaved.
  std::string Output() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::string script_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace nta::standins
