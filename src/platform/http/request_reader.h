// The request reader: how a request's bytes become a parsed request. The parser's body
// type and field checks; the path decoding the router matches on. Internal to the server.
#pragma once

#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nta::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Beast's header container keeps field names and values in 16-bit offsets and throws for
// longer ones, out of the I/O loop and without an answer. Such a field is refused as an
// oversized header instead, like a header block over the limit.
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

class RequestParser : public bhttp::request_parser<RequestBody> {
  static constexpr size_t kMaxFieldPart = 65000;
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};


// The request path as the router matches it: the target before '?', percent-decoded,
// always starting with '/'.
std::string DecodePath(std::string_view raw);
std::string HeaderPath(std::string_view target);

}  // namespace nta::http
