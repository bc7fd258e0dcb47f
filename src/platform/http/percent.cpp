#include "platform/http/percent.h"

namespace nta::http {

bool PercentDecode(std::string_view in, PercentMode mode, std::string& out) {
  const bool query = mode == PercentMode::kQuery;
  // Most paths hold no escape: taken whole.
  if (!query && in.find('%') == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  out.clear();
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // Plain runs are copied whole; most parts have no escape at all.
    size_t special = i;
    while (special < in.size() && in[special] != '%' && !(query && in[special] == '+')) ++special;
    out.append(in.data() + i, special - i);
    i = special;
    if (i == in.size()) break;
    if (in[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    const int hi = i + 2 < in.size() ? text::HexDigit(in[i + 1]) : -1;
    const int lo = hi >= 0 ? text::HexDigit(in[i + 2]) : -1;
    if (lo < 0) {
      if (query) return false;
      out.push_back('%');
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return true;
}

}  // namespace nta::http
