#include "platform/http/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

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
      {"UnknownCoding", "POST /b HTTP/1.1\r\nTransfer-Encoding: gzip,\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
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
