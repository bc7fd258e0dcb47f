// Runs the webhook receiver stand-in (tests/standins/webhook.py) for a test.
// Header-only: included by tests and benchmarks alone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "testing/standin.h"

namespace nta::webhooks::testing {

class Standin {
 public:
  // An empty text once listening, else why it could not start. `script` names a stand-in
  // of tests/standins that takes the webhook stand-in's control routes.
  std::string Start(const std::string& script = "webhook.py") {
    auto started = process_.Start(script);
    return started ? "" : started.error().Text();
  }

  std::string URL() const { return process_.URL(); }

  // Answers `path` with the statuses in turn (the last repeats), the body, after delay seconds.
  void Script(const std::string& path, const std::vector<int>& statuses, const std::string& body = "",
              double delay = 0) const {
    json::Value spec = {{"path", path}, {"statuses", statuses}, {"body", body}, {"delay", delay}};
    Call("POST", "/_standin/script", json::Encode(spec));
  }

  // Answers `path` with these bytes as the whole answer, then closes the connection.
  void Raw(const std::string& path, const std::string& answer) const {
    Call("POST", "/_standin/script", json::Encode(json::Value{{"path", path}, {"raw", answer}}));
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
  nta::standins::StandIn process_;
  http::Client client_;
};

// A receiver that accepts connections (the kernel does, into the backlog) and never answers.
class SilentReceiver {
 public:
  SilentReceiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 512) == 0) {
      socklen_t len = sizeof addr;
      if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentReceiver() { ::close(fd_); }
  SilentReceiver(const SilentReceiver&) = delete;
  SilentReceiver& operator=(const SilentReceiver&) = delete;
  // Port 0 when the socket could not listen.
  std::string URL(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace nta::webhooks::testing
