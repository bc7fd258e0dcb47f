/*
 * Sends the collected search bodies of one index and turns the answers into aggregation values.
 * Run charges the searches before sending, then uses a plain search for a lone body and a
 * multi-search otherwise. Both routes can keep the value as text inside the shared response, or
 * take it from a parsed tree; Tree parses a kept text on first use. Results are appended in the
 * order the bodies were added, which ties a position from Add to its answer.
 */
#include "graphql/model/search_batch.h"

#include "graphql/model/answer_text.h"
#include "platform/graphql/cost.h"

namespace nta::graphql::model {

namespace {
// aggregations.result.value of an answer, if it has one.
template <typename J>
J* FindAggregationValue(J& answer) {
  // J is deduced const or not from the argument, so one walk serves both the copying and the
  // moving caller; the returned pointer lies inside answer.
  if (!answer.is_object()) return nullptr;
  auto aggs = answer.find("aggregations");
  if (aggs == answer.end() || !aggs->is_object()) return nullptr;
  auto result = aggs->find("result");
  if (result == aggs->end() || !result->is_object()) return nullptr;
  auto value = result->find("value");
  if (value == result->end()) return nullptr;
  return &*value;
}

// The same value moved out of an answer that is not kept.
json::Value TakeAggregationValue(json::Value& answer) {
  json::Value* value = FindAggregationValue(answer);
  return value ? std::move(*value) : json::Value(nullptr);
}
}  // namespace

json::Value AggregationValue(const json::Value& answer) {
  const json::Value* value = FindAggregationValue(answer);
  return value ? *value : json::Value(nullptr);
}

size_t SearchBatch::Add(const json::Value& body) { return AddEncoded(json::Encode(body)); }

size_t SearchBatch::AddEncoded(std::string body) {
  bodies_.push_back(std::move(body));
  return bodies_.size() - 1;
}

Result<std::reference_wrapper<const json::Value>> AggregationAnswer::Tree() const {
  // The outcome is cached, a parse error included, so a text is parsed at most once. The first
  // call writes tree_ although the method is const, so threads sharing an answer must not race on
  // it.
  if (!tree_) {
    // None is no value. A text the fixed-shape reader took but the parser refuses fails
    // as the general reading of the whole answer would.
    tree_ = text_.empty() ? Result<json::Value>(json::Value(nullptr)) : json::Parse(text_, clients::elasticsearch::kMaxAnswerDepth);
  }
  if (!*tree_) return std::unexpected(tree_->error());
  return std::cref(**tree_);
}

Result<std::vector<Result<AggregationAnswer>>> SearchBatch::Run(const Context& ctx,
                                                                const clients::elasticsearch::Client& client) {
  NTA_TRY(ChargeSearches(ctx, static_cast<int64_t>(bodies_.size())));
  std::vector<Result<AggregationAnswer>> out;
  out.reserve(bodies_.size());
  if (bodies_.size() == 1) {
    auto resp = client.SearchEncoded(ctx, index_, bodies_[0]);
    NTA_TRY(resp);
    if (resp->status != 200) {
      out.push_back(std::unexpected(SearchFailure(resp->status, resp->body)));
      return out;
    }
    // The text moves to shared storage before it is scanned, because value will point into it and
    // must outlive resp.
    auto body = std::make_shared<const std::string>(std::move(resp->body));
    Cursor c(*body);
    std::string_view value;
    if (ReadAggregationValueText(c, false, value) && c.AtEnd()) {
      out.emplace_back(AggregationAnswer(body, value));
      return out;
    }
    auto parsed = clients::elasticsearch::ParseAnswer(ctx, *body);
    NTA_TRY(parsed);
    out.emplace_back(AggregationAnswer(TakeAggregationValue(*parsed)));
    return out;
  }
  std::vector<std::string_view> values;
  NTA_TRY(client.MultiSearch(
      ctx, index_,
      {.count = bodies_.size(),
       .write = [&](std::string& o, size_t i) { o += bodies_[i]; },
       .read_text = [&](const std::shared_ptr<const std::string>& answer, size_t, size_t n) {
         // A refusal returns before out is touched, so it leaves no partial results there.
         if (!ReadMultiSearchValueTexts(*answer, n, values)) return false;
         for (auto v : values) out.emplace_back(AggregationAnswer(answer, v));
         return true;
       },
       .read = [&](size_t, int status, json::Value item) -> Status {
         // The position is ignored here, so out matches the positions from Add only while items
         // arrive in the order sent.
         if (status != 200) {
           out.push_back(std::unexpected(SearchFailure(status, json::Encode(item))));
         } else {
           out.emplace_back(AggregationAnswer(TakeAggregationValue(item)));
         }
         return {};
       }}));
  return out;
}

}  // namespace nta::graphql::model
