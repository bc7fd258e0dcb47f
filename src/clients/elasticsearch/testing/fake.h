// A search engine in memory, for unit tests and the fuzz harness: the client's requests
// never reach the network; each one is recorded and answered by a function of the test.
// Header-only: included by tests and bench programs alone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/elasticsearch/client.h"
#include "platform/http/client/client.h"

namespace nta::clients::elasticsearch::testing {

// The request path without the base URL ("/idx/_search").
inline std::string RequestPath(const http::Request& req) {
  std::string_view url = req.url;
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (slash == std::string_view::npos) return "/";
  auto path = url.substr(slash);
  return std::string(path.substr(0, path.find('?')));
}

inline http::Response Answer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json; charset=UTF-8");
  r.body = std::move(body);
  return r;
}

// ES 7's answer for a search of an index that does not exist.
inline http::Response NoSuchIndex(std::string_view index) {
  std::string i(index);
  return Answer(404, R"({"error":{"root_cause":[{"type":"index_not_found_exception","reason":"no such index [)" + i +
                         R"(]","index":")" + i + R"("}],"type":"index_not_found_exception","reason":"no such index [)" +
                         i + R"(]","index":")" + i + R"("},"status":404})");
}

class FakeEngine {
 public:
  using AnswerFn = std::function<http::Response(const http::Request&)>;

  explicit FakeEngine(AnswerFn answer) : state_(std::make_shared<State>()) { state_->answer = std::move(answer); }

  // A client whose every request this engine answers.
  std::shared_ptr<Client> NewClient() const {
    auto state = state_;
    return std::make_shared<Client>(ClientSettings{.host = "http://fake.invalid"},
                                    [state](const Context&, const http::Request& req) -> Result<http::Response> {
                                      AnswerFn answer;
                                      {
                                        std::lock_guard lock(state->mu);
                                        state->requests.push_back(req);
                                        answer = state->answer;
                                      }
                                      return answer(req);
                                    });
  }

  void SetAnswer(AnswerFn answer) {
    std::lock_guard lock(state_->mu);
    state_->answer = std::move(answer);
  }
  size_t Calls() const {
    std::lock_guard lock(state_->mu);
    return state_->requests.size();
  }
  std::vector<http::Request> Requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->requests.clear();
  }

 private:
  struct State {
    mutable std::mutex mu;
    AnswerFn answer;
    std::vector<http::Request> requests;
  };
  std::shared_ptr<State> state_;
};

}  // namespace nta::clients::elasticsearch::testing
