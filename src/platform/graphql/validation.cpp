#include "platform/graphql/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/context/context.h"
#include "platform/graphql/parser.h"
#include "platform/graphql/schema.h"
#include "platform/stack/stack.h"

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

std::string Quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

bool FitsInt64(const std::string& text) {
  int64_t v;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size();
}

// Literals of a document print alike exactly when they are alike: compared without printing.
bool SameLiteral(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null: return true;
    case Value::Kind::Boolean: return a.boolean == b.boolean;
    case Value::Kind::List:
      if (a.list.size() != b.list.size()) return false;
      for (size_t i = 0; i < a.list.size(); ++i)
        if (!SameLiteral(a.list[i], b.list[i])) return false;
      return true;
    case Value::Kind::Object:
      if (a.fields.size() != b.fields.size()) return false;
      for (size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].first != b.fields[i].first || !SameLiteral(a.fields[i].second, b.fields[i].second)) return false;
      return true;
    default: return a.text == b.text;
  }
}

// Values compare for the overlap rule by their printed form, in any order of the arguments.
std::string ArgsKey(std::span<const Argument> args) {
  std::vector<std::string> parts;
  for (const auto& a : args) parts.push_back(std::string(a.name) + ":" + PrintValue(a.value));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += p + ",";
  return out;
}

// The same arguments in any order. The usual few are matched pair by pair, without a
// printed key.
bool SameArguments(std::span<const Argument> a, std::span<const Argument> b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 64) return ArgsKey(a) == ArgsKey(b);
  uint64_t taken = 0;
  for (const auto& x : a) {
    bool found = false;
    for (size_t j = 0; j < b.size() && !found; ++j)
      if (!(taken >> j & 1) && x.name == b[j].name && SameLiteral(x.value, b[j].value)) {
        taken |= uint64_t(1) << j;
        found = true;
      }
    if (!found) return false;
  }
  return true;
}

// Whether items[i]'s name appeared before it. A few are scanned; a set is built only for
// long lists (`seen` keeps it between calls over the same list).
template <typename Items, typename NameOf>
bool SeenBefore(const Items& items, size_t i, NameOf name_of, std::unordered_set<std::string_view>& seen) {
  constexpr size_t kScan = 32;
  std::string_view name = name_of(items[i]);
  if (items.size() <= kScan) {
    for (size_t j = 0; j < i; ++j)
      if (name_of(items[j]) == name) return true;
    return false;
  }
  if (i == 0) seen.clear();
  return !seen.insert(name).second;
}

// The indexes of items whose name an earlier item has, in order; one sort, no set.
template <typename Items, typename NameOf>
std::vector<char> LaterDuplicates(const Items& items, NameOf name_of) {
  std::vector<char> dup(items.size(), 0);
  if (items.size() < 2) return dup;
  std::vector<std::pair<std::string_view, size_t>> order;
  order.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) order.emplace_back(name_of(items[i]), i);
  std::sort(order.begin(), order.end());
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i].first == order[i - 1].first) dup[order[i].second] = 1;
  return dup;
}

bool TypesConflict(const Schema& schema, const TypeRef& a, const TypeRef& b) {
  if (a.IsList() || b.IsList()) return !(a.IsList() && b.IsList()) || TypesConflict(schema, *a.of, *b.of);
  if (a.IsNonNull() || b.IsNonNull()) return !(a.IsNonNull() && b.IsNonNull()) || TypesConflict(schema, *a.of, *b.of);
  const TypeDef* ta = schema.Type(a.name);
  const TypeDef* tb = schema.Type(b.name);
  if ((ta && ta->IsLeaf()) || (tb && tb->IsLeaf())) return ta != tb;
  return false;
}

// A variable's use. The name points into the document, the type into the schema.
struct VarUsage {
  std::string_view name;
  const TypeRef* type;  // expected type at the place of use; null inside a custom scalar
  bool has_default;     // the place (argument or input field) has a default value
  Location loc;
};

