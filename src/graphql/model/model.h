// The value types of the GraphQL analytics API: input records (filters, histogram
// requests), the six enumerations, the scalars Time, JSONData, Duration and Any, the
// answer records that resolvers build, the decode targets of search answers, and the
// map in which search request bodies are built.
//
// Conventions: an optional input member is std::optional (or a null shared_ptr for a
// record reference); a list of records holds shared_ptr elements, null where the
// schema lets an element be null. Any values are kept as the request wrote them
// (graphql::Value, number text included).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/graphql/ast.h"
#include "platform/graphql/output.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace nta::graphql::model {

// Every search request body is built as one of these.
using JSONNode = json::Value;

// ---- enumerations ----

// One enumeration value: the text of one of the names, or, before validation, any text.
template <typename Tag>
class Enum {
 public:
  Enum() = default;
  explicit Enum(std::string value) : value_(std::move(value)) {}

  bool IsValid() const {
    for (auto v : Tag::kValues)
      if (v == value_) return true;
    return false;
  }
  const std::string& String() const { return value_; }
  // Takes a decoded input value: "enums must be strings" for any other kind; else the
  // text is kept and, unless it names a value exactly, "<text> is not a valid <Enum>".
  Status UnmarshalGQL(const Value& v) {
    if (v.kind != Value::Kind::String && v.kind != Value::Kind::Enum) return Fail("enums must be strings");
    value_ = v.text;
    if (!IsValid()) return Fail(value_ + " is not a valid " + std::string(Tag::kName));
    return {};
  }
  // The text as a JSON string.
  void MarshalGQL(std::string& out) const { json::QuoteTo(out, value_); }
  Out ToOut() const { return Out::Enum(value_); }

  bool operator==(const Enum& o) const { return value_ == o.value_; }
  bool operator==(std::string_view text) const { return value_ == text; }

 private:
  std::string value_;
};

struct ChangeTypeTag {
  static constexpr std::string_view kName = "ChangeType";
  static constexpr std::array<std::string_view, 3> kValues{"Packages", "Facts", "Reports"};
};
struct IndexTypeTag {
  static constexpr std::string_view kName = "IndexType";
  static constexpr std::array<std::string_view, 3> kValues{"Facts", "Reports", "Events"};
};
struct ComparisonTag {
  static constexpr std::string_view kName = "Comparison";
  static constexpr std::array<std::string_view, 4> kValues{"EqualTo", "NotEqualTo", "GreaterThan", "LessThan"};
};
struct FunctionTypeTag {
  static constexpr std::string_view kName = "FunctionType";
  static constexpr std::array<std::string_view, 7> kValues{"Change", "Count", "Avg", "Max", "Min", "Sum", "Values"};
};
struct StorageTypeTag {
  static constexpr std::string_view kName = "StorageType";
  static constexpr std::array<std::string_view, 3> kValues{"Archive", "Index", "None"};
};
struct TypeTag {
  static constexpr std::string_view kName = "Type";
  static constexpr std::array<std::string_view, 6> kValues{"Number", "String", "Boolean",
                                                           "Date", "DoesNotExist", "Unknown"};
};

using ChangeType = Enum<ChangeTypeTag>;
using IndexType = Enum<IndexTypeTag>;
using Comparison = Enum<ComparisonTag>;
using FunctionType = Enum<FunctionTypeTag>;
using StorageType = Enum<StorageTypeTag>;
using Type = Enum<TypeTag>;

// ---- scalars ----

// Time: an instant with the offset it was written with.
using Time = time::Time;

// The response value of a Time: null for the zero instant, else RFC 3339 in whole
// seconds in the instant's own offset.
Out MarshalTime(const Time& t);
// A decoded input value: only a string, parsed as RFC 3339 (a fraction is kept, so is
// the offset); any other kind fails with "time should be ISO-8601 formatted string".
Result<Time> UnmarshalTime(const Value& v);
// An instant as search bodies carry it: RFC 3339 with as many fractional digits as it
// needs, in its own offset.
std::string FormatBodyTime(const Time& t);

// Duration: the text as sent ("1h", "7d"); resolvers parse it with utils::ParseDuration.
using Duration = std::string;

// Any: the value as the request wrote it.
using Any = Value;
// An Any value as JSON for a search body. Numbers keep their value: integers as
// integers (64-bit signed or unsigned), other numbers as doubles.
json::Value AnyToJSON(const Any& v);

// JSONData: one JSON value of any shape.
class JSONData {
 public:
  JSONData() = default;
  explicit JSONData(json::Value data) : data_(std::move(data)) {}

