#pragma once

#include <optional>
#include <string>

#include "app/detail/AppDetailEngine.h"
#include "base/Observable.h"

namespace tandrel {

class AppState;

// The guide along the top of the main window after onboarding handed over an application: where
// its first update stands, following the last update operation of that application and
// remembering its last state once the operation is gone, with "Show App" and "Dismiss Guide". It
// shows nothing while the main-window state holds no guide. Main thread only.
class FirstUpdateGuide {
public:
    struct Text {
        std::string title;
        std::string message;

        bool operator==(const Text&) const = default;
    };

    // Both must outlive the guide.
    FirstUpdateGuide(AppState& appState, AppDetailEngine& engine);
    FirstUpdateGuide(const FirstUpdateGuide&) = delete;
    FirstUpdateGuide& operator=(const FirstUpdateGuide&) = delete;

    // What the guide says; none while there is no guide.
    const std::optional<Text>& text() const { return text_; }
    // "Show App": the library's applications, the search cleared, the guided application selected.
    void showApp();
    // "Dismiss Guide": the guide is gone for good.
    void dismiss();

    // Emitted after the text was derived again.
    Signal<> changed;

private:
    void refresh();

    AppState& appState_;
    AppDetailEngine& engine_;
    std::optional<Text> text_;
    SignalSubscription stateChanges_;
    SignalSubscription engineChanges_;
};

}  // namespace tandrel
