// The analytics schema: the seven embedded sources, loaded and validated once at start.
#pragma once

#include <memory>
#include <vector>

#include "platform/error/error.h"
#include "platform/graphql/schema.h"

namespace nta::graphql::schema {

// The sources in loading order, under the names the loader quotes in its errors.
std::vector<SchemaSource> Sources();

// Parses and validates the prelude and the sources.
Result<std::shared_ptr<const Schema>> Load();

// Loads the schema once for the process. On an error it writes the error (source, line,
// reason) to standard error and ends the process with status 1; main calls it before it
// reads the command line.
void LoadOrExit();

// The process's schema (loaded on first use when LoadOrExit has not run).
const std::shared_ptr<const Schema>& Get();

}  // namespace nta::graphql::schema
