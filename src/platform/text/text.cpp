#include "platform/text/text.h"

#include <charconv>
#include <cmath>

namespace nta::text {

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, then laid out as Go's %v does.
  char buf[64];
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
    out += std::string(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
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

template <typename J>
void AppendJSONImpl(std::string& out, const J& value, bool plus) {
  switch (value.type()) {
    case J::value_t::null: out += "<nil>"; break;
    case J::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case J::value_t::string: out += value.template get_ref<const std::string&>(); break;
    case J::value_t::number_integer: out += std::to_string(value.template get<int64_t>()); break;
    case J::value_t::number_unsigned: out += std::to_string(value.template get<uint64_t>()); break;
    case J::value_t::number_float: out += FormatFloat(value.template get<double>()); break;
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ' ';
        first = false;
        AppendJSONImpl(out, e, plus);
      }
      out += ']';
      break;
    }
    case J::value_t::object: {
      std::map<std::string, const J*> sorted;
      for (auto it = value.begin(); it != value.end(); ++it) sorted.emplace(it.key(), &it.value());
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendJSONImpl(out, *v, plus);
      }
      out += ']';
      break;
    }
    default: out += "<binary>";
  }
}

}  // namespace

void AppendJSON(std::string& out, const nlohmann::json& value, bool plus) { AppendJSONImpl(out, value, plus); }
void AppendJSON(std::string& out, const nlohmann::ordered_json& value, bool plus) {
  AppendJSONImpl(out, value, plus);
}

}  // namespace nta::text
