/*
 * Turns schema source texts into a checked Schema, and prints type kinds and values in GraphQL
 * notation. A build adds the built-in prelude and then the caller's sources to one type index,
 * picks the root types, and last checks type references, directive uses and input cycles.
 * References wait until then so that a definition may name a type from a later source. A failed
 * check throws BuildFailure, which Build turns into an error result, so a caller gets either a
 * whole schema or one message.
 */
#include "platform/graphql/schema.h"

#include <fmt/format.h>

#include <set>

#include "platform/graphql/parser.h"
#include "platform/json/json.h"

namespace nta::graphql {

namespace {

// Parsed as the first source of each build by the same parser as the caller's, so a syntax error
// here fails every schema. Being first also reserves its names: a caller's scalar Int or directive
// @skip is refused as a duplicate.
constexpr std::string_view kPrelude = R"(
"The `Int` scalar type represents non-fractional signed whole numeric values."
scalar Int
"The `Float` scalar type represents signed double-precision fractional values as specified by [IEEE 754](https://en.wikipedia.org/wiki/IEEE_floating_point)."
scalar Float
"The `String` scalar type represents textual data, represented as UTF-8 character sequences."
scalar String
"The `Boolean` scalar type represents `true` or `false`."
scalar Boolean
"The `ID` scalar type represents a unique identifier, often used to refetch an object or as key for a cache."
scalar ID

"Directs the executor to include this field or fragment only when the `if` argument is true."
directive @include("Included when true." if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
"Directs the executor to skip this field or fragment when the `if` argument is true."
directive @skip("Skipped when true." if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
"Marks an element of a GraphQL schema as no longer supported."
directive @deprecated(reason: String = "No longer supported") on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE

type __Schema {
  description: String
  types: [__Type!]!
  queryType: __Type!
  mutationType: __Type
  subscriptionType: __Type
  directives: [__Directive!]!
}

type __Type {
  kind: __TypeKind!
  name: String
  description: String
  specifiedByURL: String
  fields(includeDeprecated: Boolean = false): [__Field!]
  interfaces: [__Type!]
  possibleTypes: [__Type!]
  enumValues(includeDeprecated: Boolean = false): [__EnumValue!]
  inputFields(includeDeprecated: Boolean = false): [__InputValue!]
  ofType: __Type
  isOneOf: Boolean
}

type __Field {
  name: String!
  description: String
  args(includeDeprecated: Boolean = false): [__InputValue!]!
  type: __Type!
  isDeprecated: Boolean!
  deprecationReason: String
}

type __InputValue {
  name: String!
  description: String
  type: __Type!
  defaultValue: String
  isDeprecated: Boolean!
  deprecationReason: String
}

type __EnumValue {
  name: String!
  description: String
  isDeprecated: Boolean!
  deprecationReason: String
}

type __Directive {
  name: String!
  description: String
  isRepeatable: Boolean!
  locations: [__DirectiveLocation!]!
  args(includeDeprecated: Boolean = false): [__InputValue!]!
}

enum __TypeKind {
  SCALAR
  OBJECT
  INTERFACE
  UNION
  ENUM
  INPUT_OBJECT
  LIST
  NON_NULL
}

enum __DirectiveLocation {
  QUERY
  MUTATION
  SUBSCRIPTION
  FIELD
  FRAGMENT_DEFINITION
  FRAGMENT_SPREAD
  INLINE_FRAGMENT
  VARIABLE_DEFINITION
  SCHEMA
  SCALAR
  OBJECT
  FIELD_DEFINITION
  ARGUMENT_DEFINITION
  INTERFACE
  UNION
  ENUM
  ENUM_VALUE
  INPUT_OBJECT
  INPUT_FIELD_DEFINITION
}
)";

// Holds the same names as the prelude's __DirectiveLocation enum; keep the two in step, since a
// location accepted here but absent there has no enum value to stand for it.
const std::set<std::string_view> kDirectiveLocations = {
    "QUERY", "MUTATION", "SUBSCRIPTION", "FIELD", "FRAGMENT_DEFINITION", "FRAGMENT_SPREAD", "INLINE_FRAGMENT",
    "VARIABLE_DEFINITION", "SCHEMA", "SCALAR", "OBJECT", "FIELD_DEFINITION", "ARGUMENT_DEFINITION", "INTERFACE",
    "UNION", "ENUM", "ENUM_VALUE", "INPUT_OBJECT", "INPUT_FIELD_DEFINITION"};

struct BuildFailure {
  std::string message;
};

}  // namespace

std::string_view PreludeSource() { return kPrelude; }

// The results must match the names in the prelude's __TypeKind. LIST and NON_NULL have no case
// because they describe wrappers in a TypeRef, not a TypeDef.
std::string_view TypeKindName(TypeKind kind) {
  switch (kind) {
    case TypeKind::Scalar: return "SCALAR";
    case TypeKind::Object: return "OBJECT";
    case TypeKind::Interface: return "INTERFACE";
    case TypeKind::Union: return "UNION";
    case TypeKind::Enum: return "ENUM";
    case TypeKind::InputObject: return "INPUT_OBJECT";
  }
  return "";
}

// Takes the operation keyword in lower case and gives null both for an unknown keyword and for a
// root type the schema lacks. After a successful build the query type is set; the other two may be
// null.
const TypeDef* Schema::RootType(std::string_view kind) const {
  if (kind == "query") return query_;
  if (kind == "mutation") return mutation_;
  if (kind == "subscription") return subscription_;
  return nullptr;
}

// Writes a value back as a GraphQL literal, calling itself for nested lists and objects. An object
// with a = 1 and b = [2, 3] gives {a: 1, b: [2, 3]}, with unquoted field names, unlike JSON.
std::string PrintValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Number:
    case Value::Kind::Enum: return v.text;
    case Value::Kind::String: return json::Quote(v.text);
    case Value::Kind::Boolean: return v.boolean ? "true" : "false";
    case Value::Kind::Variable: return "$" + v.text;
    case Value::Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ", ";
        out += PrintValue(v.list[i]);
      }
      return out + "]";
    }
    case Value::Kind::Object: {
      std::string out = "{";
      for (size_t i = 0; i < v.fields.size(); ++i) {
        if (i) out += ", ";
        out += v.fields[i].first + ": " + PrintValue(v.fields[i].second);
      }
      return out + "}";
    }
  }
  return "";
}

