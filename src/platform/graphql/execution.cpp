#include "platform/graphql/execution.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/graphql/parser.h"
#include "platform/json/writer.h"

namespace nta::graphql {

namespace {

// Response keys are GraphQL names, which never need escaping.
inline void WriteKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.push_back('"');
}

// One member's opening: the separator when it is not the first, the key and the colon,
// in a single append.
inline void WriteMemberKey(std::string& out, std::string_view key, bool first) {
  size_t at = out.size();
  size_t n = key.size() + 3 + (first ? 0 : 1);
  // The size handed to the callback is not used: libstdc++ 12 passes the grown capacity.
  out.resize_and_overwrite(at + n, [&](char* buf, size_t) {
    char* p = buf + at;
    if (!first) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p = ':';
    return at + n;
  });
}

// Plain text is checked and copied in one pass, eight bytes at a time; anything else goes
// through the shared encoder.
inline void WriteString(std::string& out, std::string_view s) {
  if (!json::TryQuotePlain(out, s)) json::QuoteTo(out, s);
}

// A character, a short literal or an integer without a call into the string's out-of-line
// members: the completion of every field writes several.
using json::Put;
using json::PutInt;

}  // namespace

// ---- errors ----

void WriteError(std::string& out, const GraphQLError& e) {
  out += "{\"message\":";
  json::QuoteTo(out, e.message);
  if (!e.locations.empty()) {
    out += ",\"locations\":[";
    for (size_t i = 0; i < e.locations.size(); ++i) {
      if (i) out += ',';
      out += fmt::format("{{\"line\":{},\"column\":{}}}", e.locations[i].line, e.locations[i].column);
    }
    out += ']';
  }
  if (e.has_path) {
    out += ",\"path\":[";
    for (size_t i = 0; i < e.path.size(); ++i) {
      if (i) out += ',';
      if (e.path[i].IsIndex()) {
        out += std::to_string(e.path[i].index);
      } else {
        json::QuoteTo(out, e.path[i].key);
      }
    }
    out += ']';
  }
  if (!e.code.empty()) {
    out += ",\"extensions\":{\"code\":";
    json::QuoteTo(out, e.code);
    out += '}';
  }
  out += '}';
}

void ErrorList::Add(GraphQLError e) {
  std::lock_guard lock(mu_);
  errors_.push_back(std::move(e));
}

void ErrorList::AddAt(const Path& path, std::string message) {
  GraphQLError e;
  e.message = std::move(message);
  e.has_path = true;
  e.path = path;
  Add(std::move(e));
}

bool ErrorList::HasAt(const Path& path) const {
  std::lock_guard lock(mu_);
  for (const auto& e : errors_)
    if (e.has_path && e.path == path) return true;
  return false;
}

std::vector<GraphQLError> ErrorList::Take() {
  std::lock_guard lock(mu_);
  return std::move(errors_);
}

size_t ErrorList::size() const {
  std::lock_guard lock(mu_);
  return errors_.size();
}

GraphQLError RecoverAbort(std::exception_ptr abort) {
  std::string what = "unknown abort";
  try {
    std::rethrow_exception(abort);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string head = what + "\n\n";
  (void)!write(STDERR_FILENO, head.data(), head.size());
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  GraphQLError e;
  e.message = "internal system error";
  return e;
}

Path FieldPath::ToPath(const std::vector<Step>& steps) {
  Path p;
  p.reserve(steps.size());
  for (const auto& st : steps) {
    if (st.index >= 0) {
      p.emplace_back(st.index);
    } else {
      p.emplace_back(std::string(st.key));
    }
  }
  return p;
}

// ---- bindings ----

// Bindings are kept under "Type.field".
static std::string BindingKey(std::string_view type, std::string_view field) {
  std::string key;
  key.reserve(type.size() + field.size() + 1);
  key.append(type).push_back('.');
  key.append(field);
  return key;
}

void Bindings::Bind(std::string_view type, std::string_view field, FieldFn fn) {
  std::string key = BindingKey(type, field);
  blocking_.erase(key);
  fns_[std::move(key)] = std::move(fn);
}

void Bindings::BindBlocking(std::string_view type, std::string_view field, FieldFn fn) {
  Bind(type, field, std::move(fn));
  blocking_.insert(BindingKey(type, field));
}

bool Bindings::IsBlocking(std::string_view type, std::string_view field) const {
  if (blocking_.empty()) return false;
  return blocking_.count(BindingKey(type, field)) > 0;
}

const FieldFn* Bindings::Find(std::string_view type, std::string_view field) const {
  auto it = fns_.find(BindingKey(type, field));
  return it == fns_.end() ? nullptr : &it->second;
}

Status Bindings::Check(const Schema& schema) const {
  std::vector<std::string> problems;
  for (const auto& t : schema.Types()) {
    if (t->kind != TypeKind::Object || t->name.starts_with("__")) continue;
    for (const auto& f : t->fields)
      if (!Find(t->name, f.name)) problems.push_back(fmt::format("field {}.{} has no binding", t->name, f.name));
  }
  for (const auto& [key, fn] : fns_) {
    auto dot = key.find('.');
    const TypeDef* t = schema.Type(key.substr(0, dot));
    if (!t || t->kind != TypeKind::Object || !t->Field(key.substr(dot + 1)))
      problems.push_back(fmt::format("binding {} names no field of the schema", key));
  }
  if (problems.empty()) return {};
  std::sort(problems.begin(), problems.end());
  std::string text = "GraphQL bindings do not match the schema: ";
  for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  return std::unexpected(Error(text));
}

void Bindings::BindMissing(const Schema& schema, const std::string& message) {
  for (const auto& t : schema.Types()) {
    if (t->kind != TypeKind::Object || t->name.starts_with("__")) continue;
    for (const auto& f : t->fields)
      if (!Find(t->name, f.name)) Bind(t->name, f.name, [message](const FieldCall&) -> FieldResult { return FieldFail(message); });
  }
}

// ---- execution ----

namespace {

// The path being walked; see FieldPath.
using Steps = std::vector<FieldPath::Step>;

// Ends the operation: too many completed fields, or too long a field collection.
struct LimitExceeded {
  bool collection = false;
};
// Ends the operation: a field the executor does not know (schema and bindings disagree).
struct UnknownField {
  std::string name;
};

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
  mutable const FieldFn* fn = nullptr;
  mutable std::optional<Value> args;
  mutable uint64_t args_vars = 0;  // the variables generation args were built with
  mutable const TypeDef* sub_type = nullptr;
  mutable std::unique_ptr<std::vector<CollectedField>> sub;
};

// Whether a literal refers to a variable anywhere inside.
bool UsesVariables(const Value& v) {
  if (v.kind == Value::Kind::Variable) return true;
  for (const auto& e : v.list)
    if (UsesVariables(e)) return true;
  for (const auto& [k, e] : v.fields)
    if (UsesVariables(e)) return true;
  return false;
}

bool SameValue(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text || a.list.size() != b.list.size() ||
      a.fields.size() != b.fields.size() || a.loc.line != b.loc.line || a.loc.column != b.loc.column)
    return false;
  for (size_t i = 0; i < a.list.size(); ++i)
    if (!SameValue(a.list[i], b.list[i])) return false;
  for (size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].first != b.fields[i].first || !SameValue(a.fields[i].second, b.fields[i].second)) return false;
  return true;
}

