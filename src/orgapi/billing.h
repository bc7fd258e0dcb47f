// The billing set-up that organization creation shares with the billing routes: the
// organization's billing workflow with its secrets, and its one billing customer.
#pragma once

#include <string>
#include <string_view>

#include "clients/postgres/postgres.h"
#include "configmanager/manager.h"
#include "database/model/organizations.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::clients::stripe {
class Manager;
}
namespace nta::clients::tessary {
class TessaryClient;
}

namespace nta::orgapi {

namespace model = database::model;

// Creates the workflow "nta-org-billing-<org>" (an existing one is passed over), creates
// or updates its four secrets and posts the billing document as its new revision.
Status createOrgBillingWorkflow(const Context& ctx, const clients::tessary::TessaryClient& client,
                                const types::ID& org, const configmanager::ConfigManager& manager);
// Creates the secret, or updates it when the service answers that it exists.
Status createOrUpdateSecret(const clients::tessary::TessaryClient& client, std::string_view workflow,
                            std::string_view name, std::string_view value);

// Makes the organization's billing customer unless its row already has one, and records
// it; the row stays locked from the read to the write so that no second customer is made
// by a request running at the same time. Returns the row as written.
Result<model::Organization> EnsureCustomer(const Context& ctx, const clients::postgres::PostgresClient& pool,
                                           const clients::stripe::Manager& stripe, const types::ID& org,
                                           const std::string& name, const std::string& email);

}  // namespace nta::orgapi
