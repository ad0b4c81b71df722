/*
 * Drives a MainWindow through a test fixture and checks what its sidebar, list, toolbars, menus
 * and detail pane show. Where a case needs an application, it pushes a row into the fixture's
 * engine, selects it by id and lets pending work settle before it reads the widgets. The icon
 * cases also hand the fixture their own icon loader, then compare one pixel of the drawn header
 * with the colour that loader supplied. The language case replaces strings in a slot shared by the
 * whole process, so it has to put the slot back at its end.
 */
#include "ui/main/MainWindow.h"

#include <gtest/gtest.h>

#include <QListWidget>
#include <QAction>
#include <QBuffer>
#include <QLineEdit>
#include <QImage>
#include <QPixmap>
#include <QSplitter>
#include <QPropertyAnimation>
#include <QTest>
#include <QToolButton>
#include <QToolBar>

#include "app/list/AppListView.h"
#include "library/IcnsReader.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/list/LiquidGlassSearchField.h"
#include "ui/main/MainWindowFrame.h"
#include "ui/main/MainWindowMenus.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"
#include "ui/list/AppIconProvider.h"
#include "ui/MainWindowFixture.h"
#include "ui/design/AppSidebarRow.h"
#include "ui/detail/AppUpgradeDetailPane.h"
#include "ui/list/AppListWidget.h"
#include "ui/main/MainWindowToolbar.h"
#include "ui/main/SidebarWidget.h"