// Whether a value is at most about this many bytes; large ones are not kept in a plan.
bool SmallValue(const Value& v, size_t& budget) {
  size_t cost = 16 + v.text.size();
  if (cost > budget) return false;
  budget -= cost;
  for (const auto& e : v.list)
    if (!SmallValue(e, budget)) return false;
  for (const auto& [k, e] : v.fields)
    if (k.size() > budget || !SmallValue(e, budget -= k.size())) return false;
  return true;
}
constexpr size_t kMaxKeptVariableBytes = 16 << 10;

// Ids of operation runs, for the per-thread share of the field limit; 0 is none.
std::atomic<uint64_t> next_run_id{0};

// Generations of coerced variables; 0 is none.
std::atomic<uint64_t> variables_generation{0};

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
};

}  // namespace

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

PlanStoreRef::PlanStoreRef() : store(std::make_shared<PlanStore>()) {}

namespace {

const Value kEmptyArgs = [] {
  Value v;
  v.kind = Value::Kind::Object;
  return v;
}();

// The root fields of one query. Whoever runs an entry (the calling thread or a helper)
// takes the next one not yet started, so each entry runs once and writes its own slot.
struct RootRun {
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> helped{false};
  int ticks = 0;  // monitor ticks that saw the run (the monitor's lock)
  size_t total = 0;
  size_t max_helpers = 0;
  task::ElasticPool* pool = nullptr;
  // Lives on the caller's stack: it is reached only for an entry not yet done, and the
  // caller waits for every entry.
  const std::function<void(size_t)>* run = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::exception_ptr> failures;

  bool Waiting() const { return next.load(std::memory_order_relaxed) < total; }

  static void Work(RootRun& r) {
    for (;;) {
      size_t i = r.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= r.total) return;
      try {
        (*r.run)(i);
      } catch (...) {
        r.failures[i] = std::current_exception();
      }
      r.Finished();
    }
  }

  // Counts one entry done and wakes the caller after the last.
  void Finished() {
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == total) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  // Hands the waiting entries to pool workers, once per run.
  static void CallHelpers(const std::shared_ptr<RootRun>& r) {
    if (r->helped.exchange(true)) return;
    size_t waiting = r->total - std::min(r->total, r->next.load(std::memory_order_relaxed));
    size_t n = std::min(waiting, r->max_helpers);
    // A pool at its limit takes no more: the caller then runs what is left itself.
    for (size_t k = 0; k < n; ++k)
      if (!r->pool->Post([r] {
            if (r->Waiting()) Work(*r);
          }))
        break;
  }
};

