// The shared encoder's inline writing steps, for writers that append many small bits of
// text (the GraphQL engine's answers, the encoder itself): integers and texts that need no
// escaping, each without a call into the string's out-of-line members, and a writer that
// appends through a raw cursor.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace nta::json {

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
[[gnu::always_inline]] inline bool HasHTMLSpecial(uint64_t eight) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  // '<' (0x3c) and '>' (0x3e) differ in bit 1 alone: with it set both read '>'.
  uint64_t angle = (eight | (kOnes * 0x02)) ^ (kOnes * '>'), amp = eight ^ (kOnes * '&');
  return ((((angle - kOnes) & ~angle) | ((amp - kOnes) & ~amp)) & kHighs) != 0;
}

template <bool kEscapeHTML>
[[gnu::always_inline]] inline bool NeedsQuoting(uint64_t eight) {
  return NeedsQuoting(eight) || (kEscapeHTML && HasHTMLSpecial(eight));
}
inline bool NeedsQuoting(uint64_t eight, bool escape_html) {
  return escape_html ? NeedsQuoting<true>(eight) : NeedsQuoting<false>(eight);
}

// Writes the quoted text at `p`, which has room for s.size() + 10 bytes, when every byte of
// it goes out as it is (HTML escaping or not), checked and copied in one pass eight bytes
// at a time, and returns the end of what it wrote; otherwise returns null (what it wrote
// then is to be ignored).
template <bool kEscapeHTML = false>
[[gnu::always_inline]] inline char* QuotePlainAt(char* p, std::string_view s) {
  *p++ = '"';
  const char* q = s.data();
  size_t left = s.size();
  for (; left >= 8; q += 8, p += 8, left -= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    if (NeedsQuoting<kEscapeHTML>(w)) return nullptr;
    std::memcpy(p, &w, 8);
  }
  // The last bytes in one step too: eight that end at the text's end (some looked at
  // already) or, for a short text, two overlapping halves or three single bytes.
  if (left > 0) {
    uint64_t w;
    if (s.size() >= 8) {
      std::memcpy(&w, q + left - 8, 8);
      if (NeedsQuoting<kEscapeHTML>(w)) return nullptr;
      std::memcpy(p + left - 8, &w, 8);
    } else if (left >= 4) {
      uint32_t a, b;
      std::memcpy(&a, q, 4);
      std::memcpy(&b, q + left - 4, 4);
      if (NeedsQuoting<kEscapeHTML>(a | (uint64_t{b} << 32))) return nullptr;
      std::memcpy(p, &a, 4);
      std::memcpy(p + left - 4, &b, 4);
    } else {
      // Padded with spaces, which pass.
      auto c0 = static_cast<unsigned char>(q[0]), c1 = static_cast<unsigned char>(q[left / 2]),
           c2 = static_cast<unsigned char>(q[left - 1]);
      if (NeedsQuoting<kEscapeHTML>(0x2020202020000000ull | c0 | (uint64_t{c1} << 8) | (uint64_t{c2} << 16)))
        return nullptr;
      p[0] = q[0];
      p[left / 2] = q[left / 2];
      p[left - 1] = q[left - 1];
    }
    p += left;
  }
  *p++ = '"';
  return p;
}

// Appends the quoted text when every byte of it goes out as it is and returns true;
// otherwise leaves the text of `out` as it was and returns false, for QuoteTo to write it.
template <bool kEscapeHTML = false>
inline bool TryQuotePlain(std::string& out, std::string_view s) {
  size_t at = out.size();
  bool plain = true;
  // The size handed to the callback is not used: libstdc++ 12 passes the grown capacity.
  out.resize_and_overwrite(at + s.size() + 2 + 8, [&](char* buf, size_t) {
    char* end = QuotePlainAt<kEscapeHTML>(buf + at, s);
    if (!end) {
      plain = false;
      return at;
    }
    return static_cast<size_t>(end - buf);
  });
  return plain;
}

