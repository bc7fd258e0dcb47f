#include "platform/graphql/values.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/graphql/lexer.h"
#include "platform/stack/stack.h"

namespace nta::graphql {

namespace {

thread_local uint64_t json_bytes_read = 0;

// Our own reader rather than the shared DOM's: a request's values keep their number text
// and member order, and a POST body's variables can be left unread. Nor the answer cursor
// (graphql/model/answer_text.h) or the claims reader (auth/jwt.cpp), which refuse escapes
// and unusual input for json::Parse to read: a client's text may hold any of it, and each
// fault is answered with its offset.
class JSONReader {
 public:
  JSONReader(std::string_view text, int max_depth, size_t offset = 0, int depth = 0)
      : s_(text), max_depth_(max_depth), offset_(offset), depth_(depth), charge_(json::CurrentCharge()) {}
  // The top-level object's members of these names are not built: their values read as
  // null and their texts are kept (the last one, as a repeated key keeps its last value).
  // An object there (a string, for a member of strings) is only delimited, to be read (and
  // checked) later if at all, unless check_strings asks for strings to be checked after
  // all; any other value is checked in place.
  JSONReader(std::string_view text, int max_depth, std::span<SkippedMember> skipped, bool check_strings = false)
      : s_(text), max_depth_(max_depth), skip_(skipped), check_strings_(check_strings),
        charge_(json::CurrentCharge()) {}
  ~JSONReader() {
    if (charge_ && room_) charge_->Give(room_);
  }
  JSONReader(const JSONReader&) = delete;
  JSONReader& operator=(const JSONReader&) = delete;

  Result<Value> Read() {
    Value v;
    bool ok = ReadValue(&v, depth_);
    json_bytes_read += pos_ - delimited_;
    // Refused by the charge: its own error, whose text names the budget (the offset means
    // nothing to a client whose document is valid).
    if (!ok && refused_) return std::unexpected(*refused_);
    if (!ok) return std::unexpected(Error(error_));
    SkipWS();
    if (pos_ != s_.size()) {
      Reject("unexpected text after the JSON value");
      return std::unexpected(Error(error_));
    }
    return v;
  }
  // Whether a string was only delimited, not checked.
  bool delimited_a_string() const { return delimited_string_; }

 private:
  bool Reject(std::string_view what) {
    if (error_.empty()) error_ = fmt::format("invalid JSON at offset {}: {}", offset_ + pos_, what);
    return false;
  }
  // Counts what the reader is about to allocate in the request's charge; past it the
  // reading stops. Room is taken a step at a time and spent here, so that the charge is
  // asked once per step rather than once per allocation; what is left is given back when
  // the reading ends.
  bool Charge(uint64_t bytes) {
    if (!charge_ || bytes == 0) return true;
    if (bytes <= room_) {
      room_ -= bytes;
      return true;
    }
    // A step, or only what is needed where the step finds no room (a small cap).
    const uint64_t need = bytes - room_;
    uint64_t take = std::max<uint64_t>(need, kChargeStep);
    auto st = json::TakeCharge(charge_, take);
    if (!st && take > need) st = json::TakeCharge(charge_, take = need);
    if (st) {
      room_ += take - bytes;
      return true;
    }
    refused_ = st.error();
    error_.clear();
    return Reject(st.error().Text());
  }
  // Before an element is appended: the buffer the vector grows into, when it grows. The
  // old one's bytes are given back once the element is in (GaveBack).
  template <typename V>
  bool ChargeGrowth(const V& items, uint64_t& old_bytes) {
    old_bytes = 0;
    if (!charge_ || items.size() < items.capacity()) return true;
    old_bytes = json::HeapBytes(items.capacity() * sizeof(typename V::value_type));
    return Charge(json::HeapBytes((items.capacity() == 0 ? 1 : 2 * items.capacity()) * sizeof(typename V::value_type)));
  }
  void GaveBack(uint64_t bytes) { room_ += bytes; }
  // A text the reader filled: its buffer, once it outgrew the string's own room.
  bool ChargeText(const std::string& text) { return text.capacity() <= 15 || Charge(json::HeapBytes(text.capacity() + 1)); }
  // Moves past the object at pos_ following only its strings and brackets. A text it
  // cannot delimit is checked from its start instead, for the reader's own error.
  bool Delimit(int depth) {
    size_t start = pos_;
    int open = 0;
    const char* d = s_.data();
    const size_t n = s_.size();
    while (pos_ < n) {
#ifdef __SSE2__
      // Sixteen bytes at a time to the next quote, bracket or brace: the variables of a
      // request are delimited on every request. '[' and ']' with bit 5 set read '{', '}'.
      {
        const __m128i quote = _mm_set1_epi8('"'), open_brace = _mm_set1_epi8('{'), close_brace = _mm_set1_epi8('}'),
                      bit5 = _mm_set1_epi8(0x20);
        while (pos_ + 16 <= n) {
          __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos_));
          __m128i folded = _mm_or_si128(v, bit5);
          __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_or_si128(_mm_cmpeq_epi8(folded, open_brace),
                                                                           _mm_cmpeq_epi8(folded, close_brace)));
          if (int mask = _mm_movemask_epi8(hits)) {
            pos_ += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            break;
          }
          pos_ += 16;
        }
        if (pos_ >= n) break;
      }
#endif
      char c = d[pos_];
      if (c == '"') {
        if (!PastString()) break;
        continue;
      } else if (c == '{' || c == '[') {
        ++open;
      } else if ((c == '}' || c == ']') && --open == 0) {
        ++pos_;
        delimited_ += pos_ - start;
        return true;
      }
      ++pos_;
    }
    pos_ = start;
    return ReadValue(nullptr, depth);
  }
  SkippedMember* Skipped(std::string_view key) {
    for (auto& m : skip_)
      if (m.name == key) return &m;
    return nullptr;
  }
  // Moves past the string at pos_ to its closing quote, escapes skipped, nothing checked:
  // its bytes are read (and checked) later if at all. An unterminated one is read here,
  // for the reader's own error.
  bool DelimitString() {
    size_t start = pos_;
    if (PastString()) {
      delimited_ += pos_ - start;
      delimited_string_ = true;
      return true;
    }
    pos_ = start;
    return ReadString(nullptr);
  }
  // From the opening quote at pos_ to just past the closing one, escapes skipped, sixteen
  // bytes at a time; false (at the end) when the string does not end.
  bool PastString() {
    const char* d = s_.data();
    const size_t n = s_.size();
    ++pos_;
    for (;;) {
#ifdef __SSE2__
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
      while (pos_ + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos_));
        if (int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))) {
          pos_ += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          break;
        }
        pos_ += 16;
      }
