#include "platform/json/json.h"

#include "platform/json/writer.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

#include "platform/stack/stack.h"

namespace nta::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t ValidSequence(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void QuoteEscaped(std::string& out, std::string_view s, bool escape_html);

// Most texts (keys, names, times) go out as they are.
inline void QuoteText(std::string& out, std::string_view s, bool escape_html) {
  if (!TryQuotePlain(out, s, escape_html)) QuoteEscaped(out, s, escape_html);
}

[[gnu::always_inline]] inline void QuoteText(TextWriter& out, std::string_view s, bool escape_html) {
  if (escape_html) {
    out.Quote<true>(s);
  } else {
    out.Quote<false>(s);
  }
}

// A scalar as the encoder writes it; false for arrays and objects.
template <bool kEscapeHTML, typename J>
[[gnu::always_inline]] inline bool EncodeScalar(TextWriter& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: out.Quote<kEscapeHTML>(*v.template get_ptr<const typename J::string_t*>()); return true;
    case nlohmann::json::value_t::number_integer: out.PutInt(v.template get<int64_t>()); return true;
    case nlohmann::json::value_t::number_unsigned: out.PutInt(v.template get<uint64_t>()); return true;
    case nlohmann::json::value_t::number_float: out.Append(FormatNumber(v.template get<double>())); return true;
    case nlohmann::json::value_t::boolean:
      if (v.template get<bool>()) {
        out.Put("true");
      } else {
        out.Put("false");
      }
      return true;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary: out.Put("null"); return true;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return false;
  }
  return false;
}

// EncodeValue's output without a call per level, for a tree nested deeper than the stack
// left allows (a document built from outside input can nest several levels for each of
// its own): the containers open on the way down are kept in a list instead.
template <typename J>
void EncodeLoop(TextWriter& out, const J& root, const EncodeOptions& o, int depth) {
  struct Open {
    const J* v;
    size_t index = 0;                                // of an array: the next element
    typename J::object_t::const_iterator member{};  // of an object: the next member
    bool first = true;
  };
  std::vector<Open> open;
  auto newline = [&](size_t d) {
    if (o.indent < 0) return;
    size_t n = 1 + d * static_cast<size_t>(o.indent);
    out.Reserve(n);
    char* p = out.cursor();
    *p = '\n';
    std::memset(p + 1, ' ', n - 1);
    out.Advance(p + n);
  };
  auto start = [&](const J& v) {
    if (o.escape_html ? EncodeScalar<true>(out, v) : EncodeScalar<false>(out, v)) return;
    Open c{&v};
    if (v.type() == nlohmann::json::value_t::array) {
      out.Put('[');
    } else {
      out.Put('{');
      c.member = v.template get_ptr<const typename J::object_t*>()->begin();
    }
    open.push_back(c);
  };
  start(root);
  while (!open.empty()) {
    Open& c = open.back();
    const size_t d = static_cast<size_t>(depth) + open.size() - 1;  // the container's own level
    const J* next = nullptr;
    if (c.v->type() == nlohmann::json::value_t::array) {
      const auto& items = *c.v->template get_ptr<const typename J::array_t*>();
      if (c.index == items.size()) {
        if (!c.first) newline(d);
        out.Put(']');
        open.pop_back();
        continue;
      }
      if (!c.first) out.Put(',');
      newline(d + 1);
      next = &items[c.index++];
    } else {
      const auto& members = *c.v->template get_ptr<const typename J::object_t*>();
      if (c.member == members.end()) {
        if (!c.first) newline(d);
        out.Put('}');
        open.pop_back();
        continue;
      }
      if (!c.first) out.Put(',');
      newline(d + 1);
      QuoteText(out, c.member->first, o.escape_html);
      out.Put(':');
      if (o.indent >= 0) out.Put(' ');
      next = &(c.member++)->second;
    }
    c.first = false;
    start(*next);  // may grow `open`: c is not used after it
  }
}

