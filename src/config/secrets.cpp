/*
 * Encrypts text under a base64 master key and opens it again. Each encryption draws 32 random
 * bytes, derives a one-time 256-bit key from them and the master key with HKDF, and seals the text
 * as a stream of authenticated packages; the result is the base64 form of the random bytes
 * followed by the stream. Decryption takes the random bytes from the front, derives the same key
 * and learns version and cipher from the package headers. The stream code writes version 2.0 and
 * reads 1.0 as well. No state is kept between calls.
 */
#include "config/secrets.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace nta::config {

namespace {

// Length of the random prefix of an encrypted value, which serves as the HKDF salt. Changing it
// would make stored values unreadable, since decryption splits the bytes at this offset.
constexpr size_t kNonceSize = 32;
constexpr size_t kHeaderSize = 16;
constexpr size_t kTagSize = 16;
// The header holds the payload size less one in 16 bits, so 65535 stands for the largest payload,
// 65536 bytes.
constexpr size_t kMaxPayload = 64 * 1024;
constexpr uint8_t kVersion10 = 0x10;
constexpr uint8_t kVersion20 = 0x20;

// Reports the oldest entry of OpenSSL's per-thread error queue and empties the rest, so that a
// later failure is not described by leftovers of this one. With an empty queue the text is `what`
// alone.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return fmt::format("{}: {}", what, buf);
}

// --- Base64, standard alphabet with "=" fill characters --------------------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each three bytes into four characters and fills up the last group. A single byte 0xFF
// becomes 0xFF0000, whose first two six-bit groups are 63 and 48, giving "/w==".
std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Returns the six-bit value of a character, or -1 outside the alphabet. "=" gives -1 too, so the
// decoder handles it before calling here.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: padding required, line breaks ignored; errors name the input offset.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  size_t n = 0;
  size_t pad = 0;
  size_t quad_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Skipped characters still advance `i`, so the offsets in error messages refer to the input as
    // given, line breaks included.
    if (c == '\r' || c == '\n') continue;
    if (n == 0) quad_start = i;
    // Once a fill character is seen, only another may complete the group: "TQ=x" fails at byte 3.
    if (pad > 0 && c != '=') return Fail(fmt::format("illegal base64 data at input byte {}", i));
    if (c == '=') {
      // One character carries just six bits, less than a byte, so fill characters are possible
      // only in the third and fourth places.
      if (n < 2) return Fail(fmt::format("illegal base64 data at input byte {}", i));
      ++pad;
      quad[n++] = 0;
    } else {
      int d = DecodeChar(c);
      if (d < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i));
      quad[n++] = d;
    }
    // A full group gives three bytes less one for each fill character: "TWE=" yields the two bytes
    // of "Ma", "TQ==" only the "M".
    if (n == 4) {
      uint32_t v = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12) | (uint32_t(quad[2]) << 6) | quad[3];
      out.push_back(uint8_t(v >> 16));
      if (pad < 2) out.push_back(uint8_t(v >> 8));
      if (pad < 1) out.push_back(uint8_t(v));
      if (pad > 0) {
        // Nothing but line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j)
          if (text[j] != '\r' && text[j] != '\n') return Fail(fmt::format("illegal base64 data at input byte {}", j));
        return out;
      }
      n = 0;
    }
  }
  // Input that ends inside a group is refused at that group's first character: "TWFuTQ" reports
  // byte 4.
  if (n != 0) return Fail(fmt::format("illegal base64 data at input byte {}", quad_start));
  return out;
}

// --- key derivation and AEAD -------------------------------------------------------------

Status DeriveKey(const std::vector<uint8_t>& master, const uint8_t* salt, size_t salt_size, uint8_t out[32]) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) return Fail(OpenSSLError("HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return Fail(OpenSSLError("HKDF context"));
  // Supplies a non-null pointer for parameters of length zero; the length passed with it is 0, so
  // the byte itself is never used.
  static const uint8_t kEmpty[1] = {0};
  // A writable array because the OSSL_PARAM constructor takes a non-const pointer; the size 0
  // given there makes it measure the string itself.
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<uint8_t*>(master.empty() ? kEmpty : master.data()), master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt), salt_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(kEmpty), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out, 32, params) != 1) return Fail(OpenSSLError("HKDF derivation"));
  return {};
}