#endif
      if (pos_ >= n) return false;
      if (d[pos_] == '"') {
        ++pos_;
        return true;
      }
      pos_ += d[pos_] == '\\' ? 2 : 1;
    }
  }
  void SkipWS() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Reads one value into *v, or only checks it when v is null: the same steps and the same
  // errors either way.
  bool ReadValue(Value* v, int depth) {
    SkipWS();
    if (pos_ >= s_.size()) return Reject("unexpected end of input");
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      if (depth >= max_depth_) return Reject(fmt::format("nesting deeper than {} levels", max_depth_));
      if (stack::Exhausted()) return Reject("nesting too deep");
      ++pos_;
      if (c == '[') {
        if (v) v->kind = Value::Kind::List;
        SkipWS();
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return true;
        }
        for (;;) {
          Value* element = nullptr;
          if (v) {
            uint64_t old = 0;
            if (!ChargeGrowth(v->list, old)) return false;
            element = &v->list.emplace_back();
            GaveBack(old);
          }
          if (!ReadValue(element, depth + 1)) return false;
          SkipWS();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
          }
          return Reject("expected ',' or ']'");
        }
      }
      if (v) v->kind = Value::Kind::Object;
      SkipWS();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      for (;;) {
        SkipWS();
        if (pos_ >= s_.size() || s_[pos_] != '"') return Reject("expected a string key");
        if (!v) {
          if (!ReadString(nullptr)) return false;
          SkipWS();
          if (pos_ >= s_.size() || s_[pos_] != ':') return Reject("expected ':'");
          ++pos_;
          if (!ReadValue(nullptr, depth + 1)) return false;
        } else {
          std::string key;
          if (!ReadString(&key) || !ChargeText(key)) return false;
          SkipWS();
          if (pos_ >= s_.size() || s_[pos_] != ':') return Reject("expected ':'");
          ++pos_;
          Value member;
          if (SkippedMember* skip = depth == 0 ? Skipped(key) : nullptr) {
            // Named again: the text the first one held was only delimited, and is checked
            // now as the general reader checks every member it reads.
            if (!skip->text.empty()) {
              size_t resume = pos_;
              pos_ = static_cast<size_t>(skip->text.data() - s_.data());
              if (!ReadValue(nullptr, depth + 1)) return false;
              pos_ = resume;
            }
            SkipWS();
            size_t start = pos_;
            char first = pos_ < s_.size() ? s_[pos_] : 0;
            bool ok = first == '{' && !skip->strings                   ? Delimit(depth + 1)
                      : first == '"' && skip->strings && !check_strings_ ? DelimitString()
                                                                         : ReadValue(nullptr, depth + 1);
            if (!ok) return false;
            skip->text = s_.substr(start, pos_ - start);
          } else if (!ReadValue(&member, depth + 1)) {
            return false;
          }
          bool replaced = false;
          for (auto& [k, old] : v->fields)
            if (k == key) {
              old = std::move(member);
              replaced = true;
              break;
            }
          if (!replaced) {
            uint64_t old = 0;
            if (!ChargeGrowth(v->fields, old)) return false;
            v->fields.emplace_back(std::move(key), std::move(member));
            GaveBack(old);
          }
        }
        SkipWS();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return true;
        }
        return Reject("expected ',' or '}'");
      }
    }
    if (c == '"') {
      if (v) v->kind = Value::Kind::String;
      return ReadString(v ? &v->text : nullptr) && (!v || ChargeText(v->text));
    }
    if (s_.substr(pos_, 4) == "true") {
      pos_ += 4;
      if (v) {
        v->kind = Value::Kind::Boolean;
        v->boolean = true;
      }
      return true;
    }
    if (s_.substr(pos_, 5) == "false") {
      pos_ += 5;
      if (v) v->kind = Value::Kind::Boolean;
      return true;
    }
    if (s_.substr(pos_, 4) == "null") {
      pos_ += 4;
      if (v) v->kind = Value::Kind::Null;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber(v);
    return Reject("unexpected character");
  }
  bool ReadNumber(Value* v) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return Reject("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Reject("invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Reject("invalid number");
      while (digit()) ++pos_;
    }
    if (v) {
      v->kind = Value::Kind::Number;
      if (pos_ - start > 15 && !Charge(json::HeapBytes(pos_ - start + 1))) return false;
      v->text.assign(s_.substr(start, pos_ - start));
    }
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return Reject("invalid \\u escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(s_[pos_ + i]);
      if (h < 0) return Reject("invalid \\u escape");
      cp = cp * 16 + h;
    }
    pos_ += 4;
    return true;
  }
  // Whether any of the eight bytes is a quote, a backslash or a control character.
  static bool EndsRun(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    uint64_t control = (w - kOnes * 0x20) & ~w;
    return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | control) & kHigh;
  }
  static constexpr size_t kStringRoom = 8 << 10;
  // Reads a string into *out, or only checks it when out is null.
  bool ReadString(std::string* out) {
    ++pos_;
    for (;;) {
      size_t run = pos_;
#ifdef __SSE2__
      // Sixteen bytes at a time, to the first that ends the run: the query text of a
      // request is most of its body.
      {
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
        while (pos_ + 16 <= s_.size()) {
          __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + pos_));
          // Bytes up to 0x1f read as unsigned are the control characters.
          __m128i ends = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
          if (int mask = _mm_movemask_epi8(ends)) {
            pos_ += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            break;
          }
          pos_ += 16;
        }
      }
