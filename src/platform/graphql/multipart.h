// multipart/form-data bodies (RFC 7578) as the GraphQL multipart request convention sends
// them: an "operations" field with the JSON request, a "map" field naming which variables
// each file part fills, and the file parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace nta::graphql {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string_view body;  // into the parsed body
};

// The boundary of a "multipart/form-data; boundary=..." content type; nullopt for any
// other media type.
std::optional<std::string> FormBoundary(std::string_view content_type);

// Splits a body into its parts. Fails on a missing boundary line, a missing final
// delimiter, a part without a form-data name, or more than `max_parts` parts.
Result<std::vector<FormPart>> ParseMultipartForm(std::string_view boundary, std::string_view body,
                                                 size_t max_parts = 1000);

}  // namespace nta::graphql
