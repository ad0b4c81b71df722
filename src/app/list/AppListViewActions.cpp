// The row and selection actions of the application list.
#include <algorithm>

#include "app/list/AppListView.h"
#include "app/list/AppWorkspace.h"
#include "engine/AppFilterEngine.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

// Builds the actions offered for one application row, as a set of shortcut actions keyed by id and
// as a context menu, and carries them out through the engine, the preferences and the workspace.
// Both builders wrap member functions in closures that hold a copy of the row and check
// running_->view before calling back into the list. What is offered depends on the row's update,
// the ignored ids and, for shortcuts, the engine's active operations. An update that needs a
// migration confirmation is parked in pendingMigrationApp_ instead of started, and shortcuts are
// withheld while it is there.
enum class OperationGroup { cancellable, windingDown, notRunning };

// The in-progress test comes first, so it decides if a state satisfies both predicates; a state
// that satisfies neither counts as not running.
OperationGroup operationGroup(UpdateOperationState state) {
    if (isInProgress(state)) return OperationGroup::cancellable;
    if (isWindingDown(state)) return OperationGroup::windingDown;
    return OperationGroup::notRunning;
}

// A filter not listed here falls to the default and keeps the row shortcuts, so a new filter with
// its own view has to be added to the cases.
bool showsOtherViews(AppFilter filter) {
    switch (filter) {
        case AppFilter::recentlyUpdated:
        case AppFilter::homebrewPackages:
        case AppFilter::libraryCommandLine:
        case AppFilter::updatesCommandLine:
        case AppFilter::homebrewOutdatedFormulae:
        case AppFilter::homebrewOutdatedCasks: return true;
        default: return false;
    }
}

bool needsMigrationConfirmation(const AppWithUpdate& row) {
    return row.updateInfo && row.updateInfo->archMigrationNeedsConfirmation();
}

}  // namespace

// Compares the presence of the sets and their action ids, not the callables. Going from no set to
// an empty one is a change; the same ids bound to another row are not.
bool AppListView::shortcutActionsChanged(const std::optional<TandrelShortcutActions>& before,
                                         const std::optional<TandrelShortcutActions>& after) {
    const auto actionIds = [](const std::optional<TandrelShortcutActions>& set) {
        std::vector<std::string> ids;
        if (set)
            for (const auto& [id, action] : set->actions) ids.push_back(id);
        return ids;
    };
    return before.has_value() != after.has_value() || actionIds(before) != actionIds(after);
}

std::optional<TandrelShortcutActions> AppListView::selectionShortcutActions(const std::optional<AppWithUpdate>& selected,
                                                                            AppFilter filter) const {
    if (!selected || showsOtherViews(filter) || pendingMigrationApp_) return std::nullopt;
    // Actions run later on the main thread; they reach the list through its liveness token.
    const auto running = running_;
    // Copied by value, so each action keeps the row it was made for even if the selection has
    // moved on by the time it runs.
    const AppWithUpdate row = *selected;
    const auto with = [running, row](void (AppListView::*operation)(const AppWithUpdate&)) {
        return [running, row, operation] {
            if (running->view) (running->view->*operation)(row);
        };
    };
    TandrelShortcutActions set;
    set.actions["openSelected"] = with(&AppListView::openSelected);
    set.actions["revealSelected"] = with(&AppListView::revealSelected);
    set.actions["copyPath"] = with(&AppListView::copyInstallPath);
    set.actions["checkSelected"] = with(&AppListView::checkSelected);
    set.actions["ignoreSelected"] = with(&AppListView::toggleIgnoreSelected);
    // A running operation on this row replaces the update actions: a cancellable one adds
    // cancelSelected, one winding down adds nothing, and both return before updateSelected is
    // considered. Operations that are not running are passed over and the search goes on.
    for (const AppListOperation& operation : engine_.activeOperations()) {
        if (operation.installationId != row.installation.id) continue;
        const OperationGroup group = operationGroup(operation.state);
        if (group == OperationGroup::notRunning) continue;
        if (group == OperationGroup::cancellable) {
            set.actions["cancelSelected"] = [running, id = operation.id] {
                if (running->view) running->view->cancelOperation(id);
            };
        }
        return set;
    }
    if (hasUpdate(row)) {
        set.actions["updateSelected"] = with(&AppListView::requestUpdate);
        // An update can be reported without updateInfo; then only updateSelected is offered,
        // because the skip closure dereferences updateInfo in its copy of the row.
        if (row.updateInfo) {
            set.actions["skipSelected"] = [running, row] {
                if (running->view) running->view->skipVersion(row, row.updateInfo->latestVersion);
            };
        }
    }
    return set;
}