// One thread per runtime that looks at the running queries every half millisecond and
// calls in helpers for those that have lasted a full period with root fields waiting: a
// slow or blocking resolver on the calling thread then holds up the others by about a
// millisecond at most. It sleeps while no query runs.
class RootRunMonitor {
 public:
  RootRunMonitor() : thread_([this] { Loop(); }) {}
  ~RootRunMonitor() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void Add(const std::shared_ptr<RootRun>& r) {
    std::lock_guard lock(mu_);
    runs_.push_back(r);
    ++added_;
    if (idle_) cv_.notify_one();
  }
  void Remove(const RootRun* r) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < runs_.size(); ++i)
      if (runs_[i].get() == r) {
        runs_[i] = std::move(runs_.back());
        runs_.pop_back();
        return;
      }
  }

 private:
  static constexpr auto kPeriod = std::chrono::microseconds(500);
  static constexpr int kQuietPeriodsBeforeSleep = 100;

  void Loop() {
    std::unique_lock lock(mu_);
    uint64_t seen = added_;
    int quiet = 0;
    std::vector<std::shared_ptr<RootRun>> due;
    while (!stop_) {
      if (runs_.empty() && quiet >= kQuietPeriodsBeforeSleep) {
        idle_ = true;
        cv_.wait(lock, [&] { return stop_ || !runs_.empty(); });
        idle_ = false;
        quiet = 0;
        continue;
      }
      cv_.wait_for(lock, kPeriod, [&] { return stop_; });
      quiet = added_ == seen && runs_.empty() ? quiet + 1 : 0;
      seen = added_;
      for (const auto& r : runs_)
        if (++r->ticks >= 2 && r->Waiting() && !r->helped.load(std::memory_order_relaxed)) due.push_back(r);
      if (due.empty()) continue;
      lock.unlock();
      for (const auto& r : due) RootRun::CallHelpers(r);
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<RootRun>> runs_;
  uint64_t added_ = 0;
  bool idle_ = false;
  bool stop_ = false;
  std::thread thread_;
};

RootRunMonitor& MonitorOf(const Engine& engine);

class OperationRun {
 public:
  OperationRun(const Engine& engine, const Document& doc, const OperationDefinition& op, Plan& plan,
               const Context& ctx, const Tenant& tenant)
      : engine_(engine),
        schema_(engine.schema()),
        doc_(doc),
        op_(op),
        plan_(plan),
        vars_(*plan.variables),
        vars_generation_(plan.generation),
        ctx_(ctx),
        tenant_(tenant) {}

  // Whether the collection of fields depended on variables: the plan is then not kept.
  bool varies() const { return varies_.load(std::memory_order_relaxed); }

  // Writes the data member's value.
  void Run(std::string& data) {
    const TypeDef* root = schema_.RootType(op_.kind);
    std::vector<CollectedField>& fields = plan_.fields;
    if (!plan_.collected) {
      fields.clear();
      std::vector<const SelectionSet*> sets{&op_.selection_set};
      Collect(*root, sets, fields);
      plan_.collected = true;
    }
    if (fields.size() == 1 && !fields[0].is_typename) {
      // One root field writes straight into the answer.
      const auto& cf = fields[0];
      if (!cf.def) throw UnknownField{cf.first->name};
      size_t start = data.size();
      data += '{';
      WriteKey(data, cf.key);
      data += ':';
      Steps path{{cf.key}};
      bool ok = ResolveField(*root, Out(), cf, path, data);
      if (!ok && cf.def->type->IsNonNull()) {
        data.resize(start);
        data += "null";
        return;
      }
      data += '}';
      return;
    }
    // Root fields run on the calling thread write straight into the answer, in order,
    // as long as no helper has taken one before them; the others (and __schema, __type
    // and __typename, answered first) write into slots that are appended in order.
    std::vector<std::string> slots(fields.size());
    plan_.slot_sizes.resize(fields.size(), 512);
    std::vector<size_t> deferred;
    std::vector<char> nulls(fields.size(), 0);
    bool blocking = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      const auto& cf = fields[i];
      const std::string& name = cf.first->name;
      if (name == "__typename") {
        json::QuoteTo(slots[i], root->name);
      } else if (op_.kind == "query" && (name == "__schema" || name == "__type")) {
        Steps path{{cf.key}};
        ResolveField(*root, Out(), cf, path, slots[i]);
      } else if (cf.def) {
        deferred.push_back(i);
        if (cf.blocking) blocking = true;
      } else {
        throw UnknownField{name};
      }
    }
    size_t start = data.size();
    data += '{';
    size_t appended = 0;  // fields written to the answer so far
    auto append_upto = [&](size_t end) {
      for (; appended < end; ++appended) {
        WriteMemberKey(data, fields[appended].key, appended == 0);
        data += slots[appended];
        std::string().swap(slots[appended]);
      }
    };
    auto run_one = [&](size_t slot, bool direct) {
      // A helper's task takes a core token of its own; the calling thread has one already.
      CpuSection cpu(engine_.runtime(), ctx_);
      Steps path{{fields[slot].key}};
      bool ok;
      if (direct) {
        append_upto(slot);
        WriteMemberKey(data, fields[slot].key, slot == 0);
        ok = ResolveField(*root, Out(), fields[slot], path, data);
        appended = slot + 1;
      } else {
        // Room for the answer the field gave last time (or a typical one), so that a
        // slot does not grow step by step.
        slots[slot].reserve(std::min<size_t>(plan_.slot_sizes[slot], 1 << 20));
        ok = ResolveField(*root, Out(), fields[slot], path, slots[slot]);
        plan_.slot_sizes[slot] = slots[slot].size() + 64;
      }
      GiveBackQuota();
      if (!ok && fields[slot].def->type->IsNonNull()) nulls[slot] = 1;
    };
    if (op_.kind == "mutation") {
      for (size_t slot : deferred) run_one(slot, true);
    } else {
      RunConcurrently(deferred, run_one, blocking);
    }
    append_upto(fields.size());
    data += '}';
    for (char n : nulls)
      if (n) {
        data.resize(start);
        data += "null";
        return;
      }
  }

  ErrorList& errors() { return errors_; }

 private:
  // Runs the entries on the calling thread, in order, and on at most root_parallelism - 1
  // pool workers; returns when all are done. Helpers are called in only when a field is
  // declared blocking or when the run has gone on for about a millisecond with entries
  // still waiting (the monitor's call), so quick root fields cost no thread wake-up at all.
  template <typename Fn>
  void RunConcurrently(const std::vector<size_t>& entries, Fn& run_one, bool blocking) {
    if (entries.empty()) return;
    if (entries.size() == 1 || engine_.limits().root_parallelism <= 1) {
      for (size_t e : entries) run_one(e, true);
      return;
    }
    std::function<void(size_t)> run = [&](size_t i) { run_one(entries[i], false); };
    auto r = std::make_shared<RootRun>();
    r->total = entries.size();
    r->max_helpers = std::min(r->total - 1, engine_.limits().root_parallelism - 1);
    r->pool = &PoolOf(engine_.runtime());
    r->run = &run;
    r->failures.resize(r->total);
    if (blocking) {
      RootRun::CallHelpers(r);
    } else {
      MonitorOf(engine_).Add(r);
    }
    // The calling thread's share: entries taken in an unbroken run from the first are
    // written in place.
    bool in_order = true;
    for (size_t expect = 0;; ++expect) {
      size_t i = r->next.fetch_add(1, std::memory_order_relaxed);
      if (i >= r->total) break;
      if (i != expect) in_order = false;
      try {
        run_one(entries[i], in_order);
      } catch (...) {
        r->failures[i] = std::current_exception();
      }
      r->Finished();
      expect = i;
    }
    if (!blocking) MonitorOf(engine_).Remove(r.get());
    if (r->done.load(std::memory_order_acquire) != r->total) {
      WaitSection wait(ctx_);
      std::unique_lock lock(r->mu);
      r->cv.wait(lock, [&] { return r->done.load(std::memory_order_acquire) == r->total; });
    }
    for (auto& f : r->failures)
      if (f) std::rethrow_exception(f);
  }

  bool Included(const std::vector<Directive>& dirs) {
    for (const auto& d : dirs) {
      if (d.name != "skip" && d.name != "include") continue;
      bool cond = false;
      for (const auto& a : d.args) {
        if (a.name != "if") continue;
        if (UsesVariables(a.value)) varies_.store(true, std::memory_order_relaxed);
        Value v = Substitute(a.value, vars_);
        cond = v.kind == Value::Kind::Boolean && v.boolean;
      }
      if (d.name == "skip" && cond) return false;
      if (d.name == "include" && !cond) return false;
    }
    return true;
  }

  static constexpr size_t kScanLimit = 16;
  // Response keys seen so far. Most selection sets are small: a scan of the collected
  // fields beats hashing there, and the index is built only for large sets.
  struct CollectState {
    std::unordered_map<std::string_view, size_t> index;
    SpreadFragments spread;
    int64_t steps = 0;

    bool Visit(std::string_view name) { return spread.Visit(name); }
  };
  void Collect(const TypeDef& type, const std::vector<const SelectionSet*>& sets, std::vector<CollectedField>& out) {
    CollectState st;
    size_t hint = 0;
    for (const auto* set : sets) hint += set->selections.size();
    out.reserve(hint);
    for (const auto* set : sets) CollectInto(type, *set, out, st);
    if (collection_steps_.fetch_add(st.steps, std::memory_order_relaxed) + st.steps >
        engine_.limits().max_collection_steps)
      throw LimitExceeded{.collection = true};
  }

  size_t FindKey(std::vector<CollectedField>& out, CollectState& st, std::string_view key) {
    if (out.size() <= kScanLimit) {
      for (size_t i = 0; i < out.size(); ++i)
        if (out[i].key == key) return i;
      return out.size();
    }
    if (st.index.empty())
      for (size_t i = 0; i < out.size(); ++i) st.index.emplace(out[i].key, i);
    auto it = st.index.find(key);
    return it == st.index.end() ? out.size() : it->second;
  }

  void CollectInto(const TypeDef& type, const SelectionSet& set, std::vector<CollectedField>& out, CollectState& st) {
    for (const auto& s : set.selections) {
      ++st.steps;
      if (!s.directives.empty() && !Included(s.directives)) continue;
      switch (s.kind) {
        case Selection::Kind::Field: {
          std::string_view key = s.ResponseKey();
          size_t at = FindKey(out, st, key);
          if (at == out.size()) {
            CollectedField cf;
            cf.key = key;
            cf.first = &s;
            cf.def = LookupField(schema_, type, s.name);
            cf.is_typename = s.name == "__typename";
            if (cf.def)
              if (const auto* b = engine_.Bound(cf.def)) cf.blocking = b->blocking;
            out.push_back(std::move(cf));
            if (!st.index.empty()) st.index.emplace(key, at);
          }
          if (out[at].first != &s) out[at].more.push_back(&s);
          break;
        }
        case Selection::Kind::InlineFragment:
          if (!s.type_condition.empty() && s.type_condition != type.name) break;
          CollectInto(type, s.selection_set, out, st);
          break;
        case Selection::Kind::FragmentSpread: {
          if (!st.Visit(s.name)) break;
          const FragmentDefinition* f = doc_.Fragment(s.name);
          if (!f || f->type_condition != type.name) break;
          CollectInto(type, f->selection_set, out, st);
          break;
        }
      }
    }
  }

  // Completed fields are counted against the limit from chunks of it that a thread takes
  // for itself: one shared atomic step per chunk instead of per field. A thread gives its
  // unused part back when it ends a root field, so the limit is exact on one thread; with
  // root fields side by side one may end early by less than a chunk per running root field.
  static constexpr int64_t kQuotaChunk = 32;
  struct Quota {
    uint64_t run = 0;
    int64_t left = 0;
  };
  static Quota& ThreadQuota() {
    static thread_local Quota q;
    return q;
  }
  void Count() {
    Quota& q = ThreadQuota();
    if (q.run == run_id_ && q.left > 0) {
      --q.left;
      return;
    }
    TakeQuota(q);
  }
  [[gnu::noinline]] void TakeQuota(Quota& q) {
    q.run = run_id_;
    q.left = 0;
    int64_t got = completed_.fetch_add(kQuotaChunk, std::memory_order_relaxed);
    int64_t usable = std::clamp<int64_t>(engine_.limits().max_completed_fields - got, 0, kQuotaChunk);
    // Near the limit only what is left is taken.
    if (usable < kQuotaChunk) completed_.fetch_sub(kQuotaChunk - usable, std::memory_order_relaxed);
    if (usable == 0) throw LimitExceeded{};
    q.left = usable - 1;
  }
  void GiveBackQuota() {
    Quota& q = ThreadQuota();
    if (q.run != run_id_) return;
    if (q.left > 0) completed_.fetch_sub(q.left, std::memory_order_relaxed);
    q = Quota{};
  }

  // Resolves one field and writes its value; false when it wrote null.
  bool ResolveField(const TypeDef& parent_type, const Out& parent, const CollectedField& cf, Steps& path,
                    std::string& out) {
    Count();
    if (cf.is_typename) {
      WriteKey(out, parent_type.name);
      return true;
    }
    const std::string& name = cf.first->name;
    if (!cf.def) throw UnknownField{name};
    if (!cf.resolved) {
      if (const auto* b = engine_.Bound(cf.def)) {
        cf.fn = b->fn;
      } else {
        cf.fn = name.starts_with("__") && (name == "__schema" || name == "__type")
                    ? engine_.FindBinding("__meta", name)
                    : engine_.FindBinding(parent_type.name, name);
      }
      for (const auto& a : cf.first->args)
        if (UsesVariables(a.value)) cf.args_use_vars = true;
      cf.resolved = true;
    }
    // Arguments without variables are built once per plan; the others once per
    // generation of coerced variables.
    if (!cf.def->args.empty() && (!cf.args || (cf.args_use_vars && cf.args_vars != vars_generation_))) {
      cf.args = BuildArguments(cf.def->args, cf.first->args, vars_);
      cf.args_vars = vars_generation_;
    }
    const FieldFn* fn = cf.fn;
    size_t start = out.size();
    try {
      FieldPath field_path(path);
      FieldCall call{ctx_, schema_, parent_type, *cf.def, *cf.first, cf.args ? *cf.args : kEmptyArgs,
                     parent, field_path, errors_, vars_, tenant_};
      FieldResult r = [&] {
        if (!fn) return FieldResult(FieldFail(fmt::format("no resolver for {}.{}", parent_type.name, name)));
        // A resolver that waits on a peer does so without the thread's core token.
        std::optional<WaitSection> wait;
        if (cf.blocking) wait.emplace(ctx_);
        return (*fn)(call);
      }();
      if (!r) {
        if (r.error().path) {
          errors_.AddAt(*r.error().path, std::move(r.error().message));
        } else {
          errors_.AddAt(FieldPath::ToPath(path), std::move(r.error().message));
        }
        Put(out, "null");
        return false;
      }
      return Complete(*cf.def->type, *r, cf, path, out);
    } catch (const LimitExceeded&) {
      throw;
    } catch (const UnknownField&) {
      throw;
    } catch (...) {
      AddAbortAt(path);
      out.resize(start);
      Put(out, "null");
      return false;
    }
  }

  // Records the exception being handled as the field error at `path`; called only from
  // a catch block.
  void AddAbortAt(const Steps& path) {
    GraphQLError e = RecoverAbort(std::current_exception());
    e.has_path = true;
    e.path = FieldPath::ToPath(path);
    errors_.Add(std::move(e));
  }

  bool Complete(const TypeRef& type, const Out& v, const CollectedField& cf, Steps& path, std::string& out) {
    if (type.IsNonNull()) {
      bool ok = CompleteNullable(*type.of, v, cf, path, out, true);
      // Only where the value itself is missing; a null that rose from below has its error.
      if (!ok && v.IsAbsent()) {
        Path at = FieldPath::ToPath(path);
        if (!errors_.HasAt(at)) errors_.AddAt(at, "must not be null");
      }
      return ok;
    }
    return CompleteNullable(type, v, cf, path, out, false);
  }

  bool CompleteNullable(const TypeRef& type, const Out& v, const CollectedField& cf, Steps& path, std::string& out,
                        bool non_null) {
    if (type.IsList()) {
      if (v.IsAbsent()) {
        // An absent list is an empty list where the list is non-null.
        if (non_null) {
          Put(out, "[]");
        } else {
          Put(out, "null");
        }
        return non_null;
      }
      if (v.kind() != Out::Kind::List) throw RequestAbort(fmt::format("value of {} is not a list", type.ToString()));
      const TypeRef& inner = *type.of;
      const TypeDef* named = schema_.Named(inner);
      size_t start = out.size();
      bool null_element = false;
      bool aborted = false;
      Put(out, '[');
      const auto& items = v.list();
      if (named && named->IsLeaf()) {
        // Scalars are written in place, on the list's own path.
        for (size_t i = 0; i < items.size(); ++i) {
          if (i) Put(out, ',');
          if (!Complete(inner, items[i], cf, path, out) && inner.IsNonNull()) null_element = true;
        }
      } else {
        for (size_t i = 0; i < items.size(); ++i) {
          if (i) Put(out, ',');
          path.push_back({{}, static_cast<int64_t>(i)});
          size_t elem_start = out.size();
          try {
            if (!Complete(inner, items[i], cf, path, out) && inner.IsNonNull()) null_element = true;
          } catch (const LimitExceeded&) {
            throw;
          } catch (const UnknownField&) {
            throw;
          } catch (...) {
            // An abort in one element empties the whole list, once every element is done.
            AddAbortAt(path);
            out.resize(elem_start);
            Put(out, "null");
            aborted = true;
          }
          path.pop_back();
        }
      }
      Put(out, ']');
      if (aborted) {
        out.resize(start);
        Put(out, "[]");
        return true;
      }
      if (null_element) {
        out.resize(start);
        Put(out, "null");
        return false;
      }
      return true;
    }
    if (v.IsAbsent()) {
      Put(out, "null");
      return false;
    }
    const TypeDef* named = schema_.Named(type);
    if (!named) throw RequestAbort(fmt::format("unknown type {}", type.name));
    if (named->IsLeaf()) {
      // The usual leaves in place; the rest through WriteLeaf.
      if (v.kind() == Out::Kind::String || v.kind() == Out::Kind::Enum) {
        WriteString(out, v.text());
      } else if (v.kind() == Out::Kind::Int) {
        PutInt(out, v.int_value());
      } else {
        WriteLeaf(v, out);
      }
      return true;
    }
    if (v.kind() != Out::Kind::Object) throw RequestAbort(fmt::format("value of {} is not an object", type.name));
    if (!cf.sub || cf.sub_type != named) {
      std::vector<const SelectionSet*> sets;
      sets.reserve(1 + cf.more.size());
      if (!cf.first->selection_set.empty()) sets.push_back(&cf.first->selection_set);
      for (const Selection* n : cf.more)
        if (!n->selection_set.empty()) sets.push_back(&n->selection_set);
      cf.sub = std::make_unique<std::vector<CollectedField>>();
      Collect(*named, sets, *cf.sub);
      cf.sub_type = named;
    }
    return CompleteObject(*named, v, *cf.sub, path, out);
  }

  bool CompleteObject(const TypeDef& type, const Out& record, const std::vector<CollectedField>& fields, Steps& path,
                      std::string& out) {
    size_t start = out.size();
    bool null_field = false;
    Put(out, '{');
    for (size_t i = 0; i < fields.size(); ++i) {
      WriteMemberKey(out, fields[i].key, i == 0);
      path.push_back({fields[i].key});
      bool ok = ResolveField(type, record, fields[i], path, out);
      path.pop_back();
      // A null non-null field nulls the object, but the other fields still run.
      if (!ok && fields[i].def && fields[i].def->type->IsNonNull()) null_field = true;
    }
    Put(out, '}');
    if (null_field) {
      out.resize(start);
      Put(out, "null");
      return false;
    }
    return true;
  }

  static void WriteLeaf(const Out& v, std::string& out) {
    switch (v.kind()) {
      case Out::Kind::String:
      case Out::Kind::Enum: WriteString(out, v.text()); return;
      case Out::Kind::Int: PutInt(out, v.int_value()); return;
      case Out::Kind::Float: out += json::FormatNumber(v.float_value()); return;
      case Out::Kind::Boolean:
        if (v.bool_value()) {
          Put(out, "true");
        } else {
          Put(out, "false");
        }
        return;
      case Out::Kind::Raw: out += v.text(); return;
      case Out::Kind::Any: {
        // Integers and booleans as the shared encoder writes them, without its walk: a
        // time series holds thousands.
        const json::Value& a = v.any();
        if (a.is_number_unsigned()) {
          PutInt(out, a.get<uint64_t>());
        } else if (a.is_number_integer()) {
          PutInt(out, a.get<int64_t>());
        } else if (a.is_boolean()) {
          if (a.get<bool>()) {
            Put(out, "true");
          } else {
            Put(out, "false");
          }
        } else {
          json::EncodeTo(out, a, {.escape_html = true});
        }
        Put(out, '\n');
        return;
      }
      case Out::Kind::List: {
        // A list held by a scalar (Any, JSONData) is written element by element.
        Put(out, '[');
        for (size_t i = 0; i < v.list().size(); ++i) {
          if (i) Put(out, ',');
          if (v.list()[i].IsAbsent()) {
            Put(out, "null");
          } else {
            WriteLeaf(v.list()[i], out);
          }
        }
        Put(out, ']');
        return;
      }
      case Out::Kind::Absent: Put(out, "null"); return;
      case Out::Kind::Object: throw RequestAbort("a record cannot be written as a scalar");
    }
  }

  const Engine& engine_;
  const Schema& schema_;
  const Document& doc_;
  const OperationDefinition& op_;
  Plan& plan_;
  const VariableMap& vars_;
  uint64_t vars_generation_;
  const Context& ctx_;
  const Tenant& tenant_;
  std::atomic<bool> varies_{false};
  ErrorList errors_;
  std::atomic<int64_t> completed_{0};  // taken in chunks (Count)
  std::atomic<int64_t> collection_steps_{0};
  uint64_t run_id_ = next_run_id.fetch_add(1, std::memory_order_relaxed) + 1;
};

