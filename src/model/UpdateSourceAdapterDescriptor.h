#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonError.h"
#include "model/AppSourceType.h"

namespace tandrel {

// The per-source policies: one fixed row per update source. Every enumeration here has raw values
// equal to its case names.

enum class UpdateSourceAdapterCapability { provider, fallback };
enum class UpdateSourceAdapterCheckRoute { provider };
enum class UpdateSourceAdapterExecutionRoute { provider };
enum class UpdateSourceAdapterActionPolicy { appStore, sparkle, homebrew, downloadableOrWebsite };
enum class UpdateSourceAvailabilityPolicy { versionAndBuild, appStoreHintOrVersionAndBuild, homebrewCaskRevisionAware };
enum class UpdateSourceCachePolicy { cacheUpdateInfo, skipAvoidedAppStoreBundle };
enum class UpdateSourceUnchangedVersionPolicy {
    neverSuppress,
    suppressAfterInstallerSuccess,
    suppressAfterSuccessfulBrewCommand,
};
enum class UpdateSourceAutoInstallPolicy { standardAutoInstall, cellarAppUsesFormulaAutoUpgradeToggle };

// How a download plan installs what it fetched.
enum class InstallStrategy { replaceApp, pkgInstall, mountDmgCopy, brewUpgrade, masUpgrade, openApp };

#define TANDREL_ENUM_CASE(Type, name) std::pair{Type::name, std::string_view(#name)}

template <>
struct JsonEnumCases<UpdateSourceAdapterCapability> {
    static constexpr std::string_view typeName = "UpdateSourceAdapterCapability";
    static constexpr std::array cases = {TANDREL_ENUM_CASE(UpdateSourceAdapterCapability, provider),
                                         TANDREL_ENUM_CASE(UpdateSourceAdapterCapability, fallback)};
};
template <>
struct JsonEnumCases<UpdateSourceAdapterCheckRoute> {
    static constexpr std::string_view typeName = "UpdateSourceAdapterCheckRoute";
    static constexpr std::array cases = {TANDREL_ENUM_CASE(UpdateSourceAdapterCheckRoute, provider)};
};
template <>
struct JsonEnumCases<UpdateSourceAdapterExecutionRoute> {
    static constexpr std::string_view typeName = "UpdateSourceAdapterExecutionRoute";
    static constexpr std::array cases = {TANDREL_ENUM_CASE(UpdateSourceAdapterExecutionRoute, provider)};
};
template <>
struct JsonEnumCases<UpdateSourceAdapterActionPolicy> {
    static constexpr std::string_view typeName = "UpdateSourceAdapterActionPolicy";
    static constexpr std::array cases = {
        TANDREL_ENUM_CASE(UpdateSourceAdapterActionPolicy, appStore),
        TANDREL_ENUM_CASE(UpdateSourceAdapterActionPolicy, sparkle),
        TANDREL_ENUM_CASE(UpdateSourceAdapterActionPolicy, homebrew),
        TANDREL_ENUM_CASE(UpdateSourceAdapterActionPolicy, downloadableOrWebsite),
    };
};
template <>
struct JsonEnumCases<UpdateSourceAvailabilityPolicy> {
    static constexpr std::string_view typeName = "UpdateSourceAvailabilityPolicy";
    static constexpr std::array cases = {
        TANDREL_ENUM_CASE(UpdateSourceAvailabilityPolicy, versionAndBuild),
        TANDREL_ENUM_CASE(UpdateSourceAvailabilityPolicy, appStoreHintOrVersionAndBuild),
        TANDREL_ENUM_CASE(UpdateSourceAvailabilityPolicy, homebrewCaskRevisionAware),
    };
};
template <>
struct JsonEnumCases<UpdateSourceCachePolicy> {
    static constexpr std::string_view typeName = "UpdateSourceCachePolicy";
    static constexpr std::array cases = {TANDREL_ENUM_CASE(UpdateSourceCachePolicy, cacheUpdateInfo),
                                         TANDREL_ENUM_CASE(UpdateSourceCachePolicy, skipAvoidedAppStoreBundle)};
};
template <>
struct JsonEnumCases<UpdateSourceUnchangedVersionPolicy> {
    static constexpr std::string_view typeName = "UpdateSourceUnchangedVersionPolicy";
    static constexpr std::array cases = {
        TANDREL_ENUM_CASE(UpdateSourceUnchangedVersionPolicy, neverSuppress),
        TANDREL_ENUM_CASE(UpdateSourceUnchangedVersionPolicy, suppressAfterInstallerSuccess),
        TANDREL_ENUM_CASE(UpdateSourceUnchangedVersionPolicy, suppressAfterSuccessfulBrewCommand),
    };
};
template <>
struct JsonEnumCases<UpdateSourceAutoInstallPolicy> {
    static constexpr std::string_view typeName = "UpdateSourceAutoInstallPolicy";
    static constexpr std::array cases = {
        TANDREL_ENUM_CASE(UpdateSourceAutoInstallPolicy, standardAutoInstall),
        TANDREL_ENUM_CASE(UpdateSourceAutoInstallPolicy, cellarAppUsesFormulaAutoUpgradeToggle),
    };
};
template <>
struct JsonEnumCases<InstallStrategy> {
    static constexpr std::string_view typeName = "InstallStrategy";
    static constexpr std::array cases = {
        TANDREL_ENUM_CASE(InstallStrategy, replaceApp),  TANDREL_ENUM_CASE(InstallStrategy, pkgInstall),
        TANDREL_ENUM_CASE(InstallStrategy, mountDmgCopy), TANDREL_ENUM_CASE(InstallStrategy, brewUpgrade),
        TANDREL_ENUM_CASE(InstallStrategy, masUpgrade),  TANDREL_ENUM_CASE(InstallStrategy, openApp),
    };
};

#undef TANDREL_ENUM_CASE

inline std::string_view rawValue(InstallStrategy strategy) { return enumRawValue(strategy); }
// Exact, case-sensitive match on the six raw values.
inline std::optional<InstallStrategy> installStrategyFromRaw(std::string_view raw) {
    return enumFromRawValue<InstallStrategy>(raw);
}

// The fixed policy row of one update source. Never stored or sent.
struct UpdateSourceAdapterDescriptor {
    AppSourceType sourceType = AppSourceType::unknown;
    std::optional<std::string> providerIdentifier;
    std::set<UpdateSourceAdapterCapability> capabilities;
    UpdateSourceAdapterCheckRoute checkRoute = UpdateSourceAdapterCheckRoute::provider;
    UpdateSourceAdapterExecutionRoute executionRoute = UpdateSourceAdapterExecutionRoute::provider;
    std::optional<InstallStrategy> installStrategyOverride;
    UpdateSourceUnchangedVersionPolicy unchangedVersionPolicy =
        UpdateSourceUnchangedVersionPolicy::suppressAfterInstallerSuccess;
    bool learnsCaskRevisionPattern = false;
    bool reconcilesHomebrewCaskState = false;
    bool skipsPostUpdateVerification = false;
    UpdateSourceAdapterActionPolicy actionPolicy = UpdateSourceAdapterActionPolicy::downloadableOrWebsite;
    UpdateSourceAvailabilityPolicy availabilityPolicy = UpdateSourceAvailabilityPolicy::versionAndBuild;
    UpdateSourceCachePolicy cachePolicy = UpdateSourceCachePolicy::cacheUpdateInfo;
    UpdateSourceAutoInstallPolicy autoInstallPolicy = UpdateSourceAutoInstallPolicy::standardAutoInstall;
    std::int64_t selectionPriority = 0;
    bool assignsProviderIdentifierToDetectedApps = false;