// The same, with HTML escaping chosen at run time.
inline bool TryQuotePlain(std::string& out, std::string_view s, bool escape_html) {
  return escape_html ? TryQuotePlain<true>(out, s) : TryQuotePlain<false>(out, s);
}

class TextWriter;

// Told before a writer's text grows past its room, with the bytes the write about to be
// made needs: a writer whose output is bounded (an answer's byte cap, a request that may be
// cancelled) looks there, before a large text is copied in. It may throw to end the write;
// the writer is left as it was.
class GrowthWatch {
 public:
  virtual void Growing(const TextWriter& out, size_t need) = 0;

 protected:
  ~GrowthWatch() = default;
};

// Appends many small parts to a string through a raw cursor, for writers whose every step
// is a few bytes (the GraphQL engine's answers, the encoder): the string is opened to its
// whole capacity without filling it, written with plain stores, and cut back to what was
// written when the writer closes it (Close, or the destructor). While closed the string
// may be used as usual, by writers that only know strings; Open takes it up again.
class TextWriter {
 public:
  explicit TextWriter(std::string& text, GrowthWatch* watch = nullptr) : text_(text), watch_(watch) { Open(); }
  ~TextWriter() { Close(); }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // Room for n more bytes at cursor().
  [[gnu::always_inline]] void Reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
  }
  char* cursor() const { return p_; }
  // Moves the cursor to the end of what was written in reserved room.
  void Advance(char* to) { p_ = to; }
  size_t size() const { return static_cast<size_t>(p_ - base_); }
  // The room the string has now, and the room Grow(n) makes.
  size_t capacity() const { return static_cast<size_t>(end_ - base_); }
  size_t GrownCapacity(size_t n) const { return std::max(size() + n, 2 * capacity()); }
  // Forgets what was written after the first n bytes.
  void Truncate(size_t n) { p_ = base_ + n; }

  [[gnu::always_inline]] void Put(char c) {
    Reserve(1);
    *p_++ = c;
  }
  template <size_t N>
  [[gnu::always_inline]] void Put(const char (&text)[N]) {
    Reserve(N - 1);
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void Append(std::string_view text) {
    Reserve(text.size());
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  template <typename Int>
  void PutInt(Int v) {
    Reserve(24);
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  // A quoted text by the shared encoder's rules.
  template <bool kEscapeHTML = false>
  [[gnu::always_inline]] void Quote(std::string_view s) {
    Reserve(s.size() + 2 + 8);
    if (char* end = QuotePlainAt<kEscapeHTML>(p_, s)) {
      p_ = end;
    } else {
      QuoteSlowly(s, kEscapeHTML);
    }
  }

  // The string as written so far; the cursor is given up until Open.
  std::string& Close() {
    if (base_) text_.resize(size());
    base_ = p_ = end_ = nullptr;
    return text_;
  }
  void Open() {
    size_t at = text_.size();
    // A string with room left (a short one in place) is written as it is; a full one grows.
    if (text_.capacity() == at) text_.reserve(at + kMinRoom);
    size_t all = text_.capacity();
    text_.resize_and_overwrite(all, [all](char*, size_t) { return all; });
    base_ = text_.data();
    p_ = base_ + at;
    end_ = base_ + all;
  }

 private:
  static constexpr size_t kMinRoom = 64;
  [[gnu::noinline]] void Grow(size_t n) {
    if (watch_) watch_->Growing(*this, n);
    const size_t room = GrownCapacity(n);
    Close();
    text_.reserve(room);
    Open();
  }
  [[gnu::noinline]] void QuoteSlowly(std::string_view s, bool escape_html) {
    QuoteTo(Close(), s, escape_html);
    Open();
  }

  std::string& text_;
  GrowthWatch* watch_;
  char* base_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// The shared encoder's output through a writer (see json.h).
void EncodeTo(TextWriter& out, const Value& value, EncodeOptions options = {});
void EncodeTo(TextWriter& out, const Ordered& value, EncodeOptions options = {});

}  // namespace nta::json