#endif
      // Eight bytes at a time while none of them ends the run.
      while (pos_ + 8 <= s_.size()) {
        uint64_t w;
        std::memcpy(&w, s_.data() + pos_, 8);
        if (EndsRun(w)) break;
        pos_ += 8;
      }
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' && static_cast<unsigned char>(s_[pos_]) >= 0x20)
        ++pos_;
      if (out) {
        // A text that goes on after its first run (the query, with its escaped line feeds)
        // gets room for the usual query at once instead of growing run by run.
        if (out->empty() && pos_ < s_.size() && s_[pos_] != '"')
          out->reserve(std::min<size_t>(s_.size() - run, kStringRoom));
        out->append(s_.substr(run, pos_ - run));
      }
      if (pos_ >= s_.size()) return Reject("unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return Reject("control character in string");
      ++pos_;
      if (pos_ >= s_.size()) return Reject("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': Put(out, '"'); break;
        case '\\': Put(out, '\\'); break;
        case '/': Put(out, '/'); break;
        case 'b': Put(out, '\b'); break;
        case 'f': Put(out, '\f'); break;
        case 'n': Put(out, '\n'); break;
        case 'r': Put(out, '\r'); break;
        case 't': Put(out, '\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (s_.substr(pos_, 2) == "\\u") {
              size_t save = pos_;
              pos_ += 2;
              if (Hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                error_.clear();
                pos_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          if (out) AppendUTF8(*out, cp);
          break;
        }
        default: return Reject("invalid escape");
      }
    }
  }

  static void Put(std::string* out, char c) {
    if (out) out->push_back(c);
  }

  std::string_view s_;
  size_t pos_ = 0;
  int max_depth_;
  size_t offset_ = 0;     // where s_ starts in the text errors speak of
  int depth_ = 0;         // the nesting s_ sits at in that text
  size_t delimited_ = 0;  // bytes only delimited, not read
  std::span<SkippedMember> skip_;
  bool check_strings_ = false;
  bool delimited_string_ = false;
  std::string error_;
  json::ByteCharge* charge_ = nullptr;
  uint64_t room_ = 0;             // taken from the charge and not spent yet
  std::optional<Error> refused_;  // the charge's refusal, when it stopped the reading
  static constexpr uint64_t kChargeStep = 16u << 10;
};

