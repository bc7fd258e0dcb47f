#include "platform/http/request_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace nta::http {
namespace {

// What the connection makes of a request's bytes, fed to the codec as reads bring them,
// `step` bytes at a time: the head's block stays buffered until the codec uses it, the
// body's pieces are gathered, the route's cap is set once the head is in.
constexpr int kAccepted = 0;
constexpr int kIncomplete = -1;
struct Answer {
  int status = kAccepted;  // or the refusal's
  size_t head_bytes = 0;
  std::string path, body;
  bool pieces_are_the_body = false;
  size_t most_unused = 0;  // bytes left unused while the codec waited in the body
};
Answer Read(const std::string& bytes, size_t step, size_t header_limit, uint64_t cap) {
  Limits limits;
  limits.max_header_bytes = header_limit;
  RequestCodec codec(limits);
  std::string buffer;
  size_t at = 0;
  auto arrive = [&] {
    const size_t n = std::min(step, bytes.size() - at);
    buffer.append(bytes, at, n);
    at += n;
    return n > 0;
  };
  Answer out;
  std::string pieces;
  bool head = false;
  for (;;) {
    size_t used = 0;
    const CodecEvent ev = codec.Feed(buffer, used);
    EXPECT_LE(used, buffer.size());
    buffer.erase(0, used);
    if (ev == CodecEvent::kHead) {
      EXPECT_FALSE(head);
      head = true;
      out.head_bytes = codec.Head().bytes;
      codec.LimitBody(cap);
      continue;
    }
    if (ev == CodecEvent::kBody) {
      pieces.append(codec.Piece());
      continue;
    }
    if (ev == CodecEvent::kEnd) break;
    if (ev == CodecEvent::kRefused) {
      out.status = codec.Refusal().status;
      return out;
    }
    if (!head) { EXPECT_EQ(used, 0u) << "a head used before it is complete"; }
    if (head) out.most_unused = std::max(out.most_unused, buffer.size());
    if (!arrive()) {
      const CodecEvent end = codec.FeedEnd();
      if (end == CodecEvent::kRefused) return Answer{codec.Refusal().status};
      return Answer{kIncomplete};
    }
  }
  out.path = HeaderPath(codec.Head().target);
  out.body = codec.Body();
  out.pieces_are_the_body = pieces == out.body;
  return out;
}

// The parser takes a header's fields as their lines arrive; the block it took is still
// checked whole, so a fold early in a header that came in several reads is refused as
// one that came at once, and the block's size counts every line.
TEST(RequestCodec, TheWholeHeadIsCheckedAndCountedHoweverItArrives) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<int> refused;
  };
  const Case cases[] = {
      {"Plain", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n", std::nullopt},
      {"FoldedEarly", "POST /b HTTP/1.1\r\nX-Note: a\r\n b\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"FoldedLast", "POST /b HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n", 400},
      {"UnknownCoding", "POST /b HTTP/1.1\r\nTransfer-Encoding: gzip\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{20}, c.head.size()}) {
      auto got = Read(c.head + "ok", step, 8192, 1024);
      if (c.refused) {
        EXPECT_EQ(got.status, *c.refused) << c.name << " in reads of " << step;
        continue;
      }
      ASSERT_EQ(got.status, kAccepted) << c.name << " in reads of " << step;
      EXPECT_EQ(got.head_bytes, c.head.size()) << c.name << " in reads of " << step;
      EXPECT_EQ(got.body, "ok") << c.name << " in reads of " << step;
    }
  }
}

// The limit bounds the whole block, the request line included, whether it comes at once
// or field by field (the parser alone would apply it to each read's bytes).
TEST(RequestCodec, TheLimitBoundsTheWholeHeadHoweverItArrives) {
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::string fields;
  for (int i = 0; fields.size() < 600; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  const std::string head = start + fields + "\r\n";
  for (size_t step : {size_t{1}, size_t{16}, size_t{100}, head.size() + 2}) {
    auto over = Read(head, step, head.size() - 1, 1024);
    EXPECT_EQ(over.status, 431) << "in reads of " << step;
    auto within = Read(head, step, head.size(), 1024);
    EXPECT_EQ(within.status, kAccepted) << "in reads of " << step;
    EXPECT_EQ(within.head_bytes, head.size()) << "in reads of " << step;
  }
}

// Framing a strict parser refuses, each beside the form of it that is taken, read whole
// and in small reads. An accepted request says the path it is routed by and its body.
TEST(RequestCodec, RefusedAndAcceptedRequests) {
  const std::string data = "abcdefghijklmnopqrstuvwxyz012";  // 0x1d bytes
  const std::string chunked = "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto with_fields = [&data](const std::string& start, const std::string& fields) {
    return start + "\r\n" + fields + "\r\n" + data;
  };
  const std::string length = "Content-Length: 29\r\n";
  // A chunked body under the Transfer-Encoding given, so that only the field can refuse it.
  auto coded = [&data](const std::string& codings) {
    return "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings + "\r\n\r\n1d\r\n" + data + "\r\n0\r\n\r\n";
  };
  const std::string post = "POST /b HTTP/1.1";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string path = "/b";
    std::string body = {};
  };
  const Case cases[] = {
      // Line endings.
      {"QuotedExtension", chunked + "1d;a=\"x y\"\r\n" + data + "\r\n0\r\n\r\n", kAccepted, "/b", data},
      {"LFInQuotedExtension", chunked + "1d;a=\"x\ny\"\r\n" + data + "\r\n0\r\n\r\n", 400},
      {"LFInQuotedLastExtension", chunked + "1d\r\n" + data + "\r\n0;a=\"x\ny\"\r\n\r\n", 400},
      {"CRInQuotedExtension", chunked + "1d;a=\"x\ry\"\r\n" + data + "\r\n0\r\n\r\n", 400},
      {"LFInExtension", chunked + "1d;a=x\ny\r\n" + data + "\r\n0\r\n\r\n", 400},
      {"LFEndsChunkLine", chunked + "1d\n" + data + "\r\n0\r\n\r\n", 400},
      {"LFEndsChunkData", chunked + "1d\r\n" + data + "\n0\r\n\r\n", 400},
      {"LFEndsRequestLine", "GET /b HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"LFEndsField", "GET /b HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n", 400},
      // Host.
      {"OneHost", with_fields(post, "Host: x\r\n" + length), kAccepted, "/b", data},
      {"EmptyHost", with_fields(post, "Host:\r\n" + length), kAccepted, "/b", data},
      {"NoHost", with_fields(post, length), 400},
      {"NoHostInHTTP10", with_fields("POST /b HTTP/1.0", length), kAccepted, "/b", data},
      {"TwoEqualHosts", with_fields(post, "Host: x\r\n" + length + "host: x\r\n"), 400},
      {"TwoHosts", with_fields(post, "Host: x\r\nHost: y\r\n" + length), 400},
      {"TwoHostsInHTTP10", with_fields("POST /b HTTP/1.0", "Host: x\r\nHost: y\r\n" + length), 400},
      // Transfer-Encoding.
      {"Chunked", coded("chunked"), kAccepted, "/b", data},
      {"ChunkedAndEmpty", coded("chunked,"), 400},
      {"ChunkedAndTwoEmpty", coded("chunked,,"), 400},
      {"EmptyAndChunked", coded(", chunked"), 400},
      {"ChunkedAndBlank", coded("chunked, "), 400},
      {"EmptyField", coded("gzip,\r\nTransfer-Encoding: chunked"), 400},
      {"OtherCoding", coded("gzip, chunked"), 501},
      // Content-Length.
      {"LeadingZero", with_fields(post, "Host: x\r\nContent-Length: 029\r\n"), kAccepted, "/b", data},
      {"LengthAndLeadingZero", with_fields(post, "Host: x\r\n" + length + "Content-Length: 029\r\n"), 400},
      {"TwoEqualLengths", with_fields(post, "Host: x\r\n" + length + length), 400},
      {"LengthList", with_fields(post, "Host: x\r\nContent-Length: 29, 29\r\n"), 400},
      {"TwoLengths", with_fields(post, "Host: x\r\n" + length + "Content-Length: 30\r\n"), 400},
      // Targets.
      {"EscapedHash", with_fields("POST /b%23c HTTP/1.1", "Host: x\r\n" + length), kAccepted, "/b#c", data},
      {"HashInPath", with_fields("POST /b#c HTTP/1.1", "Host: x\r\n" + length), 400},
      {"HashInQuery", with_fields("POST /qmx/cmd/v1?region=eu#1 HTTP/1.1", "Host: x\r\n" + length), 400},
      {"AbsoluteForm", with_fields("POST http://x/b?q=1 HTTP/1.1", "Host: y\r\n" + length), kAccepted, "/b", data},
      {"AbsoluteFormNoPath", with_fields("POST HTTP://x:80?q=1 HTTP/1.1", "Host: x\r\n" + length), kAccepted, "/", data},
      {"AbsoluteFormTwoHosts", with_fields("POST http://x/b HTTP/1.1", "Host: x\r\nHost: x\r\n" + length), 400},
      {"AbsoluteFormNoHost", with_fields("POST http://x/b HTTP/1.1", length), 400},
      {"AbsoluteFormOtherScheme", with_fields("POST ftp://x/b HTTP/1.1", "Host: x\r\n" + length), 400},
      {"AbsoluteFormNoAuthority", with_fields("POST http:///b HTTP/1.1", "Host: x\r\n" + length), 400},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.bytes.size(), size_t{1}, size_t{7}}) {
      auto got = Read(c.bytes, step, 8192, 1024);
      EXPECT_EQ(got.status, c.status) << c.name << " in reads of " << step;
      if (c.status == kAccepted && got.status == kAccepted) {
        EXPECT_EQ(got.path, c.path) << c.name << " in reads of " << step;
        EXPECT_EQ(got.body, c.body) << c.name << " in reads of " << step;
      }
    }
  }
}

