#include "platform/http/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace nta::http {
namespace {

// Feeds `bytes` to a parser `step` bytes at a time, as reads bring them, until the header
// block is complete; the block's size as counted, and the framing verdict on it.
struct HeaderRead {
  beast::error_code ec;
  size_t parsed = 0;
  std::optional<FramingRefusal> refusal;
};
HeaderRead ReadHeader(const std::string& bytes, size_t step, std::uint32_t limit = 8192) {
  RequestParser parser;
  parser.header_limit(limit);
  beast::flat_buffer buffer;
  HeaderRead out;
  size_t at = 0;
  while (true) {
    out.ec = PutHeader(parser, buffer, out.parsed);
    if (out.ec != bhttp::error::need_more || at == bytes.size()) break;
    size_t n = std::min(step, bytes.size() - at);
    std::memcpy(buffer.prepare(n).data(), bytes.data() + at, n);
    buffer.commit(n);
    at += n;
  }
  if (!out.ec) {
    auto block = buffer.data();
    out.refusal = CheckFraming(parser.get(), std::string_view(static_cast<const char*>(block.data()), out.parsed));
  }
  return out;
}

// The parser takes a header's fields as their lines arrive; the block it took is still
// checked whole, so a fold early in a header that came in several reads is refused as
// one that came at once, and the block's size counts every line.
TEST(PutHeader, TheWholeBlockIsCheckedAndCountedHoweverItArrives) {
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
      auto got = ReadHeader(c.head + "ok", step);
      ASSERT_FALSE(got.ec) << c.name << " in reads of " << step << ": " << got.ec.message();
      EXPECT_EQ(got.parsed, c.head.size()) << c.name << " in reads of " << step;
      EXPECT_EQ(got.refusal.has_value(), c.refused.has_value()) << c.name << " in reads of " << step;
      if (got.refusal && c.refused) {
        EXPECT_EQ(got.refusal->status, *c.refused) << c.name << " in reads of " << step;
      }
    }
  }
}

// The limit bounds the whole block, the request line included, whether it comes at once
// or field by field (the parser alone would apply it to each read's bytes).
TEST(PutHeader, TheLimitBoundsTheWholeBlockHoweverItArrives) {
  const std::string start = "GET / HTTP/1.1\r\n";
  std::string fields;
  for (int i = 0; fields.size() < 600; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  const std::string head = start + fields + "\r\n";
  for (size_t step : {size_t{1}, size_t{16}, size_t{100}, head.size() + 2}) {
    auto over = ReadHeader(head + "ok", step, static_cast<std::uint32_t>(head.size() - 1));
    EXPECT_EQ(over.ec, bhttp::error::header_limit) << "in reads of " << step << ": " << over.ec.message();
    auto within = ReadHeader(head + "ok", step, static_cast<std::uint32_t>(head.size()));
    EXPECT_FALSE(within.ec) << "in reads of " << step << ": " << within.ec.message();
    EXPECT_EQ(within.parsed, head.size()) << "in reads of " << step;
  }
}

// What the connection answers for a request's bytes, reading them as it does: the
// header through PutHeader and CheckFraming, the body through FeedBody under a cap.
constexpr int kAccepted = 0;
constexpr int kIncomplete = -1;
struct Answer {
  int status = kAccepted;
  std::string path, body;
};
Answer Read(const std::string& bytes, size_t step) {
  constexpr std::uint32_t kHeaderLimit = 8192;
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  beast::flat_buffer buffer;
  size_t at = 0;
  auto arrive = [&] {
    size_t n = std::min(step, bytes.size() - at);
    std::memcpy(buffer.prepare(n).data(), bytes.data() + at, n);
    buffer.commit(n);
    at += n;
    return n > 0;
  };
  // The connection answers 431 for a header over the limit and 400 for any other error
  // of the parser's, in the header or the body.
  auto refused = [](beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return Answer{431};
    if (ec == bhttp::error::body_limit) return Answer{413};
    return Answer{400};
  };
  size_t parsed = 0;
  beast::error_code ec;
  while ((ec = PutHeader(parser, buffer, parsed)) == bhttp::error::need_more) {
    if (!arrive()) return Answer{kIncomplete};
  }
  if (ec) return refused(ec);
  auto block = buffer.data();
  if (auto refusal = CheckFraming(parser.get(), std::string_view(static_cast<const char*>(block.data()), parsed))) {
    return Answer{refusal->status};
  }
  buffer.consume(parsed);
  const size_t trailer_room = kHeaderLimit - parsed;
  parser.TrailerRoom(trailer_room);
  parser.body_limit(1024);
  parser.eager(true);
  while (!parser.is_done()) {
    ec = FeedBody(parser, buffer, trailer_room);
    if (!ec) break;
    if (ec != bhttp::error::need_more) return refused(ec);
    if (!arrive()) return Answer{kIncomplete};
  }
  return Answer{kAccepted, HeaderPath(parser.get().target()), parser.get().body()};
}

// Framing a strict parser refuses, each beside the form of it that is taken, read whole
// and in small reads. An accepted request says the path it is routed by and its body.
TEST(Framing, RefusedAndAcceptedRequests) {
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
      auto got = Read(c.bytes, step);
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

// The route's cap is set once the header is in; a length announced far past it is never
// reserved (it was, whole, at the body's first byte: a petabyte here).
TEST(FeedBody, NoRoomPastTheBodyLimitIsMadeForAnAnnouncedLength) {
  RequestParser parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::flat_buffer buffer;
  const std::string bytes = "POST /b HTTP/1.1\r\nContent-Length: 1000000000000000\r\n\r\n" + std::string(3000, 'x');
  std::memcpy(buffer.prepare(bytes.size()).data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
  size_t parsed = 0;
  ASSERT_FALSE(PutHeader(parser, buffer, parsed));
  buffer.consume(parsed);
  parser.body_limit(2048);
  parser.eager(true);
  // (The session refuses such a body itself once its early look is done.)
  EXPECT_EQ(FeedBody(parser, buffer, 0), bhttp::error::need_more);
  EXPECT_EQ(parser.get().body().size(), 3000u);
  EXPECT_LE(parser.get().body().capacity(), 8192u);
}

TEST(PutHeader, AnIncompleteBlockWaitsAndAMalformedOneFails) {
  const std::string incomplete = "GET / HTTP/1.1\r\nHost: x\r\n";
  auto waiting = ReadHeader(incomplete, 5);
  EXPECT_EQ(waiting.ec, bhttp::error::need_more);
  EXPECT_LT(waiting.parsed, incomplete.size());
  auto bad = ReadHeader("GET / HTTP/1.1\r\nHo st: x\r\n\r\n", 3);
  EXPECT_TRUE(bad.ec && bad.ec != bhttp::error::need_more) << bad.ec.message();
}

}  // namespace
}  // namespace nta::http
