// Sealing of stored secrets under the master key `admin.encryption_key`.
//
// A sealed text is Base64 (standard alphabet, padded) of a 32-byte random nonce followed
// by a DARE stream of the plain text. The stream's key is HKDF-SHA-512 of the decoded
// master key with the nonce as salt, so every sealing uses its own key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace nta::config {

// The DARE cipher suites.
enum class DareCipher : uint8_t { AES256GCM = 0x00, ChaCha20Poly1305 = 0x01 };

Result<std::string> Encrypt(std::string_view master_key, std::string_view plain);
Result<std::string> Decrypt(std::string_view master_key, std::string_view sealed);

// Encrypt with a chosen cipher suite (tests, and processors without AES instructions).
Result<std::string> EncryptWith(std::string_view master_key, std::string_view plain, DareCipher cipher);

// A sealed value as stored in the database.
class EncryptedString {
 public:
  EncryptedString() = default;
  explicit EncryptedString(std::string sealed) : sealed_(std::move(sealed)) {}
  const std::string& String() const { return sealed_; }
  // Opens the value.
  Result<std::string> Use(std::string_view master_key) const { return Decrypt(master_key, sealed_); }
  bool operator==(const EncryptedString&) const = default;

 private:
  std::string sealed_;
};

Result<EncryptedString> NewEncryptedString(std::string_view master_key, std::string_view plain);

namespace dare {

// Shared errors of the stream format; Decrypt reports them as "malformed encrypted data: ...".
inline const Error ErrUnsupportedVersion = Error::Sentinel("dare: unsupported version");
inline const Error ErrUnsupportedCipher = Error::Sentinel("dare: unsupported cipher suite");
inline const Error ErrAuthentication = Error::Sentinel("dare: authentication failed");
inline const Error ErrPackageOrder = Error::Sentinel("dare: package out of order");
inline const Error ErrTruncated = Error::Sentinel("dare: unexpected end of stream");
inline const Error ErrTrailingData = Error::Sentinel("dare: data after the final package");
inline const Error ErrMixedStream = Error::Sentinel("dare: packages of different versions or ciphers");

// Version 2.0 stream of `plain` under the 32-byte key.
Result<std::vector<uint8_t>> Seal(const uint8_t key[32], std::string_view plain, DareCipher cipher,
                                  size_t package_size = 64 * 1024);
// Opens a stream of version 1.0 or 2.0.
Result<std::string> Open(const uint8_t key[32], const uint8_t* data, size_t size);
// True when the error comes from the stream format rather than the crypto library.
bool IsFormatError(const Error& err);

}  // namespace dare

// True when the processor offers AES instructions (sealing then uses AES-256-GCM).
bool HasHardwareAES();

}  // namespace nta::config
