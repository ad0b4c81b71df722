// The About window, the About section and the program's own release screen over a real self-update
// service whose release channel a local HTTPS server serves. With TANDREL_ABOUT_SHOTS set to a
// folder, AboutScreenshots also draws them in the light and the dark theme there (run under Xvfb
// by scripts/about-screenshots.sh); skipped otherwise.
#include <gtest/gtest.h>

#include <QTest>

#include <QApplication>
#include <QAbstractButton>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <thread>

#include "app/about/TandrelReleasePopup.h"
#include "base/Crypto.h"
#include "selfupdate/SelfUpdateFixtures.h"
#include "support/LocalHttpServer.h"
#include "app/ListFakes.h"
#include "app/main/SidebarModel.h"
#include "ui/about/AboutWindow.h"
#include "ui/main/SidebarWidget.h"
#include "ui/shell/TrayStatusItemHost.h"
#include "ui/about/TandrelReleaseNotesView.h"
#include "ui/preferences/AboutSection.h"
#include "ui/preferences/PreferencesFixture.h"

namespace tandrel {
namespace {

using namespace tandrel::test;
using InstallState = SelfUpdateService::InstallState;

// The preferences fixture (store, app state, main executor) with a self-update service over a
// local release channel offering 1.2.0.
struct AboutFixture {
    // Declared first and so destroyed last: the service at the end of this struct points at this
    // fixture's defaults and main executor.
    PreferencesFixture f;
    LocalHttpServer server{LocalHttpServer::Options{{std::string(kStorageHost)}}};
    // Built from the server's own client settings, so it has to come after the server.
    HttpClient http{server.clientConfig()};
    TestSigningKey key;
    SignedRelease release;
    // 1,200,000 bytes, long enough for the gated download's hold point at 700,000 to fall inside
    // it.
    std::string image = std::string(1'200'000, 'i');
    ManualClock serviceClock;
    NoInstall installer;
    NoRelaunch relauncher;
    std::unique_ptr<SelfUpdateService> service;

