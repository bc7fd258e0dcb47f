// The error model shared by every component.
//
// An Error is an immutable, cheaply copied value: a text, an optional cause and, for
// errors that answer a request, an HTTP status code with the detail the client is told.
// The status and detail are data of the error, never parsed back out of its text.
// Errors made with Error::Sentinel() are the shared error values; Is() walks the chain
// of causes and compares identities, so a sentinel stays recognisable however often it
// is wrapped.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nta {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // An error whose full text is `text` and whose cause stays reachable through Cause()
  // and Is(). For "what failed: <cause>" use Wrap() below; this form is for texts that
  // place the cause's text elsewhere ("Looking in %s - %w") or leave it out.
  Error(std::string text, const Error& cause);

  // A shared error value: copies compare equal under Is().
  static Error Sentinel(std::string text);

  // An error that answers with an HTTP status code (see error_utils for HTTPError). Its
  // detail is its whole text.
  static Error WithCode(int code, std::string text);
  static Error WithCode(int code, std::string text, const Error& cause);
  // An error that answers with `code` and tells the client `detail`, whatever `text` says.
  static Error WithCodeAndDetail(int code, std::string detail, std::string text,
                                 const std::optional<Error>& cause = std::nullopt);

  const std::string& Text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // The wrapped cause, if any.
  std::optional<Error> Cause() const;

  // The HTTP status code of this error itself (0 when it has none).
  int Code() const { return node_->code; }
  // What the client is told about this error: the detail it was made with, else its text.
  const std::string& Detail() const { return node_->detail ? *node_->detail : node_->text; }

  // True when this error or any of its causes is `target` (same identity), or, for
  // errors that are not sentinels, has the same code and text as `target`.
  bool Is(const Error& target) const;

  // The first error in the chain (this one included) that carries an HTTP code.
  std::optional<Error> FindCode() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    int code = 0;
    bool sentinel = false;
    std::optional<std::string> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

namespace detail {
Error WrapFormatted(const Error& cause, std::string what);
}  // namespace detail

// "<what, formatted with args>: <cause's text>", with the cause kept in the chain:
// Wrap(err, "Failed to upload doc {}, to index {}", id, index). A text known only at
// run time goes through "{}".
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> what, Args&&... args) {
  return detail::WrapFormatted(cause, fmt::format(what, std::forward<Args>(args)...));
}

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected(err); }

// Propagation. NTA_TRY(expr) returns the error of a failed Status or Result from the
// enclosing function and otherwise does nothing; `expr` is evaluated once and an lvalue
// is neither copied nor moved from, so `auto r = F(); NTA_TRY(r); use(*r);` works.
//
// NTA_ASSIGN_OR_RETURN(decl, expr) evaluates the Result `expr`, returns its error on
// failure and otherwise initialises or assigns `decl` with the value (moved out of a
// temporary, copied out of an lvalue):
//   NTA_ASSIGN_OR_RETURN(auto body, ReadBody(ctx));
//   NTA_ASSIGN_OR_RETURN(cfg.Region, ParseRegion(text));
// It is a statement sequence: use it where a declaration may stand, never as the body
// of an unbraced if or loop. `expr` may hold commas; `decl` may not.
#define NTA_TRY(...)                                                 \
  do {                                                               \
    if (auto&& nta_try_status_ = (__VA_ARGS__); !nta_try_status_) {  \
      return ::std::unexpected(nta_try_status_.error());             \
    }                                                                \
  } while (0)

#define NTA_ASSIGN_OR_RETURN(decl, ...) \
  NTA_ASSIGN_OR_RETURN_IMPL_(NTA_ERROR_CONCAT_(nta_assign_result_, __COUNTER__), decl, __VA_ARGS__)

// The same with context: a failure returns Wrap(error, what, args...), "<what>: <error>".
//   NTA_TRY_WRAP(conn->Exec(ctx, "SELECT 1"), "Failed to create new migrator");
//   NTA_ASSIGN_OR_RETURN_WRAP(auto t, time::Time::Parse(text), "field \"{}\"", key);
// `what` and its arguments are evaluated only on failure, and the text is checked against
// its arguments at compile time as Wrap's is. `expr` is the first argument here: a comma
// in it must stand inside parentheses (a call's arguments do).
#define NTA_TRY_WRAP(expr, ...)                                                      \
  do {                                                                               \
    if (auto&& nta_try_status_ = (expr); !nta_try_status_) {                         \
      return ::std::unexpected(::nta::Wrap(nta_try_status_.error(), __VA_ARGS__));   \
    }                                                                                \
  } while (0)

#define NTA_ASSIGN_OR_RETURN_WRAP(decl, expr, ...) \
  NTA_ASSIGN_OR_RETURN_WRAP_IMPL_(NTA_ERROR_CONCAT_(nta_assign_result_, __COUNTER__), decl, expr, __VA_ARGS__)

#define NTA_ERROR_CONCAT_INNER_(a, b) a##b
#define NTA_ERROR_CONCAT_(a, b) NTA_ERROR_CONCAT_INNER_(a, b)
#define NTA_ASSIGN_OR_RETURN_IMPL_(result, decl, ...)                   \
  auto&& result = (__VA_ARGS__);                                        \
  if (!result) return ::std::unexpected(result.error());                \
  decl = *::std::forward<decltype(result)>(result)
#define NTA_ASSIGN_OR_RETURN_WRAP_IMPL_(result, decl, expr, ...)                            \
  auto&& result = (expr);                                                                  \
  if (!result) return ::std::unexpected(::nta::Wrap(result.error(), __VA_ARGS__));         \
  decl = *::std::forward<decltype(result)>(result)

// Thrown when a request meets an impossible state; the router and the GraphQL runtime
// turn it into a 500 or a field error. It never ends the process.
class RequestAbort : public std::exception {
 public:
  explicit RequestAbort(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace nta
