// The root fields of the analytics schema bound to the resolver interfaces: one row per
// field (its arguments with their decoders, the resolver operation, the result handed to
// the engine). A field's function decodes its arguments in declaration order, stops at
// the first failure without calling the resolver, calls the operation with the request
// context, and hands the result to the engine, which writes it by the field's type
// (null propagation, "must not be null", aborts as "internal system error").
#pragma once

#include <memory>

#include "graphql/graph/resolver.h"
#include "platform/graphql/execution.h"

namespace nta::graphql::rootfields {

// Installs the 36 Query fields and the Mutation field into the bindings. The resolvers
// are shared with every request the engine serves.
void BindRootFields(Bindings& bindings, std::shared_ptr<graph::QueryResolver> query,
                    std::shared_ptr<graph::MutationResolver> mutation);

}  // namespace nta::graphql::rootfields