std::string TypeText(const TypeRef& t) { return t.ToString(); }

struct CoercionFailure {
  std::string message;
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A step of the place being coerced: a list index, or an object member's name (a view of
// the value's own key). Written out only for a failure's text, so that a sound value's
// elements cost no text each.
struct PathStep {
  std::string_view key;
  size_t index = 0;
  bool is_index = false;
};

std::string PathText(const std::string& var, const std::vector<PathStep>& path) {
  std::string out = "$" + var;
  for (const auto& step : path) {
    const std::string p = step.is_index ? std::to_string(step.index) : std::string(step.key);
    out += (p.empty() || std::isdigit(static_cast<unsigned char>(p[0]))) ? "[" + p + "]" : "." + p;
  }
  return out;
}

// Checks and normalises one variable value against its type.
Value CoerceVar(const Schema& schema, const TypeRef& type, const Value& v, const std::string& var,
                std::vector<PathStep>& path) {
  auto fail = [&](std::string why) -> Value {
    throw CoercionFailure{fmt::format("Variable \"{}\" got invalid value: {}", PathText(var, path), why)};
  };
  if (stack::Exhausted()) fail("nested too deeply");
  if (type.IsNonNull()) {
    if (v.IsNull()) fail(fmt::format("null for the non-null type \"{}\"", TypeText(type)));
    return CoerceVar(schema, *type.of, v, var, path);
  }
  if (v.IsNull()) return v;
  if (type.IsList()) {
    Value out;
    out.kind = Value::Kind::List;
    if (v.kind == Value::Kind::List) {
      out.list.reserve(v.list.size());
      for (size_t i = 0; i < v.list.size(); ++i) {
        path.push_back({.index = i, .is_index = true});
        out.list.push_back(CoerceVar(schema, *type.of, v.list[i], var, path));
        path.pop_back();
      }
    } else {
      // A single value stands for a list of one.
      out.list.push_back(CoerceVar(schema, *type.of, v, var, path));
    }
    return out;
  }
  const TypeDef* t = schema.Type(type.name);
  if (!t) fail(fmt::format("unknown type \"{}\"", type.name));
  switch (t->kind) {
    case TypeKind::Scalar:
      if (t->name == std::string_view("Boolean")) {
        if (v.kind != Value::Kind::Boolean) fail("Boolean cannot represent a non boolean value");
      } else if (t->IsBuiltinScalar()) {
        if (v.kind != Value::Kind::String && v.kind != Value::Kind::Number)
          fail(fmt::format("{} cannot represent the value {}", t->name, ValueTypeName(v)));
      }
      return v;
    case TypeKind::Enum: {
      if (v.kind != Value::Kind::String) fail("enums must be strings");
      for (const auto& ev : t->enum_values)
        if (EqualFold(ev.name, v.text)) return v;
      return fail(fmt::format("{} is not a valid {}", v.text, t->name));
    }
    case TypeKind::InputObject: {
      if (v.kind != Value::Kind::Object) fail(fmt::format("Expected type \"{}\" to be an object.", t->name));
      Value out;
      out.kind = Value::Kind::Object;
      for (const auto& [k, fv] : v.fields) {
        const InputValueDef* fd = t->InputField(k);
        if (!fd) fail(fmt::format("Field \"{}\" is not defined by type \"{}\".", k, t->name));
        path.push_back({.key = k});
        out.fields.emplace_back(k, CoerceVar(schema, *fd->type, fv, var, path));
        path.pop_back();
      }
      for (const auto& fd : t->input_fields) {
        if (v.Field(fd.name)) continue;
        if (fd.default_value) {
          out.fields.emplace_back(fd.name, *fd.default_value);
        } else if (fd.type->IsNonNull()) {
          fail(fmt::format("Field \"{}\" of required type \"{}\" was not provided.", fd.name, TypeText(*fd.type)));
        }
      }
      return out;
    }
    default: fail(fmt::format("\"{}\" is not an input type", t->name));
  }
  return v;
}

// A default value literal of the document, normalised like a variable's value.
Value LiteralToVariable(const Value& literal) {
  Value v = literal;
  if (v.kind == Value::Kind::Enum) v.kind = Value::Kind::String;
  for (auto& e : v.list) e = LiteralToVariable(e);
  for (auto& [k, f] : v.fields) f = LiteralToVariable(f);
  return v;
}

}  // namespace

