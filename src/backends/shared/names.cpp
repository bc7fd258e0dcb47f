/*
 * Refuses texts unfit for a path component, quoting the text in the error; an empty one passes.
 */
#include "backends/shared/names.h"

#include <fmt/format.h>
#include "platform/text/text.h"

namespace nta::backends {

Status CheckNamePart(std::string_view what, std::string_view text, bool whole_component) {
  // Unsigned, so UTF-8 bytes from 0x80 up do not compare as negative and below 0x20.
  for (unsigned char c : text) {
    if (c == '/' || c < 0x20 || c == 0x7f) {
      return Fail(fmt::format("{} {} may not hold \"/\" or control characters", what, text::Quote(text)));
    }
  }
  if (whole_component && (text == "." || text == "..")) {
    return Fail(fmt::format("{} may not be {}", what, text::Quote(text)));
  }
  return {};
}

}  // namespace nta::backends