// Holds the state of a single build. Call Build once per object: success moves schema_ out, while
// the documents, queued directives and schema definition stay behind and would mix into a second
// run.
class SchemaBuilder {
 public:
  Result<std::shared_ptr<const Schema>> Build(const std::vector<SchemaSource>& sources) {
    schema_ = std::make_shared<Schema>();
    try {
      Add("prelude", kPrelude, true);
      for (const auto& s : sources) Add(s.name, s.text, false);
      Resolve();
      Validate();
    } catch (BuildFailure& f) {
      return std::unexpected(Error(std::move(f.message)));
    }
    return std::shared_ptr<const Schema>(std::move(schema_));
  }

 private:
  // Never returns, and callers rely on it: they use a looked-up pointer after the call without
  // another null test. A message reads like users:12: Unknown type "Foo".
  [[noreturn]] void Fail(const std::string& source, Location loc, std::string_view message) {
    throw BuildFailure{fmt::format("{}:{}: {}", source, loc.line, message)};
  }

  // Queues each directive for Validate and reads @deprecated on the way. The flag is written on
  // every normal return, and the returned reason is empty when the element is not deprecated.
  std::string DeprecationOf(const std::string& source, std::span<const Directive> dirs, std::string_view location,
                            bool& deprecated) {
    deprecated = false;
    std::string reason;
    std::set<std::string_view> seen;
    for (const auto& d : dirs) {
      if (!seen.insert(d.name).second)
        Fail(source, d.loc, fmt::format("The directive \"@{}\" can only be used once at this location.", d.name));
      // Only queued here, since the directive may be declared further down or in a later source.
      // The stored pointer leads into the parsed document, so dirs must belong to one held in
      // docs_.
      pending_directives_.push_back({source, &d, std::string(location)});
      if (d.name == "deprecated") {
        deprecated = true;
        // Repeats the default of the prelude's @deprecated, because arguments are not matched with
        // their definitions here. A bare @deprecated, or a reason that is not a string literal,
        // ends with this text.
        reason = "No longer supported";
        for (const auto& a : d.args)
          if (a.name == "reason" && a.value.kind == Value::Kind::String) reason = a.value.text;
      }
    }
    return reason;
  }

