/*
 * Gives the results page a live view of the update engine: each question is answered from the
 * engine's present rows and flags, and no copy is kept here. A change to whichever engine field is
 * passed on as the same signal without arguments, so a listener has to ask again for what it
 * shows.
 */
#include "app/onboarding/OnboardingResults.h"

#include "engine/UpdateEngine.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

OnboardingResults::OnboardingResults(UpdateEngine& engine) : engine_(engine) {
    engineChanges_ = engine_.didChange.subscribe([this](UpdateEngine::Field) { changed.emit(); });
}

OnboardingLibrarySummary OnboardingResults::summary(const Settings& settings) const {
    return librarySummary(engine_.apps(), settings.ignoredAppIds, settings.hideSelfManagedApps);
}

bool OnboardingResults::isBusy() const {
    // These fill OnboardingEngineState by position, and since all five are bools, a swapped pair
    // would still compile.
    return onboardingIsBusy({engine_.refreshPhase().has_value(), engine_.isScanning(), engine_.isCheckingUpdates(),
                             engine_.hasCompletedInitialScan(), engine_.errorMessage().has_value()});
}

std::optional<RefreshPhase> OnboardingResults::refreshPhase() const { return engine_.refreshPhase(); }

std::optional<std::string> OnboardingResults::errorMessage() const { return engine_.errorMessage(); }

void OnboardingResults::scanAgain(const std::function<void()>& startLibraryRefresh) {
    if (engine_.didStartInitialWork()) {
        if (startLibraryRefresh) startLibraryRefresh();
    } else {
        engine_.runStartupRecovery();
    }
}

}  // namespace tandrel