// Compact output, the common form: scalar members and elements are written where they
// are met, without a call per value.
template <bool kEscapeHTML, typename J>
void EncodeCompact(TextWriter& out, const J& v) {
  if (EncodeScalar<kEscapeHTML>(out, v)) return;
  if (stack::Exhausted()) return EncodeLoop(out, v, EncodeOptions{.escape_html = kEscapeHTML}, 0);
  if (v.type() == nlohmann::json::value_t::array) {
    out.Put('[');
    bool first = true;
    // The containers through get_ptr, which the compiler inlines (get_ref carries a throw).
    for (const auto& e : *v.template get_ptr<const typename J::array_t*>()) {
      if (!first) out.Put(',');
      first = false;
      if (!EncodeScalar<kEscapeHTML>(out, e)) EncodeCompact<kEscapeHTML>(out, e);
    }
    out.Put(']');
    return;
  }
  out.Put('{');
  bool first = true;
  for (const auto& [key, member] : *v.template get_ptr<const typename J::object_t*>()) {
    if (!first) out.Put(',');
    first = false;
    out.Quote<kEscapeHTML>(key);
    out.Put(':');
    if (!EncodeScalar<kEscapeHTML>(out, member)) EncodeCompact<kEscapeHTML>(out, member);
  }
  out.Put('}');
}

