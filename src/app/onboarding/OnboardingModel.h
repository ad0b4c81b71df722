#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/detail/AppDetailEngine.h"
#include "base/Uuid.h"
#include "model/AppWithUpdate.h"
#include "settings/AppState.h"
#include "settings/UpdateOperationState.h"

namespace tandrel {

class PreferencesStore;

// What the first scan found, as the onboarding page counts it.
struct OnboardingLibrarySummary {
    std::vector<AppWithUpdate> apps;     // the rows that count, in the engine's order
    std::vector<AppWithUpdate> updates;  // confirmed updates, by name (digits by value)
    std::int64_t upToDateCount = 0;      // confirmed up to date
    std::int64_t attentionCount = 0;     // neither: not checked live yet, being checked, or in doubt
    std::int64_t offlineCount = 0;       // of those, the rows whose last check found no network
};

// The summary of the engine's rows: Cellar and ignored rows count nowhere; with `hideSelfManaged`
// only rows whose provider belongs to a known, non-unknown source adapter count. Rows checked live
// are confirmed (an update or up to date) as the main window lists them, also while the run that
// checked them is still going on: a check run hands its rows over as they come in.
OnboardingLibrarySummary librarySummary(const std::vector<AppWithUpdate>& apps, const std::set<Uuid>& ignoredAppIds,
                                        bool hideSelfManagedApps);

// The first update, in name order, that the program can start itself (App Store, Homebrew or a
// download) and that `acceptsNow` says the program would take as it stands (none: every one);
// none when every update opens a website, its own updater or needs manual steps, or when none is
// accepted: a first update never starts where it must fail (an insecure download, a folder
// nothing can change). `acceptsNow` answers none while it is still judging a row: then, while an
// earlier row waits for its answer, there is no candidate yet, so the offer does not move.
std::optional<AppWithUpdate> firstUpdateCandidate(
    const std::vector<AppWithUpdate>& updates,
    const std::function<std::optional<bool>(const AppWithUpdate&)>& acceptsNow = {});

// Whether this user can change the folder that holds the application, so that its update needs
// no privileged helper.
bool inAFolderThisUserCanChange(const AppWithUpdate& row);

// The hand-over to the main window: the search cleared, the library's applications shown, the
// application selected and guided (none: no selection and no guide), onboarding completed and
// saved.
void startFirstUpdateGuide(const AppWithUpdate* application, AppState& appState, PreferencesStore& preferences);

// Whether the page waits for the engine: a refresh phase, a scan or a check under way, or the first
// scan not finished while the engine reports no error.
struct OnboardingEngineState {
    bool hasRefreshPhase = false;
    bool isScanning = false;
    bool isCheckingUpdates = false;
    bool hasCompletedInitialScan = false;
    bool hasErrorMessage = false;
};
bool onboardingIsBusy(const OnboardingEngineState& state);

// The sentence under the counts, in the chosen language; none while busy with nothing to say, or
// when updates were found. `showsScanLocations` is set for the empty library, whose sentence is
// followed by "Check Scan Locations".
struct OnboardingOutcome {
    std::string text;
    bool showsScanLocations = false;
};
std::optional<OnboardingOutcome> onboardingOutcome(const OnboardingLibrarySummary& summary, bool busy);

// The guide's title and sentence for a state of the guided update.
struct FirstUpdateMessage {
    std::string title;
    std::string message;
};
FirstUpdateMessage firstUpdateMessage(UpdateOperationState state);

// The guided application's operation: the last one in the engine's list for that installation.
std::optional<DetailOperation> guidedOperation(const std::vector<DetailOperation>& operations, const Uuid& appID);

// Records a state the guided operation published, once; nothing when no guide is held any more.
void rememberGuideState(AppState& appState, UpdateOperationState state);

}  // namespace tandrel