// What the rules keep per fragment (per first definition of a name): ranges of the flat
// lists of variable usages and spreads, and the marks of the walks over fragments.
struct FragmentState {
  size_t usages_begin = 0, usages_end = 0;
  size_t spreads_begin = 0, spreads_end = 0;
  int depth = 0;
  char depth_state = 0;  // 1 being measured, 2 measured
  int levels = 0;         // nesting of its selections, spreads expanded (Levels)
  char levels_state = 0;  // 1 being measured, 2 measured
  char dfs_state = 0;    // 1 on the walk's stack, 2 done
  bool cycle_reported = false;
  bool used = false;
  bool reached = false;
  uint64_t overlap_visit = 0;  // the overlap collection that last spread it
};

class Validator {
 public:
  Validator(const Schema& s, const Document& d, const ValidationLimits& l) : schema_(s), doc_(d), limits_(l) {}

  void StopWhen(const Context* stop) { stop_ = stop; }
  // Whether the caller went away: looked at every kStopEvery calls; once it has, the rules
  // that ask do nothing more (the error is reported once).
  bool Stopped() {
    if (!stop_ || stopped_) return stopped_;
    if (++polls_ % kStopEvery != 0 || !stop_->Done()) return false;
    stopped_ = true;
    Report(std::string(kStoppedMessage), {});
    return true;
  }
  static constexpr unsigned kStopEvery = 4096;

  std::vector<ValidationError> Run() {
    frags_.resize(doc_.fragments.size());
    single_checked_.assign(doc_.selection_sets, nullptr);
    DocumentRules();
    // Before any walk through spreads: a chain of them nested deeper than a document may
    // nest is refused, used or not (a spread's set sits one level below at least one).
    for (const auto& f : doc_.fragments)
      if (doc_.Fragment(f.name) == &f && (FragmentLevels(f, 2), too_deep_)) break;
    for (const auto& f : doc_.fragments) {
      if (doc_.Fragment(f.name) != &f) continue;  // duplicates were reported
      const TypeDef* t = schema_.Type(f.type_condition);
      FragmentState& st = frags_[&f - doc_.fragments.data()];
      st.usages_begin = usages_.size();
      st.spreads_begin = spreads_.size();
      CheckDirectives(f.directives, "FRAGMENT_DEFINITION");
      if (t && t->IsComposite()) VisitSelectionSet(t, f.selection_set);
      st.usages_end = usages_.size();
      st.spreads_end = spreads_.size();
      if (t && t->IsComposite()) CheckOverlapOf(t, f.selection_set);
    }
    for (const auto& op : doc_.operations) OperationRules(op);
    UnusedAndCycles();
    return std::move(errors_);
  }

 private:
  void Report(std::string message, std::vector<Location> locs) { errors_.push_back({std::move(message), std::move(locs)}); }

