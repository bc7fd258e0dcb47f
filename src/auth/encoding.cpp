/*
 * Converts bytes to and from base64, in the standard padded form and the unpadded URL form, and
 * quotes text for a header value. Both encoders run through one routine and all decoders through
 * another, with the alphabet or its reverse table and a padding flag selecting the form. Decoding
 * checks the length first, then whole groups of four characters, then the remainder, and names the
 * offending byte position in its error. The reverse tables are built on first use and only read
 * afterwards.
 */
#include "auth/encoding.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace nta::auth {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its place in the alphabet and every other byte to -1, so 'A' gives 0 and 'B'
// gives 1. The cast to unsigned char keeps the index from going negative where char is signed.
std::array<int8_t, 256> ReverseTable(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Exact for padded output, an upper bound otherwise: 5 bytes give (5 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Failures of the length check leave out untouched; later ones leave it resized and perhaps partly
// filled, so callers must not use it after an error.
Status DecodeInto(std::string_view text, const std::array<int8_t, 256>& table, bool padded, std::string& out) {
  size_t data_len = text.size();
  if (padded) {
    // Seven characters fail here with position 4, the start of the incomplete group.
    if (text.size() % 4 != 0) return Fail(fmt::format("illegal base64 data at input byte {}", text.size() - text.size() % 4));
    while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
  } else if (text.size() % 4 == 1) {
    return Fail(fmt::format("illegal base64 data at input byte {}", text.size() - 1));
  }
  // Scans forward with no bound, so it may be called only when a character outside the alphabet
  // lies at or after the given position.
  auto illegal = [&](size_t from) {
    while (table[static_cast<unsigned char>(text[from])] >= 0) ++from;
    return Fail(fmt::format("illegal base64 data at input byte {}", from));
  };
  // Four sextets make three bytes; the output is sized once (tokens are decoded per request).
  out.resize(data_len * 3 / 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    int a = table[static_cast<unsigned char>(text[i])], b = table[static_cast<unsigned char>(text[i + 1])],
        c = table[static_cast<unsigned char>(text[i + 2])], d = table[static_cast<unsigned char>(text[i + 3])];
    // Entries are -1 or 0 to 63, so the OR is negative exactly when at least one of the four is
    // -1; a single test covers the group.
    if ((a | b | c | d) < 0) return illegal(i);
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  // Two leftover characters carry 12 bits and yield one byte, three carry 18 and yield two; the
  // spare low bits are dropped. With 7 characters after stripping "=", the size above is 7 * 3 / 4
  // = 5: three bytes from the group and two from here.
  const size_t rest = data_len - i;
  for (size_t j = i; j < data_len; ++j)
    if (table[static_cast<unsigned char>(text[j])] < 0) return illegal(j);
  // One leftover sextet cannot encode a byte; padded input must end on a full quantum.
  if (rest == 1) return Fail(fmt::format("illegal base64 data at input byte {}", data_len - 1));
  if (rest >= 2) {
    uint32_t v = uint32_t(table[static_cast<unsigned char>(text[i])]) << 18 |
                 uint32_t(table[static_cast<unsigned char>(text[i + 1])]) << 12;
    if (rest == 3) v |= uint32_t(table[static_cast<unsigned char>(text[i + 2])]) << 6;
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>(v >> 8);
  }
  return {};
}

Result<std::string> Decode(std::string_view text, const std::array<int8_t, 256>& table, bool padded) {
  std::string out;
  NTA_TRY(DecodeInto(text, table, padded, out));
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode(data, kStd, true); }

Result<std::string> Base64StdDecode(std::string_view text) {
  static const auto table = ReverseTable(kStd);
  return Decode(text, table, true);
}

std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }

const std::array<int8_t, 256>& URLTable() {
  static const auto table = ReverseTable(kURL);
  return table;
}

Result<std::string> Base64RawURLDecode(std::string_view text) { return Decode(text, URLTable(), false); }

// Writes into the caller's string, whose storage can be reused between calls; earlier content is
// overwritten.
Status Base64RawURLDecodeInto(std::string_view text, std::string& out) {
  return DecodeInto(text, URLTable(), false, out);
}

// Escapes quotes and backslashes with a backslash and writes control and non-ASCII bytes as hex,
// so a newline becomes \x0a and cannot end the header line.
std::string QuoteHeaderValue(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace nta::auth
