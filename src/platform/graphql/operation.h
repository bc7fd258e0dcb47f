// The run of one operation over its kept plan: field collection, resolution and
// completion into the answer's data member.
#pragma once

#include <string>
#include <vector>

#include "platform/graphql/plan.h"

namespace nta::graphql {

// Ends the operation: too many completed fields, too long a field collection, too large
// an answer, or a request whose context ended (its client went away, its deadline passed).
struct LimitExceeded {
  bool collection = false;
  bool answer = false;
  bool cancelled = false;
  // The collection of a selection set went deeper than the stack it runs on allows.
  bool too_deep = false;
};
// Ends the operation: a field the executor does not know (schema and bindings disagree).
struct UnknownField {
  std::string name;
};

struct OperationOutcome {
  // Whether the collection of fields depended on variables.
  bool varies = false;
  std::vector<GraphQLError> errors;
};

// Writes the data member's value of `op` into `data`, keeping its collected fields in
// `plan`. Throws LimitExceeded, UnknownField, or what the run failed with unexpectedly.
OperationOutcome RunOperation(const Engine& engine, const Document& doc, const OperationDefinition& op, Plan& plan,
                              const Context& ctx, const Tenant& tenant, std::string& data);

}  // namespace nta::graphql
