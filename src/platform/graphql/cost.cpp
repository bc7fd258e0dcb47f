#include "platform/graphql/cost.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "platform/graphql/validation.h"
#include "platform/json/charge.h"

namespace nta::graphql {

namespace {

constexpr int64_t kCostCap = std::numeric_limits<int64_t>::max();

// Whether an argument's value is or holds a variable: a walk with a stack of its own, as a
// literal nests as deep as the parser allowed.
bool NamesAVariable(std::span<const Argument> args) {
  std::vector<const Value*> todo;
  for (const Argument& a : args) todo.push_back(&a.value);
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->kind == Value::Kind::Variable) return true;
    for (const Value& e : v->list) todo.push_back(&e);
    for (const auto& [k, e] : v->fields) todo.push_back(&e);
  }
  return false;
}

// The operation's fields as the executor collects them: fields under one response key
// (aliases apart, fragments spread once per level) merge into one node whose children are
// collected from all their selection sets. Built level by level into a flat list, each
// node after its parent, so that the cost is summed from the back without recursion.
// A leaf (a field without a selection set) has no children: its cost goes straight into
// its parent's sum, with no node of its own (a thousand aliased scalars under each of 900
// list aliases made 900,000 nodes, 90 MiB for a moment, before the query was refused).
// The nodes are counted in the request's charge as the list grows, with the sums.
class CostWalk {
  static constexpr size_t kScanLimit = 16;

 public:
  CostWalk(const Schema& schema, const CostRules& rules, const Document& doc, const VariableMap& vars,
           int64_t max_steps)
      : schema_(schema), rules_(rules), doc_(doc), vars_(vars), max_steps_(max_steps) {}

  // Whether a rule was given an argument that names a variable (Run first).
  bool uses_variables() const { return uses_variables_; }

  // False when the collection took more than max_steps selections.
  bool Run(const OperationDefinition& op, const TypeDef& root, OperationCost& out) {
    Node top;
    top.type = &root;
    top.sets.push_back(&op.selection_set);
    Add(std::move(top));
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (!CollectChildren(i)) return false;
    // Children come after their parent: from the back, each node's sum is complete when
    // it is added to its parent's. A node's sum starts from its leaves'.
    if (json::CurrentCharge()) json::TakeOrThrow(json::HeapBytes(nodes_.size() * sizeof(Sum)));
    std::vector<Sum> sums(nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) sums[i] = nodes_[i].leaves;
    for (size_t i = nodes_.size(); i-- > 1;) {
      const Node& n = nodes_[i];
      Sum& up = sums[n.parent];
      const Sum& sub = sums[i];
      int64_t rows = std::max<int64_t>(n.own.rows, 0);
      up.nodes = CostAdd(up.nodes, CostAdd(1, CostMul(rows, sub.nodes)));
      up.searches = CostAdd(up.searches, CostAdd(std::max<int64_t>(n.own.searches, 0), CostMul(rows, sub.searches)));
      up.reads = CostAdd(up.reads, CostAdd(std::max<int64_t>(n.own.reads, 0), CostMul(rows, sub.reads)));
      up.bins = CostAdd(up.bins, CostAdd(std::max<int64_t>(n.own.bins, 0), CostMul(rows, sub.bins)));
    }
    out.nodes = sums[0].nodes;
    out.searches = sums[0].searches;
    out.reads = sums[0].reads;
    out.bins = sums[0].bins;
    return true;
  }

 private:
  struct Sum {
    int64_t nodes = 0;
    int64_t searches = 0;
    int64_t reads = 0;
    int64_t bins = 0;
  };
  struct Node {
    size_t parent = 0;
    const TypeDef* type = nullptr;  // the type its selections are collected on
    std::vector<const SelectionSet*> sets;
    FieldCost own;
    Sum leaves;  // of its leaf fields, each counted once
  };
  // Leaves have no node: their key's entry names this one.
  static constexpr size_t kLeaf = std::numeric_limits<size_t>::max();

