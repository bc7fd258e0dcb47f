// A data backend that keeps what it is handed (or refuses it), and helpers to talk to
// the stand-ins' control routes, for the frontend tests and the benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"

namespace nta::frontends::testing {

class RecordingBackend final : public backends::DataBackend {
 public:
  explicit RecordingBackend(std::string name = "file", bool refuse = false, bool keep = true)
      : name_(std::move(name)), refuse_(refuse), keep_(keep) {}
  std::string Name() const override { return name_; }
  Status UploadData(const Context& ctx, const backends::DataUploadRequest& req, const config::FilterSet&) override {
    calls.fetch_add(1);
    bytes.fetch_add(req.RawData.size());
    if (auto d = ctx.Deadline(); !d) {
      missing_deadline.fetch_add(1);
    } else {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now()).count();
      for (int64_t seen = least_time_left_ms.load(); left < seen && !least_time_left_ms.compare_exchange_weak(seen, left);) {
      }
    }
    if (refuse_) return Fail("backend refuses " + req.Certname);
    if (keep_) {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    return {};
  }
  std::vector<backends::DataUploadRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> missing_deadline{0};
  // The shortest time any call had left before its deadline.
  std::atomic<int64_t> least_time_left_ms{INT64_MAX};

 private:
  std::string name_;
  bool refuse_;
  bool keep_;
  mutable std::mutex mu_;
  std::vector<backends::DataUploadRequest> requests_;
};

// POST of a JSON body to a stand-in's control route; GET of its recorded requests.
inline Status Control(const std::string& url, const json::Value& body, const std::string& ca_file = "") {
  http::ClientOptions o;
  o.ca_file = ca_file;
  http::Client c(o);
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.body = json::Encode(body);
  auto resp = c.Do(Context::Background(), r);
  NTA_TRY(resp);
  if (resp->status != 200) return Fail("control route answered " + std::to_string(resp->status));
  return {};
}

inline json::Value Recorded(const std::string& url, const std::string& ca_file = "") {
  http::ClientOptions o;
  o.ca_file = ca_file;
  http::Client c(o);
  http::Request r;
  r.url = url + "/_requests";
  auto resp = c.Do(Context::Background(), r);
  if (!resp || resp->status != 200) return json::Value::array();
  auto v = json::Parse(resp->body);
  return v ? *v : json::Value::array();
}

}  // namespace nta::frontends::testing
