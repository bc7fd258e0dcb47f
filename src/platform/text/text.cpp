/*
 * Writes floats, JSON values and quoted strings as message text. A JSON walk appends scalars
 * directly, passing floats to FormatFloat, and keeps the containers it has entered on a list of
 * its own. Quote walks its input byte by byte and asks DecodeUTF8 whether the bytes from 0x80 on
 * form a character to keep or must be escaped. The functions share no state beyond the output
 * string they append to.
 */
#include "platform/text/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace nta::text {

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Negative zero also compares equal to 0, so only the sign bit tells the two apart.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, then laid out as Go's %v does.
  char buf[64];
  // No precision is given, which is what makes to_chars pick the shortest digits that read back as
  // the same value. 1234567 gives "1.234567e+06", hence digits "1234567" and exp 6.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  // exp is the power of ten of the first digit: 0.0001 has -4 and stays plain, 0.00001 has -5 and
  // becomes "1e-05"; 123456 has 5 and stays plain, 1e6 has 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // The point itself accounts for one place: 0.0001 has exp -4, so three zeros precede its
    // digit.
    out += std::string(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // Digits before the point. 100 has the single digit "1" and int_len 3, so two zeros are added;
  // 1.5 has "15" and int_len 1, so the point goes after the first digit.
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out += std::string(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

namespace {

// A scalar as %v writes it; false for arrays and objects.
template <typename J>
bool AppendScalar(std::string& out, const J& value) {
  switch (value.type()) {
    case J::value_t::null: out += "<nil>"; return true;
    case J::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return true;
    case J::value_t::string: out += value.template get_ref<const std::string&>(); return true;
    case J::value_t::number_integer: out += std::to_string(value.template get<int64_t>()); return true;
    case J::value_t::number_unsigned: out += std::to_string(value.template get<uint64_t>()); return true;
    case J::value_t::number_float: out += FormatFloat(value.template get<double>()); return true;
    // Nothing is appended for a container; false tells the caller to open it.
    case J::value_t::array:
    case J::value_t::object: return false;
    default: out += "<binary>"; return true;
  }
}

// Lists as [a b], objects as map[k:v ...] in key order. The containers open on the way
// down wait in a list, not the call stack: a value may nest as deep as its reader allowed.
template <typename J>
void AppendJSONImpl(std::string& out, const J& root, bool plus) {
  // One container being written, with the index of its next member. The pointers lead into the
  // root value, which must stay alive and unchanged during the walk.
  struct Open {
    std::vector<std::pair<const std::string*, const J*>> members;  // no key in a list
    size_t next = 0;
  };
  std::vector<Open> open;
  // Writes a scalar at once; for a container it writes only the opening bracket and leaves the
  // members to the loop below.
  auto start = [&](const J& value) {
    if (AppendScalar(out, value)) return;
    Open o;
    o.members.reserve(value.size());
    if (value.is_array()) {
      out += '[';
      for (const auto& e : value) o.members.emplace_back(nullptr, &e);
    } else {
      out += "map[";
      for (auto it = value.begin(); it != value.end(); ++it) o.members.emplace_back(&it.key(), &it.value());
      // ordered_json iterates in insertion order, so key order has to be made here.
      std::sort(o.members.begin(), o.members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    open.push_back(std::move(o));
  };
  start(root);
  while (!open.empty()) {
    Open& o = open.back();
    // An empty container arrives here on its first turn, which yields "[]" or "map[]".
    if (o.next == o.members.size()) {
      out += ']';
      open.pop_back();
      continue;
    }
    if (o.next) out += ' ';
    // The pair is copied and the index advanced before start(), whose push_back can move every
    // Open elsewhere.
    auto [key, value] = o.members[o.next++];
    if (key) {
      out += *key;
      out += ':';
    }
    start(*value);  // may grow `open`: o is not used after it
  }
}

}  // namespace

void AppendJSON(std::string& out, const nlohmann::json& value, bool plus) { AppendJSONImpl(out, value, plus); }
void AppendJSON(std::string& out, const nlohmann::ordered_json& value, bool plus) {
  AppendJSONImpl(out, value, plus);
}

namespace {

// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when invalid.
size_t DecodeUTF8(std::string_view text, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  size_t n = 0;
  uint32_t min = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only code points past
  // 0x10FFFF, so they are refused as lead bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // `min` catches the overlong forms the lead byte lets through: E0 80 AF decodes to 0x2F, below
  // 0x800. ED A0 80 decodes to 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Unsigned, because a plain char may be negative from 0x80 on and would break the comparisons
    // and the kHex index.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeUTF8(text, i, cp);
    // Only the one byte is consumed, so decoding resumes at the next: a cut F0 9F 98 comes out as
    // three separate \x escapes.
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    // C1 controls, the byte-order mark and line/paragraph separators stay visible.
    if (cp <= 0x9F || cp == 0xAD || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) {
      // Four digits are enough, as the largest code point escaped here is 0xFEFF.
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace nta::text