    // With badDigest the channel names a digest the image does not have; with a gate the image's
    // response is held part way until the test opens it.
    explicit AboutFixture(bool badDigest = false, std::shared_ptr<ResponseGate> gate = nullptr) {
        // Sixty-four characters are the length of a real SHA-256 in hex (32 bytes, two digits
        // each), and the byte count below is true either way, so the digest's value is all that is
        // wrong.
        release.sha256 = badDigest ? std::string(64, 'b') : sha256Hex(ByteView(image));
        release.byteCount = static_cast<std::int64_t>(image.size());
        release.publish(server, key, gate ? CannedResponse::text(image).withHold(700'000, gate) : CannedResponse::text(image));
        SelfUpdateServiceDependencies d;
        d.deployment.storageHost = kStorageHost;
        // The public half of the key handed to publish, so the service's trust root matches the
        // signer of the channel.
        d.deployment.trustRoots.stable = key.rawPublicKey();
        d.http = &http;
        d.userDefaults = f.defaults.get();
        d.clock = &serviceClock;
        d.mainExecutor = &f.main;
        d.installer = &installer;
        d.relauncher = &relauncher;
        d.downloadDirectory = f.dir / "Caches";
        d.operatingSystemVersion = {14, 0, 0};
        // The service compares with 1.1.0, which makes 1.2.0 newer. The 1.1.32 seen on the screens
        // is passed to them separately and plays no part in the check.
        d.runningApplication = [] { return SelfUpdateRunningApplication{"1.1.0", "110", "/Applications/Tandrel.app"}; };
        d.installPolicy = [] { return SelfUpdatePolicyDecision{}; };
        // A fixed instant in place of the current time, so the outcome does not depend on the day
        // of the run.
        d.now = [] { return kMidValidity; };
        // The dependencies hold addresses of this object's members, so the fixture must stay where
        // it was built.
        service = std::make_unique<SelfUpdateService>(std::move(d));
    }

    // Settles after the check, so that callers can look at the state and the widgets straight
    // away.
    void check() {
        service->checkForUpdates(false);
        f.settle();
    }

    // Built from the fixture's own objects: a window made with it has to be declared after the
    // fixture, to be gone before it.
    AboutWindow::Dependencies aboutDependencies() { return {*f.store, *f.appState, *service, "1.1.32", {}}; }
};

// Searches the whole tree below root by object name and type. The result is null when nothing
// matches, which the tests use to show that a widget is absent.
template <typename T>
T* child(QWidget& root, const char* name) {
    return root.findChild<T*>(QString::fromLatin1(name));
}

// The sidebar's card: shown only while a newer version is available, with its tag; a click asks
// for the program's own release notes and changes nothing else.
TEST(AboutScreensTest, TheSidebarCardShowsWhileANewerVersionIsAvailableAndOpensItsNotes) {
    AboutFixture a;
    ListServices list;
    SidebarModel model({*a.f.appState, list.engine, *a.f.store, {}, a.service.get()});
    SidebarWidget sidebar(model);
    sidebar.resize(220, 640);
    sidebar.show();
    a.f.settle();
    // The card exists from the start; an update only changes whether it is visible. The sidebar is
    // shown first because isVisible is false inside a hidden parent.
    QAbstractButton* card = sidebar.selfUpdateCard();
    ASSERT_NE(card, nullptr);
    EXPECT_FALSE(card->isVisible());

    a.check();
    // Asserted rather than expected, since the tag is read through this optional just below.
    ASSERT_TRUE(a.service->state().updateAvailable.has_value());
    ASSERT_TRUE(card->isVisible());
    const QString tag = QString::fromStdString(a.service->state().updateAvailable->tag_name);
    EXPECT_EQ(card->accessibleName(), QStringLiteral("Tandrel Update Available, ") + tag);
    // Inside the sidebar's width, above its foot.
    EXPECT_LE(card->geometry().right(), sidebar.width() - 10);
    // The card's lower edge in the sidebar's coordinates: at a height of 640 it may reach 628 at
    // most.
    EXPECT_LE(card->mapTo(&sidebar, QPoint(0, card->height())).y(), sidebar.height() - 12);
    // Kept from before the click, to show that opening the notes leaves the list's filter alone.
    const AppFilter filter = a.f.appState->filter();
    card->click();
    a.f.settle();
    EXPECT_TRUE(a.f.appState->showReleaseNotes());
    EXPECT_EQ(a.f.appState->filter(), filter);
}

TEST(AboutScreensTest, TheAboutWindowFollowsTheServiceAndTheSettings) {
    AboutFixture a;
    // The window's icon carries the update badge; About shows the base icon.
    QApplication::setWindowIcon(TrayStatusItemHost::iconWithBadge("3"));
    AboutWindow window(a.aboutDependencies());
    window.show();
    a.f.settle();
    const QImage shown = child<QLabel>(window, "about.icon")->pixmap().toImage();
    EXPECT_EQ(shown, TrayStatusItemHost::iconWithBadge("").pixmap(80, 80).toImage());
    // Shows that the badge changes the picture; without this the equality above could hold for
    // either icon.
    EXPECT_NE(shown, QApplication::windowIcon().pixmap(80, 80).toImage());
    // The application's icon is global, so it is cleared before other tests in this process can
    // pick it up.
    QApplication::setWindowIcon(QIcon());
    EXPECT_EQ(window.width(), AboutWindow::fixedWidth);
    EXPECT_EQ(child<QLabel>(window, "about.version")->text(), QStringLiteral("Version 1.1.32"));
    EXPECT_FALSE(window.statusArea()->isVisible());  // nothing to report takes no space

    a.check();
    ASSERT_TRUE(window.statusArea()->isVisible());
    EXPECT_EQ(child<QLabel>(window, "about.statusText")->text(), QStringLiteral("New version available: v1.2.0"));
    auto* view = child<QPushButton>(window, "about.viewUpdate");
    ASSERT_TRUE(view);

    // Unchecking automatic checks disables the second box at once; its stored value stays.
    a.f.store->setTandrelSelfUpdateInstall(true);
    // A click toggles the box: the setting starts on, and one click turns it off.
    window.checkBox()->click();
    a.f.settle();
    EXPECT_FALSE(a.f.store->settings().tandrelSelfUpdateCheck);
    EXPECT_FALSE(window.installBox()->isEnabled());
    EXPECT_TRUE(a.f.store->settings().tandrelSelfUpdateInstall);
    EXPECT_TRUE(window.checkBox()->isEnabled());

    // The settings change rebuilt the status area: its button is a new one.
    a.f.appState->setShowAbout(true);
    view = child<QPushButton>(window, "about.viewUpdate");
    ASSERT_TRUE(view);
    // One click moves two flags: showAbout, raised above so that its fall can be seen, and
    // showReleaseNotes.
    view->click();
    EXPECT_FALSE(a.f.appState->showAbout());
    EXPECT_TRUE(a.f.appState->showReleaseNotes());

    // Escape and Ctrl+W close it, from the control that has the focus.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        // Shown anew in each round, because the previous key sequence closed the window.
        window.show();
        window.activateWindow();
        // The checkbox can take the keyboard focus only in an active window, so the keys wait for
        // that.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        window.checkBox()->setFocus();
        QTest::keySequence(window.checkBox(), keys);
        EXPECT_FALSE(window.isVisible()) << keys.toString().toStdString();
    }
}

TEST(AboutScreensTest, TheAboutSectionShowsTheUpdateRowAndItsSwitches) {
    AboutFixture a;
    int retries = 0;
    // Set, like the selected tab, before the window opens, so that it comes up on the About
    // section that the cast below expects.
    a.f.about.emplace(AboutSectionServices{*a.service, *a.f.appState, "1.1.32", "Debian GNU/Linux 12 (bookworm), Linux 6.1.0", {}, [&] { ++retries; }});
    a.f.appState->setSelectedPreferencesTab(PreferencesTab::about);
    PreferencesWindow& window = a.f.open();
    auto* section = dynamic_cast<AboutSection*>(window.section());
    ASSERT_TRUE(section);
    EXPECT_FALSE(child<GlassRow>(*section, "about.statusRow"));
    // No divider while the status row is absent; the same row is checked again once an update has
    // added it.
    EXPECT_FALSE(child<GlassRow>(*section, "about.autoInstall")->showsDivider());
    auto* versionLine = child<TokenText>(*section, "about.versionLine");
    EXPECT_EQ(versionLine->text(), "Version 1.1.32 \u2022 Debian GNU/Linux 12 (bookworm), Linux 6.1.0");
    // At the window's default size the line is whole, the kernel included: wrapped where it must be.
    window.show();
    a.f.settle();
    // heightForWidth is the height the wrapped text needs at its present width; a smaller label
    // would cut off its last line.
    EXPECT_GE(versionLine->height(), versionLine->heightForWidth(versionLine->width()));
    // Lines times width must hold the text laid out on one line. For example, a height of 32 over
    // a hint of 16 gives 2 lines, and 2 x 200 pixels hold a text 300 wide. The division drops a
    // partly visible line, and 1 pixel is allowed for rounding.
    EXPECT_GE(versionLine->width() * (versionLine->height() / versionLine->sizeHint().height()),
              versionLine->sizeHint().width() - 1);
    EXPECT_EQ(versionLine->toolTip().toStdString(), versionLine->text());

    a.check();
    section->flush();
    a.f.settle();
    // Looked up only now, since the row did not exist when the window opened.
    auto* row = child<GlassRow>(*section, "about.statusRow");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->labelText()->text(), "New version available");
    EXPECT_EQ(row->subtitleText()->text(), "v1.2.0");
    EXPECT_TRUE(child<GlassRow>(*section, "about.autoInstall")->showsDivider());