// The absolute form is routed by what follows its authority, which stands for Host;
// other forms are routed as they came. A target that cannot be routed is refused.
TEST(SplitTarget, FormsAndTheirPaths) {
  struct Case {
    std::string target;
    std::optional<std::pair<std::string, std::string>> parts;  // origin form, authority
    std::string path = {};
  };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"/a/b?q=1", P{"/a/b?q=1", ""}, "/a/b"},
      {"/a%2Fb%zz?q=%41", P{"/a%2Fb%zz?q=%41", ""}, "/a/b%zz"},
      {"/p:q", P{"/p:q", ""}, "/p:q"},
      {"*", P{"*", ""}, "/*"},
      {"a/b:c", P{"a/b:c", ""}, "/a/b:c"},
      {"", P{"", ""}, "/"},
      {"http://x/path?q", P{"/path?q", "x"}, "/path"},
      {"HTTPS://x:8443/p%20q", P{"/p%20q", "x:8443"}, "/p q"},
      {"http://[::1]:80/a", P{"/a", "[::1]:80"}, "/a"},
      {"http://x", P{"", "x"}, "/"},
      {"http://x?q=/a", P{"?q=/a", "x"}, "/"},
      {"http://x/http://y/z", P{"/http://y/z", "x"}, "/http://y/z"},
      {"/a#b", std::nullopt},
      {"http://x/#f", std::nullopt},
      {"ftp://x/", std::nullopt},
      {"x:443", std::nullopt},
      {"http:/x", std::nullopt},
      {"http:x", std::nullopt},
      {"http://", std::nullopt},
      {"http:///p", std::nullopt},
      {"http://?q", std::nullopt},
      {"http://:80/p", std::nullopt},
      {"http://u@x/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SplitTarget(c.target);
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.target;
    if (!got) continue;
    EXPECT_EQ(std::string(got->origin_form), c.parts->first) << c.target;
    EXPECT_EQ(std::string(got->authority), c.parts->second) << c.target;
    EXPECT_EQ(HeaderPath(c.target), c.path) << c.target;
  }
}

