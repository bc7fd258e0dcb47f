// Output-type bindings of the analytics schema as data: one row per (type, field) with
// the reader that takes the field's value from the parent record. Each area (hosts,
// facts and events, histograms) keeps its rows in a table of its own; BindOutputs binds
// all of them into the engine's table.
//
// Readers hand the engine values that point into the parent record instead of copies:
// the engine writes a field's value while completing its parent, so the record outlives
// every value read from it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "graphql/model/model.h"
#include "platform/graphql/execution.h"
#include "platform/graphql/output.h"

namespace nta::graphql::graph {

struct OutputField {
  std::string_view type;
  std::string_view field;
  Out (*read)(const Out& parent);
};

namespace bindings_detail {

template <typename>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsShared : std::false_type {};
template <typename T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <typename T>
concept EnumValue = requires(const T& e) {
  { e.ToOut() } -> std::same_as<Out>;
  e.IsValid();
};

// One member value as the engine's value; records and lists are referenced, not copied.
template <typename T>
Out ValueOut(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Out::StringRef(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Out::Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Out::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Out::Float(v);
  } else if constexpr (std::is_same_v<T, model::Time>) {
    return model::MarshalTime(v);  // the zero time is null
  } else if constexpr (std::is_same_v<T, model::JSONData>) {
    // Written by the engine where it goes (as JSONData::Marshal writes it), not encoded
    // here first: a set of 100 MiB is refused by the answer's cap before it is copied.
    return Out::JsonRef(&v.GetData());
  } else if constexpr (std::is_same_v<T, json::Value>) {
    // A JSON null is no value, so a field that must not be null reports it.
    return v.is_null() ? Out() : Out::AnyRef(&v);
  } else if constexpr (EnumValue<T>) {
    return v.ToOut();
  } else if constexpr (IsOptional<T>::value) {
    return v ? ValueOut(*v) : Out();
  } else if constexpr (IsShared<T>::value) {
    return Out::Ref(v.get());
  } else if constexpr (IsVector<T>::value) {
    std::vector<Out> items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(ValueOut(e));
    return Out::List(std::move(items));
  } else {
    static_assert(std::is_class_v<T>, "a record member");
    return Out::Ref(&v);
  }
}

}  // namespace bindings_detail

// The reader of one record member: Member<&model::Host::certname>.
template <auto M>
Out Member(const Out& parent) {
  using C = typename bindings_detail::MemberOf<decltype(M)>::Class;
  return bindings_detail::ValueOut(parent.As<C>().*M);
}

// A row reading the member of the same name.
#define NTA_OUTPUT_FIELD(Type, field) \
  ::nta::graphql::graph::OutputField { #Type, #field, &::nta::graphql::graph::Member<&::nta::graphql::model::Type::field> }

// The host types: Host, HostConnection, HostGroup, ThresholdHostResponse,
// UnpatchedHostResponse.
std::span<const OutputField> HostOutputFields();

// Binds the rows into the table.
void BindOutputFields(Bindings& bindings, std::span<const OutputField> rows);
// Binds every area's rows: these, FactOutputFields (fact_bindings.h) and
// HistogramOutputFields (histogram_bindings.h), one entry per area.
void BindOutputs(Bindings& bindings, std::initializer_list<std::span<const OutputField>> areas);

}  // namespace nta::graphql::graph
