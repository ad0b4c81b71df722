/*
 * Derives two header values, one status badge and one version line, from an application row and
 * its presentation. Both functions are pure and localise their own text. The badge comes from a
 * chain of early returns, so the order of the tests is the priority when several conditions hold.
 */
#include "app/detail/DetailHeader.h"

#include "base/Text.h"
#include "settings/Localization.h"

namespace tandrel {

DetailStatusBadge detailStatusBadge(const AppWithUpdate& displayedApp, const AppUpgradeDetailPresentation& presentation) {
    // This badge comes without the top margin; the other results keep the default of true.
    if (displayedApp.updateInfo &&
        displayedApp.updateInfo->actionPayload.contains(std::string(UpdatePayloadKey::versionBranchUnavailable)))
        return {{localized("Branch check unavailable"), "exclamationmark.circle", DetailColor::secondary}, false};
    if (std::holds_alternative<UpdateCandidateFreshness::Stale>(presentation.candidateFreshness.value))
        return {{localized("Update needs refresh"), "exclamationmark.arrow.triangle.2.circlepath", DetailColor::red}};
    // A failed check counts only while the row has no update information; otherwise the later
    // tests decide.
    if (displayedApp.checkFailure && !displayedApp.updateInfo)
        return {{localized("Check Failed"), "exclamationmark.triangle.fill", DetailColor::red}};
    if (presentation.status == AppStatus::updateAvailable)
        return {{localized("Update Available"), "arrow.down.circle.fill", DetailColor::amber}};
    if (!displayedApp.newerInstalledEdition)
        return {{localized("Up to Date"), "checkmark.circle.fill", DetailColor::green}};
    return {{localized("Newer edition already installed"), "square.stack", DetailColor::secondary}};
}

DetailVersionLine detailVersionLine(const AppWithUpdate& displayedApp, const AppUpgradeDetailPresentation& presentation) {
    DetailVersionLine line;
    line.installedVersion = presentation.installedVersion;
    // Leaving here also when the latest version is absent means a stability pill never appears
    // without a version beside it.
    if (presentation.status != AppStatus::updateAvailable || !presentation.latestVersion) return line;
    line.latestVersion = presentation.latestVersion;
    if (displayedApp.updateInfo && displayedApp.updateInfo->stability != UpdateStability::stable)
        line.stabilityPill = toUpper(localized(displayName(displayedApp.updateInfo->stability)));
    return line;
}

}  // namespace tandrel
