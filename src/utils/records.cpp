#include "utils/records.h"

namespace nta::utils {

json::Value ToPlainJSON(const json::Ordered& j) { return json::FromOrdered(j); }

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
