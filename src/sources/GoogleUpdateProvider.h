#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/TypedPlanBuilding.h"
#include "base/HttpClient.h"
#include "base/Url.h"
#include "base/Xml.h"
#include "model/ArchitectureContext.h"
#include "sources/OmahaResponseParser.h"
#include "sources/SourceAdapters.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

// True only for a non-empty name under 256 characters that is neither "." nor "..", holds no "/"
// or "\", and has no white space at either end.
bool isSafeOmahaPackageName(std::string_view name);

// The download address of an Omaha package: the codebase (strict https, no query) with the package
// name appended as its last path component; the codebase itself when there is no name. None for a
// missing or unusable codebase or an unsafe name.
std::optional<Url> googlePackageURL(const std::optional<std::string>& codebase,
                                    const std::optional<std::string>& packageName);

// The Google Update source's plan builder (completed with the plan builders of the other sources);
// the provider hands its arguments over and returns the answer or error unchanged.
using GoogleUpdateTypedPlanBuilding = TypedPlanBuilding;

// What the Google Update provider uses besides its arguments.
struct GoogleUpdateProviderDependencies {
    HttpClient httpClient;
    // The Homebrew catalogue's home page for a cask token (the index lower-cases it), or none.
    // Empty: no catalogue, the vendor home page is used. Called from concurrent checks.
    std::function<std::optional<Url>(std::string_view token)> homepageForToken;
    // The Google Update typed plan builder (required).
    std::shared_ptr<GoogleUpdateTypedPlanBuilding> planBuilder;
};

// Applications that carry the vendor updater's metadata ("KSProductID", "KSUpdateURL" in their
// Info.plist): one Omaha 3.0 update-check POST to the application's own update address per check.
// All state is fixed at construction, so calls may run at once from several threads.
class GoogleUpdateProvider final : public UpdateProvider {
public:
    static constexpr std::string_view logCategory = "GoogleUpdateProvider";
    // Used when the Homebrew catalogue knows no home page for the product.
    static constexpr std::string_view vendorHomePage = "https://www.google.com/";
    static constexpr std::size_t maxResponseBytes = 8 * 1024 * 1024;

    GoogleUpdateProvider(GoogleUpdateProviderArguments arguments, GoogleUpdateProviderDependencies dependencies);

    bool canHandle(const AppInstallation& app) override;
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                          std::stop_token stop) override;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(
        const UpdateInfo& info, const AppInstallation& installation, double checkedAt) override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         std::stop_token stop) override;

    // The update-check request document. Product identifier and version come from another
    // application's Info.plist and are XML-escaped; the document ends with "</request>".
    static std::string requestBody(std::string_view productID, std::string_view installedVersion,
                                   const OSVersionInfo& osVersion, CPUArchitecture hostArch);

    // "omaha-endpoint-" and the lower-case hexadecimal SHA-256 of the update address's text.
    static std::string endpointIdentifier(const Url& updateURL);

private:
    ArchitectureContext architectureContext_;
    GoogleUpdateProviderDependencies dependencies_;
};

}  // namespace tandrel