Response ErrorResponse(int status, std::vector<GraphQLError> errors) {
  Response r;
  r.status = status;
  r.body = "{\"errors\":[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) r.body += ',';
    WriteError(r.body, errors[i]);
  }
  r.body += "],\"data\":null}";
  return r;
}

Response OneError(int status, std::string message, std::string code = {}) {
  GraphQLError e;
  e.message = std::move(message);
  e.code = std::move(code);
  return ErrorResponse(status, {std::move(e)});
}

}  // namespace

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options)
      : pool(options.pool ? std::move(options.pool)
                          : std::make_shared<task::ElasticPool>(task::ElasticPool::Options{.name = "graphql"})),
        cores(std::move(options.cores)) {}
  std::shared_ptr<task::ElasticPool> pool;
  std::shared_ptr<task::CoreTokens> cores;
  // Declared after the pool: it is stopped first, so it never hands work to a pool that
  // is going.
  RootRunMonitor monitor;
};

std::shared_ptr<Runtime> NewRuntime(RuntimeOptions options) { return std::make_shared<Runtime>(std::move(options)); }

const std::shared_ptr<Runtime>& DefaultRuntime() {
  static const auto* runtime = new std::shared_ptr<Runtime>(NewRuntime());
  return *runtime;
}

task::ElasticPool& PoolOf(Runtime& runtime) { return *runtime.pool; }

