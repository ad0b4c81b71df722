#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/onboarding/OnboardingModel.h"
#include "base/Observable.h"
#include "engine/RefreshPhase.h"

namespace tandrel {

class UpdateEngine;
struct Settings;

// What the first-run window's results page reads of the update engine: the library's summary,
// whether the engine is still busy, its refresh phase and error, and "Scan Again". Main thread
// only; the engine must outlive it.
class OnboardingResults {
public:
    explicit OnboardingResults(UpdateEngine& engine);
    OnboardingResults(const OnboardingResults&) = delete;
    OnboardingResults& operator=(const OnboardingResults&) = delete;

    // The engine's rows summed up under the settings' ignored applications and self-managed rule.
    OnboardingLibrarySummary summary(const Settings& settings) const;
    bool isBusy() const;
    std::optional<RefreshPhase> refreshPhase() const;
    std::optional<std::string> errorMessage() const;

    // "Scan Again": before the engine's first work, its start-up recovery (which runs the first
    // scan); after it, the main window's refresh of the library.
    void scanAgain(const std::function<void()>& startLibraryRefresh);

    // Emitted after any published property of the engine changed.
    Signal<> changed;

private:
    UpdateEngine& engine_;
    SignalSubscription engineChanges_;
};

}  // namespace tandrel
