/*
 * Works out the texts, marks and dot colour of one row from its application and the settings
 * stored beside it. Nothing is cached: the methods read the fields again at each call.
 * hasVisibleUpdate decides whether the version arrow appears and has a say in the dot, while a
 * recovery hold or a failed last update overrides the dot whatever the update state is. A value
 * newly drawn by the row also has to join the equality at the end, or a change in it alone would
 * leave the old drawing in place.
 */
#include "app/list/AllAppsMasterRowView.h"

#include <variant>

#include "base/Text.h"
#include "model/OtherSourceGroup.h"
#include "settings/Localization.h"

namespace tandrel {

bool AllAppsMasterRowView::hasVisibleUpdate() const {
    return app.baseIsUpdateAvailable && !app.candidateOutsideInstalledEdition();
}

std::optional<std::string> AllAppsMasterRowView::trimmedLatestVersion() const {
    if (!app.updateInfo) return std::nullopt;
    std::string trimmed = trimWhitespace(app.updateInfo->latestVersion);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<UpdateLicenseReview> AllAppsMasterRowView::licenseReview() const {
    if (!app.updateInfo) return std::nullopt;
    return UpdateLicenseReview::evaluate(app.installation, *app.updateInfo);
}

bool AllAppsMasterRowView::isStale() const {
    return std::holds_alternative<UpdateInfoOrigin::Stale>(app.updateInfoOrigin.value);
}

std::optional<std::string> AllAppsMasterRowView::arrowVersion() const {
    if (!hasVisibleUpdate()) return std::nullopt;
    return trimmedLatestVersion();
}

// The display name is localized first and upper-cased after, because the translation is looked up
// by the name as written.
std::optional<std::string> AllAppsMasterRowView::stabilityPill() const {
    if (!app.updateInfo || app.updateInfo->stability == UpdateStability::stable) return std::nullopt;
    return toUpper(localized(displayName(app.updateInfo->stability)));
}

std::string AllAppsMasterRowView::sourceLabel() const { return std::string(sourceSortLabel(app.installation)); }

std::optional<std::string> AllAppsMasterRowView::recoveryStatus() const {
    if (!recoveryHold) return std::nullopt;
    return localized("Needs recovery");
}

std::optional<std::string> AllAppsMasterRowView::architectureBadge() const {
    if (!showArchBadge || !app.installation.identity) return std::nullopt;
    const BinarySlices& slices = app.installation.identity->detectedBinaryArchitectures;
    // Both slices are tested first, since a universal executable would also pass either of the
    // single tests below.
    if (slices.arm64 && slices.x86_64) return "Universal";
    if (slices.arm64) return "ARM64";
    if (slices.x86_64) return "Intel";
    return std::nullopt;
}

// The order of the tests is the priority: a stale row is red even when it also has a visible
// update, and green is what remains when no test applies.
AllAppsMasterRowView::DotColor AllAppsMasterRowView::statusDotColor(const AppWithUpdate& app) {
    if (std::holds_alternative<UpdateInfoOrigin::Stale>(app.updateInfoOrigin.value)) return DotColor::red;
    if (app.status() == AppStatus::error) return DotColor::red;
    if (app.baseIsUpdateAvailable && !app.candidateOutsideInstalledEdition()) return DotColor::amber;
    return DotColor::green;
}

std::optional<AllAppsMasterRowView::DotColor> AllAppsMasterRowView::statusDot() const {
    // Tested before the setting, so a held or failed application shows its red dot even with the
    // up-to-date dots turned off.
    if (recoveryHold || lastUpdateFailed) return DotColor::red;
    if (!hasVisibleUpdate() && !showUpToDateDots) return std::nullopt;
    return statusDotColor(app);
}

// The lambdas return optionals so that a missing value differs from an empty one: two rows without
// an identity match, but one without an identity and one with no known slice do not. The latest
// version is compared untrimmed, so "2.0" and "2.0 " count as different, at the cost of one
// needless redraw.
bool AllAppsMasterRowView::operator==(const AllAppsMasterRowView& other) const {
    const AppInstallation& a = app.installation;
    const AppInstallation& b = other.app.installation;
    const auto architectures = [](const AppInstallation& installation) -> std::optional<BinarySlices> {
        if (!installation.identity) return std::nullopt;
        return installation.identity->detectedBinaryArchitectures;
    };
    const auto latest = [](const AppWithUpdate& row) -> std::optional<std::string> {
        if (!row.updateInfo) return std::nullopt;
        return row.updateInfo->latestVersion;
    };
    const auto stability = [](const AppWithUpdate& row) -> std::optional<UpdateStability> {
        if (!row.updateInfo) return std::nullopt;
        return row.updateInfo->stability;
    };
    return isGreyedOut == other.isGreyedOut && iconSize == other.iconSize && showArchBadge == other.showArchBadge &&
           showUpToDateDots == other.showUpToDateDots && textScale == other.textScale &&
           recoveryHold == other.recoveryHold && lastUpdateFailed == other.lastUpdateFailed && a.id == b.id &&
           a.name == b.name && a.currentVersion == b.currentVersion &&
           installationSourceType(a) == installationSourceType(b) && a.homebrewStatus == b.homebrewStatus &&
           a.installLocation == b.installLocation && hasVisibleUpdate() == other.hasVisibleUpdate() &&
           app.newerInstalledEdition == other.app.newerInstalledEdition && licenseReview() == other.licenseReview() &&
           app.updateInfoOrigin == other.app.updateInfoOrigin && latest(app) == latest(other.app) &&
           stability(app) == stability(other.app) && architectures(a) == architectures(b);
}

}  // namespace tandrel
