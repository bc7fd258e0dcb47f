#include "platform/graphql/operation.h"
#include "platform/stack/stack.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/graphql/root_run.h"
#include "platform/json/writer.h"

// The executor. An operation runs over its plan: the root fields are collected once per
// document and kept, and each field's sub-selections, binding and variable-free arguments
// are worked out on first use and kept beside it, so a document run again only resolves
// and writes. Completion follows the schema's type references and writes the answer's
// JSON text as it goes, straight into the answer where it can; a null that rises to a
// non-null position truncates what its parent wrote and writes null instead. A query's
// root fields run on the calling thread, which calls in helpers from the runtime's pool
// (root_run.h) when one waits or the run lasts; a mutation's run one after another.
namespace nta::graphql {

namespace {

using json::TextWriter;

// A response key's bytes: a short key (most are) as two overlapping words.
[[gnu::always_inline]] inline void CopyKey(char* p, std::string_view key) {
  const char* q = key.data();
  size_t n = key.size();
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, q, 8);
    std::memcpy(&b, q + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, q, 4);
    std::memcpy(&b, q + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n > 0 && n < 4) {
    p[0] = q[0];
    p[n / 2] = q[n / 2];
    p[n - 1] = q[n - 1];
  } else if (n > 16) {
    std::memcpy(p, q, n);
  }
}

// A GraphQL name as a JSON string: it never needs escaping.
inline void WriteKey(TextWriter& out, std::string_view key) {
  out.Reserve(key.size() + 2);
  char* p = out.cursor();
  *p++ = '"';
  CopyKey(p, key);
  p += key.size();
  *p++ = '"';
  out.Advance(p);
}

// One member's opening: the separator when it is not the first, the key (a GraphQL name,
// which never needs escaping) and the colon.
[[gnu::always_inline]] inline void WriteMemberKey(TextWriter& out, std::string_view key, bool first) {
  out.Reserve(key.size() + 4);
  char* p = out.cursor();
  *p = ',';
  p += first ? 0 : 1;
  *p++ = '"';
  CopyKey(p, key);
  p += key.size();
  *p++ = '"';
  *p++ = ':';
  out.Advance(p);
}

}  // namespace