  InputValueDef MakeInput(const std::string& source, const InputValueDefinition& d, std::string_view location) {
    InputValueDef v;
    v.name = d.name;
    v.description = d.description;
    v.type = d.type;
    v.loc = d.loc;
    // An explicit default of null still gives the text null, while a missing default sets neither
    // field, so the two cases can be told apart.
    if (d.has_default) {
      v.default_value = d.default_value;
      v.default_text = PrintValue(d.default_value);
    }
    v.deprecation_reason = DeprecationOf(source, d.directives, location, v.deprecated);
    return v;
  }

  // The prelude is let through because it declares such names itself, __Type and __Schema among
  // them.
  void CheckName(const std::string& source, Location loc, const std::string& name, bool builtin) {
    if (!builtin && name.starts_with("__"))
      Fail(source, loc,
           fmt::format("Name \"{}\" must not begin with \"__\", which is reserved by GraphQL introspection.", name));
  }

  void Add(const std::string& source, std::string_view text, bool builtin) {
    auto parsed = ParseSchemaSource(text);
    if (!parsed) Fail(source, parsed.error().loc, "Syntax Error: " + parsed.error().message);
    docs_.push_back(std::make_unique<TypeSystemDocument>(std::move(*parsed)));
    TypeSystemDocument* doc = docs_.back().get();
    for (auto& t : doc->types) {
      CheckName(source, t.loc, t.name, builtin);
      if (schema_->type_index_.count(t.name))
        Fail(source, t.loc, fmt::format("There can be only one type named \"{}\".", t.name));
      auto def = std::make_unique<TypeDef>();
      def->name = t.name;
      def->description = t.description;
      def->builtin = builtin;
      def->source = source;
      def->loc = t.loc;
      std::string_view location;
      switch (t.kind) {
        case TypeDefinition::Kind::Scalar: def->kind = TypeKind::Scalar; location = "SCALAR"; break;
        case TypeDefinition::Kind::Object: def->kind = TypeKind::Object; location = "OBJECT"; break;
        case TypeDefinition::Kind::Enum: def->kind = TypeKind::Enum; location = "ENUM"; break;
        case TypeDefinition::Kind::InputObject: def->kind = TypeKind::InputObject; location = "INPUT_OBJECT"; break;
        case TypeDefinition::Kind::Interface:
          Fail(source, t.loc, fmt::format("Interface \"{}\": interface types are not supported.", t.name));
        case TypeDefinition::Kind::Union:
          Fail(source, t.loc, fmt::format("Union \"{}\": union types are not supported.", t.name));
      }
      if (!t.interfaces.empty())
        Fail(source, t.loc, fmt::format("Type \"{}\" implements interfaces, which are not supported.", t.name));
      bool unused = false;
      for (const auto& d : t.directives) {
        if (d.name == "specifiedBy" && def->kind == TypeKind::Scalar) {
          for (const auto& a : d.args)
            if (a.name == "url" && a.value.kind == Value::Kind::String) def->specified_by_url = a.value.text;
        }
      }
      // Called for its duplicate check and its queueing; the type definition takes neither the
      // flag nor the reason.
      DeprecationOf(source, t.directives, location, unused);
      std::set<std::string> names;
      for (const auto& f : t.fields) {
        CheckName(source, f.loc, f.name, builtin);
        if (!names.insert(f.name).second)
          Fail(source, f.loc, fmt::format("Field \"{}.{}\" can only be defined once.", t.name, f.name));
        FieldDef fd;
        fd.name = f.name;
        fd.description = f.description;
        fd.type = f.type;
        fd.loc = f.loc;
        fd.deprecation_reason = DeprecationOf(source, f.directives, "FIELD_DEFINITION", fd.deprecated);
        std::set<std::string> arg_names;
        for (const auto& a : f.args) {
          CheckName(source, a.loc, a.name, builtin);
          if (!arg_names.insert(a.name).second)
            Fail(source, a.loc,
                 fmt::format("Argument \"{}.{}({}:)\" can only be defined once.", t.name, f.name, a.name));
          fd.args.push_back(MakeInput(source, a, "ARGUMENT_DEFINITION"));
        }
        def->fields.push_back(std::move(fd));
      }
      for (const auto& f : t.input_fields) {
        CheckName(source, f.loc, f.name, builtin);
        if (!names.insert(f.name).second)
          Fail(source, f.loc, fmt::format("Field \"{}.{}\" can only be defined once.", t.name, f.name));
        def->input_fields.push_back(MakeInput(source, f, "INPUT_FIELD_DEFINITION"));
      }
      for (const auto& v : t.enum_values) {
        CheckName(source, v.loc, v.name, builtin);
        if (!names.insert(v.name).second)
          Fail(source, v.loc, fmt::format("Enum value \"{}.{}\" can only be defined once.", t.name, v.name));
        EnumValueDef ev;
        ev.name = v.name;
        ev.description = v.description;
        ev.deprecation_reason = DeprecationOf(source, v.directives, "ENUM_VALUE", ev.deprecated);
        def->enum_values.push_back(std::move(ev));
      }
      if (def->kind == TypeKind::Object && def->fields.empty())
        Fail(source, t.loc, fmt::format("Type {} must define one or more fields.", t.name));
      if (def->kind == TypeKind::InputObject && def->input_fields.empty())
        Fail(source, t.loc, fmt::format("Input Object type {} must define one or more fields.", t.name));
      if (def->kind == TypeKind::Enum && def->enum_values.empty())
        Fail(source, t.loc, fmt::format("Enum type {} must define one or more values.", t.name));
      // The definition lives on the heap, so the address stored in owner and in the index stays
      // the same when the unique_ptr moves into types_. That move has to come last, since def is
      // null after it.
      for (auto& f : def->fields) f.owner = def.get();
      schema_->type_index_.emplace(def->name, def.get());
      schema_->types_.push_back(std::move(def));
    }
    for (auto& d : doc->directives) {
      CheckName(source, d.loc, d.name, builtin);
      if (schema_->Directive(d.name))
        Fail(source, d.loc, fmt::format("There can be only one directive named \"@{}\".", d.name));
      auto def = std::make_unique<DirectiveDef>();
      def->name = d.name;
      def->description = d.description;
      def->repeatable = d.repeatable;
      def->builtin = builtin;
      for (const auto& l : d.locations) {
        if (!kDirectiveLocations.count(l)) Fail(source, d.loc, fmt::format("Unexpected Name \"{}\".", l));
        def->locations.push_back(l);
      }
      for (const auto& a : d.args) def->args.push_back(MakeInput(source, a, "ARGUMENT_DEFINITION"));
      // Must be pushed in step with directives_: Validate reads both with the same index to name
      // the source of an argument type it rejects.
      directive_sources_.push_back({source, d.loc});
      schema_->directives_.push_back(std::move(def));
    }
    // Copied for Resolve, because the types it names may come from sources still to be added. The
    // flag spans all sources, so a second schema block fails even in another source.
    if (doc->schema.present) {
      if (schema_def_seen_) Fail(source, doc->schema.loc, "Must provide only one schema definition.");
      schema_def_seen_ = true;
      schema_def_ = doc->schema;
      schema_def_source_ = source;
    }
  }

