// Syntax trees of GraphQL documents: executable documents (operations and fragments)
// and the type-system subset that schema sources use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nta::graphql {

struct Location {
  int line = 0;
  int column = 0;
};

// A value as a request carries it: a literal of the document (with variables in place
// until they are substituted) or a decoded variable. Numbers keep their text, so a
// variable's number reaches a decoder exactly as the client wrote it.
struct Value {
  enum class Kind : uint8_t {
    Null,
    Int,       // integer literal of the document
    Float,     // floating-point literal of the document
    Number,    // a number of the variables JSON, text as sent
    String,
    Boolean,
    Enum,      // enum literal of the document (its name in text)
    List,
    Object,
    Variable,  // $name in the document (name in text)
  };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> fields;  // in written order
  Location loc;

  // The destructor is declared here and defined below the class: a pair holding a Value
  // may then be instantiated inside the class (Field below) without needing the members'
  // destructors first, which some compilers (clang 16) otherwise reject as a cycle.
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  bool IsNull() const { return kind == Kind::Null; }
  const Value* Field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (k == name) return &v;
    return nullptr;
  }
  Value* Field(std::string_view name) { return const_cast<Value*>(std::as_const(*this).Field(name)); }
  static Value Null() { return Value{}; }
  static Value String(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
  }
};
inline Value::~Value() = default;

// A type reference: a named type, a list of a type, or a non-null type.
struct TypeRef {
  enum class Kind : uint8_t { Named, List, NonNull };
  Kind kind = Kind::Named;
  std::string name;               // Named
  std::shared_ptr<const TypeRef> of;  // List, NonNull
  Location loc;
  // The named type at the bottom, filled in when a schema is built (opaque here).
  mutable const void* resolved = nullptr;

  bool IsNonNull() const { return kind == Kind::NonNull; }
  bool IsList() const { return kind == Kind::List; }
  // The named type at the bottom.
  const std::string& NamedType() const { return kind == Kind::Named ? name : of->NamedType(); }
  std::string ToString() const;
  static std::shared_ptr<const TypeRef> Named(std::string n);
  static std::shared_ptr<const TypeRef> ListOf(std::shared_ptr<const TypeRef> t);
  static std::shared_ptr<const TypeRef> NonNullOf(std::shared_ptr<const TypeRef> t);
};
using TypePtr = std::shared_ptr<const TypeRef>;
bool SameType(const TypeRef& a, const TypeRef& b);

struct Argument {
  std::string name;
  Value value;
  Location loc;
};

struct Directive {
  std::string name;
  std::vector<Argument> args;
  Location loc;
};

struct Selection;
struct SelectionSet {
  std::vector<Selection> selections;
  Location loc;
  // Numbered by the parser from 1 in each document (0: not numbered), so that a walk can
  // keep a mark per set in a flat list.
  uint32_t id = 0;
  bool empty() const { return selections.empty(); }
};

struct Selection {
  enum class Kind : uint8_t { Field, FragmentSpread, InlineFragment };
  Kind kind = Kind::Field;
  std::string alias;           // Field: empty when none
  std::string name;            // Field name, or the spread's fragment name
  std::string type_condition;  // InlineFragment: empty when none
  std::vector<Argument> args;  // Field
  std::vector<Directive> directives;
  SelectionSet selection_set;  // Field, InlineFragment
  Location loc;

  const std::string& ResponseKey() const { return alias.empty() ? name : alias; }
};

struct VariableDefinition {
  std::string name;
  TypePtr type;
  bool has_default = false;
  Value default_value;
  std::vector<Directive> directives;
  Location loc;
};

struct OperationDefinition {
  std::string kind = "query";  // "query", "mutation" or "subscription"
  std::string name;
  std::vector<VariableDefinition> variables;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Location loc;
};

struct FragmentDefinition {
  std::string name;
  std::string type_condition;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Location loc;
  Location type_loc;
};

// What execution keeps with a document for its next runs (defined in execution.cpp).
struct PlanStore;
// A copy of a document starts with a store of its own: the store points into the
// document it was made for.
struct PlanStoreRef {
  std::shared_ptr<PlanStore> store;
  PlanStoreRef();
  PlanStoreRef(const PlanStoreRef&) : PlanStoreRef() {}
  PlanStoreRef(PlanStoreRef&&) noexcept = default;
  PlanStoreRef& operator=(const PlanStoreRef&) {
    store = PlanStoreRef().store;
    return *this;
  }
  PlanStoreRef& operator=(PlanStoreRef&&) noexcept = default;
};

// The fragments a walk over a document has spread, by name (names point into the
// document). A few are scanned; a set is built only once there are many.
struct SpreadFragments {
  static constexpr size_t kScanLimit = 16;
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> set;

  // True the first time a fragment is spread.
  bool Visit(std::string_view name) {
    if (names.size() < kScanLimit) {
      if (std::find(names.begin(), names.end(), name) != names.end()) return false;
      names.push_back(name);
      return true;
    }
    if (set.empty()) set.insert(names.begin(), names.end());
    return set.insert(name).second;
  }
};

// A parsed executable document. Definitions keep their written order.
struct Document {
  mutable PlanStoreRef plans;
  std::vector<OperationDefinition> operations;
  std::vector<FragmentDefinition> fragments;
  std::unordered_map<std::string, size_t> fragment_index;  // first definition of each name
  uint32_t selection_sets = 0;  // how many the parser numbered

  const FragmentDefinition* Fragment(std::string_view name) const {
    if (fragments.size() <= 8) {  // the usual case: no key to build and hash
      for (const auto& f : fragments)
        if (f.name == name) return &f;
      return nullptr;
    }
    auto it = fragment_index.find(std::string(name));
    return it == fragment_index.end() ? nullptr : &fragments[it->second];
  }
};

// ---- type-system definitions (schema sources) ----

struct InputValueDefinition {
  std::string name;
  std::string description;
  TypePtr type;
  bool has_default = false;
  Value default_value;
  std::vector<Directive> directives;
  Location loc;
};

struct FieldDefinition {
  std::string name;
  std::string description;
  std::vector<InputValueDefinition> args;
  TypePtr type;
  std::vector<Directive> directives;
  Location loc;
};

struct EnumValueDefinition {
  std::string name;
  std::string description;
  std::vector<Directive> directives;
  Location loc;
};

struct TypeDefinition {
  enum class Kind : uint8_t { Scalar, Object, Interface, Union, Enum, InputObject };
  Kind kind = Kind::Scalar;
  std::string name;
  std::string description;
  std::vector<std::string> interfaces;
  std::vector<FieldDefinition> fields;
  std::vector<InputValueDefinition> input_fields;
  std::vector<EnumValueDefinition> enum_values;
  std::vector<std::string> union_members;
  std::vector<Directive> directives;
  Location loc;
};

struct DirectiveDefinition {
  std::string name;
  std::string description;
  std::vector<InputValueDefinition> args;
  bool repeatable = false;
  std::vector<std::string> locations;
  Location loc;
};

struct SchemaDefinition {
  bool present = false;
  std::vector<std::pair<std::string, std::string>> operation_types;  // kind -> type name
  Location loc;
};

struct TypeSystemDocument {
  std::vector<TypeDefinition> types;
  std::vector<DirectiveDefinition> directives;
  SchemaDefinition schema;
};

}  // namespace nta::graphql