// Body pieces, the end and the body's refusals: a chunked body arrives as pieces that
// make the body, a body over the route's cap is 413, a trailer over what the head left
// of the header limit, or a chunk line over its limit, is refused as a malformed body.
TEST(RequestCodec, BodiesArriveAsPiecesWithinTheirLimits) {
  const std::string chunked = "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string trailer = "X-T: " + std::string(400, 't') + "\r\n";
  const std::string long_extension = ";e=" + std::string(5000, 'e');
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string body = {};
  };
  const Case cases[] = {
      {"Pieces", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", kAccepted, "abcde"},
      {"AtTheCap", chunked + "8\r\n12345678\r\n0\r\n\r\n", kAccepted, "12345678"},
      {"OverTheCap", chunked + "9\r\n123456789\r\n0\r\n\r\n", 413},
      {"TrailerWithinRoom", chunked + "1\r\na\r\n0\r\n" + trailer + "\r\n", kAccepted, "a"},
      {"TrailerOverRoom", chunked + "1\r\na\r\n0\r\n" + trailer + trailer + trailer + "\r\n", 400},
      {"ChunkLineOverItsLimit", chunked + "1" + long_extension + "\r\na\r\n0\r\n\r\n", 400},
      {"ChunkLineWithoutEnd", chunked + "1" + long_extension, 400},
      {"EndWithinTheBody", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabc", 400},
      {"EndWithinTheHead", "POST /b HTTP/1.1\r\nHost: x\r\n", 400},
      {"NothingAtAll", "", kIncomplete},
  };
  // The head above takes 56 bytes; 1024 leaves 968 for the trailer (a field here takes 407).
  for (const auto& c : cases) {
    for (size_t step : {c.bytes.size() + 1, size_t{1}, size_t{7}}) {
      auto got = Read(c.bytes, step, 1024, 8);
      EXPECT_EQ(got.status, c.status) << c.name << " in reads of " << step;
      // What waits unused is a chunk line or the trailer, within its limit.
      EXPECT_LE(got.most_unused, kDefaultLimits.max_chunk_line_bytes + 2) << c.name << " in reads of " << step;
      if (c.status == kAccepted && got.status == kAccepted) {
        EXPECT_EQ(got.body, c.body) << c.name << " in reads of " << step;
        EXPECT_TRUE(got.pieces_are_the_body) << c.name << " in reads of " << step;
      }
    }
  }
}

// The route's cap is set once the head is in; a length announced far past it is never
// reserved (it was, whole, at the body's first byte: a petabyte here).
TEST(RequestCodec, NoRoomPastTheBodyLimitIsMadeForAnAnnouncedLength) {
  RequestCodec codec(Limits{});
  std::string buffer = "POST /b HTTP/1.1\r\nContent-Length: 1000000000000000\r\n\r\n" + std::string(3000, 'x');
  size_t used = 0;
  ASSERT_EQ(codec.Feed(buffer, used), CodecEvent::kRefused) << "HTTP/1.1 without Host";
  RequestCodec codec10(Limits{});
  buffer = "POST /b HTTP/1.0\r\nContent-Length: 1000000000000000\r\n\r\n" + std::string(3000, 'x');
  ASSERT_EQ(codec10.Feed(buffer, used), CodecEvent::kHead);
  buffer.erase(0, used);
  codec10.LimitBody(2048);
  // (The connection refuses such a body itself once its early look is done.)
  ASSERT_EQ(codec10.Feed(buffer, used), CodecEvent::kBody);
  EXPECT_EQ(used, 3000u);
  EXPECT_EQ(codec10.Body().size(), 3000u);
  EXPECT_LE(codec10.Body().capacity(), 8192u);
  buffer.erase(0, used);
  EXPECT_EQ(codec10.Feed(buffer, used), CodecEvent::kNeedMore);
}

// What the head says of its request, from its start line and fields, and the fields as the
// handler gets them (trimmed, in the order received, a trailer's after the head's). One
// codec reads every case, reset in between as a connection's pool resets it, so that
// nothing of one request is left in the next.
TEST(RequestCodec, TheHeadSaysWhatItsStartLineAndFieldsSay) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string method, target;
    unsigned version;
    bool is_head, keep_alive, expect_continue;
    std::string fields;  // "name=value;" each, after the whole request
  };
  const std::string long_target = "/" + std::string(200, 'p') + "?q=1";
  const Case cases[] = {
      {"Plain", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a", 11, false, true, false, "Host=x;"},
      {"Close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET", "/a", 11, false, false, false,
       "Host=x;Connection=close;"},
      {"CloseAmongTokens", "GET /a HTTP/1.1\r\nconnection: Keep-Alive, Close\r\nHost: x\r\n\r\n", "GET", "/a", 11,
       false, false, false, "connection=Keep-Alive, Close;Host=x;"},
      {"OneZeroKeptAlive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/a", 10, false, true, false,
       "Connection=keep-alive;"},
      {"OneZeroClosed", "GET /a HTTP/1.0\r\n\r\n", "GET", "/a", 10, false, false, false, ""},
      {"Head", "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD", "/h", 11, true, true, false, "Host=x;"},
      {"UnknownMethodAsSent", "get /a HTTP/1.1\r\nHost: x\r\n\r\n", "get", "/a", 11, false, true, false, "Host=x;"},
      {"ValuesTrimmedRepeatsKept",
       "POST /p HTTP/1.1\r\nX-A:   one \t\r\nHost: x\r\nx-a: two\r\nContent-Length: 2\r\n\r\nab", "POST", "/p", 11,
       false, true, false, "X-A=one;Host=x;x-a=two;Content-Length=2;"},
      {"ExpectsContinue", "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
       "POST", "/p", 11, false, true, true, "Host=x;Expect=100-continue;Content-Length=2;"},
      {"TrailerJoinsAfterTheHead",
       "POST " + long_target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: t\r\n\r\n",
       "POST", long_target, 11, false, true, false, "Host=x;Transfer-Encoding=chunked;X-T=t;"},
  };
  RequestCodec codec(Limits{});
  for (const auto& c : cases) {
    for (size_t step : {c.bytes.size(), size_t{1}, size_t{7}}) {
      codec.Reset(Limits{});
      std::string buffer;
      size_t at = 0;
      bool head = false;
      CodecEvent ev = CodecEvent::kNeedMore;
      for (int guard = 0; guard < 10000 && ev != CodecEvent::kEnd && ev != CodecEvent::kRefused; ++guard) {
        size_t used = 0;
        ev = codec.Feed(buffer, used);
        buffer.erase(0, used);
        if (ev == CodecEvent::kHead) {
          head = true;
          const RequestHead& h = codec.Head();
          EXPECT_EQ(h.method, c.method) << c.name;
          EXPECT_EQ(h.version, c.version) << c.name;
          EXPECT_EQ(h.is_head, c.is_head) << c.name;
          EXPECT_EQ(h.keep_alive, c.keep_alive) << c.name;
          EXPECT_EQ(h.expect_continue, c.expect_continue) << c.name;
          codec.LimitBody(1024);
        } else if (ev == CodecEvent::kNeedMore) {
          const size_t n = std::min(step, c.bytes.size() - at);
          ASSERT_GT(n, 0u) << c.name << ": not complete";
          buffer.append(c.bytes, at, n);
          at += n;
        }
      }
      ASSERT_EQ(ev, CodecEvent::kEnd) << c.name << " in reads of " << step;
      ASSERT_TRUE(head) << c.name;
      // The head's views hold after the body and its trailer were read.
      EXPECT_EQ(codec.Head().target, c.target) << c.name;
      EXPECT_EQ(codec.Head().method, c.method) << c.name;
      std::string fields;
      codec.ForEachField([&](std::string_view name, std::string_view value) {
        fields.append(name).append("=").append(value).append(";");
      });
      EXPECT_EQ(fields, c.fields) << c.name << " in reads of " << step;
    }
  }
}

