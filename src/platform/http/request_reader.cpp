#include "platform/http/request_reader.h"

#include <algorithm>
#include <cctype>

#include "platform/http/percent.h"

namespace nta::http {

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

}  // namespace

std::optional<FramingRefusal> CheckFraming(const bhttp::request_header<>& header, std::string_view raw) {
  if (HasObsFold(raw)) return FramingRefusal{400, "obs-fold in the header"};
  const auto target = header.target();
  if (!SplitTarget(std::string_view(target.data(), target.size())))
    return FramingRefusal{400, "request target not taken"};
  // The codings of every Transfer-Encoding field, in order, as one list.
  size_t codings = 0;
  bool chunked_last = false;
  bool unknown = false;
  bool chunked_twice = false;
  size_t hosts = 0;
  size_t lengths = 0;
  for (const auto& field : header) {
    if (field.name() == bhttp::field::host) ++hosts;
    // Beast takes repeated equal lengths ("29" and "029", or "29, 29") as one; a front end
    // may read them otherwise.
    if (field.name() == bhttp::field::content_length &&
        (++lengths > 1 || field.value().find(',') != beast::string_view::npos))
      return FramingRefusal{400, "more than one Content-Length"};
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view value(field.value().data(), field.value().size());
    while (true) {
      size_t comma = value.find(',');
      std::string_view coding = Trim(value.substr(0, comma));
      // Beast skips an empty element ("chunked,"): a front end may not.
      if (coding.empty()) return FramingRefusal{400, "empty Transfer-Encoding element"};
      ++codings;
      if (chunked_last) chunked_twice = true;
      chunked_last = beast::iequals(coding, "chunked");
      if (!chunked_last) unknown = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (hosts > 1) return FramingRefusal{400, "more than one Host"};
  if (hosts == 0 && header.version() >= 11) return FramingRefusal{400, "HTTP/1.1 request without Host"};
  if (codings == 0) return std::nullopt;
  if (header.find(bhttp::field::content_length) != header.end())
    return FramingRefusal{400, "Transfer-Encoding with Content-Length"};
  if (header.version() < 11) return FramingRefusal{400, "Transfer-Encoding in an HTTP/1.0 request"};
  if (!chunked_last || chunked_twice) return FramingRefusal{400, "Transfer-Encoding not ending in one chunked"};
  if (unknown) return FramingRefusal{501, "unknown transfer coding"};
  return std::nullopt;
}

beast::error_code PutHeader(RequestParser& parser, const beast::flat_buffer& buffer, size_t& parsed) {
  const size_t limit = parser.HeaderLimit();
  beast::error_code ec;
  while (!parser.is_header_done()) {
    auto data = buffer.data();
    // The parser sees no byte past the limit, so a block it completes is within it.
    const size_t window = std::min(data.size(), limit) - std::min(parsed, std::min(data.size(), limit));
    size_t used = 0;
    if (window > 0) {
      used = parser.put(boost::asio::const_buffer(static_cast<const char*>(data.data()) + parsed, window), ec);
      parsed += used;
      if (ec && ec != bhttp::error::need_more) return ec;
      if (parser.is_header_done()) break;
    }
    if (data.size() >= limit) return bhttp::error::header_limit;
    if (used == 0) return bhttp::error::need_more;
  }
  return {};
}

beast::error_code FeedBody(RequestParser& parser, beast::flat_buffer& buffer, size_t trailer_room) {
  beast::error_code ec;
  while (!parser.is_done() && buffer.size() > 0) {
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return ec;
    if (used == 0) break;
  }
  if (parser.is_done()) return {};
  if (parser.chunked() && buffer.size() > 0) {
    auto data = buffer.data();
    std::string_view rest(static_cast<const char*>(data.data()), data.size());
    if (IsLastChunk(rest)) {
      if (rest.size() > trailer_room) return bhttp::error::header_limit;
    } else if (rest.size() > kMaxChunkLineBytes + 2) {
      return bhttp::error::bad_chunk_extension;
    }
  }
  return bhttp::error::need_more;
}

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
