#include "platform/graphql/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/graphql/schema.h"

namespace nta::graphql {

namespace {

struct MetaFields {
  FieldDef typename_field, schema_field, type_field;
  MetaFields() {
    typename_field.name = "__typename";
    typename_field.type = TypeRef::NonNullOf(TypeRef::Named("String"));
    schema_field.name = "__schema";
    schema_field.type = TypeRef::NonNullOf(TypeRef::Named("__Schema"));
    type_field.name = "__type";
    type_field.type = TypeRef::Named("__Type");
    InputValueDef name;
    name.name = "name";
    name.type = TypeRef::NonNullOf(TypeRef::Named("String"));
    type_field.args.push_back(name);
  }
};

const MetaFields& Meta() {
  static const MetaFields m;
  return m;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

bool FitsInt64(const std::string& text) {
  int64_t v;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size();
}

// Values compare for the overlap rule by their printed form.
std::string ArgsKey(const std::vector<Argument>& args) {
  std::vector<std::string> parts;
  for (const auto& a : args) parts.push_back(a.name + ":" + PrintValue(a.value));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += p + ",";
  return out;
}

bool TypesConflict(const Schema& schema, const TypeRef& a, const TypeRef& b) {
  if (a.IsList() || b.IsList()) return !(a.IsList() && b.IsList()) || TypesConflict(schema, *a.of, *b.of);
  if (a.IsNonNull() || b.IsNonNull()) return !(a.IsNonNull() && b.IsNonNull()) || TypesConflict(schema, *a.of, *b.of);
  const TypeDef* ta = schema.Type(a.name);
  const TypeDef* tb = schema.Type(b.name);
  if ((ta && ta->IsLeaf()) || (tb && tb->IsLeaf())) return ta != tb;
  return false;
}

struct VarUsage {
  std::string name;
  TypePtr type;       // expected type at the place of use
  bool has_default;   // the place (argument or input field) has a default value
  Location loc;
};

class Validator {
 public:
  Validator(const Schema& s, const Document& d, const ValidationLimits& l) : schema_(s), doc_(d), limits_(l) {}

  std::vector<ValidationError> Run() {
    DocumentRules();
    for (const auto& f : doc_.fragments) {
      if (fragment_seen_.count(f.name)) continue;  // duplicates were reported
      fragment_seen_.insert(f.name);
      const TypeDef* t = schema_.Type(f.type_condition);
      current_usages_ = &fragment_usages_[f.name];
      current_spreads_ = &fragment_spreads_[f.name];
      CheckDirectives(f.directives, "FRAGMENT_DEFINITION");
      if (t && t->IsComposite()) {
        VisitSelectionSet(t, f.selection_set);
        CheckOverlap(t, {&f.selection_set});
      }
    }
    for (const auto& op : doc_.operations) OperationRules(op);
    UnusedAndCycles();
    return std::move(errors_);
  }

 private:
  void Report(std::string message, std::vector<Location> locs) { errors_.push_back({std::move(message), std::move(locs)}); }

  void DocumentRules() {
    size_t anonymous = 0;
    std::set<std::string> op_names;
    for (const auto& op : doc_.operations) {
      if (op.name.empty()) {
        ++anonymous;
      } else if (!op_names.insert(op.name).second) {
        Report(fmt::format("There can be only one operation named \"{}\".", op.name), {op.loc});
      }
    }
    if (anonymous > 0 && doc_.operations.size() > 1)
      for (const auto& op : doc_.operations)
        if (op.name.empty()) Report("This anonymous operation must be the only defined operation.", {op.loc});
    std::set<std::string> frag_names;
    for (const auto& f : doc_.fragments) {
      if (!frag_names.insert(f.name).second)
        Report(fmt::format("There can be only one fragment named \"{}\".", f.name), {f.loc});
      const TypeDef* t = schema_.Type(f.type_condition);
      if (!t) {
        Report(fmt::format("Unknown type \"{}\".", f.type_condition), {f.type_loc});
      } else if (!t->IsComposite()) {
        Report(fmt::format("Fragment \"{}\" cannot condition on non composite type \"{}\".", f.name, f.type_condition),
               {f.type_loc});
      }
    }
    // Subscriptions select exactly one root field, when the schema serves them at all.
    if (const TypeDef* sub = schema_.SubscriptionType()) {
      for (const auto& op : doc_.operations) {
        if (op.kind != "subscription") continue;
        std::set<std::string> keys;
        std::set<std::string> visited;
        CountRootKeys(op.selection_set, keys, visited);
        if (keys.size() > 1)
          Report(op.name.empty() ? "Anonymous Subscription must select only one top level field."
                                 : fmt::format("Subscription \"{}\" must select only one top level field.", op.name),
                 {op.loc});
        (void)sub;
      }
    }
  }

  void CountRootKeys(const SelectionSet& set, std::set<std::string>& keys, std::set<std::string>& visited) {
    for (const auto& s : set.selections) {
      if (s.kind == Selection::Kind::Field) {
        keys.insert(s.ResponseKey());
      } else if (s.kind == Selection::Kind::InlineFragment) {
        CountRootKeys(s.selection_set, keys, visited);
      } else if (const FragmentDefinition* f = doc_.Fragment(s.name); f && visited.insert(s.name).second) {
        CountRootKeys(f->selection_set, keys, visited);
      }
    }
  }

  void OperationRules(const OperationDefinition& op) {
    std::vector<VarUsage> usages;
    std::vector<std::string> spreads;
    current_usages_ = &usages;
    current_spreads_ = &spreads;
    std::string_view location = op.kind == "mutation" ? "MUTATION" : op.kind == "subscription" ? "SUBSCRIPTION" : "QUERY";
    CheckDirectives(op.directives, location);
    std::map<std::string, const VariableDefinition*> defined;
    for (const auto& v : op.variables) {
      if (!defined.emplace(v.name, &v).second)
        Report(fmt::format("There can be only one variable named \"${}\".", v.name), {v.loc});
      const TypeDef* t = schema_.Type(v.type->NamedType());
      if (!t) {
        Report(fmt::format("Unknown type \"{}\".", v.type->NamedType()), {v.type->loc});
      } else if (!t->IsInput()) {
        Report(fmt::format("Variable \"${}\" cannot be non-input type \"{}\".", v.name, v.type->ToString()),
               {v.type->loc});
      } else if (v.has_default) {
        CheckValue(v.default_value, *v.type, false);
      }
      CheckDirectives(v.directives, "VARIABLE_DEFINITION");
    }
    const TypeDef* root = schema_.RootType(op.kind);
    // Without a root type of this kind nothing below can be checked; dispatch answers it.
    if (root) {
      VisitSelectionSet(root, op.selection_set);
      CheckOverlap(root, {&op.selection_set});
      int depth = SelectionDepth(op.selection_set);
      if (depth > limits_.max_selection_depth)
        Report(fmt::format("The operation exceeds the maximum selection depth of {}.", limits_.max_selection_depth),
               {op.loc});
    }
    // Variables of the operation and of every fragment it reaches.
    std::set<std::string> reached;
    std::vector<std::string> todo = spreads;
    while (!todo.empty()) {
      if (!Step(op.loc)) return;
      std::string name = todo.back();
      todo.pop_back();
      if (!reached.insert(name).second) continue;
      for (const auto& n : fragment_spreads_[name]) todo.push_back(n);
    }
    std::vector<const VarUsage*> all;
    for (const auto& u : usages) all.push_back(&u);
    for (const auto& f : reached) {
      if (!Step(op.loc)) return;
      for (const auto& u : fragment_usages_[f]) {
        if (!Step(u.loc)) return;
        all.push_back(&u);
      }
    }
    std::set<std::string> used;
    std::set<std::string> reported_undefined;
    for (const VarUsage* u : all) {
      used.insert(u->name);
      auto it = defined.find(u->name);
      if (it == defined.end()) {
        if (reported_undefined.insert(u->name).second)
          Report(op.name.empty() ? fmt::format("Variable \"${}\" is not defined.", u->name)
                                 : fmt::format("Variable \"${}\" is not defined by operation \"{}\".", u->name, op.name),
                 {u->loc, op.loc});
        continue;
      }
      const VariableDefinition& def = *it->second;
      if (!schema_.Type(def.type->NamedType()) || !u->type) continue;
      TypePtr var_type = def.type;
      if (u->type->IsNonNull() && !var_type->IsNonNull()) {
        bool defaulted = (def.has_default && !def.default_value.IsNull()) || u->has_default;
        if (!defaulted) {
          ReportPosition(def, *u);
          continue;
        }
        if (!SubType(*var_type, *u->type->of)) ReportPosition(def, *u);
        continue;
      }
      if (!SubType(*var_type, *u->type)) ReportPosition(def, *u);
    }
    for (const auto& v : op.variables)
      if (!used.count(v.name))
        Report(op.name.empty() ? fmt::format("Variable \"${}\" is never used.", v.name)
                               : fmt::format("Variable \"${}\" is never used in operation \"{}\".", v.name, op.name),
               {v.loc});
    used_fragments_.insert(reached.begin(), reached.end());
  }

  void ReportPosition(const VariableDefinition& def, const VarUsage& u) {
    Report(fmt::format("Variable \"${}\" of type \"{}\" used in position expecting type \"{}\".", def.name,
                       def.type->ToString(), u.type->ToString()),
           {def.loc, u.loc});
  }

  // True when a value of type `sub` may stand where `super` is expected.
  bool SubType(const TypeRef& sub, const TypeRef& super) {
    if (super.IsNonNull()) return sub.IsNonNull() && SubType(*sub.of, *super.of);
    if (sub.IsNonNull()) return SubType(*sub.of, super);
    if (super.IsList()) return sub.IsList() && SubType(*sub.of, *super.of);
    if (sub.IsList()) return false;
    return sub.name == super.name;
  }

  void UnusedAndCycles() {
    // A refusal as too complex stopped counting the fragments in use.
    for (const auto& f : doc_.fragments)
      if (!too_complex_ && !used_fragments_.count(f.name)) Report(fmt::format("Fragment \"{}\" is never used.", f.name), {f.loc});
    // Cycles among fragment spreads.
    std::map<std::string, int> state;  // 1 visiting, 2 done
    std::vector<std::string> stack;
    std::set<std::string> reported;
    std::function<void(const std::string&)> dfs = [&](const std::string& name) {
      state[name] = 1;
      stack.push_back(name);
      for (const auto& next : fragment_spreads_[name]) {
        if (!doc_.Fragment(next)) continue;
        if (state[next] == 1) {
          if (reported.insert(next).second) {
            auto it = std::find(stack.begin(), stack.end(), next);
            std::vector<std::string> via(it + 1, stack.end());
            std::string msg = fmt::format("Cannot spread fragment \"{}\" within itself", next);
            if (!via.empty()) {
              msg += " via ";
              for (size_t i = 0; i < via.size(); ++i) msg += (i ? ", " : "") + Quoted(via[i]);
            }
            Report(msg + ".", {doc_.Fragment(next)->loc});
          }
        } else if (state[next] == 0) {
          dfs(next);
        }
      }
      stack.pop_back();
      state[name] = 2;
    };
    for (const auto& f : doc_.fragments)
      if (state[f.name] == 0) dfs(f.name);
  }

  void VisitSelectionSet(const TypeDef* parent, const SelectionSet& set) {
    for (const auto& s : set.selections) {
      switch (s.kind) {
        case Selection::Kind::Field: VisitField(parent, s); break;
        case Selection::Kind::InlineFragment: {
          CheckDirectives(s.directives, "INLINE_FRAGMENT");
          const TypeDef* t = parent;
          if (!s.type_condition.empty()) {
            t = schema_.Type(s.type_condition);
            if (!t) {
              Report(fmt::format("Unknown type \"{}\".", s.type_condition), {s.loc});
              break;
            }
            if (!t->IsComposite()) {
              Report(fmt::format("Fragment cannot condition on non composite type \"{}\".", s.type_condition), {s.loc});
              break;
            }
            if (t != parent)
              Report(fmt::format("Fragment cannot be spread here as objects of type \"{}\" can never be of type \"{}\".",
                                 parent->name, t->name),
                     {s.loc});
          }
          VisitSelectionSet(t, s.selection_set);
          break;
        }
        case Selection::Kind::FragmentSpread: {
          CheckDirectives(s.directives, "FRAGMENT_SPREAD");
          current_spreads_->push_back(s.name);
          const FragmentDefinition* f = doc_.Fragment(s.name);
          if (!f) {
            Report(fmt::format("Unknown fragment \"{}\".", s.name), {s.loc});
            break;
          }
          const TypeDef* t = schema_.Type(f->type_condition);
          if (t && t->IsComposite() && t != parent)
            Report(fmt::format("Fragment \"{}\" cannot be spread here as objects of type \"{}\" can never be of type "
                               "\"{}\".",
                               s.name, parent->name, t->name),
                   {s.loc});
          break;
        }
      }
    }
  }

  void VisitField(const TypeDef* parent, const Selection& s) {
    CheckDirectives(s.directives, "FIELD");
    const FieldDef* def = LookupField(schema_, *parent, s.name);
    if (!def) {
      Report(fmt::format("Cannot query field \"{}\" on type \"{}\".", s.name, parent->name), {s.loc});
      return;
    }
    CheckArguments(s.args, def->args, s.loc,
                   [&](const std::string& a) { return fmt::format("Unknown argument \"{}\" on field \"{}.{}\".", a, parent->name, s.name); },
                   [&](const InputValueDef& a) {
                     return fmt::format("Field \"{}\" argument \"{}\" of type \"{}\" is required, but it was not provided.",
                                        s.name, a.name, a.type->ToString());
                   });
    const TypeDef* t = schema_.Named(*def->type);
    if (!t) return;
    if (t->IsLeaf()) {
      if (!s.selection_set.empty())
        Report(fmt::format("Field \"{}\" must not have a selection since type \"{}\" has no subfields.", s.name,
                           def->type->ToString()),
               {s.loc});
    } else {
      if (s.selection_set.empty()) {
        Report(fmt::format("Field \"{}\" of type \"{}\" must have a selection of subfields. Did you mean \"{} {{ ... }}\"?",
                           s.name, def->type->ToString(), s.name),
               {s.loc});
      } else {
        VisitSelectionSet(t, s.selection_set);
      }
    }
  }

  template <typename UnknownMsg, typename RequiredMsg>
  void CheckArguments(const std::vector<Argument>& given, const std::vector<InputValueDef>& defs, Location loc,
                      UnknownMsg unknown, RequiredMsg required) {
    std::set<std::string> seen;
    for (const auto& a : given) {
      if (!seen.insert(a.name).second)
        Report(fmt::format("There can be only one argument named \"{}\".", a.name), {a.loc});
      const InputValueDef* d = nullptr;
      for (const auto& def : defs)
        if (def.name == a.name) d = &def;
      if (!d) {
        Report(unknown(a.name), {a.loc});
        continue;
      }
      CheckValue(a.value, *d->type, d->default_value.has_value());
    }
    for (const auto& d : defs) {
      if (!d.type->IsNonNull() || d.default_value) continue;
      bool found = false;
      for (const auto& a : given) found |= a.name == d.name;
      if (!found) Report(required(d), {loc});
    }
  }

  void CheckDirectives(const std::vector<Directive>& dirs, std::string_view location) {
    std::set<std::string> seen;
    for (const auto& d : dirs) {
      const DirectiveDef* def = schema_.Directive(d.name);
      if (!def) {
        Report(fmt::format("Unknown directive \"@{}\".", d.name), {d.loc});
        continue;
      }
      if (!def->AllowedAt(location))
        Report(fmt::format("Directive \"@{}\" may not be used on {}.", d.name, location), {d.loc});
      if (!def->repeatable && !seen.insert(d.name).second)
        Report(fmt::format("The directive \"@{}\" can only be used once at this location.", d.name), {d.loc});
      CheckArguments(d.args, def->args, d.loc,
                     [&](const std::string& a) { return fmt::format("Unknown argument \"{}\" on directive \"@{}\".", a, d.name); },
                     [&](const InputValueDef& a) {
                       return fmt::format("Directive \"@{}\" argument \"{}\" of type \"{}\" is required, but it was not provided.",
                                          d.name, a.name, a.type->ToString());
                     });
    }
  }

  // Values of correct type; records variable usages with their expected types.
  void CheckValue(const Value& v, const TypeRef& type, bool has_default) {
    if (v.kind == Value::Kind::Variable) {
      auto t = std::make_shared<TypeRef>(type);
      current_usages_->push_back({v.text, t, has_default, v.loc});
      return;
    }
    if (type.IsNonNull()) {
      if (v.IsNull()) {
        Report(fmt::format("Expected value of type \"{}\", found null.", type.ToString()), {v.loc});
        return;
      }
      CheckValue(v, *type.of, false);
      return;
    }
    if (v.IsNull()) return;
    if (type.IsList()) {
      if (v.kind == Value::Kind::List) {
        for (const auto& e : v.list) CheckValue(e, *type.of, false);
      } else {
        CheckValue(v, *type.of, false);
      }
      return;
    }
    const TypeDef* t = schema_.Type(type.name);
    if (!t) return;
    auto bad = [&](std::string detail = {}) {
      Report(fmt::format("Expected value of type \"{}\", found {}.{}", type.ToString(), PrintValue(v), detail), {v.loc});
    };
    switch (t->kind) {
      case TypeKind::InputObject: {
        if (v.kind != Value::Kind::Object) return bad();
        std::set<std::string> seen;
        for (const auto& [k, fv] : v.fields) {
          if (!seen.insert(k).second) {
            Report(fmt::format("There can be only one input field named \"{}\".", k), {fv.loc});
            continue;
          }
          const InputValueDef* fd = t->InputField(k);
          if (!fd) {
            Report(fmt::format("Field \"{}\" is not defined by type \"{}\".", k, t->name), {fv.loc});
            continue;
          }
          CheckValue(fv, *fd->type, fd->default_value.has_value());
        }
        for (const auto& fd : t->input_fields)
          if (fd.type->IsNonNull() && !fd.default_value && !seen.count(fd.name))
            Report(fmt::format("Field \"{}.{}\" of required type \"{}\" was not provided.", t->name, fd.name,
                               fd.type->ToString()),
                   {v.loc});
        return;
      }
      case TypeKind::Enum:
        if (v.kind != Value::Kind::Enum) {
          Report(fmt::format("Enum \"{}\" cannot represent non-enum value: {}.", t->name, PrintValue(v)), {v.loc});
        } else if (!t->HasEnumValue(v.text)) {
          Report(fmt::format("Value \"{}\" does not exist in \"{}\" enum.", v.text, t->name), {v.loc});
        }
        return;
      case TypeKind::Scalar:
        if (t->name == "Int") {
          if (v.kind != Value::Kind::Int) {
            Report(fmt::format("Int cannot represent non-integer value: {}", PrintValue(v)), {v.loc});
          } else if (!FitsInt64(v.text)) {
            Report(fmt::format("Int cannot represent non 64-bit signed integer value: {}", v.text), {v.loc});
          }
        } else if (t->name == "Float") {
          if (v.kind != Value::Kind::Int && v.kind != Value::Kind::Float)
            Report(fmt::format("Float cannot represent non numeric value: {}", PrintValue(v)), {v.loc});
        } else if (t->name == "String") {
          if (v.kind != Value::Kind::String)
            Report(fmt::format("String cannot represent a non string value: {}", PrintValue(v)), {v.loc});
        } else if (t->name == "Boolean") {
          if (v.kind != Value::Kind::Boolean)
            Report(fmt::format("Boolean cannot represent a non boolean value: {}", PrintValue(v)), {v.loc});
        } else if (t->name == "ID") {
          if (v.kind != Value::Kind::String && v.kind != Value::Kind::Int)
            Report(fmt::format("ID cannot represent a non-string and non-integer value: {}", PrintValue(v)), {v.loc});
        } else {
          // Custom scalars take any literal; variables inside them still count as used.
          RecordNestedVariables(v);
        }
        return;
      default: return;
    }
  }

  void RecordNestedVariables(const Value& v) {
    if (v.kind == Value::Kind::Variable) current_usages_->push_back({v.text, nullptr, false, v.loc});
    for (const auto& e : v.list) RecordNestedVariables(e);
    for (const auto& [k, f] : v.fields) RecordNestedVariables(f);
  }

  int SelectionDepth(const SelectionSet& set) {
    int deepest = 0;
    for (const auto& s : set.selections) {
      int d = 0;
      if (s.kind == Selection::Kind::Field) {
        d = s.selection_set.empty() ? 0 : SelectionDepth(s.selection_set);
      } else if (s.kind == Selection::Kind::InlineFragment) {
        d = SelectionDepth(s.selection_set) - 1;
      } else {
        auto it = fragment_depth_.find(s.name);
        if (it != fragment_depth_.end()) {
          d = it->second;
        } else if (const FragmentDefinition* f = doc_.Fragment(s.name)) {
          fragment_depth_[s.name] = 0;  // a cycle counts as nothing; the cycle rule reports it
          d = SelectionDepth(f->selection_set) - 1;
          fragment_depth_[s.name] = d;
        }
      }
      deepest = std::max(deepest, d);
    }
    return deepest + 1;
  }

  struct Collected {
    const TypeDef* parent;
    const Selection* field;
  };

  // The fields of a selection set grouped by response key, in the order keys first
  // appear. Keys and fragment names point into the document. Small sets are scanned; an
  // index is built only for large ones.
  static constexpr size_t kScanLimit = 16;
  struct OverlapGroups {
    std::vector<std::pair<std::string_view, std::vector<Collected>>> groups;
    std::unordered_map<std::string_view, size_t> index;
    SpreadFragments spread;

    std::vector<Collected>& Group(std::string_view key) {
      if (groups.size() <= kScanLimit) {
        for (auto& g : groups)
          if (g.first == key) return g.second;
      } else {
        if (index.empty())
          for (size_t i = 0; i < groups.size(); ++i) index.emplace(groups[i].first, i);
        if (auto it = index.find(key); it != index.end()) return groups[it->second].second;
      }
      if (!index.empty()) index.emplace(key, groups.size());
      return groups.emplace_back(key, std::vector<Collected>{}).second;
    }
    bool Visit(std::string_view name) { return spread.Visit(name); }
  };

  // Counts one step of the rules that share the budget; false (with the refusal reported
  // once) past it, after which those rules do nothing more.
  bool Step(Location loc) {
    if (++steps_ <= limits_.max_steps) return true;
    if (!too_complex_) {
      too_complex_ = true;
      Report("The operation is too complex to validate.", {loc});
    }
    return false;
  }

  void CollectForOverlap(const TypeDef* parent, const SelectionSet& set, OverlapGroups& out) {
    for (const auto& s : set.selections) {
      if (!Step(s.loc)) return;
      if (s.kind == Selection::Kind::Field) {
        out.Group(s.ResponseKey()).push_back({parent, &s});
      } else if (s.kind == Selection::Kind::InlineFragment) {
        const TypeDef* t = s.type_condition.empty() ? parent : schema_.Type(s.type_condition);
        if (t) CollectForOverlap(t, s.selection_set, out);
      } else if (const FragmentDefinition* f = doc_.Fragment(s.name); f && out.Visit(s.name)) {
        const TypeDef* t = schema_.Type(f->type_condition);
        if (t) CollectForOverlap(t, f->selection_set, out);
      }
    }
  }

  // Fields that share a response key must be the same field with the same arguments and
  // compatible types, and their sub-selections must merge in turn. Every type of these
  // schemas is an object type, so all fields of one group share their parent type and
  // comparing each with the first is exact.
  void CheckOverlap(const TypeDef* parent, std::vector<const SelectionSet*> sets) {
    if (too_complex_) return;
    std::sort(sets.begin(), sets.end());
    sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
    // The parent type and the sets, once each.
    std::vector<const void*> key;
    key.reserve(1 + sets.size());
    key.push_back(parent);
    key.insert(key.end(), sets.begin(), sets.end());
    if (!overlap_seen_.insert(std::move(key)).second) return;
    OverlapGroups collected;
    for (const auto* s : sets) CollectForOverlap(parent, *s, collected);
    if (too_complex_) return;
    auto& groups = collected.groups;
    for (const auto& [response_key, fields] : groups) {
      const Collected& first = fields[0];
      const FieldDef* first_def = LookupField(schema_, *first.parent, first.field->name);
      bool consistent = true;
      std::string first_args;
      bool first_args_done = false;
      for (size_t i = 1; i < fields.size(); ++i) {
        if (!Step(first.field->loc)) return;
        const Collected& other = fields[i];
        bool exclusive = first.parent != other.parent && first.parent->kind == TypeKind::Object &&
                         other.parent->kind == TypeKind::Object;
        std::string reason;
        if (!exclusive) {
          if (first.field->name != other.field->name) {
            reason = fmt::format("\"{}\" and \"{}\" are different fields", first.field->name, other.field->name);
          } else {
            if (!first_args_done) {
              first_args = ArgsKey(first.field->args);
              first_args_done = true;
            }
            if (first_args != ArgsKey(other.field->args)) reason = "they have differing arguments";
          }
        }
        const FieldDef* other_def = LookupField(schema_, *other.parent, other.field->name);
        if (reason.empty() && first_def && other_def && TypesConflict(schema_, *first_def->type, *other_def->type))
          reason = fmt::format("they return conflicting types \"{}\" and \"{}\"", first_def->type->ToString(),
                               other_def->type->ToString());
        if (!reason.empty()) {
          consistent = false;
          Report(fmt::format("Fields \"{}\" conflict because {}. Use different aliases on the fields to fetch both if "
                             "this was intentional.",
                             response_key, reason),
                 {first.field->loc, other.field->loc});
        }
      }
      if (!consistent || !first_def) continue;
      const TypeDef* t = schema_.Named(*first_def->type);
      if (!t || !t->IsComposite()) continue;
      std::vector<const SelectionSet*> subs;
      for (const auto& f : fields)
        if (!f.field->selection_set.empty()) subs.push_back(&f.field->selection_set);
      if (!subs.empty()) CheckOverlap(t, std::move(subs));
    }
  }

  const Schema& schema_;
  const Document& doc_;
  const ValidationLimits& limits_;
  std::vector<ValidationError> errors_;
  std::set<std::string> fragment_seen_;
  std::map<std::string, std::vector<VarUsage>> fragment_usages_;
  std::map<std::string, std::vector<std::string>> fragment_spreads_;
  std::vector<VarUsage>* current_usages_ = nullptr;
  std::vector<std::string>* current_spreads_ = nullptr;
  std::set<std::string> used_fragments_;
  std::unordered_map<std::string, int> fragment_depth_;
  std::set<std::vector<const void*>> overlap_seen_;
  int64_t steps_ = 0;
  bool too_complex_ = false;
};

}  // namespace

const FieldDef* LookupField(const Schema& schema, const TypeDef& parent, std::string_view name) {
  if (name.starts_with("__")) {
    if (name == "__typename") return &Meta().typename_field;
    if (&parent == schema.QueryType()) {
      if (name == "__schema") return &Meta().schema_field;
      if (name == "__type") return &Meta().type_field;
    }
  }
  return parent.Field(name);
}

std::vector<ValidationError> Validate(const Schema& schema, const Document& doc, const ValidationLimits& limits) {
  Validator v(schema, doc, limits);
  auto errors = v.Run();
  if (doc.operations.empty() && doc.fragments.empty()) errors.push_back({"The document holds no operation.", {}});
  return errors;
}

}  // namespace nta::graphql