  // A node at the end of the list, its room charged before the list grows.
  void Add(Node node) {
    if (nodes_.size() == nodes_.capacity() && json::CurrentCharge()) {
      const size_t grown = std::max<size_t>(16, 2 * nodes_.capacity());
      json::TakeOrThrow(json::HeapBytes(grown * sizeof(Node)));
      nodes_.reserve(grown);
    }
    nodes_.push_back(std::move(node));
  }
  // A leaf's cost, as the sum of a node without children adds it to its parent's.
  static void AddLeaf(Sum& up, const FieldCost& own) {
    up.nodes = CostAdd(up.nodes, 1);
    up.searches = CostAdd(up.searches, std::max<int64_t>(own.searches, 0));
    up.reads = CostAdd(up.reads, std::max<int64_t>(own.reads, 0));
    up.bins = CostAdd(up.bins, std::max<int64_t>(own.bins, 0));
  }

  // Collects node i's selections into child nodes, one per response key and field.
  bool CollectChildren(size_t i) {
    const TypeDef* type = nodes_[i].type;
    std::vector<const SelectionSet*> sets = nodes_[i].sets;
    // (key, field) -> child node, found by a scan (most levels are small); spreads once
    // per level, as the executor collects.
    struct Key {
      std::string_view key;
      const FieldDef* def;
      size_t node;
    };
    std::vector<Key> keys;
    std::unordered_map<std::string_view, std::vector<size_t>> index;  // into keys, once large
    SpreadFragments spread;
    struct Pending {
      const SelectionSet* set;
      const TypeDef* type;
    };
    std::vector<Pending> todo;
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) todo.push_back({*it, type});
    while (!todo.empty()) {
      Pending p = todo.back();
      todo.pop_back();
      // In document order: later selections wait below earlier ones on the stack.
      std::vector<Pending> inner;
      for (const Selection& s : p.set->selections) {
        if (++steps_ > max_steps_) return false;
        switch (s.kind) {
          case Selection::Kind::Field: {
            const FieldDef* def = LookupField(schema_, *p.type, s.name);
            if (!def) break;  // validation refused it already
            const std::string_view key = s.ResponseKey();
            size_t at = 0;
            if (keys.size() <= kScanLimit) {
              for (const Key& k : keys)
                if (k.def == def && k.key == key) at = k.node;
            } else {
              if (index.empty())
                for (size_t j = 0; j < keys.size(); ++j) index[keys[j].key].push_back(j);
              if (auto it = index.find(key); it != index.end())
                for (size_t j : it->second)
                  if (keys[j].def == def) at = keys[j].node;
            }
            if (at == 0) {
              Node child;
              child.parent = i;
              child.type = schema_.Named(*def->type);
              if (const CostFn* rule = rules_.Find(p.type->name, s.name)) {
                child.own = (*rule)(BuildArguments(def->args, s.args, vars_));
                if (!uses_variables_) uses_variables_ = NamesAVariable(s.args);
              }
              // Validation gives every field of one key and definition the same shape: a
              // leaf here is a leaf wherever the key comes again.
              if (s.selection_set.empty()) {
                AddLeaf(nodes_[i].leaves, child.own);
                at = kLeaf;
              } else {
                at = nodes_.size();
                Add(std::move(child));
              }
              keys.push_back({key, def, at});
              if (!index.empty()) index[key].push_back(keys.size() - 1);
            }
            if (at != kLeaf && !s.selection_set.empty() && nodes_[at].type) nodes_[at].sets.push_back(&s.selection_set);
            break;
          }
          case Selection::Kind::InlineFragment:
            if (const TypeDef* t = s.type_condition.empty() ? p.type : schema_.Type(s.type_condition))
              inner.push_back({&s.selection_set, t});
            break;
          case Selection::Kind::FragmentSpread:
            if (!spread.Visit(s.name)) break;
            if (const FragmentDefinition* f = doc_.Fragment(s.name))
              if (const TypeDef* t = schema_.Type(f->type_condition)) inner.push_back({&f->selection_set, t});
            break;
        }
      }
      for (auto it = inner.rbegin(); it != inner.rend(); ++it) todo.push_back(*it);
    }
    return true;
  }

  const Schema& schema_;
  const CostRules& rules_;
  const Document& doc_;
  const VariableMap& vars_;
  const int64_t max_steps_;
  int64_t steps_ = 0;
  bool uses_variables_ = false;
  std::vector<Node> nodes_;
};

