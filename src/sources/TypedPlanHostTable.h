#pragma once

#include "model/TypedPlanHosts.h"
#include "sources/ConfigManager.h"

namespace tandrel {

// The hosts the plan builders compare addresses with, taken from the endpoint table: the App
// Store's page and lookup hosts are the storefront hosts, the cask API's host is the catalogue
// host; GitHub's web host and the two feed hosts come from its "planHosts" section. Hosts the
// table does not name keep their production defaults.
TypedPlanHosts typedPlanHosts(const EndpointsConfig& endpoints);

}  // namespace tandrel
