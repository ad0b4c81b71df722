/*
 * Tests the menu bar item: its badge count, its appearance, its menu and its lifetime. Rows go
 * into a real engine from the harness, and the bound controller turns engine and preference
 * changes into a count and then into the appearance of a fake status item. setupStatusItem()
 * creates the item, bind() subscribes and teardown() undoes both. The static count function serves
 * as the reference for the count the controller keeps up to date.
 */
#include "app/shell/MenuBarController.h"

#include <gtest/gtest.h>

#include "app/ShellFakes.h"
#include "model/AppInstallation.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::FakeApplication;
using test::FakeStatusItemHost;
using test::FakeWindow;

// A row that counts as an update in every respect; the tests below each take away or add one
// property to see whether it still counts.
AppWithUpdate updateRow(const std::string& bundleIdentifier, const std::string& path) {
    AppWithUpdate row;
    row.installation = test::makeInstallation("1.0", std::nullopt, bundleIdentifier, path);
    row.updateInfo = test::makeCandidate("2.0");
    row.baseStatus = AppStatus::updateAvailable;
    row.baseIsUpdateAvailable = true;
    return row;
}

// The controller is declared last and so destroyed first, while the engine, preferences, host and
// application it was given still exist.
struct MenuBarFixture : ::testing::Test {
    test::EngineHarness harness;
    FakeStatusItemHost host;
    FakeApplication application;
    MenuBarController controller{host, application};

    // Replaces the whole list with this many countable rows; 0 empties it.
    void applyUpdates(int count) {
        std::vector<AppWithUpdate> rows;
        for (int i = 0; i < count; ++i) {
            rows.push_back(updateRow("com.example.app" + std::to_string(i), "/Applications/App" + std::to_string(i) + ".app"));
        }
        harness.engine->applyApps(rows);
    }
};

TEST(MenuBarControllerCount, CountsOnlyAnnouncedUpdates) {
    const AppWithUpdate plain = updateRow("com.example.a", "/Applications/A.app");
    AppWithUpdate ignored = updateRow("com.example.b", "/Applications/B.app");
    AppWithUpdate cellar = updateRow("com.example.c", "/Applications/C.app");
    cellar.isCellarApp = true;
    AppWithUpdate noUpdate = updateRow("com.example.d", "/Applications/D.app");
    // The candidate is still there, but the flag is off, and that alone removes the row from the
    // count.
    noUpdate.baseIsUpdateAvailable = false;
    AppWithUpdate withoutInfo = updateRow("com.example.e", "/Applications/E.app");
    // The opposite case: the flag stays on without a candidate, and the row counts.
    withoutInfo.updateInfo.reset();
    // A candidate of another edition while a newer edition is installed beside it.
    AppWithUpdate outside;
    outside.installation = test::makeInstallation("2023.3.2", std::nullopt, std::string(kEditionProductBundleIdentifier),
                                                  "/Applications/Product 2023.3.app");
    outside.updateInfo = test::makeCandidate("2024.1");
    outside.baseIsUpdateAvailable = true;
    outside.newerInstalledEdition = test::makeInstallation("2024.1.0", std::nullopt,
                                                           std::string(kEditionProductBundleIdentifier),
                                                           "/Applications/Product 2024.1.app");
    // Guards the setup: if the two editions did not make the candidate an outside one, the count
    // below would test something else.
    ASSERT_TRUE(outside.candidateOutsideInstalledEdition());

    EXPECT_EQ(MenuBarController::availableUpdateCount({plain, ignored, cellar, noUpdate, withoutInfo, outside},
                                                      {ignored.installation.id}),
              2);  // plain, and the row without update information
}