std::pair<std::string, std::string> AppListView::updateMenuLabel(const AppWithUpdate& row) {
    // The store source is tested first, so such a row keeps this label even when its update also
    // needs a migration confirmation.
    if (AppFilterEngine::sourceType(row) == AppSourceType::appStore)
        return {localized("Update with Tandrel"), "app.badge.fill"};
    if (needsMigrationConfirmation(row)) return {localized("Switch to Native arm64 Build"), "cpu"};
    return {localized("Update"), "arrow.down.circle.fill"};
}

std::vector<AppListView::MenuItem> AppListView::rowContextMenu(const AppWithUpdate& row) const {
    const auto running = running_;
    const auto with = [running, row](void (AppListView::*operation)(const AppWithUpdate&)) {
        return std::function<void()>([running, row, operation] {
            if (running->view) (running->view->*operation)(row);
        });
    };
    std::vector<MenuItem> items;
    if (hasUpdate(row)) {
        auto [title, symbol] = updateMenuLabel(row);
        items.push_back({title, symbol, with(&AppListView::requestUpdate)});
        if (row.updateInfo) {
            items.push_back({localized("Skip Version ") + row.updateInfo->latestVersion, "forward.fill",
                             [running, row] {
                                 if (running->view) running->view->skipVersion(row, row.updateInfo->latestVersion);
                             }});
        }
    }
    items.push_back({localized("Check for Update"), "arrow.clockwise", with(&AppListView::checkSelected)});
    items.push_back({});
    items.push_back({localized("Open"), "play.fill", with(&AppListView::openSelected)});
    items.push_back({localized("Show in Folder"), "folder.fill", with(&AppListView::revealInFinder)});
    // Read when the menu is built, so a menu holds either Ignore or Restore, never both.
    if (!preferences_.settings().ignoredAppIds.contains(row.installation.id))
        items.push_back({localized("Ignore"), "eye.slash", with(&AppListView::ignoreApp)});
    else
        items.push_back({localized("Restore"), "eye.fill", with(&AppListView::restoreApp)});
    items.push_back({localized("Copy Install Path"), "doc.on.doc", with(&AppListView::copyInstallPath)});
    return items;
}

void AppListView::openSelected(const AppWithUpdate& row) { workspace_.open(row.installation.installLocation); }

void AppListView::revealSelected(const AppWithUpdate& row) { workspace_.reveal(row.installation.installLocation); }

void AppListView::revealInFinder(const AppWithUpdate& row) { workspace_.reveal(row.installation.installLocation); }

void AppListView::copyInstallPath(const AppWithUpdate& row) {
    workspace_.copyText(row.installation.installLocation.string());
}

void AppListView::checkSelected(const AppWithUpdate& row) { engine_.refreshUpdate(row.installation); }

// The ignored ids are read when the action runs, not when it was made, so the choice follows the
// current preferences.
void AppListView::toggleIgnoreSelected(const AppWithUpdate& row) {
    if (preferences_.settings().ignoredAppIds.contains(row.installation.id))
        restoreApp(row);
    else
        ignoreApp(row);
}

void AppListView::ignoreApp(const AppWithUpdate& row) {
    preferences_.ignoreApp(row.installation.id,
                           IgnoredAppMetadata{row.installation.name, row.installation.bundleIdentifier,
                                              row.installation.installLocation});
}

// Unlike ignoring, which only records the preference, restoring also asks the engine to refresh
// the row's update, after the id has been taken off the ignored list.
void AppListView::restoreApp(const AppWithUpdate& row) {
    preferences_.unignoreApp(row.installation.id);
    engine_.refreshUpdate(row.installation);
}

// Keyed by bundle identifier, whereas ignoring uses the installation id: two installations with
// the same bundle identifier pass the same key here.
void AppListView::skipVersion(const AppWithUpdate& row, const std::string& version) {
    preferences_.skipVersion(row.installation.bundleIdentifier, version);
}

void AppListView::requestUpdate(const AppWithUpdate& row) {
    if (needsMigrationConfirmation(row)) {
        // Stored before changed is emitted, so a listener that reacts at once finds the pending
        // row. A later request that needs confirmation overwrites it.
        pendingMigrationApp_ = row;
        changed.emit();
        return;
    }
    engine_.performUpdate(row);
}

// Looks the operation up again by id, because it may have ended or begun winding down since the
// action was made; in either case nothing is cancelled.
void AppListView::cancelOperation(const Uuid& operationId) {
    for (const AppListOperation& operation : engine_.activeOperations()) {
        if (operation.id != operationId) continue;
        if (operationGroup(operation.state) == OperationGroup::cancellable) engine_.cancelOperation(operation);
        return;
    }
}

void AppListView::startScan() { engine_.scanForApps(true, {}); }

void AppListView::rescanAction() {
    engine_.forceManualRefresh();
    AppListEngine* engine = &engine_;
    // The update check is handed over as the scan's completion instead of being called on the next
    // line, so it waits until the engine reports back.
    engine_.scanForApps(false, [engine] { engine->checkForUpdates(); });
}

}  // namespace tandrel
