// The request reader: how a request's bytes become a parsed request. The parser's body
// type and field checks, the framing rules a header block must meet, the limits on chunk
// lines and trailers, and the path decoding the router matches on. Internal to the server.
#pragma once

#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/limits.h"

namespace nta::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Beast's string body grows the string (zero-filling it) and then copies the bytes in: each
// body byte is written twice. This one appends them in one pass, the growth as Beast's.
struct RequestBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
    value_type& body_;

   public:
    template <bool isRequest, class Fields>
    explicit reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) {
        if (*length > body_.max_size()) {
          ec = bhttp::error::buffer_overflow;
          return;
        }
        body_.reserve(static_cast<size_t>(*length));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t extra = beast::buffer_bytes(buffers);
      const size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      // The operation writes every byte it keeps. (It is given the length asked for, which
      // some library versions enlarge to the new capacity: the count is taken from here.)
      body_.resize_and_overwrite(size + extra, [&buffers, size, extra](char* p, size_t) {
        char* dest = p + size;
        for (auto b : beast::buffers_range_ref(buffers)) {
          std::memcpy(dest, b.data(), b.size());
          dest += b.size();
        }
        return size + extra;
      });
      ec = {};
      return extra;
    }

    void finish(beast::error_code& ec) { ec = {}; }
  };

  using writer = bhttp::string_body::writer;
};

// A chunk line (size and extensions) may hold this many bytes; the last chunk's line and
// the trailer after it count against what the header block left of the header limit.
inline constexpr size_t kMaxChunkLineBytes = kDefaultLimits.max_chunk_line_bytes;

// Beast's header container keeps field names and values in 16-bit offsets and throws for
// longer ones, out of the I/O loop and without an answer. Such a field is refused as an
// oversized header instead, like a header block over the limit. Chunk extensions and
// trailer fields are held to the limits above even when they arrive whole in one read.
class RequestParser : public bhttp::request_parser<RequestBody> {
 public:
  // Beast applies its header limit to the bytes of one call from where the last one
  // stopped, so that a header arriving in pieces could grow past it: PutHeader holds the
  // whole block to it instead.
  void header_limit(std::uint32_t bytes) {
    header_limit_bytes_ = bytes;
    bhttp::request_parser<RequestBody>::header_limit(bytes);
  }
  size_t HeaderLimit() const { return header_limit_bytes_; }
  // Kept for the room made for the body, which never exceeds it.
  void body_limit(std::uint64_t bytes) {
    body_limit_bytes_ = bytes;
    bhttp::request_parser<RequestBody>::body_limit(bytes);
  }
  // What the header block left of the header limit, for the trailer.
  void TrailerRoom(size_t bytes) { trailer_room_ = bytes; }

 private:
  static constexpr size_t kMaxFieldPart = kDefaultLimits.max_field_bytes;
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (in_trailer_) {
      size_t bytes = name_string.size() + value.size() + 4;
      if (bytes > trailer_room_) {
        ec = bhttp::error::header_limit;
        return;
      }
      trailer_room_ -= bytes;
    }
    get().insert(name, name_string, value);
  }
  // Room for an announced length is made at once, as the body's reader makes it, but
  // never past the body limit: the session sets the route's cap after the header, once the
  // parser's own check of the length against the limit has passed, so a length far over
  // the cap would otherwise be reserved whole before its first byte is refused.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    if (length) {
      const std::uint64_t room = std::min(*length, body_limit_bytes_);
      if (room > get().body().max_size()) {
        ec = bhttp::error::buffer_overflow;
        return;
      }
      get().body().reserve(static_cast<size_t>(room));
    }
    ec = {};
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) override {
    if (extensions.size() > kMaxChunkLineBytes) {
      ec = bhttp::error::bad_chunk_extension;
      return;
    }
    // The line ends at its CRLF, so any LF in it is a bare one: Beast takes it inside a
    // quoted value, where a front end that ends chunk lines at LF would frame the body
    // differently.
    if (extensions.find('\n') != beast::string_view::npos) {
      ec = bhttp::error::bad_chunk_extension;
      return;
    }
    if (size == 0) in_trailer_ = true;
    ec = {};
  }

  size_t header_limit_bytes_ = 8 * 1024;  // Beast's default
  std::uint64_t body_limit_bytes_ = 1024 * 1024;  // Beast's default for requests (1 MiB; 8 MiB is for responses)
  size_t trailer_room_ = 0;
  bool in_trailer_ = false;
};

// Why a complete header block is refused: the status (400, or 501 for a transfer coding
// this server does not implement) and a reason for the debug log. The connection closes
// after the answer, since where the next request would start cannot be trusted.
struct FramingRefusal {
  int status = 400;
  std::string_view reason;
};

// The framing rules of a request's header block, beyond the parser's own: the target is
// one SplitTarget takes; an HTTP/1.1 request has a Host field, and no request has two;
// Content-Length comes once, as one number; a Transfer-Encoding must end in chunked
// (once), have no empty list element, name no other coding, not come with a
// Content-Length, nor in an HTTP/1.0 request; no field may be folded over lines
// (obs-fold). `raw` is the header block as received, for the fold check.
std::optional<FramingRefusal> CheckFraming(const bhttp::request_header<>& header, std::string_view raw);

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

// Feeds the buffered bytes of a header block to the parser, which takes the start line
// and each whole field as its lines arrive. The bytes stay in the buffer until the block
// is complete, `parsed` counting those the parser has taken (zero for a new request), so
// that CheckFraming and the trailer's room see the whole block however it arrived, and
// the header limit bounds the whole block. Gives need_more while the block is incomplete,
// header_limit once it cannot end within the limit, the parser's error, or {} once it is
// complete, `parsed` then being the size of the block.
beast::error_code PutHeader(RequestParser& parser, const beast::flat_buffer& buffer, size_t& parsed);

// Feeds the buffered bytes of a body to the parser (which holds a complete header). Gives
// {} once the body is complete, need_more while it is not, else the error that ends it:
// the parser's own (body_limit past the cap), bad_chunk_extension for a chunk line over
// kMaxChunkLineBytes, header_limit for a last chunk and trailer over `trailer_room`.
// What a chunked body leaves unparsed is only ever a chunk line or the trailer: bounding
// it bounds what a connection holds, however the peer frames its body.
beast::error_code FeedBody(RequestParser& parser, beast::flat_buffer& buffer, size_t trailer_room);

// The request path as the router matches it: the target's path (before '?'; of an
// absolute form, the path after its authority), percent-decoded with a bad escape kept
// as it is, always starting with '/'.
std::string DecodePath(std::string_view raw);
std::string HeaderPath(std::string_view target);

}  // namespace nta::http
