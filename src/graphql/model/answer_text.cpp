#include "graphql/model/answer_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/json/json.h"

namespace nta::graphql::model {

namespace {

// Values nested deeper than this are left to the general path.
constexpr int kMaxSkipDepth = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace

void Cursor::Space() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

bool Cursor::Take(char c) {
  if (!ok_) return false;
  Space();
  if (p_ == end_ || *p_ != c) return Fail();
  ++p_;
  return true;
}

bool Cursor::Next(char c) {
  Space();
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

bool Cursor::Peek(char c) {
  if (!ok_) return false;
  Space();
  return p_ != end_ && *p_ == c;
}

bool Cursor::String(std::string_view& out) {
  if (!Take('"')) return false;
  const char* start = p_;
  // Eight bytes at a time up to the first that is not plain (the closing quote among them).
  while (end_ - p_ >= 8) {
    uint64_t word;
    std::memcpy(&word, p_, 8);
    if (json::NeedsQuoting(word)) break;
    p_ += 8;
  }
  while (p_ < end_) {
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, p_ - start);
      ++p_;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) return Fail();
    ++p_;
  }
  return Fail();
}

bool Cursor::Integer(int64_t& out) {
  if (!ok_) return false;
  Space();
  bool negative = p_ < end_ && *p_ == '-';
  const char* digits = negative ? p_ + 1 : p_;
  const char* q = digits;
  while (q < end_ && IsDigit(*q)) ++q;
  size_t n = q - digits;
  // No digits, a leading zero, a fraction or an exponent: not an integer this reads.
  if (n == 0 || (n > 1 && *digits == '0') || n > 19) return Fail();
  if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) return Fail();
  uint64_t v = 0;
  for (const char* d = digits; d < q; ++d) v = v * 10 + static_cast<uint64_t>(*d - '0');
  if (v > static_cast<uint64_t>(INT64_MAX)) return Fail();
  out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  p_ = q;
  return true;
}

bool Cursor::Skip(std::string_view* out) {
  if (!ok_) return false;
  Space();
  const char* start = p_;
  if (!SkipValue(0)) return Fail();
  if (out) *out = std::string_view(start, p_ - start);
  return true;
}

bool Cursor::AtEnd() {
  if (!ok_) return false;
  Space();
  return p_ == end_ || Fail();
}

bool Cursor::Literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool Cursor::SkipString() {
  ++p_;  // the opening quote
  while (p_ < end_) {
    // Eight plain bytes at a time; the word holding the next byte to look at goes bytewise.
    while (end_ - p_ >= 8) {
      uint64_t word;
      std::memcpy(&word, p_, 8);
      if (json::NeedsQuoting(word)) break;
      p_ += 8;
    }
    if (p_ == end_) break;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    // Bytes from 0x80 are text here: the general path reads invalid UTF-8 as U+FFFD.
    if (c < 0x20) return false;
    if (c == '\\') {
      if (end_ - p_ < 2) return false;
      char e = p_[1];
      if (e == 'u') {
        if (end_ - p_ < 6 || !IsHex(p_[2]) || !IsHex(p_[3]) || !IsHex(p_[4]) || !IsHex(p_[5])) return false;
        int high = HexValue(p_[2]) * 16 + HexValue(p_[3]);
        // Surrogates must pair up; that check is left to the general path.
        if (high >= 0xD8 && high <= 0xDF) return false;
        p_ += 6;
        continue;
      }
      if (!std::strchr("\"\\/bfnrt", e) || e == '\0') return false;
      p_ += 2;
      continue;
    }
    ++p_;
  }
  return false;
}

bool Cursor::SkipNumber() {
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !IsDigit(*p_)) return false;
  // Digits before the point past a leading zero, and the exponent: together they bound
  // the number's size.
  int64_t magnitude = 0;
  if (*p_ == '0') {
    ++p_;
  } else {
    const char* digits = p_;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
    magnitude = p_ - digits;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool negative = p_ < end_ && *p_ == '-';
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    int64_t exponent = 0;
    while (p_ < end_ && IsDigit(*p_)) {
      if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    magnitude += negative ? -exponent : exponent;
  }
  // The general parser reads a number as a double when it is no 64-bit integer and
  // refuses one that a double cannot hold ("number overflow"). Below 10^300 every number
  // fits; above, the text is read as that parser reads it.
  return magnitude <= 300 || std::isfinite(std::strtod(std::string(start, p_).c_str(), nullptr));
}

bool Cursor::SkipValue(int depth) {
  Space();
  if (p_ == end_) return false;
  switch (*p_) {
    case '"':
      return SkipString();
    case '{':
    case '[': {
      if (depth >= kMaxSkipDepth) return false;
      const char close = *p_ == '{' ? '}' : ']';
      const bool object = close == '}';
      ++p_;
      if (Next(close)) return true;
      while (true) {
        if (object) {
          Space();
          if (p_ == end_ || *p_ != '"' || !SkipString() || !Next(':')) return false;
        }
        if (!SkipValue(depth + 1)) return false;
        if (Next(',')) continue;
        return Next(close);
      }
    }
    case 't':
      return Literal("true");
    case 'f':
      return Literal("false");
    case 'n':
      return Literal("null");
    default:
      return SkipNumber();
  }
}

bool ReadAggregationValueText(Cursor& c, bool item, std::string_view& value) {
  value = {};
  return ReadAnswer(c, item, [&] {
    value = {};
    if (!c.Peek('{')) return c.Skip();
    return c.Object([&](std::string_view name) {
      if (name != "result") return c.Skip();
      value = {};
      if (!c.Peek('{')) return c.Skip();
      return c.Object([&](std::string_view member) { return c.Skip(member == "value" ? &value : nullptr); });
    });
  });
}

bool ReadMultiSearchValueTexts(std::string_view body, size_t count, std::vector<std::string_view>& values) {
  values.reserve(count);
  return ReadMultiSearchItems(body, count, [&](Cursor& c, size_t i) {
    if (i == 0) values.clear();
    std::string_view v;
    if (!ReadAggregationValueText(c, true, v)) return false;
    values.push_back(v);
    return true;
  });
}

bool ReadTermsKeys(Cursor& c, bool item, std::vector<std::string_view>& keys) {
  bool found = false;
  bool ok = ReadAnswer(c, item, [&] {
    found = false;
    keys.clear();
    if (!c.Peek('{')) return c.Skip();
    return c.Object([&](std::string_view name) {
      if (name != "langs") return c.Skip();
      found = false;
      keys.clear();
      if (!c.Peek('{')) return c.Skip();
      return c.Object([&](std::string_view member) {
        if (member != "buckets") return c.Skip();
        keys.clear();
        found = c.Array([&] {
          std::string_view key;
          bool has_key = false;
          bool bucket = c.Object([&](std::string_view field) {
            if (field != "key") return c.Skip();
            has_key = true;
            return c.String(key);
          });
          if (!bucket || !has_key) return false;
          keys.push_back(key);
          return true;
        });
        return found;
      });
    });
  });
  return ok && found;
}

}  // namespace nta::graphql::model
