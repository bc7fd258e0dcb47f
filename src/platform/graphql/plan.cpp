/*
 * Gives each default-constructed PlanStoreRef a new, empty PlanStore of its own.
 */
#include "platform/graphql/plan.h"

namespace nta::graphql {

PlanStoreRef::PlanStoreRef() : store(std::make_shared<PlanStore>()) {}

}  // namespace nta::graphql
