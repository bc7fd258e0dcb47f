/*
 * Checks identifier texts and turns them into the names used for tenant data. Region texts go
 * through ParseUUIDBytes to 16 bytes and from there to Base32, so the accepted spellings of one
 * UUID give the same name. Organization texts are checked against a small character set and then
 * lowered. The ID parsers store the text unchanged; the conversion happens when GetNamespacedKey
 * builds a name.
 */
#include "types/ids.h"

#include <uuid/uuid.h>

#include <cctype>

#include "error_utils/error_utils.h"
#include "platform/text/hex.h"

namespace nta::types {

namespace {

// std::tolower is undefined for most negative values, which a plain char can hold, hence the cast
// through unsigned char.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// RFC 4648 Base32 without padding. Prepared once; immutable afterwards.
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Takes five bits at a time from the top of the waiting ones. At most 4 bits wait when a byte
// arrives, so no more than 12 are in use and older ones may shift out of the 32-bit buffer. For 16
// bytes the reserve is (128 + 4) / 5 = 26 characters.
std::string Base32NoPadLower(const unsigned char* data, size_t n) {
  std::string out;
  out.reserve((n * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 16 bytes leave 128 - 25 * 5 = 3 bits, which move up by 2 so that zeros fill the low end of the
  // last character.
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

Error InvalidUUID(std::string_view text) {
  return Wrap(ErrInvalidIdentifier, "invalid UUID \"{}\"", text);
}

}  // namespace

std::string ID::UrlSafe() const {
  std::string s;
  s.reserve(value_.size());
  for (char c : value_) s += Lower(c);
  if (s.starts_with("org_")) s.erase(0, 4);
  return s;
}

Result<std::array<unsigned char, 16>> ParseUUIDBytes(std::string_view text) {
  std::string_view s = text;
  // 45 is the 9-character prefix plus 36, so the prefix is accepted with the hyphenated form only.
  if (s.size() == 45 && IEquals(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail(InvalidUUID(text));
    for (size_t i = 0; i < s.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return Fail(InvalidUUID(text));
  }
  // Both branches leave exactly 32 characters in hex, so the highest index below, 2 * 15 + 1 = 31,
  // is in range.
  std::array<unsigned char, 16> bytes{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = text::HexDigit(hex[2 * i]), lo = text::HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(InvalidUUID(text));
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return bytes;
}

Result<std::string> UUID::Slug() const {
  auto bytes = ParseUUIDBytes(value_);
  NTA_TRY(bytes);
  return Base32NoPadLower(bytes->data(), bytes->size());
}

UUID NewUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(raw, text);
  return UUID(std::string(text));
}

ID NewID() { return ID(NewUUID().String()); }

bool IsValidOrganizationID(std::string_view id) {
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsValidRegionID(std::string_view id) { return ParseUUIDBytes(id).has_value(); }

Result<OrganizationID> ParseOrganizationID(std::string_view text) {
  if (!IsValidOrganizationID(text))
    return Fail(error_utils::NewHTTPError(400, "Invalid organization id - only letters, digits, '_' and '-' are allowed"));
  return OrganizationID(ParsedIDKey(), ID(text));
}

Result<RegionID> ParseRegionID(std::string_view text) {
  if (!text.empty() && !IsValidRegionID(text))
    return Fail(error_utils::NewHTTPError(400, "Invalid region id - a region id is a UUID"));
  return RegionID(ParsedIDKey(), ID(text));
}

Result<std::string> GetNamespacedKey(const ID& org, const ID& region, std::string_view key) {
  if (!region.empty()) {
    auto slug = UUID(region).Slug();
    NTA_TRY(slug);
    return fmt::format("{}-{}", *slug, key);
  }
  if (!org.empty()) {
    if (!IsValidOrganizationID(org.String()))
      return Fail(Wrap(ErrInvalidIdentifier, "invalid organization id \"{}\"", org.String()));
    return fmt::format("{}-{}", org.UrlSafe(), key);
  }
  return std::string(key);
}

Result<std::string> GetNamespacedDocType(const ID& org, const ID& region, std::string_view doc_type) {
  return GetNamespacedKey(org, region, doc_type);
}


}  // namespace nta::types
