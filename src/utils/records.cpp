#include "utils/records.h"

namespace nta::utils {

json::Value ToPlainJSON(const json::Ordered& j) {
  switch (j.type()) {
    case json::Ordered::value_t::object: {
      json::Value out = json::Value::object();
      for (const auto& [k, v] : j.items()) out[k] = ToPlainJSON(v);
      return out;
    }
    case json::Ordered::value_t::array: {
      json::Value out = json::Value::array();
      for (const auto& v : j) out.push_back(ToPlainJSON(v));
      return out;
    }
    case json::Ordered::value_t::string: return j.get<std::string>();
    case json::Ordered::value_t::boolean: return j.get<bool>();
    case json::Ordered::value_t::number_integer: return j.get<int64_t>();
    case json::Ordered::value_t::number_unsigned: return j.get<uint64_t>();
    case json::Ordered::value_t::number_float: return j.get<double>();
    case json::Ordered::value_t::binary: return json::Value::binary(j.get_binary());
    default: return nullptr;
  }
}

std::string CleanName(std::string_view name) {
  // One pass equals the four replacements in order: the "%" of an escape is never
  // doubled again.
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    switch (c) {
      case '%': out += "%%"; break;
      case ',': out += "%2C"; break;
      case '#': out += "%23"; break;
      case '.': out += "%2E"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace nta::utils
