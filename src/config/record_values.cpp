// The value operations of each member kind of the configuration records: how a member
// is filled from YAML, JSON and the environment, written, compared and reset.
#include "config/record_values.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/record.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace nta::config {

namespace {

// --- text conversions shared by the environment, defaults and YAML ----------------------

// Go's strconv rules for base 0: "0x", "0o", "0b" prefixes, a leading "0" for octal,
// and "_" between digits only when a prefix is given.
Result<uint64_t> ParseUnsignedDigits(std::string_view s, uint64_t max) {
  // The caller gives the largest allowed value and strips any sign beforehand; a "+" or "-" met
  // here is a syntax error.
  if (s.empty()) return Fail("invalid syntax");
  int base = 10;
  bool prefixed = false;
  // At least two characters are required, so that a lone "0" stays decimal zero instead of an
  // octal prefix without digits.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (p == 'b') {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else {
      // Only the zero itself is removed: "010" is read as "10" in base 8 and gives 8, while "08"
      // fails because 8 is no octal digit.
      base = 8, s.remove_prefix(1), prefixed = true;
    }
  }
  // A bare prefix such as "0x" has nothing left and is rejected here.
  if (s.empty()) return Fail("invalid syntax");
  uint64_t value = 0;
  bool range_error = false;
  bool last_underscore = true;  // no leading "_" after the prefix
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      // Starting last_underscore as true makes one test cover both a leading and a doubled
      // underscore. Without a prefix every underscore fails, so "1_000" is invalid but "0x1_0" is
      // 16.
      if (!prefixed || last_underscore) return Fail("invalid syntax");
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return Fail("invalid syntax");
    }
    // Letters are mapped up to 35 above and cut off here by the base, so "0x1g" and the decimal
    // "1a" both fail.
    if (d >= base) return Fail("invalid syntax");
    last_underscore = false;
    any_digit = true;
    // Tests before multiplying, so the arithmetic cannot wrap. With max 65535 and value 6553, a
    // next digit 5 compares 6553 with 65530 / 10 = 6553 and passes; a 6 compares it with 65529 /
    // 10 = 6552 and is out of range.
    if (value > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      // Scanning goes on after an overflow so that a later bad character is still reported as a
      // syntax error, which takes precedence over the range.
      range_error = true;
    } else {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  // Rejects a trailing underscore, as in "0x1_".
  if (!any_digit || last_underscore) return Fail("invalid syntax");
  if (range_error) return Fail("value out of range");
  return value;
}

Result<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative range reaches one further than the positive: 9223372036854775808 is accepted
  // after "-" and out of range without it.
  const uint64_t limit = neg ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                             : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto u = ParseUnsignedDigits(s, limit);
  NTA_TRY(u);
  // The smallest value is returned as a constant because its magnitude does not fit int64_t and
  // could not be negated after the cast.
  if (neg) return *u == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*u);
  return static_cast<int64_t>(*u);
}

Result<uint16_t> ParsePort(std::string_view s) {
  // Signs are not accepted, so "+80" is invalid; "0x50" gives 80 and 65536 is out of range.
  auto u = ParseUnsignedDigits(s, 65535);
  NTA_TRY(u);
  return static_cast<uint16_t>(*u);
}

// The accepted spellings for environment values and defaults. They differ from the YAML ones: "1"
// and "t" work here only, "yes" and "on" there only.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail("invalid syntax");
}

