/*
 * Keeps the first-update guide's text and next offer in step with the main-window state and the
 * engine's operations. Both subscriptions lead to refresh(), which derives everything again from
 * the current guide, the guided application's operation and the last remembered state. The user's
 * commands only write to the main-window state, and the text follows through that same path. The
 * set of failed applications outlives a single guide, so one that failed isn't offered again.
 */
#include "app/onboarding/FirstUpdateGuide.h"

#include "app/onboarding/OnboardingModel.h"
#include "settings/AppState.h"
#include "settings/PreferencesStore.h"
#include "settings/Localization.h"

namespace tandrel {

FirstUpdateGuide::FirstUpdateGuide(AppState& appState, AppDetailEngine& engine, NextCandidate nextCandidate)
    : appState_(appState), engine_(engine), nextCandidate_(std::move(nextCandidate)) {
    stateChanges_ = appState_.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::onboardingUpdateGuide) refresh();
    });
    // The engine tells a change of the list and of each operation's state alike.
    engineChanges_ = engine_.didChange.subscribe([this](AppDetailEngine::Field field) {
        if (field == AppDetailEngine::Field::activeOperations || field == AppDetailEngine::Field::apps) refresh();
    });
    // A guide may already be set when this object is made, and no change signal would tell of it.
    refresh();
}

FirstUpdateGuide::NextCandidate FirstUpdateGuide::libraryCandidates(const AppDetailEngine& engine,
                                                                   const PreferencesStore& preferences) {
    // Captures pointers and reads rows and settings at each call, so an offer reflects the library
    // as it is then. firstUpdateCandidate gets no acceptance question here and gives the first row
    // with a suitable action.
    return [engine = &engine, preferences = &preferences](const std::set<Uuid>& passedOver) {
        const auto& settings = preferences->settings();
        auto updates = librarySummary(engine->apps(), settings.ignoredAppIds, settings.hideSelfManagedApps).updates;
        std::erase_if(updates, [&](const AppWithUpdate& row) { return passedOver.contains(row.installation.id); });
        return firstUpdateCandidate(updates);
    };
}

void FirstUpdateGuide::showApp() {
    const auto& guide = appState_.onboardingUpdateGuide();
    if (!guide) return;
    // The id is copied because the guide is a reference into the state that the calls below
    // change.
    const Uuid id = guide->appID;
    appState_.setFilter(AppFilter::libraryApps);
    appState_.setSearchText("");
    appState_.setSelectedAppId(id);
}

void FirstUpdateGuide::dismiss() { appState_.setOnboardingUpdateGuide(std::nullopt); }

void FirstUpdateGuide::tryNext() {
    if (!next_) return;
    // A copy is needed: the new guide leads to refresh(), which resets next_.
    const AppWithUpdate next = *next_;
    appState_.setSearchText("");
    appState_.setIsSearchActive(false);
    appState_.setFilter(AppFilter::libraryApps);
    appState_.setSelectedAppId(next.installation.id);
    // Cleared before the guide changes, or the old application's reason could appear under the new
    // one's name.
    failure_.reset();
    appState_.setOnboardingUpdateGuide(OnboardingUpdateGuide{next.installation.id, next.installation.name, std::nullopt});
}

void FirstUpdateGuide::refresh() {
    const auto& guide = appState_.onboardingUpdateGuide();
    if (!guide) {
        text_.reset();
        next_.reset();
        changed.emit();
        return;
    }
    const auto operation = guidedOperation(engine_.activeOperations(), guide->appID);
    if (operation && operation->state == UpdateOperationState::failed) {
        if (operation->failurePresentation)
            failure_ = operation->failurePresentation->title + ": " + operation->failurePresentation->message;
    } else if (operation) {
        failure_.reset();  // a new try of the same application
    }
    // Remembering a new state changes the guide, which derives the text again.
    if (operation) rememberGuideState(appState_, operation->state);
    // Read again, since remembering the state replaces the guide. That change can call refresh() a
    // second time, but the state is then already remembered, so it goes no deeper.
    const auto& current = appState_.onboardingUpdateGuide();
    if (!current) return;
    // Once the operation has left the engine's list, the remembered state speaks for it. Only a
    // guide with neither gets the introduction below.
    if (operation || current->lastOperationState) {
        const UpdateOperationState state = operation ? operation->state : *current->lastOperationState;
        const FirstUpdateMessage message = firstUpdateMessage(state);
        text_ = Text{message.title, message.message};
        next_.reset();
        if (state == UpdateOperationState::failed) {
            // Inserted before the next offer is asked for, so the application that just failed is
            // itself passed over. Repeated refreshes add nothing to the set.
            failed_.insert(current->appID);
            if (nextCandidate_) next_ = nextCandidate_(failed_);
            // Why it failed, and what can be tried instead.
            if (failure_) text_->message = current->appName + localized(" was not updated. ") + *failure_;
            // With a reason known, the message names the guided application, then gives the
            // failure's title and text, and ends with the offered application's name.
            if (next_)
                text_->message += (failure_ ? " " : "") + localized("You can try ") + next_->installation.name +
                                  localized(" instead.");
            if (!failure_ && !next_) text_->message = message.message;
        }
    } else {
        next_.reset();
        text_ = Text{localized("Your first update: ") + current->appName,
                     localized("Review the release notes and any requirements, then use the update button when you\u2019re ready.")};
    }
    changed.emit();
}

}  // namespace tandrel
