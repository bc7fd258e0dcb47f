/*
 * Exercises the key escaping, the gzip helpers and the record-to-JSON conversion through their
 * public functions. The gzip cases build bodies with Gzip, then cut, join or patch them to steer
 * Gunzip into its one-call path or its streaming fallback, and check the bytes or the error that
 * comes out. The compressed-stream cases run a worker thread against a reader, so draining or
 * closing the stream decides how that thread ends. Random inputs use fixed seeds, which keeps
 * failures repeatable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "platform/time/time.h"
#include "utils/gzip.h"
#include "utils/records.h"

namespace nta::utils {
namespace {

TEST(CleanName, Escapes) {
  // "%2E" becomes "%%2E": text that already looks escaped is escaped again, not passed through.
  const std::pair<std::string, std::string> cases[] = {
      {"a.b,c#d%", "a%2Eb%2Cc%23d%%"}, {"plain-name_1", "plain-name_1"}, {"", ""}, {"%2E", "%%2E"}, {"..", "%2E%2E"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanName(in), want) << in;
}

// Bytes like these hardly compress, so the gzip body stays about as long as the input and spans
// many 32 KiB chunks when n is large.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Gzip, RoundTrips) {
  for (const std::string& in : {std::string(), std::string("hello"), std::string(300000, 'x'), RandomBytes(200000, 7)}) {
    auto z = Gzip(in);
    ASSERT_TRUE(z.has_value());
    auto back = Gunzip(*z);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, in);
  }
}

TEST(Gzip, OpenAndReadErrors) {
  auto z = Gzip(std::string(1000, 'a'));
  ASSERT_TRUE(z.has_value());
  struct Case {
    std::string input;
    std::string want;
  };
  std::string corrupt = *z;
  // The last eight bytes are the CRC and then the length, four bytes each, so size - 6 falls in
  // the CRC. XOR with a nonzero value is sure to change the byte.
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC
  // The JSON text is shorter than a header but fails on its first byte, while the 5-byte cut
  // starts correctly and so counts as truncated. The garbage follows a complete member and is
  // therefore read as the next member's header.
  const Case cases[] = {
      {"", "EOF"},
      {"{\"a\":1}", "gzip: invalid header"},
      {z->substr(0, 5), "unexpected EOF"},
      {z->substr(0, z->size() - 3), "unexpected EOF"},
      {corrupt, "gzip: invalid checksum"},
      {*z + "garbage!!!!", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto got = Gunzip(c.input);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_FALSE(CheckGzipHeader("{}").has_value());
  EXPECT_TRUE(CheckGzipHeader(*z).has_value());
}

TEST(Gzip, ConcatenatedMembers) {
  auto a = Gzip("first,");
  auto b = Gzip("second");
  // The trailer claims 6 bytes, which is also the length of "first,", so the one-call path fills
  // its buffer exactly. Only the check that all input was used sends this body on to the streaming
  // inflater.
  auto got = Gunzip(*a + *b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "first,second");
}

TEST(Gzip, CapsInflatedSize) {
  // 64 MiB of zeros compresses to about 64 KiB: a typical expansion bomb.
  auto bomb = Gzip(std::string(64 << 20, '\0'));
  ASSERT_TRUE(bomb.has_value());
  ASSERT_LT(bomb->size(), 1u << 20);
  // The trailer's claim of 64 MiB is over the cap, so this body is streamed. Output arrives in 32
  // KiB pieces: 32 of them make exactly 1 MiB, and the 33rd trips the limit.
  auto got = Gunzip(*bomb, 1 << 20);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrInflatedTooLarge));
  // The cap is inclusive: 1000 bytes pass a cap of 1000, and 1001 do not.
  auto exact = Gunzip(*Gzip(std::string(1000, 'q')), 1000);
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(Gunzip(*Gzip(std::string(1001, 'q')), 1000).has_value());
}

TEST(Gzip, SizesFromTheTrailerButTrustsOnlyTheStream) {
  std::string doc(300000, 'x');
  std::string one = *Gzip(doc);
  std::string two = one + *Gzip("tail");
  // A trailer that lies about the length: a hint only.
  std::string lying = one;
  // The length is little-endian, so the last byte is the highest: 0x000493e0 becomes 0x7f0493e0,
  // far over the cap. The one-call path is skipped and the streaming inflater meets the mismatch
  // at the end.
  lying[lying.size() - 1] = '\x7f';
  std::string understated = one;
  understated[understated.size() - 3] = '\0';  // 300000 becomes 0x0400e0
  struct Case {
    std::string name, body;
    size_t cap;
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {"one member", one, 1 << 20, doc},
      {"two members", two, 1 << 20, doc + "tail"},
      {"lying trailer", lying, 1 << 20, std::nullopt},  // the checksum catches it
      {"understated trailer", understated, 1 << 20, std::nullopt},
      {"over the cap", one, 1000, std::nullopt},
      {"not gzip", "{}", 1 << 20, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = Gunzip(tc.body, tc.cap);
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.name;
    if (tc.want) { EXPECT_EQ(*got, *tc.want) << tc.name; }
  }
  // The table only shows that the body is refused; this pins the reason to the cap and not to
  // corruption.
  auto capped = Gunzip(one, 1000);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(Is(capped.error(), ErrInflatedTooLarge));
}

TEST(Gzip, WholeInflateOnlyForOneMemberOfTheClaimedSize) {
  std::string doc(300000, 'x');
  std::string one = *Gzip(doc);
  std::string two = one + *Gzip("tail");
  std::string understated = one;
  understated[understated.size() - 3] = '\0';  // 300000 becomes 0x0400e0
  // The size is the trailer's claim, refused past the cap or past what deflate can give.
  EXPECT_EQ(GzipWholeSize(one, 1 << 20), std::optional<size_t>(doc.size()));
  EXPECT_EQ(GzipWholeSize(one, doc.size()), std::optional<size_t>(doc.size()));
  EXPECT_EQ(GzipWholeSize(one, doc.size() - 1), std::nullopt);
  // 17 bytes is one short of the smallest member, a 10-byte header and an 8-byte trailer.
  EXPECT_EQ(GzipWholeSize(one.substr(0, 17), 1 << 20), std::nullopt);
  std::string tiny = *Gzip("a");
  // The claim 0x0fffffff is under the 1 GiB cap passed below, but 21 bytes can expand to at most
  // 21 * 1032 = 21672, so the ratio check refuses it.
  tiny.replace(tiny.size() - 4, 4, std::string("\xff\xff\xff\x0f", 4));  // 256 MiB from 21 bytes
  EXPECT_EQ(GzipWholeSize(tiny, size_t{1} << 30), std::nullopt);

  auto whole = GunzipWhole(one, doc.size());
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(*whole == doc);
  // Anything else is left to the streaming inflater.
  EXPECT_EQ(GunzipWhole(two, *GzipWholeSize(two, 1 << 20)), std::nullopt);
  EXPECT_EQ(GunzipWhole(understated, *GzipWholeSize(understated, 1 << 20)), std::nullopt);
  // A buffer one byte too large fails as well, because the output must fill it exactly.
  EXPECT_EQ(GunzipWhole(one, doc.size() + 1), std::nullopt);
}

TEST(Gzip, StreamingInflaterInSmallChunks) {
  std::string in = RandomBytes(50000, 3) + std::string(50000, 'z');
  auto z = Gzip(in);
  std::string out;
  GzipInflater inflater(1 << 20, [&](std::string_view p) -> Status {
    out.append(p);
    return {};
  });
  // Seven-byte chunks split the 10-byte header over two writes, so the inflater has to keep the
  // partial header between calls.
  for (size_t i = 0; i < z->size(); i += 7) ASSERT_TRUE(inflater.Write(std::string_view(*z).substr(i, 7)).has_value());
  EXPECT_TRUE(inflater.Finish().has_value());
  EXPECT_EQ(out, in);
}

TEST(CompressedReader, StreamsGzipOfTheBytes) {
  // The empty input matters because the worker still has to emit a complete gzip member for it,
  // not an empty stream.
  for (const std::string& in : {std::string(), std::string("{\"a\":1}"), RandomBytes(500000, 11)}) {
    auto stream = GetCompressedReader(in);
    auto z = ReadAll(*stream);
    ASSERT_TRUE(z.has_value());
    auto back = Gunzip(*z);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, in);
  }
}

// The object stores write Gzip's whole output in the stream's stead: the bytes must agree.
TEST(CompressedReader, YieldsTheBytesOfGzip) {
  // The worker feeds deflate 32 KiB slices, while Gzip passes everything in one call. The
  // 500000-byte input shows that the slicing leaves the output unchanged.
  const std::string inputs[] = {"", "{\"a\":1}", RandomBytes(300000, 12) + std::string(200000, 'y')};
  for (const std::string& in : inputs) {
    auto stream = GetCompressedReader(in);
    auto streamed = ReadAll(*stream);
    ASSERT_TRUE(streamed.has_value());
    auto whole = Gzip(in);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*streamed, *whole) << in.size();
  }
}

TEST(CompressedReader, EarlyCloseLogsOnce) {
  testing::internal::CaptureStderr();
  {
    // Random data keeps the compressed stream far longer than the 16 bytes read, so the worker
    // still has output to hand over when the stream closes.
    auto stream = GetCompressedReader(RandomBytes(1 << 20, 5));
    char buf[16];
    auto n = stream->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_GT(*n, 0u);
    // Close joins the worker, so its log line is written before the capture ends. The destructor
    // closes again but finds no thread to join, and the log count stays at one.
    stream->Close();
    EXPECT_FALSE(stream->Read(buf, sizeof buf).has_value());
  }
  std::string err = testing::internal::GetCapturedStderr();
  size_t count = 0;
  for (size_t pos = 0; (pos = err.find("Failed to compress payload", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 1u) << err;
  EXPECT_NE(err.find("io: read/write on closed pipe"), std::string::npos);
}

struct Inner {
  std::string name;
};
// Found by argument-dependent lookup, so it must stay in the namespace of its type.
void to_json(json::Ordered& j, const Inner& v) { j = json::Ordered{{"name", v.name}}; }

struct Resource {
  std::string title;
  int64_t failures = 0;
  time::Time timestamp;
  Inner inner;
  std::vector<std::string> tags;
};
void to_json(json::Ordered& j, const Resource& v) {
  j = json::Ordered{{"title", v.title},
                    {"failures", v.failures},
                    {"timestamp", v.timestamp.FormatTrimmed()},
                    {"inner", v.inner},
                    {"tags", v.tags}};
}

TEST(Mapify, RecordsAndNonRecords) {
  Resource r{"File[/etc]", 2, *time::Time::Parse("2024-01-02T03:04:05.5Z"), {"x"}, {"a", "b"}};
  json::Value m = Mapify(r);
  EXPECT_EQ(m, json::Value::parse(
                   R"({"failures":2,"inner":{"name":"x"},"tags":["a","b"],"timestamp":"2024-01-02T03:04:05.5Z","title":"File[/etc]"})"));
  // A pointer is followed to its record, and the null one below gives an empty object.
  EXPECT_EQ(Mapify(&r), m);
  EXPECT_EQ(Mapify(std::string("text")), json::Value::object());
  EXPECT_EQ(Mapify(42), json::Value::object());
  EXPECT_EQ(Mapify(static_cast<const Resource*>(nullptr)), json::Value::object());
}

}  // namespace
}  // namespace nta::utils