Result<double> ParseDouble(std::string_view s) {
  if (s.empty()) return Fail("invalid syntax");
  // strtod needs a terminated string, which a view does not promise.
  std::string copy(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  // The whole text must be consumed, so "1.5s" fails although strtod would return 1.5.
  if (end != copy.c_str() + copy.size()) return Fail("invalid syntax");
  // ERANGE can also report a result too small to represent. That one is kept, so "1e-400" is
  // accepted as a value at or near zero, while "1e400" is refused.
  if (errno == ERANGE && std::isinf(v)) return Fail("value out of range");
  return v;
}

// YAML 1.1 booleans, as the configuration files have always been read.
Result<bool> ParseYAMLBool(std::string_view s) {
  for (auto t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"})
    if (s == t) return true;
  for (auto f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"})
    if (s == f) return false;
  return Fail("invalid syntax");
}

// --- YAML and JSON error texts -----------------------------------------------------------

std::string YAMLKind(const YAML::Node& node) {
  if (node.IsMap()) return "!!map";
  if (node.IsSequence()) return "!!seq";
  // yaml-cpp tags quoted scalars with "!", so a quoted "80" is named a string before its content
  // is examined.
  if (node.Tag() == "!") return "!!str";  // quoted
  const std::string& s = node.Scalar();
  // Integers are tried before floats, because ParseDouble accepts "12" as well and would name it a
  // float.
  if (ParseInt64(s)) return "!!int";
  if (ParseDouble(s)) return "!!float";
  if (ParseYAMLBool(s)) return "!!bool";
  return "!!str";
}

}  // namespace

namespace detail {

Error YAMLMismatch(const YAML::Node& node, const char* type_name) {
  // Maps and sequences are shown by kind alone, since they have no single text to quote.
  std::string shown = node.IsScalar() ? fmt::format("{} `{}`", YAMLKind(node), node.Scalar()) : YAMLKind(node);
  return Error(fmt::format("cannot unmarshal {} into {}", shown, type_name));
}

std::string JSONKind(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::boolean:
      return "bool";
    case json::Value::value_t::number_integer:
    // All three number representations share one name, so a fraction given for an integer member
    // reads "cannot unmarshal number into ... int64".
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return "number";
    case json::Value::value_t::array:
      return "array";
    case json::Value::value_t::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace detail

namespace {

using detail::JSONKind;
using detail::YAMLMismatch;

// --- value operations per kind ---------------------------------------------------------

template <typename T>
T& As(void* p) {
  // Nothing checks the type behind the pointer. It holds because Field picks the ops and the
  // member address from the same member type T; ops paired with another type would be undefined
  // behaviour.
  return *static_cast<T*>(p);
}
template <typename T>
const T& As(const void* p) {
  return *static_cast<const T*>(p);
}

// A mismatch without details; the engine writes the full message with the member's path.
std::unexpected<Error> Mismatch() { return Fail(""); }

std::string& TextOf(void* p) { return As<std::string>(p); }

ValueOps MakeStringOps() {
  // Value-initialising sets every flag to false and every pointer to null, so each maker names
  // only the traits that apply but has to assign every function.
  ValueOps o{};
  o.type_name = "string";
  o.optional = true;
  // An empty text counts as unset, so a merge cannot empty a text of this kind; OptionalText
  // exists for members that need it.
  o.is_set = [](const void* p) { return !As<std::string>(p).empty(); };
  o.clear = [](void* p) { TextOf(p).clear(); };
  o.assign = [](void* d, const void* s) { TextOf(d) = As<std::string>(s); };
  o.to_text = [](const void* p) { return As<std::string>(p); };
  o.from_text = [](void* p, std::string_view t) -> Status {
    TextOf(p) = std::string(t);
    return {};
  };
  o.from_yaml = [](void* p, const YAML::Node& n) -> Status {
    if (!n.IsScalar()) return Fail(YAMLMismatch(n, "string"));
    // Any scalar is taken by its written text: an unquoted 0123 stays "0123" and is not read as a
    // number.
    TextOf(p) = n.Scalar();
    return {};
  };
  o.from_json = [](void* p, const json::Value& v) -> Status {
    if (!v.is_string()) return Mismatch();
    TextOf(p) = v.get<std::string>();
    return {};
  };
  o.to_json = [](const void* p) { return json::Ordered(As<std::string>(p)); };
  o.write_json = [](std::string& out, const void* p) { json::QuoteTo(out, As<std::string>(p)); };
  o.json_empty = [](const void* p) { return As<std::string>(p).empty(); };
  o.maskable = true;
  return o;
}

ValueOps MakeOptionalTextOps() {
  ValueOps o{};
  o.type_name = "string";
  o.optional = true;
  // Presence alone decides, so an explicit "" overrides a value when merged.
  o.is_set = [](const void* p) { return As<OptionalText>(p).has_value(); };
  o.clear = [](void* p) { As<OptionalText>(p).reset(); };
  o.assign = [](void* d, const void* s) { As<OptionalText>(d) = As<OptionalText>(s); };
  o.to_text = [](const void* p) { return As<OptionalText>(p).value_or(""); };
  o.from_text = [](void* p, std::string_view t) -> Status {
    As<OptionalText>(p) = std::string(t);
    return {};
  };
  o.from_yaml = [](void* p, const YAML::Node& n) -> Status {
    if (!n.IsScalar()) return Fail(YAMLMismatch(n, "string"));
    As<OptionalText>(p) = n.Scalar();
    return {};
  };
  o.from_json = [](void* p, const json::Value& v) -> Status {
    if (!v.is_string()) return Mismatch();
    As<OptionalText>(p) = v.get<std::string>();
    return {};
  };
  // An unset text is written as "" rather than null, so the JSON form does not distinguish it from
  // an explicit empty one.
  o.to_json = [](const void* p) { return json::Ordered(As<OptionalText>(p).value_or("")); };
  o.write_json = [](std::string& out, const void* p) {
    const OptionalText& t = As<OptionalText>(p);
    json::QuoteTo(out, t ? std::string_view(*t) : std::string_view());
  };
  // Covers unset and explicitly empty alike; with omit_empty both are left out, even though is_set
  // differs.
  o.json_empty = [](const void* p) { return As<OptionalText>(p).value_or("").empty(); };
  o.json_null_resets = true;
  return o;
}

template <typename Id>
ValueOps MakeIdOps(const char* type_name) {
  // Shared by the identifier types, which need an empty state, a constructor from text and
  // String(). They behave like plain texts and skip any format check of their own here.
  ValueOps o{};
  o.type_name = type_name;
  o.optional = true;
  o.is_set = [](const void* p) { return !As<Id>(p).empty(); };
  o.clear = [](void* p) { As<Id>(p) = Id(); };
  o.assign = [](void* d, const void* s) { As<Id>(d) = As<Id>(s); };
  o.to_text = [](const void* p) { return As<Id>(p).String(); };
  o.from_text = [](void* p, std::string_view t) -> Status {
    As<Id>(p) = Id(std::string(t));
    return {};
  };
  o.from_yaml = [](void* p, const YAML::Node& n) -> Status {
    if (!n.IsScalar()) return Fail(YAMLMismatch(n, "string"));
    As<Id>(p) = Id(n.Scalar());
    return {};
  };
  o.from_json = [](void* p, const json::Value& v) -> Status {
    if (!v.is_string()) return Mismatch();
    As<Id>(p) = Id(v.get<std::string>());
    return {};
  };
  o.to_json = [](const void* p) { return json::Ordered(As<Id>(p).String()); };
  o.write_json = [](std::string& out, const void* p) { json::QuoteTo(out, As<Id>(p).String()); };
  o.json_empty = [](const void* p) { return As<Id>(p).String().empty(); };
  // Being maskable requires from_text to accept any mask text, which holds as far as the text is
  // simply handed to the constructor.
  o.maskable = true;
  return o;
}

ValueOps MakeFlagOps() {
  ValueOps o{};
  o.type_name = "bool";
  o.optional = true;
  // Marks the member for CleanBools, which turns an unset flag into its boolean default.
  o.flag = true;
  o.is_set = [](const void* p) { return As<Flag>(p).has_value(); };
  o.clear = [](void* p) { As<Flag>(p).reset(); };
  o.assign = [](void* d, const void* s) { As<Flag>(d) = As<Flag>(s); };
  o.to_text = [](const void* p) -> std::string {
    const Flag& f = As<Flag>(p);
    // Unset gives an empty text, which equals neither "true" nor "false", so it is never mistaken
    // for a default in a comparison.
    if (!f) return "";
    return *f ? "true" : "false";
  };
  o.from_text = [](void* p, std::string_view t) -> Status {
    auto b = ParseBool(t);
    if (!b) return Fail(fmt::format("strconv.ParseBool: parsing \"{}\": {}", t, b.error().Text()));
    As<Flag>(p) = *b;
    return {};
  };
  o.from_yaml = [](void* p, const YAML::Node& n) -> Status {
    if (!n.IsScalar()) return Fail(YAMLMismatch(n, "bool"));
    auto b = ParseYAMLBool(n.Scalar());
    // A quoted "true" is refused although its text would parse: quotes make it a string, and the
    // message then calls it !!str.
    if (!b || n.Tag() == "!") return Fail(YAMLMismatch(n, "bool"));
    As<Flag>(p) = *b;
    return {};
  };
  o.from_json = [](void* p, const json::Value& v) -> Status {
    if (!v.is_boolean()) return Mismatch();
    As<Flag>(p) = v.get<bool>();
    return {};
  };
  o.to_json = [](const void* p) {
    const Flag& f = As<Flag>(p);
    // Null keeps an unset flag apart from false; json_null_resets makes reading that null back
    // give an unset flag again.
    return f ? json::Ordered(*f) : json::Ordered(nullptr);
  };
  o.write_json = [](std::string& out, const void* p) {
    const Flag& f = As<Flag>(p);
    out += !f ? "null" : *f ? "true" : "false";
  };
  o.json_empty = [](const void* p) { return !As<Flag>(p).has_value(); };
  o.json_null_resets = true;
  return o;
}

ValueOps MakeInt64Ops() {
  ValueOps o{};
  o.type_name = "int64";
  // Zero doubles as unset, so Merge does not carry a 0 across. MergeGivenEnv handles a 0 that a
  // variable gave on purpose.
  o.is_set = [](const void* p) { return As<int64_t>(p) != 0; };
  o.clear = [](void* p) { As<int64_t>(p) = 0; };
  o.assign = [](void* d, const void* s) { As<int64_t>(d) = As<int64_t>(s); };
  // Always plain decimal, so a table default must be written that way too: a default of "0x10"
  // loads as 16 but would not equal the text "16" in Merge.
  o.to_text = [](const void* p) { return std::to_string(As<int64_t>(p)); };
  o.from_text = [](void* p, std::string_view t) -> Status {
    auto v = ParseInt64(t);
    if (!v) return Fail(fmt::format("strconv.ParseInt: parsing \"{}\": {}", t, v.error().Text()));
    As<int64_t>(p) = *v;
    return {};
  };
  o.from_yaml = [](void* p, const YAML::Node& n) -> Status {
    if (!n.IsScalar() || n.Tag() == "!") return Fail(YAMLMismatch(n, "int64"));
    auto v = ParseInt64(n.Scalar());
    if (!v) return Fail(YAMLMismatch(n, "int64"));
    As<int64_t>(p) = *v;
    return {};
  };
  o.from_json = [](void* p, const json::Value& v) -> Status {
    // Unsigned is tested first because the library's is_number_integer is true for unsigned values
    // as well, and converting one above the int64_t maximum would change its value.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Mismatch();
      As<int64_t>(p) = static_cast<int64_t>(v.get<uint64_t>());
      return {};
    }
    // What is left is signed. A number written with a fraction or exponent, even 5.0, is a float
    // to the library and is refused.
    if (!v.is_number_integer()) return Mismatch();
    As<int64_t>(p) = v.get<int64_t>();
    return {};
  };
  o.to_json = [](const void* p) { return json::Ordered(As<int64_t>(p)); };
  o.write_json = [](std::string& out, const void* p) { json::PutInt(out, As<int64_t>(p)); };
  // A number is never empty in this sense: under omit_empty a 0 is dropped because is_set is
  // false, not because of this.
  o.json_empty = [](const void*) { return false; };
  return o;
}

ValueOps MakePortOps() {
  ValueOps o{};
  o.type_name = "uint16";
  o.is_set = [](const void* p) { return As<uint16_t>(p) != 0; };
  o.clear = [](void* p) { As<uint16_t>(p) = 0; };
  o.assign = [](void* d, const void* s) { As<uint16_t>(d) = As<uint16_t>(s); };
  o.to_text = [](const void* p) { return std::to_string(As<uint16_t>(p)); };
  o.from_text = [](void* p, std::string_view t) -> Status {
    auto v = ParsePort(t);
    if (!v) return Fail(fmt::format("strconv.ParseUint: parsing \"{}\": {}", t, v.error().Text()));
    As<uint16_t>(p) = *v;
    return {};
  };
  o.from_yaml = [](void* p, const YAML::Node& n) -> Status {
    if (!n.IsScalar() || n.Tag() == "!") return Fail(YAMLMismatch(n, "uint16"));
    auto v = ParsePort(n.Scalar());
    if (!v) return Fail(YAMLMismatch(n, "uint16"));
    As<uint16_t>(p) = *v;
    return {};
  };
  o.from_json = [](void* p, const json::Value& v) -> Status {
    if (!v.is_number_integer()) return Mismatch();
    // The comparison uses the value's own signedness. A huge unsigned number read as int64_t could
    // turn negative, and -1 read as unsigned would become huge; each branch sees the true value
    // before the cast narrows it.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > 65535 : (v.get<int64_t>() < 0 || v.get<int64_t>() > 65535))
      return Mismatch();
    As<uint16_t>(p) = static_cast<uint16_t>(v.get<int64_t>());
    return {};
  };
  o.to_json = [](const void* p) { return json::Ordered(As<uint16_t>(p)); };
  o.write_json = [](std::string& out, const void* p) { json::PutInt(out, As<uint16_t>(p)); };
  o.json_empty = [](const void*) { return false; };
  return o;
}

ValueOps MakeDoubleOps() {
  ValueOps o{};
  o.type_name = "float64";
  o.is_set = [](const void* p) { return As<double>(p) != 0; };
  o.clear = [](void* p) { As<double>(p) = 0; };
  o.assign = [](void* d, const void* s) { As<double>(d) = As<double>(s); };
  // Defaults are compared in the form FormatNumber produces, so a default has to be spelled the
  // same way for Merge to recognise it.
  o.to_text = [](const void* p) { return json::FormatNumber(As<double>(p)); };
  o.from_text = [](void* p, std::string_view t) -> Status {
    auto v = ParseDouble(t);
    if (!v) return Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": {}", t, v.error().Text()));
    As<double>(p) = *v;
    return {};
  };
  o.from_yaml = [](void* p, const YAML::Node& n) -> Status {
    if (!n.IsScalar() || n.Tag() == "!") return Fail(YAMLMismatch(n, "float64"));
    auto v = ParseDouble(n.Scalar());
    if (!v) {
      // Integer spellings that strtod does not fully consume get a second chance: "0o17" stops
      // after the "0" and is then read as 15. A text that fails both ways is a mismatch.
      auto i = ParseInt64(n.Scalar());
      if (!i) return Fail(YAMLMismatch(n, "float64"));
      v = static_cast<double>(*i);
    }
    As<double>(p) = *v;
    return {};
  };
  o.from_json = [](void* p, const json::Value& v) -> Status {
    if (!v.is_number()) return Mismatch();
    // Integers are welcome here and are converted, with rounding for magnitudes beyond what a
    // double holds exactly.
    As<double>(p) = v.get<double>();
    return {};
  };
  o.to_json = [](const void* p) { return json::Ordered(As<double>(p)); };
  o.write_json = [](std::string& out, const void* p) { out += json::FormatNumber(As<double>(p)); };
  o.json_empty = [](const void*) { return false; };
  return o;
}

ValueOps MakeBoolOps() {
  ValueOps o{};
  o.type_name = "bool";
  // False is the unset state, so merging can switch this kind on but not off. A member that must
  // tell "false" from "not given" needs Flag.
  o.is_set = [](const void* p) { return As<bool>(p); };
  o.clear = [](void* p) { As<bool>(p) = false; };
  o.assign = [](void* d, const void* s) { As<bool>(d) = As<bool>(s); };
  o.to_text = [](const void* p) -> std::string { return As<bool>(p) ? "true" : "false"; };
  o.from_text = [](void* p, std::string_view t) -> Status {
    auto b = ParseBool(t);
    if (!b) return Fail(fmt::format("strconv.ParseBool: parsing \"{}\": {}", t, b.error().Text()));
    As<bool>(p) = *b;
    return {};
  };
  o.from_yaml = [](void* p, const YAML::Node& n) -> Status {
    if (!n.IsScalar()) return Fail(YAMLMismatch(n, "bool"));
    auto b = ParseYAMLBool(n.Scalar());
    if (!b || n.Tag() == "!") return Fail(YAMLMismatch(n, "bool"));
    As<bool>(p) = *b;
    return {};
  };
  o.from_json = [](void* p, const json::Value& v) -> Status {
    if (!v.is_boolean()) return Mismatch();
    As<bool>(p) = v.get<bool>();
    return {};
  };
  o.to_json = [](const void* p) { return json::Ordered(As<bool>(p)); };
  o.write_json = [](std::string& out, const void* p) { out += As<bool>(p) ? "true" : "false"; };
  o.json_empty = [](const void*) { return false; };
  return o;
}

ValueOps MakeTextListOps() {
  ValueOps o{};
  o.type_name = "[]string";
  // A present but empty list is set and replaces a longer one in a merge; only an absent list
  // leaves the destination alone.
  o.is_set = [](const void* p) { return As<TextList>(p).has_value(); };
  o.clear = [](void* p) { As<TextList>(p).reset(); };
  o.assign = [](void* d, const void* s) { As<TextList>(d) = As<TextList>(s); };
  o.to_text = [](const void* p) -> std::string {
    const TextList& l = As<TextList>(p);
    if (!l) return "";
    std::string out;
    // Items are joined without escaping, so an item containing a comma reads the same as two
    // items. That suffices for comparing with a default text.
    for (size_t i = 0; i < l->size(); ++i) out += (i ? "," : "") + (*l)[i];
    return out;
  };
  o.from_text = [](void* p, std::string_view t) -> Status {
    std::vector<std::string> items;
    // A blank text means a present list with no items; without this test the split below would
    // yield one item holding the blanks.
    bool blank = t.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!blank) {
      size_t start = 0;
      while (true) {
        size_t comma = t.find(',', start);
        // Pieces are kept exactly as they stand, spaces included: "a, b" gives "a" and " b", and
        // "a,,b" has an empty item in the middle.
        items.emplace_back(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        // May equal the length of the text after a trailing comma; the next round then finds an
        // empty remainder and adds it, so "a," yields two items.
        start = comma + 1;
      }
    }
    As<TextList>(p) = std::move(items);
    return {};
  };
  o.from_yaml = [](void* p, const YAML::Node& n) -> Status {
    if (!n.IsSequence()) return Fail(YAMLMismatch(n, "[]string"));
    std::vector<std::string> items;
    for (const auto& item : n) {
      if (item.IsNull()) {
        // A null item becomes an empty text, so the items after it keep their positions.
        items.emplace_back();
        continue;
      }
      if (!item.IsScalar()) return Fail(YAMLMismatch(item, "string"));
      items.push_back(item.Scalar());
    }
    // Stored only once every item has converted, so a bad item leaves the member's former list
    // intact.
    As<TextList>(p) = std::move(items);
    return {};
  };
  o.from_json = [](void* p, const json::Value& v) -> Status {
    if (!v.is_array()) return Mismatch();
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (item.is_null()) {
        items.emplace_back();
        continue;
      }
      // A single item of another kind rejects the whole list, and the message names the list
      // rather than the item.
      if (!item.is_string()) return Mismatch();
      items.push_back(item.get<std::string>());
    }
    As<TextList>(p) = std::move(items);
    return {};
  };
  o.to_json = [](const void* p) {
    const TextList& l = As<TextList>(p);
    if (!l) return json::Ordered(nullptr);
    json::Ordered arr = json::Ordered::array();
    for (const auto& s : *l) arr.push_back(s);
    return arr;
  };
  o.write_json = [](std::string& out, const void* p) {
    const TextList& l = As<TextList>(p);
    if (!l) {
      out += "null";
      return;
    }
    out += '[';
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out += ',';
      json::QuoteTo(out, (*l)[i]);
    }
    out += ']';
  };
  o.json_empty = [](const void* p) {
    const TextList& l = As<TextList>(p);
    // Absent and empty lists are both left out under omit_empty; without it they differ as null
    // and [].
    return !l || l->empty();
  };
  o.json_null_resets = true;
  return o;
}

