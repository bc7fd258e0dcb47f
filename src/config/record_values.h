// What the record walkers of record.cpp share with the value operations of
// record_values.cpp: the texts of YAML and JSON type mismatches.
#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace YAML {
class Node;
}

namespace nta::config::detail {

// The error of a YAML node that cannot become `type_name`, as the YAML decoder words it;
// the walker in record.cpp adds the place (file, line, key path).
Error YAMLMismatch(const YAML::Node& node, const char* type_name);
// The JSON type of a value as the decoder's errors name it ("string", "number", ...).
std::string JSONKind(const json::Value& v);

}  // namespace nta::config::detail
