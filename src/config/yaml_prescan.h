// A check of a YAML text's shape, run before yaml-cpp sees it.
//
// yaml-cpp recurses on nesting and indentation and never returns from some misplaced
// flow indicators, so a configuration file is measured by a scanner of our own first
// and refused with a one-line reason instead of hanging or exhausting the stack.
#pragma once

#include <string_view>

#include "platform/error/error.h"

namespace nta::config {

// Fails when the text is too large, is not UTF-8, holds a control character, nests flow
// collections too deep, is indented too wide, or holds a flow indicator where yaml-cpp
// loops on it. The limits are config.h's kMaxConfig*.
Status CheckYAMLBounds(std::string_view text);

}  // namespace nta::config
