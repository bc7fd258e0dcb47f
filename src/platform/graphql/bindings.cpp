/*
 * Turns GraphQL errors into JSON, gathers them under a lock, and holds the functions bound to the
 * schema's fields. Bindings share one key form across three containers: the functions, the
 * arguments each one reads, and the marks for blocking ones. Rebinding a field updates all three
 * together. The bindings can be compared with a schema in both directions, and fields left unbound
 * can be given a function that fails with a fixed message.
 */
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "platform/graphql/execution.h"

namespace nta::graphql {

// ---- errors ----

void WriteError(std::string& out, const GraphQLError& e) {
  // Optional parts are left out when unset. The path depends on has_path, not on its length, so an
  // empty path is still written as [].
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
    // Figures sit beside the code in the same object, as in {"code":"X","n":3}, so an error
    // without a code writes none of them.
    for (const auto& [name, figure] : e.figures) {
      out += ',';
      json::QuoteTo(out, name);
      out += ':';
      out += std::to_string(figure);
    }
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
  // Only an equal path counts: an error at a/b does not match a. Errors without a path are passed
  // over.
  for (const auto& e : errors_)
    if (e.has_path && e.path == path) return true;
  return false;
}

std::vector<GraphQLError> ErrorList::Take() {
  std::lock_guard lock(mu_);
  // The list is moved out while the lock is held, leaving the collector empty for later additions.
  return std::move(errors_);
}

size_t ErrorList::size() const {
  std::lock_guard lock(mu_);
  return errors_.size();
}

// The exception's text and a stack trace go to standard error, while the returned error has only a
// fixed message. Something thrown that is not a std::exception is logged as "unknown abort".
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

// Steps link from the innermost outwards, so they are counted first and the path is then filled
// from its end. For b under index 2 under a, n is 3: p[2] gets b, p[1] gets 2 and p[0] gets a.
Path FieldPath::ToPath(const Step& last) {
  size_t n = 0;
  for (const Step* st = &last; st; st = st->up) ++n;
  Path p(n, PathElem(int64_t{0}));
  for (const Step* st = &last; st; st = st->up) {
    PathElem& e = p[--n];
    if (st->index >= 0) {
      e.index = st->index;
    } else {
      // Elements start as index 0, so one holding a key must have its index set to -1.
      e.index = -1;
      e.key.assign(st->key);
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

void Bindings::Bind(std::string_view type, std::string_view field, FieldFn fn, std::vector<std::string> reads) {
  std::string key = BindingKey(type, field);
  // A rebinding drops what the earlier one left, its blocking mark and its argument list, so
  // neither applies to the new function.
  blocking_.erase(key);
  if (reads.empty()) {
    reads_.erase(key);
  } else {
    reads_[key] = std::move(reads);
  }
  // The key is moved here, so this must stay the last use of it.
  fns_[std::move(key)] = std::move(fn);
}

void Bindings::BindBlocking(std::string_view type, std::string_view field, FieldFn fn, std::vector<std::string> reads) {
  Bind(type, field, std::move(fn), std::move(reads));
  // The mark goes in after Bind, which erases any mark under this key.
  blocking_.insert(BindingKey(type, field));
}

bool Bindings::IsBlocking(std::string_view type, std::string_view field) const {
  // With nothing marked, the answer comes without building a key.
  if (blocking_.empty()) return false;
  return blocking_.count(BindingKey(type, field)) > 0;
}

const FieldFn* Bindings::Find(std::string_view type, std::string_view field) const {
  auto it = fns_.find(BindingKey(type, field));
  return it == fns_.end() ? nullptr : &it->second;
}

// Both directions are checked: object fields without a function, then bindings without an object
// field or reading undeclared arguments. All problems are gathered into one error instead of
// stopping at the first. Types whose names start with "__" are not required to have bindings.
Status Bindings::Check(const Schema& schema) const {
  std::vector<std::string> problems;
  for (const auto& t : schema.Types()) {
    if (t->kind != TypeKind::Object || t->name.starts_with("__")) continue;
    for (const auto& f : t->fields)
      if (!Find(t->name, f.name)) problems.push_back(fmt::format("field {}.{} has no binding", t->name, f.name));
  }
  for (const auto& [key, fn] : fns_) {
    // BindingKey puts a dot in each key, so one is found: "Query.echo" splits into Query and echo.
    auto dot = key.find('.');
    const TypeDef* t = schema.Type(key.substr(0, dot));
    const FieldDef* f = t && t->kind == TypeKind::Object ? t->Field(key.substr(dot + 1)) : nullptr;
    if (!f) {
      problems.push_back(fmt::format("binding {} names no field of the schema", key));
      continue;
    }
    if (auto it = reads_.find(key); it != reads_.end())
      for (const auto& arg : it->second)
        if (!f->Arg(arg)) problems.push_back(fmt::format("binding {} reads argument {}, which the field does not declare", key, arg));
  }
  if (problems.empty()) return {};
  // Sorting keeps the message independent of the order in which types and bindings are walked.
  std::sort(problems.begin(), problems.end());
  std::string text = "GraphQL bindings do not match the schema: ";
  for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  return std::unexpected(Error(text));
}

// Existing bindings stay as they are. Afterwards Check finds no unbound field for this schema, but
// still reports bindings that name no field.
void Bindings::BindMissing(const Schema& schema, const std::string& message) {
  for (const auto& t : schema.Types()) {
    if (t->kind != TypeKind::Object || t->name.starts_with("__")) continue;
    for (const auto& f : t->fields)
      if (!Find(t->name, f.name)) Bind(t->name, f.name, [message](const FieldCall&) -> FieldResult { return FieldFail(message); });
  }
}

}  // namespace nta::graphql
