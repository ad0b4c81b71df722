#include "app/onboarding/FirstUpdateGuide.h"

#include "app/onboarding/OnboardingModel.h"
#include "settings/AppState.h"
#include "settings/Localization.h"

namespace tandrel {

FirstUpdateGuide::FirstUpdateGuide(AppState& appState, AppDetailEngine& engine) : appState_(appState), engine_(engine) {
    stateChanges_ = appState_.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::onboardingUpdateGuide) refresh();
    });
    // The engine tells a change of the list and of each operation's state alike.
    engineChanges_ = engine_.didChange.subscribe([this](AppDetailEngine::Field field) {
        if (field == AppDetailEngine::Field::activeOperations) refresh();
    });
    refresh();
}

void FirstUpdateGuide::showApp() {
    const auto& guide = appState_.onboardingUpdateGuide();
    if (!guide) return;
    const Uuid id = guide->appID;
    appState_.setFilter(AppFilter::libraryApps);
    appState_.setSearchText("");
    appState_.setSelectedAppId(id);
}

void FirstUpdateGuide::dismiss() { appState_.setOnboardingUpdateGuide(std::nullopt); }

void FirstUpdateGuide::refresh() {
    const auto& guide = appState_.onboardingUpdateGuide();
    if (!guide) {
        text_.reset();
        changed.emit();
        return;
    }
    const auto operation = guidedOperation(engine_.activeOperations(), guide->appID);
    // Remembering a new state changes the guide, which derives the text again.
    if (operation) rememberGuideState(appState_, operation->state);
    const auto& current = appState_.onboardingUpdateGuide();
    if (!current) return;
    if (operation || current->lastOperationState) {
        const FirstUpdateMessage message = firstUpdateMessage(operation ? operation->state : *current->lastOperationState);
        text_ = Text{message.title, message.message};
    } else {
        text_ = Text{localized("Your first update: ") + current->appName,
                     localized("Review the release notes and any requirements, then use the update button when you\u2019re ready.")};
    }
    changed.emit();
}

}  // namespace tandrel