  // A string (or byte string) is read as JSON text; any other value is taken as the
  // JSON it stands for. A parse failure leaves the value as it was.
  Status UnmarshalGQL(const Value& v);
  // The value as JSON, object keys in ascending order, no trailing line feed; a value
  // that cannot be encoded writes "Cannot marshal JSONData - <error>" as a JSON string.
  void MarshalGQL(std::string& out) const;
  Result<std::string> Marshal() const;
  const json::Value& GetData() const { return data_; }
  // The response value (written as MarshalGQL writes it).
  Out ToOut() const;

 private:
  json::Value data_;
};

// ---- input records ----

struct StringFilter {
  std::optional<std::string> EqualTo;
  std::optional<std::string> RegexpMatch;
};

struct TimeFilter {
  std::optional<Time> EqualTo;
  std::optional<Time> GreaterThan;
  std::optional<Time> LessThan;
  std::optional<Time> GreaterThanOrEqualTo;
  std::optional<Time> LessThanOrEqualTo;
};

struct JSONFilter {
  std::string Name;
  std::optional<Any> EqualTo;
  std::optional<std::string> Like;  // accepted, never used
  std::optional<Any> GreaterThan;
  std::optional<Any> LessThan;
  std::optional<Any> GreaterThanOrEqualTo;
  std::optional<Any> LessThanOrEqualTo;
  std::optional<std::string> RegexpMatch;
  std::optional<bool> IsNotNull;
};

struct PathRequest {
  std::string Name;
  model::Type Type;
};

struct PathFilter {
  std::optional<StorageType> Type;
  std::optional<IndexType> Index;
  std::vector<std::shared_ptr<PathRequest>> Paths;
};

struct HostFilter;
using HostFilterList = std::vector<std::shared_ptr<HostFilter>>;

struct HostFilter {
  std::optional<StringFilter> Certname;
  std::optional<TimeFilter> Timestamp;
  std::optional<JSONFilter> Facts;
  std::optional<model::PathFilter> PathFilter;
  // Absent (or null) lists are none; an empty list written as such is present.
  std::optional<HostFilterList> And;
  std::optional<HostFilterList> Or;
  std::optional<HostFilterList> Not;
};

struct EventFilter;
using EventFilterList = std::vector<std::shared_ptr<EventFilter>>;

struct EventFilter {
  std::optional<StringFilter> Name;
  std::optional<TimeFilter> Timestamp;
  std::optional<JSONFilter> Values;
  std::optional<EventFilterList> And;
  std::optional<EventFilterList> Or;
  std::optional<EventFilterList> Not;
};

struct HistogramRequest {
  std::shared_ptr<HostFilter> Filter;
  Duration BinSize;
  std::string Target;
  std::vector<std::optional<std::string>> AdditionalTargets;
  std::optional<model::ChangeType> ChangeType;
  std::optional<model::IndexType> IndexType;
  std::optional<model::FunctionType> FunctionType;
};

// ---- answer records ----

struct Host {
  std::string certname;
  Time latestFactTime;
  Time firstFactTime;
  std::optional<Time> latestPatchTime;
  std::optional<JSONData> facts;
  std::optional<json::Value> document;  // no query fills it
};

struct HostConnection {
  std::vector<std::shared_ptr<Host>> hosts;
  std::optional<JSONData> after;  // none: paging is over
};

struct HostGroup {
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::optional<std::string>> keywords;
};

struct ThresholdHostResponse {
  HostConnection unmatchedHosts;
  HostConnection matchedHosts;
};

struct UnpatchedHostResponse {
  HostConnection patchedHosts;
  HostConnection unpatchedHosts;
};

struct PageInfo {
  int64_t totalPages = 0;
  int64_t currentPage = 0;
  int64_t prevOffset = 0;
  int64_t nextOffset = 0;
  int64_t totalElements = 0;
  bool operator==(const PageInfo&) const = default;
};

struct PathConnection {
  std::vector<std::string> paths;
  std::optional<PageInfo> pageInfo;
};

struct FactPathConnection {
  std::vector<std::string> factPaths;
  std::optional<PageInfo> pageInfo;
};

struct Path {
  std::string name;
  std::optional<model::Type> type;
};

struct Fact {
  std::string name;
  std::optional<model::Type> type;
};

struct FactChange {
  std::string name;
  int64_t appeared = 0;
  int64_t changed = 0;
};

struct FactChangeList {
  std::vector<std::shared_ptr<FactChange>> facts;
  // Sort adapter: ascending by change count (the standard sort, not stable).
  size_t Len() const { return facts.size(); }
  bool Less(size_t i, size_t j) const { return facts[i]->changed < facts[j]->changed; }
  void Swap(size_t i, size_t j) { std::swap(facts[i], facts[j]); }
};

struct UniqueFactList {
  std::string path;
  std::vector<json::Value> values;
};

struct Event {
  std::string name;
  Time timestamp;
  std::optional<JSONData> values;
};

struct HistogramBin {
  Time start;
  Time stop;
  int64_t count = 0;
  std::optional<std::vector<std::optional<std::string>>> certnames;
};

