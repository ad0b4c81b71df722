/*
 * Holds one fixed policy row per update source and answers questions about a source by finding its
 * row. The table is built on the first call to adapterDescriptors and shared from then on; the
 * lookups go through it directly or through descriptor, except sourceType, which searches the rows
 * it is given. Source types and provider identifiers are unique in the table, so either one leads
 * to a single row. When no row matches, each lookup gives a fixed default, so callers need no
 * error path.
 */
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel::UpdateSourceAdapterRegistry {

namespace {

using Capability = UpdateSourceAdapterCapability;
using Unchanged = UpdateSourceUnchangedVersionPolicy;
using Action = UpdateSourceAdapterActionPolicy;
using Availability = UpdateSourceAvailabilityPolicy;
using Cache = UpdateSourceCachePolicy;
using AutoInstall = UpdateSourceAutoInstallPolicy;

// Arguments are positional, with three bools in a row whose order is learnsRevision,
// reconcilesCask, skipsVerification; a swap would compile silently. The provider text must not be
// null, as it is made into a std::string. checkRoute and executionRoute are not parameters and
// keep their defaults.
UpdateSourceAdapterDescriptor row(AppSourceType type, const char* provider, std::set<Capability> capabilities,
                                  std::optional<InstallStrategy> strategy, Unchanged unchanged, bool learnsRevision,
                                  bool reconcilesCask, bool skipsVerification, Action action,
                                  Availability availability, Cache cache, AutoInstall autoInstall,
                                  std::int64_t priority, bool assignsIdentifier) {
    UpdateSourceAdapterDescriptor d;
    d.sourceType = type;
    d.providerIdentifier = provider;
    d.capabilities = std::move(capabilities);
    d.installStrategyOverride = strategy;
    d.unchangedVersionPolicy = unchanged;
    d.learnsCaskRevisionPattern = learnsRevision;
    d.reconcilesHomebrewCaskState = reconcilesCask;
    d.skipsPostUpdateVerification = skipsVerification;
    d.actionPolicy = action;
    d.availabilityPolicy = availability;
    d.cachePolicy = cache;
    d.autoInstallPolicy = autoInstall;
    d.selectionPriority = priority;
    d.assignsProviderIdentifierToDetectedApps = assignsIdentifier;
    return d;
}

// A new row needs its own source type and provider identifier, because lookups stop at the first
// match and a duplicate would never be reached. Row order is not priority order: GitHub with 85
// comes after custom with 80, and Sparkle and Google Update share 90.
std::vector<UpdateSourceAdapterDescriptor> buildTable() {
    const std::set<Capability> provider{Capability::provider};
    const Unchanged afterInstaller = Unchanged::suppressAfterInstallerSuccess;
    return {
        row(AppSourceType::appStore, "appStore", provider, InstallStrategy::masUpgrade, Unchanged::neverSuppress,
            false, false, true, Action::appStore, Availability::appStoreHintOrVersionAndBuild,
            Cache::skipAvoidedAppStoreBundle, AutoInstall::standardAutoInstall, 100, true),
        row(AppSourceType::sparkle, "sparkle", provider, std::nullopt, afterInstaller, false, false, false,
            Action::sparkle, Availability::versionAndBuild, Cache::cacheUpdateInfo, AutoInstall::standardAutoInstall,
            90, true),
        row(AppSourceType::homebrew, "homebrew", provider, InstallStrategy::brewUpgrade,
            Unchanged::suppressAfterSuccessfulBrewCommand, true, true, false, Action::homebrew,
            Availability::homebrewCaskRevisionAware, Cache::cacheUpdateInfo,
            AutoInstall::cellarAppUsesFormulaAutoUpgradeToggle, 70, true),
        row(AppSourceType::googleUpdate, "googleUpdate", provider, std::nullopt, afterInstaller, false, false, false,
            Action::downloadableOrWebsite, Availability::versionAndBuild, Cache::cacheUpdateInfo,
            AutoInstall::standardAutoInstall, 90, true),
        row(AppSourceType::custom, "custom", provider, std::nullopt, afterInstaller, false, false, false,
            Action::downloadableOrWebsite, Availability::versionAndBuild, Cache::cacheUpdateInfo,
            AutoInstall::standardAutoInstall, 80, true),
        row(AppSourceType::github, "github", provider, std::nullopt, afterInstaller, false, false, false,
            Action::downloadableOrWebsite, Availability::versionAndBuild, Cache::cacheUpdateInfo,
            AutoInstall::standardAutoInstall, 85, true),
        row(AppSourceType::unknown, "unknownFallback", {Capability::provider, Capability::fallback}, std::nullopt,
            afterInstaller, false, false, false, Action::downloadableOrWebsite, Availability::versionAndBuild,
            Cache::cacheUpdateInfo, AutoInstall::standardAutoInstall, 0, false),
    };
}

}  // namespace

const std::vector<UpdateSourceAdapterDescriptor>& adapterDescriptors() {
    // A function-local static is initialised once even when threads race to the first call. The
    // table is const and lives until the program ends, so the pointers and references handed out
    // stay usable.
    static const std::vector<UpdateSourceAdapterDescriptor> table = buildTable();
    return table;
}

std::vector<UpdateSourceAdapterDescriptor> descriptors() { return adapterDescriptors(); }

// The pointer leads into the shared table, so callers must not free it and must test for nullptr.
const UpdateSourceAdapterDescriptor* descriptor(AppSourceType type) {
    for (const auto& row : adapterDescriptors())
        if (row.sourceType == type) return &row;
    return nullptr;
}

AppSourceType sourceType(const std::optional<std::string>& providerIdentifier, AppSourceType fallback,
                         std::span<const UpdateSourceAdapterDescriptor> rows) {
    // Comes before the search, so the fallback never applies to a missing identifier: with
    // fallback custom, no identifier gives unknown, "github" gives github, and "GitHub" gives
    // custom because case counts.
    if (!providerIdentifier) return AppSourceType::unknown;
    for (const auto& row : rows)
        if (row.providerIdentifier && *row.providerIdentifier == *providerIdentifier) return row.sourceType;
    return fallback;
}

std::optional<std::string> assignedProviderIdentifier(AppSourceType type) {
    const auto* row = descriptor(type);
    // The unknown row has the identifier "unknownFallback" but does not assign it, so an
    // application of unknown source gets none instead of being stamped with that text.
    if (row == nullptr || !row->assignsProviderIdentifierToDetectedApps) return std::nullopt;
    return row->providerIdentifier;
}

UpdateSourceAdapterActionPolicy actionPolicy(AppSourceType type) {
    const auto* row = descriptor(type);
    return row ? row->actionPolicy : UpdateSourceAdapterActionPolicy::downloadableOrWebsite;
}

UpdateSourceAdapterActionPolicy actionPolicy(const std::optional<std::string>& providerIdentifier) {
    // The guard matters because two empty optionals compare equal: without it, a missing
    // identifier would match a row that has none. Missing and unmatched identifiers both end at
    // the default below.
    if (providerIdentifier)
        for (const auto& row : adapterDescriptors())
            if (row.providerIdentifier == providerIdentifier) return row.actionPolicy;
    return UpdateSourceAdapterActionPolicy::downloadableOrWebsite;
}

bool reconcilesHomebrewCaskState(std::optional<AppSourceType> type) {
    // A missing type and a type without a row both become nullptr, so one test covers both; the
    // other lookups that take an optional type work the same way.
    const auto* row = type ? descriptor(*type) : nullptr;
    return row && row->reconcilesHomebrewCaskState;
}

UpdateSourceUnchangedVersionPolicy unchangedVersionPolicy(std::optional<AppSourceType> type) {
    const auto* row = type ? descriptor(*type) : nullptr;
    // The default equals the policy of the ordinary download sources, so a source without a row is
    // treated like custom or GitHub.
    return row ? row->unchangedVersionPolicy : UpdateSourceUnchangedVersionPolicy::suppressAfterInstallerSuccess;
}

bool learnsCaskRevisionPattern(std::optional<AppSourceType> type) {
    const auto* row = type ? descriptor(*type) : nullptr;
    return row && row->learnsCaskRevisionPattern;
}

bool skipsPostUpdateVerification(AppSourceType type) {
    const auto* row = descriptor(type);
    return row && row->skipsPostUpdateVerification;
}

std::optional<InstallStrategy> installStrategyOverride(AppSourceType type) {
    const auto* row = descriptor(type);
    // An empty result has two meanings that callers cannot tell apart: no row, or a row without an
    // override, such as Sparkle. Only App Store and Homebrew set one, masUpgrade and brewUpgrade.
    return row ? row->installStrategyOverride : std::nullopt;
}

UpdateSourceAutoInstallPolicy autoInstallPolicy(AppSourceType type) {
    const auto* row = descriptor(type);
    return row ? row->autoInstallPolicy : UpdateSourceAutoInstallPolicy::standardAutoInstall;
}

}  // namespace tandrel::UpdateSourceAdapterRegistry
