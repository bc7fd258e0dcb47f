// Inline pieces of the shared encoder for writers that append many small parts (the
// GraphQL engine's answers, the encoder itself): single characters, literals, integers
// and texts that need no escaping, each without a call into the string's out-of-line
// members.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace nta::json {

inline void Put(std::string& out, char c) {
  size_t at = out.size();
  out.resize_and_overwrite(at + 1, [&](char* buf, size_t) {
    buf[at] = c;
    return at + 1;
  });
}
template <size_t N>
inline void Put(std::string& out, const char (&text)[N]) {
  constexpr size_t n = N - 1;
  size_t at = out.size();
  out.resize_and_overwrite(at + n, [&](char* buf, size_t) {
    std::memcpy(buf + at, text, n);
    return at + n;
  });
}

// Integers are formatted straight into the text (20 digits and a sign at most).
template <typename Int>
inline void PutInt(std::string& out, Int v) {
  size_t at = out.size();
  out.resize_and_overwrite(at + 24, [&](char* buf, size_t) {
    auto [end, ec] = std::to_chars(buf + at, buf + at + 24, v);
    return static_cast<size_t>(end - buf);
  });
}

// Whether eight bytes, read as one word, hold '<', '>' or '&', which HTML escaping writes
// as \u00XX. As with NeedsQuoting, none is missed and a false alarm only costs time.
inline bool HasHTMLSpecial(uint64_t eight) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  // '<' (0x3c) and '>' (0x3e) differ in bit 1 alone: with it set both read '>'.
  uint64_t angle = (eight | (kOnes * 0x02)) ^ (kOnes * '>'), amp = eight ^ (kOnes * '&');
  return ((((angle - kOnes) & ~angle) | ((amp - kOnes) & ~amp)) & kHighs) != 0;
}

template <bool kEscapeHTML>
inline bool NeedsQuoting(uint64_t eight) {
  return NeedsQuoting(eight) || (kEscapeHTML && HasHTMLSpecial(eight));
}
inline bool NeedsQuoting(uint64_t eight, bool escape_html) {
  return escape_html ? NeedsQuoting<true>(eight) : NeedsQuoting<false>(eight);
}

// Appends the quoted text when every byte of it goes out as it is (HTML escaping or not), checked and copied in
// one pass eight bytes at a time, and returns true; otherwise leaves the text of `out` as
// it was and returns false, for QuoteTo to write it.
template <bool kEscapeHTML = false>
inline bool TryQuotePlain(std::string& out, std::string_view s) {
  size_t at = out.size();
  bool plain = true;
  // The size handed to the callback is not used: libstdc++ 12 passes the grown capacity.
  out.resize_and_overwrite(at + s.size() + 2 + 8, [&](char* buf, size_t) {
    char* p = buf + at;
    *p++ = '"';
    const char* q = s.data();
    size_t left = s.size();
    for (; left >= 8; q += 8, p += 8, left -= 8) {
      uint64_t w;
      std::memcpy(&w, q, 8);
      if (NeedsQuoting<kEscapeHTML>(w)) {
        plain = false;
        return at;
      }
      std::memcpy(p, &w, 8);
    }
    // The last bytes in one step too: eight that end at the text's end (some looked at
    // already) or, for a short text, two overlapping halves or three single bytes.
    if (left > 0) {
      uint64_t w;
      if (s.size() >= 8) {
        std::memcpy(&w, q + left - 8, 8);
        if (NeedsQuoting<kEscapeHTML>(w)) {
          plain = false;
          return at;
        }
        std::memcpy(p + left - 8, &w, 8);
      } else if (left >= 4) {
        uint32_t a, b;
        std::memcpy(&a, q, 4);
        std::memcpy(&b, q + left - 4, 4);
        if (NeedsQuoting<kEscapeHTML>(a | (uint64_t{b} << 32))) {
          plain = false;
          return at;
        }
        std::memcpy(p, &a, 4);
        std::memcpy(p + left - 4, &b, 4);
      } else {
        // Padded with spaces, which pass.
        auto c0 = static_cast<unsigned char>(q[0]), c1 = static_cast<unsigned char>(q[left / 2]),
             c2 = static_cast<unsigned char>(q[left - 1]);
        if (NeedsQuoting<kEscapeHTML>(0x2020202020000000ull | c0 | (uint64_t{c1} << 8) | (uint64_t{c2} << 16))) {
          plain = false;
          return at;
        }
        p[0] = q[0];
        p[left / 2] = q[left / 2];
        p[left - 1] = q[left - 1];
      }
      p += left;
    }
    *p++ = '"';
    return static_cast<size_t>(p - buf);
  });
  return plain;
}

// The same, with HTML escaping chosen at run time.
inline bool TryQuotePlain(std::string& out, std::string_view s, bool escape_html) {
  return escape_html ? TryQuotePlain<true>(out, s) : TryQuotePlain<false>(out, s);
}

}  // namespace nta::json