// Each body byte is copied once: the body's room is made at its first byte (an announced
// length's, a chunked body's up to the route's cap), so that its string never moves as it
// grows however the bytes arrive. A dropped body keeps no byte and no room.
TEST(RequestCodec, ABodyNeverMovesAsItGrowsAndADroppedOneKeepsNothing) {
  const std::string data(300000, 'd');
  std::string chunked;
  for (size_t at = 0; at < data.size(); at += 7000) {
    const size_t n = std::min<size_t>(7000, data.size() - at);
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    chunked += line + data.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool drop;
  } cases[] = {
      {"Length", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + data, false},
      {"Chunked", "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, false},
      {"LengthDropped", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + data, true},
      {"ChunkedDropped", "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Limits limits;
    RequestCodec codec(limits);
    std::string buffer;
    const char* first = nullptr;
    bool moved = false;
    CodecEvent ev = CodecEvent::kNeedMore;
    for (size_t at = 0; at < c.bytes.size() && ev != CodecEvent::kEnd && ev != CodecEvent::kRefused;) {
      const size_t n = std::min<size_t>(4096, c.bytes.size() - at);
      buffer.append(c.bytes, at, n);
      at += n;
      do {
        size_t used = 0;
        ev = codec.Feed(buffer, used);
        buffer.erase(0, used);
        if (ev == CodecEvent::kHead) {
          codec.LimitBody(1 << 20);
          if (c.drop) codec.DropBody();
        }
        if (!codec.Body().empty()) {
          if (!first) first = codec.Body().data();
          moved = moved || codec.Body().data() != first;
        }
      } while (ev == CodecEvent::kHead || ev == CodecEvent::kBody);
    }
    ASSERT_EQ(ev, CodecEvent::kEnd);
    if (c.drop) {
      EXPECT_EQ(codec.Body().capacity(), std::string().capacity());
    } else {
      EXPECT_EQ(codec.Body(), data);
      EXPECT_FALSE(moved);
    }
  }
}

TEST(RequestCodec, AnIncompleteHeadWaitsAndAMalformedOneIsRefused) {
  const std::string incomplete = "GET / HTTP/1.1\r\nHost: x\r\n";
  RequestCodec waiting(Limits{});
  size_t used = 1;
  EXPECT_EQ(waiting.Feed(incomplete, used), CodecEvent::kNeedMore);
  EXPECT_EQ(used, 0u);
  auto bad = Read("GET / HTTP/1.1\r\nHo st: x\r\n\r\n", 3, 8192, 1024);
  EXPECT_EQ(bad.status, 400);
}

}  // namespace
}  // namespace nta::http

