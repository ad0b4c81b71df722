/*
 * Turns the update engine's pending states into alerts and carries the user's answers back to it.
 * An engine change emits changed, the window asks pending() for the kind to show, builds it with
 * alert(), reports it through shown() and ends it with answer(), which clears the state or
 * resolves the review. The engine holds the pending states; the only state kept here is the copied
 * failure behind the details sheet. Since the engine can change between these calls, its optional
 * states are read anew in each of them.
 */
#include "app/main/UpdateFlowAlerts.h"

#include "model/DowngradeRecoveryRequest.h"
#include "model/PublisherMigrationConfirmationRequest.h"
#include "engine/UpdateEngine.h"
#include "settings/AppState.h"

namespace tandrel {

// The callback captures this, so the subscription is kept as a member and the object can't be
// copied.
UpdateFlowAlerts::UpdateFlowAlerts(UpdateEngine& engine, Hooks hooks) : engine_(engine), hooks_(std::move(hooks)) {
    engineChanges_ = engine_.didChange.subscribe([this](UpdateEngine::Field field) {
        // Only the fields an alert is built from are passed on. activeOperations is among them
        // because the title and buttons of the updateStopped alert depend on the operations'
        // states.
        if (field == UpdateEngine::Field::errorMessage || field == UpdateEngine::Field::candidateRefreshFailurePresentation ||
            field == UpdateEngine::Field::downgradeRecoveryRequest || field == UpdateEngine::Field::publisherMigrationRequest ||
            field == UpdateEngine::Field::activeOperations || field == UpdateEngine::Field::recoveryNotice) {
            changed.emit();
        }
    });
}

// Several states can be set at once, and the first match wins while the others stay set. With an
// error message and a downgrade request both there, this gives updateStopped; once answer() has
// cleared the error, the next call gives downgradeReview. A recovery notice comes last, after the
// states that need a decision.
std::optional<UpdateFlowAlerts::Kind> UpdateFlowAlerts::pending() const {
    if (engine_.candidateRefreshFailurePresentation()) return Kind::refreshFailure;
    if (engine_.errorMessage()) return Kind::updateStopped;
    if (engine_.downgradeRecoveryRequest()) return Kind::downgradeReview;
    if (engine_.publisherMigrationRequest()) return Kind::publisherReview;
    if (engine_.recoveryNotice()) return Kind::recoveryNotice;
    return std::nullopt;
}

UpdateFlowAlerts::Alert UpdateFlowAlerts::alert(Kind kind) const {
    using Role = Button::Role;
    Alert result{kind, {}, {}, {}, {}, {}, std::nullopt};
    switch (kind) {
        case Kind::refreshFailure: {
            // The failure may already be gone when the alert is built, so the optional is tested
            // before its message is read.
            const auto& presentation = engine_.candidateRefreshFailurePresentation();
            result.title = refreshTitle;
            result.message = presentation ? presentation->message()
                                          : "Tandrel couldn't confirm that this update is still current. Nothing was "
                                            "installed.";
            result.buttons = {{"retry", "Retry", Role::none},
                              {"details", "View Details", Role::none},
                              {"notNow", "Not Now", Role::cancel}};
            result.defaultButton = "retry";
            result.escapeButton = "notNow";
            break;
        }
        case Kind::updateStopped: {
            bool recoveryRequired = false;
            bool transactionRecovery = false;
            // The loop runs to the end, since a later operation may be the one with the
            // transaction recovery code. With two operations in recoveryRequired and the code only
            // on the second, the title is "Update recovery required" and the helper settings
            // button is added. The code on an operation in another state doesn't count.
            for (const auto& operation : engine_.activeOperations()) {
                if (operation->state() != UpdateOperationState::recoveryRequired) continue;
                recoveryRequired = true;
                const auto& failure = operation->failurePresentation();
                if (failure && failure->code == transactionRecoveryCode) transactionRecovery = true;
            }
            result.title = recoveryRequired ? "Update recovery required" : "Update couldn\u2019t continue";
            result.message = engine_.errorMessage().value_or("The update could not continue.");
            // Added before "OK" so that it stands first in the list; "OK" stays the button for
            // both Return and Escape.
            if (transactionRecovery) result.buttons.push_back({"openHelperSettings", "Open Helper Settings", Role::none});
            result.buttons.push_back({"ok", "OK", Role::cancel});
            result.defaultButton = "ok";
            result.escapeButton = "ok";
            break;
        }
        case Kind::recoveryNotice: {
            // The notices tell of updates of the last session, interrupted or not (one finished
            // after a restart, one held for recovery).
            result.title = "Updates from the last session";
            result.message = engine_.recoveryNotice().value_or("");
            result.buttons.push_back({"ok", "OK", Role::cancel});
            result.defaultButton = "ok";
            result.escapeButton = "ok";
            break;
        }
        case Kind::downgradeReview: {
            const auto& request = engine_.downgradeRecoveryRequest();
            // The id ties the alert to this one request, and answer() compares it with the
            // engine's current one. Without a request it stays empty, so closing the fallback text
            // resolves nothing.
            if (request) result.requestId = request->id;
            result.title = "Install older authenticated version?";
            result.message = request ? request->confirmationMessage() : "The recovery request is no longer available.";
            result.buttons = {{"approve", "Install Older Version", Role::destructive}, {"notNow", "Not Now", Role::cancel}};
            result.defaultButton = "notNow";
            result.escapeButton = "notNow";
            break;
        }
        case Kind::publisherReview: {
            const auto& request = engine_.publisherMigrationRequest();
            // Works as in the downgrade review, but with the publisher request's own id.
            if (request) result.requestId = request->id;
            result.title = "Approve authenticated publisher change?";
            result.message =
                request ? request->confirmationMessage() : "The publisher migration request is no longer available.";
            result.buttons = {{"approve", "Approve This Change", Role::destructive}, {"notNow", "Not Now", Role::cancel}};
            result.defaultButton = "notNow";
            result.escapeButton = "notNow";
            break;
        }
    }
    return result;
}

void UpdateFlowAlerts::answer(const Alert& shown, const std::optional<std::string>& buttonId) {
    // A dismissal without a button becomes an empty id, which equals none of the ids compared
    // below. It therefore clears plain alerts and counts as a refusal in the reviews.
    const std::string button = buttonId.value_or("");
    switch (shown.kind) {
        case Kind::refreshFailure:
            if (button == "retry") {
                // The retry reads the failure the alert showed, so it runs before the dismissal
                // clears it.
                if (hooks_.retryCandidateRefresh) {
                    hooks_.retryCandidateRefresh();
                } else {
                    engine_.retryCandidateRefresh();
                }
            } else if (button == "details") {
                // Copied before the engine's failure is cleared below; the details sheet reads
                // this copy and would otherwise have nothing to show.
                refreshDetails_ = engine_.candidateRefreshFailurePresentation();
            }
            // Every way out clears the failure.
            engine_.setCandidateRefreshFailurePresentation(std::nullopt);
            break;
        case Kind::recoveryNotice: engine_.setRecoveryNotice(std::nullopt); break;
        case Kind::updateStopped:
            // The error is cleared before the settings window opens, so code run by that hook
            // already finds the alert's state gone.
            engine_.setErrorMessage(std::nullopt);
            if (button == "openHelperSettings" && hooks_.openSettingsWindow) hooks_.openSettingsWindow();
            break;
        case Kind::downgradeReview: {
            // "Install Older Version" approves; "Not Now" and a dismissal without a button decline.
            const auto& request = engine_.downgradeRecoveryRequest();
            // If the alert showed request X and the engine now holds Y, the ids differ and Y stays
            // unanswered. The signal at the end then lets the window ask pending() again and show
            // Y.
            if (request && shown.requestId == request->id) engine_.resolveDowngradeRecoveryReview(button == "approve");
            break;
        }
        case Kind::publisherReview: {
            const auto& request = engine_.publisherMigrationRequest();
            // The same id check as for the downgrade, made against the publisher request.
            if (request && shown.requestId == request->id) engine_.resolvePublisherMigrationReview(button == "approve");
            break;
        }
    }
    // Emitted even when a review no longer matched and nothing was resolved, so that the window
    // looks again at what is pending.
    changed.emit();
}

// Only the recovery notice is reported to the engine as seen; for the other kinds the engine
// learns nothing until answer().
void UpdateFlowAlerts::shown(const Alert& alert) {
    if (alert.kind == Kind::recoveryNotice) engine_.recoveryNoticeShown();
}

// Without an open sheet nothing changes, so listeners aren't told.
void UpdateFlowAlerts::closeRefreshDetails() {
    if (!refreshDetails_) return;
    refreshDetails_.reset();
    changed.emit();
}

// Covers the same five engine states as pending(), besides the sheets. A new alert kind has to be
// added in both places, or the window would count as free while that alert waits.
bool UpdateFlowAlerts::hasBlockingPresentation(const AppState& appState, bool onboardingSheetShown) const {
    return onboardingSheetShown || appState.showAbout() || appState.showUpdateProgress() ||
           appState.showHomebrewSelectionGuide() || refreshDetails_.has_value() || engine_.errorMessage() ||
           engine_.candidateRefreshFailurePresentation() || engine_.downgradeRecoveryRequest() ||
           engine_.publisherMigrationRequest() || engine_.recoveryNotice();
}

}  // namespace tandrel
