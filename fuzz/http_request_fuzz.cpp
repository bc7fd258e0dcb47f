// HTTP/1.1 requests as a connection reads them: the bytes fed to the request codec,
// arriving whole and again in small reads, the head's block kept until the codec uses it,
// the body gathered from its pieces; the target through SplitTarget, the path and the
// query's pairs through the percent-decoder.
//   input: [options][request bytes]. Bits 0-1 of the options pick the size of the small
//   reads (1, 7, 64 or 700 bytes), bit 2 the header limit (512 bytes or 16 KiB).
// The two readings end alike (refused by the framing rules with the same status,
// complete, or neither); a completed head is within the limit; the pieces make the body, which is what
// a plain decoder reads from the bytes, whether it ends chunk lines at CRLF or at a bare
// LF; a request the codec leaves waiting holds no more than its limits allow unused; a
// head the codec takes is unambiguous, with one Host (HTTP/1.1) or none, one
// Content-Length at most and a target that splits; the routed path starts with '/'.
// fuzz-modules: platform_http platform_stack
#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "fuzz.h"
#include "platform/http/percent.h"
#include "platform/http/request_codec.h"
#include "platform/text/hex.h"

namespace {

namespace http = nta::http;

constexpr uint64_t kBodyCap = 64 * 1024;
constexpr size_t kChunkLineBytes = nta::http::kDefaultLimits.max_chunk_line_bytes;
const std::string kTrailerRoom = "body: trailer over its limits";

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Outcome {
  bool complete = false;   // a whole request, framing accepted
  int refused = 0;         // the status of a refusal by the framing rules
  size_t header_bytes = 0;
  bool chunked = false;
  std::optional<uint64_t> length;
  std::string method, target, path, body, pieces;
  size_t hosts = 0, lengths = 0;
  int version = 0;
  std::string fields;      // "name: value\n" per field
  std::string ended;       // how a request that is not complete ended

  Outcome& Ended(std::string how) {
    ended = std::move(how);
    return *this;
  }
  std::string Describe() const {
    if (refused) return "refused by the framing rules: " + std::to_string(refused) + " " + ended;
    if (!complete) return "not read: " + ended;
    return "read, header " + std::to_string(header_bytes) + " bytes, body " + std::to_string(body.size()) + " bytes";
  }
};

// Reads `bytes` as a connection would, `step` bytes arriving per read.
Outcome Read(std::string_view bytes, size_t step, size_t header_limit) {
  Outcome out;
  http::Limits limits;
  limits.max_header_bytes = header_limit;
  http::RequestCodec codec(limits);
  std::string buffer;
  size_t at = 0;
  // While a head arrives the connection's buffer holds at most this much.
  const size_t header_buffer = std::max<size_t>(header_limit, 128 * 1024);
  auto arrive = [&](size_t limit) {
    size_t n = std::min({step, bytes.size() - at, limit});
    if (n == 0) return false;
    buffer.append(bytes.substr(at, n));
    at += n;
    return true;
  };
  auto trailer_room = [&] { return header_limit - std::min(out.header_bytes, header_limit); };
  bool head = false;
  for (;;) {
    size_t used = 0;
    const http::CodecEvent ev = codec.Feed(buffer, used);
    NTA_FUZZ_CHECK(used <= buffer.size(), "used more than was fed");
    NTA_FUZZ_CHECK(head || ev == http::CodecEvent::kHead || used == 0, "a head used before it ended");
    buffer.erase(0, used);
    if (ev == http::CodecEvent::kRefused) {
      const auto& r = codec.Refusal();
      NTA_FUZZ_CHECK((r.part == http::CodecRefusal::Part::kBody) == head, "a refusal placed in the wrong part");
      if (r.part == http::CodecRefusal::Part::kFraming) out.refused = r.status;
      return out.Ended(std::string(head ? "body: " : "head: ") + std::string(r.reason));
    }
    if (ev == http::CodecEvent::kHead) {
      NTA_FUZZ_CHECK(!head, "a second head");
      head = true;
      const auto& h = codec.Head();
      out.header_bytes = h.bytes;
      NTA_FUZZ_CHECK(h.bytes == used, "the head's size is not what it used");
      NTA_FUZZ_CHECK(h.bytes <= header_limit, "a completed head over the limit: " + std::to_string(h.bytes));
      // Counted before the body: a trailer's fields join the head's.
      codec.ForEachField([&](std::string_view name, std::string_view) {
        if (IEquals(name, "host")) ++out.hosts;
        if (IEquals(name, "content-length")) ++out.lengths;
      });
      out.version = static_cast<int>(h.version);
      out.chunked = h.chunked;
      out.length = h.content_length;
      codec.LimitBody(kBodyCap);
      continue;
    }
    if (ev == http::CodecEvent::kBody) {
      NTA_FUZZ_CHECK(head && !codec.Piece().empty(), "an empty piece, or one before the head");
      out.pieces.append(codec.Piece());
      continue;
    }
    if (ev == http::CodecEvent::kEnd) break;
    NTA_FUZZ_CHECK(ev == http::CodecEvent::kNeedMore, "an event out of place");
    if (head) {
      // What a waiting request leaves unused is a chunk line or the trailer at most.
      NTA_FUZZ_CHECK(buffer.size() <= std::max(kChunkLineBytes + 2, trailer_room()),
                     "unused rest over the limits: " + std::to_string(buffer.size()));
    } else if (buffer.size() >= header_buffer) {
      return out.Ended("head over the buffer");
    }
    if (!arrive(head ? 65536 : header_buffer - buffer.size())) {
      const http::CodecEvent end = codec.FeedEnd();
      if (end == http::CodecEvent::kEnd) break;
      if (end == http::CodecEvent::kRefused) {
        return out.Ended(std::string("end of input in the ") + (head ? "body: " : "head: ") +
                         std::string(codec.Refusal().reason));
      }
      return out.Ended("end of input before a request");
    }
  }
  out.complete = true;
  const auto& h = codec.Head();
  out.method = std::string(h.method);
  out.target = std::string(h.target);
  codec.ForEachField([&](std::string_view name, std::string_view value) {
    out.fields += std::string(name) + ": " + std::string(value) + "\n";
  });
  out.body = codec.Body();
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

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  auto [options, bytes] = nta::fuzz::Select(data, size);
  static constexpr size_t kSteps[] = {1, 7, 64, 700};
  const size_t step = kSteps[options & 3];
  const size_t header_limit = (options & 4) ? 16384 : 512;
  const Outcome whole = Read(bytes, bytes.size() + 1, header_limit);
  const Outcome split = Read(bytes, step, header_limit);

  const std::string outcomes = "whole: " + whole.Describe() + "\nsplit: " + split.Describe() + "\n" + std::string(bytes);
  NTA_FUZZ_CHECK(whole.refused == split.refused, outcomes);
  // Known difference, bounded either way: the last chunk's line counts against the
  // trailer's room when the codec waits on it, while one that arrives whole is held to
  // the chunk-line limit alone.
  const bool trailer_room = (whole.complete && split.ended == kTrailerRoom) || (split.complete && whole.ended == kTrailerRoom);
  NTA_FUZZ_CHECK(whole.complete == split.complete || trailer_room, outcomes);
  if (whole.complete != split.complete) return 0;
  if (!whole.complete) return 0;
  NTA_FUZZ_CHECK(whole.method == split.method && whole.target == split.target && whole.fields == split.fields, bytes);
  NTA_FUZZ_CHECK(whole.body == split.body, bytes);
  NTA_FUZZ_CHECK(whole.pieces == whole.body && split.pieces == split.body, "the pieces are not the body: " + std::string(bytes));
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