// Whether the operation or a fragment selects a field of a name that has a rule: a scan
// of the document's selections, with a stack of its own.
bool NamesARule(const CostRules& rules, const Document& doc, const OperationDefinition& op) {
  if (rules.empty()) return false;
  std::vector<const SelectionSet*> todo{&op.selection_set};
  for (const auto& f : doc.fragments) todo.push_back(&f.selection_set);
  while (!todo.empty()) {
    const SelectionSet* set = todo.back();
    todo.pop_back();
    for (const Selection& s : set->selections) {
      if (s.kind == Selection::Kind::Field && rules.Names(s.name)) return true;
      if (!s.selection_set.empty()) todo.push_back(&s.selection_set);
    }
  }
  return false;
}

// The meter rides in the handle of the run's context (Context::WithLocal): one per run,
// without a child context made and linked for each.
constexpr char kMeterTag = 0;

}  // namespace

int64_t CostAdd(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? kCostCap : r;
}

int64_t CostMul(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kCostCap : r;
}

void CostRules::Set(std::string_view type, std::string_view field, CostFn fn) {
  fns_[fmt::format("{}.{}", type, field)] = std::move(fn);
  names_.emplace(field);
}

bool CostRules::Names(std::string_view field) const {
  if (names_.empty()) return false;
  return names_.contains(field);
}

const CostFn* CostRules::Find(std::string_view type, std::string_view field) const {
  if (fns_.empty() || !Names(field)) return nullptr;
  // "Type.field" on the stack: the names of a schema are short.
  char buf[256];
  const size_t n = type.size() + 1 + field.size();
  std::string heap;
  char* key = buf;
  if (n > sizeof(buf)) {
    heap.resize(n);
    key = heap.data();
  }
  std::memcpy(key, type.data(), type.size());
  key[type.size()] = '.';
  std::memcpy(key + type.size() + 1, field.data(), field.size());
  auto it = fns_.find(std::string_view(key, n));
  return it == fns_.end() ? nullptr : &it->second;
}

OperationCost CostOf(const Schema& schema, const CostRules& rules, const CostLimits& limits, const Document& doc,
                     const OperationDefinition& op, const VariableMap& variables, int64_t max_steps) {
  OperationCost out;
  const TypeDef* root = schema.RootType(op.kind);
  if (!root) return out;
  // Without a rule every field selects once, so the cost is at most the walk's steps: a
  // document that names no field with a rule needs no walk when those are within the cost
  // limit (the executor bounds its own collection by the same steps).
  if (max_steps <= limits.max_cost && !NamesARule(rules, doc, op)) return out;
  CostWalk walk(schema, rules, doc, variables, max_steps);
  if (!walk.Run(op, *root, out)) {
    out.too_long = true;
    return out;
  }
  out.uses_variables = walk.uses_variables();
  out.total = CostAdd(CostAdd(out.nodes, out.bins), CostAdd(CostMul(out.searches, limits.search_weight),
                                                             CostMul(out.reads, limits.read_weight)));
  return out;
}

Status WorkMeter::ChargeSearches(int64_t n) {
  int64_t before = searches_.fetch_add(n, std::memory_order_relaxed);
  if (CostAdd(before, n) <= max_searches_) return {};
  searches_.fetch_sub(n, std::memory_order_relaxed);
  return Fail(fmt::format("request exceeds the limit of {} searches", max_searches_));
}

Status WorkMeter::ChargeReads(int64_t n) {
  int64_t before = reads_.fetch_add(n, std::memory_order_relaxed);
  if (CostAdd(before, n) <= max_reads_) return {};
  reads_.fetch_sub(n, std::memory_order_relaxed);
  return Fail(fmt::format("request exceeds the limit of {} archive reads", max_reads_));
}

Context WithWorkMeter(const Context& ctx, WorkMeter* meter) { return ctx.WithLocal(&kMeterTag, meter); }

WorkMeter* WorkMeterOf(const Context& ctx) { return static_cast<WorkMeter*>(ctx.Local(&kMeterTag)); }

Status ChargeSearches(const Context& ctx, int64_t n) {
  if (WorkMeter* m = WorkMeterOf(ctx)) return m->ChargeSearches(n);
  return {};
}

Status ChargeArchiveReads(const Context& ctx, int64_t n) {
  if (WorkMeter* m = WorkMeterOf(ctx)) return m->ChargeReads(n);
  return {};
}

}  // namespace nta::graphql