namespace {
RootRunMonitor& MonitorOf(const Engine& engine) { return engine.runtime().monitor; }

// The engine's token on this thread: what a wait gives back and takes again.
struct HeldToken {
  task::CoreTokens* cores = nullptr;
  std::optional<task::CoreTokens::Token>* token = nullptr;
};
thread_local HeldToken held_token;
}  // namespace

CpuSection::CpuSection(Runtime& runtime, const Context& ctx) {
  if (!runtime.cores || held_token.token) return;
  auto token = runtime.cores->Acquire(ctx);
  if (!token) {
    failure_ = std::move(token.error());
    return;
  }
  token_ = std::move(*token);
  held_token = {runtime.cores.get(), &token_};
}

CpuSection::~CpuSection() {
  if (held_token.token == &token_) held_token = {};
}

WaitSection::WaitSection(const Context& ctx) : ctx_(ctx) {
  if (held_token.token && *held_token.token) {
    held_token.token->reset();
    released_ = true;
  }
}

WaitSection::~WaitSection() {
  if (!released_ || !held_token.token) return;
  // A context that ended meanwhile leaves the rest of the work without a token: it only
  // writes what the resolvers answered.
  if (auto token = held_token.cores->Acquire(ctx_)) *held_token.token = std::move(*token);
}

