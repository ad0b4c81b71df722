#include "ui/whatsnew/DetailPaneSections.h"

#include <memory>
#include <optional>

#include "app/TandrelApp.h"
#include "app/detail/AppUpgradeDetailPresentation.h"
#include "app/detail/AppUpgradeDetailView.h"
#include "app/whatsnew/EditionActions.h"
#include "app/whatsnew/VersionBranchPicker.h"
#include "app/whatsnew/WhatsNewSection.h"
#include "engine/ActiveUpdateOperation.h"
#include "engine/UpdateEngine.h"
#include "platform/RunningExecutables.h"
#include "platform/Trash.h"
#include "settings/PreferencesStore.h"
#include "ui/detail/AppUpgradeDetailPane.h"
#include "ui/whatsnew/EditionsNoteWidget.h"
#include "ui/whatsnew/VersionBranchPickerWidget.h"
#include "ui/whatsnew/WhatsNewSectionWidget.h"

namespace tandrel {
namespace {

WhatsNewPresentation whatsNewPresentation(const AppUpgradeDetailPresentation& p) {
    WhatsNewPresentation w;
    w.appName = p.appName;
    w.bundleIdentifier = p.bundleIdentifier;
    w.installedVersion = p.installedVersion;
    w.latestVersion = p.latestVersion;
    w.sourceType = p.sourceType;
    w.installLocation = p.installLocation;
    w.releaseNotesTargetVersion = p.releaseNotesTargetVersion;
    w.releaseNotesText = p.releaseNotesText;
    w.releaseNotesURL = p.releaseNotesURL;
    w.releaseNotesVersionMatched = p.releaseNotesVersionMatched;
    w.sourceMetadata = p.sourceMetadata;
    return w;
}

const AppWithUpdate* rowById(const UpdateEngine& engine, const Uuid& id) {
    for (const AppWithUpdate& row : engine.apps()) {
        if (row.id() == id) return &row;
    }
    return nullptr;
}

template <class Subscription>
std::shared_ptr<void> token(Subscription subscription) {
    return std::make_shared<Subscription>(std::move(subscription));
}

// What the edition actions need of the program, kept as long as the pane's factories.
struct EditionServices {
    QtDetailWorkspace workspace;
    FreedesktopTrash trash;
    std::unique_ptr<EditionActions> actions;

    explicit EditionServices(UpdateEngine& engine)
        : trash(FreedesktopTrash::homeTrashFolderOfCurrentUser().value_or(std::filesystem::path("/nonexistent/Trash"))) {
        actions = std::make_unique<EditionActions>(EditionActions::Dependencies{
            workspace, trash,
            [&engine] {
                for (const auto& operation : engine.activeOperations()) {
                    if (!isTerminal(operation->state())) return true;
                }
                return false;
            },
            [] { return runningExecutables(); }, [&engine] { engine.scanForApps(true); }});
    }
};

}  // namespace

void installDetailPaneSections(AppUpgradeDetailPane& pane, TandrelApp& app) {
    UpdateEngine& engine = *app.stateObjects().updateEngine;
    PreferencesStore& preferences = *app.stateObjects().preferencesStore;

    pane.setWhatsNewFactory([&app, &pane](const AppUpgradeDetailPresentation& presentation) -> QWidget* {
        std::shared_ptr<WhatsNewSection> section = app.makeWhatsNewSection(whatsNewPresentation(presentation));
        if (!section) return nullptr;
        auto* widget = new WhatsNewSectionWidget(section);
        // A new presentation of the same application (another check, notes resolved) reaches the
        // section; another application gets a new section from the pane.
        std::weak_ptr<WhatsNewSection> weak = section;
        widget->keepAlive(token(pane.model().changed.subscribe([&pane, weak] {
            const auto shown = weak.lock();
            if (!shown || !pane.model().hasApp()) return;
            WhatsNewPresentation next = whatsNewPresentation(pane.model().presentation());
            if (next.bundleIdentifier != shown->presentation().bundleIdentifier ||
                next.installLocation != shown->presentation().installLocation || next == shown->presentation())
                return;
            shown->setPresentation(std::move(next));
        })));
        return widget;
    });

    pane.setVersionBranchPickerFactory([&engine, &preferences](const AppWithUpdate& row) -> QWidget* {
        const Uuid id = row.id();
        auto derive = [&engine, &preferences, id, fallback = row] {
            VersionBranchPicker picker;
            const AppWithUpdate* current = rowById(engine, id);
            picker.app = current ? *current : fallback;
            picker.storedBranch = preferences.versionBranchSelection(picker.app.installation);
            picker.isChangingVersionBranch = engine.isChangingVersionBranch();
            picker.canChangeVersionBranch = engine.canChangeVersionBranch();
            return picker;
        };
        auto* widget = new VersionBranchPickerWidget([&engine, derive](const std::optional<VersionBranchSelection>& selection) {
            engine.changeVersionBranch(selection, derive().app);
        });
        widget->setPicker(derive());
        widget->keepAlive(token(engine.didChange.subscribe([widget, derive](std::string_view) { widget->setPicker(derive()); })));
        widget->keepAlive(token(preferences.didChange.subscribe([widget, derive](std::string_view) { widget->setPicker(derive()); })));
        return widget;
    });

    auto editions = std::make_shared<EditionServices>(engine);
    pane.setEditionsNoteFactory([&engine, editions](const AppWithUpdate& row, const AppInstallation& newer) -> QWidget* {
        auto* widget = new EditionsNoteWidget(*editions->actions, row, newer);
        widget->keepAlive(token(engine.didChange.subscribe([widget](std::string_view field) {
            if (field == "activeOperations") widget->refresh();
        })));
        widget->keepAlive(editions);
        return widget;
    });
}

}  // namespace tandrel
