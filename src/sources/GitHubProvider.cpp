/*
 * Answers update checks for applications published on GitHub by passing them to a release service
 * built in the constructor. checkForUpdate first asks canHandle, then the service, and reshapes
 * the answer with updateInfo. Such an UpdateInfo can go to makeCandidate and the resulting
 * candidate to makeExecutionPlan; both hand over to the plan builder with empty typed inputs.
 */
#include "sources/GitHubProvider.h"

#include <string_view>
#include <utility>

#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "model/AppSourceType.h"
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

GitHubProvider::GitHubProvider(const GitHubProviderArguments& arguments, GitHubProviderDependencies dependencies)
    : UpdateProvider(arguments.identity),
      source_(dependencies.makeReleaseService(GitHubReleaseServiceSettings{
          .architectureContext = arguments.architectureContext,
          .showBetaUpdates = arguments.showBetaUpdates,
          .versionBranches = arguments.versionBranches,
          .resultCacheLifetimeSeconds = releaseCacheLifetimeSeconds,
      })),
      electronUpdaterRepository_(std::move(dependencies.electronUpdaterRepository)),
      planBuilder_(std::move(dependencies.planBuilder)) {
    // These checks read the members, because the dependencies' own plan builder has been moved
    // from by now.
    requireDependency(source_, "GitHubProvider", "release service");
    requireDependency(planBuilder_, "GitHubProvider", "plan builder");
}

bool GitHubProvider::canHandle(const AppInstallation& app) {
    if (UpdateSourceAdapterRegistry::sourceType(app.providerIdentifier, AppSourceType::unknown) == AppSourceType::github)
        return true;
    // Lowered once so that the prefix tests ignore letter case. The closing dot in each prefix
    // matters: "IO.GitHub.Tool" matches, "io.githubtool" does not.
    const std::string lowered = toLower(app.bundleIdentifier);
    const std::string_view bundleIdentifier = lowered;
    if (bundleIdentifier.starts_with("io.github.") || bundleIdentifier.starts_with("com.github.")) return true;
    // An empty lookup function means no repository; it is tested first because calling an empty
    // std::function throws.
    return electronUpdaterRepository_ && electronUpdaterRepository_(app.installLocation).has_value();
}

std::expected<std::optional<UpdateInfo>, ProviderError> GitHubProvider::checkForUpdate(const AppInstallation& app,
                                                                                      std::stop_token stop) {
    if (!canHandle(app)) return std::unexpected(UpdateProviderError::unsupportedApp(app.bundleIdentifier));
    auto answer = source_->checkForUpdate(app, stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Success without a value means that there is no update to report, which callers must keep
    // apart from the failure above.
    if (!*answer) return std::nullopt;
    // The first star opens the expected, the second the optional inside it; both were checked
    // above.
    return updateInfo(**answer, identifier());
}

// Copies field by field, so a field added to both types stays at its default in the result until
// it is added here as well.
UpdateInfo GitHubProvider::updateInfo(const AppUpdateInfo& answer, const std::string& fallbackProviderIdentifier) {
    UpdateInfo info;
    info.id = answer.id;
    info.appId = answer.appInstallationId;
    info.providerIdentifier = answer.providerIdentifier.value_or(fallbackProviderIdentifier);
    info.latestVersion = answer.latestVersion;
    info.latestBuildNumber = answer.latestBuildNumber;
    info.releaseNotes = answer.releaseNotes;
    info.releaseNotesURL = answer.releaseNotesURL;
    info.releaseNotesResult = answer.releaseNotesResult;
    info.downloadURL = answer.downloadURL;
    info.homepageURL = answer.homepageURL;
    info.minimumOSVersion = answer.minimumOSVersion;
    info.publishedDate = answer.publishedDate;
    info.isPreRelease = answer.isPreRelease;
    info.actionPayload = answer.actionPayload;
    return info;
}

std::expected<UpdateCandidate, TypedPlanError> GitHubProvider::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt) {
    return planBuilder_->makeCandidate(info, installation, checkedAt, TypedPlanInputs{});
}

std::expected<SourceExecutionPlan, TypedPlanError> GitHubProvider::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, std::stop_token) {
    return planBuilder_->makeExecutionPlan(candidate, installation, TypedPlanInputs{});
}

}  // namespace tandrel