Engine::Engine(std::shared_ptr<const Schema> schema, Bindings bindings, ExecutionLimits limits,
               std::shared_ptr<Runtime> runtime)
    : schema_(std::move(schema)),
      bindings_(std::move(bindings)),
      limits_(limits),
      runtime_(runtime ? std::move(runtime) : DefaultRuntime()) {
  static std::atomic<uint64_t> engines{0};
  id_ = engines.fetch_add(1, std::memory_order_relaxed) + 1;
  if (limits_.root_parallelism == 0) limits_.root_parallelism = 1;
  BindIntrospection(introspection_);
  for (const auto& t : schema_->Types()) {
    if (t->kind != TypeKind::Object) continue;
    bool intro = t->name.starts_with("__");
    for (const auto& f : t->fields)
      bound_[&f] = {FindBinding(t->name, f.name), !intro && bindings_.IsBlocking(t->name, f.name)};
  }
  if (const TypeDef* q = schema_->QueryType())
    for (const char* meta : {"__schema", "__type"})
      if (const FieldDef* f = LookupField(*schema_, *q, meta)) bound_[f] = {introspection_.Find("__meta", meta), false};
}

const FieldFn* Engine::FindBinding(std::string_view type, std::string_view field) const {
  if (type.starts_with("__")) return introspection_.Find(type, field);
  return bindings_.Find(type, field);
}

