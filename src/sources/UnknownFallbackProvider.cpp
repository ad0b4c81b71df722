/*
 * Turns one detection by the service into this source's answer and hands the later planning to the
 * plan builder. A check passes canHandle, then detect, and a found update goes through answer,
 * which copies its fields and marks its payload. Failures and empty results skip answer. The
 * payload marks must be in place before makeCandidate sees the UpdateInfo, because the plan
 * builder chooses by them.
 */
#include "sources/UnknownFallbackProvider.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

namespace {

// Both names must already be lower case. The dot test stops lookalikes: "notgithub.com" ends with
// "github.com" but has 't' before it, while "api.github.com" has '.' at index 14 - 10 - 1 = 3. The
// size test keeps that index from wrapping below zero.
bool isHostOrSubdomain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

UnknownFallbackProvider::UnknownFallbackProvider(ProviderIdentity identity,
                                                 std::shared_ptr<UnknownFallbackChecking> source,
                                                 std::shared_ptr<UnknownTypedPlanBuilding> planBuilder)
    : UpdateProvider(std::move(identity)), source_(std::move(source)), planBuilder_(std::move(planBuilder)) {
    // Tests the members, since the parameters were moved from above.
    requireDependency(source_, "UnknownFallbackProvider", "detection service");
    requireDependency(planBuilder_, "UnknownFallbackProvider", "plan builder");
}

bool UnknownFallbackProvider::canHandle(const AppInstallation& app) {
    std::error_code error;
    // With the error_code overload a path that cannot be examined yields false instead of
    // throwing, so it counts as having no receipt.
    if (std::filesystem::exists(app.installLocation / kAppStoreReceiptPath, error)) return false;
    return UpdateSourceAdapterRegistry::sourceType(app.providerIdentifier, AppSourceType::unknown) ==
           AppSourceType::unknown;
}

std::expected<std::optional<UpdateInfo>, ProviderError> UnknownFallbackProvider::checkForUpdate(
    const AppInstallation& app, std::stop_token stop) {
    // Repeated here so that a caller who skipped canHandle gets an error and no detection is
    // started.
    if (!canHandle(app)) return std::unexpected(UpdateProviderError::unsupportedApp(app.bundleIdentifier));
    auto detected = source_->detect(app, std::move(stop));
    if (!detected) return std::unexpected(std::move(detected.error()));
    if (!*detected) return std::nullopt;
    return answer(**detected);
}

bool UnknownFallbackProvider::isGitHubAddress(const Url& url) {
    if (toLower(url.scheme()) != "https") return false;
    const auto host = url.host();
    if (!host || host->empty()) return false;
    // Host names ignore case, but isHostOrSubdomain compares exactly.
    const std::string lowered = toLower(*host);
    return isHostOrSubdomain(lowered, kGitHubWebHost) || isHostOrSubdomain(lowered, kGitHubContentHost);
}

UpdateInfo UnknownFallbackProvider::answer(const AppUpdateInfo& detected) const {
    std::map<std::string, std::string> payload = detected.actionPayload;
    payload[std::string(kDiscoveryKey)] = "true";
    // Kept in the payload because providerIdentifier is replaced by this provider's own below.
    payload[std::string(kDiscoveredProviderKey)] = detected.providerIdentifier.value_or("unknown");
    // An origin set by the service wins. An absent providerIdentifier never equals "github", so it
    // gets no origin here.
    if (!payload.contains(std::string(kDiscoveryOriginKey)) && detected.providerIdentifier == "github") {
        payload[std::string(kDiscoveryOriginKey)] = std::string(kBoundedGitHubResolverOrigin);
        // The first GitHub address wins: with release notes on another host and a homepage on
        // github.com, the homepage is recorded. If none qualifies, the metadata origin stays as
        // the service left it.
        for (const auto* url : {&detected.releaseNotesURL, &detected.homepageURL, &detected.downloadURL}) {
            if (*url && isGitHubAddress(**url)) {
                payload[std::string(kMetadataOriginKey)] = (*url)->absoluteString();
                break;
            }
        }
    }

    UpdateInfo info;
    info.id = detected.id;
    info.appId = detected.appInstallationId;
    info.providerIdentifier = identifier();
    info.latestVersion = detected.latestVersion;
    info.latestBuildNumber = detected.latestBuildNumber;
    info.releaseNotes = detected.releaseNotes;
    info.releaseNotesURL = detected.releaseNotesURL;
    info.releaseNotesResult = detected.releaseNotesResult;
    info.downloadURL = detected.downloadURL;
    info.homepageURL = detected.homepageURL;
    info.minimumOSVersion = detected.minimumOSVersion;
    info.publishedDate = detected.publishedDate;
    info.isPreRelease = detected.isPreRelease;
    info.actionPayload = std::move(payload);
    return info;
}

std::expected<UpdateCandidate, TypedPlanError> UnknownFallbackProvider::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt) {
    return planBuilder_->makeCandidate(info, installation, checkedAt, TypedPlanInputs{});
}

std::expected<SourceExecutionPlan, TypedPlanError> UnknownFallbackProvider::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, std::stop_token) {
    return planBuilder_->makeExecutionPlan(candidate, installation, TypedPlanInputs{});
}

}  // namespace tandrel
