// The fixed-shape answer reader against the general one: for every text the cursor
// accepts, json::Parse accepts it too and the tree holds the same records.
//   0: one value skipped whole.  1: aggregations.result.value of an answer.
//   2: the bucket keys of "langs".  3: an _msearch answer of (first byte of the rest % 4) items.
// fuzz-modules: graphql_model platform_json platform_error platform_text platform_log platform_stack
#include <string>
#include <vector>

#include "fuzz.h"
#include "graphql/model/answer_text.h"
#include "platform/json/json.h"

namespace {

using nta::graphql::model::Cursor;
using nta::json::Value;

// aggregations.result.value of an answer tree, or nullptr.
const Value* ResultValue(const Value& answer) {
  if (!answer.is_object()) return nullptr;
  auto aggs = answer.find("aggregations");
  if (aggs == answer.end() || !aggs->is_object()) return nullptr;
  auto result = aggs->find("result");
  if (result == aggs->end() || !result->is_object()) return nullptr;
  auto value = result->find("value");
  return value == result->end() ? nullptr : &*value;
}

void SameValue(std::string_view text, const Value* want, std::string_view whole) {
  if (text.empty()) {
    NTA_FUZZ_CHECK(want == nullptr, whole);
    return;
  }
  auto got = nta::json::Parse(text);
  NTA_FUZZ_CHECK(got.has_value(), text);
  NTA_FUZZ_CHECK(want != nullptr && *got == *want, whole);
}

}  // namespace

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  auto [which, text] = nta::fuzz::Select(data, size);
  switch (which % 4) {
    case 0: {
      Cursor c(text);
      if (c.Skip() && c.AtEnd()) NTA_FUZZ_CHECK(nta::json::Parse(text).has_value(), text);
      break;
    }
    case 1: {
      Cursor c(text);
      std::string_view value;
      if (!nta::graphql::model::ReadAggregationValueText(c, false, value) || !c.AtEnd()) break;
      auto tree = nta::json::Parse(text);
      NTA_FUZZ_CHECK(tree.has_value(), text);
      SameValue(value, ResultValue(*tree), text);
      break;
    }
    case 2: {
      Cursor c(text);
      std::vector<std::string_view> keys;
      if (!nta::graphql::model::ReadTermsKeys(c, false, keys) || !c.AtEnd()) break;
      auto tree = nta::json::Parse(text);
      NTA_FUZZ_CHECK(tree.has_value(), text);
      const Value& buckets = (*tree)["aggregations"]["langs"]["buckets"];
      NTA_FUZZ_CHECK(buckets.is_array() && buckets.size() == keys.size(), text);
      for (size_t i = 0; i < keys.size(); ++i)
        NTA_FUZZ_CHECK(buckets[i]["key"].is_string() && buckets[i]["key"].get<std::string>() == keys[i], text);
      break;
    }
    default: {
      if (text.empty()) break;
      const size_t count = static_cast<unsigned char>(text[0]) % 4;
      const std::string_view body = text.substr(1);
      std::vector<std::string_view> values;
      if (!nta::graphql::model::ReadMultiSearchValueTexts(body, count, values)) break;
      auto tree = nta::json::Parse(body);
      NTA_FUZZ_CHECK(tree.has_value(), body);
      const Value& items = (*tree)["responses"];
      NTA_FUZZ_CHECK(items.is_array() && items.size() == count && values.size() == count, body);
      for (size_t i = 0; i < count; ++i) SameValue(values[i], ResultValue(items[i]), body);
    }
  }
  return 0;
}