// Maps the suite byte of a package header to OpenSSL's cipher. An unknown byte gives null, which
// both Seal and Open turn into ErrUnsupportedCipher before any cipher call.
const EVP_CIPHER* CipherOf(uint8_t suite) {
  switch (suite) {
    case static_cast<uint8_t>(DareCipher::AES256GCM):
      return EVP_aes_256_gcm();
    case static_cast<uint8_t>(DareCipher::ChaCha20Poly1305):
      return EVP_chacha20_poly1305();
    default:
      return nullptr;
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Appends ciphertext and tag of one package to `out`.
Status SealPackage(const EVP_CIPHER* cipher, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad,
                   size_t aad_size, const uint8_t* plain, size_t size, std::vector<uint8_t>& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(OpenSSLError("cipher context"));
  // Set up in two steps: the cipher must be chosen before the nonce length can be set, and the
  // length must stand before the nonce is handed over.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1)
    return Fail(OpenSSLError("cipher set-up"));
  int len = 0;
  // A null output pointer marks the bytes as additional data: they are authenticated but produce
  // no output. They have to go in before the payload.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(aad_size)) != 1)
    return Fail(OpenSSLError("additional data"));
  // An index rather than a pointer, since the resize may move the buffer. The ciphertext is as
  // long as the plaintext, and the tag takes the 16 bytes after it.
  size_t at = out.size();
  out.resize(at + size + kTagSize);
  if (size > 0 && EVP_EncryptUpdate(ctx.get(), out.data() + at, &len, plain, static_cast<int>(size)) != 1)
    return Fail(OpenSSLError("encryption"));
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + at + size, &fin) != 1) return Fail(OpenSSLError("encryption"));
  // The tag exists only once the encryption has been finalised.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + at + size) != 1)
    return Fail(OpenSSLError("tag"));
  return {};
}

// Opens one package; an authentication failure is the format's error, others are not.
Status OpenPackage(const EVP_CIPHER* cipher, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad,
                   size_t aad_size, const uint8_t* sealed, size_t size, std::string& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(OpenSSLError("cipher context"));
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1)
    return Fail(OpenSSLError("cipher set-up"));
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(aad_size)) != 1)
    return Fail(OpenSSLError("additional data"));
  // Decrypts into a private buffer. The bytes are unverified until the final call has checked the
  // tag, so they reach `out` only after that.
  std::string plain(size, '\0');
  if (size > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, sealed, static_cast<int>(size)) != 1)
    return Fail(OpenSSLError("decryption"));
  // The expected tag lies directly behind the ciphertext, so the caller must have checked that
  // `size` + 16 bytes are present.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(sealed + size)) != 1)
    return Fail(OpenSSLError("tag"));
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + size, &fin) != 1) {
    // The result carries the format's own error, so OpenSSL's entries are dropped here lest a
    // later, unrelated failure report them.
    ERR_clear_error();
    return Fail(dare::ErrAuthentication);
  }
  out += plain;
  return {};
}

// Reads byte by byte, so the pointer needs no alignment and the result does not depend on the
// machine's byte order.
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// Tells whether the processor has AES instructions. On other architectures the answer is false,
// which makes Encrypt choose ChaCha20-Poly1305.
bool HasHardwareAES() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return false;
#endif
}