namespace {

bool Container(const Value& v) { return v.kind == Value::Kind::List || v.kind == Value::Kind::Object; }

// Calls visit(v, key, index) for `root` and every value below it in written order, a
// container before what it holds (key: the member's name in an object, else null; index:
// its place among its siblings), and leave(v) after a container's last value: the open
// containers in a list, not the call stack.
template <typename Visit, typename Leave>
void WalkLoop(const Value& root, Visit&& visit, Leave&& leave) {
  struct Open {
    const Value* v;
    size_t next;
  };
  std::vector<Open> open;
  visit(root, static_cast<const std::string*>(nullptr), size_t{0});
  if (Container(root)) open.push_back({&root, 0});
  while (!open.empty()) {
    Open& o = open.back();
    const Value& v = *o.v;
    const bool list = v.kind == Value::Kind::List;
    if (o.next == (list ? v.list.size() : v.fields.size())) {
      leave(v);
      open.pop_back();
      continue;
    }
    const size_t i = o.next++;
    const Value& child = list ? v.list[i] : v.fields[i].second;
    visit(child, list ? nullptr : &v.fields[i].first, i);
    if (Container(child)) open.push_back({&child, 0});  // o is not used after it
  }
}

// WriteJSON's text without a call per level.
void WriteJSONLoop(std::string& out, const Value& root) {
  WalkLoop(
      root,
      [&](const Value& v, const std::string* key, size_t index) {
        if (index) out.push_back(',');
        if (key) {
          json::QuoteTo(out, *key);
          out.push_back(':');
        }
        if (v.kind == Value::Kind::List) {
          out.push_back('[');
        } else if (v.kind == Value::Kind::Object) {
          out.push_back('{');
        } else {
          WriteJSON(out, v);
        }
      },
      [&](const Value& v) { out.push_back(v.kind == Value::Kind::List ? ']' : '}'); });
}

}  // namespace

Result<Value> ParseJSON(std::string_view text, int max_depth, size_t offset, int depth) {
  return JSONReader(text, max_depth, offset, depth).Read();
}

uint64_t JSONBytesReadOnThisThread() { return json_bytes_read; }

namespace {

bool SameShape(const Value& a, const Value& b) {
  return a.kind == b.kind && a.boolean == b.boolean && a.text == b.text && a.list.size() == b.list.size() &&
         a.fields.size() == b.fields.size() && a.loc.line == b.loc.line && a.loc.column == b.loc.column;
}

// SameValue without a call per level: the pairs still to compare wait in a list.
bool SameValueLoop(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!SameShape(*x, *y)) return false;
    for (size_t i = 0; i < x->list.size(); ++i) pending.emplace_back(&x->list[i], &y->list[i]);
    for (size_t i = 0; i < x->fields.size(); ++i) {
      if (x->fields[i].first != y->fields[i].first) return false;
      pending.emplace_back(&x->fields[i].second, &y->fields[i].second);
    }
  }
  return true;
}

}  // namespace

bool SameValue(const Value& a, const Value& b) {
  if (!SameShape(a, b)) return false;
  if ((!a.list.empty() || !a.fields.empty()) && stack::Exhausted()) return SameValueLoop(a, b);
  for (size_t i = 0; i < a.list.size(); ++i)
    if (!SameValue(a.list[i], b.list[i])) return false;
  for (size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].first != b.fields[i].first || !SameValue(a.fields[i].second, b.fields[i].second)) return false;
  return true;
}


Result<Value> ParseJSONSkipping(std::string_view text, std::span<SkippedMember> members, int max_depth) {
  JSONReader reader(text, max_depth, members);
  auto v = reader.Read();
  if (v) return v;
  for (auto& m : members) m.text = {};
  // A string only delimited may hold the first fault: the error is the one a reading
  // that checks it gives.
  if (reader.delimited_a_string()) {
    auto again = JSONReader(text, max_depth, members, true).Read();
    for (auto& m : members) m.text = {};
    if (!again) return again;
  }
  return v;
}

