// The server errors of the pool and their SQLSTATE codes, the share a context names, and
// the reading of result rows.
#include "platform/postgres/postgres.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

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

Status Row::Convert(size_t i, std::string* out) const {
  if (!values_[i]) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into text", i));
  *out = *values_[i];
  return {};
}

Status Row::Convert(size_t i, int64_t* out) const {
  if (!values_[i]) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into an integer", i));
  const std::string& s = *values_[i];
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
  if (!values_[i]) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into a boolean", i));
  const std::string& s = *values_[i];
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
  if (!values_[i]) return Fail(fmt::format("can't scan into dest[{}]: cannot scan NULL into a number", i));
  const std::string& s = *values_[i];
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return Fail(fmt::format("can't scan into dest[{}]: {:?} is not a number", i, s));
  return {};
}

}  // namespace nta::postgres
