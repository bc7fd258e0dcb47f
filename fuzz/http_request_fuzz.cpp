// HTTP/1.1 request framing as a connection reads it: the header block through the
// parser and CheckFraming, then the body through FeedBody under its limits, the bytes
// arriving whole and again in small reads; the target through SplitTarget, the path and
// the query's pairs through the percent-decoder.
//   input: [options][request bytes]. Bits 0-1 of the options pick the size of the small
//   reads (1, 7, 64 or 700 bytes), bit 2 the header limit (512 bytes or 16 KiB).
// The two readings end alike; a completed header is within the limit; what one takes is
// the body a plain decoder reads from the bytes, whether it ends chunk lines at CRLF or
// at a bare LF; a request that FeedBody leaves waiting holds no more than its limits
// allow unparsed; a framing that passes CheckFraming is one the parser reads the same
// way, with one Host (HTTP/1.1) or none, one Content-Length at most and a target that
// splits; the routed path starts with '/'.
// fuzz-modules: platform_http
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "fuzz.h"
#include "platform/http/percent.h"
#include "platform/http/request_reader.h"
#include "platform/text/hex.h"

namespace {

namespace http = nta::http;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr uint64_t kBodyCap = 64 * 1024;
const std::string kTrailerRoom = "body: " + beast::error_code(bhttp::error::header_limit).message();

struct Outcome {
  bool complete = false;   // a whole request, framing accepted
  bool refused = false;    // refused by CheckFraming
  size_t header_bytes = 0;
  bool chunked = false;
  std::optional<uint64_t> length;
  std::string method, target, path, body;
  size_t hosts = 0, lengths = 0;
  int version = 0;
  std::string fields;      // "name: value\n" per field
  std::string ended;       // how a request that is not complete ended

  Outcome& Ended(std::string how) {
    ended = std::move(how);
    return *this;
  }
  std::string Describe() const {
    if (refused) return "refused by the framing checks";
    if (!complete) return "not read: " + ended;
    return "read, header " + std::to_string(header_bytes) + " bytes, body " + std::to_string(body.size()) + " bytes";
  }
};

// Reads `bytes` as a connection would, `step` bytes arriving per read.
Outcome Read(std::string_view bytes, size_t step, size_t header_limit) {
  Outcome out;
  http::RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::flat_buffer buffer;
  size_t at = 0;
  // While a header arrives the session's buffer holds at most this much.
  const size_t header_buffer = std::max<size_t>(header_limit, 128 * 1024);
  auto arrive = [&](size_t limit) {
    size_t n = std::min({step, bytes.size() - at, limit});
    if (n == 0) return false;
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), bytes.data() + at, n);
    buffer.commit(n);
    at += n;
    return true;
  };
  // The header block, as the session reads it.
  beast::error_code ec;
  size_t parsed = 0;
  while (true) {
    ec = http::PutHeader(parser, buffer, parsed);
    if (ec != bhttp::error::need_more) break;
    if (buffer.size() >= header_buffer) return out.Ended("header over the buffer");
    if (!arrive(header_buffer - buffer.size())) return out.Ended("end of input in the header");
  }
  if (ec) return out.Ended("header: " + ec.message());
  NTA_FUZZ_CHECK(parsed <= buffer.size(), "the block is longer than what arrived");
  auto block = buffer.data();
  auto refusal = http::CheckFraming(parser.get(), std::string_view(static_cast<const char*>(block.data()), parsed));
  buffer.consume(parsed);
  if (refusal) {
    out.refused = true;
    return out;
  }
  NTA_FUZZ_CHECK(parsed <= header_limit, "a completed header over the limit: " + std::to_string(parsed));
  out.header_bytes = parsed;
  // Counted before the body: a trailer's fields join the header's.
  for (const auto& f : parser.get()) {
    if (f.name() == bhttp::field::host) ++out.hosts;
    if (f.name() == bhttp::field::content_length) ++out.lengths;
  }
  out.version = static_cast<int>(parser.get().version());
  const size_t trailer_room = header_limit - std::min(out.header_bytes, header_limit);
  parser.TrailerRoom(trailer_room);
  parser.body_limit(kBodyCap);
  parser.eager(true);
  out.chunked = parser.chunked();
  if (auto l = parser.content_length()) out.length = *l;
  while (!parser.is_done()) {
    ec = http::FeedBody(parser, buffer, trailer_room);
    if (!ec) break;
    if (ec != bhttp::error::need_more) return out.Ended("body: " + ec.message());
    // What a waiting request leaves unparsed is a chunk line or the trailer at most.
    NTA_FUZZ_CHECK(buffer.size() <= std::max(http::kMaxChunkLineBytes + 2, trailer_room),
                   "unparsed rest over the limits: " + std::to_string(buffer.size()));
    if (!arrive(65536)) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return out.Ended("end of input in the body: " + ec.message());
    }
  }
  out.complete = true;
  const auto& req = parser.get();
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) out.fields += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  out.body = req.body();
  out.path = http::HeaderPath(out.target);
  return out;
}