Result<Value> ParseJSONSkipping(std::string_view text, std::string_view member, std::string_view& skipped,
                                int max_depth) {
  SkippedMember m{member};
  auto v = ParseJSONSkipping(text, std::span<SkippedMember>(&m, 1), max_depth);
  skipped = v ? m.text : std::string_view();
  return v;
}

void WriteJSON(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Number: out += v.text; return;
    case Value::Kind::Boolean: out += v.boolean ? "true" : "false"; return;
    case Value::Kind::String:
    case Value::Kind::Enum:
    case Value::Kind::Variable: json::QuoteTo(out, v.text); return;
    case Value::Kind::List:
      if (stack::Exhausted()) return WriteJSONLoop(out, v);
      out.push_back('[');
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i) out.push_back(',');
        WriteJSON(out, v.list[i]);
      }
      out.push_back(']');
      return;
    case Value::Kind::Object:
      if (stack::Exhausted()) return WriteJSONLoop(out, v);
      out.push_back('{');
      for (size_t i = 0; i < v.fields.size(); ++i) {
        if (i) out.push_back(',');
        json::QuoteTo(out, v.fields[i].first);
        out.push_back(':');
        WriteJSON(out, v.fields[i].second);
      }
      out.push_back('}');
      return;
  }
}

namespace {

// The heap bytes of `v` itself: its text and its containers' storage, not what they hold.
uint64_t OwnValueBytes(const Value& v, const std::string* key) {
  auto text = [](const std::string& t) -> uint64_t { return t.size() > 15 ? json::HeapBytes(t.size() + 1) : 0; };
  uint64_t bytes = text(v.text) + (key ? text(*key) : 0);
  if (!v.list.empty()) bytes += json::HeapBytes(v.list.size() * sizeof(Value));
  if (!v.fields.empty()) bytes += json::HeapBytes(v.fields.size() * sizeof(v.fields[0]));
  return bytes;
}

uint64_t ValueBytesLoop(const Value& root) {
  uint64_t bytes = 0;
  WalkLoop(root, [&](const Value& v, const std::string* key, size_t) { bytes += OwnValueBytes(v, key); },
           [](const Value&) {});
  return bytes;
}

}  // namespace

uint64_t ValueBytes(const Value& v) {
  auto text = [](const std::string& t) -> uint64_t { return t.size() > 15 ? json::HeapBytes(t.size() + 1) : 0; };
  if ((!v.list.empty() || !v.fields.empty()) && stack::Exhausted()) return ValueBytesLoop(v);
  uint64_t bytes = text(v.text);
  // A scalar element is counted in place: most of what a list or an object holds is
  // scalars, and a call for each cost more than counting it.
  auto element = [&](const Value& e) {
    return e.list.empty() && e.fields.empty() ? text(e.text) : ValueBytes(e);
  };
  if (!v.list.empty()) {
    bytes += json::HeapBytes(v.list.size() * sizeof(Value));
    for (const auto& e : v.list) bytes += element(e);
  }
  if (!v.fields.empty()) {
    bytes += json::HeapBytes(v.fields.size() * sizeof(v.fields[0]));
    for (const auto& [k, f] : v.fields) bytes += text(k) + element(f);
  }
  return bytes;
}

namespace {

// As json::ParsedBytes counts the DOM: containers grown one element at a time, members
// in map nodes, texts in strings of their own.
constexpr uint64_t kDOMNode = 4 * sizeof(void*) + sizeof(json::Value::object_t::value_type);

// The DOM bytes of `v` itself (as a member of an object when `key` is given), not of
// what it holds.
uint64_t OwnJSONBytes(const Value& v, const std::string* key) {
  auto text = [](const std::string& t) -> uint64_t { return t.size() > 15 ? json::HeapBytes(t.size() + 1) : 0; };
  uint64_t bytes = key ? json::HeapBytes(kDOMNode) + text(*key) : 0;
  switch (v.kind) {
    case Value::Kind::String:
    case Value::Kind::Enum:
    case Value::Kind::Variable: return bytes + json::HeapBytes(sizeof(std::string)) + text(v.text);
    case Value::Kind::List:
      return bytes + json::HeapBytes(sizeof(json::Value::array_t)) +
             json::HeapBytes(json::GrownCapacity(v.list.size()) * sizeof(json::Value)) * 3 / 2;
    case Value::Kind::Object: return bytes + json::HeapBytes(sizeof(json::Value::object_t));
    default: return bytes;
  }
}

uint64_t JSONBytesOfLoop(const Value& root) {
  uint64_t bytes = 0;
  WalkLoop(root, [&](const Value& v, const std::string* key, size_t) { bytes += OwnJSONBytes(v, key); },
           [](const Value&) {});
  return bytes;
}

}  // namespace

