// The search exchange of the histograms: searches of one index planned into a batch, sent
// as one multi-search of the search client, and their aggregation values handed back in
// the order the searches were added.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/elasticsearch/client.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"

namespace nta::graphql::model {

// The value at aggregations.result.value of one search answer (null when absent).
json::Value AggregationValue(const json::Value& answer);

// The error of a search answered with `status`: logged as "Got error message from ES: %s"
// and returned as the HTTPError of the status with that cause.
using clients::elasticsearch::SearchFailure;

// One search's aggregation value (aggregations.result.value, null when the answer has
// none). An answer of the plain shape keeps the value's text, which the fixed-shape readers
// take without building a tree; the tree is built from it only when a reader asks for
// it, and is all there is for an answer read the general way.
class AggregationAnswer {
 public:
  explicit AggregationAnswer(json::Value tree) : tree_(std::move(tree)) {}
  // `text` lies in `body` (empty for no value).
  AggregationAnswer(std::shared_ptr<const std::string> body, std::string_view text)
      : body_(std::move(body)), text_(text) {}
  // The value's text, when the answer was read plainly.
  std::optional<std::string_view> Text() const {
    return body_ ? std::optional<std::string_view>(text_) : std::nullopt;
  }
  // The value as a tree; the parser's error for a text it refuses.
  Result<std::reference_wrapper<const json::Value>> Tree() const;

 private:
  std::shared_ptr<const std::string> body_;
  std::string_view text_;
  mutable std::optional<Result<json::Value>> tree_;
};

// Searches of one index, sent together.
class SearchBatch {
 public:
  explicit SearchBatch(std::string index) : index_(std::move(index)) {}
  // Adds a search; its answer is at the returned position.
  size_t Add(const json::Value& body);
  // Adds a search whose body is already written by the shared encoder.
  size_t AddEncoded(std::string body);
  size_t size() const { return bodies_.size(); }
  // The body of search i as it is sent.
  std::string_view Body(size_t i) const { return bodies_[i]; }
  // Runs every search added: one multi-search (a lone search goes as a plain search).
  // Per search, the aggregation value or its error; a transport failure or a refused
  // multi-search request fails the whole call.
  Result<std::vector<Result<AggregationAnswer>>> Run(const Context& ctx, const clients::elasticsearch::Client& client);

 private:
  std::string index_;
  // Encoded when added: the bodies of an operation differ in a few bytes each, so they
  // are written from a shared text (see the planners) rather than kept as trees.
  std::vector<std::string> bodies_;
};

using Answers = std::span<const Result<AggregationAnswer>>;

// Searches planned into a batch, and how to read their answers.
template <typename T>
struct Pending {
  size_t first = 0;
  size_t count = 0;
  std::function<Result<T>(Answers)> finish;
  Result<T> Finish(const std::vector<Result<AggregationAnswer>>& all) const {
    return finish(Answers(all).subspan(first, count));
  }
};

}  // namespace nta::graphql::model
