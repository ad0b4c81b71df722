#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/list/HomebrewAdoptionChoiceSheet.h"
#include "app/detail/AppDetailEngine.h"
#include "base/Observable.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

class PreferencesStore;

// What the header's action area is built from (the pane hands these in on every drawing).
struct HeaderActionsInputs {
    AppWithUpdate app;
    std::optional<DetailOperation> operation;
    bool isUpdateAvailable = false;
    std::string appName;
    std::optional<std::string> downloadSizeText;
    std::optional<std::string> recoveryHold;  // why updates of the application wait for recovery
};

// What the action area shows.
struct HeaderActionsContent {
    enum class Form { nothing, updatingCapsule, updateRow, adoptButton };
    Form form = Form::nothing;

    // The update row.
    std::string primaryTitle;  // "Retry", "Open updater", "Update in <name>", "Switch" or "Update"
    std::string primaryHelp;  // the reason when the button is disabled
    bool primaryEnabled = true;
    std::string skipHelp;  // "Skip version <latest>"
    std::optional<std::string> downloadSizeText;

    // The Adopt with Homebrew button.
    std::string adoptTitle;  // "Adopting" while a request is queued, else "Adopt with Homebrew"
    std::string adoptHelp;
    bool adoptEnabled = false;
    bool adoptBusy = false;

    bool operator==(const HeaderActionsContent&) const = default;
};

// The action area at the trailing end of the detail header: the primary update button with Skip
// and the download size, the "Updating" capsule while the update runs, or the Adopt with Homebrew
// button with its confirmation, cask choice sheet and failure alert. Plain state; the widgets show
// what `content` says and call the actions. Main thread only.
class HeaderActions {
public:
    HeaderActions(AppDetailEngine& engine, PreferencesStore& preferences);
    ~HeaderActions();
    HeaderActions(const HeaderActions&) = delete;
    HeaderActions& operator=(const HeaderActions&) = delete;

    // Emitted after the view state below changed.
    Signal<> changed;

    // ---- the rules (pure) ----
    static std::string primaryTitle(const AppWithUpdate& app);
    static std::string primaryHelp(const AppWithUpdate& app, const std::string& appName);
    static std::string skipHelp(const AppWithUpdate& app);
    // "Adopt with Homebrew?" dialog text naming the single cask token when there is one.
    static std::string adoptionConfirmationMessage(const AppWithUpdate& app, const std::string& appName);

    HeaderActionsContent content(const HeaderActionsInputs& inputs) const;

    // ---- actions ----
    // Opens the migration confirmation when the update needs it, else starts the update.
    void primaryAction(const AppWithUpdate& app);
    // Records the offered version as skipped; nothing without update information.
    void skip(const AppWithUpdate& app);
    // The choice sheet for two or more casks, else the confirmation dialog.
    void adopt(const AppWithUpdate& app);
    // The confirmation dialog's "Adopt with Homebrew": an adoption with an empty token map.
    void confirmAdoption(const AppWithUpdate& app);
    void cancelAdoptionConfirmation();
    // The sheet for the row's installation: Cancel closes it, confirming closes it and adopts.
    HomebrewAdoptionChoiceSheet makeChoiceSheet(const AppWithUpdate& app);
    // Ignored while a request runs.
    void startAdoption(const AppWithUpdate& app, std::map<Uuid, std::string> tokens);
    void dismissAdoptionError();
    void clearPendingMigrationApp();

    AppDetailEngine& engine() { return engine_; }

    // ---- view state ----
    const std::optional<AppWithUpdate>& pendingMigrationApp() const { return pendingMigrationApp_; }
    bool isAdopting() const { return isAdopting_; }
    bool showAdoptionConfirmation() const { return showAdoptionConfirmation_; }
    bool showAdoptionChoiceSheet() const { return showAdoptionChoiceSheet_; }
    const std::optional<std::string>& adoptionError() const { return adoptionError_; }

private:
    AppDetailEngine& engine_;
    PreferencesStore& preferences_;
    std::shared_ptr<HeaderActions*> alive_;  // cleared on destruction; late answers check it
    std::optional<AppWithUpdate> pendingMigrationApp_;
    bool isAdopting_ = false;
    bool showAdoptionConfirmation_ = false;
    bool showAdoptionChoiceSheet_ = false;
    std::optional<std::string> adoptionError_;
};

}  // namespace tandrel