template <typename J>
void EncodeValue(TextWriter& out, const J& v, const EncodeOptions& o, int depth) {
  auto newline = [&](int d) {
    if (o.indent < 0) return;
    size_t n = 1 + static_cast<size_t>(d * o.indent);
    out.Reserve(n);
    char* p = out.cursor();
    *p = '\n';
    std::memset(p + 1, ' ', n - 1);
    out.Advance(p + n);
  };
  // Scalars as the compact form writes them.
  if (o.escape_html ? EncodeScalar<true>(out, v) : EncodeScalar<false>(out, v)) return;
  if (stack::Exhausted()) return EncodeLoop(out, v, o, depth);
  switch (v.type()) {
    case nlohmann::json::value_t::array: {
      out.Put('[');
      bool first = true;
      // The containers themselves: the library's iterators look at the value's type on
      // every step.
      for (const auto& e : v.template get_ref<const typename J::array_t&>()) {
        if (!first) out.Put(',');
        first = false;
        newline(depth + 1);
        EncodeValue(out, e, o, depth + 1);
      }
      if (!first) newline(depth);
      out.Put(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.Put('{');
      bool first = true;
      for (const auto& [key, member] : v.template get_ref<const typename J::object_t&>()) {
        if (!first) out.Put(',');
        first = false;
        newline(depth + 1);
        QuoteText(out, key, o.escape_html);
        out.Put(':');
        if (o.indent >= 0) out.Put(' ');
        EncodeValue(out, member, o, depth + 1);
      }
      if (!first) newline(depth);
      out.Put('}');
      break;
    }
    default: break;
  }
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = ValidSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Deepest nesting of arrays and objects outside strings; a fast pre-pass so the parser
// itself can run without a per-token callback.
int NestingDepth(std::string_view s) {
  int depth = 0, max = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') max = std::max(max, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return max;
}

// The size of ToValidUTF8(s): each invalid byte becomes the three of U+FFFD.
size_t RepairedSize(std::string_view s) {
  size_t out = 0, i = 0;
  while (i < s.size()) {
    size_t n = ValidSequence(s, i);
    out += n == 0 ? 3 : n;
    i += n == 0 ? 1 : n;
  }
  return out;
}

// The end of the string whose opening quote is at s[open]: the index of its closing
// quote, or s.size() when it does not end.
size_t StringEnd(std::string_view s, size_t open) {
  size_t i = open + 1;
  for (;;) {
    const void* q = i < s.size() ? std::memchr(s.data() + i, '"', s.size() - i) : nullptr;
    if (!q) return s.size();
    size_t at = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    size_t slashes = 0;
    while (at - slashes > open + 1 && s[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
    i = at + 1;
  }
}

struct TreeMeasure {
  int depth = 0;
  uint64_t bytes = 0;
};

// The deepest nesting of `s` and, for a text no deeper than max_depth, the heap bytes the
// library's DOM parse of it allocates: every container, member node and text, each as
// malloc rounds it, the vectors at the capacity their growth one element at a time
// reaches, and what the parse holds for a moment besides (the growing vector's old
// buffer, the lexer's token text). Texts are counted at their escaped length, duplicate
// keys as members of their own: the figure is never below what the tree holds.
template <typename J>
TreeMeasure MeasureTree(std::string_view s, int max_depth) {
  constexpr bool kOrdered = !std::is_same_v<J, nlohmann::json>;
  constexpr uint64_t kElement = sizeof(J);
  constexpr uint64_t kString = sizeof(typename J::string_t);
  // A std::map node: the red-black links (colour and three pointers), then the member.
  constexpr uint64_t kNode = 4 * sizeof(void*) + sizeof(typename J::object_t::value_type);
  struct Open {
    uint64_t commas = 0;
    bool object = false;
  };
  // Most texts nest a few levels: no allocation for them.
  boost::container::small_vector<Open, 64> open;
  TreeMeasure m;
  uint64_t bytes = 0, largest_buffer = 0, longest_text = 0;
  char last = 0;  // the last byte outside strings and white space
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;
      case '"': {
        size_t end = StringEnd(s, i);
        uint64_t length = end - i - 1;
        bool key = !open.empty() && open.back().object && (last == '{' || last == ',');
        // A member's key lives in its node; any other text has a string of its own.
        if (!key) bytes += HeapBytes(kString);
        if (length > 15) bytes += HeapBytes(length + 1);  // past the string's own room
        longest_text = std::max(longest_text, length);
        i = end;
        last = '"';
        break;
      }
      case '[':
      case '{':
        open.push_back(Open{0, c == '{'});
        m.depth = std::max(m.depth, static_cast<int>(open.size()));
        if (m.depth > max_depth) return m;
        last = c;
        break;
      case ',':
        if (!open.empty()) ++open.back().commas;
        last = c;
        break;
      case ']':
      case '}': {
        if (open.empty()) break;
        Open o = open.back();
        open.pop_back();
        uint64_t n = last == '[' || last == '{' ? 0 : o.commas + 1;
        if (!o.object) {
          uint64_t buffer = HeapBytes(GrownCapacity(n) * kElement);
          bytes += HeapBytes(sizeof(typename J::array_t)) + buffer;
          largest_buffer = std::max(largest_buffer, buffer);
        } else if constexpr (kOrdered) {
          uint64_t buffer = HeapBytes(GrownCapacity(n) * sizeof(typename J::object_t::value_type));
          bytes += HeapBytes(sizeof(typename J::object_t)) + buffer;
          largest_buffer = std::max(largest_buffer, buffer);
        } else {
          bytes += HeapBytes(sizeof(typename J::object_t)) + n * HeapBytes(kNode);
        }
        last = c;
        break;
      }
      default: last = c;
    }
  }
  // The old buffer of the vector that grows last, the lexer's token text as it grows, and
  // the parser's stack of open values.
  bytes += largest_buffer / 2 + 2 * HeapBytes(GrownCapacity(longest_text + 1)) +
           HeapBytes(GrownCapacity(static_cast<uint64_t>(m.depth) + 1) * sizeof(void*));
  m.bytes = bytes;
  return m;
}

enum class BadUTF8 { kRepair, kRefuse };

// The error `stop` answered, carried out of the library's parser.
struct ParseStopped {
  Error error;
};

// The text byte by byte for the library's parser, asking `stop` every kStopEvery bytes
// (one compare per byte; the library reads its input one byte at a time whatever it is).
class StoppingReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  StoppingReader(const char* at, const char* end, const ParseStop* stop)
      : at_(at), check_(stop ? NextCheck(at, end) : end), end_(end), stop_(stop) {}
  const char& operator*() const { return *at_; }
  StoppingReader& operator++() {
    if (++at_ == check_) [[unlikely]] Check();
    return *this;
  }
  StoppingReader operator++(int) {
    StoppingReader was = *this;
    ++*this;
    return was;
  }
  bool operator==(const StoppingReader& o) const { return at_ == o.at_; }

 private:
  static const char* NextCheck(const char* at, const char* end) {
    return static_cast<size_t>(end - at) > kStopEvery ? at + kStopEvery : end;
  }
  [[gnu::noinline]] void Check() {
    if (at_ == end_ || !stop_) return;
    if (auto st = (*stop_)(); !st) throw ParseStopped{st.error()};
    check_ = NextCheck(at_, end_);
  }

  const char* at_;
  const char* check_;
  const char* end_;
  const ParseStop* stop_;
};

template <typename J>
Result<J> ParseBounded(std::string_view text, int max_depth, BadUTF8 bad_utf8 = BadUTF8::kRepair,
                       ByteCharge* charge = nullptr, const ParseStop* stop = nullptr) {
  if (stop) NTA_TRY((*stop)());
  // Invalid UTF-8 inside strings reads as U+FFFD, as the other side's encoders expect,
  // unless the caller keeps what it reads.
  std::string repaired;
  if (!IsValidUTF8(text)) {
    if (bad_utf8 == BadUTF8::kRefuse) return Fail("invalid JSON: text is not valid UTF-8");
    size_t size = RepairedSize(text);
    NTA_TRY(TakeCharge(charge, HeapBytes(size + 1)));
    repaired.reserve(size);
    repaired = ToValidUTF8(text);
    text = repaired;
  }
  if (charge) {
    // The whole tree is counted before any of it is allocated.
    TreeMeasure m = MeasureTree<J>(text, max_depth);
    if (m.depth > max_depth)
      return Fail("invalid JSON: nesting deeper than " + std::to_string(max_depth) + " levels");
    NTA_TRY(TakeCharge(charge, m.bytes));
  } else if (NestingDepth(text) > max_depth) {
    return Fail("invalid JSON: nesting deeper than " + std::to_string(max_depth) + " levels");
  }
  try {
    if (stop) {
      const char* end = text.data() + text.size();
      return J::parse(StoppingReader(text.data(), end, stop), StoppingReader(end, end, nullptr), nullptr, true,
                      false);
    }
    return J::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const ParseStopped& s) {
    return Fail(s.error);
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

std::string FormatNumber(double f) {
  if (!std::isfinite(f)) return "null";
  double abs = std::fabs(f);
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as the Go encoder writes it.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// True for the ASCII bytes that are copied as they are.
static inline bool PlainByte(unsigned char c, bool escape_html) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
}

namespace {

// The quoted text of one that needs escaping somewhere.
void QuoteEscaped(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes go in one append; only the others are looked at one by one.
    // The run is found eight bytes at a time.
    size_t run = i;
    for (uint64_t w; s.size() - run >= 8; run += 8) {
      std::memcpy(&w, s.data() + run, 8);
      if (NeedsQuoting(w, escape_html)) break;
    }
    while (run < s.size() && PlainByte(static_cast<unsigned char>(s[run]), escape_html)) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidSequence(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace

void QuoteTo(std::string& out, std::string_view s, bool escape_html) { QuoteText(out, s, escape_html); }

std::string Quote(std::string_view text, bool escape_html) {
  std::string out;
  out.reserve(text.size() + 2);
  QuoteTo(out, text, escape_html);
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = ValidSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {
template <typename J>
void Encode(TextWriter& out, const J& value, const EncodeOptions& options) {
  if (options.indent >= 0) {
    EncodeValue(out, value, options, 0);
  } else if (options.escape_html) {
    EncodeCompact<true>(out, value);
  } else {
    EncodeCompact<false>(out, value);
  }
}
}  // namespace

void EncodeTo(TextWriter& out, const Value& value, EncodeOptions options) { Encode(out, value, options); }
void EncodeTo(TextWriter& out, const Ordered& value, EncodeOptions options) { Encode(out, value, options); }
void EncodeTo(std::string& out, const Value& value, EncodeOptions options) {
  TextWriter w(out);
  Encode(w, value, options);
}
void EncodeTo(std::string& out, const Ordered& value, EncodeOptions options) {
  TextWriter w(out);
  Encode(w, value, options);
}

std::string Encode(const Value& value, EncodeOptions options) {
  std::string out;
  EncodeTo(out, value, options);
  return out;
}

std::string Encode(const Ordered& value, EncodeOptions options) {
  std::string out;
  EncodeTo(out, value, options);
  return out;
}

namespace {

// The library's parser events written out as the encoder writes the tree they would make.
class ReencodeSax {
 public:
  ReencodeSax(std::string& out, EncodeOptions options, int max_depth)
      : out_(out), options_(options), max_depth_(max_depth) {}

  bool null() { return Scalar(Value(nullptr)); }
  bool boolean(bool v) { return Scalar(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return Scalar(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return Scalar(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return Scalar(Value(v)); }
  bool string(std::string& v) {
    Separate();
    QuoteText(out_, v, options_.escape_html);
    return true;
  }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open('{'); }
  bool key(std::string& k) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    QuoteText(out_, k, options_.escape_html);
    out_ += ':';
    after_key_ = true;
    return true;
  }
  bool end_object() { return Close('}'); }
  bool start_array(std::size_t) { return Open('['); }
  bool end_array() { return Close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = std::string("invalid JSON: ") + e.what();
    return false;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // A comma before an element of a list (an object's member has one before its key).
  void Separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (first_.empty() || !in_array_.back()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  bool Scalar(const Value& v) {
    Separate();
    EncodeTo(out_, v, options_);
    return true;
  }
  bool Open(char c) {
    if (static_cast<int>(first_.size()) >= max_depth_) {
      error_ = "invalid JSON: nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    Separate();
    out_ += c;
    first_.push_back(true);
    in_array_.push_back(c == '[');
    return true;
  }
  bool Close(char c) {
    out_ += c;
    first_.pop_back();
    in_array_.pop_back();
    return true;
  }

  std::string& out_;
  const EncodeOptions options_;
  const int max_depth_;
  std::vector<bool> first_, in_array_;  // per open container: no element yet, a list
  bool after_key_ = false;
  std::optional<std::string> error_;
};

}  // namespace

bool ValidUTF8(std::string_view text) { return IsValidUTF8(text); }

Status Reencode(std::string& out, std::string_view text, EncodeOptions options, int max_depth) {
  std::string repaired;
  if (!IsValidUTF8(text)) {
    repaired = ToValidUTF8(text);
    text = repaired;
  }
  ReencodeSax sax(out, options, max_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) return Fail(sax.error().value_or("invalid JSON"));
  return {};
}

Result<Value> Parse(std::string_view text, int max_depth) { return ParseBounded<Value>(text, max_depth); }
Result<Ordered> ParseOrdered(std::string_view text, int max_depth) { return ParseBounded<Ordered>(text, max_depth); }
Result<Value> ParseStrict(std::string_view text, int max_depth) {
  return ParseBounded<Value>(text, max_depth, BadUTF8::kRefuse);
}
Result<Value> Parse(std::string_view text, ByteCharge* charge, int max_depth) {
  return ParseBounded<Value>(text, max_depth, BadUTF8::kRepair, charge);
}
Result<Ordered> ParseOrdered(std::string_view text, ByteCharge* charge, int max_depth) {
  return ParseBounded<Ordered>(text, max_depth, BadUTF8::kRepair, charge);
}
Result<Value> ParseStrict(std::string_view text, ByteCharge* charge, int max_depth) {
  return ParseBounded<Value>(text, max_depth, BadUTF8::kRefuse, charge);
}
Result<Value> ParseStoppable(std::string_view text, const ParseStop& stop, int max_depth) {
  return ParseBounded<Value>(text, max_depth, BadUTF8::kRepair, nullptr, &stop);
}
uint64_t ParsedBytes(std::string_view text, int max_depth) { return MeasureTree<Value>(text, max_depth).bytes; }

const Error ErrChargeNoRoom = Error::Sentinel("the budget of request bodies is full - please retry later");
const Error ErrChargeOverCap = Error::Sentinel("the parsed body would be larger than its cap");

Status TakeCharge(ByteCharge* charge, uint64_t bytes) {
  if (!charge || bytes == 0) return {};
  switch (charge->Take(bytes)) {
    case Charged::kTaken: return {};
    case Charged::kNoRoom: return Fail(ErrChargeNoRoom);
    case Charged::kOverCap: return Fail(ErrChargeOverCap);
  }
  return {};
}

namespace {
thread_local ByteCharge* current_charge = nullptr;
}  // namespace

void TakeOrThrow(uint64_t bytes) {
  if (auto st = TakeCharge(current_charge, bytes); !st) throw ChargeRefused{st.error()};
}

namespace {
class ChargedResource final : public std::pmr::memory_resource {
  void* do_allocate(size_t bytes, size_t align) override {
    TakeOrThrow(HeapBytes(bytes));
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};
}  // namespace

std::pmr::memory_resource* ChargedHeap() {
  static ChargedResource resource;
  return &resource;
}

ByteCharge* CurrentCharge() { return current_charge; }
ChargeScope::ChargeScope(ByteCharge* charge) : previous_(current_charge) { current_charge = charge; }
ChargeScope::~ChargeScope() { current_charge = previous_; }

namespace {

// A scalar of one kind of tree as the other kind holds it.
template <typename To, typename From>
To ScalarOf(const From& v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else {
    switch (v.type()) {
      case nlohmann::json::value_t::string: return To(v.template get_ref<const typename From::string_t&>());
      case nlohmann::json::value_t::boolean: return To(v.template get<bool>());
      case nlohmann::json::value_t::number_integer: return To(v.template get<int64_t>());
      case nlohmann::json::value_t::number_unsigned: return To(v.template get<uint64_t>());
      case nlohmann::json::value_t::number_float: return To(v.template get<double>());
      case nlohmann::json::value_t::binary: return To::binary(v.get_binary());
      case nlohmann::json::value_t::discarded: return To(nlohmann::json::value_t::discarded);
      default: return To();
    }
  }
}

// The tree `root` as a To, its open containers kept in a list instead of the call stack.
// A container is finished before its parent takes its next member, so a parent's storage
// never moves while a child of it is being filled.
template <typename To, typename From>
To ConvertTree(const From& root) {
  if (!root.is_structured()) return ScalarOf<To>(root);
  struct Open {
    const From* from;
    To* to;
    size_t index = 0;
    typename From::object_t::const_iterator member{};
  };
  std::vector<Open> open;
  auto shell = [&](const From& from, To& to) {
    if (from.is_array()) {
      to = To::array();
      to.template get_ref<typename To::array_t&>().reserve(from.size());
      open.push_back(Open{&from, &to});
    } else {
      to = To::object();
      open.push_back(Open{&from, &to, 0, from.template get_ref<const typename From::object_t&>().begin()});
    }
  };
  To out;
  shell(root, out);
  while (!open.empty()) {
    Open& c = open.back();
    const From* child = nullptr;
    To* slot = nullptr;
    if (c.from->is_array()) {
      const auto& items = c.from->template get_ref<const typename From::array_t&>();
      if (c.index == items.size()) {
        open.pop_back();
        continue;
      }
      child = &items[c.index++];
      auto& target = c.to->template get_ref<typename To::array_t&>();
      target.emplace_back();
      slot = &target.back();
    } else {
      if (c.member == c.from->template get_ref<const typename From::object_t&>().end()) {
        open.pop_back();
        continue;
      }
      child = &c.member->second;
      auto& target = c.to->template get_ref<typename To::object_t&>();
      if constexpr (std::is_same_v<typename To::object_t, typename From::object_t>) {
        slot = &target.emplace_hint(target.end(), c.member->first, To())->second;
      } else if constexpr (std::is_same_v<To, Ordered>) {
        // The keys of a map are distinct: appended without the ordered map's search.
        auto& members = static_cast<typename Ordered::object_t::Container&>(target);
        if (members.empty()) members.reserve(c.from->size());
        slot = &members.emplace_back(c.member->first, To()).second;
      } else {
        slot = &target.emplace(c.member->first, To()).first->second;
      }
      ++c.member;
    }
    if (child->is_structured()) {
      shell(*child, *slot);  // may grow `open`: c is not used after it
    } else {
      *slot = ScalarOf<To>(*child);
    }
  }
  return out;
}

}  // namespace

Value Copy(const Value& value) { return ConvertTree<Value>(value); }

Ordered ToOrdered(const Value& value) { return ConvertTree<Ordered>(value); }

Value FromOrdered(const Ordered& value) { return ConvertTree<Value>(value); }

bool Equal(const Value& a, const Value& b) {
  if (!a.is_structured() || !b.is_structured()) return a == b;  // no list needed
  struct Pair {
    const Value* a;
    const Value* b;
  };
  std::vector<Pair> pending{{&a, &b}};
  while (!pending.empty()) {
    Pair p = pending.back();
    pending.pop_back();
    const Value& x = *p.a;
    const Value& y = *p.b;
    if (!x.is_structured() || !y.is_structured()) {
      if (x.is_structured() || y.is_structured() || x != y) return false;
      continue;
    }
    if (x.type() != y.type() || x.size() != y.size()) return false;
    if (x.is_array()) {
      const auto& xs = x.get_ref<const Value::array_t&>();
      const auto& ys = y.get_ref<const Value::array_t&>();
      for (size_t i = 0; i < xs.size(); ++i) pending.push_back({&xs[i], &ys[i]});
    } else {
      const auto& xs = x.get_ref<const Value::object_t&>();
      const auto& ys = y.get_ref<const Value::object_t&>();
      for (auto i = xs.begin(), j = ys.begin(); i != xs.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        pending.push_back({&i->second, &j->second});
      }
    }
  }
  return true;
}

}  // namespace nta::json
