/*
 * Supplies the detail pane with factories that build its sections on demand for the application
 * shown. Each factory makes a model or borrows a shared service, wraps it in a widget and
 * subscribes the widget to later changes. The subscriptions, and the objects the callbacks need,
 * are handed to the widget's keepAlive(), which ties them to the widget. The factories capture the
 * program's services by reference, so those have to outlive the pane.
 */
#include "ui/whatsnew/DetailPaneSections.h"

#include <memory>
#include <optional>

#include "app/list/AppListEngine.h"
#include "app/TandrelApp.h"
#include "app/main/UpdateEngineViews.h"
#include "app/detail/AppUpgradeDetailView.h"
#include "app/whatsnew/EditionActions.h"
#include "app/whatsnew/VersionBranchPickerModel.h"
#include "app/whatsnew/WhatsNewSection.h"
#include "platform/Trash.h"
#include "settings/PreferencesStore.h"
#include "ui/detail/AppUpgradeDetailPane.h"
#include "ui/whatsnew/EditionsNoteWidget.h"
#include "ui/whatsnew/VersionBranchPickerWidget.h"
#include "ui/whatsnew/WhatsNewSectionWidget.h"

namespace tandrel {
namespace {

// Hides the subscription's type behind shared_ptr<void>, so keepAlive() can take different kinds;
// the subscription's own destructor still runs when the last holder lets go.
template <class Subscription>
std::shared_ptr<void> token(Subscription subscription) {
    return std::make_shared<Subscription>(std::move(subscription));
}

// What the edition actions need of the program, kept as long as the pane's factories.
struct EditionServices {
    // Declared before actions, so it exists when makeEditionActions() receives it and is destroyed
    // after them.
    FreedesktopTrash trash;
    std::unique_ptr<EditionActions> actions;

    // Without a home trash folder a path under /nonexistent stands in, so the services can still
    // be built.
    EditionServices(UpdateEngineViews& views, AppWorkspace& workspace)
        : trash(FreedesktopTrash::homeTrashFolderOfCurrentUser().value_or(std::filesystem::path("/nonexistent/Trash"))) {
        actions = views.makeEditionActions(workspace, trash);
    }
};

}  // namespace

AppUpgradeDetailPane::VersionBranchPickerFactory versionBranchPickerFactory(UpdateEngineViews& views,
                                                                           PreferencesStore& preferences) {
    return [&views, &preferences](const AppWithUpdate& row) -> QWidget* {
        std::shared_ptr<VersionBranchPickerModel> model = views.makeVersionBranchPicker(preferences, row);
        auto* widget = new VersionBranchPickerWidget(
            [model](const std::optional<VersionBranchSelection>& selection) { model->choose(selection); });
        widget->setPicker(model->picker());
        // The callback is stored in the model's own signal, so it takes a plain pointer; a shared
        // one would make the model keep itself alive.
        widget->keepAlive(token(model->changed.subscribe([widget, shown = model.get()] { widget->setPicker(shown->picker()); })));
        widget->keepAlive(model);
        return widget;
    };
}

void installDetailPaneSections(AppUpgradeDetailPane& pane, TandrelApp& app, AppWorkspace& workspace) {
    UpdateEngineViews& views = app.engineViews();
    AppListEngine& list = app.appListEngine();
    PreferencesStore& preferences = *app.stateObjects().preferencesStore;

    pane.setWhatsNewFactory([&app, &pane](const AppUpgradeDetailPresentation& presentation) -> QWidget* {
        std::shared_ptr<WhatsNewSection> section = app.makeWhatsNewSection(WhatsNewPresentation::from(presentation));
        // Without a section there is no widget, and the pane's factory returns null.
        if (!section) return nullptr;
        auto* widget = new WhatsNewSectionWidget(section);
        // A new presentation of the same application (another check, notes resolved) reaches the
        // section; another application gets a new section from the pane.
        std::weak_ptr<WhatsNewSection> weak = section;
        // The weak pointer keeps this subscription from prolonging the section's life, and
        // hasApp() is checked before the presentation is read.
        widget->keepAlive(token(pane.model().changed.subscribe([&pane, weak] {
            const auto shown = weak.lock();
            if (shown && pane.model().hasApp()) shown->follow(WhatsNewPresentation::from(pane.model().presentation()));
        })));
        return widget;
    });

    pane.setVersionBranchPickerFactory(versionBranchPickerFactory(views, preferences));

    // One set of services is shared by the factory and each note it makes.
    auto editions = std::make_shared<EditionServices>(views, workspace);
    pane.setEditionsNoteFactory([&list, editions](const AppWithUpdate& row, const AppInstallation& newer) -> QWidget* {
        auto* widget = new EditionsNoteWidget(*editions->actions, row, newer);
        widget->keepAlive(token(list.didChange.subscribe([widget](AppListEngine::Field field) {
            // Running operations can change whether the older copy may be removed; changes to
            // other fields are ignored here.
            if (field == AppListEngine::Field::activeOperations) widget->refresh();
        })));
        // The widget holds only a reference to the actions, so it also keeps their owner alive in
        // case the factory is replaced first.
        widget->keepAlive(editions);
        return widget;
    });
}

}  // namespace tandrel
