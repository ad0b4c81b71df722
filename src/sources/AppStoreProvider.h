#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sources/TypedPlanBuilding.h"
#include "base/HttpClient.h"
#include "base/JsonError.h"
#include "library/ITunesLookup.h"
#include "process/ProcessRunner.h"
#include "process/ShellExecutor.h"
#include "sources/MasOutdatedCache.h"
#include "sources/SourceAdapters.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

// The record the store client keeps for an installed bundle.
struct SoftwareMapProduct {
    std::optional<std::string> expectedBundleVersion;
    std::int64_t itemIdentifier = 0;  // 0 when the record has no number

    bool operator==(const SoftwareMapProduct&) const = default;
};

// The store client's software map: bundle identifier in, its record or nothing out. There is no
// such service on this platform; the composition root may supply a stand-in. Called from the
// checking threads, so implementations are thread-safe.
class SoftwareMapReading {
public:
    virtual ~SoftwareMapReading() = default;
    virtual std::optional<SoftwareMapProduct> productForBundleIdentifier(std::string_view bundleIdentifier) = 0;
};

// The App Store source's plan builder (completed with the plan builders of the other sources).
using AppStoreTypedPlanBuilding = TypedPlanBuilding;

// One result of the store's lookup service: the shared lookup record plus the download size, a
// text copied as it comes.
struct AppStoreLookupResult {
    ITunesLookup::Result record;
    std::optional<std::string> fileSizeBytes;

    bool operator==(const AppStoreLookupResult&) const = default;

    static std::expected<AppStoreLookupResult, JsonError> fromJson(const JsonReader& reader);
};

struct AppStoreLookupResponse {
    std::vector<AppStoreLookupResult> results;  // required

    static std::expected<AppStoreLookupResponse, JsonError> fromJson(const JsonReader& reader);
};

// What the provider needs besides its fixed identity and the configuration tables; the
// composition root fills it and captures it in the App Store provider factory.
struct AppStoreProviderServices {
    std::shared_ptr<MasOutdatedCache> outdatedCache;  // none: no `mas` outdated list
    HttpClient httpClient;
    // The Spotlight metadata tool; absent (this platform's default) means no App ID from metadata.
    std::optional<std::filesystem::path> mdlsPath;
    // The complete environment of the metadata tool.
    EnvironmentMap toolEnvironment = currentProcessEnvironment();
    std::shared_ptr<ProcessRunning> processRunner;  // none: no metadata tool run
    std::shared_ptr<SoftwareMapReading> softwareMap;         // none: no software-map record
    std::shared_ptr<AppStoreTypedPlanBuilding> planBuilder;  // none: no plans in this build
};

// The update source for applications installed from the App Store. A check gathers up to four
// independent statements (the App ID in the bundle's metadata, the `mas` outdated list, the store
// client's software map and the store's lookup service), none required, and always answers with an
// UpdateInfo whose payload carries the store address, the App ID when known, and
// "appStoreUpdateAvailable" "true" when an update is available.
//
// Every field is fixed at construction; checks may run at once from several threads.
class AppStoreProvider final : public UpdateProvider {
public:
    static constexpr std::string_view kLogCategory = "AppStoreProvider";
    static constexpr std::chrono::milliseconds kLookupTimeout{10'000};
    static constexpr std::size_t kMaximumLookupBytes = 4 * 1024 * 1024;
    static constexpr double kMetadataTimeoutSeconds = DefaultShellExecutor::kDefaultTimeoutSeconds;

    AppStoreProvider(const AppStoreProviderArguments& arguments, AppStoreProviderServices services);

    // False for a bundle Homebrew has adopted; otherwise whether Contents/_MASReceipt/receipt exists.
    bool canHandle(const AppInstallation& app) override;

    // Fails only for an installation it cannot handle (unsupportedApp), for configuration tables
    // that cannot supply the store's addresses (their error unchanged), when stopped (cancelled),
    // or when no store address can be formed (checkFailed). Never answers with nothing.
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                          std::stop_token stop) override;

    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(
        const UpdateInfo& info, const AppInstallation& installation, double checkedAt) override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         std::stop_token stop) override;

    // The App ID in the bundle's Spotlight metadata: a decimal number that is not negative; absent
    // when the tool is not configured, fails, or prints "(null)" or anything else.
    std::optional<std::int64_t> appStoreAdamID(const std::filesystem::path& bundle, std::stop_token stop) const;

    std::optional<SoftwareMapProduct> softwareProduct(std::string_view bundleIdentifier) const;

    // By bundle identifier; when that finds nothing and the metadata gave an App ID, by that ID.
    std::optional<AppStoreLookupResult> lookup(std::string_view bundleIdentifier, std::optional<std::int64_t> adamID,
                                               const AppStoreEndpoints& endpoints, std::stop_token stop) const;

    // One GET: the first result, or nothing (failures are logged as warnings).
    std::optional<AppStoreLookupResult> fetchLookup(const Url& url, std::stop_token stop) const;

    // ---- version rules ----

    // An iPhone or iPad application: "DTPlatformName" is "iphoneos" in any letter case, or
    // "LSRequiresIPhoneOS" is true.
    static bool isIOSAppBundle(const std::filesystem::path& bundle);

    // (expectedDisplay, expectedBuild): whether the store's expected bundle version is a display
    // version or a build number.
    static std::pair<std::optional<std::string>, std::optional<std::string>> splitExpectedBundleVersion(
        std::string_view installed, const std::optional<std::string>& build,
        const std::optional<std::string>& storeVersion, const std::optional<std::string>& expected);

    static bool isInstalledBuildOlder(const std::optional<std::string>& build,
                                      const std::optional<std::string>& expectedBuild);

    // The mas version without comparison, else the first newer of expectedDisplay and storeVersion,
    // else installed, else "0.0.0".
    static std::string selectLatestAppStoreVersion(std::string_view installed, const std::optional<std::string>& masLatest,
                                                   const std::optional<std::string>& expectedDisplay,
                                                   const std::optional<std::string>& storeVersion);

private:
    const std::shared_ptr<ConfigManager> configManager_;
    const AppStoreProviderServices services_;
};

}  // namespace tandrel
