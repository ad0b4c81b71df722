#include "ui/whatsnew/DetailPaneSections.h"

#include <memory>
#include <optional>

#include "app/TandrelApp.h"
#include "app/detail/AppUpgradeDetailView.h"
#include "app/whatsnew/EditionActions.h"
#include "app/whatsnew/VersionBranchPicker.h"
#include "app/whatsnew/WhatsNewSection.h"
#include "engine/UpdateEngine.h"
#include "platform/Trash.h"
#include "settings/PreferencesStore.h"
#include "ui/detail/AppUpgradeDetailPane.h"
#include "ui/whatsnew/EditionsNoteWidget.h"
#include "ui/whatsnew/VersionBranchPickerWidget.h"
#include "ui/whatsnew/WhatsNewSectionWidget.h"

namespace tandrel {
namespace {

template <class Subscription>
std::shared_ptr<void> token(Subscription subscription) {
    return std::make_shared<Subscription>(std::move(subscription));
}

// What the edition actions need of the program, kept as long as the pane's factories.
struct EditionServices {
    FreedesktopTrash trash;
    std::unique_ptr<EditionActions> actions;

    EditionServices(UpdateEngine& engine, AppWorkspace& workspace)
        : trash(FreedesktopTrash::homeTrashFolderOfCurrentUser().value_or(std::filesystem::path("/nonexistent/Trash"))) {
        actions = std::make_unique<EditionActions>(EditionActions::Dependencies::overEngine(engine, workspace, trash));
    }
};

}  // namespace

void installDetailPaneSections(AppUpgradeDetailPane& pane, TandrelApp& app, AppWorkspace& workspace) {
    UpdateEngine& engine = *app.stateObjects().updateEngine;
    PreferencesStore& preferences = *app.stateObjects().preferencesStore;

    pane.setWhatsNewFactory([&app, &pane](const AppUpgradeDetailPresentation& presentation) -> QWidget* {
        std::shared_ptr<WhatsNewSection> section = app.makeWhatsNewSection(WhatsNewPresentation::from(presentation));
        if (!section) return nullptr;
        auto* widget = new WhatsNewSectionWidget(section);
        // A new presentation of the same application (another check, notes resolved) reaches the
        // section; another application gets a new section from the pane.
        std::weak_ptr<WhatsNewSection> weak = section;
        widget->keepAlive(token(pane.model().changed.subscribe([&pane, weak] {
            const auto shown = weak.lock();
            if (shown && pane.model().hasApp()) shown->follow(WhatsNewPresentation::from(pane.model().presentation()));
        })));
        return widget;
    });

    pane.setVersionBranchPickerFactory([&engine, &preferences](const AppWithUpdate& row) -> QWidget* {
        auto derive = [&engine, &preferences, id = row.id(), fallback = row] {
            return VersionBranchPicker::derive(engine, preferences, id, fallback);
        };
        auto* widget = new VersionBranchPickerWidget([&engine, derive](const std::optional<VersionBranchSelection>& selection) {
            engine.changeVersionBranch(selection, derive().app);
        });
        widget->setPicker(derive());
        widget->keepAlive(token(engine.didChange.subscribe([widget, derive](UpdateEngine::Field) { widget->setPicker(derive()); })));
        widget->keepAlive(token(preferences.didChange.subscribe([widget, derive](PreferencesStore::Field) { widget->setPicker(derive()); })));
        return widget;
    });

    auto editions = std::make_shared<EditionServices>(engine, workspace);
    pane.setEditionsNoteFactory([&engine, editions](const AppWithUpdate& row, const AppInstallation& newer) -> QWidget* {
        auto* widget = new EditionsNoteWidget(*editions->actions, row, newer);
        widget->keepAlive(token(engine.didChange.subscribe([widget](UpdateEngine::Field field) {
            if (field == UpdateEngine::Field::activeOperations) widget->refresh();
        })));
        widget->keepAlive(editions);
        return widget;
    });
}

}  // namespace tandrel