  // Finds the named type under the wrappers and checks that it fits the position: input for
  // arguments and input fields, output for object fields. The what text only fills the message, as
  // in Query.user(id:).
  void CheckTypeRef(const std::string& source, const TypeRef& ref, Location loc, bool want_input,
                    const std::string& what) {
    const TypeDef* t = schema_->Type(ref.NamedType());
    if (!t) Fail(source, loc, fmt::format("Unknown type \"{}\".", ref.NamedType()));
    // Every level gets the same innermost type: for [Int!]! the outer non-null, the list, the
    // inner non-null and the name itself all resolve to Int, with no need to unwrap again.
    for (const TypeRef* r = &ref; r; r = r->of.get()) r->resolved = t;
    if (want_input && !t->IsInput())
      Fail(source, loc, fmt::format("The type of {} must be Input Type but got: {}.", what, ref.ToString()));
    if (!want_input && !t->IsOutput())
      Fail(source, loc, fmt::format("The type of {} must be Output Type but got: {}.", what, ref.ToString()));
  }

  void Resolve() {
    // A schema block replaces the default names altogether: schema { query: Root } leaves mutation
    // unset even if a type called Mutation exists.
    if (schema_def_seen_) {
      std::set<std::string> kinds;
      for (const auto& [kind, name] : schema_def_.operation_types) {
        if (!kinds.insert(kind).second)
          Fail(schema_def_source_, schema_def_.loc, fmt::format("There can be only one {} type in schema.", kind));
        const TypeDef* t = schema_->Type(name);
        if (!t) Fail(schema_def_source_, schema_def_.loc, fmt::format("Unknown type \"{}\".", name));
        if (t->kind != TypeKind::Object)
          Fail(schema_def_source_, schema_def_.loc,
               fmt::format("{} root type must be Object type, it cannot be {}.", kind, name));
        if (kind == "query") schema_->query_ = t;
        else if (kind == "mutation") schema_->mutation_ = t;
        else if (kind == "subscription") schema_->subscription_ = t;
        else Fail(schema_def_source_, schema_def_.loc, fmt::format("Unexpected Name \"{}\".", kind));
      }
    } else {
      // Without a schema block the roots go by name. A missing type, or one of another kind such
      // as a scalar called Query, counts as absent; only a missing query type is fatal, below.
      auto pick = [&](const char* n) -> const TypeDef* {
        const TypeDef* t = schema_->Type(n);
        return t && t->kind == TypeKind::Object ? t : nullptr;
      };
      schema_->query_ = pick("Query");
      schema_->mutation_ = pick("Mutation");
      schema_->subscription_ = pick("Subscription");
    }
    if (!schema_->query_) throw BuildFailure{"Query root type must be provided."};
  }

