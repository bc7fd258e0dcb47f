// Decoders of the analytics schema's argument and input-field values: scalars,
// enumerations, lists of them, and the input objects. Each takes the reader of one raw
// value (which knows its path) and answers the typed value or the first failure, on the
// path of the innermost value that failed. Input objects are walked in the order the
// request wrote their members, so a request always reports the same error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphql/model/model.h"
#include "platform/graphql/arguments.h"

namespace nta::graphql::rootfields {

// ---- scalars and enumerations ----

Decoded<std::string> unmarshalNString(const ValueReader& r);                      // String!
Decoded<std::vector<std::string>> unmarshalNStringList(const ValueReader& r);     // [String!]!
Decoded<std::vector<std::string>> unmarshalOStringList(const ValueReader& r);     // [String!]
Decoded<std::vector<std::optional<std::string>>> unmarshalOStringOptList(const ValueReader& r);  // [String]
Decoded<std::optional<std::string>> unmarshalOString(const ValueReader& r);       // String
Decoded<model::Duration> unmarshalNDuration(const ValueReader& r);                // Duration!
Decoded<std::optional<model::Duration>> unmarshalODuration(const ValueReader& r); // Duration
Decoded<model::Time> unmarshalNTime(const ValueReader& r);                        // Time!
Decoded<std::optional<model::Time>> unmarshalOTime(const ValueReader& r);         // Time
Decoded<std::optional<int64_t>> unmarshalOInt(const ValueReader& r);              // Int
Decoded<std::optional<bool>> unmarshalOBoolean(const ValueReader& r);             // Boolean
Decoded<std::optional<model::Any>> unmarshalOAny(const ValueReader& r);           // Any: the raw value
// Any! has no decoding: the raw value as it came.
Decoded<std::optional<model::Any>> rawAny(const ValueReader& r);
Decoded<std::optional<model::JSONData>> unmarshalOJSONData(const ValueReader& r); // JSONData

Decoded<model::ChangeType> unmarshalNChangeType(const ValueReader& r);
Decoded<model::FunctionType> unmarshalNFunctionType(const ValueReader& r);
Decoded<model::IndexType> unmarshalNIndexType(const ValueReader& r);
Decoded<model::Type> unmarshalNType(const ValueReader& r);
Decoded<std::optional<model::ChangeType>> unmarshalOChangeType(const ValueReader& r);
Decoded<std::optional<model::Comparison>> unmarshalOComparison(const ValueReader& r);
Decoded<std::optional<model::FunctionType>> unmarshalOFunctionType(const ValueReader& r);
Decoded<std::optional<model::IndexType>> unmarshalOIndexType(const ValueReader& r);
Decoded<std::optional<model::StorageType>> unmarshalOStorageType(const ValueReader& r);

// ---- input objects ----

Decoded<model::HostFilter> unmarshalInputHostFilter(const ValueReader& r);
Decoded<model::EventFilter> unmarshalInputEventFilter(const ValueReader& r);
Decoded<model::HistogramRequest> unmarshalInputHistogramRequest(const ValueReader& r);
Decoded<model::JSONFilter> unmarshalInputJSONFilter(const ValueReader& r);
Decoded<model::PathFilter> unmarshalInputPathFilter(const ValueReader& r);
Decoded<model::PathRequest> unmarshalInputPathRequest(const ValueReader& r);
Decoded<model::StringFilter> unmarshalInputStringFilter(const ValueReader& r);
Decoded<model::TimeFilter> unmarshalInputTimeFilter(const ValueReader& r);

// Nullable forms: null (or absent) gives none.
Decoded<std::shared_ptr<model::HostFilter>> unmarshalOHostFilter(const ValueReader& r);
Decoded<std::shared_ptr<model::EventFilter>> unmarshalOEventFilter(const ValueReader& r);
Decoded<std::shared_ptr<model::HistogramRequest>> unmarshalOHistogramRequest(const ValueReader& r);
Decoded<std::optional<model::JSONFilter>> unmarshalOJSONFilter(const ValueReader& r);
Decoded<std::optional<model::PathFilter>> unmarshalOPathFilter(const ValueReader& r);
Decoded<std::optional<model::StringFilter>> unmarshalOStringFilter(const ValueReader& r);
Decoded<std::optional<model::TimeFilter>> unmarshalOTimeFilter(const ValueReader& r);
// HistogramRequest! as an argument: the record itself.
Decoded<model::HistogramRequest> unmarshalNHistogramRequest(const ValueReader& r);
Decoded<std::shared_ptr<model::PathRequest>> unmarshalNPathRequest(const ValueReader& r);

// List forms (the list rule: null gives an empty list, a single value is a list of one).
Decoded<model::HostFilterList> unmarshalOHostFilterList(const ValueReader& r);
Decoded<model::EventFilterList> unmarshalOEventFilterList(const ValueReader& r);
Decoded<std::vector<std::shared_ptr<model::HistogramRequest>>> unmarshalNHistogramRequestList(const ValueReader& r);
Decoded<std::vector<std::shared_ptr<model::PathRequest>>> unmarshalOPathRequest(const ValueReader& r);

}  // namespace nta::graphql::rootfields