ValueOps MakeTimeOps() {
  ValueOps o{};
  o.type_name = "time.Time";
  o.optional = true;
  o.is_set = [](const void* p) { return As<OptionalTime>(p).has_value(); };
  o.clear = [](void* p) { As<OptionalTime>(p).reset(); };
  o.assign = [](void* d, const void* s) { As<OptionalTime>(d) = As<OptionalTime>(s); };
  o.to_text = [](const void* p) -> std::string {
    const OptionalTime& t = As<OptionalTime>(p);
    // Comparison with a default goes by this formatted text, not by the instant, so a default must
    // be written in the same form.
    return t ? t->FormatTrimmed() : "";
  };
  o.from_text = [](void* p, std::string_view t) -> Status {
    auto v = time::Time::Parse(t);
    NTA_TRY(v);
    As<OptionalTime>(p) = *v;
    return {};
  };
  o.from_yaml = [](void* p, const YAML::Node& n) -> Status {
    if (!n.IsScalar()) return Fail(YAMLMismatch(n, "time.Time"));
    auto v = time::Time::Parse(n.Scalar());
    // The parser's own cause is replaced by the uniform mismatch text, which quotes the scalar and
    // names the expected type.
    if (!v) return Fail(YAMLMismatch(n, "time.Time"));
    As<OptionalTime>(p) = *v;
    return {};
  };
  o.from_json = [](void* p, const json::Value& v) -> Status {
    if (!v.is_string()) return Mismatch();
    auto t = time::Time::Parse(v.get<std::string>());
    // Unlike a wrong JSON kind, a string that is no time passes its cause on, and FromJSONAt
    // appends it to the message.
    NTA_TRY(t);
    As<OptionalTime>(p) = *t;
    return {};
  };
  o.to_json = [](const void* p) {
    const OptionalTime& t = As<OptionalTime>(p);
    return t ? json::Ordered(t->FormatTrimmed()) : json::Ordered(nullptr);
  };
  o.write_json = [](std::string& out, const void* p) {
    const OptionalTime& t = As<OptionalTime>(p);
    if (t) {
      json::QuoteTo(out, t->FormatTrimmed());
    } else {
      out += "null";
    }
  };
  o.json_empty = [](const void* p) {
    const OptionalTime& t = As<OptionalTime>(p);
    return !t || t->FormatTrimmed().empty();
  };
  o.json_null_resets = true;
  return o;
}

}  // namespace