  void Validate() {
    for (const auto& t : schema_->types_) {
      for (const auto& f : t->fields) {
        CheckTypeRef(t->source, *f.type, f.loc, false, fmt::format("{}.{}", t->name, f.name));
        for (const auto& a : f.args)
          CheckTypeRef(t->source, *a.type, a.loc, true, fmt::format("{}.{}({}:)", t->name, f.name, a.name));
      }
      for (const auto& f : t->input_fields)
        CheckTypeRef(t->source, *f.type, f.loc, true, fmt::format("{}.{}", t->name, f.name));
    }
    for (size_t i = 0; i < schema_->directives_.size(); ++i)
      for (const auto& a : schema_->directives_[i]->args)
        CheckTypeRef(directive_sources_[i].first, *a.type, a.loc, true,
                     fmt::format("@{}({}:)", schema_->directives_[i]->name, a.name));
    // Directives used in the sources must exist, fit the place and carry valid arguments.
    for (const auto& use : pending_directives_) {
      const DirectiveDef* d = schema_->Directive(use.directive->name);
      if (!d) Fail(use.source, use.directive->loc, fmt::format("Unknown directive \"@{}\".", use.directive->name));
      if (!d->AllowedAt(use.location))
        Fail(use.source, use.directive->loc,
             fmt::format("Directive \"@{}\" may not be used on {}.", d->name, use.location));
      for (const auto& a : use.directive->args)
        if (!d->Arg(a.name))
          Fail(use.source, a.loc, fmt::format("Unknown argument \"{}\" on directive \"@{}\".", a.name, d->name));
      // An argument is required when it is non-null and has no default. For a directive
      // @cost(weight: Int!, per: String = "call"), a use must give weight and may leave out per.
      for (const auto& a : d->args) {
        bool given = false;
        for (const auto& ga : use.directive->args) given |= ga.name == a.name;
        if (!given && a.type->IsNonNull() && !a.default_value)
          Fail(use.source, use.directive->loc,
               fmt::format("Directive \"@{}\" argument \"{}\" of type \"{}\" is required, but it was not provided.",
                           d->name, a.name, a.type->ToString()));
      }
    }
    // An input object may not require itself through a chain of non-null fields.
    for (const auto& t : schema_->types_) {
      if (t->kind != TypeKind::InputObject) continue;
      std::vector<const TypeDef*> stack;
      std::set<const TypeDef*> done;
      CheckInputCycle(t.get(), stack, done);
    }
  }

