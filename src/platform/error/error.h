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
