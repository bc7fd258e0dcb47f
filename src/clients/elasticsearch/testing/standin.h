// Runs the Elasticsearch stand-in (tests/standins/elasticsearch.py) for a unit test.
// Header-only: included by tests alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "testing/standin.h"

namespace nta::clients::elasticsearch::testing {

class Standin {
 public:
  // Empty once listening. A stand-in that cannot start is a broken test set-up, not a
  // reason to skip: the failure is also recorded on the running test.
  std::string Start() {
    auto started = process_.Start("elasticsearch.py");
    if (started) return "";
    ADD_FAILURE() << started.error().Text();
    return started.error().Text();
  }

  int Port() const { return process_.Port(); }
  std::string URL() const { return process_.URL(); }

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
  // How many of them were searches: plain and multi-searches, or multi-searches alone.
  size_t Searches() const { return CountPaths("search"); }
  size_t MultiSearches() const { return CountPaths("/_msearch"); }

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
  size_t CountPaths(std::string_view part) const {
    size_t n = 0;
    for (const auto& r : Requests())
      if (r["path"].get<std::string>().find(part) != std::string::npos) ++n;
    return n;
  }

  nta::standins::StandIn process_;
  http::Client client_;
};

}  // namespace nta::clients::elasticsearch::testing
