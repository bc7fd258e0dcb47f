// The document builders that several backends share: cleaned fact sets, report
// updates and the stored event record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter.h"
#include "platform/error/error.h"
#include "platform/json/charge.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/report.h"

namespace nta::backends {

// Folds "package_inventory" ([name, version, provider, ...] entries) into
// values.packages (provider -> escaped name -> version) and values.all_packages (the
// escaped names in inventory order, duplicates kept), removes the inventory and, given
// a filter, filters "values". Fails with ErrPackageLayout or ErrFactsetValuesType.
Result<json::Value> CleanFacts(json::Value factset, const filter::FieldFilter* filter);

// The same cleaning of a fact set that stays as it is (one parse shared by several
// backends), written straight out: the bytes of Encode(CleanFacts(factset, filter)).
// Without a filter nothing of the fact set is copied; with one, only its "values".
// `room` is what the text is given up front (a caller that counted it).
Result<std::string> EncodeCleanFacts(const json::Value& factset, const filter::FieldFilter* filter,
                                     json::EncodeOptions options, size_t room = 4096);
// The same without a tree of the fact set: the cleaned (and, with an allow filter, filtered)
// document written straight from its text, the objects on the way to what is kept in the
// order of the tree (the last of equal keys), what is kept re-encoded in the order given.
// Only the inventory is read as a tree, counted in `charge` with the member lists. A text
// this does not read as an object, or a filter that is not an allow filter of path lines,
// fails with ErrNotStreamed: the caller reads it as a tree instead.
Result<std::string> StreamCleanFacts(std::string_view raw, const filter::FieldFilter* filter,
                                     json::EncodeOptions options, size_t room, json::ByteCharge* charge);
extern const Error ErrNotStreamed;
// Appends the dotted paths of the leaves below `object` to `out`, each after `prefix` and a
// dot (no dot when the prefix is empty): lists are leaves, empty objects give none.
void AppendLeafPaths(const json::Value& object, std::string& prefix, std::vector<std::string>& out);
// The dotted leaf paths of CleanFacts(factset, nullptr)'s "values", in the order
// AppendLeafPaths gives them for that object, without building it.
Result<std::vector<std::string>> CleanFactsLeafPaths(const json::Value& factset);

// {"values": the deflattened report (filtered when a filter is given),
//  "producer_timestamp": time, "certname": the report's certname}.
json::Ordered CleanReport(types::Report& report, const time::Time& time, const filter::FieldFilter* filter);

// Turns every integer inside `v` into a double, as documents decoded into untyped maps
// carry them (large integers lose precision, on purpose: peers expect that form).
void NumbersToDouble(json::Value& v);

// The stored event document.
struct Event {
  std::string Certname;
  std::optional<time::Time> ProducerTimestamp;
  std::optional<json::Value> Values;  // a JSON object; absent or null: written as null
};

Result<Event> DecodeEvent(std::string_view text);
Result<Event> DecodeEventJSON(const json::Value& value);
// {"certname", "producer_timestamp", "values"} in that order; the time with its
// trailing fractional zeros dropped (the zero time when absent), the values' keys in
// byte order and their numbers as double-precision values.
std::string EncodeEvent(const Event& event);

// Upload times in documents: the trimmed RFC 3339 form, or the zero time.
std::string DocumentTime(const std::optional<time::Time>& t);

}  // namespace nta::backends
