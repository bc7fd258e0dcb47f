// Runs the Elasticsearch stand-in (tests/standins/elasticsearch.py) for a unit test.
// Header-only: included by tests alone.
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

#include <gtest/gtest.h>

#include "platform/http/client/client.h"
#include "platform/json/json.h"

extern char** environ;

namespace nta::clients::elasticsearch::testing {

class Standin {
 public:
  // Empty when the stand-in cannot be started (NTA_SOURCE_DIR unset): the caller skips.
  std::string Start() {
    const char* src = std::getenv("NTA_SOURCE_DIR");
    if (!src) return "NTA_SOURCE_DIR is not set; cannot find the Elasticsearch stand-in";
    script_ = std::string(src) + "/tests/standins/elasticsearch.py";
    port_file_ = std::filesystem::temp_directory_path() /
                 ("es-standin-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".port");
    std::filesystem::remove(port_file_);
    std::string pf = port_file_.string();
    const char* argv[] = {"python3", script_.c_str(), "--port-file", pf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
      return "cannot start python3";
    }
    // Python can take seconds to start on a loaded machine.
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(port_file_);
      int port = 0;
      if (in >> port && port > 0) {
        port_ = port;
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A stand-in that cannot start is a broken test set-up, not a reason to skip.
    ADD_FAILURE() << "the Elasticsearch stand-in did not start within 30 s";
    return "the Elasticsearch stand-in did not start";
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

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  http::Response Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    http::Request req;
    req.method = method;
    req.url = URL() + path;
    req.body = body;
    req.path_as_is = true;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto resp = client_.Do(Context::Background().WithTimeout(std::chrono::seconds(10)), req);
    return resp ? *resp : http::Response{};
  }

  json::Value JSON(const std::string& method, const std::string& path, const std::string& body = "") const {
    auto resp = Call(method, path, body);
    auto parsed = json::Parse(resp.body);
    return parsed ? *parsed : json::Value();
  }

  // The logged requests: [{"method", "path", "query", "headers", "body"}].
  json::Value Requests() const { return JSON("GET", "/_standin/requests")["requests"]; }

  void FailOn(const std::string& path_regex, int status, const std::string& method = "") const {
    json::Value rule = {{"path_regex", path_regex}, {"status", status}};
    if (!method.empty()) rule["method"] = method;
    Call("POST", "/_standin/fail", json::Encode(rule));
  }
  // Answers matching requests normally, `delay` late.
  void DelayOn(const std::string& path_regex, std::chrono::milliseconds delay, const std::string& method = "") const {
    json::Value rule = {{"path_regex", path_regex}, {"delay_ms", delay.count()}};
    if (!method.empty()) rule["method"] = method;
    Call("POST", "/_standin/fail", json::Encode(rule));
  }
  void ClearFailures() const { Call("DELETE", "/_standin/fail"); }

 private:
  static inline int counter_ = 0;
  std::string script_;
  std::filesystem::path port_file_;
  pid_t pid_ = 0;
  int port_ = 0;
  http::Client client_;
};

}  // namespace nta::clients::elasticsearch::testing