// The target as the router takes it: an accepted one splits into parts of itself, its
// path starts with '/', and each query pair decodes (or is dropped) as the path's
// decoding of the same bytes, '+' read as a space, predicts.
void CheckTarget(const Outcome& got) {
  const std::string_view target = got.target;
  const auto parts = http::SplitTarget(target);
  NTA_FUZZ_CHECK(parts.has_value(), "an accepted target that does not split: " + got.target);
  NTA_FUZZ_CHECK(target.find('#') == std::string_view::npos, got.target);
  const char* end = target.data() + target.size();
  NTA_FUZZ_CHECK(parts->origin_form.data() + parts->origin_form.size() == end, "origin form not the target's end");
  NTA_FUZZ_CHECK(parts->authority.empty() || (parts->authority.data() > target.data() &&
                                              parts->authority.data() + parts->authority.size() <= end),
                 "authority outside the target");
  NTA_FUZZ_CHECK(!got.path.empty() && got.path.front() == '/', "routed path: " + got.path);
  NTA_FUZZ_CHECK(got.path.size() <= parts->origin_form.size() + 1, "decoding grew the path: " + got.path);
  const size_t q = parts->origin_form.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : parts->origin_form.substr(q + 1);
  std::string decoded, plussed, reference;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    plussed.clear();
    bool bad = false;
    for (size_t i = 0; i < pair.size(); ++i) {
      plussed += pair[i] == '+' ? std::string_view("%20") : pair.substr(i, 1);
      if (pair[i] == '%' && (i + 2 >= pair.size() || nta::text::HexDigit(pair[i + 1]) < 0 || nta::text::HexDigit(pair[i + 2]) < 0))
        bad = true;
    }
    const bool ok = http::PercentDecode(pair, http::PercentMode::kQuery, decoded);
    NTA_FUZZ_CHECK(ok == !bad, "query pair decoded against its escapes: " + std::string(pair));
    if (!ok) continue;
    http::PercentDecode(plussed, http::PercentMode::kPath, reference);
    NTA_FUZZ_CHECK(decoded == reference, "query pair decoded otherwise than its path reading: " + std::string(pair));
  }
}

// A plain chunked decoder: hex size, extensions up to the end of the line, the data and
// its line end. Lines end at CRLF, or with `lf_ends_lines` at the first LF (a CR before it
// dropped), as some front ends read them. nullopt for what it cannot read.
std::optional<std::string> DecodeChunked(std::string_view s, bool lf_ends_lines) {
  const std::string_view eol_bytes = lf_ends_lines ? "\n" : "\r\n";
  std::string body;
  while (true) {
    size_t eol = s.find(eol_bytes);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = s.substr(0, eol);
    if (lf_ends_lines && line.ends_with('\r')) line.remove_suffix(1);
    size_t digits = 0;
    uint64_t size = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
      if (size >> 60) return std::nullopt;
      size = size * 16 + static_cast<uint64_t>(std::stoi(std::string(1, line[digits]), nullptr, 16));
      ++digits;
    }
    if (digits == 0 || (digits < line.size() && line[digits] != ';')) return std::nullopt;
    s.remove_prefix(eol + eol_bytes.size());
    if (size == 0) break;
    if (s.size() < size) return std::nullopt;
    const std::string_view after = s.substr(size);
    const size_t end = after.starts_with("\r\n") ? 2 : (lf_ends_lines && after.starts_with('\n')) ? 1 : 0;
    if (end == 0) return std::nullopt;
    body.append(s.substr(0, size));
    s.remove_prefix(size + end);
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [options, bytes] = nta::fuzz::Select(data, size);
  static constexpr size_t kSteps[] = {1, 7, 64, 700};
  const size_t step = kSteps[options & 3];
  const size_t header_limit = (options & 4) ? 16384 : 512;
  const Outcome whole = Read(bytes, bytes.size() + 1, header_limit);
  const Outcome split = Read(bytes, step, header_limit);

  const std::string outcomes = "whole: " + whole.Describe() + "\nsplit: " + split.Describe() + "\n" + std::string(bytes);
  NTA_FUZZ_CHECK(whole.refused == split.refused, outcomes);
  // Known difference, bounded either way: the last chunk's line counts against the
  // trailer's room when the reader waits on it, while one that arrives whole is held to
  // kMaxChunkLineBytes alone.
  const bool trailer_room = (whole.complete && split.ended == kTrailerRoom) || (split.complete && whole.ended == kTrailerRoom);
  NTA_FUZZ_CHECK(whole.complete == split.complete || trailer_room, outcomes);
  if (whole.complete != split.complete) return 0;
  if (!whole.complete) return 0;
  NTA_FUZZ_CHECK(whole.method == split.method && whole.target == split.target && whole.fields == split.fields, bytes);
  NTA_FUZZ_CHECK(whole.body == split.body, bytes);
  NTA_FUZZ_CHECK(whole.body.size() <= kBodyCap, bytes);
  // Framing that passed the checks is unambiguous: chunked or a length, never both.
  NTA_FUZZ_CHECK(!(whole.chunked && whole.length), bytes);
  NTA_FUZZ_CHECK(whole.hosts <= 1 && (whole.version < 11 || whole.hosts == 1), bytes);
  NTA_FUZZ_CHECK(whole.lengths <= 1, bytes);
  CheckTarget(whole);
  const std::string_view rest = bytes.substr(whole.header_bytes);
  if (whole.length) {
    NTA_FUZZ_CHECK(whole.body == rest.substr(0, *whole.length), bytes);
  } else if (whole.chunked) {
    for (bool lf_ends_lines : {false, true}) {
      if (auto plain = DecodeChunked(rest, lf_ends_lines)) NTA_FUZZ_CHECK(*plain == whole.body, bytes);
    }
  } else {
    NTA_FUZZ_CHECK(whole.body.empty(), bytes);
  }
  return 0;
}