namespace dare {

// Separates errors in the encrypted data from failures of the cryptographic library or its set-up;
// Decrypt words its message by this. A new format error must be added to the list, or it is
// reported as a general decryption failure.
bool IsFormatError(const Error& err) {
  for (const Error* e : {&ErrUnsupportedVersion, &ErrUnsupportedCipher, &ErrAuthentication, &ErrPackageOrder,
                         &ErrTruncated, &ErrTrailingData, &ErrMixedStream})
    if (err.Is(*e)) return true;
  return false;
}

// Version 2.0 package: version, cipher suite, payload size - 1 (little endian), then the
// stream's 12 random bytes whose first bit marks the final package. Each package's AEAD
// nonce is those 12 bytes with the package's sequence number XORed into the last four;
// the first four header bytes are the additional data.
Result<std::vector<uint8_t>> Seal(const uint8_t key[32], std::string_view plain, DareCipher suite,
                                  size_t package_size) {
  const EVP_CIPHER* cipher = CipherOf(static_cast<uint8_t>(suite));
  if (!cipher) return Fail(ErrUnsupportedCipher);
  if (package_size == 0 || package_size > kMaxPayload) return Fail("dare: invalid package size");
  uint8_t random[12];
  // Drawn once for the stream; the sequence number then gives each package its own nonce under the
  // same key.
  if (RAND_bytes(random, sizeof(random)) != 1) return Fail(OpenSSLError("random source"));
  const auto* data = reinterpret_cast<const uint8_t*>(plain.data());
  // Rounds up, with one package even for empty text because the stream needs a final marker. With
  // 65536-byte packages, 131073 bytes make three, the last holding a single byte.
  size_t packages = plain.empty() ? 1 : (plain.size() + package_size - 1) / package_size;
  std::vector<uint8_t> out;
  out.reserve(plain.size() + packages * (kHeaderSize + kTagSize));
  for (size_t seq = 0; seq < packages; ++seq) {
    size_t offset = seq * package_size;
    size_t len = std::min(package_size, plain.size() - offset);
    bool final = seq + 1 == packages;
    uint8_t header[kHeaderSize];
    header[0] = kVersion20;
    header[1] = static_cast<uint8_t>(suite);
    // The guard keeps an empty payload from wrapping round to 65535. Size field 0 thus means
    // either one byte or none, which Open tells apart by the bytes that remain.
    uint16_t field = static_cast<uint16_t>(len == 0 ? 0 : len - 1);
    header[2] = uint8_t(field), header[3] = uint8_t(field >> 8);
    std::memcpy(header + 4, random, 12);
    // Set or cleared explicitly, since the random byte may have either value. This comes before
    // the nonce is copied, so the marker is part of the nonce and changing it makes authentication
    // fail.
    header[4] = final ? (header[4] | 0x80) : (header[4] & 0x7f);
    uint8_t nonce[12];
    std::memcpy(nonce, header + 4, 12);
    uint32_t s = static_cast<uint32_t>(seq);
    for (int i = 0; i < 4; ++i) nonce[8 + i] ^= uint8_t(s >> (8 * i));
    out.insert(out.end(), header, header + kHeaderSize);
    // Only the first four header bytes go in as additional data; the other twelve are bound
    // through the nonce.
    NTA_TRY(SealPackage(cipher, key, nonce, header, 4, data + offset, len, out));
  }
  return out;
}

// Version 1.0 packages carry the sequence number in bytes 4-7 and 8 random bytes; the
// AEAD nonce is bytes 4-15 and the stream has no final marker.
Result<std::string> Open(const uint8_t key[32], const uint8_t* data, size_t size) {
  // Gathers the verified payloads. An error in a later package returns the error alone, never the
  // part already opened.
  std::string out;
  size_t pos = 0;
  uint32_t seq = 0;
  int version = -1, suite = -1;
  bool final_seen = false;
  if (size == 0) return Fail(ErrTruncated);
  while (pos < size) {
    // Any byte after the final package is refused, before it is looked at as a header.
    if (final_seen) return Fail(ErrTrailingData);
    if (size - pos < kHeaderSize) return Fail(ErrTruncated);
    const uint8_t* header = data + pos;
    if (header[0] != kVersion10 && header[0] != kVersion20) return Fail(ErrUnsupportedVersion);
    const EVP_CIPHER* cipher = CipherOf(header[1]);
    if (!cipher) return Fail(ErrUnsupportedCipher);
    // The first package settles version and suite for the whole stream; each later one must repeat
    // both.
    if (version < 0) {
      version = header[0], suite = header[1];
    } else if (version != header[0] || suite != header[1]) {
      return Fail(ErrMixedStream);
    }
    // Undoes the "less one" of the size field: bytes ff ff give 65536. A one-byte final package
    // also has field 0, but 17 bytes follow its header instead of the 16 of an empty one.
    size_t len = size_t(header[2] | header[3] << 8) + 1;
    size_t remaining = size - pos - kHeaderSize;
    bool final = version == kVersion20 && (header[4] & 0x80) != 0;
    // An empty stream is one final package without payload (size field 0).
    if (final && len == 1 && remaining == kTagSize) len = 0;
    if (remaining < len + kTagSize) return Fail(ErrTruncated);
    uint8_t nonce[12];
    std::memcpy(nonce, header + 4, 12);
    // Version 1.0 stores its number in the header, so a misplaced package is recognised by
    // comparison. In version 2.0 the number comes from the position, so a misplaced package gets
    // the wrong nonce and fails authentication instead.
    if (version == kVersion10) {
      if (LE32(header + 4) != seq) return Fail(ErrPackageOrder);
    } else {
      for (int i = 0; i < 4; ++i) nonce[8 + i] ^= uint8_t(seq >> (8 * i));
    }
    NTA_TRY(OpenPackage(cipher, key, nonce, header, 4, header + kHeaderSize, len, out));
    pos += kHeaderSize + len + kTagSize;
    final_seen = final;
    if (++seq == 0) return Fail(ErrPackageOrder);  // more than 2^32 packages
  }
  // A version 2.0 stream cut off between two packages looks well formed up to its end; only the
  // missing final marker gives it away.
  if (version == kVersion20 && !final_seen) return Fail(ErrTruncated);
  return out;
}

}  // namespace dare