namespace {

// The path being walked; see FieldPath.
using Step = FieldPath::Step;

// Whether a literal refers to a variable anywhere inside.
bool UsesVariables(const Value& v) {
  if (v.kind == Value::Kind::Variable) return true;
  for (const auto& e : v.list)
    if (UsesVariables(e)) return true;
  for (const auto& [k, e] : v.fields)
    if (UsesVariables(e)) return true;
  return false;
}


// Ids of operation runs, for the per-thread share of the field limit; 0 is none.
std::atomic<uint64_t> next_run_id{0};

const Value kEmptyArgs = [] {
  Value v;
  v.kind = Value::Kind::Object;
  return v;
}();

class OperationRun final : private json::GrowthWatch {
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
      if (!cf.def) throw UnknownField{std::string(cf.first->name)};
      TextWriter out(data, this);
      size_t start = out.size();
      out.Put('{');
      WriteMemberKey(out, cf.key, true);
      const Step path{nullptr, cf.key};
      Begin(out);
      bool ok = ResolveField(*root, Out(), cf, path, out);
      Settle(out);
      if (!ok && cf.def->type->IsNonNull()) {
        out.Truncate(start);
        out.Put("null");
        return;
      }
      out.Put('}');
      return;
    }
    // Root fields run on the calling thread write straight into the answer, in order,
    // as long as no helper has taken one before them; the others (and __schema, __type
    // and __typename, answered first) write into slots that are appended in order.
    std::vector<std::string> slots(fields.size());
    plan_.slot_sizes.resize(fields.size(), 512);
    std::vector<size_t> deferred;
    deferred.reserve(fields.size());
    std::vector<char> nulls(fields.size(), 0);
    bool blocking = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      const auto& cf = fields[i];
      std::string_view name = cf.first->name;
      if (name == "__typename") {
        json::QuoteTo(slots[i], root->name);
      } else if (op_.kind == "query" && (name == "__schema" || name == "__type")) {
        const Step path{nullptr, cf.key};
        TextWriter out(slots[i], this);
        Begin(out);
        ResolveField(*root, Out(), cf, path, out);
        Settle(out);
      } else if (cf.def) {
        deferred.push_back(i);
        if (cf.blocking) blocking = true;
      } else {
        throw UnknownField{std::string(name)};
      }
    }
    size_t start = data.size();
    data += '{';
    size_t appended = 0;  // fields written to the answer so far
    auto append_upto = [&](TextWriter& out, size_t end) {
      for (; appended < end; ++appended) {
        WriteMemberKey(out, fields[appended].key, appended == 0);
        out.Append(slots[appended]);
        std::string().swap(slots[appended]);
      }
    };
    auto run_one = [&](size_t slot, bool direct) {
      // A helper's task takes a core token of its own; the calling thread has one already.
      CpuSection cpu(engine_.runtime(), ctx_);
      // A run that ended (a limit, a client gone) starts no more root fields.
      if (ended_.load(std::memory_order_relaxed)) End({});
      const Step path{nullptr, fields[slot].key};
      bool ok;
      if (direct) {
        TextWriter out(data, this);
        append_upto(out, slot);
        WriteMemberKey(out, fields[slot].key, slot == 0);
        Begin(out);
        ok = ResolveField(*root, Out(), fields[slot], path, out);
        Settle(out);
        appended = slot + 1;
      } else {
        // Room for the answer the field gave last time (or a typical one), so that a
        // slot does not grow step by step.
        slots[slot].reserve(std::min<size_t>(plan_.slot_sizes[slot], 1 << 20));
        {
          TextWriter out(slots[slot], this);
          Begin(out);
          ok = ResolveField(*root, Out(), fields[slot], path, out);
          Settle(out);
        }
        plan_.slot_sizes[slot] = slots[slot].size() + 64;
      }
      if (!ok && fields[slot].def->type->IsNonNull()) nulls[slot] = 1;
    };
    if (op_.kind == "mutation") {
      for (size_t slot : deferred) run_one(slot, true);
    } else {
      RunConcurrently(deferred, run_one, blocking);
    }
    // The calling thread's chunk of completed fields lasts across its root fields (a
    // helper gives its own back after each one it runs).
    GiveBackQuota();
    {
      TextWriter out(data, this);
      append_upto(out, fields.size());
      out.Put('}');
    }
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
  // pool workers; returns when all are done. Helpers are called in at once when a field is
  // declared blocking, when a field of the run begins to wait (its WaitSection), or when
  // the calling thread finishes an entry after the run has lasted kHelpAfter with entries
  // still waiting; so quick root fields cost no thread wake-up at all, and no thread
  // watches the clock. (A field that blocks without being declared to keeps the entries
  // after it waiting until it returns: waiting resolvers are bound with BindBlocking.)
  template <typename Fn>
  void RunConcurrently(const std::vector<size_t>& entries, Fn& run_one, bool blocking) {
    if (entries.empty()) return;
    if (entries.size() == 1 || engine_.limits().root_parallelism <= 1) {
      for (size_t e : entries) run_one(e, true);
      return;
    }
    // Helpers charge the copies they make to the request's charge, as its thread does.
    std::function<void(size_t)> run = [&, charge = json::CurrentCharge()](size_t i) {
      json::ChargeScope charged(charge);
      run_one(entries[i], false);
      GiveBackQuota();
    };
    auto r = std::make_shared<RootRun>();
    r->total = entries.size();
    r->max_helpers = std::min(r->total - 1, engine_.limits().root_parallelism - 1);
    r->pool = &PoolOf(engine_.runtime());
    r->share = HelpersOf(engine_.runtime());
    r->run = &run;
    r->failures.resize(r->total);
    if (blocking) RootRun::CallHelpers(r);
    RootRunScope scope(r);
    const auto began = std::chrono::steady_clock::now();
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
      if (!r->helped.load(std::memory_order_relaxed) && r->Waiting() &&
          std::chrono::steady_clock::now() - began >= kHelpAfter)
        RootRun::CallHelpers(r);
    }
    if (r->done.load(std::memory_order_acquire) != r->total) {
      WaitSection wait(ctx_);
      std::unique_lock lock(r->mu);
      r->cv.wait(lock, [&] { return r->done.load(std::memory_order_acquire) == r->total; });
    }
    for (auto& f : r->failures)
      if (f) std::rethrow_exception(f);
  }

  bool Included(std::span<const Directive> dirs) {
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

  // How long the calling thread runs quick root fields alone before it calls in helpers.
  static constexpr std::chrono::microseconds kHelpAfter{1000};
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
    // The collected fields are the request's too: counted in its charge before they are
    // made (a field of a thousand aliases under each of many list aliases holds more than
    // its answer).
    if (json::CurrentCharge()) json::TakeOrThrow(json::HeapBytes(hint * sizeof(CollectedField)));
    out.reserve(hint);
    for (const auto* set : sets) CollectInto(type, *set, out, st);
    if (collection_steps_.fetch_add(st.steps, std::memory_order_relaxed) + st.steps >
        engine_.limits().max_collection_steps)
      End({.collection = true});
  }

  [[gnu::noinline]] static void GrowCollected(std::vector<CollectedField>& out) {
    const size_t grown = std::max<size_t>(8, 2 * out.capacity());
    if (json::CurrentCharge())
      json::TakeOrThrow(json::HeapBytes(grown * sizeof(CollectedField)) -
                        (out.capacity() ? json::HeapBytes(out.capacity() * sizeof(CollectedField)) : 0));
    out.reserve(grown);
  }

  size_t FindKey(std::vector<CollectedField>& out, CollectState& st, std::string_view key) {
    if (out.size() <= kScanLimit) {
      for (size_t i = 0; i < out.size(); ++i)
        if (out[i].key == key) return i;
      return out.size();
    }
    if (st.index.empty()) {
      // A node and a bucket per key, for as many keys as the set may collect.
      if (json::CurrentCharge()) json::TakeOrThrow(out.capacity() * (json::HeapBytes(32) + sizeof(void*)));
      for (size_t i = 0; i < out.size(); ++i) st.index.emplace(out[i].key, i);
    }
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
            // A spread fragment's fields go past the room its one selection was counted
            // for: the list's growth is charged before it is made.
            if (out.size() == out.capacity()) [[unlikely]] GrowCollected(out);
            out.push_back(std::move(cf));
            if (!st.index.empty()) st.index.emplace(key, at);
          }
          if (out[at].first != &s) out[at].more.push_back(&s);
          break;
        }
        case Selection::Kind::InlineFragment:
          if (!s.type_condition.empty() && s.type_condition != type.name) break;
          // Fragments nest within one level of fields: validation bounds how deep, the
          // stack this runs on bounds what fits (frames are far larger in some builds).
          if (stack::Exhausted()) End({.too_deep = true});
          CollectInto(type, s.selection_set, out, st);
          break;
        case Selection::Kind::FragmentSpread: {
          if (!st.Visit(s.name)) break;
          const FragmentDefinition* f = doc_.Fragment(s.name);
          if (!f || f->type_condition != type.name) break;
          if (stack::Exhausted()) End({.too_deep = true});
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
  // Where a thread takes a chunk it also charges the answer bytes its writer wrote since
  // the last chunk and looks at the request's context: a run ends within a chunk of fields
  // of going over, or of its client going away. A leaf large enough to matter is charged
  // before it is written (Room).
  static constexpr int64_t kQuotaChunk = 32;
  static constexpr size_t kLargeLeaf = 64 << 10;
  struct Quota {
    uint64_t run = 0;
    int64_t left = 0;
    const TextWriter* writer = nullptr;  // whose bytes are charged from charged_at on
    size_t charged_at = 0;
  };
  static Quota& ThreadQuota() {
    static thread_local Quota q;
    return q;
  }
  void Count(const TextWriter& out) {
    Quota& q = ThreadQuota();
    if (q.run == run_id_ && q.left > 0) {
      --q.left;
      return;
    }
    TakeQuota(q, out);
  }
  [[gnu::noinline]] void TakeQuota(Quota& q, const TextWriter& out) {
    if (q.run != run_id_) q = Quota{.run = run_id_};
    q.left = 0;
    Check(q, out, 0);
    int64_t got = completed_.fetch_add(kQuotaChunk, std::memory_order_relaxed);
    int64_t usable = std::clamp<int64_t>(engine_.limits().max_completed_fields - got, 0, kQuotaChunk);
    // Near the limit only what is left is taken.
    if (usable < kQuotaChunk) completed_.fetch_sub(kQuotaChunk - usable, std::memory_order_relaxed);
    if (usable == 0) End({});
    q.left = usable - 1;
  }
  // Charges what `out` wrote since the last charge and `more` bytes about to be written;
  // ends the run when that is over the answer limit, or when the run ended elsewhere or its
  // context did.
  void Check(Quota& q, const TextWriter& out, size_t more) {
    if (ended_.load(std::memory_order_relaxed)) End({});
    if (ctx_.Done()) End({.cancelled = true});
    int64_t delta = static_cast<int64_t>(more);
    if (q.writer == &out) delta += static_cast<int64_t>(out.size()) - static_cast<int64_t>(q.charged_at);
    q.writer = &out;
    q.charged_at = out.size() + more;
    if (answer_bytes_.fetch_add(delta, std::memory_order_relaxed) + delta > engine_.limits().max_answer_bytes)
      End({.answer = true});
  }
  // A writer of the answer about to grow: what it wrote is charged, with a large write that
  // is about to be made (a JSON value's long text), and the context looked at, before the
  // room for it is made.
  // The room it grows by is counted in the request's charge (the ledger its body and
  // values are in) before it is made, so that the answers of concurrent requests are
  // bounded by the budget together; past the request's share the run ends (503 or 413).
  // A writer is counted from kChargedRoom on: the small ones (a field's, an element's) grow
  // often and hold little, and the large ones are what concurrent requests add up.
  void Growing(const TextWriter& out, size_t need) override {
    Room(need > kLargeLeaf ? need : 0, out);
    const size_t grown = out.GrownCapacity(need);
    if (grown >= kChargedRoom) [[unlikely]] ChargeRoom(out.capacity(), grown);
  }
  static constexpr size_t kChargedRoom = 4096;
  [[gnu::noinline]] static void ChargeRoom(size_t had, size_t grown) {
    if (!json::CurrentCharge()) return;
    json::TakeOrThrow(json::HeapBytes(grown) - (had >= kChargedRoom ? json::HeapBytes(had) : 0));
  }
  // Room for a large leaf, charged before it is written.
  [[gnu::noinline]] void Room(size_t n, const TextWriter& out) {
    Quota& q = ThreadQuota();
    if (q.run != run_id_) q = Quota{.run = run_id_};
    Check(q, out, n);
  }
  // A root field's writer about to write: what it writes is charged from here. The chunk
  // of fields the thread took for an earlier root field lasts into this one, so its first
  // field may take no chunk (whose check would have started the count).
  void Begin(const TextWriter& out) {
    Quota& q = ThreadQuota();
    if (q.run != run_id_) return;  // the first Count takes a chunk and starts the count
    q.writer = &out;
    q.charged_at = out.size();
  }
  // Charges what `out` wrote, before the writer goes (the end of a root field's writing).
  void Settle(const TextWriter& out) {
    Quota& q = ThreadQuota();
    if (q.run != run_id_ || q.writer != &out) return;
    answer_bytes_.fetch_add(static_cast<int64_t>(out.size()) - static_cast<int64_t>(q.charged_at),
                            std::memory_order_relaxed);
    q.writer = nullptr;
  }
  void GiveBackQuota() {
    Quota& q = ThreadQuota();
    if (q.run != run_id_) return;
    if (q.left > 0) completed_.fetch_sub(q.left, std::memory_order_relaxed);
    q = Quota{};
  }
  // Ends the run; the first reason to end it is the one every thread gives.
  [[noreturn]] [[gnu::noinline]] void End(LimitExceeded why) {
    uint8_t reason = why.too_deep ? 5 : why.cancelled ? 4 : why.answer ? 3 : why.collection ? 2 : 1;
    uint8_t none = 0;
    if (!ended_.compare_exchange_strong(none, reason, std::memory_order_relaxed)) reason = none;
    throw LimitExceeded{
        .collection = reason == 2, .answer = reason == 3, .cancelled = reason == 4, .too_deep = reason == 5};
  }

  // Resolves one field and writes its value; false when it wrote null.
  bool ResolveField(const TypeDef& parent_type, const Out& parent, const CollectedField& cf, const Step& path,
                    TextWriter& out) {
    Count(out);
    if (cf.plain) return ResolvePlain(parent_type, parent, cf, path, out);
    return ResolveAny(parent_type, parent, cf, path, out);
  }

  // ResolveField for every other field, and for every field on its first use: out of line,
  // so that the plain path does not pay for its set-up.
  [[gnu::noinline]] bool ResolveAny(const TypeDef& parent_type, const Out& parent, const CollectedField& cf,
                                    const Step& path, TextWriter& out) {
    if (cf.is_typename) {
      WriteKey(out, parent_type.name);
      return true;
    }
    std::string_view name = cf.first->name;
    if (!cf.def) throw UnknownField{std::string(name)};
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
      const TypeRef& type = *cf.def->type;
      const TypeRef& base = type.IsNonNull() ? *type.of : type;
      if (base.kind == TypeRef::Kind::Named)
        if (const TypeDef* named = schema_.Named(base); named && named->IsLeaf()) {
          cf.leaf = true;
          cf.leaf_non_null = type.IsNonNull();
        }
      cf.plain = cf.fn && !cf.blocking && cf.def->args.empty();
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
      const FieldOccurrences occurrences{cf.more, &doc_};
      FieldCall call{ctx_, schema_, parent_type, *cf.def, *cf.first, cf.args ? *cf.args : kEmptyArgs,
                     parent, field_path, errors_, vars_, tenant_, &occurrences};
      FieldResult r = [&] {
        if (!fn) return FieldResult(FieldFail(fmt::format("no resolver for {}.{}", parent_type.name, name)));
        // A resolver that waits on a peer does so without the thread's core token.
        std::optional<WaitSection> wait;
        if (cf.blocking) wait.emplace(ctx_);
        return (*fn)(call);
      }();
      if (!r) return Failed(r.error(), path, out);
      if (cf.leaf) return CompleteLeaf(*r, cf.leaf_non_null, path, out);
      return Complete(*cf.def->type, *r, cf, path, out);
    } catch (const LimitExceeded&) {
      throw;
    } catch (const UnknownField&) {
      throw;
    } catch (const json::ChargeRefused&) {
      throw;
    } catch (...) {
      AddAbortAt(path);
      out.Truncate(start);
      out.Put("null");
      return false;
    }
  }

  // ResolveField for a field whose binding was found, which takes no arguments and does not
  // wait (most fields of a record): only the call and the completion are left. Small, and
  // kept apart from the general path, as every field of every object of a list runs it; its
  // catch ladder is the general path's, written out again because a shared guard around a
  // lambda measured 14% slower on lists of small objects.
  bool ResolvePlain(const TypeDef& parent_type, const Out& parent, const CollectedField& cf, const Step& path,
                    TextWriter& out) {
    size_t start = out.size();
    try {
      FieldPath field_path(path);
      FieldCall call{ctx_, schema_, parent_type, *cf.def, *cf.first, kEmptyArgs, parent, field_path, errors_, vars_, tenant_};
      FieldResult r = (*cf.fn)(call);
      if (!r) [[unlikely]] return Failed(r.error(), path, out);
      if (cf.leaf) return CompleteLeaf(*r, cf.leaf_non_null, path, out);
      return Complete(*cf.def->type, *r, cf, path, out);
    } catch (const LimitExceeded&) {
      throw;
    } catch (const UnknownField&) {
      throw;
    } catch (const json::ChargeRefused&) {
      throw;
    } catch (...) {
      AddAbortAt(path);
      out.Truncate(start);
      out.Put("null");
      return false;
    }
  }

  // The error a resolver answered, at its own path or the field's; the field is null.
  [[gnu::noinline]] bool Failed(FieldError& e, const Step& path, TextWriter& out) {
    if (e.path) {
      errors_.AddAt(*e.path, std::move(e.message));
    } else {
      errors_.AddAt(FieldPath::ToPath(path), std::move(e.message));
    }
    out.Put("null");
    return false;
  }

  // Records the exception being handled as the field error at `path`; called only from
  // a catch block.
  void AddAbortAt(const Step& path) {
    GraphQLError e = RecoverAbort(std::current_exception());
    e.has_path = true;
    e.path = FieldPath::ToPath(path);
    errors_.Add(std::move(e));
  }

  // A non-null position whose value is missing; a null that rose from below has its error.
  // Out of line, and the leaf writer below forced inline: the completion of every field
  // stays small (measured in instruction counts).
  [[gnu::noinline]] void MissingNonNull(const Step& path) {
    Path at = FieldPath::ToPath(path);
    if (!errors_.HasAt(at)) errors_.AddAt(at, "must not be null");
  }

  // Complete for a field whose type is a leaf or a non-null leaf, the same steps.
  [[gnu::always_inline]] bool CompleteLeaf(const Out& v, bool non_null, const Step& path, TextWriter& out) {
    if (v.IsAbsent()) {
      out.Put("null");
      if (non_null) MissingNonNull(path);
      return false;
    }
    WriteLeafInPlace(v, out);
    return true;
  }

  // The usual leaves in place; the rest through WriteLeaf.
  [[gnu::always_inline]] void WriteLeafInPlace(const Out& v, TextWriter& out) {
    if (v.kind() == Out::Kind::String || v.kind() == Out::Kind::Enum) {
      if (v.text().size() > kLargeLeaf) [[unlikely]] Room(v.text().size() + 2, out);
      out.Quote(v.text());
    } else if (v.kind() == Out::Kind::Int) {
      out.PutInt(v.int_value());
    } else if (v.kind() == Out::Kind::Any && v.any().is_number_integer()) {
      // An integer of a JSON value (a time series holds thousands), as WriteLeaf writes it.
      PutInteger(v.any(), out);
      out.Put('\n');
    } else if (v.kind() == Out::Kind::Raw) {
      if (v.text().size() > kLargeLeaf) [[unlikely]] Room(v.text().size(), out);
      WriteLeaf(v, out);
    } else {
      // A JSON value is held whole already: it is charged once written, when large (a
      // walk to size it first cost more than writing the small ones that most are); a
      // large text in it is charged before it is copied in, where the writer grows
      // (Growing).
      size_t at = out.size();
      WriteLeaf(v, out);
      if (out.size() - at > kLargeLeaf) [[unlikely]] Room(0, out);
    }
  }

  // A JSON value that is an integer, signed or not.
  [[gnu::always_inline]] static void PutInteger(const json::Value& a, TextWriter& out) {
    if (a.is_number_unsigned()) {
      out.PutInt(*a.get_ptr<const json::Value::number_unsigned_t*>());
    } else {
      out.PutInt(*a.get_ptr<const json::Value::number_integer_t*>());
    }
  }

  bool Complete(const TypeRef& type, const Out& v, const CollectedField& cf, const Step& path, TextWriter& out) {
    if (type.IsNonNull()) {
      const TypeRef& base = *type.of;
      bool ok = base.IsList() ? CompleteList(base, v, cf, path, out, true) : CompleteNamed(base, v, cf, path, out);
      // Only where the value itself is missing; a null that rose from below has its error.
      if (!ok && v.IsAbsent()) MissingNonNull(path);
      return ok;
    }
    return type.IsList() ? CompleteList(type, v, cf, path, out, false) : CompleteNamed(type, v, cf, path, out);
  }

  // A list, which is empty where it is absent and non-null.
  bool CompleteList(const TypeRef& type, const Out& v, const CollectedField& cf, const Step& path, TextWriter& out,
                    bool non_null) {
    if (v.IsAbsent()) {
      if (non_null) {
        out.Put("[]");
      } else {
        out.Put("null");
      }
      return non_null;
    }
    if (v.kind() != Out::Kind::List) throw RequestAbort(fmt::format("value of {} is not a list", type.ToString()));
    const TypeRef& inner = *type.of;
    const bool inner_non_null = inner.IsNonNull();
    const TypeRef& inner_base = inner_non_null ? *inner.of : inner;
    const TypeDef* named = schema_.Named(inner);
    size_t start = out.size();
    bool null_element = false;
    bool aborted = false;
    out.Put('[');
    const auto& items = v.list();
    if (named && named->IsLeaf()) {
      // Scalars are written in place, on the list's own path.
      bool flat = !inner_base.IsList();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.Put(',');
        bool ok = flat ? CompleteLeaf(items[i], inner_non_null, path, out) : Complete(inner, items[i], cf, path, out);
        if (!ok && inner_non_null) null_element = true;
      }
    } else {
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.Put(',');
        const Step at{&path, {}, static_cast<int64_t>(i)};
        size_t elem_start = out.size();
        try {
          if (!Complete(inner, items[i], cf, at, out) && inner_non_null) null_element = true;
        } catch (const LimitExceeded&) {
          throw;
        } catch (const UnknownField&) {
          throw;
        } catch (const json::ChargeRefused&) {
          throw;
        } catch (...) {
          // An abort in one element empties the whole list, once every element is done.
          AddAbortAt(at);
          out.Truncate(elem_start);
          out.Put("null");
          aborted = true;
        }
      }
    }
    out.Put(']');
    if (aborted) {
      out.Truncate(start);
      out.Put("[]");
      return true;
    }
    if (null_element) {
      out.Truncate(start);
      out.Put("null");
      return false;
    }
    return true;
  }

  // A leaf or an object, nullable here.
  bool CompleteNamed(const TypeRef& type, const Out& v, const CollectedField& cf, const Step& path, TextWriter& out) {
    if (v.IsAbsent()) {
      out.Put("null");
      return false;
    }
    const TypeDef* named = schema_.Named(type);
    if (!named) throw RequestAbort(fmt::format("unknown type {}", type.name));
    if (named->IsLeaf()) {
      WriteLeafInPlace(v, out);
      return true;
    }
    if (v.kind() != Out::Kind::Object) throw RequestAbort(fmt::format("value of {} is not an object", type.name));
    if (!cf.sub || cf.sub_type != named) CollectSub(cf, *named);
    return CompleteObject(*named, v, *cf.sub, path, out);
  }

  // The sub-selections of a field's occurrences, collected for the object type they
  // complete, on first use.
  [[gnu::noinline]] void CollectSub(const CollectedField& cf, const TypeDef& named) {
    std::vector<const SelectionSet*> sets;
    sets.reserve(1 + cf.more.size());
    if (!cf.first->selection_set.empty()) sets.push_back(&cf.first->selection_set);
    for (const Selection* n : cf.more)
      if (!n->selection_set.empty()) sets.push_back(&n->selection_set);
    cf.sub = std::make_unique<std::vector<CollectedField>>();
    Collect(named, sets, *cf.sub);
    cf.sub_type = &named;
  }

  bool CompleteObject(const TypeDef& type, const Out& record, const std::vector<CollectedField>& fields, const Step& path,
                      TextWriter& out) {
    size_t start = out.size();
    bool null_field = false;
    out.Put('{');
    for (size_t i = 0; i < fields.size(); ++i) {
      WriteMemberKey(out, fields[i].key, i == 0);
      const Step at{&path, fields[i].key};
      bool ok = ResolveField(type, record, fields[i], at, out);
      // A null non-null field nulls the object, but the other fields still run.
      if (!ok && fields[i].def && fields[i].def->type->IsNonNull()) null_field = true;
    }
    out.Put('}');
    if (null_field) {
      out.Truncate(start);
      out.Put("null");
      return false;
    }
    return true;
  }

  static void WriteLeaf(const Out& v, TextWriter& out) {
    switch (v.kind()) {
      case Out::Kind::String:
      case Out::Kind::Enum: out.Quote(v.text()); return;
      case Out::Kind::Int: out.PutInt(v.int_value()); return;
      case Out::Kind::Float: out.Append(json::FormatNumber(v.float_value())); return;
      case Out::Kind::Boolean:
        if (v.bool_value()) {
          out.Put("true");
        } else {
          out.Put("false");
        }
        return;
      case Out::Kind::Raw: out.Append(v.text()); return;
      case Out::Kind::Json: json::EncodeTo(out, v.any()); return;
      case Out::Kind::Any: {
        // Integers and booleans as the shared encoder writes them, without its walk: a
        // time series holds thousands.
        const json::Value& a = v.any();
        if (a.is_number_integer()) {
          PutInteger(a, out);
        } else if (a.is_boolean()) {
          if (a.get<bool>()) {
            out.Put("true");
          } else {
            out.Put("false");
          }
        } else {
          json::EncodeTo(out, a, {.escape_html = true});
        }
        out.Put('\n');
        return;
      }
      case Out::Kind::List: {
        // A list held by a scalar (Any, JSONData) is written element by element.
        out.Put('[');
        for (size_t i = 0; i < v.list().size(); ++i) {
          if (i) out.Put(',');
          if (v.list()[i].IsAbsent()) {
            out.Put("null");
          } else {
            WriteLeaf(v.list()[i], out);
          }
        }
        out.Put(']');
        return;
      }
      case Out::Kind::Absent: out.Put("null"); return;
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
  std::atomic<int64_t> answer_bytes_{0};  // charged where a thread takes a chunk (Check)
  std::atomic<uint8_t> ended_{0};         // the reason the run ended (End), 0 while it runs
  uint64_t run_id_ = next_run_id.fetch_add(1, std::memory_order_relaxed) + 1;
};

}  // namespace

OperationOutcome RunOperation(const Engine& engine, const Document& doc, const OperationDefinition& op, Plan& plan,
                              const Context& ctx, const Tenant& tenant, std::string& data) {
  OperationRun run(engine, doc, op, plan, ctx, tenant);
  run.Run(data);
  return {run.varies(), run.errors().Take()};
}

}  // namespace nta::graphql
