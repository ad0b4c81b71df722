#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/HttpClient.h"
#include "base/Url.h"
#include "model/ArchitectureContext.h"
#include "model/SourceExecutionPlan.h"
#include "model/HomebrewVendorUpdatePolicy.h"
#include "model/UpdateArtifactCandidate.h"
#include "homebrew/HomebrewCache.h"
#include "homebrew/HomebrewCaskIndexLookup.h"
#include "sources/UpdateProvider.h"
#include "sources/TypedPlanBuilding.h"

namespace tandrel {

// The built-in package-verification profiles of casks whose publisher ships an installer package.
class VerifiedPackageProfileLookup {
public:
    struct Target {
        std::string targetBundleIdentifier;
    };
    struct ExpectedVersion {
        std::string version;
        std::optional<std::string> build;
    };
    virtual ~VerifiedPackageProfileLookup() = default;
    // The profile registered for the cask, if any.
    virtual std::optional<Target> targetApplicationPath(const std::string& token) = 0;
    // The application version (and build) the publisher's package for a catalogue version installs;
    // none when the catalogue version's format is not recognised.
    virtual std::optional<ExpectedVersion> expectedApplicationVersion(const std::string& token,
                                                                      const std::string& catalogVersion) = 0;
};

// The Homebrew typed plan builder: the provider works out installsPackage and hasAppStoreReceipt
// and passes them in the inputs.
using HomebrewTypedPlanBuilding = TypedPlanBuilding;

// The vendor maintenance check asked for an older edition installed beside a newer one. It never
// fails: a failed check is logged and answered as "maintenance unavailable" (the composition root
// binds VendorMaintenanceFeedCheck::checkTableauMaintenanceOrUnavailable).
using VendorMaintenanceCheck =
    std::function<UpdateInfo(const AppInstallation& installation, std::string_view token, std::stop_token stop)>;

// How a candidate version and build relate to the installed ones.
enum class HomebrewTransition { newer, notNewer, undecided };

// The update source for applications installed as, or matched to, Homebrew casks. Holds no
// mutable state: checks of different applications run side by side; the expensive refreshes are
// shared through the provider cache and the cask index.
class HomebrewProvider final : public UpdateProvider {
public:
    static constexpr std::int64_t kSizeProbeTimeoutMilliseconds = 5000;

    struct Dependencies {
        std::shared_ptr<HomebrewCache> cache;
        std::shared_ptr<HomebrewCaskIndexLookup> index;
        std::shared_ptr<VerifiedPackageProfileLookup> packageProfiles;  // none: no profiled casks
        std::shared_ptr<HomebrewTypedPlanBuilding> planBuilder;         // none: no plans in this build
        VendorMaintenanceCheck maintenance;  // empty: the edition rule is skipped
        HttpClient httpClient;
    };

    HomebrewProvider(ArchitectureContext architectureContext, Dependencies dependencies,
                     ProviderIdentity identity = ProviderIdentity::homebrew());

    bool canHandle(const AppInstallation& app) override;
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                          std::stop_token stop) override;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(
        const UpdateInfo& info, const AppInstallation& installation, double checkedAt) override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         std::stop_token stop) override;

    // The token guessed from an application name: every ".app" removed (case-sensitive), spaces
    // made "-", lower-cased.
    static std::string tokenFromName(std::string_view name);

    static HomebrewTransition classifyTransition(std::string_view installed,
                                                 const std::optional<std::string>& installedBuild,
                                                 std::string_view candidate,
                                                 const std::optional<std::string>& candidateBuild);

    // The byte count of a HEAD answer's Content-Length (1 or more), or none on any failure.
    std::optional<std::int64_t> contentLength(const Url& url, std::stop_token stop) const;

private:
    std::optional<std::string> catalogCandidate(const std::string& catalogVersion, const AppInstallation& app) const;
    std::expected<std::optional<VerifiedPackageProfileLookup::ExpectedVersion>, ProviderError> verifiedPackageVersion(
        const std::vector<std::string>& catalogVersions, const std::string& token, const AppInstallation& app) const;

    const ArchitectureContext architectureContext_;
    const Dependencies dependencies_;
};

}  // namespace tandrel
