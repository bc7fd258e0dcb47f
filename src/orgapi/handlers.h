// The handlers of the organization API's route table (routes.cpp), each given the
// API's deps by the closure that mounts it.
#pragma once

#include <memory>

#include "orgapi/handler.h"
#include "platform/http/router.h"

namespace nta::orgapi {

// Regions, region configuration and tracked paths (regions.cpp).
void getAllRegions(http::RequestContext& c, const OrgApiDeps& d);
void getRegions(http::RequestContext& c, const OrgApiDeps& d);
void createRegion(http::RequestContext& c, const OrgApiDeps& d);
void getRegion(http::RequestContext& c, const OrgApiDeps& d);
void patchRegion(http::RequestContext& c, const OrgApiDeps& d);
void deleteRegion(http::RequestContext& c, const OrgApiDeps& d);
void getUserRegionPermissions(http::RequestContext& c, const OrgApiDeps& d);
void setUserRegionPermissions(http::RequestContext& c, const OrgApiDeps& d);
void getRegionConfig(http::RequestContext& c, const OrgApiDeps& d);
void updateRegionConfig(http::RequestContext& c, const OrgApiDeps& d);
void handleTrackAttributes(http::RequestContext& c, const OrgApiDeps& d);
void handleUntrackAttributes(http::RequestContext& c, const OrgApiDeps& d);
// The check of a row that the path's region is a region of the path's organization (the
// store's answer when it is not).
http::HandlerFunc RegionOwned(std::shared_ptr<const OrgApiDeps> d);

// Proxies and their credentials (proxies.cpp).
void getProxies(http::RequestContext& c, const OrgApiDeps& d);
void createProxy(http::RequestContext& c, const OrgApiDeps& d);
void getProxy(http::RequestContext& c, const OrgApiDeps& d);
void patchProxy(http::RequestContext& c, const OrgApiDeps& d);
void deleteProxy(http::RequestContext& c, const OrgApiDeps& d);
void getProxyToken(http::RequestContext& c, const OrgApiDeps& d);
void revokeProxyToken(http::RequestContext& c, const OrgApiDeps& d);
// The check of a row that the path's proxy is one of the path's organization and region.
http::HandlerFunc ProxyOwned(std::shared_ptr<const OrgApiDeps> d);

// Members, roles, chat-service settings and stored credentials (members.cpp).
void getSlackConfig(http::RequestContext& c, const OrgApiDeps& d);
void getRoles(http::RequestContext& c, const OrgApiDeps& d);
void getOrganizations(http::RequestContext& c, const OrgApiDeps& d);
void getOrganizationUsers(http::RequestContext& c, const OrgApiDeps& d);
void updateOrganizationUsers(http::RequestContext& c, const OrgApiDeps& d);
void deleteOrganizationUsers(http::RequestContext& c, const OrgApiDeps& d);
void createCredential(http::RequestContext& c, const OrgApiDeps& d);
void getAllCredentials(http::RequestContext& c, const OrgApiDeps& d);

// Organization lifecycle and invitations (organizations.cpp).
void createOrganization(http::RequestContext& c, const OrgApiDeps& d);
void getOrganization(http::RequestContext& c, const OrgApiDeps& d);
void deleteOrganization(http::RequestContext& c, const OrgApiDeps& d);
void inviteToOrganization(http::RequestContext& c, const OrgApiDeps& d);
void listOutstandingInvites(http::RequestContext& c, const OrgApiDeps& d);

// Billing and the chat-workspace connection (billing.cpp).
void syncOrgWithStripe(http::RequestContext& c, const OrgApiDeps& d);
void subscribeOrgViaStripe(http::RequestContext& c, const OrgApiDeps& d);
void getProductList(http::RequestContext& c, const OrgApiDeps& d);
void getOrgInvoices(http::RequestContext& c, const OrgApiDeps& d);
void getUpcomingOrgInvoice(http::RequestContext& c, const OrgApiDeps& d);
void getPaymentMethods(http::RequestContext& c, const OrgApiDeps& d);
void slackEnableOrganization(http::RequestContext& c, const OrgApiDeps& d);
void slackStatusOrganization(http::RequestContext& c, const OrgApiDeps& d);

}  // namespace nta::orgapi
