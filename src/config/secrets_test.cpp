/*
 * Exercises the sealing of secrets at two levels: the Base64 texts of Encrypt and Decrypt under a
 * master key, and the raw package streams of dare::Seal and dare::Open under a 32-byte key. The
 * first level covers round trips and the error texts callers see; the second edits a sealed stream
 * byte by byte and expects a particular error for most edits. Since dare::Seal writes version 2.0
 * only, SealV10 builds the 1.0 streams that dare::Open must still read. The tests share only
 * constant keys, so they can run in any order.
 */
#include "config/secrets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "config/config.h"

namespace nta::config {
namespace {

// Base64 of 32 bytes 0x01..0x20.
const std::string kMaster = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// Well formed but different from kMaster, so Decrypt gets past decoding the key and fails only at
// authentication.
const std::string kOtherMaster = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

// rfind with position 0 can match only at the very start, so the rest of the text is not searched.
bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

TEST(Secrets, SealingTwiceGivesDifferentTextsThatBothOpen) {
  auto a = Encrypt(kMaster, "x");
  auto b = Encrypt(kMaster, "x");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Decrypt(kMaster, *a).value(), "x");
  EXPECT_EQ(Decrypt(kMaster, *b).value(), "x");
}

TEST(Secrets, BothCiphersAndSizesRoundTrip) {
  // The sizes sit around Seal's default package size of 65536 bytes: at that size 'a' fills one
  // package exactly, 'b' spills one byte into a second, and 'c' takes three full packages and one
  // of 3392 bytes.
  const std::vector<std::string> plains = {"", "x", std::string(64 * 1024, 'a'), std::string(64 * 1024 + 1, 'b'),
                                           std::string(200000, 'c')};
  for (DareCipher c : {DareCipher::AES256GCM, DareCipher::ChaCha20Poly1305}) {
    for (const auto& p : plains) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c)) + "/" + std::to_string(p.size()));
      auto sealed = EncryptWith(kMaster, p, c);
      ASSERT_TRUE(sealed) << sealed.error().Text();
      auto opened = Decrypt(kMaster, *sealed);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_EQ(*opened, p);
    }
  }
}

TEST(Secrets, FailuresCarryTheirMessages) {
  auto sealed = Encrypt(kMaster, "secret value");
  ASSERT_TRUE(sealed);
  // Character 50 holds bits 300 to 305, which lie in bytes 37 and 38: bytes 5 and 6 of the stream
  // behind the nonce, inside the first package header.
  std::string flipped = *sealed;
  // A character well after the 32-byte nonce (43 Base64 characters).
  flipped[50] = flipped[50] == 'A' ? 'B' : 'A';
  // 31 bytes: one short of a nonce.
  const std::string b64_31 = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw==";
  struct Case {
    std::string key, text, want_prefix;
  } cases[] = {
      {"", *sealed, "invalid master key"},
      {"not base64!", *sealed, "cannot decode base64 master key: illegal base64 data at input byte"},
      {kMaster, "***", "cannot decode base64 encrypted value: "},
      {kMaster, "", "malformed encrypted data - no nonce present or empty encrypted value"},
      {kMaster, b64_31, "malformed encrypted data - no nonce present or empty encrypted value"},
      {kOtherMaster, *sealed, "malformed encrypted data: dare: authentication failed"},
      {kMaster, flipped, "malformed encrypted data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    auto r = Decrypt(c.key, c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(StartsWith(r.error().Text(), c.want_prefix)) << r.error().Text();
  }
  EXPECT_EQ(Encrypt("", "x").error().Text(), "invalid master key");
  EXPECT_TRUE(StartsWith(Encrypt("%%", "x").error().Text(), "cannot decode base64 master key: "));
  // The added message prefix must not hide the cause: callers can still match the sentinel with
  // Is.
  auto wrong = Decrypt(kOtherMaster, *sealed);
  EXPECT_TRUE(wrong.error().Is(dare::ErrAuthentication));
}

// The stream format's own guarantees: packages cannot be dropped, reordered or appended.
TEST(Dare, StreamTamperingIsDetected) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  std::string plain(300, 'p');
  auto stream = dare::Seal(key, plain, DareCipher::AES256GCM, 100);
  ASSERT_TRUE(stream);
  // Header, payload and tag make 132 bytes; 300 divides evenly by 100, so all three packages are
  // this long and can be cut or swapped whole.
  const size_t pkg = 16 + 100 + 16;
  ASSERT_EQ(stream->size(), 3 * pkg);
  EXPECT_EQ(dare::Open(key, stream->data(), stream->size()).value(), plain);

  std::vector<uint8_t> truncated(stream->begin(), stream->begin() + 2 * pkg);
  EXPECT_TRUE(dare::Open(key, truncated.data(), truncated.size()).error().Is(dare::ErrTruncated));

  std::vector<uint8_t> swapped(*stream);
  // Both packages stay intact, yet 2.0 reports the swap as an authentication failure, unlike the
  // ErrPackageOrder of 1.0.
  std::memcpy(swapped.data(), stream->data() + pkg, pkg);
  std::memcpy(swapped.data() + pkg, stream->data(), pkg);
  EXPECT_TRUE(dare::Open(key, swapped.data(), swapped.size()).error().Is(dare::ErrAuthentication));

  std::vector<uint8_t> appended(*stream);
  appended.insert(appended.end(), stream->begin(), stream->begin() + pkg);
  EXPECT_TRUE(dare::Open(key, appended.data(), appended.size()).error().Is(dare::ErrTrailingData));

  std::vector<uint8_t> bad_version(*stream);
  bad_version[0] = 0x30;
  EXPECT_TRUE(dare::Open(key, bad_version.data(), bad_version.size()).error().Is(dare::ErrUnsupportedVersion));

  // The final marker is authenticated: clearing it breaks the last package.
  std::vector<uint8_t> unmarked(*stream);
  // Byte 268 of the stream, whose top bit is the final marker.
  unmarked[2 * pkg + 4] &= 0x7f;
  EXPECT_FALSE(dare::Open(key, unmarked.data(), unmarked.size()));
}