    a.f.store->setTandrelSelfUpdateCheck(false);
    a.f.settle();
    section->flush();
    // Found again instead of kept from above, so the test does not lean on a pointer from before
    // the settings change.
    auto* install = child<GlassRow>(*section, "about.autoInstall");
    EXPECT_TRUE(install->isRowDisabled());
    EXPECT_EQ(install->subtitleText()->text(), "Requires auto-check");
}

// "Install Update" on the sheet against the channel: the footer shows the download, and a digest
// that does not match ends with the error closing the scroll body and the button offered again.
TEST(AboutScreensTest, InstallFromTheSheetWithABadDigest) {
    // Shared by the test and the server's response: the download stands still until the test opens
    // it.
    auto gate = std::make_shared<ResponseGate>();
    AboutFixture a(true, gate);
    a.check();
    // A copy, because the service's state changes during the install. The install thread reads it
    // by reference, so it is declared before that thread, whose destructor joins first.
    const auto update = *a.service->state().updateAvailable;
    // Empty until the button is clicked. The install gets its own thread because the held download
    // would otherwise block the test that has to release it.
    std::jthread install;
    TandrelReleaseNotesView sheet(TandrelReleaseScreenContent::make(update.tag_name, update.body, "1.1.0"),
                                  {[&] { install = std::jthread([&] { a.service->downloadAndInstall(update); }); }, {}, {}, {}});
    // The sheet is given only content and callbacks, so this subscription is what carries state,
    // progress and error to it. Declared after the sheet, it is destroyed before the sheet it
    // calls into.
    auto subscription = a.service->changed().subscribe([&](SelfUpdateService::Field) {
        const auto state = a.service->state();
        sheet.setInstallState(state.installState, state.downloadProgress, state.error);
    });
    sheet.show();
    a.f.settle();
    auto* primary = child<QPushButton>(sheet, "releaseNotes.primary");
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->text(), QStringLiteral("Install Update"));
    EXPECT_EQ(child<QPushButton>(sheet, "releaseNotes.close")->text(), QStringLiteral("Not now"));

