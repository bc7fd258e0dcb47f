// The %v and %+v texts of values in messages: lists as "[a b]", maps as
// "map[k:v k2:v2]" (keys in order), records as "{a b}" or, with member names,
// "{Name:a Other:b}", absent values as "<nil>".
//
// A record takes part by declaring, next to it (found by argument-dependent lookup),
//   void TextFields(const Rec& r, nta::text::FieldVisitor& v) { v("Name", r.name); v("Other", r.other); }
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/error/error.h"

namespace nta::text {

class FieldVisitor;

template <typename T>
void AppendValue(std::string& out, const T& value, bool plus);

// The %v text of a float: shortest round-trip digits, exponent form below 1e-4 and
// from 1e6 on ("1e+06", "1.5e-05").
std::string FormatFloat(double value);
void AppendJSON(std::string& out, const nlohmann::json& value, bool plus);
void AppendJSON(std::string& out, const nlohmann::ordered_json& value, bool plus);

class FieldVisitor {
 public:
  FieldVisitor(std::string& out, bool plus) : out_(out), plus_(plus) {}
  template <typename V>
  void operator()(std::string_view name, const V& value) {
    if (!first_) out_ += ' ';
    first_ = false;
    if (plus_) {
      out_ += name;
      out_ += ':';
    }
    AppendValue(out_, value, plus_);
  }

 private:
  std::string& out_;
  bool plus_;
  bool first_ = true;
};

template <typename T>
concept Record = requires(const T& t, FieldVisitor& v) { TextFields(t, v); };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

template <typename T>
concept ListLike = std::ranges::range<T> && !std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void AppendValue(std::string& out, const T& value, bool plus) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, nlohmann::json> || std::is_same_v<U, nlohmann::ordered_json>) {
    AppendJSON(out, value, plus);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    if constexpr (std::is_pointer_v<U>) {
      if (value == nullptr) {
        out += "<nil>";
        return;
      }
    }
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<U>) {
    out += FormatFloat(static_cast<double>(value));
  } else if constexpr (std::is_integral_v<U>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::conditional_t<std::is_signed_v<U>, long long, unsigned long long>>(value));
  } else if constexpr (std::is_enum_v<U>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_same_v<U, Error>) {
    out += value.Text();
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (IsOptional<U>::value) {
    if (value) AppendValue(out, *value, plus);
    else out += "<nil>";
  } else if constexpr (std::is_pointer_v<U> || IsSmartPtr<U>::value) {
    if (value) AppendValue(out, *value, plus);
    else out += "<nil>";
  } else if constexpr (Record<U>) {
    out += '{';
    FieldVisitor visitor(out, plus);
    TextFields(value, visitor);
    out += '}';
  } else if constexpr (MapLike<U>) {
    // Go prints map keys sorted; std::map already is, other maps are sorted here.
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [k, v] : value) {
      std::string ks, vs;
      AppendValue(ks, k, plus);
      AppendValue(vs, v, plus);
      items.emplace_back(std::move(ks), std::move(vs));
    }
    if constexpr (!requires { typename U::key_compare; }) std::ranges::sort(items);
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : items) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += v;
    }
    out += ']';
  } else if constexpr (ListLike<U>) {
    out += '[';
    bool first = true;
    for (const auto& e : value) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e, plus);
    }
    out += ']';
  } else if constexpr (fmt::is_formattable<U>::value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else {
    static_assert(sizeof(U) == 0, "no %v text for this type: declare TextFields or a fmt::formatter");
  }
}

// %v
template <typename T>
std::string V(const T& value) {
  std::string out;
  AppendValue(out, value, false);
  return out;
}

// %+v
template <typename T>
std::string PlusV(const T& value) {
  std::string out;
  AppendValue(out, value, true);
  return out;
}

// The double-quoted form of an outside text for messages and logs (as Go's %q writes it):
// `"` and `\` escaped, \n \t and the like for control bytes, other control characters
// as \xNN or \uNNNN, bytes that are not valid UTF-8 as \xNN, printable text unchanged.
// Defined for every byte sequence; never fails.
std::string Quote(std::string_view text);

}  // namespace nta::text
