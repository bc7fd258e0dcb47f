/*
 * Turns GraphQL text into a JSON answer and an HTTP status. Prepare parses and validates the text
 * into an immutable document. ExecutePrepared picks the operation, takes a kept plan from the
 * document's store or starts an empty one, brings its variables and cost up to date, and only then
 * runs the resolvers. The plan goes back to the store after a completed run or a cost refusal,
 * provided its variables are small; on the other early returns it is destroyed with the call.
 * Refusals and failures become complete responses with an errors list and null data, so callers
 * send what they get.
 */
#include "platform/graphql/execution.h"

#include <fmt/format.h>

#include "platform/graphql/operation.h"
#include "platform/graphql/parser.h"
#include "platform/graphql/plan.h"
#include "platform/stack/stack.h"

namespace nta::graphql {

namespace {

// Whether a value is at most about this many bytes; large ones are not kept in a plan.
bool SmallValue(const Value& v, size_t& budget) {
  // Each value is charged a flat 16 bytes plus its text, and keys are charged by length. An object
  // whose single field "a" holds the text "xyz" costs 16 + 1 + 16 + 3 = 36. The budget is shared
  // by the whole recursion, so siblings draw on what earlier ones left.
  size_t cost = 16 + v.text.size();
  if (cost > budget) return false;
  // Only a value with children recurses, so only there does the stack matter. Answering false
  // merely means that the plan is not kept.
  if ((!v.list.empty() || !v.fields.empty()) && stack::Exhausted()) return false;  // large enough
  budget -= cost;
  for (const auto& e : v.list)
    if (!SmallValue(e, budget)) return false;
  // The key is compared with the budget before it is subtracted, since the unsigned budget would
  // otherwise wrap round to a huge number.
  for (const auto& [k, e] : v.fields)
    if (k.size() > budget || !SmallValue(e, budget -= k.size())) return false;
  return true;
}
// 16384 bytes; at 16 per value, that admits at most 1024 values, the root included.
constexpr size_t kMaxKeptVariableBytes = 16 << 10;

// Generations of coerced variables; 0 is none.
std::atomic<uint64_t> variables_generation{0};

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

Response OneError(int status, std::string message, std::string code = {},
                  std::vector<std::pair<std::string, int64_t>> figures = {}) {
  GraphQLError e;
  e.message = std::move(message);
  e.code = std::move(code);
  e.figures = std::move(figures);
  return ErrorResponse(status, {std::move(e)});
}

// The refusal of an operation whose cost, worked out before it runs, is over a limit.
std::optional<Response> OverCost(const OperationCost& cost, const ExecutionLimits& all) {
  // The limits themselves are allowed: with max_cost 100 a total of 100 passes, while 120 is
  // refused with the figures cost 120 and limit 100. The too_long case comes first and carries no
  // figures.
  const CostLimits& limits = all.cost;
  if (cost.too_long)
    return OneError(422, fmt::format("operation exceeds the limit of {} collected selections", all.max_collection_steps),
                    "COMPLEXITY_LIMIT_EXCEEDED");
  if (cost.total > limits.max_cost)
    return OneError(422, fmt::format("operation cost {} exceeds the limit of {}", cost.total, limits.max_cost),
                    "COMPLEXITY_LIMIT_EXCEEDED", {{"cost", cost.total}, {"limit", limits.max_cost}});
  if (cost.searches > limits.max_searches)
    return OneError(422,
                    fmt::format("operation may make {} searches, over the limit of {}", cost.searches, limits.max_searches),
                    "COMPLEXITY_LIMIT_EXCEEDED", {{"searches", cost.searches}, {"limit", limits.max_searches}});
  return std::nullopt;
}

}  // namespace

Engine::Engine(std::shared_ptr<const Schema> schema, Bindings bindings, ExecutionLimits limits,
               std::shared_ptr<Runtime> runtime)
    : schema_(std::move(schema)),
      bindings_(std::move(bindings)),
      limits_(limits),
      runtime_(runtime ? std::move(runtime) : DefaultRuntime()) {
  static std::atomic<uint64_t> engines{0};
  // Ids start at 1 and are not reused within the process, so plans that one engine left in a
  // document are not taken by another.
  id_ = engines.fetch_add(1, std::memory_order_relaxed) + 1;
  // The calling thread counts towards this number, so it must be at least 1.
  if (limits_.root_parallelism == 0) limits_.root_parallelism = 1;
  // Must come before the loop below, which looks up the fields of "__" types in this table.
  BindIntrospection(introspection_);
  // The map is keyed by the address of each FieldDef and its values point into this engine's own
  // binding tables. The schema is held for the engine's life, and the tables must not change once
  // this has run.
  for (const auto& t : schema_->Types()) {
    if (t->kind != TypeKind::Object) continue;
    bool intro = t->name.starts_with("__");
    for (const auto& f : t->fields)
      bound_[&f] = {FindBinding(t->name, f.name), !intro && bindings_.IsBlocking(t->name, f.name)};
  }
  // The meta fields are bound under the pseudo type "__meta" but are looked up as fields of the
  // query type, so they get entries of their own here.
  if (const TypeDef* q = schema_->QueryType())
    for (const char* meta : {"__schema", "__type"})
      if (const FieldDef* f = LookupField(*schema_, *q, meta)) bound_[f] = {introspection_.Find("__meta", meta), false};
}

const FieldFn* Engine::FindBinding(std::string_view type, std::string_view field) const {
  if (type.starts_with("__")) return introspection_.Find(type, field);
  return bindings_.Find(type, field);
}

std::expected<std::shared_ptr<const Document>, Response> Engine::Prepare(std::string_view query,
                                                                         const Context* ctx) const {
  std::expected<Document, SyntaxError> doc;
  try {
    doc = ParseDocument(query, ctx);
  } catch (const json::ChargeRefused& refused) {
    return std::unexpected(OneError(json::ChargeRefusalStatus(refused.error), refused.error.Text()));
  }
  // Tested before the syntax error is reported: a parse stopped by the context also comes back as
  // a failure, and must not be blamed on the query.
  if (!doc && ctx && ctx->Done()) return std::unexpected(OneError(503, std::string(kStoppedMessage)));
  if (!doc) {
    GraphQLError e;
    e.message = "Syntax Error: " + doc.error().message;
    e.locations.push_back(doc.error().loc);
    e.code = "GRAPHQL_PARSE_FAILED";
    return std::unexpected(ErrorResponse(422, {std::move(e)}));
  }
  auto errors = Validate(*schema_, *doc, limits_.validation, ctx);
  // As with the parse, errors found once the context is done may only reflect an interrupted
  // validation, so they are not sent.
  if (!errors.empty() && ctx && ctx->Done()) return std::unexpected(OneError(503, std::string(kStoppedMessage)));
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
    // Without a name the choice must be unambiguous, so exactly one operation is required.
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
  // Taking moves the plan out, so this call owns it alone and may change it without a lock.
  std::unique_ptr<Plan> plan = store ? store->Take(id_, op) : nullptr;
  if (!plan) plan = std::make_unique<Plan>();
  // The same variables as last time need no second coercion; the same text is not even read.
  const Value* raw = &req.variables;
  Value read;
  // An empty remembered text means that none is known, so it never counts as a match.
  bool same_text = !req.variables_text.empty() && plan->has_variables && !plan->raw_variables_text.empty() &&
                   plan->raw_variables_text == req.variables_text;
  if (!req.variables_text.empty() && !same_text) {
    auto parsed = ParseJSON(req.variables_text, kMaxJSONDepth, req.variables_offset, req.variables_depth);
    if (!parsed) {
      // A nonzero status marks a refused charge, which keeps its own status; other failures are
      // the client's malformed JSON and answer 400.
      if (int status = json::ChargeRefusalStatus(parsed.error())) return OneError(status, parsed.error().Text());
      return OneError(400, "json request body could not be decoded: " + parsed.error().Text());
    }
    read = std::move(*parsed);
    raw = &read;
  }
  // Large variables stay out of the store (they would be kept with every cached document),
  // and are not copied for it either.
  bool keep = true;
  // Texts that differ only in spacing, say, can still parse to the same value; the coerced
  // variables are then reused.
  if (!same_text && (!plan->has_variables || !SameValue(plan->raw_variables, *raw))) {
    auto vars = CoerceVariables(*schema_, *op, *raw);
    if (!vars) {
      if (int status = json::ChargeRefusalStatus(vars.error())) return OneError(status, vars.error().Text());
      return OneError(422, vars.error().Text(), "GRAPHQL_VALIDATION_FAILED");
    }
    plan->variables = std::make_shared<const VariableMap>(std::move(*vars));
    size_t budget = kMaxKeptVariableBytes;
    keep = SmallValue(*raw, budget);
    if (!keep) {
      plan->raw_variables = Value();
    } else {
      // `raw` may point at `read`, which is emptied here, so `raw` must not be read after this.
      plan->raw_variables = raw == &read ? std::move(read) : *raw;
    }
    // The old text belongs to the old value; left in place, it could later match and bring back
    // the wrong variables.
    plan->raw_variables_text.clear();
    plan->has_variables = true;
    // Starts at 1, which leaves 0 free to mean that no cost has been worked out yet.
    plan->generation = variables_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    // Collected fields survive a change of variables unless an earlier run found that collection
    // depended on them.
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
  // Before any resolver runs; worked out again only when the variables change and the
  // cost's rules read some of them.
  if (plan->cost_generation == 0 || (plan->cost.uses_variables && plan->cost_generation != plan->generation)) {
    // The walk's nodes are counted in the request's charge: past its room it is refused.
    try {
      plan->cost = CostOf(*schema_, bindings_.costs(), limits_.cost, doc, *op, *plan->variables,
                          limits_.max_collection_steps);
    } catch (const json::ChargeRefused& refused) {
      return OneError(json::ChargeRefusalStatus(refused.error), refused.error.Text());
    }
    plan->cost_generation = plan->generation;
  }
  // Checked on every call, also when the cost was kept from an earlier one.
  if (auto refused = OverCost(plan->cost, limits_)) {
    // With the plan kept, repeating the same request is refused again without a new coercion or
    // cost walk.
    if (store && keep) store->Give(id_, op, std::move(plan));
    return std::move(*refused);
  }
  // The context carries a pointer to the meter, so the meter has to outlive the run.
  WorkMeter meter(limits_.cost.max_searches, limits_.cost.max_archive_reads);
  const Context run_ctx = WithWorkMeter(ctx, &meter);

  std::string data;
  // Sized after recent answers, so that a large answer is not copied while it grows.
  data.reserve(std::min<size_t>(answer_size_hint_.load(std::memory_order_relaxed), 16 << 20));
  data += "{\"data\":";
  OperationOutcome outcome;
  try {
    outcome = RunOperation(*this, doc, *op, *plan, run_ctx, req.tenant, data);
  } catch (const LimitExceeded& over) {
    // What was written goes at once, before the error is made.
    std::string().swap(data);
    if (over.cancelled) {
      Status err = ctx.Err();
      return OneError(503, err ? "request ended" : err.error().Text());
    }
    if (over.answer)
      return OneError(422, fmt::format("operation exceeds the limit of {} answer bytes", limits_.max_answer_bytes),
                      "COMPLEXITY_LIMIT_EXCEEDED", {{"limit", limits_.max_answer_bytes}});
    if (over.too_deep) return OneError(422, "Document is nested too deeply.");
    if (over.collection)
      return OneError(422,
                      fmt::format("operation exceeds the limit of {} collected selections", limits_.max_collection_steps),
                      "COMPLEXITY_LIMIT_EXCEEDED");
    return OneError(422, fmt::format("operation exceeds the limit of {} completed fields", limits_.max_completed_fields),
                    "COMPLEXITY_LIMIT_EXCEEDED");
  } catch (const UnknownField& u) {
    // Called for its report only: the returned error is dropped, and the client gets the fixed
    // text without the field's name.
    RecoverAbort(std::make_exception_ptr(RequestAbort(fmt::format("unknown field \"{}\"", u.name))));
    return OneError(422, "internal system error");
  } catch (const json::ChargeRefused& refused) {
    return OneError(json::ChargeRefusalStatus(refused.error), refused.error.Text());
  } catch (...) {
    GraphQLError e = RecoverAbort(std::current_exception());
    return ErrorResponse(422, {std::move(e)});
  }
  // Noted on the plan before it is given back, so that the next change of variables discards the
  // collected fields.
  if (outcome.varies) plan->collection_uses_variables = true;
  if (store && keep) store->Give(id_, op, std::move(plan));
  Response r;
  auto& errors = outcome.errors;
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
  // Skips the opening brace of `data`, as the errors prefix has already written one: {"data":X} is
  // appended as "data":X}, which closes the whole object.
  r.body.append(data, 1);
  return r;
}

Response Execute(const Engine& engine, const Request& req, const Context& ctx) {
  // Held across both steps; the section inside ExecutePrepared shares this one's token instead of
  // waiting for a second.
  CpuSection cpu(engine.runtime(), ctx);
  if (cpu.failure()) return OneError(503, cpu.failure()->Text());
  auto doc = engine.Prepare(req.query, &ctx);
  if (!doc) return std::move(doc.error());
  return engine.ExecutePrepared(**doc, req, ctx);
}

}  // namespace nta::graphql
