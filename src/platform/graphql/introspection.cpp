// Introspection through the same binding tables as every other field: the records are
// the schema's own definitions, and wrapped type references become handles.
#include <algorithm>

#include "platform/graphql/execution.h"

namespace nta::graphql {

namespace {

// An introspection __Type is a named type (its TypeDef) or a list or non-null wrapper (the
// schema's own TypeRef, which lives as long as the schema): referenced, never made.
Out HandleOf(const Schema& schema, const TypePtr& ref) {
  // A named reference is resolved to its TypeDef here, so the __Type resolvers never meet a Named
  // TypeRef as a wrapper. List and non-null references are handed on as the TypeRef itself, and
  // ofType peels those one layer at a time.
  if (ref->kind == TypeRef::Kind::Named) return Out::Ref(schema.Named(*ref));
  return Out::Ref(ref.get());
}

// ViewOf fills exactly one of the two pointers. Resolvers must therefore test wrapper before they
// touch def, which is null for a list or non-null type.
struct TypeView {
  const TypeDef* def = nullptr;
  const TypeRef* wrapper = nullptr;
};
TypeView ViewOf(const Out& o) {
  // A parent that is not a TypeDef is read as a TypeRef without a further test, so a resolver that
  // returns a __Type must supply one of these two, as HandleOf does.
  if (o.Is<TypeDef>()) return {&o.As<TypeDef>(), nullptr};
  return {nullptr, &o.As<TypeRef>()};
}

bool IncludeDeprecated(const FieldCall& c) {
  // A missing argument and one that fails to coerce both count as false, so deprecated entries are
  // left out unless the query clearly asks for them.
  const Value* v = c.Arg("includeDeprecated");
  if (!v) return false;
  auto b = CoerceBool(*v);
  return b && *b;
}

// Schema texts outlive every operation of the engines that hold the schema: referenced, not copied.
Out OptText(const std::string& s) { return s.empty() ? Out() : Out::StringRef(s); }

// Adapts a resolver to the signature the table stores. The declared FieldResult return type lets
// the lambdas below simply return an Out, and fn is captured by copy because the stored callback
// is used after this call has returned.
template <typename Fn>
void Bind(Bindings& b, const char* type, const char* field, Fn fn) {
  b.Bind(type, field, [fn](const FieldCall& c) -> FieldResult { return fn(c); });
}

}  // namespace

// Registers the resolvers type by type. Each one casts c.parent to the record that the resolver
// one level up referenced: fields yields FieldDef, args and inputFields yield InputValueDef,
// enumValues yields EnumValueDef. Changing what a list contains therefore means changing the group
// that reads its elements.
void BindIntrospection(Bindings& b) {
  // The schema is passed as the parent object, yet the __Schema resolvers below read c.schema and
  // do not look at the parent.
  Bind(b, "__meta", "__schema", [](const FieldCall& c) { return Out::Ref(&c.schema); });
  Bind(b, "__meta", "__type", [](const FieldCall& c) -> Out {
    const Value* name = c.Arg("name");
    // The kind is checked before text is read, so a missing or non-string name gives an empty
    // result instead of a lookup.
    if (!name || name->kind != Value::Kind::String) return Out();
    return Out::Ref(c.schema.Type(name->text));
  });

  // __Schema: types and directives sorted by name.
  Bind(b, "__Schema", "description", [](const FieldCall&) { return Out(); });
  Bind(b, "__Schema", "types", [](const FieldCall& c) {
    // Pointers are sorted rather than the definitions, so the schema's own order stays as it is
    // and nothing is copied. The results refer to the definitions, not to this temporary vector.
    std::vector<const TypeDef*> types;
    types.reserve(c.schema.Types().size());
    for (const auto& t : c.schema.Types()) types.push_back(t.get());
    std::sort(types.begin(), types.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::vector<Out> out;
    out.reserve(types.size());
    for (auto* t : types) out.push_back(Out::Ref(t));
    return Out::List(std::move(out));
  });
  Bind(b, "__Schema", "queryType", [](const FieldCall& c) { return Out::Ref(c.schema.QueryType()); });
  Bind(b, "__Schema", "mutationType", [](const FieldCall& c) { return Out::Ref(c.schema.MutationType()); });
  Bind(b, "__Schema", "subscriptionType", [](const FieldCall& c) { return Out::Ref(c.schema.SubscriptionType()); });
  Bind(b, "__Schema", "directives", [](const FieldCall& c) {
    // Same approach as for types: only this local list of pointers is reordered.
    std::vector<const DirectiveDef*> dirs;
    for (const auto& d : c.schema.Directives()) dirs.push_back(d.get());
    std::sort(dirs.begin(), dirs.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::vector<Out> out;
    out.reserve(dirs.size());
    for (auto* d : dirs) out.push_back(Out::Ref(d));
    return Out::List(std::move(out));
  });

  // __Type
  Bind(b, "__Type", "kind", [](const FieldCall& c) {
    TypeView t = ViewOf(c.parent);
    // HandleOf passes on list and non-null references only, so a wrapper that is not a list must
    // be non-null. For [Int!] the chain reads LIST, then NON_NULL, then the kind of Int itself.
    if (t.wrapper) return Out::EnumRef(t.wrapper->IsList() ? "LIST" : "NON_NULL");
    return Out::EnumRef(TypeKindName(t.def->kind));
  });
  Bind(b, "__Type", "name", [](const FieldCall& c) {
    TypeView t = ViewOf(c.parent);
    // Wrappers have no name, and the test also keeps the null def from being dereferenced.
    return t.wrapper ? Out() : Out::StringRef(t.def->name);
  });
  Bind(b, "__Type", "description", [](const FieldCall& c) {
    TypeView t = ViewOf(c.parent);
    return t.wrapper ? Out() : OptText(t.def->description);
  });
  Bind(b, "__Type", "specifiedByURL", [](const FieldCall& c) {
    TypeView t = ViewOf(c.parent);
    return t.wrapper ? Out() : OptText(t.def->specified_by_url);
  });
  Bind(b, "__Type", "fields", [](const FieldCall& c) {
    TypeView t = ViewOf(c.parent);
    // The wrapper test has to come first, since def is null for wrappers. A type that is not an
    // object gives an empty Out, while an object whose fields are all filtered out still gives a
    // list with no elements.
    if (t.wrapper || t.def->kind != TypeKind::Object) return Out();
    bool all = IncludeDeprecated(c);
    std::vector<Out> out;
    // An upper bound, as deprecated fields may be skipped below.
    out.reserve(t.def->fields.size());
    for (const auto& f : t.def->fields)
      if (all || !f.deprecated) out.push_back(Out::Ref(&f));
    return Out::List(std::move(out));
  });
  Bind(b, "__Type", "interfaces", [](const FieldCall& c) {
    TypeView t = ViewOf(c.parent);
    if (t.wrapper || t.def->kind != TypeKind::Object) return Out();
    // An empty list for objects, as opposed to the empty Out above for kinds to which the question
    // does not apply.
    return Out::List({});
  });
  Bind(b, "__Type", "possibleTypes", [](const FieldCall&) { return Out(); });
  Bind(b, "__Type", "enumValues", [](const FieldCall& c) {
    TypeView t = ViewOf(c.parent);
    // As with fields, the empty Out means "not an enum" and is distinct from an enum with no
    // visible values.
    if (t.wrapper || t.def->kind != TypeKind::Enum) return Out();
    bool all = IncludeDeprecated(c);
    std::vector<Out> out;
    out.reserve(t.def->enum_values.size());
    for (const auto& v : t.def->enum_values)
      if (all || !v.deprecated) out.push_back(Out::Ref(&v));
    return Out::List(std::move(out));
  });
  Bind(b, "__Type", "inputFields", [](const FieldCall& c) {
    TypeView t = ViewOf(c.parent);
    if (t.wrapper || t.def->kind != TypeKind::InputObject) return Out();
    bool all = IncludeDeprecated(c);
    std::vector<Out> out;
    out.reserve(t.def->input_fields.size());
    // The handles point at elements inside the definition's own container, so that container must
    // not change while results are in use.
    for (const auto& f : t.def->input_fields)
      if (all || !f.deprecated) out.push_back(Out::Ref(&f));
    return Out::List(std::move(out));
  });
  Bind(b, "__Type", "ofType", [](const FieldCall& c) {
    TypeView t = ViewOf(c.parent);
    // Removes one layer per call. For [Int!] the first call gives the Int! wrapper, the second
    // gives the TypeDef of Int, and a third gives an empty Out, which ends the chain.
    return t.wrapper ? HandleOf(c.schema, t.wrapper->of) : Out();
  });
  Bind(b, "__Type", "isOneOf", [](const FieldCall& c) {
    TypeView t = ViewOf(c.parent);
    if (t.wrapper || t.def->kind != TypeKind::InputObject) return Out();
    return Out::Bool(false);
  });

  // __Field
  Bind(b, "__Field", "name", [](const FieldCall& c) { return Out::StringRef(c.parent.As<FieldDef>().name); });
  Bind(b, "__Field", "description", [](const FieldCall& c) { return OptText(c.parent.As<FieldDef>().description); });
  Bind(b, "__Field", "args", [](const FieldCall& c) {
    bool all = IncludeDeprecated(c);
    std::vector<Out> out;
    out.reserve(c.parent.As<FieldDef>().args.size());
    for (const auto& a : c.parent.As<FieldDef>().args)
      if (all || !a.deprecated) out.push_back(Out::Ref(&a));
    return Out::List(std::move(out));
  });
  // Goes through HandleOf, so a field of type String! starts at the non-null wrapper and a plain
  // String starts at its TypeDef.
  Bind(b, "__Field", "type", [](const FieldCall& c) { return HandleOf(c.schema, c.parent.As<FieldDef>().type); });
  Bind(b, "__Field", "isDeprecated", [](const FieldCall& c) { return Out::Bool(c.parent.As<FieldDef>().deprecated); });
  Bind(b, "__Field", "deprecationReason", [](const FieldCall& c) {
    const auto& f = c.parent.As<FieldDef>();
    // StringRef is used instead of OptText, so a deprecated field with an empty reason yields an
    // empty string and not an empty Out.
    return f.deprecated ? Out::StringRef(f.deprecation_reason) : Out();
  });

  // __InputValue
  Bind(b, "__InputValue", "name", [](const FieldCall& c) { return Out::StringRef(c.parent.As<InputValueDef>().name); });
  Bind(b, "__InputValue", "description",
       [](const FieldCall& c) { return OptText(c.parent.As<InputValueDef>().description); });
  Bind(b, "__InputValue", "type", [](const FieldCall& c) { return HandleOf(c.schema, c.parent.As<InputValueDef>().type); });
  Bind(b, "__InputValue", "defaultValue", [](const FieldCall& c) {
    const auto& v = c.parent.As<InputValueDef>();
    // default_value decides whether a default exists and default_text is what gets reported, so
    // whoever builds the definition must set both together.
    return v.default_value ? Out::StringRef(v.default_text) : Out();
  });
  Bind(b, "__InputValue", "isDeprecated",
       [](const FieldCall& c) { return Out::Bool(c.parent.As<InputValueDef>().deprecated); });
  Bind(b, "__InputValue", "deprecationReason", [](const FieldCall& c) {
    const auto& v = c.parent.As<InputValueDef>();
    // The flag gates the text: a reason stored on an entry that is not deprecated is not reported.
    return v.deprecated ? Out::StringRef(v.deprecation_reason) : Out();
  });

  // __EnumValue
  Bind(b, "__EnumValue", "name", [](const FieldCall& c) { return Out::StringRef(c.parent.As<EnumValueDef>().name); });
  Bind(b, "__EnumValue", "description",
       [](const FieldCall& c) { return OptText(c.parent.As<EnumValueDef>().description); });
  Bind(b, "__EnumValue", "isDeprecated",
       [](const FieldCall& c) { return Out::Bool(c.parent.As<EnumValueDef>().deprecated); });
  Bind(b, "__EnumValue", "deprecationReason", [](const FieldCall& c) {
    const auto& v = c.parent.As<EnumValueDef>();
    return v.deprecated ? Out::StringRef(v.deprecation_reason) : Out();
  });

  // __Directive
  Bind(b, "__Directive", "name", [](const FieldCall& c) { return Out::StringRef(c.parent.As<DirectiveDef>().name); });
  Bind(b, "__Directive", "description",
       [](const FieldCall& c) { return OptText(c.parent.As<DirectiveDef>().description); });
  Bind(b, "__Directive", "isRepeatable",
       [](const FieldCall& c) { return Out::Bool(c.parent.As<DirectiveDef>().repeatable); });
  Bind(b, "__Directive", "locations", [](const FieldCall& c) {
    std::vector<Out> out;
    out.reserve(c.parent.As<DirectiveDef>().locations.size());
    // Locations keep the order of the definition, unlike the sorted lists of types and directives.
    for (const auto& l : c.parent.As<DirectiveDef>().locations) out.push_back(Out::EnumRef(l));
    return Out::List(std::move(out));
  });
  Bind(b, "__Directive", "args", [](const FieldCall& c) {
    bool all = IncludeDeprecated(c);
    std::vector<Out> out;
    out.reserve(c.parent.As<DirectiveDef>().args.size());
    // These are referenced as InputValueDef, the same record that field arguments use, so the
    // __InputValue group serves both.
    for (const auto& a : c.parent.As<DirectiveDef>().args)
      if (all || !a.deprecated) out.push_back(Out::Ref(&a));
    return Out::List(std::move(out));
  });
}

}  // namespace nta::graphql
