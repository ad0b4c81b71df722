#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "sources/TypedPlanBuilding.h"
#include "sources/GitHubReleaseResolving.h"
#include "library/GitHubRepositoryHint.h"
#include "sources/SourceAdapters.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

// The GitHub source's plan builder (completed with the plan builders of the other sources); the
// provider hands its arguments over and returns the answer or error unchanged.
using GitHubTypedPlanBuilding = TypedPlanBuilding;

// What the GitHub provider uses besides its arguments.
struct GitHubProviderDependencies {
    // Builds the provider's own release service (called once, at construction). Required.
    GitHubReleaseServiceFactory makeReleaseService;
    // The repository an application's electron-updater configuration names, or none. Empty: none.
    std::function<std::optional<GitHubRepositoryHint>(const std::filesystem::path& bundle)> electronUpdaterRepository;
    // The GitHub typed plan builder (required).
    std::shared_ptr<GitHubTypedPlanBuilding> planBuilder;
};

// Applications whose releases are published on GitHub: a thin shell over one release service of
// its own, which does the version, branch, beta, caching and rate-limit work. The provider decides
// which applications it answers for and turns the service's answer into an UpdateInfo.
class GitHubProvider final : public UpdateProvider {
public:
    // The result-cache lifetime of the provider's release service.
    static constexpr double releaseCacheLifetimeSeconds = 1800;

    GitHubProvider(const GitHubProviderArguments& arguments, GitHubProviderDependencies dependencies);

    // Assigned to GitHub, a bundle identifier beginning with "io.github." or "com.github." (any
    // letter case), or an electron-updater configuration naming a GitHub repository, tried in that
    // order (only the last reads the disk).
    bool canHandle(const AppInstallation& app) override;
    // unsupportedApp for an application canHandle refuses, without asking the service; otherwise
    // the service's answer (or failure) unchanged, as an UpdateInfo.
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                          std::stop_token stop) override;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(
        const UpdateInfo& info, const AppInstallation& installation, double checkedAt) override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         std::stop_token stop) override;

    // The service's answer as an UpdateInfo: every field copied except stability; an answer without
    // a provider identifier is attributed to `fallbackProviderIdentifier`.
    static UpdateInfo updateInfo(const AppUpdateInfo& answer, const std::string& fallbackProviderIdentifier);

private:
    std::shared_ptr<GitHubReleaseResolving> source_;
    std::function<std::optional<GitHubRepositoryHint>(const std::filesystem::path&)> electronUpdaterRepository_;
    std::shared_ptr<GitHubTypedPlanBuilding> planBuilder_;
};

}  // namespace tandrel
