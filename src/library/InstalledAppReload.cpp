/*
 * Brings application rows up to date with the bundles on disk. For each row, reloadInstalledApp()
 * calls rebuiltInstallation(), which asks bundleAsLastRead() whether a read is needed and then
 * compares what it read with the old values. An empty result means "keep the old installation",
 * whatever the cause. Either way the row is then made anew.
 */
#include "library/InstalledAppReload.h"

#include "library/AppBundleReader.h"
#include "library/CellarRule.h"
#include "model/InfoPlistVersions.h"

namespace tandrel {

namespace {

// The installation re-read from disk, or none when it is unchanged or cannot be read.
std::optional<AppInstallation> rebuiltInstallation(const AppInstallation& old, bool force,
                                                   const AppBundleAccess& access) {
    const auto& location = old.installLocation;
    // `force` skips only this shortcut. The comparison below still applies, so a forced reload of
    // an identical bundle rebuilds nothing.
    if (!force && bundleAsLastRead(location, old.lastModifiedDate, old.readMemo.memo, access)) return std::nullopt;
    // Taken before the contents are read: if the bundle is replaced meanwhile, the older date is
    // recorded and the next pass reads it again.
    const std::optional<double> date = access.modificationDate(location);

    const auto plist = access.readInfoPlist(location / "Contents/Info.plist");
    const PropertyList::Dictionary* info = plist ? plist->asDictionary() : nullptr;
    if (!info) return std::nullopt;

    const InfoPlistVersions versions = readInfoPlistVersions(*info);
    const std::string name = bundleDisplayName(location);
    const std::string currentVersion = fallbackVersionString(versions.version, versions.build);
    // When no date is available the old one stands in, so a missing date alone is not a change.
    const double modified = date.value_or(old.lastModifiedDate);

    // Moved stamps with equal values end here too. The row then keeps its old memo, so a later
    // pass reads the plist again.
    if (currentVersion == old.currentVersion && versions.build == old.buildNumber && name == old.name &&
        modified == old.lastModifiedDate)
        return std::nullopt;

    InstalledAppIdentity identity;
    identity.bundlePath = location;
    identity.bundleIdentifier = old.bundleIdentifier;
    identity.versionInfo = VersionInfo(versions.version, versions.build);
    identity.detectedBinaryArchitectures = access.executableArchitectures(location, *plist);
    const ProductFamily family = detectProductFamily(old.bundleIdentifier, name);
    identity.productFamily = family.family;
    identity.variant = family.variant;

    // Starting from a copy carries over every field not assigned below.
    AppInstallation rebuilt = old;
    rebuilt.name = name;
    rebuilt.currentVersion = currentVersion;
    rebuilt.buildNumber = versions.build;
    rebuilt.identity = std::move(identity);
    rebuilt.lastModifiedDate = modified;
    // The memo stood for the read before; from now on the date tells whether it moved again.
    rebuilt.readMemo.memo.reset();
    return rebuilt;
}

}  // namespace

bool bundleAsLastRead(const std::filesystem::path& location, double recordedDate,
                      const std::optional<BundleReadMemo>& memo, const AppBundleAccess& access) {
    // When a memo exists, it alone decides and `recordedDate` is ignored.
    if (memo) return memo->stampsUnchanged(location);
    const std::optional<double> date = access.modificationDate(location);
    // A date that cannot be read counts as changed, which leads to a read.
    return date && *date == recordedDate;
}

InstalledAppReloadResult reloadInstalledApp(const std::vector<AppWithUpdate>& rows, bool force,
                                            const AppBundleAccess& access) {
    InstalledAppReloadResult result;
    result.rows.reserve(rows.size());
    for (const auto& row : rows) {
        AppInstallation installation = row.installation;
        std::optional<AppUpdateInfo> updateInfo = row.updateInfo;
        if (auto rebuilt = rebuiltInstallation(row.installation, force, access)) {
            installation = std::move(*rebuilt);
            updateInfo.reset();  // it described the previous version
            result.changed = true;
        }
        // Decided after the reset above, so a rebuilt row gets the live origin. This and the
        // Cellar flag must be computed before the moves below empty their sources.
        UpdateInfoOrigin origin = updateInfo ? row.updateInfoOrigin : UpdateInfoOrigin::live();
        const bool cellar = isCellarApp(installation.installLocation);
        result.rows.push_back(AppWithUpdate::make(std::move(installation), std::move(updateInfo), std::move(origin),
                                                  cellar, {}));
    }
    return result;
}

}  // namespace tandrel