    bool operator==(const UpdateSourceAdapterDescriptor&) const = default;
};

// The policy table and its lookups. Every lookup takes the first matching row in table order; the
// table is built once, on first use, and never changes. Safe from any thread.
//
// The selection priorities here are not the providers' registration priorities (those belong to
// the providers themselves).
namespace UpdateSourceAdapterRegistry {

// The seven rows in table order: App Store, Sparkle, Homebrew, Google Update, custom, GitHub,
// unknown-source fallback. A reference to the shared table; nothing is copied.
const std::vector<UpdateSourceAdapterDescriptor>& adapterDescriptors();

// A copy of the rows, in table order.
std::vector<UpdateSourceAdapterDescriptor> descriptors();

// The row of a source type, or nullptr.
const UpdateSourceAdapterDescriptor* descriptor(AppSourceType type);

// No identifier gives unknown; otherwise the source type of the first row whose provider identifier
// equals it exactly; no such row gives the fallback (most callers pass custom).
AppSourceType sourceType(const std::optional<std::string>& providerIdentifier, AppSourceType fallback,
                         std::span<const UpdateSourceAdapterDescriptor> rows = adapterDescriptors());

// The row's provider identifier when the row stamps detected applications with it; else none.
std::optional<std::string> assignedProviderIdentifier(AppSourceType type);

// downloadableOrWebsite when no row matches.
UpdateSourceAdapterActionPolicy actionPolicy(AppSourceType type);
UpdateSourceAdapterActionPolicy actionPolicy(const std::optional<std::string>& providerIdentifier);

// false / suppressAfterInstallerSuccess / false for no type or no row.
bool reconcilesHomebrewCaskState(std::optional<AppSourceType> type);
UpdateSourceUnchangedVersionPolicy unchangedVersionPolicy(std::optional<AppSourceType> type);
bool learnsCaskRevisionPattern(std::optional<AppSourceType> type);

bool skipsPostUpdateVerification(AppSourceType type);
std::optional<InstallStrategy> installStrategyOverride(AppSourceType type);
UpdateSourceAutoInstallPolicy autoInstallPolicy(AppSourceType type);

}  // namespace UpdateSourceAdapterRegistry

}  // namespace tandrel
