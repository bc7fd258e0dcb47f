/*
 * Checks both Base64 decoders against a fixed table, then against their encoders. Each table row
 * runs through the decoder its flag selects, and URL-safe rows also go through the buffer-reusing
 * form, which must agree on success and bytes. Generated binary data then makes the round trip in
 * both alphabets.
 */
#include "auth/encoding.h"

#include <gtest/gtest.h>

namespace nta::auth {
namespace {

TEST(Base64, DecodesAndRefusesLikeTheEncodersOnTheOtherSide) {
  struct Case {
    std::string_view text;
    bool url;                // URL-safe unpadded, else standard padded
    // Error texts are compared whole, so the reported offset is part of the contract: "QUJDR"
    // leaves one character after a full group of four, and the error names byte 4, where that
    // group starts.
    std::string_view want;   // the bytes, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"", true, "", true},
      {"QQ", true, "A", true},
      {"QUI", true, "AB", true},
      {"QUJD", true, "ABC", true},
      {"QUJDRA", true, "ABCD", true},
      {"_-8", true, "\xff\xef", true},
      {"Q", true, "illegal base64 data at input byte 0", false},
      {"QUJDR", true, "illegal base64 data at input byte 4", false},
      {"QU+D", true, "illegal base64 data at input byte 2", false},
      {"QUJDRE=", true, "illegal base64 data at input byte 6", false},
      {"QUJDR$", true, "illegal base64 data at input byte 5", false},
      {"QQ==", false, "A", true},
      {"QUI=", false, "AB", true},
      {"QUJD", false, "ABC", true},
      {"+/8=", false, "\xfb\xff", true},
      {"QQ", false, "illegal base64 data at input byte 0", false},
      {"QQ=A", false, "illegal base64 data at input byte 2", false},
      {"Q===", false, "illegal base64 data at input byte 1", false},
      {"QUJD-A==", false, "illegal base64 data at input byte 4", false},
  };
  for (const auto& c : cases) {
    auto got = c.url ? Base64RawURLDecode(c.text) : Base64StdDecode(c.text);
    if (c.ok) {
      // ASSERT leaves the test on failure, so the dereference below never touches an error result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.want) << c.text;
    }
    if (c.url) {
      // The buffer form agrees, whatever the buffer held before.
      std::string buffer = "left over from before";
      auto st = Base64RawURLDecodeInto(c.text, buffer);
      EXPECT_EQ(bool(st), c.ok) << c.text;
      // After a refusal the buffer's contents are left unchecked.
      if (c.ok) { EXPECT_EQ(buffer, c.want) << c.text; }
    }
  }
  // Round trips over every length around the quantum boundaries.
  std::string data;
  for (int n = 0; n < 64; ++n) {
    auto url = Base64RawURLDecode(Base64RawURLEncode(data));
    auto std_ = Base64StdDecode(Base64StdEncode(data));
    ASSERT_TRUE(url && std_) << n;
    EXPECT_EQ(*url, data);
    EXPECT_EQ(*std_, data);
    // Appending after the checks keeps data.size() equal to n, so lengths 0 to 63 are covered; the
    // cast wraps, as n = 7 gives 270, stored as byte 14.
    data.push_back(char(n * 37 + 11));
  }
}

}  // namespace
}  // namespace nta::auth
