// The composition root's Homebrew models reach the main window: each Homebrew row of the sidebar
// shows its screen, and the terminal panel sits in the window, shown once a job is presented.

#include <gtest/gtest.h>

#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

#include <QApplication>

#include "app/ShellFakes.h"
#include "app/TandrelApp.h"
#include "engine/UpdateEngine.h"
#include "homebrew/BrewJobManager.h"
#include "settings/AppState.h"
#include "app/ListFakes.h"
#include "support/TempDir.h"
#include "ui/homebrew/HomebrewCombinedOutdatedWidget.h"
#include "ui/homebrew/HomebrewOutdatedWidget.h"
#include "ui/homebrew/HomebrewPackagesWidget.h"
#include "ui/homebrew/HomebrewScreens.h"
#include "ui/homebrew/TerminalPanelWidget.h"
#include "ui/list/AppListWidget.h"
#include "ui/main/MainWindow.h"
#include "ui/main/MainWindowToolbar.h"
#include "ui/shell/QtApplicationControl.h"

namespace tandrel {
namespace {

// Builds the app over fakes and a temporary folder, opens a real MainWindow on its models, and
// checks what the window shows as those models change. The test sets the filter on the shared app
// state and drives the terminal through the job manager and one real click; the widgets follow
// once pending work and Qt events have run. The first scan must end before any screen is checked,
// and the window must be destroyed before the app whose objects it refers to.
TEST(HomebrewWiring, TheSidebarsHomebrewRowsShowTheirScreensAndTheTerminalPanelIsInTheWindow) {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    test::FakeStatusItemHost host;
    test::FakeApplication application;
    ShellPlatform platform{main, host, application, nullptr, nullptr, nullptr, [&] { main.runPending(); }};
    TandrelAppOptions options = test::testAppOptions(dir.path(), clock);
    // Connections are directed to port 1 on loopback, and the proxy setting below keeps an
    // environment proxy from being used instead.
    options.http.connectTo = {"::127.0.0.1:1"};
    options.http.useEnvironmentProxy = false;
    // Nothing in the test creates this file, so the outcome does not depend on a Homebrew
    // installed on the machine.
    options.brewCommand = (dir / "no-brew").string();
    auto app = std::make_unique<TandrelApp>(platform, std::move(options));
    const auto& state = app->makeStateObjects();
    QtApplicationControl control;
    test::FakeWorkspace workspace;
    auto window = std::make_unique<MainWindow>(MainWindow::Dependencies{
        *state.appState, app->appListEngine(), app->engineViews(), *state.preferencesStore, app->shortcuts(),
        app->shortcutActions(), control, main, app->clock(), app->workerPool(), app->iconCache(),
        app->runningApplications(), workspace, {}, {}, {},
        {}, {}, [&app] { return homebrewListsState(*app); }, homebrewListCommands(*app), {}});
    auto guide = installHomebrewScreens(*window, *app, *state.appState, workspace);
    window->start();
    window->resize(1320, 820);
    window->show();
    // The condition is never true, so each call runs for its full 200 ms, handling main-executor
    // work and Qt events together.
    const auto settle = [&] {
        main.runUntil([&] {
            QApplication::processEvents();
            return false;
        }, std::chrono::milliseconds(200));
    };
    // The list shows "Scanning" until the first scan has ended.
    app->mainWindowDidAppear();
    // Sixty seconds is only the ceiling; the wait ends as soon as the scan flag is set, and a
    // timeout stops the test here.
    ASSERT_TRUE(main.runUntil([&] {
        QApplication::processEvents();
        return state.updateEngine->hasCompletedInitialScan();
    }, std::chrono::seconds(60)));
    struct Case {
        AppFilter filter;
        std::function<bool(QWidget*)> isScreen;
    };
    // Five filters share three widget classes. A missing screen fails as well, since dynamic_cast
    // of a null pointer gives null.
    const Case cases[] = {
        {AppFilter::homebrewOutdatedFormulae, [](QWidget* w) { return dynamic_cast<HomebrewOutdatedWidget*>(w) != nullptr; }},
        {AppFilter::homebrewOutdatedCasks, [](QWidget* w) { return dynamic_cast<HomebrewOutdatedWidget*>(w) != nullptr; }},
        {AppFilter::updatesCommandLine, [](QWidget* w) { return dynamic_cast<HomebrewCombinedOutdatedWidget*>(w) != nullptr; }},
        {AppFilter::libraryCommandLine, [](QWidget* w) { return dynamic_cast<HomebrewPackagesWidget*>(w) != nullptr; }},
        {AppFilter::homebrewPackages, [](QWidget* w) { return dynamic_cast<HomebrewPackagesWidget*>(w) != nullptr; }},
    };
    for (const Case& c : cases) {
        state.appState->setFilter(c.filter);
        settle();
        EXPECT_TRUE(c.isScreen(window->appList()->homebrewScreen())) << int(c.filter);
    }
    state.appState->setFilter(AppFilter::all);
    settle();
    // Leaving the Homebrew rows must take the screen away, not just cover it.
    EXPECT_EQ(window->appList()->homebrewScreen(), nullptr);

    // The search by object name starts at the window, so a match also proves the panel belongs to
    // its widget tree.
    auto* panel = dynamic_cast<TerminalPanelWidget*>(window->findChild<QWidget*>(QStringLiteral("terminalPanel")));
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->isVisible());  // no job yet
    QToolButton* terminal = window->listToolbar()->terminalButton();
    EXPECT_FALSE(terminal->isVisible());
    // A job (the installation opens the terminal) brings the list column's terminal toggle
    // without any other change of the window.
    app->brewJobManager()->requestHomebrewInstallation();
    settle();
    EXPECT_TRUE(terminal->isVisible());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(terminal->toolTip(), QStringLiteral("Hide Terminal"));
    // The toggle is animated: the card leaves before the panel hides.
    QTest::mouseClick(terminal, Qt::LeftButton);
    auto* transition = panel->findChild<QVariantAnimation*>(QStringLiteral("terminalCardTransition"));
    ASSERT_NE(transition, nullptr);
    EXPECT_EQ(transition->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(panel->isVisible());
    // Jumping to the end finishes the animation without waiting, and the panel must hide at once,
    // before any settle.
    transition->setCurrentTime(transition->duration());
    EXPECT_TRUE(panel->isHidden());
    settle();
    EXPECT_FALSE(app->brewJobManager()->isTerminalVisible());
    EXPECT_EQ(terminal->toolTip(), QStringLiteral("Show Terminal"));
    // The window's "terminal" action came with the job, too.
    ASSERT_TRUE(app->shortcutActions().window().has_value());
    EXPECT_TRUE(app->shortcutActions().window()->actions.contains("terminal"));
    // This time the change starts in the model, and the panel must follow without a click.
    app->brewJobManager()->setTerminalVisible(true);
    settle();
    EXPECT_TRUE(panel->isVisible());
    // front() needs a non-empty list: the job requested above must still be there, even after the
    // terminal was hidden.
    app->brewJobManager()->cancelJob(app->brewJobManager()->jobs().front().id);
    settle();

    guide.clear();
    // The window's state callback captures the app pointer by reference, so the window goes while
    // that pointer is still set.
    window.reset();
    app.reset();
}

}  // namespace
}  // namespace tandrel