std::expected<std::shared_ptr<const Document>, Response> Engine::Prepare(std::string_view query) const {
  auto doc = ParseDocument(query);
  if (!doc) {
    GraphQLError e;
    e.message = "Syntax Error: " + doc.error().message;
    e.locations.push_back(doc.error().loc);
    e.code = "GRAPHQL_PARSE_FAILED";
    return std::unexpected(ErrorResponse(422, {std::move(e)}));
  }
  auto errors = Validate(*schema_, *doc, limits_.validation);
  if (!errors.empty()) {
    std::vector<GraphQLError> out;
    for (auto& v : errors) {
      GraphQLError e;
      e.message = std::move(v.message);
      e.locations = std::move(v.locations);
      e.code = "GRAPHQL_VALIDATION_FAILED";
      out.push_back(std::move(e));
    }
    return std::unexpected(ErrorResponse(422, std::move(out)));
  }
  return std::make_shared<const Document>(std::move(*doc));
}

Response Engine::ExecutePrepared(const Document& doc, const Request& req, const Context& ctx) const {
  CpuSection cpu(*runtime_, ctx);
  if (cpu.failure()) return OneError(503, cpu.failure()->Text());
  const OperationDefinition* op = nullptr;
  if (req.operation_name.empty()) {
    if (doc.operations.size() != 1)
      return OneError(422, doc.operations.empty() ? "no operation provided" : "operation name is required",
                      "GRAPHQL_VALIDATION_FAILED");
    op = &doc.operations[0];
  } else {
    for (const auto& o : doc.operations)
      if (o.name == req.operation_name) op = &o;
    if (!op) return OneError(422, fmt::format("operation {} not found", req.operation_name), "GRAPHQL_VALIDATION_FAILED");
  }
  PlanStore* store = doc.plans.store.get();
  std::unique_ptr<Plan> plan = store ? store->Take(id_, op) : nullptr;
  if (!plan) plan = std::make_unique<Plan>();
  // The same variables as last time need no second coercion; the same text is not even read.
  const Value* raw = &req.variables;
  Value read;
  bool same_text = !req.variables_text.empty() && plan->has_variables && !plan->raw_variables_text.empty() &&
                   plan->raw_variables_text == req.variables_text;
  if (!req.variables_text.empty() && !same_text) {
    auto parsed = ParseJSON(req.variables_text, kMaxJSONDepth - req.variables_depth, req.variables_offset);
    if (!parsed) return OneError(400, "json request body could not be decoded: " + parsed.error().Text());
    read = std::move(*parsed);
    raw = &read;
  }
  // Large variables stay out of the store (they would be kept with every cached document),
  // and are not copied for it either.
  bool keep = true;
  if (!same_text && (!plan->has_variables || !SameValue(plan->raw_variables, *raw))) {
    auto vars = CoerceVariables(*schema_, *op, *raw);
    if (!vars) return OneError(422, vars.error().Text(), "GRAPHQL_VALIDATION_FAILED");
    plan->variables = std::make_shared<const VariableMap>(std::move(*vars));
    size_t budget = kMaxKeptVariableBytes;
    keep = SmallValue(*raw, budget);
    if (!keep) {
      plan->raw_variables = Value();
    } else {
      plan->raw_variables = raw == &read ? std::move(read) : *raw;
    }
    plan->raw_variables_text.clear();
    plan->has_variables = true;
    plan->generation = variables_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    if (plan->collection_uses_variables) {
      plan->fields.clear();
      plan->collected = false;
      plan->collection_uses_variables = false;
    }
  }
  // Equal texts are equal values: the next request may match the text alone.
  if (keep && !req.variables_text.empty() && !same_text) plan->raw_variables_text.assign(req.variables_text);
  if (op->kind != "query" && op->kind != "mutation") return OneError(200, "unsupported GraphQL operation");
  if (!schema_->RootType(op->kind)) return OneError(200, "unsupported GraphQL operation");

  OperationRun run(*this, doc, *op, *plan, ctx, req.tenant);
  std::string data;
  // Sized after recent answers, so that a large answer is not copied while it grows.
  data.reserve(std::min<size_t>(answer_size_hint_.load(std::memory_order_relaxed), 16 << 20));
  data += "{\"data\":";
  try {
    run.Run(data);
  } catch (const LimitExceeded& over) {
    if (over.collection)
      return OneError(422,
                      fmt::format("operation exceeds the limit of {} collected selections", limits_.max_collection_steps),
                      "COMPLEXITY_LIMIT_EXCEEDED");
    return OneError(422, fmt::format("operation exceeds the limit of {} completed fields", limits_.max_completed_fields),
                    "COMPLEXITY_LIMIT_EXCEEDED");
  } catch (const UnknownField& u) {
    RecoverAbort(std::make_exception_ptr(RequestAbort(fmt::format("unknown field \"{}\"", u.name))));
    return OneError(422, "internal system error");
  } catch (...) {
    GraphQLError e = RecoverAbort(std::current_exception());
    return ErrorResponse(422, {std::move(e)});
  }
  if (run.varies()) plan->collection_uses_variables = true;
  if (store && keep) store->Give(id_, op, std::move(plan));
  Response r;
  auto errors = run.errors().Take();
  data += '}';
  answer_size_hint_.store(data.size() + 64, std::memory_order_relaxed);
  if (errors.empty()) {
    // The data was written after its prefix, so the common answer is not copied again.
    r.body = std::move(data);
    return r;
  }
  r.body.reserve(data.size() + 64 * errors.size());
  r.body += "{\"errors\":[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) r.body += ',';
    WriteError(r.body, errors[i]);
  }
  r.body += "],";
  r.body.append(data, 1);
  return r;
}

Response Execute(const Engine& engine, const Request& req, const Context& ctx) {
  CpuSection cpu(engine.runtime(), ctx);
  if (cpu.failure()) return OneError(503, cpu.failure()->Text());
  auto doc = engine.Prepare(req.query);
  if (!doc) return std::move(doc.error());
  return engine.ExecutePrepared(**doc, req, ctx);
}

}  // namespace nta::graphql
