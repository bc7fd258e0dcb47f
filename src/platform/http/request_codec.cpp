#include "platform/http/request_codec.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/http/percent.h"

namespace nta::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {


bool IsOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOWS(s.back())) s.remove_suffix(1);
  return s;
}

// A line of the block that begins with white space continues the line before it.
bool HasObsFold(std::string_view raw) {
  for (size_t i = raw.find('\n'); i != std::string_view::npos && i + 1 < raw.size(); i = raw.find('\n', i + 1)) {
    if (IsOWS(raw[i + 1])) return true;
  }
  return false;
}

// Whether the unparsed rest of a chunked body is the last chunk (size zero), whose line
// is followed by the trailer.
bool IsLastChunk(std::string_view rest) {
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  size_t zeros = 0;
  while (zeros < rest.size() && rest[zeros] == '0') ++zeros;
  if (zeros == 0 || zeros == rest.size()) return false;
  return !std::isxdigit(static_cast<unsigned char>(rest[zeros]));
}


// What the parser keeps of one request: the start line's method and target, the fields
// (their bytes in one text, in the order received) and the body. The parser is Beast's
// basic_parser, which holds every rule of the syntax (the start line, field names and
// values, obs-fold, Content-Length, chunked framing, the header and body limits); only what
// it hands over is kept here, in storage that a codec reset for its next request reuses,
// instead of Beast's message (a block per field, a set ordered by name, a string per body
// grown twice).
struct RequestParts {
  struct Field {
    bhttp::field id;
    uint32_t name_at, name_size, value_at, value_size;
  };
  bhttp::verb verb = bhttp::verb::unknown;
  unsigned version = 11;
  size_t method_size = 0;
  std::string line;  // the method, then the target
  std::string text;  // the fields' names and values
  std::vector<Field> fields;
  std::string body;
  // While a read into the body's place is in flight (RequestCodec::Place): where its bytes
  // begin; npos otherwise.
  size_t placed = std::string::npos;

  std::string_view Method() const { return std::string_view(line.data(), method_size); }
  std::string_view Target() const { return std::string_view(line.data() + method_size, line.size() - method_size); }
  std::string_view Name(const Field& f) const { return std::string_view(text.data() + f.name_at, f.name_size); }
  std::string_view Value(const Field& f) const { return std::string_view(text.data() + f.value_at, f.value_size); }
  // The value of the first field named `id`; empty without one.
  std::string_view First(bhttp::field id) const {
    for (const Field& f : fields) {
      if (f.id == id) return Value(f);
    }
    return {};
  }
  bool Has(bhttp::field id) const {
    return std::any_of(fields.begin(), fields.end(), [id](const Field& f) { return f.id == id; });
  }
  // As Beast's message says it (its first Connection field): HTTP/1.1 unless it says
  // "close", HTTP/1.0 only if it says "keep-alive".
  bool KeepAlive() const {
    const bool has = Has(bhttp::field::connection);
    const std::string_view value = First(bhttp::field::connection);
    bhttp::token_list tokens{value};
    if (version < 11) return has && tokens.exists("keep-alive");
    return !has || !tokens.exists("close");
  }
  // Ready for another request; the room of what is small stays, a large one goes.
  void Clear() {
    constexpr size_t kKeep = 4096;
    verb = bhttp::verb::unknown;
    version = 11;
    method_size = 0;
    auto clear = [](auto& v) {
      if (v.capacity() * sizeof(v[0]) > kKeep) {
        std::remove_reference_t<decltype(v)>().swap(v);
      } else {
        v.clear();
      }
    };
    clear(line);
    clear(text);
    clear(fields);
    std::string().swap(body);
    placed = std::string::npos;
  }
};

