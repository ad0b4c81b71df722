#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app/detail/AppDetailEngine.h"
#include "base/Observable.h"

namespace tandrel {

class AppState;
class PreferencesStore;

// The guide along the top of the main window after onboarding handed over an application: where
// its first update stands, following the last update operation of that application and
// remembering its last state once the operation is gone, with "Show App" and "Dismiss Guide". It
// shows nothing while the main-window state holds no guide. When the guided update failed, it says
// why and offers the next update the library has, passing over every application whose guided
// update failed in this session. Main thread only.
class FirstUpdateGuide {
public:
    struct Text {
        std::string title;
        std::string message;

        bool operator==(const Text&) const = default;
    };

    // The update to offer next, passing over the given installations; none: nothing to offer.
    using NextCandidate = std::function<std::optional<AppWithUpdate>(const std::set<Uuid>& passedOver)>;

    // Onboarding's offer over the engine's rows as the settings count them, less what is passed
    // over: the program's next offer. Both must outlive what it gives.
    static NextCandidate libraryCandidates(const AppDetailEngine& engine, const PreferencesStore& preferences);

    // Both must outlive the guide. Without `nextCandidate` a failed update offers no other.
    FirstUpdateGuide(AppState& appState, AppDetailEngine& engine, NextCandidate nextCandidate = {});
    FirstUpdateGuide(const FirstUpdateGuide&) = delete;
    FirstUpdateGuide& operator=(const FirstUpdateGuide&) = delete;

    // What the guide says; none while there is no guide.
    const std::optional<Text>& text() const { return text_; }
    // "Show App": the library's applications, the search cleared, the guided application selected.
    void showApp();
    // "Dismiss Guide": the guide is gone for good.
    void dismiss();
    // The update offered after the guided one failed; none while there is none.
    const std::optional<AppWithUpdate>& nextOffer() const { return next_; }
    // "Try ...": the offered application becomes the guided one, shown as "Show App" shows it.
    void tryNext();

    // Emitted after the text was derived again.
    Signal<> changed;

private:
    void refresh();

    AppState& appState_;
    AppDetailEngine& engine_;
    NextCandidate nextCandidate_;
    std::optional<Text> text_;
    std::optional<AppWithUpdate> next_;
    std::set<Uuid> failed_;                // guided applications whose update failed
    std::optional<std::string> failure_;  // why the guided update failed, once its operation said so
    SignalSubscription stateChanges_;
    SignalSubscription engineChanges_;
};

}  // namespace tandrel
