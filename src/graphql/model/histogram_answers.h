// Reading the answers of the histogram searches: each kind's reader takes the answers of
// exactly the searches its planner (histogram.h) added, in the order it added them, and
// builds the kind's responses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/model/model.h"
#include "graphql/model/search_batch.h"
#include "platform/error/error.h"

namespace nta::graphql::model {

// ---- bins ----

// The bins of a window: bin i runs from start + i*size to start + (i+1)*size.
struct BinLayout {
  Time start;
  Time end;
  std::chrono::nanoseconds size{0};
  int64_t n = 0;
  Time BinStart(int64_t i) const;
  Time BinStop(int64_t i) const;
};
void initBinVals(std::vector<std::shared_ptr<HistogramBin>>& bins, const BinLayout& layout);
void initValueBinVals(std::vector<std::shared_ptr<ValueHistogramBin>>& bins, const BinLayout& layout);

// ---- names and order ----

// A text is its own name; a one-element list is named as its element; anything else by
// its JSON encoding.
Result<std::string> getKeyAsString(const json::Value& v);
Result<std::string> encode(const json::Value& v);
std::vector<std::string> keys(const json::Value& map);

// Order of histogram responses: names that are decimal integers (optional sign, digits)
// in numeric order first, then the other names byte-wise, absent names last. A strict
// weak order, unlike comparing pairs by whichever rule fits both.
struct HistogramResponseList {
  std::vector<std::shared_ptr<HistogramResponse>>* items;
  size_t Len() const { return items->size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap((*items)[i], (*items)[j]); }
};
bool HistogramNameLess(const std::optional<std::string>& a, const std::optional<std::string>& b);
void SortHistograms(std::vector<std::shared_ptr<HistogramResponse>>& list);

// A producer-time key of a script answer: ISO-8601 with seconds and fraction optional
// (Java's toString of a date drops zero seconds: "2024-01-03T01:00Z").
Result<Time> ParseTimeKey(std::string_view text);

// ---- readers (the first failing search's error wins) ----

// One answer per bin.
Result<std::vector<std::shared_ptr<HistogramResponse>>> ReadCountHistogram(const BinLayout& layout, Answers answers);
Result<std::vector<std::shared_ptr<HistogramResponse>>> ReadUniqueHistogram(const BinLayout& layout, Answers answers);
Result<std::shared_ptr<HistogramResponse>> ReadChangeHistogram(const BinLayout& layout, const std::string& fact,
                                                               Answers answers);
// One answer for all bins.
Result<std::vector<std::shared_ptr<ValueHistogramResponse>>> ReadValueHistogram(const BinLayout& layout,
                                                                                  const std::string& functionType,
                                                                                  Answers answers);
// One answer each.
Result<std::shared_ptr<GanttResponse>> ReadGantt(Answers answers);
Result<std::vector<std::shared_ptr<TimeseriesResponse>>> ReadTimeseriesAnswer(Answers answers);

// Reads a time-series answer: certname -> (time key -> value).
Result<std::vector<std::shared_ptr<TimeseriesResponse>>> ReadTimeseries(const json::Value& value);

}  // namespace nta::graphql::model
