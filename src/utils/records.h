// Record helpers: Mapify and CleanName.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/json/json.h"

namespace nta::utils {

// The same JSON value with map semantics (keys in byte order).
json::Value ToPlainJSON(const json::Ordered& j);

// The record as an object keyed by its JSON keys, one level at a time, as its JSON form
// (nested records become nested objects, times their RFC 3339 text). Records take part
// through their nlohmann to_json; anything whose JSON form is not an object (texts,
// numbers, null references) gives an empty object.
template <typename T>
json::Value Mapify(const T& record) {
  if constexpr (std::is_pointer_v<T>) {
    return record ? Mapify(*record) : json::Value::object();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_convertible_v<const T&, std::string_view>) {
    return json::Value::object();
  } else if constexpr (std::is_constructible_v<json::Ordered, const T&>) {
    json::Ordered j = record;
    if (!j.is_object()) return json::Value::object();
    return ToPlainJSON(j);
  } else if constexpr (std::is_constructible_v<json::Value, const T&>) {
    json::Value j = record;
    return j.is_object() ? j : json::Value::object();
  } else {
    return json::Value::object();
  }
}

template <typename T>
json::Value Mapify(const std::shared_ptr<T>& record) {
  return Mapify(record.get());
}

// Escapes the characters that may not appear in a stored key: "%" -> "%%", then
// "," -> "%2C", "#" -> "%23", "." -> "%2E". Not meant to be reversed.
std::string CleanName(std::string_view name);

}  // namespace nta::utils