  // Walks depth-first along required fields: stack holds the types on the current path, done those
  // walked to the end. With input A { b: B! } and input B { a: A! }, the walk from A pushes A,
  // then B, meets A on the stack and fails at B.a, naming A.
  void CheckInputCycle(const TypeDef* t, std::vector<const TypeDef*>& stack, std::set<const TypeDef*>& done) {
    if (done.count(t)) return;
    stack.push_back(t);
    for (const auto& f : t->input_fields) {
      // Only a non-null field of a directly named type forces a nested object. A nullable field
      // can be left out and a list such as [A!]! can be empty, so either one ends the chain.
      if (!f.type->IsNonNull() || f.type->of->kind != TypeRef::Kind::Named) continue;
      const TypeDef* ft = schema_->Type(f.type->NamedType());
      if (!ft || ft->kind != TypeKind::InputObject) continue;
      if (std::find(stack.begin(), stack.end(), ft) != stack.end())
        Fail(t->source, f.loc,
             fmt::format("Cannot reference Input Object \"{}\" within itself through a series of non-null fields.",
                         ft->name));
      CheckInputCycle(ft, stack, done);
    }
    // Off the path but marked done, a type that a second branch reaches without a cycle is skipped
    // and not taken for a loop.
    stack.pop_back();
    done.insert(t);
  }

  struct PendingDirective {
    std::string source;
    const Directive* directive;
    std::string location;
  };

  std::shared_ptr<Schema> schema_;
  bool schema_def_seen_ = false;
  SchemaDefinition schema_def_;
  std::string schema_def_source_;
  std::vector<std::pair<std::string, Location>> directive_sources_;
  // Parsed documents stay alive in the builder while directives are checked.
  std::vector<PendingDirective> pending_directives_;
  // Held by pointer so that the documents keep their addresses when the vector grows with the next
  // source; queued directives point into them.
  std::vector<std::unique_ptr<TypeSystemDocument>> docs_;
};

// The builder's parsed documents are destroyed on return, so nothing stored in the Schema may
// point into them.
Result<std::shared_ptr<const Schema>> BuildSchema(const std::vector<SchemaSource>& sources) {
  SchemaBuilder b;
  return b.Build(sources);
}

}  // namespace nta::graphql
