#pragma once

#include <string>
#include <vector>

namespace tandrel {

// The hosts the plan builders compare addresses with. The configuration tables supply them (tests
// use their own); the defaults are the production hosts.
struct TypedPlanHosts {
    std::string gitHubWebHost = "github.com";
    std::string caskCatalogueHost = "formulae.brew.sh";
    std::string curatedFeedHost = "downloads.curated-publisher.example";
    std::string maintenanceFeedHost = "downloads.tableau.com";
    std::vector<std::string> storefrontHosts{"apps.apple.com", "itunes.apple.com"};

    bool operator==(const TypedPlanHosts&) const = default;
};

}  // namespace tandrel