struct HistogramResponse {
  std::optional<std::string> name;
  std::vector<std::shared_ptr<HistogramBin>> bins;
};

struct GroupHistogramResponse {
  std::optional<std::string> name;
  std::vector<std::shared_ptr<HistogramResponse>> histograms;
};

struct ValueHistogramBin {
  Time start;
  Time stop;
  json::Value value;
  std::optional<std::vector<std::optional<std::string>>> certnames;
};

struct ValueHistogramResponse {
  std::optional<model::FunctionType> function;
  std::vector<std::shared_ptr<ValueHistogramBin>> bins;
};

struct GroupValueHistogramResponse {
  std::optional<std::string> name;
  std::vector<std::shared_ptr<ValueHistogramResponse>> histograms;
};

struct GanttItems {
  std::string name;
  Time start;
  Time stop;
};

struct GanttResponse {
  std::vector<std::shared_ptr<GanttItems>> items;
};

struct TimeseriesPoint {
  Time time;
  json::Value value;
};

struct TimeseriesResponse {
  std::string name;
  std::vector<std::shared_ptr<TimeseriesPoint>> values;
};

// ---- sort adapters ----

// Texts in ascending byte order.
struct sl {
  std::vector<std::string>* items;
  size_t Len() const { return items->size(); }
  bool Less(size_t i, size_t j) const { return (*items)[i] < (*items)[j]; }
  void Swap(size_t i, size_t j) { std::swap((*items)[i], (*items)[j]); }
};

// Sorts through an adapter's Len, Less and Swap.
template <typename A>
void Sort(A& a) {
  // Sort positions by Less, then move the elements into place with Swap alone.
  std::vector<size_t> order(a.Len());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return a.Less(x, y); });
  // Apply the permutation with swaps: position i takes the element at order[i].
  std::vector<size_t> where(order.size()), at(order.size());
  for (size_t i = 0; i < order.size(); ++i) where[i] = at[i] = i;  // where[e]: slot of element e; at[s]: element in slot s
  for (size_t i = 0; i < order.size(); ++i) {
    size_t e = order[i];
    size_t s = where[e];
    if (s == i) continue;
    a.Swap(i, s);
    size_t displaced = at[i];
    at[s] = displaced;
    where[displaced] = s;
    at[i] = e;
    where[e] = i;
  }
}

// ---- search-answer records ----

struct SearchHit {
  std::string id;  // "_id"
  std::vector<int64_t> sort;
  json::Value fields = json::Value::object();  // field name -> list of values
  json::Value source = json::Value::object();  // "_source"
};

struct SearchResponse {
  std::string pit_id;
  std::vector<SearchHit> hits;
  json::Value aggregation_value;  // "aggregations"."result"."value"
};

struct LoadFactsResponse {
  std::vector<SearchHit> hits;
};

struct Timestamp {
  std::string value_as_string;
};

struct CertnameBucket {
  json::Value key = json::Value::object();
  Timestamp max_producer_timestamp;
  Timestamp min_producer_timestamp;
};

struct HostAggregationResult {
  std::vector<CertnameBucket> buckets;
  json::Value after_key = json::Value::object();
};

struct HostAggregations {
  HostAggregationResult certnames;
};

struct LoadHostResponse {
  HostAggregations aggregations;
};

struct ValueBucket {
  std::string key;
};

struct ValueAggregationResult {
  std::vector<ValueBucket> buckets;
};

struct ValueAggregations {
  ValueAggregationResult langs;
};

struct LoadUniqueValuesResponse {
  ValueAggregations aggregations;
};

struct MappingList {
  json::Value properties = json::Value::object();
};

struct MappingResponse {
  MappingList mappings;
};

// A JSON number as a 64-bit integer (a fraction is cut); none for other values and for
// numbers outside the range.
std::optional<int64_t> IntegralNumber(const json::Value& v);

// Readers of search answers: fields an answer lacks stay empty, keys the records do not
// name are ignored, and a member of the wrong shape counts as missing.
SearchResponse ReadSearchResponse(const json::Value& answer);
LoadFactsResponse ReadLoadFactsResponse(const json::Value& answer);
// The same from an answer that is not kept: its hits are moved out.
LoadFactsResponse ReadLoadFactsResponse(json::Value&& answer);
LoadHostResponse ReadLoadHostResponse(const json::Value& answer);
LoadUniqueValuesResponse ReadLoadUniqueValuesResponse(const json::Value& answer);
// An index-mapping answer: index name -> mapping.
std::vector<std::pair<std::string, MappingResponse>> ReadMappingAnswer(const json::Value& answer);

// One fact document found by the fact-time search.
struct RecentFactSet {
  Time time;
  json::Value facts = json::Value::object();  // the indexed source, when asked for
  std::string id;                             // the fact document's id in the index
};

}  // namespace nta::graphql::model
