// The schema model: types, fields, arguments and directives in declaration order,
// built from schema sources and checked by the type-system rules.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"
#include "platform/graphql/ast.h"

namespace nta::graphql {

enum class TypeKind : uint8_t { Scalar, Object, Interface, Union, Enum, InputObject };
std::string_view TypeKindName(TypeKind kind);  // "SCALAR", "OBJECT", ...

struct TypeDef;

struct InputValueDef {
  std::string name;
  std::string description;
  TypePtr type;
  std::optional<Value> default_value;
  std::string default_text;  // the default as GraphQL text, for introspection
  bool deprecated = false;
  std::string deprecation_reason;
  Location loc;
};

struct FieldDef {
  std::string name;
  std::string description;
  std::vector<InputValueDef> args;
  TypePtr type;
  bool deprecated = false;
  std::string deprecation_reason;
  Location loc;
  const TypeDef* owner = nullptr;

  const InputValueDef* Arg(std::string_view n) const {
    for (const auto& a : args)
      if (a.name == n) return &a;
    return nullptr;
  }
};

struct EnumValueDef {
  std::string name;
  std::string description;
  bool deprecated = false;
  std::string deprecation_reason;
};

struct TypeDef {
  TypeKind kind = TypeKind::Scalar;
  std::string name;
  std::string description;
  std::string specified_by_url;
  std::vector<FieldDef> fields;
  std::vector<InputValueDef> input_fields;
  std::vector<EnumValueDef> enum_values;
  bool builtin = false;
  std::string source;
  Location loc;

  const FieldDef* Field(std::string_view n) const {
    for (const auto& f : fields)
      if (f.name == n) return &f;
    return nullptr;
  }
  const InputValueDef* InputField(std::string_view n) const {
    for (const auto& f : input_fields)
      if (f.name == n) return &f;
    return nullptr;
  }
  bool HasEnumValue(std::string_view n) const {
    for (const auto& v : enum_values)
      if (v.name == n) return true;
    return false;
  }
  bool IsLeaf() const { return kind == TypeKind::Scalar || kind == TypeKind::Enum; }
  bool IsComposite() const { return kind == TypeKind::Object || kind == TypeKind::Interface || kind == TypeKind::Union; }
  bool IsInput() const { return kind == TypeKind::Scalar || kind == TypeKind::Enum || kind == TypeKind::InputObject; }
  bool IsOutput() const { return kind != TypeKind::InputObject; }
  // By the name's length first: compared with a literal as a C string, each name cost a
  // length scan (variables of such types are checked element by element).
  bool IsBuiltinScalar() const {
    if (kind != TypeKind::Scalar) return false;
    const std::string_view n = name;
    switch (n.size()) {
      case 2: return n == std::string_view("ID");
      case 3: return n == std::string_view("Int");
      case 5: return n == std::string_view("Float");
      case 6: return n == std::string_view("String");
      case 7: return n == std::string_view("Boolean");
      default: return false;
    }
  }
};

struct DirectiveDef {
  std::string name;
  std::string description;
  std::vector<InputValueDef> args;
  bool repeatable = false;
  std::vector<std::string> locations;
  bool builtin = false;

  const InputValueDef* Arg(std::string_view n) const {
    for (const auto& a : args)
      if (a.name == n) return &a;
    return nullptr;
  }
  bool AllowedAt(std::string_view location) const {
    for (const auto& l : locations)
      if (l == location) return true;
    return false;
  }
};

class Schema {
 public:
  const TypeDef* Type(std::string_view name) const {
    auto it = type_index_.find(name);
    return it == type_index_.end() ? nullptr : it->second;
  }
  const DirectiveDef* Directive(std::string_view name) const {
    for (const auto& d : directives_)
      if (d->name == name) return d.get();
    return nullptr;
  }
  // Every type, prelude first, then the sources' declarations in order.
  const std::vector<std::unique_ptr<TypeDef>>& Types() const { return types_; }
  const std::vector<std::unique_ptr<DirectiveDef>>& Directives() const { return directives_; }
  const TypeDef* QueryType() const { return query_; }
  const TypeDef* MutationType() const { return mutation_; }
  const TypeDef* SubscriptionType() const { return subscription_; }
  const TypeDef* RootType(std::string_view operation_kind) const;

  // The named type at the bottom of a reference (resolved once for the schema's own).
  const TypeDef* Named(const TypeRef& ref) const {
    if (ref.resolved) return static_cast<const TypeDef*>(ref.resolved);
    return Type(ref.NamedType());
  }

 private:
  friend class SchemaBuilder;
  std::vector<std::unique_ptr<TypeDef>> types_;
  // Looked up by string_view without building a key.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, const TypeDef*, NameHash, std::equal_to<>> type_index_;
  std::vector<std::unique_ptr<DirectiveDef>> directives_;
  const TypeDef* query_ = nullptr;
  const TypeDef* mutation_ = nullptr;
  const TypeDef* subscription_ = nullptr;
};

struct SchemaSource {
  std::string name;  // quoted in error messages
  std::string_view text;
};

// Parses the built-in prelude (standard scalars, include/skip/deprecated, the
// introspection types) and the given sources as one schema, and validates it. The
// first error names the source and the line: "<source>:<line>: <reason>".
Result<std::shared_ptr<const Schema>> BuildSchema(const std::vector<SchemaSource>& sources);

// The prelude's text, for tools that want to show it.
std::string_view PreludeSource();

// A value literal as GraphQL text ("\"a\"", "[1, 2]", "{a: true}").
std::string PrintValue(const Value& v);

}  // namespace nta::graphql