TEST_F(MenuBarFixture, BadgeShowsTheCountWithItsAccessibleText) {
    // The rows arrive before the controller is bound, so the badge shows 3 only because bind()
    // takes over the current state and does not wait for the next change.
    applyUpdates(3);
    controller.setupStatusItem();
    controller.bind(*harness.preferences, *harness.engine);
    ASSERT_NE(host.current, nullptr);
    const StatusItemAppearance shown = host.current->shown;
    EXPECT_EQ(shown.title, "3");
    EXPECT_EQ(shown.length, StatusItemAppearance::Length::variable);
    EXPECT_EQ(shown.imagePosition, StatusItemAppearance::ImagePosition::imageLeft);
    EXPECT_TRUE(shown.monospacedDigitFont);
    EXPECT_EQ(shown.accessibilityLabel, "Tandrel, 3 updates available");

    applyUpdates(0);
    // At zero every part returns to the plain form together: square length, icon only, no title,
    // no digit font and a label without a count. Comparing the whole struct catches a leftover of
    // the earlier badge.
    EXPECT_EQ(host.current->shown, (StatusItemAppearance{StatusItemAppearance::Length::square,
                                                         StatusItemAppearance::ImagePosition::imageOnly, "", false,
                                                         "Tandrel"}));

    // With the badge setting off the item shows the icon alone, whatever the count.
    harness.preferences->setShowMenuBarBadgeCount(false);
    applyUpdates(2);
    EXPECT_EQ(host.current->shown.title, "");
    EXPECT_EQ(host.current->shown.length, StatusItemAppearance::Length::square);
}

TEST_F(MenuBarFixture, OnlyWithUpdatesRemovesAndRestoresTheItem) {
    applyUpdates(1);
    harness.preferences->setMenuBarOnlyWithUpdates(true);
    controller.setupStatusItem();
    controller.bind(*harness.preferences, *harness.engine);
    ASSERT_NE(host.current, nullptr);

    // (A bind may remove and re-create the item before it settles; the state after it counts.)
    applyUpdates(0);
    EXPECT_EQ(host.current, nullptr);
    EXPECT_EQ(controller.statusItem(), nullptr);
    // Binding may already have created the item more than once, so the restore is measured as one
    // more than this number and not as a fixed total.
    const int createdBefore = host.created;

    applyUpdates(1);
    ASSERT_NE(host.current, nullptr);
    EXPECT_EQ(host.current->shown.title, "1");
    EXPECT_EQ(host.created, createdBefore + 1);
}

TEST_F(MenuBarFixture, UnchangedCountsAndIgnoredRowsCauseNoExtraBadgeUpdate) {
    applyUpdates(2);
    controller.setupStatusItem();
    controller.bind(*harness.preferences, *harness.engine);
    // Also taken after binding, since binding may update the badge itself.
    const auto before = controller.badgeUpdates();
    applyUpdates(2);  // other rows, same count
    EXPECT_EQ(controller.badgeUpdates(), before);

    // The preference change alone lowers the count from 2 to 1; no new rows are applied.
    harness.preferences->setIgnoredAppIds({harness.engine->apps().front().installation.id});
    EXPECT_EQ(controller.lastUpdateCount(), 1);
    EXPECT_EQ(host.current->shown.title, "1");
}

// Check batches move the count by the rows they replaced; after each change it equals a count over
// the whole list.
TEST_F(MenuBarFixture, TheCountEqualsARecountAfterEveryBatch) {
    std::vector<AppInstallation> apps;
    std::vector<AppWithUpdate> listed;
    for (const std::string name : {"a", "b", "c", "d"}) {
        apps.push_back(test::makeInstallation("1.0", std::nullopt, "com.example." + name, "/Applications/" + name + ".app",
                                              std::string("sparkle")));
        // The four apps start listed without a candidate, so the count begins at 0 and each later
        // step is due to a batch or to the ignored set.
        listed.push_back(AppWithUpdate::make(apps.back(), std::nullopt, UpdateInfoOrigin::live(), false, {}));
    }
    // The row keeps the installation of the listed app, which ties it to the row it replaces,
    // while the candidate gets a new id as from a fresh check. Version "1.0" equals the installed
    // one and so yields no update.
    const auto checked = [&](std::size_t app, const std::string& version) {
        AppUpdateInfo info = test::makeCandidate(version, std::nullopt, "sparkle");
        info.id = Uuid::random();
        info.appInstallationId = apps[app].id;
        return AppWithUpdate::make(apps[app], info, UpdateInfoOrigin::live(), false, {});
    };
    UpdateEngine& engine = *harness.engine;
    engine.applyApps(listed);
    controller.setupStatusItem();
    controller.bind(*harness.preferences, engine);
    // Compares the controller's running count with one made from scratch over the engine's present
    // rows and the present ignored ids.
    const auto expectRecount = [&](const char* step) {
        EXPECT_EQ(controller.lastUpdateCount(),
                  MenuBarController::availableUpdateCount(engine.apps(), harness.preferences->settings().ignoredAppIds))
            << step;
    };
    engine.applyCheckedRows({checked(0, "2.0"), checked(1, "2.0")}, {});
    expectRecount("first updates");
    // a stays counted with a newer version, b drops out and c comes in: 2 before and 2 after. A
    // running count that added replaced rows without subtracting their old share would drift here.
    engine.applyCheckedRows({checked(0, "3.0"), checked(1, "1.0"), checked(2, "2.0")}, {});
    expectRecount("one replaced, one gone, one new");
    harness.preferences->setIgnoredAppIds({apps[2].id});
    expectRecount("ignored");
    // c is ignored by now, so its replacement must change nothing, while d adds one. The count
    // goes from 1 to 2, made up of a and d.
    engine.applyCheckedRows({checked(2, "3.0"), checked(3, "2.0")}, {});
    expectRecount("an ignored row replaced");
    EXPECT_EQ(controller.lastUpdateCount(), 2);
}

