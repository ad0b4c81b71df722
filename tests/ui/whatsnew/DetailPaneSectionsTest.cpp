/*
 * Builds the whole program with fakes and a throwaway folder, installs the extra sections into a
 * real detail pane and checks what one app row makes appear there. The row travels through the
 * pane to the notes card, whose blocks arrive from a worker, so the test waits for them and turns
 * the event loop before it measures anything.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <cstdlib>

#include "app/ShellFakes.h"
#include "app/TandrelApp.h"
#include "app/detail/UpdateEngineDetailAdapter.h"
#include "engine/UpdateEngine.h"
#include "settings/PreferencesStore.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"
#include "app/ListFakes.h"
#include "ui/detail/AppUpgradeDetailPane.h"
#include "ui/whatsnew/DetailPaneSections.h"
#include "ui/whatsnew/OriginalNotesWidget.h"
#include "ui/whatsnew/WhatsNewSectionWidget.h"

namespace tandrel {
namespace {

// The program's detail pane over a real composition root gets the What's New section and the
// version-branch picker of this folder.
TEST(DetailPaneSections, ThePaneShowsWhatsNewAndThePickerOfTheGraph) {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    test::FakeStatusItemHost host;
    test::FakeApplication application;
    // Work posted to the manual executor runs only when runPending is called; the last callback
    // lets the program drain that queue itself.
    ShellPlatform platform{main, host, application, nullptr, nullptr, nullptr, [&] { main.runPending(); }};
    TandrelAppOptions options = test::testAppOptions(dir.path(), clock, 2);
    // The empty host and port match every request and send it to port 1 of the loopback address.
    // The proxy is turned off below because it could otherwise carry requests elsewhere.
    options.http.connectTo = {"::127.0.0.1:1"};
    options.http.useEnvironmentProxy = false;
    // Nothing creates this path in the temporary folder, so an installed Homebrew is not run.
    options.brewCommand = (dir / "no-brew").string();
    auto app = std::make_unique<TandrelApp>(platform, std::move(options));
    const auto& state = app->makeStateObjects();
    {
        UpdateEngineDetailAdapter adapter(*state.updateEngine);
        test::FakeWorkspace workspace;
        AppUpgradeDetailPane pane(adapter, *state.preferencesStore, workspace);
        installDetailPaneSections(pane, *app, workspace);

        AppWithUpdate row;
        row.installation = test::makeInstallation("5.2", std::nullopt, "com.example.notable", "/Applications/Notable.app",
                                                  "sparkle");
        row.installation.name = "Notable";
        row.updateInfo = test::makeCandidate("5.2", std::nullopt, "sparkle");
        row.updateInfo->releaseNotes = "- Added tabs\n- Faster sync for large libraries\n- Fixed a crash when closing a window during sync";
        pane.setApp(row);
        pane.refreshNow();
        pane.show();

        auto* section = dynamic_cast<WhatsNewSectionWidget*>(pane.findChild<QWidget*>("whatsNew.section"));
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->section().presentation().bundleIdentifier, "com.example.notable");
        pane.resize(560, 900);
        // The notes are rendered on a worker: once there, their card takes their height, without
        // scrolling, inside the pane's own scrolling column.
        auto* notes = dynamic_cast<OriginalNotesWidget*>(pane.findChild<QWidget*>("whatsNew.notes"));
        ASSERT_NE(notes, nullptr);
        notes->waitForBlocks();
        // Layout changes arrive as posted events that can post more, hence several turns; the
        // fixed count keeps the loop finite.
        for (int turn = 0; turn < 30; ++turn) QApplication::processEvents();
        QWidget* card = notes->parentWidget();
        while (card && !qobject_cast<QScrollArea*>(card)) card = card->parentWidget();
        ASSERT_NE(card, nullptr);
        // The notes have three items, so a height above three text lines shows none is squeezed.
        EXPECT_GT(notes->height(), 3 * notes->fontMetrics().height());
        // A maximum of 0 means the column's content fits the viewport.
        EXPECT_EQ(static_cast<QScrollArea*>(card)->verticalScrollBar()->maximum(), 0);
        if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
            ASSERT_TRUE(pane.grab().save(QString::fromUtf8(folder) + "/detail-pane-whats-new.png"));
        }
        auto* menu = pane.findChild<QComboBox*>("versionBranch.menu");
        ASSERT_NE(menu, nullptr);
        // Entry 1 comes from the installed version: 5.2 gives major 5.
        EXPECT_EQ(menu->itemText(1), "Stay on 5.x");
    }
    // Work still queued runs here, after the pane is gone but while the app is alive.
    main.runPending();
}

}  // namespace
}  // namespace tandrel
