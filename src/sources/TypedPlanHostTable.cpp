/*
 * Takes the host out of each endpoint text, lower-cased, and overwrites a field of a fresh
 * TypedPlanHosts only when there is a host to put there, so an absent or unreadable setting leaves
 * the default standing.
 */
#include "sources/TypedPlanHostTable.h"

#include <algorithm>

#include "base/Text.h"

namespace tandrel {

namespace {

// The host of an endpoint text; a "{...}" placeholder in its path does not stop the reading.
std::optional<std::string> hostOf(std::string text) {
    // Only the braces go, the placeholder's name stays: a path "/app/{id}" is parsed as "/app/id".
    std::erase_if(text, [](char c) { return c == '{' || c == '}'; });
    const auto url = Url::parse(text);
    if (!url) return std::nullopt;
    auto host = url->host();
    if (!host || host->empty()) return std::nullopt;
    return toLower(*host);
}

}  // namespace

TypedPlanHosts typedPlanHosts(const EndpointsConfig& endpoints) {
    TypedPlanHosts hosts;
    std::vector<std::string> storefronts;
    // The page host comes first, and a host shared by both addresses is listed once.
    for (const std::string* text : {&endpoints.appStore.appPageUrl, &endpoints.appStore.lookupApi})
        if (auto host = hostOf(*text); host && std::ranges::find(storefronts, *host) == storefronts.end())
            storefronts.push_back(*host);
    if (!storefronts.empty()) hosts.storefrontHosts = std::move(storefronts);
    if (auto host = hostOf(endpoints.homebrew.caskApi)) hosts.caskCatalogueHost = *host;
    // These settings are bare host names, so they are lower-cased without going through hostOf.
    if (const auto& plan = endpoints.planHosts) {
        for (auto [text, target] : {std::pair{&plan->gitHubWebHost, &hosts.gitHubWebHost},
                                    std::pair{&plan->curatedFeedHost, &hosts.curatedFeedHost},
                                    std::pair{&plan->maintenanceFeedHost, &hosts.maintenanceFeedHost}})
            if (*text && !(*text)->empty()) *target = toLower(**text);
    }
    return hosts;
}

}  // namespace tandrel
