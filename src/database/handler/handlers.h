// The handlers of the organization API's route table (routes.cpp).
#pragma once

#include "platform/http/router.h"

namespace nta::database::handler {

// Regions, region configuration and tracked paths (regions.cpp).
void getAllRegions(http::RequestContext& c);
void getRegions(http::RequestContext& c);
// The schema allows a region name once per organization, but a region id only once across all
// organizations.
void createRegion(http::RequestContext& c);
void getRegion(http::RequestContext& c);
void patchRegion(http::RequestContext& c);
// No foreign key ties proxies to regions, so the database neither blocks removing a region that
// has proxies nor removes them with it.
void deleteRegion(http::RequestContext& c);
void getUserRegionPermissions(http::RequestContext& c);
void setUserRegionPermissions(http::RequestContext& c);
void getRegionConfig(http::RequestContext& c);
void updateRegionConfig(http::RequestContext& c);
void handleTrackAttributes(http::RequestContext& c);
void handleUntrackAttributes(http::RequestContext& c);

// Proxies and their credentials (proxies.cpp).
void getProxies(http::RequestContext& c);
// A proxy name is unique within its region, so two regions may each have a proxy of the same name.
void createProxy(http::RequestContext& c);
void getProxy(http::RequestContext& c);
void patchProxy(http::RequestContext& c);
void deleteProxy(http::RequestContext& c);
void getProxyToken(http::RequestContext& c);
void revokeProxyToken(http::RequestContext& c);

// Members, roles, chat-service settings and stored credentials (members.cpp).
void getSlackConfig(http::RequestContext& c);
void getRoles(http::RequestContext& c);
void getOrganizations(http::RequestContext& c);
void getOrganizationUsers(http::RequestContext& c);
void updateOrganizationUsers(http::RequestContext& c);
void deleteOrganizationUsers(http::RequestContext& c);
// Differs from model::CreateCredential only in the case of its first letter; that one takes the
// pool and a credential already sealed.
void createCredential(http::RequestContext& c);
// model::GetCredentials returns at most 20 rows a call, together with the total.
void getAllCredentials(http::RequestContext& c);

// Organization lifecycle and invitations (organizations.cpp).
void createOrganization(http::RequestContext& c);
void getOrganization(http::RequestContext& c);
// Removing an organizations row also removes its credentials rows through ON DELETE CASCADE.
// Regions and proxies have no such reference and need statements of their own.
void deleteOrganization(http::RequestContext& c);
void inviteToOrganization(http::RequestContext& c);
void listOutstandingInvites(http::RequestContext& c);

// Billing and the chat-workspace connection (billing.cpp).
void syncOrgWithStripe(http::RequestContext& c);
void subscribeOrgViaStripe(http::RequestContext& c);
void getProductList(http::RequestContext& c);
void getOrgInvoices(http::RequestContext& c);
void getUpcomingOrgInvoice(http::RequestContext& c);
void getPaymentMethods(http::RequestContext& c);
void slackEnableOrganization(http::RequestContext& c);
void slackStatusOrganization(http::RequestContext& c);

}  // namespace nta::database::handler