template <>
const ValueOps& OpsOf<std::string>() {
  // Built on the first call and kept until the program ends. Field stores the address in the
  // member tables, so the object must not move or be rebuilt; initialisation of a local static is
  // also thread-safe. The other specialisations below rely on the same.
  static const ValueOps ops = MakeStringOps();
  return ops;
}
template <>
const ValueOps& OpsOf<types::ID>() {
  // The type name is "string" because that is what a user writes in the file; errors do not expose
  // the identifier type.
  static const ValueOps ops = MakeIdOps<types::ID>("string");
  return ops;
}
template <>
const ValueOps& OpsOf<types::UUID>() {
  static const ValueOps ops = MakeIdOps<types::UUID>("string");
  return ops;
}
template <>
const ValueOps& OpsOf<Flag>() {
  // Flag is std::optional<bool>, a type distinct from bool, so the member's declared type alone
  // decides between three states and two.
  static const ValueOps ops = MakeFlagOps();
  return ops;
}
template <>
const ValueOps& OpsOf<int64_t>() {
  static const ValueOps ops = MakeInt64Ops();
  return ops;
}
template <>
const ValueOps& OpsOf<uint16_t>() {
  // Every uint16_t member gets the port rules, whatever it is used for, since selection goes by
  // C++ type and not by name.
  static const ValueOps ops = MakePortOps();
  return ops;
}
template <>
const ValueOps& OpsOf<double>() {
  static const ValueOps ops = MakeDoubleOps();
  return ops;
}
template <>
const ValueOps& OpsOf<bool>() {
  static const ValueOps ops = MakeBoolOps();
  return ops;
}
template <>
const ValueOps& OpsOf<TextList>() {
  // Serves lists of plain texts; lists of described records are routed to ListOps by Field
  // instead.
  static const ValueOps ops = MakeTextListOps();
  return ops;
}
template <>
const ValueOps& OpsOf<OptionalTime>() {
  static const ValueOps ops = MakeTimeOps();
  return ops;
}
template <>
const ValueOps& OpsOf<OptionalText>() {
  // Chosen over the std::string operations by the member's type, so changing a member between the
  // two also changes how an empty value merges and whether a mask is allowed.
  static const ValueOps ops = MakeOptionalTextOps();
  return ops;
}

}  // namespace nta::config
