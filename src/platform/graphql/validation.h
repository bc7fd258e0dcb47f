// Validation of executable documents against a schema, by the rules of the GraphQL
// specification, with the leniencies this service needs: an operation whose root type
// the schema lacks (a subscription here) passes, so that dispatch can refuse it; custom
// scalars accept any literal; Int literals are 64-bit.
#pragma once

#include <string>
#include <vector>

#include "platform/graphql/ast.h"
#include "platform/graphql/schema.h"

namespace nta {
class Context;
}

namespace nta::graphql {

struct ValidationError {
  std::string message;
  std::vector<Location> locations;
};

struct ValidationLimits {
  // Nesting of selection sets, fragments expanded. The standard introspection query
  // needs 13.
  int max_selection_depth = 100;
  // Steps of the rules whose work can grow faster than the document (the overlap rule's
  // selections walked and fields compared, each operation's walk over the fragments it
  // reaches and their variables), a guard against documents built to make validation
  // slow: past it the document is refused as too complex.
  int64_t max_steps = 1'000'000;
};

// `stop`, when given, is looked at as the rules walk: once it is done (the client went
// away) they end, with one error of kStoppedMessage's text.
std::vector<ValidationError> Validate(const Schema& schema, const Document& doc, const ValidationLimits& limits = {},
                                      const Context* stop = nullptr);

// The definition of a field selected on a type, meta fields (__typename everywhere,
// __schema and __type on the query root) included; nullptr when there is none.
const FieldDef* LookupField(const Schema& schema, const TypeDef& parent, std::string_view name);

}  // namespace nta::graphql