namespace {

// Both directions decode the master key here and so refuse the same keys with the same messages.
Result<std::vector<uint8_t>> DecodeMaster(std::string_view master_key) {
  if (master_key.empty()) return Fail("invalid master key");
  auto key = Base64Decode(master_key);
  NTA_TRY_WRAP(key, "cannot decode base64 master key");
  return key;
}

}  // namespace

// Encrypts with a cipher of the caller's choice. Five bytes of text become 32 random bytes, a
// 16-byte header, 5 bytes of ciphertext and a 16-byte tag: 69 bytes, or 92 characters of base64.
// Equal texts give different results because salt and nonces are drawn anew.
Result<std::string> EncryptWith(std::string_view master_key, std::string_view plain, DareCipher cipher) {
  auto master = DecodeMaster(master_key);
  NTA_TRY(master);
  uint8_t nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
    Error cause(OpenSSLError("random source"));
    return Fail(Wrap(cause, "failed to generate random data"));
  }
  uint8_t key[32];
  NTA_TRY_WRAP(DeriveKey(*master, nonce, sizeof(nonce), key), "failed to derive new encryption key");
  auto stream = dare::Seal(key, plain, cipher);
  // Wipes the derived key before the result is examined, so it happens whether or not sealing
  // succeeded. OPENSSL_cleanse is used because a plain memset of a dying buffer may be optimised
  // away.
  OPENSSL_cleanse(key, sizeof(key));
  NTA_TRY_WRAP(stream, "failed to encrypt data");
  std::vector<uint8_t> all(nonce, nonce + kNonceSize);
  all.insert(all.end(), stream->begin(), stream->end());
  return Base64Encode(all.data(), all.size());
}

// The choice affects speed, not compatibility: the suite is recorded in each header, so a value
// encrypted on a machine without AES instructions opens on one that has them, and the reverse.
Result<std::string> Encrypt(std::string_view master_key, std::string_view plain) {
  return EncryptWith(master_key, plain, HasHardwareAES() ? DareCipher::AES256GCM : DareCipher::ChaCha20Poly1305);
}

Result<std::string> Decrypt(std::string_view master_key, std::string_view sealed) {
  auto master = DecodeMaster(master_key);
  NTA_TRY(master);
  auto bytes = Base64Decode(sealed);
  NTA_TRY_WRAP(bytes, "cannot decode base64 encrypted value");
  // Exactly 32 bytes pass this check but leave an empty stream, which Open reports as truncated.
  if (bytes->size() < kNonceSize) return Fail("malformed encrypted data - no nonce present or empty encrypted value");
  uint8_t key[32];
  NTA_TRY_WRAP(DeriveKey(*master, bytes->data(), kNonceSize, key), "failed to derive new encryption key");
  auto plain = dare::Open(key, bytes->data() + kNonceSize, bytes->size() - kNonceSize);
  OPENSSL_cleanse(key, sizeof(key));
  if (!plain) {
    const Error& e = plain.error();
    // An authentication failure lands here too, so a wrong master key and altered data produce the
    // same "malformed" message.
    if (dare::IsFormatError(e)) return Fail(Wrap(e, "malformed encrypted data"));
    return Fail(Wrap(e, "failed to decrypt data"));
  }
  return plain;
}

// Encrypts first and wraps the text only on success, so an EncryptedString made here holds a
// complete encrypted value.
Result<EncryptedString> NewEncryptedString(std::string_view master_key, std::string_view plain) {
  auto sealed = Encrypt(master_key, plain);
  NTA_TRY(sealed);
  return EncryptedString(std::move(*sealed));
}

}  // namespace nta::config
