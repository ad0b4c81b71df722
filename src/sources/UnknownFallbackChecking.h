#pragma once

#include <expected>
#include <optional>
#include <stop_token>

#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

// What the unknown-source fallback provider asks of the unknown-source detection service: one
// detection for an installation (a curated publisher feed, the application's own Sparkle feed, its
// electron-updater metadata, the App Store, GitHub, in that order, behind the service's own result
// cache). Discoveries from the first three places carry "unknownDiscoveryOrigin" and
// "unknownMetadataOrigin" in their payload; providerIdentifier names the kind of source that found
// the update ("github" for a GitHub discovery). The service serialises its own state; detect may
// be called from several threads at once.
class UnknownFallbackChecking {
public:
    virtual ~UnknownFallbackChecking() = default;

    // The update found, nothing when there is none; the service's failures reach the caller as they are.
    virtual std::expected<std::optional<AppUpdateInfo>, ProviderError> detect(const AppInstallation& installation,
                                                                               std::stop_token stop) = 0;
};

}  // namespace tandrel
