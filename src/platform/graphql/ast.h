// Syntax trees of GraphQL documents: executable documents (operations and fragments)
// and the type-system subset that schema sources use.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <string_view>
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/json/charge.h"
#include "platform/stack/stack.h"

namespace nta::graphql {

struct Location {
  int line = 0;
  int column = 0;
};

// The memory of one parsed document: its source text (which its names point into), its
// nodes and their lists are taken from a few blocks that go all at once with the document,
// instead of one allocation each. Items with destructors of their own (literal values,
// variable types) are destroyed when the arena goes.
class Arena {
 public:
  explicit Arena(size_t first_block) : memory_(first_block, &upstream_) {}
  ~Arena() {
    for (Cleanup* c = cleanups_; c; c = c->next) c->destroy(c->items, c->count);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  std::string_view Copy(std::string_view text) {
    if (text.empty()) return {};
    char* p = static_cast<char*>(memory_.allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }
  // Moves the items into the arena and empties `items`.
  template <typename T>
  std::span<T> Keep(std::vector<T>& items) {
    if (items.empty()) return {};
    T* p = static_cast<T*>(memory_.allocate(sizeof(T) * items.size(), alignof(T)));
    for (size_t i = 0; i < items.size(); ++i) new (p + i) T(std::move(items[i]));
    if constexpr (!std::is_trivially_destructible_v<T>) {
      auto* c = static_cast<Cleanup*>(memory_.allocate(sizeof(Cleanup), alignof(Cleanup)));
      *c = {[](void* at, size_t n) { std::destroy_n(static_cast<T*>(at), n); }, p, items.size(), cleanups_};
      cleanups_ = c;
    }
    std::span<T> kept(p, items.size());
    items.clear();
    return kept;
  }

 private:
  struct Cleanup {
    void (*destroy)(void*, size_t);
    void* items;
    size_t count;
    Cleanup* next;
  };
  // The first MiB of blocks is the document's own (most documents fit their first block,
  // sized after their text); the blocks past it, which only a large document needs, are
  // charged to the request being served, if any (json::ChargedHeap).
  class Upstream final : public std::pmr::memory_resource {
    static constexpr size_t kOwn = 1u << 20;
    void* do_allocate(size_t bytes, size_t align) override {
      own_ += bytes;
      if (own_ <= kOwn) return std::pmr::new_delete_resource()->allocate(bytes, align);
      return json::ChargedHeap()->allocate(bytes, align);
    }
    void do_deallocate(void* p, size_t bytes, size_t align) override {
      std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    size_t own_ = 0;
  };
  Upstream upstream_;
  std::pmr::monotonic_buffer_resource memory_;
  Cleanup* cleanups_ = nullptr;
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
  // A copy and a destruction go one call deeper per level of a list or an object: past
  // the stack's margin they go on without a call per level (CopyDeep, ReleaseDeep), since
  // a value read from a request nests as deep as its reader allowed.
  Value() = default;
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  bool IsNull() const { return kind == Kind::Null; }

 private:
  Value(const Value& other, bool loop);

 public:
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
// Fills the lists and objects of `to`, whose own kind, text and place are those of `from`,
// with copies of what `from` holds, without a call per level.
void CopyDeep(Value& to, const Value& from);
// Empties the lists and objects below `v` without a call per level.
void ReleaseDeep(Value& v);
inline Value::Value(const Value& other)
    : Value(other, (!other.list.empty() || !other.fields.empty()) && stack::Exhausted()) {}
// The lists copied as they are made (not assigned after), or by CopyDeep past the margin.
inline Value::Value(const Value& other, bool loop)
    : kind(other.kind),
      boolean(other.boolean),
      text(other.text),
      list(loop ? decltype(list)() : other.list),
      fields(loop ? decltype(fields)() : other.fields),
      loc(other.loc) {
  if (loop) CopyDeep(*this, other);
}
inline Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}
inline Value::~Value() {
  if ((!list.empty() || !fields.empty()) && stack::Exhausted()) ReleaseDeep(*this);
}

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

// The nodes below point into their document's arena (Document::arena), and live as long as it.
struct Argument {
  std::string_view name;
  Value value;
  Location loc;
};

struct Directive {
  std::string_view name;
  std::span<Argument> args;
  Location loc;
};

struct Selection;
struct SelectionSet {
  std::span<Selection> selections;
  Location loc;
  // Numbered by the parser from 1 in each document (0: not numbered), so that a walk can
  // keep a mark per set in a flat list.
  uint32_t id = 0;
  bool empty() const { return selections.empty(); }
};

struct Selection {
  enum class Kind : uint8_t { Field, FragmentSpread, InlineFragment };
  Kind kind = Kind::Field;
  std::string_view alias;           // Field: empty when none
  std::string_view name;            // Field name, or the spread's fragment name
  std::string_view type_condition;  // InlineFragment: empty when none
  std::span<Argument> args;         // Field
  std::span<Directive> directives;
  SelectionSet selection_set;  // Field, InlineFragment
  Location loc;

  std::string_view ResponseKey() const { return alias.empty() ? name : alias; }
};

struct VariableDefinition {
  std::string_view name;
  TypePtr type;
  bool has_default = false;
  Value default_value;
  std::span<Directive> directives;
  Location loc;
};

struct OperationDefinition {
  std::string_view kind = "query";  // "query", "mutation" or "subscription"
  std::string_view name;
  std::span<VariableDefinition> variables;
  std::span<Directive> directives;
  SelectionSet selection_set;
  Location loc;
};

struct FragmentDefinition {
  std::string_view name;
  std::string_view type_condition;
  std::span<Directive> directives;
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

// A parsed executable document. Definitions keep their written order. Copies share the
// arena, which goes with the last of them.
struct Document {
  std::shared_ptr<Arena> arena;  // first: destroyed after everything that points into it
  mutable PlanStoreRef plans;
  std::span<OperationDefinition> operations;
  std::span<FragmentDefinition> fragments;
  std::unordered_map<std::string_view, size_t> fragment_index;  // first definition of each name
  uint32_t selection_sets = 0;  // how many the parser numbered

  const FragmentDefinition* Fragment(std::string_view name) const {
    if (fragments.size() <= 8) {  // the usual case: no key to build and hash
      for (const auto& f : fragments)
        if (f.name == name) return &f;
      return nullptr;
    }
    auto it = fragment_index.find(name);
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
  std::span<Directive> directives;
  Location loc;
};

struct FieldDefinition {
  std::string name;
  std::string description;
  std::vector<InputValueDefinition> args;
  TypePtr type;
  std::span<Directive> directives;
  Location loc;
};

struct EnumValueDefinition {
  std::string name;
  std::string description;
  std::span<Directive> directives;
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
  std::span<Directive> directives;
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
  std::shared_ptr<Arena> arena;  // the directives' nodes; first, so it goes last
  std::vector<TypeDefinition> types;
  std::vector<DirectiveDefinition> directives;
  SchemaDefinition schema;
};

}  // namespace nta::graphql