    primary->click();
    // Waiting for the stall keeps the install in its downloading state while the footer is
    // examined.
    ASSERT_TRUE(a.server.waitUntilStalled());
    a.f.settle();
    EXPECT_TRUE(child<QProgressBar>(sheet, "releaseNotes.downloadBar"));
    // Collects labels only; buttons and the progress bar are other classes and do not appear in
    // the list.
    auto footerTexts = [&] {
        QStringList texts;
        for (QLabel* label : sheet.footerActions()->findChildren<QLabel*>()) texts << label->text();
        return texts;
    };
    EXPECT_EQ(footerTexts(), QStringList{QStringLiteral("Downloading\u2026")});
    EXPECT_FALSE(child<QPushButton>(sheet, "releaseNotes.primary"));

    // The gate opens before the join: the other way round, the join would wait for a download that
    // is still held. The settle after it lets the final state reach the sheet.
    gate->open();
    install.join();
    a.f.settle();
    ASSERT_TRUE(sheet.errorLine());
    EXPECT_EQ(sheet.errorLine()->text().toStdString(), *a.service->state().error);
    // The error row is the last item of the scroll body (before its closing stretch).
    QVBoxLayout* body = sheet.scrollBodyLayout();
    // With 5 items, for example, the stretch is at index 4 and the error row at 3. The error line
    // is a label inside that row, hence its parent.
    EXPECT_EQ(body->itemAt(body->count() - 2)->widget(), sheet.errorLine()->parentWidget());
    ASSERT_TRUE(child<QPushButton>(sheet, "releaseNotes.primary"));
    EXPECT_EQ(child<QPushButton>(sheet, "releaseNotes.primary")->text(), QStringLiteral("Install Update"));
}

TEST(AboutScreensTest, CuratedScreensShowTheirBannerAndRows) {
    AboutFixture a;
    int closes = 0;
    // Neither a tag nor a body, so the screen shows the built-in notes for the given version. The
    // second callback counts closes.
    TandrelReleaseNotesView installed(TandrelReleaseScreenContent::make(std::nullopt, std::nullopt, "1.1.32"),
                                      {{}, [&] { ++closes; }, [] {}, [] {}});
    EXPECT_EQ(child<QLabel>(installed, "releaseNotes.headline")->text(), QStringLiteral("Better updates. Fewer interruptions."));
    EXPECT_EQ(child<QLabel>(installed, "releaseNotes.eyebrow")->text(), QStringLiteral("BUILT FOR PEACE OF MIND"));
    EXPECT_FALSE(child<QWidget>(installed, "releaseNotes.fullNotes"));  // built-in notes: no group
    EXPECT_EQ(child<QPushButton>(installed, "releaseNotes.close")->text(), QStringLiteral("Done"));
    // Leaving by reject has to run the close callback too, and exactly once.
    installed.reject();  // Escape
    EXPECT_EQ(closes, 1);

    // A tag that comes with its own body adds the group with the full notes.
    TandrelReleaseNotesView offered(TandrelReleaseScreenContent::make("v1.1.32", "# Heading\n\nFrom the release.", "1.1.0"),
                                    {[] {}, [] {}, [] {}, [] {}});
    EXPECT_TRUE(child<QWidget>(offered, "releaseNotes.fullNotes"));

    // With 1.1.30 as the version, the screen shows the manual-install part and has no primary
    // button.
    TandrelReleaseNotesView old(TandrelReleaseScreenContent::make(std::nullopt, std::nullopt, "1.1.30"), {{}, [] {}, {}, {}});
    EXPECT_TRUE(child<QWidget>(old, "releaseNotes.manualInstall"));
    EXPECT_FALSE(child<QPushButton>(old, "releaseNotes.primary"));
}

TEST(AboutScreenshots, AboutWindowAndReleasePopupLightAndDark) {
    const char* folder = std::getenv("TANDREL_ABOUT_SHOTS");
    // An empty value counts as unset.
    if (!folder || !*folder) GTEST_SKIP() << "set TANDREL_ABOUT_SHOTS to a folder to take the pictures";
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    AboutFixture a;
    a.check();
    a.f.about.emplace(AboutSectionServices{*a.service, *a.f.appState, "1.1.32", "Debian GNU/Linux 12 (bookworm), Linux 6.1.0", {}, {}});
    a.f.appState->setSelectedPreferencesTab(PreferencesTab::about);
    // Settles repeatedly for 300 ms, not just once, to give timed changes room to finish before
    // the grab. A failed save ends only this lambda, so the remaining pictures are still taken.
    auto shoot = [&](QWidget& widget, const std::string& name) {
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 300) a.f.settle();
        widget.repaint();
        const QString path = QString::fromStdString(std::string(folder) + "/" + name + ".png");
        ASSERT_TRUE(widget.grab().save(path)) << path.toStdString();
    };
    for (const auto& [mode, name] : {std::pair{AppearanceMode::light, "light"}, std::pair{AppearanceMode::dark, "dark"}}) {
        // Changed before the widgets below are made. The blocks around them destroy each one
        // before the next picture.
        a.f.store->setAppearanceMode(mode);
        a.f.settle();
        {
            AboutWindow about(a.aboutDependencies());
            about.show();
            shoot(about, std::string("about-window-") + name);
        }
        {
            const auto update = *a.service->state().updateAvailable;
            // A written-out body takes the place of the channel's, so that the picture has a
            // heading, a paragraph, a list and bold text.
            TandrelReleaseNotesView sheet(
                TandrelReleaseScreenContent::make(update.tag_name,
                                                  "# Faster checks, calmer updates\n\nChecks finish sooner and tell you "
                                                  "plainly when a source could not be reached.\n\n- Parallel feed "
                                                  "checks\n- **Clearer** errors for unreachable sources\n- Smaller "
                                                  "downloads for delta updates",
                                                  "1.1.0"),
                {[] {}, [] {}, [] {}, [] {}});
            sheet.show();
            shoot(sheet, std::string("release-popup-available-") + name);
        }
        {
            TandrelReleaseNotesView sheet(TandrelReleaseScreenContent::make(std::nullopt, std::nullopt, "1.1.32"),
                                          {[] {}, [] {}, [] {}, [] {}});
            sheet.show();
            shoot(sheet, std::string("release-popup-installed-") + name);
        }
        // A window that is already open is used again, so the dark picture shows it after a live
        // change of appearance.
        PreferencesWindow& window = a.f.window ? *a.f.window : a.f.open();
        shoot(window, std::string("about-in-preferences-") + name);
        {
            ListServices list;
            SidebarModel model({*a.f.appState, list.engine, *a.f.store, {}, a.service.get()});
            model.appear();
            SidebarWidget sidebar(model);
            sidebar.resize(220, 560);
            sidebar.show();
            shoot(sidebar, std::string("sidebar-self-update-") + name);
        }
    }
}

}  // namespace
}  // namespace tandrel
