#include "auth/encoding.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace nta::auth {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> ReverseTable(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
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

Result<std::string> Decode(std::string_view text, const std::array<int8_t, 256>& table, bool padded) {
  size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return Fail(fmt::format("illegal base64 data at input byte {}", text.size() - text.size() % 4));
    while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
  } else if (text.size() % 4 == 1) {
    return Fail(fmt::format("illegal base64 data at input byte {}", text.size() - 1));
  }
  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // One leftover sextet cannot encode a byte; padded input must end on a full quantum.
  if (bits == 6) return Fail(fmt::format("illegal base64 data at input byte {}", data_len - 1));
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode(data, kStd, true); }

Result<std::string> Base64StdDecode(std::string_view text) {
  static const auto table = ReverseTable(kStd);
  return Decode(text, table, true);
}

std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }

Result<std::string> Base64RawURLDecode(std::string_view text) {
  static const auto table = ReverseTable(kURL);
  return Decode(text, table, false);
}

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