  void DocumentRules() {
    size_t anonymous = 0;
    // Anonymous operations share the empty name but are no duplicates of each other.
    std::vector<char> op_dup = LaterDuplicates(doc_.operations, [](const OperationDefinition& o) { return std::string_view(o.name); });
    for (size_t i = 0; i < doc_.operations.size(); ++i) {
      const auto& op = doc_.operations[i];
      if (op.name.empty()) {
        ++anonymous;
      } else if (op_dup[i]) {
        Report(fmt::format("There can be only one operation named \"{}\".", op.name), {op.loc});
      }
    }
    if (anonymous > 0 && doc_.operations.size() > 1)
      for (const auto& op : doc_.operations)
        if (op.name.empty()) Report("This anonymous operation must be the only defined operation.", {op.loc});
    for (const auto& f : doc_.fragments) {
      if (doc_.Fragment(f.name) != &f)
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
        std::set<std::string_view> keys;
        std::set<std::string_view> visited;
        CountRootKeys(op.selection_set, keys, visited);
        if (keys.size() > 1)
          Report(op.name.empty() ? "Anonymous Subscription must select only one top level field."
                                 : fmt::format("Subscription \"{}\" must select only one top level field.", op.name),
                 {op.loc});
        (void)sub;
      }
    }
  }

  void CountRootKeys(const SelectionSet& set, std::set<std::string_view>& keys, std::set<std::string_view>& visited) {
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

  // The state of the fragment a spread names (its first definition); null for none.
  FragmentState* StateOf(std::string_view name) {
    const FragmentDefinition* f = doc_.Fragment(name);
    return f ? &frags_[f - doc_.fragments.data()] : nullptr;
  }

  void OperationRules(const OperationDefinition& op) {
    const size_t usages_begin = usages_.size(), spreads_begin = spreads_.size();
    std::string_view location = op.kind == "mutation" ? "MUTATION" : op.kind == "subscription" ? "SUBSCRIPTION" : "QUERY";
    CheckDirectives(op.directives, location);
    // The first definition of each name, sorted by name for the look-ups below.
    std::vector<std::pair<std::string_view, const VariableDefinition*>> defined;
    defined.reserve(op.variables.size());
    for (const auto& v : op.variables) defined.emplace_back(v.name, &v);
    std::stable_sort(defined.begin(), defined.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto find_defined = [&](std::string_view name) -> const VariableDefinition* {
      auto it = std::lower_bound(defined.begin(), defined.end(), name,
                                 [](const auto& e, std::string_view n) { return e.first < n; });
      return it != defined.end() && it->first == name ? it->second : nullptr;
    };
    for (const auto& v : op.variables) {
      if (find_defined(v.name) != &v)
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
      CheckOverlapOf(root, op.selection_set);
      const Depths measured = OperationDepth(op.selection_set, 1);
      int depth = too_deep_ ? 0 : measured.depth;
      if (depth > limits_.max_selection_depth)
        Report(fmt::format("The operation exceeds the maximum selection depth of {}.", limits_.max_selection_depth),
               {op.loc});
    }
    const size_t usages_end = usages_.size(), spreads_end = spreads_.size();
    // Every fragment the operation reaches, in the order of their names.
    for (FragmentState& st : frags_) st.reached = false;
    std::vector<const FragmentDefinition*> reached;
    std::vector<std::string_view> todo(spreads_.begin() + spreads_begin, spreads_.begin() + spreads_end);
    while (!todo.empty()) {
      if (!Step(op.loc)) return;
      std::string_view name = todo.back();
      todo.pop_back();
      const FragmentDefinition* f = doc_.Fragment(name);
      if (!f) continue;
      FragmentState& st = frags_[f - doc_.fragments.data()];
      if (st.reached) continue;
      st.reached = true;
      reached.push_back(f);
      for (size_t i = st.spreads_begin; i < st.spreads_end; ++i) todo.push_back(spreads_[i]);
    }
    std::sort(reached.begin(), reached.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    std::vector<const VarUsage*> all;
    for (size_t i = usages_begin; i < usages_end; ++i) all.push_back(&usages_[i]);
    for (const FragmentDefinition* f : reached) {
      if (!Step(op.loc)) return;
      const FragmentState& st = frags_[f - doc_.fragments.data()];
      for (size_t i = st.usages_begin; i < st.usages_end; ++i) {
        if (!Step(usages_[i].loc)) return;
        all.push_back(&usages_[i]);
      }
    }
    std::vector<char> used(op.variables.size(), 0);  // by first definition
    std::vector<std::string_view> reported_undefined;
    for (const VarUsage* u : all) {
      const VariableDefinition* defp = find_defined(u->name);
      if (!defp) {
        if (std::find(reported_undefined.begin(), reported_undefined.end(), u->name) == reported_undefined.end()) {
          reported_undefined.push_back(u->name);
          Report(op.name.empty() ? fmt::format("Variable \"${}\" is not defined.", u->name)
                                 : fmt::format("Variable \"${}\" is not defined by operation \"{}\".", u->name, op.name),
                 {u->loc, op.loc});
        }
        continue;
      }
      used[defp - op.variables.data()] = 1;
      const VariableDefinition& def = *defp;
      if (!schema_.Type(def.type->NamedType()) || !u->type) continue;
      const TypeRef& var_type = *def.type;
      if (u->type->IsNonNull() && !var_type.IsNonNull()) {
        bool defaulted = (def.has_default && !def.default_value.IsNull()) || u->has_default;
        if (!defaulted) {
          ReportPosition(def, *u);
          continue;
        }
        if (!SubType(var_type, *u->type->of)) ReportPosition(def, *u);
        continue;
      }
      if (!SubType(var_type, *u->type)) ReportPosition(def, *u);
    }
    for (const auto& v : op.variables)
      if (!used[find_defined(v.name) - op.variables.data()])
        Report(op.name.empty() ? fmt::format("Variable \"${}\" is never used.", v.name)
                               : fmt::format("Variable \"${}\" is never used in operation \"{}\".", v.name, op.name),
               {v.loc});
    for (const FragmentDefinition* f : reached) frags_[f - doc_.fragments.data()].used = true;
    usages_.resize(usages_begin);
    spreads_.resize(spreads_begin);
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
      if (!too_complex_ && !frags_[doc_.Fragment(f.name) - doc_.fragments.data()].used)
        Report(fmt::format("Fragment \"{}\" is never used.", f.name), {f.loc});
    // Cycles among fragment spreads.
    std::vector<size_t> stack;
    for (const auto& f : doc_.fragments) {
      size_t i = doc_.Fragment(f.name) - doc_.fragments.data();
      if (frags_[i].dfs_state == 0) CycleWalk(i, stack);
    }
  }

  // A loop rather than a recursion: a chain of spreads may be as long as the document.
  void CycleWalk(size_t start, std::vector<size_t>& stack) {
    std::vector<size_t> next_spread;  // for each fragment on the stack, its next spread to follow
    auto enter = [&](size_t i) {
      frags_[i].dfs_state = 1;
      stack.push_back(i);
      next_spread.push_back(frags_[i].spreads_begin);
    };
    enter(start);
    while (!stack.empty()) {
      size_t i = stack.back();
      if (next_spread.back() == frags_[i].spreads_end) {
        stack.pop_back();
        next_spread.pop_back();
        frags_[i].dfs_state = 2;
        continue;
      }
      const FragmentDefinition* f = doc_.Fragment(spreads_[next_spread.back()++]);
      if (!f) continue;
      size_t next = f - doc_.fragments.data();
      if (frags_[next].dfs_state == 1) {
        if (!frags_[next].cycle_reported) {
          frags_[next].cycle_reported = true;
          auto it = std::find(stack.begin(), stack.end(), next);
          std::string msg = fmt::format("Cannot spread fragment \"{}\" within itself", f->name);
          if (it + 1 != stack.end()) {
            msg += " via ";
            for (auto v = it + 1; v != stack.end(); ++v)
              msg += (v != it + 1 ? ", " : "") + Quoted(doc_.fragments[*v].name);
          }
          Report(msg + ".", {f->loc});
        }
      } else if (frags_[next].dfs_state == 0) {
        enter(next);
      }
    }
  }

  void VisitSelectionSet(const TypeDef* parent, const SelectionSet& set) {
    if (Stopped()) return;
    if (!Deeper(set.selections.empty() ? Location{} : set.selections[0].loc)) return;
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
          spreads_.push_back(s.name);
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
                   [&](std::string_view a) { return fmt::format("Unknown argument \"{}\" on field \"{}.{}\".", a, parent->name, s.name); },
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
  void CheckArguments(std::span<const Argument> given, const std::vector<InputValueDef>& defs, Location loc,
                      UnknownMsg unknown, RequiredMsg required) {
    std::unordered_set<std::string_view> seen;  // only for long lists
    for (size_t i = 0; i < given.size(); ++i) {
      const Argument& a = given[i];
      if (SeenBefore(given, i, [](const Argument& x) { return std::string_view(x.name); }, seen))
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

  void CheckDirectives(std::span<const Directive> dirs, std::string_view location) {
    std::unordered_set<std::string_view> seen;  // only for long lists
    for (size_t i = 0; i < dirs.size(); ++i) {
      const Directive& d = dirs[i];
      const DirectiveDef* def = schema_.Directive(d.name);
      if (!def) {
        Report(fmt::format("Unknown directive \"@{}\".", d.name), {d.loc});
        continue;
      }
      if (!def->AllowedAt(location))
        Report(fmt::format("Directive \"@{}\" may not be used on {}.", d.name, location), {d.loc});
      // Directives of one name share their definition, so an earlier one is known and not repeatable either.
      if (!def->repeatable && SeenBefore(dirs, i, [](const Directive& x) { return std::string_view(x.name); }, seen))
        Report(fmt::format("The directive \"@{}\" can only be used once at this location.", d.name), {d.loc});
      CheckArguments(d.args, def->args, d.loc,
                     [&](std::string_view a) { return fmt::format("Unknown argument \"{}\" on directive \"@{}\".", a, d.name); },
                     [&](const InputValueDef& a) {
                       return fmt::format("Directive \"@{}\" argument \"{}\" of type \"{}\" is required, but it was not provided.",
                                          d.name, a.name, a.type->ToString());
                     });
    }
  }

  // Values of correct type; records variable usages with their expected types.
  void CheckValue(const Value& v, const TypeRef& type, bool has_default) {
    if (!Deeper(v.loc)) return;
    if (v.kind == Value::Kind::Variable) {
      usages_.push_back({v.text, &type, has_default, v.loc});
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
        auto name_of = [](const std::pair<std::string, Value>& f) { return std::string_view(f.first); };
        std::unordered_set<std::string_view> seen;  // only for long lists
        for (size_t i = 0; i < v.fields.size(); ++i) {
          const auto& [k, fv] = v.fields[i];
          if (SeenBefore(v.fields, i, name_of, seen)) {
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
        auto given = [&](std::string_view name) {
          for (const auto& f : v.fields)
            if (f.first == name) return true;
          return false;
        };
        for (const auto& fd : t->input_fields)
          if (fd.type->IsNonNull() && !fd.default_value && !given(fd.name))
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
        if (t->name == std::string_view("Int")) {
          if (v.kind != Value::Kind::Int) {
            Report(fmt::format("Int cannot represent non-integer value: {}", PrintValue(v)), {v.loc});
          } else if (!FitsInt64(v.text)) {
            Report(fmt::format("Int cannot represent non 64-bit signed integer value: {}", v.text), {v.loc});
          }
        } else if (t->name == std::string_view("Float")) {
          if (v.kind != Value::Kind::Int && v.kind != Value::Kind::Float)
            Report(fmt::format("Float cannot represent non numeric value: {}", PrintValue(v)), {v.loc});
        } else if (t->name == std::string_view("String")) {
          if (v.kind != Value::Kind::String)
            Report(fmt::format("String cannot represent a non string value: {}", PrintValue(v)), {v.loc});
        } else if (t->name == std::string_view("Boolean")) {
          if (v.kind != Value::Kind::Boolean)
            Report(fmt::format("Boolean cannot represent a non boolean value: {}", PrintValue(v)), {v.loc});
        } else if (t->name == std::string_view("ID")) {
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
    if (!Deeper(v.loc)) return;
    if (v.kind == Value::Kind::Variable) usages_.push_back({v.text, nullptr, false, v.loc});
    for (const auto& e : v.list) RecordNestedVariables(e);
    for (const auto& [k, f] : v.fields) RecordNestedVariables(f);
  }

  // The nesting of a set as the document would nest it with every spread written out, a
  // spread counting one level, the set itself sitting at `level`: deeper than a document
  // may nest is refused, as the parser refuses it. Each fragment is measured once; the
  // answer means nothing once too_deep_ is set.
  int Levels(const SelectionSet& set, int level) {
    int deepest = 0;
    for (const auto& s : set.selections) {
      int d = 0;
      if (s.kind != Selection::Kind::FragmentSpread) {
        if (s.selection_set.empty()) continue;
        if (level + 1 > kMaxParseDepth || !Deeper(s.loc)) return TooDeep(s.loc);
        d = Levels(s.selection_set, level + 1);
      } else if (const FragmentDefinition* f = doc_.Fragment(s.name)) {
        d = FragmentLevels(*f, level + 1);
      }
      if (too_deep_) return 0;
      if (level + d > kMaxParseDepth) return TooDeep(s.loc);
      deepest = std::max(deepest, d);
    }
    return deepest + 1;
  }

  // The levels of a fragment's own selections, its set placed at `level`; a fragment on
  // a cycle counts nothing more (the cycle rule reports it).
  int FragmentLevels(const FragmentDefinition& f, int level) {
    FragmentState& st = frags_[&f - doc_.fragments.data()];
    if (st.levels_state == 0) {
      if (level > kMaxParseDepth || !Deeper(f.loc)) return TooDeep(f.loc);
      st.levels_state = 1;
      st.levels = Levels(f.selection_set, level);
      if (too_deep_) return 0;
      st.levels_state = 2;
    }
    return st.levels;
  }

  int TooDeep(Location loc) {
    if (!too_deep_) Report("Document is nested too deeply.", {loc});
    too_deep_ = true;
    return 0;
  }

  // False once the stack left is past its margin (with the refusal reported once): the
  // rules' recursions then go no deeper.
  bool Deeper(Location loc) {
    if (!stack::Exhausted()) return true;
    TooDeep(loc);
    return false;
  }

  // Levels and SelectionDepth of the operation's own sets in one walk (the fragments'
  // levels were measured before it, their depths are measured once each on the way); the
  // depth means nothing once too_deep_ is set.
  struct Depths {
    int levels = 0;
    int depth = 0;
  };
  Depths OperationDepth(const SelectionSet& set, int level) {
    Depths deepest;
    for (const auto& s : set.selections) {
      Depths d;
      if (s.kind != Selection::Kind::FragmentSpread) {
        if (s.selection_set.empty()) continue;
        if (level + 1 > kMaxParseDepth || !Deeper(s.loc)) return {TooDeep(s.loc), 0};
        d = OperationDepth(s.selection_set, level + 1);
        if (s.kind == Selection::Kind::InlineFragment) --d.depth;
      } else if (const FragmentDefinition* f = doc_.Fragment(s.name)) {
        d.levels = FragmentLevels(*f, level + 1);
        if (!too_deep_) d.depth = FragmentDepth(*f);
      }
      if (too_deep_) return {};
      if (level + d.levels > kMaxParseDepth) return {TooDeep(s.loc), 0};
      deepest.levels = std::max(deepest.levels, d.levels);
      deepest.depth = std::max(deepest.depth, d.depth);
    }
    return {deepest.levels + 1, deepest.depth + 1};
  }

  // The selection depth a spread of `f` adds (its set's, less the level a spread does not
  // count), measured once; a cycle counts as nothing, the cycle rule reports it.
  int FragmentDepth(const FragmentDefinition& f) {
    FragmentState& st = frags_[&f - doc_.fragments.data()];
    if (st.depth_state) return st.depth;
    st.depth_state = 1;
    st.depth = 0;
    const int d = SelectionDepth(f.selection_set) - 1;
    FragmentState& done = frags_[&f - doc_.fragments.data()];
    done.depth = d;
    done.depth_state = 2;
    return d;
  }

  int SelectionDepth(const SelectionSet& set) {
    int deepest = 0;
    if (!Deeper(set.selections.empty() ? Location{} : set.selections[0].loc)) return 0;
    for (const auto& s : set.selections) {
      int d = 0;
      if (s.kind == Selection::Kind::Field) {
        d = s.selection_set.empty() ? 0 : SelectionDepth(s.selection_set);
      } else if (s.kind == Selection::Kind::InlineFragment) {
        d = SelectionDepth(s.selection_set) - 1;
      } else if (const FragmentDefinition* f = doc_.Fragment(s.name)) {
        d = FragmentDepth(*f);
      }
      deepest = std::max(deepest, d);
    }
    return deepest + 1;
  }

  // A field met by the overlap rule's collection; group numbers its response key in the
  // order keys first appear.
  struct Collected {
    std::string_view key;
    const TypeDef* parent;
    const Selection* field;
    size_t group;
  };
  static constexpr size_t kScanLimit = 16;

  // Counts one step of the rules that share the budget; false (with the refusal reported
  // once) past it, after which those rules do nothing more.
  bool Step(Location loc) {
    if (Stopped()) return false;
    if (++steps_ <= limits_.max_steps) return true;
    if (!too_complex_) {
      too_complex_ = true;
      Report("The operation is too complex to validate.", {loc});
    }
    return false;
  }

  // Appends the fields of a set to collected_, each fragment spread once per collection.
  void CollectForOverlap(const TypeDef* parent, const SelectionSet& set, uint64_t visit) {
    if (!Deeper(set.selections.empty() ? Location{} : set.selections[0].loc)) return;
    for (const auto& s : set.selections) {
      if (!Step(s.loc)) return;
      if (s.kind == Selection::Kind::Field) {
        collected_.push_back({s.ResponseKey(), parent, &s, 0});
      } else if (s.kind == Selection::Kind::InlineFragment) {
        const TypeDef* t = s.type_condition.empty() ? parent : schema_.Type(s.type_condition);
        if (t) CollectForOverlap(t, s.selection_set, visit);
      } else if (FragmentState* st = StateOf(s.name); st && st->overlap_visit != visit) {
        st->overlap_visit = visit;
        const FragmentDefinition* f = doc_.Fragment(s.name);
        const TypeDef* t = schema_.Type(f->type_condition);
        if (t) CollectForOverlap(t, f->selection_set, visit);
      }
    }
  }

  // Whether the parent type and these sets are checked for the first time. One set (the
  // usual case) is marked by its number; several are remembered as a key.
  bool FirstOverlapCheck(const TypeDef* parent, size_t begin, size_t end) {
    if (end - begin == 1) {
      uint32_t id = sets_[begin]->id;
      if (id && id <= single_checked_.size()) {
        const TypeDef*& done = single_checked_[id - 1];
        if (done == parent) return false;
        if (!done) {
          done = parent;
          return true;
        }
      }
    }
    std::vector<const void*> key;
    key.reserve(1 + end - begin);
    key.push_back(parent);
    key.insert(key.end(), sets_.begin() + begin, sets_.begin() + end);
    return overlap_seen_.insert(std::move(key)).second;
  }

  void CheckOverlapOf(const TypeDef* parent, const SelectionSet& set) {
    size_t begin = sets_.size();
    sets_.push_back(&set);
    CheckOverlap(parent, begin);
    sets_.resize(begin);
  }

  // Fields that share a response key must be the same field with the same arguments and
  // compatible types, and their sub-selections must merge in turn. Every type of these
  // schemas is an object type, so all fields of one group share their parent type and
  // comparing each with the first is exact. The sets are sets_ from sets_begin on; the
  // collected fields and their order live in the flat lists collected_ and order_, each
  // call using the part past what its callers use, so no call allocates a list of its own.
  void CheckOverlap(const TypeDef* parent, size_t sets_begin) {
    if (too_complex_ || too_deep_ || !Deeper({})) return;
    std::sort(sets_.begin() + sets_begin, sets_.end());
    sets_.erase(std::unique(sets_.begin() + sets_begin, sets_.end()), sets_.end());
    const size_t sets_end = sets_.size();
    if (!FirstOverlapCheck(parent, sets_begin, sets_end)) return;
    const uint64_t visit = ++overlap_visits_;
    const size_t base = collected_.size();
    for (size_t i = sets_begin; i < sets_end; ++i) CollectForOverlap(parent, *sets_[i], visit);
    const size_t end = collected_.size();
    const size_t order_base = order_.size();
    auto done = [&] {
      collected_.resize(base);
      order_.resize(order_base);
    };
    if (too_complex_) return done();
    // Number the keys: a few are scanned, an index is built only for many.
    leaders_.clear();
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = base; i < end; ++i) {
      std::string_view key = collected_[i].key;
      size_t g = leaders_.size();
      if (leaders_.size() <= kScanLimit) {
        for (size_t k = 0; k < leaders_.size(); ++k)
          if (collected_[leaders_[k]].key == key) {
            g = k;
            break;
          }
      } else {
        if (index.empty())
          for (size_t k = 0; k < leaders_.size(); ++k) index.emplace(collected_[leaders_[k]].key, k);
        if (auto it = index.find(key); it != index.end()) g = it->second;
      }
      if (g == leaders_.size()) {
        leaders_.push_back(i);
        if (!index.empty()) index.emplace(key, g);
      }
      collected_[i].group = g;
    }
    // The fields by key, each key's in collection order (a counting sort).
    counts_.assign(leaders_.size() + 1, 0);
    for (size_t i = base; i < end; ++i) ++counts_[collected_[i].group + 1];
    for (size_t g = 0; g + 1 < counts_.size(); ++g) counts_[g + 1] += counts_[g];
    order_.resize(order_base + (end - base));
    for (size_t i = base; i < end; ++i) order_[order_base + counts_[collected_[i].group]++] = i;
    for (size_t j = order_base; j < order_base + (end - base);) {
      const size_t group = collected_[order_[j]].group;
      size_t k = j + 1;
      while (k < order_base + (end - base) && collected_[order_[k]].group == group) ++k;
      const Collected first = collected_[order_[j]];
      const FieldDef* first_def = LookupField(schema_, *first.parent, first.field->name);
      bool consistent = true;
      for (size_t i = j + 1; i < k; ++i) {
        if (!Step(first.field->loc)) return done();
        const Collected other = collected_[order_[i]];
        bool exclusive = first.parent != other.parent && first.parent->kind == TypeKind::Object &&
                         other.parent->kind == TypeKind::Object;
        std::string reason;
        if (!exclusive) {
          if (first.field->name != other.field->name) {
            reason = fmt::format("\"{}\" and \"{}\" are different fields", first.field->name, other.field->name);
          } else if (!SameArguments(first.field->args, other.field->args)) {
            reason = "they have differing arguments";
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
                             first.key, reason),
                 {first.field->loc, other.field->loc});
        }
      }
      const size_t next = k;
      if (consistent && first_def) {
        const TypeDef* t = schema_.Named(*first_def->type);
        if (t && t->IsComposite()) {
          const size_t subs = sets_.size();
          for (size_t i = j; i < k; ++i)
            if (const Selection* f = collected_[order_[i]].field; !f->selection_set.empty())
              sets_.push_back(&f->selection_set);
          if (sets_.size() > subs) CheckOverlap(t, subs);
          sets_.resize(subs);
        }
      }
      j = next;
    }
    done();
  }

  const Schema& schema_;
  const Document& doc_;
  const ValidationLimits& limits_;
  std::vector<ValidationError> errors_;
  // The rules' state in a few flat lists that grow to the document's size once, instead
  // of a container per fragment, field or argument.
  std::vector<FragmentState> frags_;  // by index of the fragment's definition
  std::vector<VarUsage> usages_;
  std::vector<std::string_view> spreads_;
  std::vector<const SelectionSet*> sets_;
  std::vector<Collected> collected_;
  std::vector<size_t> order_, leaders_, counts_;
  std::vector<const TypeDef*> single_checked_;  // by selection set number - 1
  uint64_t overlap_visits_ = 0;
  std::set<std::vector<const void*>> overlap_seen_;
  int64_t steps_ = 0;
  const Context* stop_ = nullptr;
  unsigned polls_ = 0;
  bool stopped_ = false;
  bool too_complex_ = false;
  bool too_deep_ = false;  // refused as nested too deeply (Levels, Deeper)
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

std::vector<ValidationError> Validate(const Schema& schema, const Document& doc, const ValidationLimits& limits,
                                      const Context* stop) {
  Validator v(schema, doc, limits);
  v.StopWhen(stop);
  auto errors = v.Run();
  if (doc.operations.empty() && doc.fragments.empty()) errors.push_back({"The document holds no operation.", {}});
  return errors;
}

}  // namespace nta::graphql
