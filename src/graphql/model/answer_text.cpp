#include "graphql/model/answer_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/json/json.h"
#include "platform/text/hex.h"

namespace nta::graphql::model {

namespace {

// Values nested deeper than this are left to the general path.
constexpr int kMaxSkipDepth = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first byte from p on that a JSON string cannot carry as it is (a quote, a backslash,
// a control byte or one from 0x80), or end. Eight bytes at a time: in a word the lowest
// flagged byte is always a true one.
inline const char* PlainRun(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    uint64_t flagged = (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                        ((backslash - kOnes) & ~backslash)) & kHighs;
    if (flagged) return p + (__builtin_ctzll(flagged) >> 3);
    p += 8;
  }
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return end;
}

}  // namespace

bool Cursor::String(std::string_view& out) {
  if (!Take('"')) return false;
  const char* start = p_;
  const char* q = PlainRun(p_, end_);
  // Only the closing quote may end the run: escapes, control bytes and non-ASCII are left
  // to the general path.
  if (q == end_ || *q != '"') return Fail();
  out = std::string_view(start, q - start);
  p_ = q + 1;
  return true;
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
  if (!SkipValue()) return Fail();
  if (out) *out = std::string_view(start, p_ - start);
  return true;
}

bool Cursor::AtEnd() {
  if (!ok_) return false;
  Space();
  return p_ == end_ || Fail();
}

namespace {

// Skips the string whose opening quote is at p, checked as the general parser reads it;
// null when it is not such a string (or is left to the general path).
const char* ScanString(const char* p, const char* end) {
  ++p;  // the opening quote
  while (true) {
    p = PlainRun(p, end);
    if (p == end) return nullptr;
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    // Bytes from 0x80 are text here: the general path reads invalid UTF-8 as U+FFFD.
    if (c >= 0x80) {
      ++p;
      continue;
    }
    if (c < 0x20) return nullptr;
    // A backslash.
    if (end - p < 2) return nullptr;
    char e = p[1];
    if (e == 'u') {
      if (end - p < 6 || text::HexDigit(p[2]) < 0 || text::HexDigit(p[3]) < 0 || text::HexDigit(p[4]) < 0 || text::HexDigit(p[5]) < 0) return nullptr;
      int high = text::HexDigit(p[2]) * 16 + text::HexDigit(p[3]);
      // Surrogates must pair up; that check is left to the general path.
      if (high >= 0xD8 && high <= 0xDF) return nullptr;
      p += 6;
      continue;
    }
    if (e == '\0' || !std::strchr("\"\\/bfnrt", e)) return nullptr;
    p += 2;
  }
}

// Skips the number at p; null when it is not one the general parser takes.
const char* ScanNumber(const char* p, const char* end) {
  const char* start = p;
  if (p < end && *p == '-') ++p;
  if (p == end || !IsDigit(*p)) return nullptr;
  // Digits before the point past a leading zero, and the exponent: together they bound
  // the number's size.
  int64_t magnitude = 0;
  if (*p == '0') {
    ++p;
  } else {
    const char* digits = p;
    while (p < end && IsDigit(*p)) ++p;
    magnitude = p - digits;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    int64_t exponent = 0;
    while (p < end && IsDigit(*p)) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    magnitude += negative ? -exponent : exponent;
  }
  // The general parser reads a number as a double when it is no 64-bit integer and
  // refuses one that a double cannot hold ("number overflow"). Below 10^300 every number
  // fits; above, the text is read as that parser reads it.
  if (magnitude > 300 && !std::isfinite(std::strtod(std::string(start, p).c_str(), nullptr))) return nullptr;
  return p;
}

const char* ScanLiteral(const char* p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
  return p + word.size();
}

inline const char* SkipSpace(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

}  // namespace

bool Cursor::TermsBucket(std::string_view& key) {
  if (!ok_) return false;
  const char* p = p_;
  auto literal = [&](std::string_view word) {
    p = SkipSpace(p, end_);
    if (static_cast<size_t>(end_ - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
  };
  if (!literal("{") || !literal(R"("key")") || !literal(":") || !literal(R"(")")) return false;
  const char* start = p;
  const char* q = PlainRun(p, end_);
  if (q == end_ || *q != '"') return false;
  p = q + 1;
  if (!literal(",") || !literal(R"("doc_count")") || !literal(":")) return false;
  p = SkipSpace(p, end_);
  const char* digits = p;
  while (p < end_ && IsDigit(*p)) ++p;
  const size_t n = p - digits;
  // Only plain counts; the member-by-member reading checks the others.
  if (n == 0 || n > 19 || (n > 1 && *digits == '0')) return false;
  if (p < end_ && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  if (!literal("}")) return false;
  key = std::string_view(start, q - start);
  p_ = p;
  return true;
}

// One pass over the value with the open containers as bits (1: object), no recursion:
// what the parser checks is checked here, at a few instructions a byte.
bool Cursor::SkipValue() {
  static_assert(kMaxSkipDepth <= 64, "the open containers are the bits of one word");
  const char* p = p_;
  const char* const end = end_;
  uint64_t objects = 0;
  int depth = 0;
value:
  p = SkipSpace(p, end);
  if (p == end) return false;
  switch (*p) {
    case '"':
      if (!(p = ScanString(p, end))) return false;
      goto after;
    case '{':
    case '[': {
      if (depth >= kMaxSkipDepth) return false;
      const bool object = *p == '{';
      objects = (objects << 1) | (object ? 1 : 0);
      ++depth;
      p = SkipSpace(p + 1, end);
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
        objects >>= 1;
        --depth;
        goto after;
      }
      if (object) goto key;
      goto value;
    }
    case 't':
      if (!(p = ScanLiteral(p, end, "true"))) return false;
      goto after;
    case 'f':
      if (!(p = ScanLiteral(p, end, "false"))) return false;
      goto after;
    case 'n':
      if (!(p = ScanLiteral(p, end, "null"))) return false;
      goto after;
    default:
      if (!(p = ScanNumber(p, end))) return false;
      goto after;
  }
key:
  p = SkipSpace(p, end);
  if (p == end || *p != '"' || !(p = ScanString(p, end))) return false;
  p = SkipSpace(p, end);
  if (p == end || *p != ':') return false;
  ++p;
  goto value;
after:
  if (depth == 0) {
    p_ = p;
    return true;
  }
  p = SkipSpace(p, end);
  if (p == end) return false;
  if (*p == ',') {
    ++p;
    if (objects & 1) goto key;
    goto value;
  }
  if (*p != ((objects & 1) ? '}' : ']')) return false;
  ++p;
  objects >>= 1;
  --depth;
  goto after;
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
          if (c.TermsBucket(key)) {
            keys.push_back(key);
            return true;
          }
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