// A version 1.0 stream written by hand from the format: sequence number in bytes 4-7,
// 8 random bytes, AEAD nonce = header bytes 4-15, additional data = header bytes 0-3.
std::vector<uint8_t> SealV10(const uint8_t key[32], const std::string& plain, size_t package) {
  std::vector<uint8_t> out;
  const uint8_t random[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  for (uint32_t seq = 0; seq * package < plain.size(); ++seq) {
    size_t len = std::min(package, plain.size() - seq * package);
    // The length is stored less one, low byte first: 10 becomes 09 00, and 65536 still fits in two
    // bytes.
    uint8_t h[16] = {0x10, 0x01, uint8_t((len - 1) & 0xff), uint8_t((len - 1) >> 8),
                     uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)};
    std::memcpy(h + 8, random, 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    // The random part is constant here, so only the sequence number keeps nonces distinct under
    // one key.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, h + 4);
    int n = 0;
    // A null output buffer marks the input as additional data, which must go in before the plain
    // text.
    EVP_EncryptUpdate(ctx, nullptr, &n, h, 4);
    std::vector<uint8_t> body(len + 16);
    EVP_EncryptUpdate(ctx, body.data(), &n, reinterpret_cast<const uint8_t*>(plain.data()) + seq * package,
                      static_cast<int>(len));
    EVP_EncryptFinal_ex(ctx, body.data() + len, &n);
    // The tag exists only after the final call, and fills the 16 bytes reserved behind the
    // ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, body.data() + len);
    EVP_CIPHER_CTX_free(ctx);
    out.insert(out.end(), h, h + 16);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

TEST(Dare, OpensVersion10Streams) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(100 + i);
  std::string plain = "version one, two packages";
  // The 25 characters make packages of 10, 10 and 5 bytes, so the first two take 42 stream bytes
  // each.
  auto stream = SealV10(key, plain, 10);
  auto opened = dare::Open(key, stream.data(), stream.size());
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, plain);
  // Packages of 1.0 carry their sequence number: a reordered stream is refused.
  std::vector<uint8_t> reordered(stream.begin() + 42, stream.begin() + 84);
  // The stream now opens with sequence number 1 where 0 is due.
  reordered.insert(reordered.end(), stream.begin(), stream.begin() + 42);
  EXPECT_TRUE(dare::Open(key, reordered.data(), reordered.size()).error().Is(dare::ErrPackageOrder));
}

TEST(Secrets, EncryptedStringUse) {
  auto s = NewEncryptedString(kMaster, "token");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Use(kMaster).value(), "token");
  EXPECT_FALSE(s->Use(kOtherMaster));
}

}  // namespace
}  // namespace nta::config
