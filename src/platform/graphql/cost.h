// What an operation may cost, worked out before it runs, and the meter of what it spends
// while it runs.
//
// The static cost walks the operation's selections as the executor collects them (a
// response key is one field however often it is written; fragments are spread once per
// level): every field counts once for each time it can appear in the answer, so aliases
// and the fields that fragments bring count each time, and a field with a cost rule (a
// root field, a list field with a limit) multiplies what it selects by the rows its
// arguments allow and adds the searches, archive reads and bins they make. @skip and
// @include are not looked at, nor type conditions: the cost is an upper bound. The meter
// (WorkMeter) counts the searches and archive reads a request actually makes, for what
// the arguments cannot tell (a fleet's size, a group's members).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/graphql/ast.h"
#include "platform/graphql/schema.h"
#include "platform/graphql/values.h"

namespace nta::graphql {

// What one occurrence of a field may make, from its arguments.
struct FieldCost {
  int64_t rows = 1;      // times each field it selects can appear
  int64_t searches = 0;  // searches sent to the search engine
  int64_t reads = 0;     // archive reads
  int64_t bins = 0;      // histogram bins made
};
// A field's rule: its coerced arguments (variables substituted, defaults applied) in.
using CostFn = std::function<FieldCost(const Value& args)>;

// Rules keyed by "Type.field"; fields without one cost one node and select once.
class CostRules {
 public:
  void Set(std::string_view type, std::string_view field, CostFn fn);
  const CostFn* Find(std::string_view type, std::string_view field) const;
  bool empty() const { return fns_.empty(); }
  // Whether some rule is for a field of this name, whatever its type.
  bool Names(std::string_view field) const;

 private:
  // Looked up by string_view, without building a key on the heap.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CostFn, NameHash, std::equal_to<>> fns_;
  std::unordered_set<std::string, NameHash, std::equal_to<>> names_;
};

struct CostLimits {
  // The largest cost an operation may have: nodes + bins + search_weight * searches +
  // read_weight * archive reads.
  int64_t max_cost = 2'000'000;
  int64_t search_weight = 10;
  int64_t read_weight = 10;
  // Searches one request may make, counted before it runs (from its arguments) and while
  // it runs (WorkMeter).
  int64_t max_searches = 10'000;
  // Archive reads one request may make, counted while it runs: how many sets a fetch
  // finds is known only from its search (its count is a bound, which the search engine
  // may refuse with an error of its own).
  int64_t max_archive_reads = 1'000;
};

struct OperationCost {
  int64_t nodes = 0;
  int64_t searches = 0;
  int64_t reads = 0;
  int64_t bins = 0;
  int64_t total = 0;  // saturated, as every figure here
  // The collection took more than its steps: the executor would refuse it too.
  bool too_long = false;
  // Some rule was given an argument that names a variable: the cost holds for these
  // variables only. Otherwise it holds for every run of the operation.
  bool uses_variables = false;
};

// The operation's cost; every figure saturates at INT64_MAX. The walk keeps its own stack
// and visits at most max_steps selections (the executor's bound on its collection), so
// its time and depth are bounded whatever the document multiplies to.
OperationCost CostOf(const Schema& schema, const CostRules& rules, const CostLimits& limits, const Document& doc,
                     const OperationDefinition& op, const VariableMap& variables, int64_t max_steps);

// The searches and archive reads of one request as they are made, each charged before the
// work it counts. Safe for concurrent use (root fields run side by side).
class WorkMeter {
 public:
  WorkMeter(int64_t max_searches, int64_t max_reads) : max_searches_(max_searches), max_reads_(max_reads) {}
  // Charges n searches; past the limit nothing is charged and the error says so.
  Status ChargeSearches(int64_t n);
  Status ChargeReads(int64_t n);
  int64_t searches() const { return searches_.load(std::memory_order_relaxed); }
  int64_t reads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  const int64_t max_searches_;
  const int64_t max_reads_;
  std::atomic<int64_t> searches_{0};
  std::atomic<int64_t> reads_{0};
};

// The request's meter in its context (the engine puts it there for each operation); the
// charges below do nothing in a context without one (jobs calling the resolvers directly).
Context WithWorkMeter(const Context& ctx, WorkMeter* meter);
WorkMeter* WorkMeterOf(const Context& ctx);
Status ChargeSearches(const Context& ctx, int64_t n);
Status ChargeArchiveReads(const Context& ctx, int64_t n);

// Saturating arithmetic for costs.
int64_t CostAdd(int64_t a, int64_t b);
int64_t CostMul(int64_t a, int64_t b);

}  // namespace nta::graphql