uint64_t JSONBytesOf(const Value& v) {
  constexpr uint64_t kNode = kDOMNode;
  auto text = [](const std::string& t) -> uint64_t { return t.size() > 15 ? json::HeapBytes(t.size() + 1) : 0; };
  if (Container(v) && stack::Exhausted()) return JSONBytesOfLoop(v);
  switch (v.kind) {
    case Value::Kind::String:
    case Value::Kind::Enum:
    case Value::Kind::Variable: return json::HeapBytes(sizeof(std::string)) + text(v.text);
    case Value::Kind::List: {
      uint64_t bytes = json::HeapBytes(sizeof(json::Value::array_t)) +
                       json::HeapBytes(json::GrownCapacity(v.list.size()) * sizeof(json::Value)) * 3 / 2;
      for (const auto& e : v.list) bytes += JSONBytesOf(e);
      return bytes;
    }
    case Value::Kind::Object: {
      uint64_t bytes = json::HeapBytes(sizeof(json::Value::object_t));
      for (const auto& [k, f] : v.fields) bytes += json::HeapBytes(kNode) + text(k) + JSONBytesOf(f);
      return bytes;
    }
    default: return 0;
  }
}

namespace {

// ToJSON's tree without a call per level. A container is finished before its parent
// takes its next value, so a parent's storage never moves while a child of it is filled.
json::Value ToJSONLoop(const Value& root) {
  struct Open {
    const Value* from;
    json::Value* to;
    size_t next;
  };
  auto shell = [](const Value& v) {
    if (v.kind == Value::Kind::List) {
      json::Value out = json::Value::array();
      out.get_ref<json::Value::array_t&>().reserve(v.list.size());
      return out;
    }
    return v.kind == Value::Kind::Object ? json::Value::object() : ToJSON(v);
  };
  json::Value out = shell(root);
  std::vector<Open> open;
  if (Container(root)) open.push_back({&root, &out, 0});
  while (!open.empty()) {
    Open& o = open.back();
    const bool list = o.from->kind == Value::Kind::List;
    if (o.next == (list ? o.from->list.size() : o.from->fields.size())) {
      open.pop_back();
      continue;
    }
    const size_t i = o.next++;
    const Value& child = list ? o.from->list[i] : o.from->fields[i].second;
    json::Value* slot;
    if (list) {
      o.to->push_back(shell(child));
      slot = &o.to->back();
    } else {
      slot = &((*o.to)[o.from->fields[i].first] = shell(child));
    }
    if (Container(child)) open.push_back({&child, slot, 0});  // o is not used after it
  }
  return out;
}

}  // namespace

json::Value ToJSON(const Value& v) {
  if (Container(v) && stack::Exhausted()) return ToJSONLoop(v);
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Number: {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), i);
      if (ec == std::errc() && p == v.text.data() + v.text.size()) return i;
      return std::strtod(v.text.c_str(), nullptr);
    }
    case Value::Kind::Boolean: return v.boolean;
    case Value::Kind::String:
    case Value::Kind::Enum:
    case Value::Kind::Variable: return v.text;
    case Value::Kind::List: {
      json::Value out = json::Value::array();
      for (const auto& e : v.list) out.push_back(ToJSON(e));
      return out;
    }
    case Value::Kind::Object: {
      json::Value out = json::Value::object();
      for (const auto& [k, f] : v.fields) out[k] = ToJSON(f);
      return out;
    }
  }
  return nullptr;
}

Result<VariableMap> CoerceVariables(const Schema& schema, const OperationDefinition& op, const Value& variables) {
  VariableMap out;
  if (!variables.IsNull() && variables.kind != Value::Kind::Object)
    return Fail("variables must be a JSON object");
  try {
    for (const auto& def : op.variables) {
      const Value* given = variables.Field(def.name);
      std::vector<PathStep> path;
      if (!given) {
        if (def.has_default) {
          out[std::string(def.name)] = LiteralToVariable(def.default_value);
        } else if (def.type->IsNonNull()) {
          return Fail(fmt::format("Variable \"${}\" of required type \"{}\" was not provided.", def.name,
                                  def.type->ToString()));
        }
        continue;
      }
      if (given->IsNull() && def.type->IsNonNull())
        return Fail(
            fmt::format("Variable \"${}\" of non-null type \"{}\" must not be null.", def.name, def.type->ToString()));
      // The coerced copy holds no more than the value read.
      NTA_TRY(json::TakeCharge(json::CurrentCharge(), ValueBytes(*given)));
      out[std::string(def.name)] = CoerceVar(schema, *def.type, *given, std::string(def.name), path);
    }
  } catch (CoercionFailure& f) {
    return Fail(std::move(f.message));
  }
  return out;
}

