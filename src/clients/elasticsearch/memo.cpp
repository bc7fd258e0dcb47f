#include "clients/elasticsearch/memo.h"

#include <algorithm>

#include <fmt/format.h>

namespace nta::clients::elasticsearch {
namespace {
const std::string kMemoKey = "nta.search_memo";

std::string KeyOf(const http::Request& req) {
  std::string key;
  key.reserve(req.method.size() + req.url.size() + req.body.size() + 2);
  key += req.method;
  key += '\0';
  key += req.url;
  key += '\0';
  key += req.body;
  return key;
}
}  // namespace

SearchMemo::SearchMemo(uint64_t max_answer_bytes, json::ByteCharge* charge)
    : max_answer_bytes_(max_answer_bytes), charge_(charge) {}

SearchMemo::~SearchMemo() {
  if (charge_ && charged_ > 0) charge_->Give(charged_);
}

Result<http::Response> SearchMemo::Send(const http::Request& req,
                                        const std::function<Result<http::Response>(const http::Request&)>& send) {
  std::string key = KeyOf(req);
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::lock_guard lock(entry->mu);
  if (entry->done) return entry->result;
  http::Request capped = req;
  capped.max_response_bytes =
      capped.max_response_bytes == 0 ? max_answer_bytes_ : std::min<uint64_t>(capped.max_response_bytes, max_answer_bytes_);
  capped.charge = charge_;
  auto result = send(capped);
  // A transport that reads without the cap and the charge (a fake, a test's) is held to
  // them once the answer is whole.
  if (result && result->body.size() > max_answer_bytes_) {
    result = Fail(Error(fmt::format("{} {}: response body too large (more than {} bytes)", req.method, req.url,
                                    max_answer_bytes_),
                        http::ErrResponseTooLarge));
  } else if (result && charge_ && result->charged == 0 && !result->body.empty()) {
    const uint64_t heap = json::HeapBytes(result->body.capacity());
    if (auto st = json::TakeCharge(charge_, heap); !st) {
      result = Fail(Wrap(st.error(), "{} {}: response body", req.method, req.url));
    } else {
      result->charged = heap;
    }
  }
  // What was read is kept while the request lasts: its charge stays taken until then.
  const uint64_t read = result ? result->charged : 0;
  {
    std::lock_guard g(mu_);
    ++sent_;
    charged_ += read;
  }
  // A request that went away, or one refused for room, is not an answer worth keeping.
  const bool keep = result || !(Is(result.error(), ErrCanceled) || Is(result.error(), ErrDeadlineExceeded) ||
                                json::ChargeRefusalStatus(result.error()) != 0);
  if (!keep) {
    std::lock_guard g(mu_);
    entries_.erase(key);
    return result;
  }
  entry->result = std::move(result);
  entry->done = true;
  return entry->result;
}

uint64_t SearchMemo::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

Context WithSearchMemo(const Context& ctx, SearchMemo* memo) { return ctx.WithValue(kMemoKey, memo); }

SearchMemo* SearchMemoOf(const Context& ctx) {
  auto* const* m = ctx.ValueAs<SearchMemo*>(kMemoKey);
  return m ? *m : nullptr;
}

}  // namespace nta::clients::elasticsearch
