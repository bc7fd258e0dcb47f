// What resolvers and field bindings hand to the engine: a value that the engine writes
// as JSON according to the field's schema type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace nta::graphql {

class Out {
 public:
  enum class Kind : uint8_t {
    Absent,   // no value: an absent reference, list, optional or Any
    String,
    Int,
    Float,
    Boolean,
    Enum,     // written as a JSON string of the name
    Raw,      // JSON text written as it is (a model's own writer)
    Any,      // a JSON value written by the shared encoder, then a line feed
    Json,     // a JSON value written by the shared encoder as it is (a model's JSON data)
    List,
    Object,   // a model record; the field bindings of its type read it
  };

  Out() = default;
  // Values are copied once per field read from a kept record: most hold no text of
  // their own, and an empty text is not copied.
  Out(const Out& o) : kind_(o.kind_), int_(o.int_), ptr_(o.ptr_) {
    if (!o.text_.empty()) text_ = o.text_;
  }
  Out& operator=(const Out& o) {
    if (this != &o) {
      kind_ = o.kind_;
      int_ = o.int_;
      text_ = o.text_;
      ptr_ = o.ptr_;
    }
    return *this;
  }
  Out(Out&&) noexcept = default;
  Out& operator=(Out&&) noexcept = default;
  static Out Absent() { return Out(); }
  static Out String(std::string s) { return Out(Kind::String, std::move(s)); }
  static Out Enum(std::string s) { return Out(Kind::Enum, std::move(s)); }
  // A text that outlives the operation (a cached document, static data); not copied.
  static Out StringRef(std::string_view s) {
    Out o;
    o.kind_ = Kind::String;
    o.int_ = static_cast<int64_t>(s.size());
    o.ptr_ = std::shared_ptr<const void>(std::shared_ptr<const void>(), s.data());
    return o;
  }
  // An enum name that outlives the operation; not copied.
  static Out EnumRef(std::string_view s) {
    Out o = StringRef(s);
    o.kind_ = Kind::Enum;
    return o;
  }
  static Out Raw(std::string json_text) { return Out(Kind::Raw, std::move(json_text)); }
  static Out Int(int64_t v) {
    Out o;
    o.kind_ = Kind::Int;
    o.int_ = v;
    return o;
  }
  static Out Float(double v) {
    Out o;
    o.kind_ = Kind::Float;
    o.float_ = v;
    return o;
  }
  static Out Bool(bool v) {
    Out o;
    o.kind_ = Kind::Boolean;
    o.int_ = v;
    return o;
  }
  static Out Any(json::Value v) {
    Out o;
    o.kind_ = Kind::Any;
    o.ptr_ = std::make_shared<const json::Value>(std::move(v));
    return o;
  }
  // A JSON value that outlives the operation (a cached document, static data); not copied.
  static Out AnyRef(const json::Value* v) {
    if (!v) return Out();
    Out o;
    o.kind_ = Kind::Any;
    o.ptr_ = std::shared_ptr<const void>(std::shared_ptr<const void>(), v);
    return o;
  }
  // A JSON value that outlives the operation, written compact, without HTML escaping and
  // without a line feed: a model's JSON data written where it goes, so that the answer's
  // byte cap and the request's cancellation are looked at before a large one is copied in.
  static Out JsonRef(const json::Value* v) {
    if (!v) return Out();
    Out o;
    o.kind_ = Kind::Json;
    o.ptr_ = std::shared_ptr<const void>(std::shared_ptr<const void>(), v);
    return o;
  }
  static Out List(std::vector<Out> items) {
    Out o;
    o.kind_ = Kind::List;
    o.ptr_ = std::make_shared<const std::vector<Out>>(std::move(items));
    return o;
  }
  // A list that outlives the operation (a cached document, static data); not copied.
  static Out ListRef(const std::vector<Out>* items) {
    if (!items) return Out();
    Out o;
    o.kind_ = Kind::List;
    o.ptr_ = std::shared_ptr<const void>(std::shared_ptr<const void>(), items);
    return o;
  }
  // A record owned by the value.
  template <typename T>
  static Out Object(std::shared_ptr<const T> record) {
    if (!record) return Out();
    Out o;
    o.kind_ = Kind::Object;
    o.type_ = &typeid(T);
    o.ptr_ = std::move(record);
    return o;
  }
  template <typename T>
  static Out Object(T record) {
    return Object(std::shared_ptr<const T>(std::make_shared<T>(std::move(record))));
  }
  // A record that outlives the operation (schema parts, static tables); not owned.
  template <typename T>
  static Out Ref(const T* record) {
    if (!record) return Out();
    Out o;
    o.kind_ = Kind::Object;
    o.type_ = &typeid(T);
    o.ptr_ = std::shared_ptr<const void>(std::shared_ptr<const void>(), record);
    return o;
  }

  Kind kind() const { return kind_; }
  bool IsAbsent() const { return kind_ == Kind::Absent; }
  std::string_view text() const {
    if ((kind_ == Kind::String || kind_ == Kind::Enum) && ptr_) return {static_cast<const char*>(ptr_.get()), static_cast<size_t>(int_)};
    return text_;
  }
  int64_t int_value() const { return kind_ == Kind::Object ? 0 : int_; }
  double float_value() const { return kind_ == Kind::Object ? 0 : float_; }
  bool bool_value() const { return kind_ != Kind::Object && int_ != 0; }
  // The value of Any and Json.
  const json::Value& any() const { return *static_cast<const json::Value*>(ptr_.get()); }
  const std::vector<Out>& list() const {
    static const std::vector<Out> empty;
    return kind_ == Kind::List && ptr_ ? *static_cast<const std::vector<Out>*>(ptr_.get()) : empty;
  }

  template <typename T>
  bool Is() const {
    return kind_ == Kind::Object && SameType<T>();
  }
  // The record of an object value; a value of another type aborts the field.
  template <typename T>
  const T& As() const {
    if (kind_ != Kind::Object || !SameType<T>())
      throw RequestAbort(std::string("value is not a ") + typeid(T).name());
    return *static_cast<const T*>(ptr_.get());
  }

 private:
  // One type_info object per type in a program without shared libraries: the address
  // decides at once, the name comparison covers the rest.
  template <typename T>
  bool SameType() const {
    return type_ == &typeid(T) || *type_ == typeid(T);
  }
  Out(Kind k, std::string s) : kind_(k), text_(std::move(s)) {}
  Kind kind_ = Kind::Absent;
  // The number of Int, Float and Boolean, the length of a referenced text, the record
  // type of Object (which has no number): 64 bytes a value.
  union {
    int64_t int_ = 0;
    double float_;
    const std::type_info* type_;
  };
  std::string text_;
  // The JSON value of Any and Json, the items of List, the record of Object.
  std::shared_ptr<const void> ptr_;
};
static_assert(sizeof(Out) == 64);

}  // namespace nta::graphql
