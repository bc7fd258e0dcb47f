// The searches of one request, each sent once. The aliases and fragments of one query that
// ask the same question (the same host's facts five times over) make the same search: the
// first sends it, the others share its answer. The answers are kept, charged in the
// request's share of the body budget, until the request ends; each is read under the
// request's answer cap, so that an answer that cannot be answered is refused while it is
// read instead of being parsed whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/charge.h"

namespace nta::clients::elasticsearch {

class SearchMemo {
 public:
  // `max_answer_bytes`: the largest answer read (the request's own answer cap); `charge`:
  // the request's share, where what is read and kept is counted (none: only the cap).
  SearchMemo(uint64_t max_answer_bytes, json::ByteCharge* charge);
  ~SearchMemo();
  SearchMemo(const SearchMemo&) = delete;
  SearchMemo& operator=(const SearchMemo&) = delete;

  // The answer to `req`, sent by `send` at most once for requests of the same method, URL
  // and body within this memo; concurrent callers of one request wait for the first.
  Result<http::Response> Send(const http::Request& req,
                              const std::function<Result<http::Response>(const http::Request&)>& send);

  uint64_t MaxAnswerBytes() const { return max_answer_bytes_; }
  json::ByteCharge* Charge() const { return charge_; }
  // Requests actually sent (the others were answered from the memo).
  uint64_t Sent() const;

 private:
  struct Entry {
    std::mutex mu;
    bool done = false;
    Result<http::Response> result = Fail("not sent");
  };
  const uint64_t max_answer_bytes_;
  json::ByteCharge* const charge_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  uint64_t sent_ = 0;
  uint64_t charged_ = 0;
};

// The request's memo in its context (the query endpoint puts it there); searches in a
// context without one (jobs, the administration API) are sent as they come.
Context WithSearchMemo(const Context& ctx, SearchMemo* memo);
SearchMemo* SearchMemoOf(const Context& ctx);

}  // namespace nta::clients::elasticsearch