namespace nta::http {
namespace {

// A body of announced length read into its place: what comes with the head is fed as
// ever, the rest is read straight into the body (never through the caller's buffer), in
// reads of any size, failed ones (nothing read) included; the body is whole, never moved,
// and its end is told by the next Feed. Where the codec cannot take bytes there (chunked,
// dropped, complete, before the head) there is no place.
TEST(RequestCodec, ABodyOfAnnouncedLengthIsReadIntoItsPlace) {
  std::string data(200000, 'p');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::string head = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
  for (size_t with_head : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(with_head);
    const Limits limits;
    RequestCodec codec(limits);
    std::string buffer = head + data.substr(0, with_head);
    size_t used = 0;
    ASSERT_EQ(codec.Feed(buffer, used), CodecEvent::kHead);
    buffer.erase(0, used);
    codec.LimitBody(1 << 20);
    // Bytes that came with the head are fed first, as the connection does.
    if (!buffer.empty()) {
      ASSERT_EQ(codec.Feed(buffer, used), CodecEvent::kBody);
      buffer.erase(0, used);
      ASSERT_EQ(codec.Feed(buffer, used), CodecEvent::kNeedMore);
    }
    size_t at = with_head;
    const char* first = nullptr;
    size_t reads = 0;
    CodecEvent ev = CodecEvent::kNeedMore;
    while (ev == CodecEvent::kNeedMore) {
      ASSERT_TRUE(codec.Placeable());
      const size_t want = reads % 3 == 0 ? 4096 : 65536;
      auto room = codec.Place(want);
      ASSERT_FALSE(room.empty());
      EXPECT_LE(room.size(), std::min(want, data.size() - at));
      if (!first) first = codec.Body().data();
      EXPECT_EQ(codec.Body().data(), first);
      // Every fourth read fails: nothing is taken from it.
      const size_t n = reads++ % 4 == 3 ? 0 : std::min<size_t>(room.size(), 7000 + reads);
      std::copy_n(data.data() + at, n, room.data());
      at += n;
      codec.Placed(n);
      EXPECT_EQ(codec.Body().size(), at);
      size_t none = 0;
      ev = codec.Feed({}, none);
    }
    EXPECT_EQ(ev, CodecEvent::kEnd);
    EXPECT_EQ(codec.Body(), data);
    EXPECT_FALSE(codec.Placeable());
    EXPECT_TRUE(codec.Place(4096).empty());
  }
  struct Case {
    const char* name;
    std::string head;
    bool drop;
  } cases[] = {
      {"Chunked", "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"Dropped", head, true},
      {"NoBody", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Limits limits;
    RequestCodec codec(limits);
    EXPECT_FALSE(codec.Placeable());  // before its head
    size_t used = 0;
    ASSERT_EQ(codec.Feed(c.head, used), CodecEvent::kHead);
    if (c.drop) codec.DropBody();
    EXPECT_FALSE(codec.Placeable());
    EXPECT_TRUE(codec.Place(4096).empty());
  }
}

}  // namespace
}  // namespace nta::http
