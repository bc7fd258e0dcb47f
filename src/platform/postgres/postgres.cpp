// The server errors of the pool and their SQLSTATE codes, the share a context names, and
// the reading of result rows.
#include "platform/postgres/postgres.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace nta::postgres {

const Error ErrNoRows = Error::Sentinel("no rows in result set");

namespace {

std::mutex& CodesMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// One shared error value per SQLSTATE, so a code survives any wrapping.
std::map<std::string, Error, std::less<>>& Codes() {
  static auto* codes = new std::map<std::string, Error, std::less<>>;
  return *codes;
}

Error CodeSentinel(std::string_view code) {
  std::lock_guard g(CodesMutex());
  auto& codes = Codes();
  auto it = codes.find(code);
  if (it == codes.end()) it = codes.emplace(std::string(code), Error::Sentinel("SQLSTATE " + std::string(code))).first;
  return it->second;
}

std::optional<std::string> CodeOf(const Error& e) {
  std::lock_guard g(CodesMutex());
  for (const auto& [code, sentinel] : Codes())
    if (e == sentinel) return code;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SQLState(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause())
    if (auto code = CodeOf(*e)) return code;
  return std::nullopt;
}

bool IsServerError(const Error& err) { return SQLState(err).has_value(); }

namespace {
const std::string kShareKey = "postgres-pool-share";
}  // namespace

Context WithShare(const Context& ctx, std::string share) { return ctx.WithValue(kShareKey, std::move(share)); }

std::string_view ShareOf(const Context& ctx) {
  const auto* share = ctx.ValueAs<std::string>(kShareKey);
  return share ? std::string_view(*share) : std::string_view();
}

Error ServerError(std::string_view message, std::string_view sqlstate) {
  return Error(fmt::format("ERROR: {} (SQLSTATE {})", message, sqlstate), CodeSentinel(sqlstate));
}

// ---- rows ----

Row::Row(std::vector<std::optional<std::string>> values) : size_(values.size()) {
  auto block = std::make_shared<RowValues>();
  size_t total = 0;
  for (const auto& v : values) total += v ? v->size() + 1 : 0;
  block->text.reserve(total);
  block->cells.reserve(values.size());
  for (const auto& v : values) block->Add(v ? std::optional<std::string_view>(*v) : std::nullopt);
  values_ = std::move(block);
}

std::optional<std::string_view> Row::ResultValue(size_t i) const {
  const int row = static_cast<int>(first_), col = static_cast<int>(i);
  // Only an empty value may be NULL: the third call is made for those alone.
  const int length = PQgetlength(result_.get(), row, col);
  if (length == 0 && PQgetisnull(result_.get(), row, col)) return std::nullopt;
  // libpq ends every text value with a NUL byte, as RowValues does.
  return std::string_view(PQgetvalue(result_.get(), row, col), static_cast<size_t>(length));
}

std::optional<std::string> Row::Raw(size_t i) const {
  if (i >= size_) throw std::out_of_range("postgres::Row::Raw: no column " + std::to_string(i));
  auto v = Value(i);
  if (!v) return std::nullopt;
  return std::string(*v);
}

Status Row::Convert(size_t i, std::string* out) const {
  auto v = Value(i);
  if (!v) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into text", i));
  // Built whole and moved in: cheaper than assigning into the (empty) destination.
  *out = std::string(v->data(), v->size());
  return {};
}

Status Row::Convert(size_t i, int64_t* out) const {
  auto v = Value(i);
  if (!v) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into an integer", i));
  std::string_view s = *v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec != std::errc() || p != s.data() + s.size())
    return Fail(fmt::format("can't scan into dest[{}]: {:?} is not an integer", i, s));
  return {};
}

Status Row::Convert(size_t i, int32_t* out) const {
  int64_t v = 0;
  if (auto st = Convert(i, &v); !st) return st;
  if (v < INT32_MIN || v > INT32_MAX) return Fail(fmt::format("can't scan into dest[{}]: {} is out of range", i, v));
  *out = static_cast<int32_t>(v);
  return {};
}

Status Row::Convert(size_t i, bool* out) const {
  auto v = Value(i);
  if (!v) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into a boolean", i));
  std::string_view s = *v;
  if (s == "t" || s == "true") {
    *out = true;
  } else if (s == "f" || s == "false") {
    *out = false;
  } else {
    return Fail(fmt::format("can't scan into dest[{}]: {:?} is not a boolean", i, s));
  }
  return {};
}

Status Row::Convert(size_t i, double* out) const {
  auto v = Value(i);
  if (!v) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into a number", i));
  std::string_view s = *v;
  // The value is followed by a NUL byte (RowValues), so strtod stops at its end.
  char* end = nullptr;
  *out = std::strtod(s.data(), &end);
  if (end != s.data() + s.size()) return Fail(fmt::format("can't scan into dest[{}]: {:?} is not a number", i, s));
  return {};
}

}  // namespace nta::postgres
