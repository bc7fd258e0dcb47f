// The HTTP/1 request codec: bytes in; a request's head, its body as it arrives, its end,
// or a refusal with its status out. It holds every framing rule (RFC 9112 strictness,
// the header, field, chunk-line and trailer limits, the route's body cap once set) and
// knows no routes, threads or sockets: the connection feeds it what it reads and acts on
// what it yields. One codec reads one request at a time. Internal to the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/http/limits.h"

namespace nta::http {

enum class CodecEvent {
  kNeedMore,  // nothing more can be read from the bytes given: feed them again with more
  kHead,      // the head is complete: Head() holds it
  kBody,      // body bytes were read: Piece() holds them, Body() all so far
  kEnd,       // the request is complete, trailer included
  kRefused,   // Refusal() says why; the connection ends after its answer
  kClosed,    // (FeedEnd) the stream ended before any byte of a request
};

// Why a request is refused: its status (400, 413 past the body cap, 431 for a header
// over its limits, 501 for a transfer coding this server does not implement) and a reason
// for the debug log. Where the next request would start cannot be trusted after one.
struct CodecRefusal {
  int status = 400;
  std::string_view reason;
  // Where: in the head as it arrived (the parser's rules and limits), by the framing rules
  // once the head was complete, or in the body (or its trailer) after the head was yielded.
  enum class Part { kHead, kFraming, kBody } part = Part::kHead;
};

// A request's head; its views stay valid while the codec lives.
struct RequestHead {
  std::string_view method;
  std::string_view target;  // as received
  unsigned version = 11;    // 10 or 11
  bool is_head = false;     // the method is HEAD
  bool keep_alive = false;  // what the request says of its connection
  bool expect_continue = false;  // HTTP/1.1 with "Expect: 100-continue" and a body to come
  std::optional<uint64_t> content_length;
  bool chunked = false;
  size_t bytes = 0;  // of the header block
};

class RequestCodec {
 public:
  explicit RequestCodec(const Limits& limits);
  ~RequestCodec();
  RequestCodec(const RequestCodec&) = delete;
  RequestCodec& operator=(const RequestCodec&) = delete;

  // Done with its request: what it holds (fields, body) goes; it reads nothing until Reset.
  void Clear();
  // Ready for a new request under `limits`, as if newly made.
  void Reset(const Limits& limits);

  // Feeds `bytes`: what is buffered and not yet used. `used` is how many of them the
  // caller drops before feeding again. While the head is incomplete none is used: the
  // block stays with the caller until it ends (kHead uses it whole), so that the checks
  // see all of it however it arrived and the header limit bounds all of it. In the body,
  // what is left unused is at most a chunk line or the trailer, within their limits.
  CodecEvent Feed(std::string_view bytes, size_t& used);
  // The stream ended: kClosed before any byte, kEnd once complete, else kRefused.
  CodecEvent FeedEnd();

  const RequestHead& Head() const { return head_; }
  // What ForEachField calls for each field: any callable taking a name and a value, used in
  // place (neither copied nor allocated), valid for the call it is passed to.
  class FieldVisitor {
   public:
    template <typename F>
      requires(!std::is_same_v<std::remove_cvref_t<F>, FieldVisitor> &&
               std::is_invocable_v<F&, std::string_view, std::string_view>)
    FieldVisitor(F&& f)  // NOLINT(google-explicit-constructor): a lambda is passed as it is
        : f_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* g, std::string_view name, std::string_view value) {
            (*static_cast<std::remove_reference_t<F>*>(g))(name, value);
          }) {}
    void operator()(std::string_view name, std::string_view value) const { call_(f_, name, value); }

   private:
    void* f_;
    void (*call_)(void*, std::string_view, std::string_view);
  };
  // The head's fields in the order received (a trailer's fields join them).
  void ForEachField(FieldVisitor f) const;
  // After kHead, once the fields have been taken: the codec's copy of them goes (a
  // request waiting for its body keeps them once, where they were taken to).
  void DropFields();
  // After kHead: the body may hold at most `cap` bytes (past it: 413). Room for an
  // announced length is made at the body's first byte, never past the cap.
  void LimitBody(uint64_t cap);
  // After kHead: the body's bytes are read and dropped, not kept.
  void DropBody();
  bool Done() const;  // the request is complete
  // Bytes of an unfinished header block the codec holds a copy of (the fields parsed so far).
  size_t HeaderBytesHeld() const;
  // Of an announced length, what the body has yet to bring.
  std::optional<uint64_t> LengthLeft() const;
  // A body of announced length is read straight into its place, with no copy through the
  // caller's buffer: Place(most) makes room for up to `most` of its next bytes at the end of
  // Body() (within the room made for the length, never past it) and returns where to read
  // them; empty where the codec cannot take bytes there (a chunked body, one dropped, one
  // complete). The caller feeds what it buffered of the body first. Placed(n) takes the `n`
  // bytes read there (none when the read failed); Feed then says what they made (kEnd once
  // complete, kRefused). Nothing else may use the codec between the two.
  std::span<char> Place(size_t most);
  bool Placeable() const;
  void Placed(size_t n);
  std::string_view Piece() const { return piece_; }
  std::string& Body();  // the body read so far; the caller may move it out at the end
  const CodecRefusal& Refusal() const { return refusal_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  RequestHead head_;
  std::string_view piece_;
  CodecRefusal refusal_;
};

// A request target as the server routes it. `origin_form` is the path and query (the
// target itself unless it is in absolute form); for an absolute form with an empty path
// ("http://x?q") it is only the query part, which HeaderPath reads as the path "/".
// `authority` is the absolute form's host and port, which stands for the Host field;
// empty for any other form.
struct TargetParts {
  std::string_view origin_form;
  std::string_view authority;
};

// Splits a target: an absolute form ("http://x/p?q", scheme http or https in any case)
// into its authority and the rest; any other form is taken whole, as received. nullopt
// for a target to refuse: one holding '#', an absolute form of another scheme, without
// "//", with an empty host or with user information.
std::optional<TargetParts> SplitTarget(std::string_view target);

// The request path as the router matches it: the target's path (before '?'; of an
// absolute form, the path after its authority), percent-decoded with a bad escape kept
// as it is, always starting with '/'.
std::string DecodePath(std::string_view raw);
std::string HeaderPath(std::string_view target);

}  // namespace nta::http
