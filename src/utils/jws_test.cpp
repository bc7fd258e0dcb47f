/*
 * Checks the encoder against known texts, and the signer for repeatable output and for refusing
 * keys that are not RSA.
 */
#include "utils/jws.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace nta::utils {
namespace {

TEST(JWS, Base64URLWithoutPadding) {
  // Inputs of one to four bytes cover each padding length. The bytes fb ff give "+/8=" in plain
  // base64, so they exercise both replaced characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64URL(in), want) << in;
}

TEST(JWS, RS256IsDeterministicPerInputAndNeedsAnRSAKey) {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_NE(rsa, nullptr);
  auto a = SignRS256(rsa, "header.claims");
  auto b = SignRS256(rsa, "header.claims");
  auto c = SignRS256(rsa, "header.claimz");
  ASSERT_TRUE(a && b && c);
  // 256 is 85 * 3 + 1, so padded base64 has 344 characters, two of them "=".
  EXPECT_EQ(a->size(), 342u);  // 256 bytes, unpadded base64url
  EXPECT_EQ(*a, *b);           // PKCS #1 v1.5 has no random part
  EXPECT_NE(*a, *c);
  EVP_PKEY_free(rsa);

  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  auto refused = SignRS256(ec, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "RS256 needs an RSA private key");
  EVP_PKEY_free(ec);
  EXPECT_FALSE(SignRS256(nullptr, "x"));
}

}  // namespace
}  // namespace nta::utils
