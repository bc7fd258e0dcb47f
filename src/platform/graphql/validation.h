// Validation of executable documents against a schema, by the rules of the GraphQL
// specification, with the leniencies this service needs: an operation whose root type
// the schema lacks (a subscription here) passes, so that dispatch can refuse it; custom
// scalars accept any literal; Int literals are 64-bit.
#pragma once

#include <string>
#include <vector>

#include "platform/graphql/ast.h"
#include "platform/graphql/schema.h"

namespace nta::graphql {

struct ValidationError {
  std::string message;
  std::vector<Location> locations;
};

struct ValidationLimits {
  // Nesting of selection sets, fragments expanded. The standard introspection query
  // needs 13.
  int max_selection_depth = 100;
  // Field comparisons of the overlap rule, a guard against documents built to make it
  // slow.
  int64_t max_overlap_comparisons = 1'000'000;
};

std::vector<ValidationError> Validate(const Schema& schema, const Document& doc, const ValidationLimits& limits = {});

// The definition of a field selected on a type, meta fields (__typename everywhere,
// __schema and __type on the query root) included; nullptr when there is none.
const FieldDef* LookupField(const Schema& schema, const TypeDef& parent, std::string_view name);

}  // namespace nta::graphql