// Beast's parser over RequestParts. Field names and values are held to max_field_bytes
// (larger: an oversized header, 431) and chunk extensions and trailer fields to their
// limits even when they arrive whole in one read.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(RequestParts& parts) : parts_(parts) {}
  // Beast applies its header limit to the bytes of one call from where the last one
  // stopped, so that a header arriving in pieces could grow past it: PutHeader holds the
  // whole block to it instead.
  void header_limit(std::uint32_t bytes) {
    header_limit_bytes_ = bytes;
    bhttp::basic_parser<true>::header_limit(bytes);
  }
  size_t HeaderLimit() const { return header_limit_bytes_; }
  // Kept for the room made for the body, which never exceeds it.
  void body_limit(std::uint64_t bytes) {
    body_limit_bytes_ = bytes;
    bhttp::basic_parser<true>::body_limit(bytes);
  }
  // What the header block left of the header limit, for the trailer.
  void TrailerRoom(size_t bytes) { trailer_room_ = bytes; }
  // The body's bytes are parsed and dropped: neither kept nor given room.
  void DropBody() { drop_ = true; }
  bool BodyBegun() const { return begun_; }
  void FieldAndChunkLimits(size_t field_bytes, size_t chunk_line_bytes) {
    max_field_part_ = field_bytes;
    max_chunk_line_ = chunk_line_bytes;
  }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_str, beast::string_view target, int version,
                       beast::error_code& ec) override {
    parts_.verb = method;
    parts_.version = static_cast<unsigned>(version);
    parts_.method_size = method_str.size();
    parts_.line.assign(method_str.data(), method_str.size());
    parts_.line.append(target.data(), target.size());
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;  // never called: this parser reads requests
  }
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > max_field_part_ || value.size() > max_field_part_) {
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
    // Trimmed as Beast's fields keep a value.
    const std::string_view kept = Trim(std::string_view(value.data(), value.size()));
    RequestParts::Field f{name, static_cast<uint32_t>(parts_.text.size()), static_cast<uint32_t>(name_string.size()),
                          0, static_cast<uint32_t>(kept.size())};
    parts_.text.append(name_string.data(), name_string.size());
    f.value_at = static_cast<uint32_t>(parts_.text.size());
    parts_.text.append(kept);
    parts_.fields.push_back(f);
    ec = {};
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  // The body's room is made once, at its first byte, so that the body never moves as it
  // grows: for an announced length, but never past the body limit (the connection sets the
  // route's cap after the header, once the parser's own check of the length against the
  // limit has passed, so a length far over the cap would otherwise be reserved whole before
  // its first byte is refused); for a chunked body, the cap, up to kChunkedRoom. Only the
  // pages the body's bytes are written to are touched: the connection charges the budget
  // for what arrives, not for this room.
  static constexpr std::uint64_t kChunkedRoom = std::uint64_t{16} << 20;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    ec = {};
    begun_ = true;
    if (drop_) return;
    const std::uint64_t room = std::min(length ? *length : kChunkedRoom, body_limit_bytes_);
    if (room > parts_.body.max_size()) {
      ec = bhttp::error::buffer_overflow;
      return;
    }
    parts_.body.reserve(static_cast<size_t>(room));
  }
  // Each body byte is written once, appended where the string has room; bytes read into
  // their place are there already.
  size_t Append(beast::string_view bytes, beast::error_code& ec) {
    if (drop_) {
      ec = {};
      return bytes.size();
    }
    if (parts_.placed != std::string::npos && bytes.data() == parts_.body.data() + parts_.placed) {
      parts_.placed += bytes.size();
      ec = {};
      return bytes.size();
    }
    if (bytes.size() > parts_.body.max_size() - parts_.body.size()) {
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
    parts_.body.append(bytes.data(), bytes.size());
    ec = {};
    return bytes.size();
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Append(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) override {
    if (extensions.size() > max_chunk_line_) {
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
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Append(body, ec);
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  RequestParts& parts_;
  size_t header_limit_bytes_ = 8 * 1024;  // Beast's default
  std::uint64_t body_limit_bytes_ = 1024 * 1024;  // Beast's default for requests (1 MiB; 8 MiB is for responses)
  size_t trailer_room_ = 0;
  size_t max_field_part_ = kDefaultLimits.max_field_bytes;
  size_t max_chunk_line_ = kDefaultLimits.max_chunk_line_bytes;
  bool in_trailer_ = false;
  bool drop_ = false;
  bool begun_ = false;  // on_body_init has made the body's room
};

// The framing rules of a request's header block, beyond the parser's own: the target is
// one SplitTarget takes; an HTTP/1.1 request has a Host field, and no request has two;
// Content-Length comes once, as one number; a Transfer-Encoding must end in chunked
// (once), have no empty list element, name no other coding, not come with a
// Content-Length, nor in an HTTP/1.0 request; no field may be folded over lines
// (obs-fold). `raw` is the header block as received, for the fold check.
std::optional<CodecRefusal> CheckFraming(const RequestParts& req, std::string_view raw) {
  if (HasObsFold(raw)) return CodecRefusal{400, "obs-fold in the header"};
  if (!SplitTarget(req.Target())) return CodecRefusal{400, "request target not taken"};
  // The codings of every Transfer-Encoding field, in order, as one list.
  size_t codings = 0;
  bool chunked_last = false;
  bool unknown = false;
  bool chunked_twice = false;
  size_t hosts = 0;
  size_t lengths = 0;
  // Where the first Content-Length and Transfer-Encoding fields came, and the first fault
  // of each: fields of one name are checked together, at the place of their first.
  size_t first_length = SIZE_MAX, first_coding = SIZE_MAX;
  std::string_view length_fault, coding_fault;
  for (size_t i = 0; i < req.fields.size(); ++i) {
    const auto& field = req.fields[i];
    if (field.id == bhttp::field::host) ++hosts;
    // Beast takes repeated equal lengths ("29" and "029", or "29, 29") as one; a front end
    // may read them otherwise.
    if (field.id == bhttp::field::content_length) {
      first_length = std::min(first_length, i);
      if ((++lengths > 1 || req.Value(field).find(',') != std::string_view::npos) && length_fault.empty())
        length_fault = "more than one Content-Length";
    }
    if (field.id != bhttp::field::transfer_encoding || !coding_fault.empty()) continue;
    first_coding = std::min(first_coding, i);
    std::string_view value = req.Value(field);
    while (true) {
      size_t comma = value.find(',');
      std::string_view coding = Trim(value.substr(0, comma));
      // Beast skips an empty element ("chunked,"): a front end may not.
      if (coding.empty()) {
        coding_fault = "empty Transfer-Encoding element";
        break;
      }
      ++codings;
      if (chunked_last) chunked_twice = true;
      chunked_last = beast::iequals(coding, "chunked");
      if (!chunked_last) unknown = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (!length_fault.empty() && (coding_fault.empty() || first_length < first_coding))
    return CodecRefusal{400, length_fault};
  if (!coding_fault.empty()) return CodecRefusal{400, coding_fault};
  if (hosts > 1) return CodecRefusal{400, "more than one Host"};
  if (hosts == 0 && req.version >= 11) return CodecRefusal{400, "HTTP/1.1 request without Host"};
  if (codings == 0) return std::nullopt;
  if (lengths > 0) return CodecRefusal{400, "Transfer-Encoding with Content-Length"};
  if (req.version < 11) return CodecRefusal{400, "Transfer-Encoding in an HTTP/1.0 request"};
  if (!chunked_last || chunked_twice) return CodecRefusal{400, "Transfer-Encoding not ending in one chunked"};
  if (unknown) return CodecRefusal{501, "unknown transfer coding"};
  return std::nullopt;
}

}  // namespace

struct RequestCodec::Impl {
  // Beast's parser reads one message: a codec reset for the next request makes a new one
  // in place, over the same parts. None while the codec waits for its next request.
  RequestParts parts;
  std::optional<RequestParser> parser;
  // A copy: what the caller passed may be a temporary.
  Limits limits;
  size_t parsed = 0;  // bytes of the header block the parser has taken
  bool head_done = false;
  bool refused = false;
  bool drop = false;
  bool cleared = false;  // by Clear(), since Begin()
  std::string reason;  // of a refusal the parser gave

  explicit Impl(const Limits& l) { Begin(l); }
  void Begin(const Limits& l) {
    limits = l;
    parsed = 0;
    head_done = refused = drop = cleared = false;
    reason.clear();
    parser.emplace(parts);
    parser->header_limit(static_cast<std::uint32_t>(l.max_header_bytes));
    parser->FieldAndChunkLimits(l.max_field_bytes, l.max_chunk_line_bytes);
    // The route's cap is set once the head names the route (an announced length over it
    // is answered by the route, after its checks, rather than by the parser).
    // (Not boost::none: this Beast compares a length with it as a value, and refuses.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  size_t TrailerRoom() const {
    const size_t limit = limits.max_header_bytes;
    return limit - std::min(parsed, limit);
  }
};

RequestCodec::RequestCodec(const Limits& limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestCodec::~RequestCodec() = default;

void RequestCodec::Clear() {
  impl_->cleared = true;
  impl_->parser.reset();
  impl_->parts.Clear();
  std::string().swap(impl_->reason);
  head_ = {};
  piece_ = {};
  refusal_ = {};
}

void RequestCodec::Reset(const Limits& limits) {
  // A codec given back was cleared then; it is not cleared twice.
  if (!impl_->cleared) Clear();
  impl_->Begin(limits);
}

CodecEvent RequestCodec::Feed(std::string_view bytes, size_t& used) {
  used = 0;
  piece_ = {};
  auto& p = *impl_->parser;
  using Part = CodecRefusal::Part;
  auto refuse = [this](int status, std::string_view reason, Part part) {
    impl_->refused = true;
    refusal_ = CodecRefusal{status, reason, part};
    return CodecEvent::kRefused;
  };
  auto parser_refusal = [this, &refuse](beast::error_code ec, bool in_body) {
    const Part part = in_body ? Part::kBody : Part::kHead;
    impl_->reason = ec.message();
    // A header over its limits is 431; in the body, a trailer over what the header left
    // is a malformed body like any other.
    if (ec == bhttp::error::header_limit) {
      return in_body ? refuse(400, "trailer over its limits", part) : refuse(431, "header over the limit", part);
    }
    if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) {
      return refuse(413, in_body ? std::string_view("body over the limit") : impl_->reason, part);
    }
    return refuse(400, impl_->reason, part);
  };
  if (impl_->refused) return CodecEvent::kRefused;
  if (!impl_->head_done) {
    // The parser takes the start line and each whole field as its lines arrive; it sees no
    // byte past the limit, so a block it completes is within it.
    const size_t limit = p.HeaderLimit();
    beast::error_code ec;
    while (!p.is_header_done()) {
      const size_t window = std::min(bytes.size(), limit) - std::min(impl_->parsed, std::min(bytes.size(), limit));
      size_t took = 0;
      if (window > 0) {
        took = p.put(boost::asio::const_buffer(bytes.data() + impl_->parsed, window), ec);
        impl_->parsed += took;
        if (ec && ec != bhttp::error::need_more) return parser_refusal(ec, false);
        if (p.is_header_done()) break;
      }
      if (bytes.size() >= limit) return parser_refusal(bhttp::error::header_limit, false);
      if (took == 0) return CodecEvent::kNeedMore;
    }
    impl_->head_done = true;
    const size_t block = impl_->parsed;
    const RequestParts& req = impl_->parts;
    if (auto refusal = CheckFraming(req, bytes.substr(0, block))) {
      return refuse(refusal->status, refusal->reason, Part::kFraming);
    }
    head_.method = req.Method();
    head_.target = req.Target();
    head_.version = req.version;
    head_.is_head = req.verb == bhttp::verb::head;
    head_.keep_alive = req.KeepAlive();
    head_.expect_continue =
        !p.is_done() && beast::iequals(req.First(bhttp::field::expect), "100-continue") && req.version == 11;
    if (auto length = p.content_length()) head_.content_length = *length;
    head_.chunked = p.chunked();
    head_.bytes = block;
    p.TrailerRoom(impl_->TrailerRoom());
    p.eager(true);
    used = block;
    return CodecEvent::kHead;
  }
  auto& body = impl_->parts.body;
  if (impl_->drop) body.clear();
  const size_t before = body.size();
  beast::error_code ec;
  while (!p.is_done() && used < bytes.size()) {
    const size_t took = p.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += took;
    if (ec == bhttp::error::need_more) break;
    if (ec) return parser_refusal(ec, true);
    if (took == 0) break;
  }
  if (body.size() > before) {
    piece_ = std::string_view(body).substr(before);
    return CodecEvent::kBody;
  }
  if (p.is_done()) return CodecEvent::kEnd;
  // What a chunked body leaves unused is only ever a chunk line or the trailer: bounding
  // it bounds what a connection holds, however the peer frames its body.
  if (p.chunked() && used < bytes.size()) {
    const std::string_view rest = bytes.substr(used);
    if (IsLastChunk(rest)) {
      if (rest.size() > impl_->TrailerRoom()) return parser_refusal(bhttp::error::header_limit, true);
    } else if (rest.size() > impl_->limits.max_chunk_line_bytes + 2) {
      return parser_refusal(bhttp::error::bad_chunk_extension, true);
    }
  }
  return CodecEvent::kNeedMore;
}

CodecEvent RequestCodec::FeedEnd() {
  auto& p = *impl_->parser;
  if (impl_->refused) return CodecEvent::kRefused;
  if (!p.got_some()) return CodecEvent::kClosed;
  if (p.is_done()) return CodecEvent::kEnd;
  beast::error_code ec;
  p.put_eof(ec);
  if (!ec && p.is_done()) return CodecEvent::kEnd;
  if (!ec) ec = bhttp::error::partial_message;
  impl_->reason = ec.message();
  impl_->refused = true;
  refusal_ = CodecRefusal{400, impl_->reason, impl_->head_done ? CodecRefusal::Part::kBody : CodecRefusal::Part::kHead};
  return CodecEvent::kRefused;
}

void RequestCodec::ForEachField(FieldVisitor f) const {
  const RequestParts& parts = impl_->parts;
  for (const auto& field : parts.fields) f(parts.Name(field), parts.Value(field));
}

void RequestCodec::DropFields() {
  std::string().swap(impl_->parts.text);
  std::vector<RequestParts::Field>().swap(impl_->parts.fields);
}

bool RequestCodec::Placeable() const {
  const auto& p = *impl_->parser;
  if (!impl_->head_done || impl_->refused || impl_->drop || p.chunked() || p.is_done()) return false;
  const auto left = p.content_length_remaining();
  return left && *left > 0;
}

std::span<char> RequestCodec::Place(size_t most) {
  auto& p = *impl_->parser;
  auto& parts = impl_->parts;
  if (!Placeable()) return {};
  const auto left = p.content_length_remaining();
  if (!p.BodyBegun()) {
    // The body's room is made at its first byte: made here, before anything is read into it.
    static const char kNone = 0;
    beast::error_code ec;
    p.put(boost::asio::const_buffer(&kNone, 0), ec);
    if (ec && ec != bhttp::error::need_more) return {};
  }
  auto& body = parts.body;
  const size_t room = static_cast<size_t>(std::min<uint64_t>({most, *left, body.capacity() - body.size()}));
  if (room == 0) return {};
  parts.placed = body.size();
  // Room within the capacity made for the length: the string does not move, and the bytes
  // past what is read are never used (Placed cuts them off).
  body.resize_and_overwrite(parts.placed + room, [](char*, size_t n) { return n; });
  return std::span<char>(body.data() + parts.placed, room);
}

void RequestCodec::Placed(size_t n) {
  auto& parts = impl_->parts;
  if (parts.placed == std::string::npos) return;
  if (n > 0) {
    beast::error_code ec;
    impl_->parser->put(boost::asio::const_buffer(parts.body.data() + parts.placed, n), ec);
    if (ec && ec != bhttp::error::need_more) {
      impl_->reason = ec.message();
      impl_->refused = true;
      refusal_ = CodecRefusal{ec == bhttp::error::body_limit ? 413 : 400,
                              ec == bhttp::error::body_limit ? std::string_view("body over the limit")
                                                             : std::string_view(impl_->reason),
                              CodecRefusal::Part::kBody};
    }
  }
  // What the parser took stays; the rest of the room goes.
  parts.body.resize(parts.placed);
  parts.placed = std::string::npos;
}

void RequestCodec::LimitBody(uint64_t cap) { impl_->parser->body_limit(cap); }
void RequestCodec::DropBody() {
  impl_->drop = true;
  impl_->parser->DropBody();
  std::string().swap(impl_->parts.body);
}
bool RequestCodec::Done() const { return impl_->parser->is_done(); }
size_t RequestCodec::HeaderBytesHeld() const { return impl_->head_done ? 0 : impl_->parsed; }
std::optional<uint64_t> RequestCodec::LengthLeft() const {
  auto length = impl_->parser->content_length_remaining();
  if (!length) return std::nullopt;
  return *length;
}
std::string& RequestCodec::Body() { return impl_->parts.body; }

std::optional<TargetParts> SplitTarget(std::string_view target) {
  if (target.find('#') != std::string_view::npos) return std::nullopt;
  // An absolute form begins with a scheme and ':' (RFC 3986: a letter, then letters,
  // digits, '+', '-' or '.'); anything else is routed by the target as it stands.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&letter](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  size_t colon = 0;
  if (!target.empty() && letter(target.front())) {
    colon = 1;
    while (colon < target.size() && scheme_char(target[colon])) ++colon;
  }
  if (colon == 0 || colon == target.size() || target[colon] != ':') return TargetParts{target, {}};
  const std::string_view scheme = target.substr(0, colon);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::nullopt;
  std::string_view rest = target.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const size_t end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view authority = rest.substr(0, end);
  // RFC 9110 4.2: an http URI has a host, and user information in one is refused.
  if (authority.empty() || authority.front() == ':' || authority.find('@') != std::string_view::npos)
    return std::nullopt;
  return TargetParts{rest.substr(end), authority};
}

std::string DecodePath(std::string_view raw) {
  std::string out;
  PercentDecode(raw, PercentMode::kPath, out);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

std::string HeaderPath(std::string_view target) {
  if (auto parts = SplitTarget(target)) target = parts->origin_form;
  return DecodePath(target.substr(0, std::min(target.find('?'), target.size())));
}

}  // namespace nta::http
