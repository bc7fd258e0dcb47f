// The plan an operation keeps between runs of its document (collected fields, bindings,
// arguments and the variables last coerced) and the store that keeps the plans of one
// document per engine and operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphql/execution.h"

namespace nta::graphql {

struct CollectedField {
  std::string_view key;
  const Selection* first = nullptr;
  std::vector<const Selection*> more;  // later occurrences under the same key, if any
  const FieldDef* def = nullptr;
  bool is_typename = false;
  bool blocking = false;  // bound with BindBlocking
  // Worked out on first use and kept for the other list elements and objects that the
  // same field completes, and for later runs of the document (see Plan). A collected
  // field belongs to one root field's work, so only one thread touches it.
  mutable bool resolved = false;
  mutable bool args_use_vars = false;
  // The field's type is a leaf (scalar or enum), perhaps non-null: its value is written
  // in place, without the walk over type references.
  mutable bool leaf = false;
  mutable bool leaf_non_null = false;
  // Bound, without arguments and not waiting: ResolvePlain's case.
  mutable bool plain = false;
  mutable const FieldFn* fn = nullptr;
  mutable std::optional<Value> args;
  mutable uint64_t args_vars = 0;  // the variables generation args were built with
  mutable const TypeDef* sub_type = nullptr;
  mutable std::unique_ptr<std::vector<CollectedField>> sub;
};


// The work of earlier runs of one operation of a document, kept for the next run: the
// collected root fields with their lazily collected sub-selections, bindings and the
// arguments that use no variables, and the variables last coerced. A plan is used by
// one run at a time (taken from the store and given back), so it needs no lock. A run
// whose collection looked at a variable (@skip or @include with a variable)
// keeps its plan too, marked as depending on them: the next run with other variables
// collects again.
struct Plan {
  bool collected = false;
  bool collection_uses_variables = false;
  std::vector<CollectedField> fields;
  std::vector<size_t> slot_sizes;  // the root fields' last answer sizes
  bool has_variables = false;
  Value raw_variables;
  // The text raw_variables were read from, when they came as text; empty otherwise.
  std::string raw_variables_text;
  std::shared_ptr<const VariableMap> variables;
  uint64_t generation = 0;
  // The operation's cost, worked out for the variables of generation cost_generation (0:
  // not worked out yet); one that names no variable holds for every generation.
  uint64_t cost_generation = 0;
  OperationCost cost;
};


struct PlanStore {
  struct Entry {
    uint64_t engine = 0;
    const OperationDefinition* op = nullptr;
    std::unique_ptr<Plan> plan;
  };
  static constexpr size_t kMaxEntries = 8;
  std::mutex mu;
  std::vector<Entry> entries;

  std::unique_ptr<Plan> Take(uint64_t engine, const OperationDefinition* op) {
    std::lock_guard lock(mu);
    for (auto& e : entries)
      if (e.engine == engine && e.op == op) return std::move(e.plan);
    return nullptr;
  }
  void Give(uint64_t engine, const OperationDefinition* op, std::unique_ptr<Plan> plan) {
    std::lock_guard lock(mu);
    for (auto& e : entries)
      if (e.engine == engine && e.op == op) {
        if (!e.plan) e.plan = std::move(plan);
        return;
      }
    if (entries.size() < kMaxEntries) entries.push_back({engine, op, std::move(plan)});
  }
};

}  // namespace nta::graphql
