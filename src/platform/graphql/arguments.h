// Typed readers over a field call's raw arguments. Every failure carries the path of the
// value that failed: the field's own path, then argument names, input-field names and
// list indexes down to it. Paths are kept as a chain of steps on the readers themselves
// and written out only when an error is made, so decoding a large input costs no copies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/graphql/execution.h"
#include "platform/graphql/values.h"
#include "platform/stack/stack.h"

namespace nta::graphql {

// Whether the field's selection (all its occurrences) may select a field of this name
// directly below it (MaySelect) or at any depth below it (MaySelectBelow): fragments are
// looked into through the call's document (a spread counts as selecting it when the call
// has none); @skip, @include and type conditions are not looked at. For a resolver that
// can skip work no selected field needs.
bool MaySelect(const FieldCall& call, std::string_view name);
bool MaySelectBelow(const FieldCall& call, std::string_view name);

// A decoded value, or the first decoding failure with its path.
template <typename T>
using Decoded = std::expected<T, FieldError>;

// One raw value (an argument, an input field or a list element) and where it sits. A
// reader made from another one (Member, Element) refers to it: it must not outlive it.
class ValueReader {
 public:
  // The failure of an input nested deeper than the decoders' stack allows.
  static constexpr const char* kTooDeep = "input value is nested too deeply";

  // The value of an argument or field at `base` (the field's own path); `value` is null
  // when the request gives no value at all.
  ValueReader(const Value* value, const Path* base) : value_(value), base_(base) {}

  // No entry at all (an omitted argument or input field).
  bool Absent() const { return value_ == nullptr; }
  // Omitted or written as null.
  bool IsNull() const { return value_ == nullptr || value_->IsNull(); }
  // The raw value; only when not Absent().
  const Value& Raw() const { return *value_; }

  // The full path of this value.
  Path CurrentPath() const;

  // A failure at this value's path. Errors that already carry a path keep it.
  std::unexpected<FieldError> Fail(std::string message) const {
    return std::unexpected(FieldError{std::move(message), CurrentPath()});
  }
  std::unexpected<FieldError> Fail(const Error& err) const { return Fail(err.Text()); }
  template <typename T>
  Decoded<T> Put(Result<T> r) const {
    if (!r) return Fail(r.error());
    return std::move(*r);
  }

  // The standard scalars, by the engine's coercions (CoerceString, CoerceInt,
  // CoerceBool) on the raw value, null included (an absent value reads as null).
  Decoded<std::string> String() const;
  Decoded<int64_t> Int() const;
  Decoded<bool> Bool() const;
  // Null or absent gives none, else the coercion.
  Decoded<std::optional<std::string>> OptString() const;
  Decoded<std::optional<int64_t>> OptInt() const;
  Decoded<std::optional<bool>> OptBool() const;

  // The reader of one member of an input object (the key names the step).
  ValueReader Member(std::string_view key, const Value* value) const {
    return ValueReader(value, base_, this, key, -1);
  }
  // The reader of list element i.
  ValueReader Element(int64_t index, const Value* value) const {
    return ValueReader(value, base_, this, {}, index);
  }

  // The list rule: null (or absent) gives an empty list; a list is decoded element by
  // element in order, each under its index; any other value counts as a list of that one
  // value. The first failing element ends the list with its error.
  // `element` is called as element(const ValueReader&) -> Decoded<T>.
  template <typename F>
  auto List(F&& element) const -> Decoded<std::vector<typename std::invoke_result_t<F&, const ValueReader&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const ValueReader&>::value_type;
    std::vector<T> out;
    if (IsNull()) return out;
    if (stack::Exhausted()) return Fail(kTooDeep);
    if (value_->kind != Value::Kind::List) {
      auto one = element(Element(0, value_));
      if (!one) return std::unexpected(std::move(one.error()));
      out.push_back(std::move(*one));
      return out;
    }
    out.reserve(value_->list.size());
    for (size_t i = 0; i < value_->list.size(); ++i) {
      auto e = element(Element(static_cast<int64_t>(i), &value_->list[i]));
      if (!e) return std::unexpected(std::move(e.error()));
      out.push_back(std::move(*e));
    }
    return out;
  }

  // Walks an input object's members in the order the request wrote them, calling
  // member(std::string_view key, const ValueReader&) -> Decoded<void>-like status
  // (std::expected<void, FieldError>) for each; the first failure ends the walk.
  // A value that is not an object is an impossible state (validation and variable
  // coercion only let objects through): it aborts the field.
  template <typename F>
  std::expected<void, FieldError> Object(F&& member) const {
    if (Absent() || value_->kind != Value::Kind::Object)
      throw RequestAbort("input object value is not a map");
    if (stack::Exhausted()) return Fail(kTooDeep);
    for (const auto& [key, v] : value_->fields) {
      auto r = member(std::string_view(key), Member(key, &v));
      if (!r) return r;
    }
    return {};
  }

 private:
  friend class ArgumentReader;
  ValueReader(const Value* value, const Path* base, const ValueReader* parent, std::string_view key, int64_t index)
      : value_(value), base_(base), parent_(parent), key_(key), index_(index) {}

  const Value* value_;
  const Path* base_;
  const ValueReader* parent_ = nullptr;
  std::string_view key_;
  int64_t index_ = -1;
};

// The arguments of one field call.
class ArgumentReader {
 public:
  explicit ArgumentReader(const FieldCall& call) : args_(call.args), path_(call.path) {}
  ArgumentReader(const Value& args, const Path& field_path) : args_(args), path_(field_path) {}

  // The reader of one argument (Absent() when the raw map has no entry for it).
  ValueReader Arg(std::string_view name) const {
    return ValueReader(args_.Field(name), &path_, nullptr, name, -1);
  }
  // Whether the raw argument map holds the argument.
  bool Has(std::string_view name) const { return args_.Field(name) != nullptr; }

 private:
  const Value& args_;
  const Path& path_;
};

}  // namespace nta::graphql
