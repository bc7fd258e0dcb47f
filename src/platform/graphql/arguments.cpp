/*
 * Answers which fields a selection may name, and turns raw argument values into typed ones. The
 * selection check walks selection sets with an explicit work list. The readers pass a raw value to
 * the engine's coercions and, on failure, climb their parent links to write out the path of the
 * value.
 */
#include "platform/graphql/arguments.h"

namespace nta::graphql {

namespace {

// Whether the field's selection names a field `name`: directly below it, or at any depth
// (`deeper`). Fragments are followed through the document, each once (a fragment spread
// again selects nothing new); without a document a spread counts as naming it.
bool Selects(const FieldCall& call, std::string_view name, bool deeper) {
  std::vector<const SelectionSet*> todo{&call.node.selection_set};
  const Document* document = call.occurrences ? call.occurrences->document : nullptr;
  // Other occurrences of the same field add their own selections, so they are searched along with
  // the call's node.
  if (call.occurrences)
    for (const Selection* s : call.occurrences->more) todo.push_back(&s->selection_set);
  SpreadFragments spread;
  while (!todo.empty()) {
    const SelectionSet* set = todo.back();
    todo.pop_back();
    for (const Selection& s : set->selections) {
      switch (s.kind) {
        case Selection::Kind::FragmentSpread: {
          if (!document) return true;
          const FragmentDefinition* f = document->Fragment(s.name);
          // Visit comes second, so an undefined fragment is passed over, and a fragment that
          // spreads itself cannot keep the loop running.
          if (f && spread.Visit(s.name)) todo.push_back(&f->selection_set);
          break;
        }
        case Selection::Kind::InlineFragment: todo.push_back(&s.selection_set); break;
        case Selection::Kind::Field:
          if (s.name == name) return true;
          // Fragments stay on the same level and are followed in both modes, while a field's own
          // set is entered only for `deeper`. For a call of a in `a { b { c } }`, c is found only
          // with `deeper`.
          if (deeper && !s.selection_set.empty()) todo.push_back(&s.selection_set);
          break;
      }
    }
  }
  return false;
}

}  // namespace

bool MaySelect(const FieldCall& call, std::string_view name) { return Selects(call, name, false); }
bool MaySelectBelow(const FieldCall& call, std::string_view name) { return Selects(call, name, true); }

// Counts the readers up to the root, then fills the path from its end, since the links run from
// child to parent. With base [user], argument ids and element 2, depth is 2: slot 2 gets the index
// 2, slot 1 gets "ids", giving [user, ids, 2].
Path ValueReader::CurrentPath() const {
  size_t depth = 0;
  for (const ValueReader* r = this; r; r = r->parent_) ++depth;
  Path out;
  out.reserve((base_ ? base_->size() : 0) + depth);
  if (base_) out = *base_;
  size_t at = out.size();
  out.resize(at + depth, PathElem(int64_t{0}));
  size_t i = at + depth;
  for (const ValueReader* r = this; r; r = r->parent_) {
    --i;
    // List elements have an index of 0 or more; -1 marks a step named by its key.
    out[i] = r->index_ >= 0 ? PathElem(r->index_) : PathElem(std::string(r->key_));
  }
  return out;
}

namespace {
const Value& NullValue() {
  static const Value null;
  return null;
}
}  // namespace

Decoded<std::string> ValueReader::String() const { return Put(CoerceString(value_ ? *value_ : NullValue())); }
Decoded<int64_t> ValueReader::Int() const { return Put(CoerceInt(value_ ? *value_ : NullValue())); }
Decoded<bool> ValueReader::Bool() const { return Put(CoerceBool(value_ ? *value_ : NullValue())); }

// Null is handled before the coercion, so it gives none whatever CoerceString makes of it. A
// failure from String() already carries its path and is passed on as it is.
Decoded<std::optional<std::string>> ValueReader::OptString() const {
  if (IsNull()) return std::optional<std::string>();
  auto v = String();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

Decoded<std::optional<int64_t>> ValueReader::OptInt() const {
  if (IsNull()) return std::optional<int64_t>();
  auto v = Int();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<int64_t>(*v);
}

Decoded<std::optional<bool>> ValueReader::OptBool() const {
  if (IsNull()) return std::optional<bool>();
  auto v = Bool();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<bool>(*v);
}

}  // namespace nta::graphql