TEST_F(MenuBarFixture, TeardownEndsSubscriptionsAndRemovesTheItem) {
    controller.setupStatusItem();
    controller.bind(*harness.preferences, *harness.engine);
    EXPECT_EQ(controller.subscriptionCount(), 4u);
    controller.teardown();
    EXPECT_EQ(controller.subscriptionCount(), 0u);
    EXPECT_EQ(host.current, nullptr);
    // Updates applied after teardown must leave this number alone, which shows that the engine no
    // longer reaches the controller.
    const auto before = controller.badgeUpdates();
    applyUpdates(3);
    EXPECT_EQ(controller.badgeUpdates(), before);
    // Creating the item again is idempotent.
    controller.setupStatusItem();
    controller.setupStatusItem();
    // One item from the start of the test and one after the teardown; the repeated call finds an
    // item and creates none.
    EXPECT_EQ(host.created, 2);
}

TEST_F(MenuBarFixture, MenuHasItsFourEntriesAndActions) {
    controller.setupStatusItem();
    ASSERT_NE(host.current, nullptr);
    const auto& menu = host.current->menu;
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].title, "Open Tandrel");
    EXPECT_EQ(menu[0].keyEquivalent, "");
    EXPECT_EQ(menu[1].title, "Settings\u2026");
    EXPECT_EQ(menu[1].keyEquivalent, ",");
    EXPECT_EQ(menu[2].title, "");
    EXPECT_EQ(menu[3].title, "Quit");
    EXPECT_EQ(menu[3].keyEquivalent, "q");

    // The settings entry first tries the application's own menu item, and the activation policy
    // becomes regular. Only when there is no such item, as after the next change, is the settings
    // window shown directly.
    menu[1].action();
    EXPECT_EQ(application.menuSettingsItemRuns, 1);
    EXPECT_EQ(application.policy, ActivationPolicy::regular);
    application.hasMenuSettingsItem = false;
    menu[1].action();
    EXPECT_EQ(application.settingsWindowShown, 1);

    menu[3].action();
    EXPECT_EQ(application.terminations, 1);
}

TEST_F(MenuBarFixture, OpenTandrelBringsTheMainWindowOrAnotherNonSheetWindow) {
    FakeWindow sheet(std::string("sheet"), true);
    FakeWindow preferences(std::string("preferences"));
    FakeWindow main(std::string("tandrel.mainWindow"), false, false);

    // The main window stands last in the list, so it must be found by its identifier and not by
    // its position.
    application.windowList = {&sheet, &preferences, &main};
    controller.openTandrel();
    EXPECT_EQ(main.broughtForward, 1);
    EXPECT_EQ(preferences.broughtForward, 0);
    EXPECT_EQ(application.activations, 1);

    // Without a main window the first one that is not a sheet is taken; the sheet is passed over
    // although it comes first.
    application.windowList = {&sheet, &preferences};
    controller.openTandrel();
    EXPECT_EQ(preferences.broughtForward, 1);
    EXPECT_EQ(sheet.broughtForward, 0);

    // With nothing but a sheet left, no window is brought forward.
    application.windowList = {&sheet};
    controller.openTandrel();
    EXPECT_EQ(sheet.broughtForward, 0);
}

}  // namespace
}  // namespace tandrel
