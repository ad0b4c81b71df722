/*
 * Builds the note about a newer edition beside an older copy and carries the older copy's removal
 * through two steps. requestRemoval stores the edition and raises the confirmation flag;
 * cancelRemoval or removeOlderEdition then lowers the flag and clears the stored edition. A step
 * that cannot go on leaves its message in editionActionError. The displayed data may be stale by
 * the time of a click, so opening and removing both check again before they act.
 */
#include "app/whatsnew/EditionActions.h"

#include <algorithm>

#include "engine/ActiveUpdateOperation.h"
#include "engine/UpdateEngine.h"
#include "platform/RunningExecutables.h"

#include <utility>

#include "app/list/AppWorkspace.h"
#include "model/InstalledAppFingerprint.h"
#include "model/UpdatePayloadKey.h"
#include "platform/RunningExecutables.h"
#include "platform/Trash.h"

namespace tandrel {

EditionActions::Note EditionActions::editionsNote(const AppWithUpdate& displayed,
                                                  const AppInstallation& newerEdition) const {
    Note note;
    note.title = "Newer edition already installed";
    note.message = "Version " + newerEdition.currentVersion +
                   " is installed separately. This older copy is retained, and maintenance updates for its release "
                   "line are checked separately.";
    if (displayed.updateInfo) {
        // Only the exact value "true" counts; a missing key or another value leaves the line out
        // of the note.
        const auto flag = displayed.updateInfo->actionPayload.find(std::string(UpdatePayloadKey::tableauMaintenanceUnavailable));
        if (flag != displayed.updateInfo->actionPayload.end() && flag->second == "true") {
            note.maintenanceUnavailable = "Maintenance check unavailable. Open this edition to check with Tableau.";
        }
    }
    // A snapshot for the button. removeOlderEdition asks again, since an update may start while
    // the note is on screen.
    note.removeEnabled = !dependencies_.isAnyUpdateUnfinished();
    return note;
}

void EditionActions::openEditionIfUnchanged(const AppInstallation& installation) {
    // Read anew from the bundle: if 2.0 was recorded and 2.1 now sits at the same path, the
    // versions differ and nothing is opened.
    const auto fingerprint = InstalledAppFingerprint::capture(installation.installLocation);
    if (!fingerprint || fingerprint->bundleIdentifier != installation.bundleIdentifier ||
        fingerprint->version != installation.currentVersion) {
        editionActionError = std::string(changedMessage);
        return;
    }
    dependencies_.workspace.open(installation.installLocation);
}

void EditionActions::requestRemoval(const AppInstallation& displayedEdition) {
    editionToRemove = displayedEdition;
    showEditionRemoval = true;
}

std::string EditionActions::removalMessage() const {
    return "Only " + (editionToRemove ? editionToRemove->name : std::string("the older app")) +
           " will be moved to Trash. Your documents and settings will remain. Keep this edition if you need it for "
           "compatibility.";
}

void EditionActions::cancelRemoval() {
    editionToRemove.reset();
    showEditionRemoval = false;
}

void EditionActions::refuse() {
    editionActionError = std::string(refusalMessage);
    editionToRemove.reset();
}

void EditionActions::removeOlderEdition() {
    showEditionRemoval = false;
    if (!editionToRemove) return;
    // A copy, because refuse() and the last line reset the optional it comes from.
    const AppInstallation target = *editionToRemove;
    if (dependencies_.isAnyUpdateUnfinished()) return refuse();
    // The siblings are looked up now, so a newer edition removed since the note was drawn no
    // longer counts.
    if (!AppInstallation::isRemovableOlderEdition(target, siblingEditionInstallations(target))) return refuse();
    if (isBundleRunning(target.installLocation, dependencies_.runningExecutables())) return refuse();

    if (auto moved = dependencies_.trash.trashItem(target.installLocation); !moved) {
        editionActionError = moved.error().description();
    } else {
        dependencies_.rescanApplications();
    }
    editionToRemove.reset();
}

EditionActions::Dependencies EditionActions::Dependencies::overEngine(UpdateEngine& engine, AppWorkspace& workspace,
                                                                     Trashing& trash) {
    // The lambdas hold the engine by reference, so it must outlive the returned object, as must
    // the workspace and the trash. Null entries among the operations are skipped.
    return {workspace, trash,
            [&engine] {
                return std::ranges::any_of(engine.activeOperations(), [](const auto& operation) {
                    return operation && !isTerminal(operation->state());
                });
            },
            [] { return tandrel::runningExecutables(); }, [&engine] { engine.scanForApps(true); }};
}

}  // namespace tandrel