namespace tandrel {
namespace {

// The tests call this again whenever they need the row's id or installation instead of keeping the
// first copy, so two calls must give rows with equal ids. The status and the update flag are set
// by hand beside the candidate, 1.4 over the installed 1.0.
AppWithUpdate viewer() {
    AppWithUpdate row;
    row.installation = test::makeInstallation("1.0", std::nullopt, "com.example.viewer", "/Applications/Viewer.app");
    row.installation.name = "Viewer";
    row.updateInfo = test::makeCandidate("1.4");
    row.baseStatus = AppStatus::updateAvailable;
    row.baseIsUpdateAvailable = true;
    return row;
}

// Every widget under `root` that was created but is not shown while the window is.
std::vector<QString> hiddenWidgets(QWidget& root) {
    // Only direct children are looked at: for the splitter, its columns and handles, not what is
    // nested inside them.
    std::vector<QString> hidden;
    for (QWidget* widget : root.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // The splitter never shows the handle before its first column.
        if (widget->isWindow() || widget->inherits("QMenu") || widget->inherits("QSplitterHandle")) continue;
        // isVisible() is also false when a parent is hidden, so the window must be shown before
        // this runs. Name and class go into the text to make a failure readable.
        if (!widget->isVisible()) hidden.push_back(widget->objectName() + " " + widget->metaObject()->className());
    }
    return hidden;
}

TEST(MainWindow, IsBuiltOnceWithTheSidebarToolbarListAndDetailPaneItShows) {
    test::MainWindowFixture f;
    MainWindow& window = *f.window;
    EXPECT_EQ(window.objectName(), QStringLiteral("tandrel.mainWindow"));
    EXPECT_EQ(window.minimumSize(), MainWindow::kMinimumSize);
    f.harness.engine->applyApps({viewer()});
    window.resize(1320, 820);  // wider than the offscreen screen, whose free area the first size fits
    window.show();
    f.settle();

    // The splitter holds the sidebar and the list, both shown; the list's detail column holds the
    // detail pane. Nothing in the window is a hidden copy: no stand-in list, no hidden toolbar item.
    auto* splitter = window.findChild<QSplitter*>(QStringLiteral("mainSplitter"));
    // The ASSERT forms leave the test here, so the lines below never use a null splitter or a
    // missing column.
    ASSERT_NE(splitter, nullptr);
    ASSERT_EQ(splitter->count(), 2);
    EXPECT_EQ(splitter->widget(0), window.sidebar());
    EXPECT_EQ(splitter->widget(1), window.appList());
    const auto hidden = hiddenWidgets(*splitter);
    EXPECT_TRUE(hidden.empty()) << (hidden.empty() ? "" : hidden.front().toStdString());
    // findChildren searches the whole tree by default, so these counts cover nested widgets too,
    // unlike hiddenWidgets.
    EXPECT_EQ(window.findChildren<QListWidget*>().size(), 0);
    auto* bar = window.findChild<QToolBar*>(QStringLiteral("mainToolbar"));
    ASSERT_NE(bar, nullptr);
    for (QAction* action : bar->actions()) EXPECT_TRUE(action->isVisible());
    EXPECT_TRUE(window.toolbar()->isVisible());
    EXPECT_EQ(window.findChildren<SidebarWidget*>().size(), 1);
    EXPECT_EQ(window.findChildren<AppUpgradeDetailPane*>().size(), 1);

    // The engine's row reaches the sidebar's count and the list; selecting it fills the pane.
    EXPECT_EQ(window.sidebarModel().count(AppFilter::updatesApps), 1);
    EXPECT_TRUE(window.sidebar()->row(AppFilter::updatesApps)->isVisible());
    window.selectApp(viewer().id());
    f.settle();
    ASSERT_TRUE(window.appList()->detailColumnShown());
    EXPECT_EQ(window.appList()->currentDetail(), window.detailPane());
    EXPECT_TRUE(window.detailPane()->isVisible());
    ASSERT_TRUE(window.detailPane()->model().hasApp());
    EXPECT_EQ(window.detailPane()->model().displayedApp().installation.name, "Viewer");

    // grab() renders the whole window into a pixmap. A pixmap's size is in device pixels, so the
    // two sizes agree only at a device pixel ratio of 1.
    const QPixmap picture = window.grab();
    EXPECT_EQ(picture.size(), window.size());
}

TEST(MainWindow, TheSidebarMovesOutAndBackInOverItsAnimation) {
    test::MainWindowFixture f;
    MainWindow& window = *f.window;
    window.show();
    f.settle();
    // The width before any toggle is the reference: each return of the sidebar has to end at
    // exactly this value.
    const int shownWidth = window.sidebar()->width();
    ASSERT_GE(shownWidth, SidebarWidget::kMinimumWidth);
    // qWaitFor runs the event loop while it polls, which is what lets the animation advance. It
    // returns as soon as the animation stops; the 60 s only limit a hang. The animation is
    // dereferenced, so call this after a toggle.
    const auto arrive = [&] {
        return QTest::qWaitFor([&] { return window.sidebarAnimation()->state() == QAbstractAnimation::Stopped; },
                               60000);
    };

    window.toggleSidebar();
    ASSERT_NE(window.sidebarAnimation(), nullptr);
    EXPECT_EQ(window.sidebarAnimation()->duration(), 180);
    EXPECT_EQ(window.sidebarAnimation()->easingCurve().type(), QEasingCurve::InOutQuad);
    EXPECT_EQ(window.sidebarAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(window.sidebar()->isVisible());  // still moving out
    ASSERT_TRUE(arrive());
    EXPECT_FALSE(window.isSidebarShown());
    EXPECT_FALSE(window.sidebar()->isVisible());

    window.toggleSidebar();
    // Moving in, the sidebar is visible from the start of the animation; moving out, it is hidden
    // only once the animation has stopped.
    EXPECT_TRUE(window.sidebar()->isVisible());
    ASSERT_TRUE(arrive());
    f.settle();
    EXPECT_TRUE(window.isSidebarShown());
    EXPECT_EQ(window.sidebar()->width(), shownWidth);
    // Checked apart from the width, because a toggle that left a changed minimum behind could
    // still end at the right width.
    EXPECT_EQ(window.sidebar()->minimumWidth(), SidebarWidget::kMinimumWidth);

    // Toggled again while moving: it turns round from where it is.
    window.toggleSidebar();
    // No events run between the two calls, so the second finds the first move barely begun. Two
    // toggles cancel out, and the sidebar must end shown at its old width.
    window.toggleSidebar();
    ASSERT_TRUE(arrive());
    f.settle();
    EXPECT_TRUE(window.sidebar()->isVisible());
    EXPECT_EQ(window.sidebar()->width(), shownWidth);
}

TEST(MainWindow, TheListColumnsSettingsButtonOpensSettingsAndTheTerminalToggleWaitsForJobs) {
    // Declared before the fixture, so the counter outlives the window and the callback that refers
    // to it.
    int opened = 0;
    test::MainWindowFixture f;
    f.control.setActions({[&] { ++opened; }, {}, {}});
    MainWindow& window = *f.window;
    window.show();
    f.settle();
    ASSERT_NE(window.listToolbar(), nullptr);
    EXPECT_TRUE(window.listToolbar()->settingsButton()->isVisible());
    EXPECT_EQ(window.listToolbar()->settingsButton()->text(), QStringLiteral("Settings"));
    // No Homebrew jobs: no terminal toggle.
    EXPECT_FALSE(window.listToolbar()->terminalButton()->isVisible());
    // The count is read straight after the click, with no settling between, so the button must
    // reach the callback synchronously.
    window.listToolbar()->settingsButton()->click();
    EXPECT_EQ(opened, 1);
}

TEST(MainWindow, ListAndDetailPaneUseTheOneWorkspace) {
    test::MainWindowFixture f;
    f.harness.engine->applyApps({viewer()});
    f.window->show();
    f.settle();
    f.window->selectApp(viewer().id());
    f.settle();
    f.window->appList()->view().openSelected(viewer());
    f.window->appList()->view().revealSelected(viewer());
    // The operation is a default one, so the copied text is not fixed here; only the "copy "
    // prefix is checked below.
    f.window->detailPane()->model().progress().copyLog(DetailOperation{});
    // Stops the test before the indexing below could run past the end of a shorter list. One
    // shared list also proves the order across both panes: open, reveal, copy.
    ASSERT_EQ(f.workspace.calls.size(), 3u);
    EXPECT_EQ(f.workspace.calls[0], "open /Applications/Viewer.app");
    EXPECT_EQ(f.workspace.calls[1], "reveal /Applications/Viewer.app");
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test.
    EXPECT_EQ(f.workspace.calls[2].rfind("copy ", 0), 0u);
}

// The detail pane's header shows the application's own icon, from the source the list draws
// its rows with; a bundle without an icon shows the same placeholder in both.
TEST(MainWindow, DetailHeaderShowsTheIconTheListShows) {
    QImage red(64, 64, QImage::Format_ARGB32);
    // PNG is lossless, so this exact colour can be expected again from the header's pixel.
    red.fill(QColor(220, 20, 30));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    int loads = 0;
    test::MainWindowFixture f([&](const std::filesystem::path& bundle) -> AppIconImage {
        ++loads;
        if (bundle != "/Applications/Viewer.app") return {};
        return std::make_shared<IcnsImage>(IcnsImage{png.toStdString(), 64, 64});
    });
    f.harness.engine->applyApps({viewer()});
    f.window->show();
    f.window->selectApp(viewer().id());
    f.settle();
    QWidget* icon = f.window->detailPane()->findChild<QWidget*>(QStringLiteral("detail.icon"));
    ASSERT_NE(icon, nullptr);
    // Each pass runs the harness's own queue and then Qt's events, until the cache holds an icon
    // for this path and this revision. Sampling the header earlier could catch the placeholder.
    ASSERT_TRUE(f.harness.main.runUntil([&] {
        QApplication::processEvents();
        return f.window->appList()
            ->icons()
            .cached(QStringLiteral("/Applications/Viewer.app"), AppIconProvider::revisionOf(viewer().installation))
            .has_value();
    }));
    f.settle();
    const QImage shown = icon->grab().toImage();
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(220, 20, 30));
    EXPECT_EQ(loads, 1);  // one load serves the row and the header
}

// After an update the detail header shows the new bundle's icon, and after a rollback the earlier
// bundle's icon again, never the one of the version it left.
TEST(MainWindow, AnUpdatedOrRolledBackBundleShowsItsOwnIcon) {
    test::TempDir dir;
    const auto png = [](const QString& colour) {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(QColor(colour));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes.toStdString();
    };
    // The colour is read from the bundle on disk at load time, so the icon tells which bundle
    // stood at the path when it was loaded.
    test::MainWindowFixture f([&](const std::filesystem::path& bundle) -> AppIconImage {
        const std::string colour = test::readFile(bundle / "Contents/Resources/colour");
        return std::make_shared<IcnsImage>(IcnsImage{png(QString::fromStdString(colour)), 64, 64});
    });
    const auto makeBundle = [&](const std::string& folder, const std::string& version, const std::string& colour) {
        dir.write(folder + "/Contents/Info.plist", "<plist>" + version + "</plist>");
        dir.write(folder + "/Contents/Resources/colour", colour);
        return dir / folder;
    };
    const std::filesystem::path app = makeBundle("Applications/Viewer.app", "1.0", "#dc141e");
    // Starts from viewer() to keep its update state, then replaces the installation with one at
    // the temporary path. Version and modification date both vary, so the rows give revisionOf
    // different input for the same path.
    const auto installed = [&](const std::string& version, double modified) {
        AppWithUpdate row = viewer();
        row.installation = test::makeInstallation(version, std::nullopt, "com.example.viewer", app);
        row.installation.name = "Viewer";
        row.installation.lastModifiedDate = modified;
        return row;
    };
    const auto headerColour = [&](const AppWithUpdate& row) {
        f.harness.engine->applyApps({row});
        f.window->selectApp(row.id());
        f.settle();
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda returns
        // a colour.
        EXPECT_TRUE(f.harness.main.runUntil([&] {
            QApplication::processEvents();
            return f.window->appList()
                ->icons()
                .cached(QString::fromStdString(app.string()), AppIconProvider::revisionOf(row.installation))
                .has_value();
        }));
        f.settle();
        QWidget* icon = f.window->detailPane()->findChild<QWidget*>(QStringLiteral("detail.icon"));
        // An invalid colour equals none of the expected ones, so a missing icon widget fails the
        // caller's comparison.
        if (!icon) return QColor();
        const QImage shown = icon->grab().toImage();
        return shown.pixelColor(shown.width() / 2, shown.height() / 2);
    };
    f.window->show();
    // #dc141e is 220, 20, 30 in decimal, the red of the previous test.
    EXPECT_EQ(headerColour(installed("1.0", 1000)), QColor("#dc141e"));

    const std::filesystem::path backup = dir / "backup/Viewer.app";
    std::filesystem::create_directories(backup.parent_path());
    // The old bundle has to leave first: renaming a directory onto one that is not empty fails.
    // The path then stays the same while the bundle behind it changes.
    std::filesystem::rename(app, backup);
    std::filesystem::rename(makeBundle("staging/Viewer.app", "1.4", "#1e50dc"), app);
    EXPECT_EQ(headerColour(installed("1.4", 2000)), QColor("#1e50dc"));

    std::filesystem::rename(app, dir / "staging/Viewer.app");
    std::filesystem::rename(backup, app);
    // Same version and date as the first call, so an icon cached then may already satisfy the
    // wait; either way the header must leave the 1.4 blue.
    EXPECT_EQ(headerColour(installed("1.0", 1000)), QColor("#dc141e"));
}

// A change of the interface language reaches the menus, the sidebar and the list at once.
TEST(MainWindow, ALanguageChangeDrawsTheTextsAgain) {
    test::MainWindowFixture f;
    f.window->show();
    f.settle();
    // The pointer is kept across the language change, so the menu must give this same action a new
    // text rather than replace it.
    QAction* settings = f.window->frame().menus().action("preferences");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->text(), QStringLiteral("Settings\u2026"));
    EXPECT_EQ(f.window->sidebar()->row(AppFilter::upToDate)->label(), "Up to Date");

    LanguageBundleSlot::shared().set(std::make_shared<const LocalizedStrings>(
        std::map<std::string, std::string, std::less<>>{{"Settings\u2026", "Einstellungen\u2026"},
                                                        {"Up to Date", "Aktuell"},
                                                        {"Search apps\u2026", "Apps suchen\u2026"}}));
    // Emitted after the new table is in place, because the listeners fetch their texts again when
    // they hear it.
    f.harness.preferences->didChange.emit(PreferencesStore::Field::languageRevision);
    f.settle();
    EXPECT_EQ(settings->text(), QStringLiteral("Einstellungen\u2026"));
    EXPECT_EQ(f.window->sidebar()->row(AppFilter::upToDate)->label(), "Aktuell");
    EXPECT_EQ(f.window->appList()->searchField()->lineEdit()->placeholderText(), QStringLiteral("Apps suchen\u2026"));
    // The slot outlives this test; without the reset, later tests in the process would find German
    // texts where they expect English.
    LanguageBundleSlot::shared().set(nullptr);
}

}  // namespace
}  // namespace tandrel
