/*
 * Decides what the header's action area offers and carries out its buttons. `content` derives
 * titles, tooltips and enabled states from the inputs, the adoption flag and the stored version
 * branch choice, while the actions change the view state and emit `changed` so that the area can
 * be drawn again. An adoption goes from `adopt` through a dialog or a choice sheet to
 * `startAdoption`, which allows one request at a time. Callbacks that may outlive the object reach
 * it through a shared cell that the destructor clears.
 */
#include "app/detail/HeaderActions.h"

#include "app/detail/AppUpdateAction.h"
#include "app/detail/ArchitectureMigrationSheet.h"
#include "model/HomebrewVendorUpdatePolicy.h"
#include "model/OtherSourceGroup.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

// Fills the first "%@" only, so "Skip version %@" with "2.1" gives "Skip version 2.1". Text
// without the placeholder comes back unchanged, and a "%@" inside the value is not expanded.
std::string replacing(std::string text, std::string_view value) {
    if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

bool isRunningOrQueued(UpdateOperationState state) {
    return state == UpdateOperationState::running || state == UpdateOperationState::queued;
}

}  // namespace

HeaderActions::HeaderActions(AppDetailEngine& engine, PreferencesStore& preferences)
    : engine_(engine), preferences_(preferences), alive_(std::make_shared<HeaderActions*>(this)) {}

// A callback that has locked the weak pointer keeps the cell alive, so the cell must also be
// nulled; that is why callbacks test both the lock and the pointer inside.
HeaderActions::~HeaderActions() { *alive_ = nullptr; }

std::string HeaderActions::primaryTitle(const AppWithUpdate& app) {
    // Staleness is tested before the missing-information case, so a stale row reads "Retry" even
    // when it has no update information.
    if (std::holds_alternative<UpdateInfoOrigin::Stale>(app.updateInfoOrigin.value)) return localized("Retry");
    if (!app.updateInfo) return localized("Update");
    const AppUpdateInfo& info = *app.updateInfo;
    if (info.payloadValue("tableauMaintenance") == "true") return localized("Open updater");
    if (UpdateSourceAdapterRegistry::sourceType(info.providerIdentifier, AppSourceType::custom) == AppSourceType::homebrew) {
        if (const auto updater = classifyHomebrewUpdate(info.actionPayload))
            return replacing(localized("Update in %@"), updater->name);
    }
    if (info.archMigrationNeedsConfirmation()) return localized("Switch");
    return localized("Update");
}

std::string HeaderActions::primaryHelp(const AppWithUpdate& app, const std::string& appName) {
    if (const auto* stale = std::get_if<UpdateInfoOrigin::Stale>(&app.updateInfoOrigin.value))
        return replacing(localized("Retry %@'s update source. "), appName) + stale->failure.detail;
    return replacing(localized("Update %@"), appName);
}

std::string HeaderActions::skipHelp(const AppWithUpdate& app) {
    return replacing(localized("Skip version %@"), app.updateInfo ? app.updateInfo->latestVersion : std::string());
}

std::string HeaderActions::adoptionConfirmationMessage(const AppWithUpdate& app, const std::string& appName) {
    if (const auto token = app.installation.homebrewStatus.caskToken()) {
        return "Tandrel will queue `brew install --cask --adopt " + *token +
               "`, open Terminal progress, and let Homebrew manage future updates for " + appName + ".";
    }
    return "Tandrel will queue a Homebrew adoption job, open Terminal progress, and let Homebrew manage future updates "
           "for " + appName + ".";
}