Value Substitute(const Value& literal, const VariableMap& variables) {
  switch (literal.kind) {
    case Value::Kind::Variable: {
      auto it = variables.find(literal.text);
      if (it == variables.end()) return Value::Null();
      json::TakeOrThrow(ValueBytes(it->second));
      return it->second;
    }
    case Value::Kind::Enum: {
      Value v = literal;
      v.kind = Value::Kind::String;
      return v;
    }
    case Value::Kind::List: {
      Value v;
      v.kind = Value::Kind::List;
      v.loc = literal.loc;
      if (!literal.list.empty()) json::TakeOrThrow(json::HeapBytes(literal.list.size() * sizeof(Value)));
      v.list.reserve(literal.list.size());
      for (const auto& e : literal.list) v.list.push_back(Substitute(e, variables));
      return v;
    }
    case Value::Kind::Object: {
      Value v;
      v.kind = Value::Kind::Object;
      v.loc = literal.loc;
      // The members grow one at a time: the last buffer and the one before it.
      if (!literal.fields.empty())
        json::TakeOrThrow(json::HeapBytes(json::GrownCapacity(literal.fields.size()) * sizeof(literal.fields[0])) * 3 / 2);
      for (const auto& [k, f] : literal.fields) {
        if (f.kind == Value::Kind::Variable && !variables.count(f.text)) continue;
        if (k.size() > 15) json::TakeOrThrow(json::HeapBytes(k.size() + 1));
        v.fields.emplace_back(k, Substitute(f, variables));
      }
      return v;
    }
    default:
      if (literal.text.size() > 15) json::TakeOrThrow(json::HeapBytes(literal.text.size() + 1));
      return literal;
  }
}

Value BuildArguments(const std::vector<InputValueDef>& defs, std::span<const Argument> given,
                     const VariableMap& variables) {
  Value out;
  out.kind = Value::Kind::Object;
  for (const auto& def : defs) {
    const Argument* arg = nullptr;
    for (const auto& a : given)
      if (a.name == def.name) {
        arg = &a;
        break;
      }
    if (arg) {
      if (arg->value.kind == Value::Kind::Variable && !variables.count(arg->value.text)) {
        if (def.default_value) out.fields.emplace_back(def.name, LiteralToVariable(*def.default_value));
        continue;
      }
      out.fields.emplace_back(def.name, Substitute(arg->value, variables));
    } else if (def.default_value) {
      out.fields.emplace_back(def.name, LiteralToVariable(*def.default_value));
    }
  }
  return out;
}

std::string_view ValueTypeName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::Number: return "number";
    case Value::Kind::String:
    case Value::Kind::Enum: return "string";
    case Value::Kind::Boolean: return "bool";
    case Value::Kind::List: return "list";
    case Value::Kind::Object: return "map";
    case Value::Kind::Variable: return "variable";
  }
  return "value";
}

Result<std::string> CoerceString(const Value& v) {
  switch (v.kind) {
    case Value::Kind::String:
    case Value::Kind::Enum: return v.text;
    case Value::Kind::Boolean: return std::string(v.boolean ? "true" : "false");
    case Value::Kind::Int: return v.text;
    case Value::Kind::Float: return fmt::format("{:.6f}", std::strtod(v.text.c_str(), nullptr));
    case Value::Kind::Null: return std::string("null");
    default: return Fail(fmt::format("{} is not a string", ValueTypeName(v)));
  }
}

Result<int64_t> CoerceInt(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int:
    case Value::Kind::String:
    case Value::Kind::Number: {
      int64_t out = 0;
      const char* b = v.text.data();
      const char* e = b + v.text.size();
      auto [p, ec] = std::from_chars(b, e, out);
      if (ec == std::errc::result_out_of_range) return Fail(fmt::format("parsing \"{}\": value out of range", v.text));
      if (ec != std::errc() || p != e || v.text.empty() || v.text[0] == '+')
        return Fail(fmt::format("parsing \"{}\": invalid syntax", v.text));
      return out;
    }
    default: return Fail(fmt::format("{} is not an int", ValueTypeName(v)));
  }
}

Result<bool> CoerceBool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Boolean: return v.boolean;
    case Value::Kind::String: return EqualFold(v.text, "true");
    case Value::Kind::Int: {
      auto i = CoerceInt(v);
      NTA_TRY(i);
      return *i != 0;
    }
    default: return Fail(fmt::format("{} is not a bool", ValueTypeName(v)));
  }
}

}  // namespace nta::graphql
