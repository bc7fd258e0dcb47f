// Files compiled into the executable: every file below a directory named "embedded"
// under src/, addressed by its path below src/ (e.g. "graphql/embedded/schema.graphqls").
#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace nta::embedded {

std::optional<std::string_view> Find(std::string_view path);

// Paths of all embedded files that start with prefix, in path order.
std::vector<std::string_view> List(std::string_view prefix);

}  // namespace nta::embedded
