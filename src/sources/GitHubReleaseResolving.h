#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/ArchitectureContext.h"
#include "model/VersionBranchSelection.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

// What the GitHub provider asks of its release service: find the application's repository, read
// its releases, pick the release of the selected version branch and the download for this Mac.
// The service keeps its own result and probe caches and the API rate limit.
class GitHubReleaseResolving {
public:
    virtual ~GitHubReleaseResolving() = default;

    // The newer release for the installation, or none when there is no update. Failures (a pinned
    // branch that cannot be honoured, network, rate limit) come back as the service raised them.
    virtual std::expected<std::optional<AppUpdateInfo>, ProviderError> checkForUpdate(
        const AppInstallation& installation, std::stop_token stop) = 0;
};

// What one release service is built from. Each owner (the GitHub provider, the unknown-source
// fallback) gets an instance of its own.
struct GitHubReleaseServiceSettings {
    ArchitectureContext architectureContext;
    bool showBetaUpdates = false;
    VersionBranchSelections versionBranches;
    double resultCacheLifetimeSeconds = 1800;

    bool operator==(const GitHubReleaseServiceSettings&) const = default;
};

// Builds a new release service. Never fails.
using GitHubReleaseServiceFactory =
    std::function<std::shared_ptr<GitHubReleaseResolving>(const GitHubReleaseServiceSettings&)>;

}  // namespace tandrel
