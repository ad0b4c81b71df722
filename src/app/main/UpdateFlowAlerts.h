#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Observable.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

class AppState;
class UpdateEngine;
// The decisions the update engine waits for, as alerts of the main window: a cached update whose
// source must be confirmed again (A), an update that stopped (B), and the downgrade (C) and
// publisher-change (D) reviews. The alerts only show the engine's state and hand the answer back;
// each review request is answered exactly once. Main thread only.
class UpdateFlowAlerts {
public:
    enum class Kind { refreshFailure, updateStopped, downgradeReview, publisherReview, recoveryNotice };

    struct Button {
        std::string id;  // "retry", "details", "notNow", "openHelperSettings", "ok", "approve"
        std::string title;
        enum class Role { none, cancel, destructive } role = Role::none;
    };

    struct Alert {
        Kind kind;
        std::string title;
        std::string message;
        std::vector<Button> buttons;
        // The button Return presses and the one Escape presses. The approving buttons of the two
        // reviews are never the default: Return and Escape both decline.
        std::string defaultButton;
        std::string escapeButton;
        // The review request shown (alerts C and D); none once it is gone.
        std::optional<Uuid> requestId;
    };

    struct Hooks {
        std::function<void()> openSettingsWindow;
        // Started when the alert's "Retry" was chosen (the engine's retry runs before the alert's
        // dismissal clears the failure). None: the engine's retryCandidateRefresh.
        std::function<void()> retryCandidateRefresh;
    };

    UpdateFlowAlerts(UpdateEngine& engine, Hooks hooks);
    UpdateFlowAlerts(const UpdateFlowAlerts&) = delete;
    UpdateFlowAlerts& operator=(const UpdateFlowAlerts&) = delete;

    // Told when an alert may have appeared or gone, or the details sheet changed.
    Signal<> changed;

    // The first alert (in the order A, B, C, D) whose engine state is set.
    std::optional<Kind> pending() const;
    // The alert of a kind as it reads now, with the fallback message once its state is gone.
    Alert alert(Kind kind) const;
    // The user closed the alert shown: with a button's id, or none (dismissed without a button).
    // Runs the button's action, then the alert's dismissal effect. A review is answered only while
    // the request shown is still the engine's current one, so a request presented meanwhile is
    // never answered by an alert that showed another.
    void answer(const Alert& shown, const std::optional<std::string>& buttonId);
    // The window shows the alert now.
    void shown(const Alert& alert);

    // The refresh failure whose details sheet is shown.
    const std::optional<CandidateRefreshFailurePresentation>& refreshDetails() const { return refreshDetails_; }
    void closeRefreshDetails();

    // Whether a sheet or a pending decision covers the window.
    bool hasBlockingPresentation(const AppState& appState, bool onboardingSheetShown) const;

    // Texts of the details sheet.
    static constexpr std::string_view refreshTitle = "Update information needs to be refreshed";
    static constexpr std::string_view refreshDetailsNote =
        "Tandrel will not install this cached update until the source or authenticated evidence can be confirmed.";
    static constexpr std::string_view transactionRecoveryCode = "update.transactionRecoveryRequired";

private:

    UpdateEngine& engine_;
    Hooks hooks_;
    std::optional<CandidateRefreshFailurePresentation> refreshDetails_;
    SignalSubscription engineChanges_;
};

}  // namespace tandrel
