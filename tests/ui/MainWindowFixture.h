#pragma once

#include <QApplication>
#include <memory>

#include "app/main/KeyboardShortcutStore.h"
#include "app/ListFakes.h"
#include "app/main/MainWindowCommands.h"
#include "app/list/UpdateEngineListAdapter.h"
#include "app/main/UpdateEngineViews.h"
#include "platform/RunningApplications.h"
#include "library/AppIconCache.h"
#include "settings/AppState.h"
#include "support/EngineFakes.h"
#include "ui/list/AppIconProvider.h"
#include "ui/list/AppListWidget.h"
#include "ui/main/MainWindow.h"
#include "ui/shell/QtApplicationControl.h"

namespace tandrel::test {

// The program's main window over a real engine in a temporary folder, on the manual clock and main
// executor; icons come from `iconLoader` (none by default), "Open" and "Show in file manager" go to
// a recording workspace. `configure` may change the window's dependencies before it is built.
struct MainWindowFixture {
    EngineHarness harness;
    AppState appState{*harness.defaults};
    KeyboardShortcutStore shortcuts{*harness.defaults};
    ShortcutActionHub hub;
    QtApplicationControl control;
    UpdateEngineListAdapter listEngine{*harness.engine, UpdateEngineListAdapter::engineOperations(*harness.engine)};
    UpdateEngineViews engineViews{*harness.engine};
    ProcRunningApplications runningApplications;
    AppIconCache icons;
    FakeWorkspace workspace;
    std::unique_ptr<MainWindow> window;

    explicit MainWindowFixture(AppIconCache::Loader iconLoader = [](const std::filesystem::path&) { return AppIconImage{}; },
                               const std::function<void(MainWindow::Dependencies&)>& configure = {})
        : MainWindowFixture(false, {}, std::move(iconLoader), configure) {}

    // With the engine's own start-up recovery switch and dependencies.
    MainWindowFixture(bool requiresStartupRecovery, const std::function<void(UpdateEngine::Dependencies&)>& configureEngine,
                      AppIconCache::Loader iconLoader = [](const std::filesystem::path&) { return AppIconImage{}; },
                      const std::function<void(MainWindow::Dependencies&)>& configure = {})
        : harness(requiresStartupRecovery, configureEngine), icons(std::move(iconLoader)) {
        MainWindow::Dependencies dependencies{appState, listEngine, engineViews, *harness.preferences, shortcuts,
                                              hub, control, harness.main, harness.clock, harness.pool, icons,
                                              runningApplications, workspace,
                                              {}, {}, {}, {}, {}, {}, {},
                                              [](std::size_t) { return std::size_t(0); }};
        dependencies.logSources.healthMonitor = &harness.health;
        if (configure) configure(dependencies);
        window = std::make_unique<MainWindow>(std::move(dependencies));
        window->start();
    }

    ~MainWindowFixture() {
        if (window) window->appList()->icons().waitForLoads();
        window.reset();
    }

    // Runs the main executor's queue and Qt's events until both are quiet.
    void settle() {
        for (int i = 0; i < 6; ++i) {
            harness.main.runPending();
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
};

}  // namespace tandrel::test
