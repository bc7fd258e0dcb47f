// Runs the webhook receiver stand-in (tests/standins/webhook.py) for a test.
// Header-only: included by tests and benchmarks alone.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/http/client/client.h"
#include "platform/json/json.h"

extern char** environ;

namespace nta::webhooks::testing {

class Standin {
 public:
  // An empty text once listening, else why it could not start. `script` is relative to
  // NTA_SOURCE_DIR (the working directory when unset); any stand-in that takes
  // --port-file will do.
  std::string Start(const std::string& script = "tests/standins/webhook.py") {
    const char* src = std::getenv("NTA_SOURCE_DIR");
    script_ = std::string(src ? src : ".") + "/" + script;
    if (!std::filesystem::exists(script_)) return "cannot find " + script_ + " (set NTA_SOURCE_DIR)";
    port_file_ = std::filesystem::temp_directory_path() /
                 ("webhook-standin-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".port");
    std::filesystem::remove(port_file_);
    std::string pf = port_file_.string();
    const char* argv[] = {"python3", script_.c_str(), "--port-file", pf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
      return "cannot start python3";
    }
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(port_file_);
      int port = 0;
      if (in >> port && port > 0) {
        port_ = port;
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "the webhook stand-in did not start within 30 s";
  }

  ~Standin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove(port_file_, ec);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers `path` with the statuses in turn (the last repeats), the body, after delay seconds.
  void Script(const std::string& path, const std::vector<int>& statuses, const std::string& body = "",
              double delay = 0) const {
    json::Value spec = {{"path", path}, {"statuses", statuses}, {"body", body}, {"delay", delay}};
    Call("POST", "/_standin/script", json::Encode(spec));
  }

  // [{"method", "path", "headers", "body"}].
  json::Value Requests() const {
    auto parsed = json::Parse(Call("GET", "/_standin/requests").body);
    return parsed ? (*parsed)["requests"] : json::Value::array();
  }
  void Clear() const { Call("DELETE", "/_standin/requests"); }

  http::Response Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    http::Request req;
    req.method = method;
    req.url = URL() + path;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto resp = client_.Do(Context::Background().WithTimeout(std::chrono::seconds(60)), req);
    return resp ? *resp : http::Response{};
  }

 private:
  static inline int counter_ = 0;
  std::string script_;
  std::filesystem::path port_file_;
  pid_t pid_ = 0;
  int port_ = 0;
  http::Client client_;
};

}  // namespace nta::webhooks::testing