HeaderActionsContent HeaderActions::content(const HeaderActionsInputs& inputs) const {
    HeaderActionsContent content;
    const auto updateRow = [&] {
        content.form = HeaderActionsContent::Form::updateRow;
        content.primaryTitle = primaryTitle(inputs.app);
        content.primaryHelp = primaryHelp(inputs.app, inputs.appName);
        content.skipHelp = skipHelp(inputs.app);
        content.downloadSizeText = inputs.downloadSizeText;
        // A recovery hold disables the button and replaces its tooltip with the reason, but the
        // title, the skip text and the download size stay as computed.
        if (inputs.recoveryHold) {
            content.primaryEnabled = false;
            content.primaryHelp = *inputs.recoveryHold;
        }
    };
    // An operation settles the form here and never falls through to adoption. A failed operation
    // on a row with a pending update shows the update row again; a finished one without an update
    // shows nothing.
    if (inputs.operation) {
        if (isRunningOrQueued(inputs.operation->state)) {
            content.form = HeaderActionsContent::Form::updatingCapsule;
        } else if (inputs.isUpdateAvailable) {
            updateRow();
        }
        return content;
    }
    if (inputs.isUpdateAvailable) {
        updateRow();
        return content;
    }
    if (!isAdoptableViaHomebrew(inputs.app.installation)) return content;
    content.form = HeaderActionsContent::Form::adoptButton;
    content.adoptBusy = isAdopting_;
    content.adoptTitle = localized(isAdopting_ ? "Adopting" : "Adopt with Homebrew");
    // A selected version branch blocks adoption. The button stays visible but disabled, and its
    // tooltip names the choice that would enable it.
    const bool pinned = preferences_.versionBranchSelection(inputs.app.installation).has_value();
    content.adoptEnabled = !isAdopting_ && !pinned;
    if (pinned) {
        content.adoptHelp = localized("Choose Latest version in Version branch before adopting with Homebrew.");
    } else if (const auto token = inputs.app.installation.homebrewStatus.caskToken()) {
        content.adoptHelp = "Adopt " + inputs.appName + " with Homebrew cask '" + *token + "'";
    } else {
        content.adoptHelp = "Adopt " + inputs.appName + " with Homebrew";
    }
    return content;
}

void HeaderActions::primaryAction(const AppWithUpdate& app) {
    startAppUpdate(app, engine_, pendingMigrationApp_);
    // `startAppUpdate` receives the pending row by reference and may fill it instead of starting
    // the update, so observers are told only when there is a row to confirm.
    if (pendingMigrationApp_) changed.emit();
}

void HeaderActions::skip(const AppWithUpdate& app) {
    if (!app.updateInfo) return;
    preferences_.skipVersion(app.installation.bundleIdentifier, app.updateInfo->latestVersion);
}

void HeaderActions::adopt(const AppWithUpdate& app) {
    // One candidate or none goes to the plain confirmation, because only two or more leave
    // something to choose.
    if (adoptionCandidates(app.installation.homebrewStatus).size() >= 2) {
        showAdoptionChoiceSheet_ = true;
    } else {
        showAdoptionConfirmation_ = true;
    }
    changed.emit();
}

void HeaderActions::confirmAdoption(const AppWithUpdate& app) {
    showAdoptionConfirmation_ = false;
    changed.emit();
    startAdoption(app, {});
}

void HeaderActions::cancelAdoptionConfirmation() {
    if (!showAdoptionConfirmation_) return;
    showAdoptionConfirmation_ = false;
    changed.emit();
}

// The callbacks hold a weak handle and their own copy of the row, so the sheet can outlast both
// this object and the caller's row. Each one closes the sheet before doing anything else.
HomebrewAdoptionChoiceSheet HeaderActions::makeChoiceSheet(const AppWithUpdate& app) {
    std::weak_ptr<HeaderActions*> alive = alive_;
    return HomebrewAdoptionChoiceSheet(
        {app.installation},
        [alive] {
            const auto self = alive.lock();
            if (!self || !*self) return;
            (*self)->showAdoptionChoiceSheet_ = false;
            (*self)->changed.emit();
        },
        [alive, app](std::map<Uuid, std::string> tokens) {
            const auto self = alive.lock();
            if (!self || !*self) return;
            (*self)->showAdoptionChoiceSheet_ = false;
            (*self)->changed.emit();
            (*self)->startAdoption(app, std::move(tokens));
        });
}

void HeaderActions::startAdoption(const AppWithUpdate& app, std::map<Uuid, std::string> tokens) {
    if (isAdopting_) return;
    // The flag must be set before the engine is called, since the engine may answer inside the
    // call. Setting it afterwards would overwrite the answer's reset and leave the button busy.
    isAdopting_ = true;
    changed.emit();
    std::weak_ptr<HeaderActions*> alive = alive_;
    engine_.adoptWithHomebrew({app.installation}, std::move(tokens), [alive](std::optional<std::string> error) {
        const auto self = alive.lock();
        if (!self || !*self) return;
        HeaderActions& actions = **self;
        // The error is stored and the busy flag cleared before the signal, so observers see both
        // changes in one redraw.
        if (error) actions.adoptionError_ = std::move(error);
        actions.isAdopting_ = false;
        actions.changed.emit();
    });
}

void HeaderActions::dismissAdoptionError() {
    if (!adoptionError_) return;
    adoptionError_.reset();
    changed.emit();
}

void HeaderActions::clearPendingMigrationApp() {
    if (!pendingMigrationApp_) return;
    pendingMigrationApp_.reset();
    changed.emit();
}

}  // namespace tandrel
