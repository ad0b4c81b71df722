#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/AppInstallation.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

class AppWorkspace;
class Trashing;
class UpdateEngine;

// The editions note of the detail pane: a newer edition of the product is installed beside this
// older one, which stays listed. It offers to open either edition and to move the older copy to
// the Trash after a confirmation. The removal checks the disk again when the user confirms:
// no update may be unfinished, a newer edition must still be installed, the older bundle must be
// unchanged and no link, and no process may run from it; then the bundle goes to the Trash (never
// deleted) and the application folders are scanned again. Main thread only.
class EditionActions {
public:
    struct Dependencies {
        AppWorkspace& workspace;
        Trashing& trash;
        // Whether any application's update operation is not in a terminal state.
        std::function<bool()> isAnyUpdateUnfinished;
        // The executables of the running processes (platform/RunningExecutables).
        std::function<std::vector<std::filesystem::path>()> runningExecutables;
        // The engine's rescan of every application folder, followed by a check (scanForApps(true)).
        std::function<void()> rescanApplications;

        // Over the engine: its operations, the running processes of this machine and its rescan.
        static Dependencies overEngine(UpdateEngine& engine, AppWorkspace& workspace, Trashing& trash);
    };

    // The note's content for the displayed row and its newer edition.
    struct Note {
        std::string title;  // "Newer edition already installed"
        std::string message;
        std::optional<std::string> maintenanceUnavailable;  // the line about the product's own check
        bool removeEnabled = false;
        bool operator==(const Note&) const = default;
    };

    static constexpr std::string_view removalTitle = "Move this older edition to Trash?";
    static constexpr std::string_view failureTitle = "Edition action couldn\u2019t continue";
    static constexpr std::string_view changedMessage = "This edition changed or was removed. Scan again before continuing.";
    static constexpr std::string_view refusalMessage =
        "Close the older app and scan again. Removal requires an unchanged older copy and a newer edition still "
        "installed.";

    explicit EditionActions(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

    // The pane's state for the flow.
    std::optional<AppInstallation> editionToRemove;
    bool showEditionRemoval = false;
    std::optional<std::string> editionActionError;

    Note editionsNote(const AppWithUpdate& displayed, const AppInstallation& newerEdition) const;
    // Opens the bundle when it still is what the library recorded; otherwise sets the error.
    void openEditionIfUnchanged(const AppInstallation& installation);
    // "Remove older copy…": asks for confirmation about the displayed edition.
    void requestRemoval(const AppInstallation& displayedEdition);
    // The confirmation's message.
    std::string removalMessage() const;
    // The confirmation's two buttons; both close it.
    void cancelRemoval();
    void removeOlderEdition();

private:
    void refuse();

    Dependencies dependencies_;
};

}  // namespace tandrel
