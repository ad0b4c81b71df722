// The first-run window offscreen over a real engine and settings store in a temporary folder: the
// results page following the engine, the ways out and their hand-over, the setup page's rows
// against a helper on a socket, and the first-update guide in the main window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <mutex>
#include <unistd.h>

#include "base/WorkerPool.h"
#include "helper/FakeWardkeepServer.h"
#include "helper/SystemdDaemonService.h"
#include "helper/WardkeepClient.h"
#include "shared/WardkeepUnits.h"
#include "support/SystemdStandIn.h"
#include "ui/CommandFieldChecks.h"
#include "settings/UpdateHealthMonitor.h"
#include "support/ModelFixtures.h"
#include "app/detail/DetailFakes.h"
#include "model/UpdateFailureTexts.h"
#include "ui/design/CommandField.h"
#include "ui/onboarding/FirstUpdateGuideView.h"
#include "app/detail/UpdateEngineDetailAdapter.h"
#include "app/onboarding/FirstUpdateGuide.h"
#include "app/onboarding/FirstUpdateJudge.h"
#include "app/onboarding/OnboardingResults.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/RequirementsPage.h"
#include "ui/preferences/GlassControls.h"
#include "ui/preferences/PreferencesFixture.h"

namespace tandrel {
namespace {

using test::FakeWardkeepServer;
using Kind = DependencyStatus::Kind;

AppWithUpdate liveRow(const std::string& name, const std::string& latest,
                      std::map<std::string, std::string> payload = {{"downloadURL", "https://example.com/a.zip"}}) {
    AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example." + name, "/Applications/" + name + ".app");
    installation.name = name;
    installation.id = Uuid::random();
    return AppWithUpdate::make(installation, test::makeCandidate(latest, std::nullopt, std::nullopt, payload),
                               UpdateInfoOrigin::live(), false, {});
}

struct OnboardingFixture : test::PreferencesFixture {
    std::optional<WorkerPool> workers{std::in_place, 4};
    UpdateHealthMonitor health;
    std::filesystem::path bin = dir / "bin-tools";
    std::optional<FakeWardkeepServer> server{std::in_place, dir / "wardkeep.sock"};
    std::unique_ptr<WardkeepClient> client;
    std::unique_ptr<WardkeepHelperMaintenance> helper;
    int refreshes = 0;
    int preferencesOpened = 0;
    bool loginAllowed = false;
    std::unique_ptr<OnboardingView> view;

    explicit OnboardingFixture(bool withLibrary = false, std::shared_ptr<WardkeepDaemonService> daemon = nullptr) {
        if (withLibrary) library = std::make_unique<test::LibraryServices>();
        std::filesystem::create_directories(bin);
        WardkeepClientConfiguration configuration;
        configuration.socketPath = dir / "wardkeep.sock";
        configuration.expectedPeerUid = ::getuid();
        configuration.registration.isTestHost = true;
        configuration.registration.daemon = std::move(daemon);
        client = std::make_unique<WardkeepClient>(configuration, clock);
        helper = std::make_unique<WardkeepHelperMaintenance>(*client);
        makeEngine();
    }
    ~OnboardingFixture() {
        view.reset();
        // The background checks use the helper client: they end before it goes.
        joinWhileTheClockMoves(workers);
    }
    AdvancedServices services() {
        AdvancedServices s{main, *workers, clock};
        s.brewProbes = {dir / "opt/bin/brew", bin / "brew"};
        s.helper = helper.get();
        s.loginItemAllowed = [this] { return loginAllowed; };
        s.logSources.healthMonitor = &health;
        return s;
    }
    OnboardingView& open() {
        view = std::make_unique<OnboardingView>(OnboardingView::Dependencies{
            *store, *appState, std::make_unique<OnboardingResults>(*engine), services(), [this] { ++refreshes; }, [this] { ++preferencesOpened; }});
        view->show();
        settle();
        view->flush();
        return *view;
    }
    std::string label(const char* name) const {
        auto* found = view->resultsPage() ? view->resultsPage()->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
        return found ? found->text().toStdString() : std::string();
    }
    std::vector<std::string> counts() const {
        std::vector<std::string> values;
        for (QLabel* label : view->resultsPage()->findChildren<QLabel*>(QStringLiteral("count")))
            values.push_back(label->text().toStdString());
        return values;
    }
    bool driveUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 3000; ++i) {
            settle();
            if (view) view->flush();
            if (done()) return true;
            if (clock.sleeperCount() > 0) clock.advance(0.5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

TEST(OnboardingView, BeforeTheFirstScanThePageWaitsThenAnEmptyLibraryLeadsToTheScanLocations) {
    OnboardingFixture f(true);
    OnboardingView& view = f.open();
    EXPECT_EQ(view.size(), QSize(620, 640));
    EXPECT_EQ(f.label("statusLine"), "Finding your apps\u2026");
    EXPECT_EQ(f.counts(), (std::vector<std::string>{"0", "0", "0"}));
    EXPECT_EQ(f.label("outcome"), "");
    EXPECT_EQ(view.button("Scan Again"), nullptr);

    // The engine's first scan of an empty library.
    f.engine->runStartupRecovery();
    ASSERT_TRUE(f.driveUntil([&] { return f.engine->hasCompletedInitialScan() && !f.engine->isScanning(); }));
    f.driveUntil([&] { return f.label("statusLine") == "Scan results"; });
    EXPECT_EQ(f.label("statusLine"), "Scan results");
    EXPECT_EQ(f.label("outcome"), "No apps appeared in your library. Check your scan locations and enabled sources in Settings.");
    ASSERT_NE(view.button("Scan Again"), nullptr);
    view.button("Scan Again")->click();
    EXPECT_EQ(f.refreshes, 1);  // the initial work has begun: the main window's refresh

    ASSERT_NE(view.button("Check Scan Locations"), nullptr);
    view.button("Check Scan Locations")->click();
    f.settle();
    // Settings opens on Locations; the sheet stays, unfinished, for a scan of the new folders.
    EXPECT_EQ(f.appState->selectedPreferencesTab(), PreferencesTab::locations);
    EXPECT_EQ(f.preferencesOpened, 1);
    EXPECT_TRUE(view.isVisible());
    EXPECT_NE(view.result(), QDialog::Accepted);
    EXPECT_FALSE(f.stored().hasCompletedOnboarding);
}

TEST(OnboardingView, TheCardOffersTheFirstStartableUpdateAndHandsItToTheMainWindow) {
    OnboardingFixture f;
    const AppWithUpdate website = liveRow("App 1", "2.0", {{"websiteURL", "https://example.com"}});
    const AppWithUpdate editor10 = liveRow("Editor 10", "2.0");
    const AppWithUpdate editor2 = liveRow("Editor 2", "3.0");
    const AppWithUpdate current = liveRow("Current", "1.0");
    f.engine->applyApps({website, editor10, editor2, current});
    OnboardingView& view = f.open();
    EXPECT_EQ(f.counts(), (std::vector<std::string>{"4", "3", "1"}));
    ASSERT_NE(view.resultsPage()->findChild<QWidget*>(QStringLiteral("firstUpdateCard")), nullptr);
    QPushButton* review = view.button("Review This Update");
    ASSERT_NE(review, nullptr);
    EXPECT_EQ(review->accessibleName(), "Review update for Editor 2");
    EXPECT_TRUE(review->isDefault());

    f.appState->setSearchText("edit");
    f.settle();
    view.flush();
    view.button("Review This Update")->click();
    f.settle();
    EXPECT_EQ(view.result(), QDialog::Accepted);
    EXPECT_EQ(f.appState->filter(), AppFilter::libraryApps);
    EXPECT_EQ(f.appState->searchText(), "");
    EXPECT_EQ(f.appState->selectedAppId(), editor2.installation.id);
    ASSERT_TRUE(f.appState->onboardingUpdateGuide());
    EXPECT_EQ(f.appState->onboardingUpdateGuide()->appName, "Editor 2");
    EXPECT_TRUE(f.stored().hasCompletedOnboarding);
}

// The card offers an update the program would take as it stands: one whose download its source
// offers over http is passed over for the next in name order. It is chosen once the first check is
// done and the updates before it are judged, and it stays while a later row sorts before it.
TEST(OnboardingView, TheCardOffersAnUpdateTheProgramWouldTakeAndKeepsIt) {
    OnboardingFixture f;
    const AppWithUpdate abacus = liveRow("Abacus", "2.0", {{"downloadURL", "http://example.com/abacus.zip"}});
    const AppWithUpdate anvil = liveRow("Anvil", "2.0");
    const AppWithUpdate zephyr = liveRow("Zephyr", "2.0");
    std::atomic<int> judged{0};
    std::mutex gate;
    std::unique_lock held(gate);
    auto judge = std::make_shared<FirstUpdateJudge>(*f.workers, f.main, [&](const AppWithUpdate& row, std::stop_token) {
        std::lock_guard wait(gate);
        ++judged;
        // As the program's plan builders judge it: a download only over https.
        return row.updateInfo->actionPayload.at("downloadURL").starts_with("https://");
    });
    f.engine->applyApps({zephyr, anvil, abacus});
    f.engine->markChecking({zephyr.installation.id});
    f.engine->setRefreshPhase(RefreshPhase::checking);
    f.view = std::make_unique<OnboardingView>(OnboardingView::Dependencies{
        *f.store, *f.appState, std::make_unique<OnboardingResults>(*f.engine), f.services(), [] {}, [] {}, judge});
    f.view->show();
    f.settle();
    f.view->flush();
    OnboardingView& view = *f.view;
    const auto card = [&] { return view.resultsPage()->findChild<QWidget*>(QStringLiteral("firstUpdateCard")); };
    // While the first check runs, nothing is offered yet.
    EXPECT_EQ(card(), nullptr);
    f.engine->markChecking({});
    f.engine->setRefreshPhase(std::nullopt);
    f.settle();
    view.flush();
    // Abacus, first by name, is still being judged: nothing yet rather than an offer that moves.
    EXPECT_EQ(card(), nullptr);
    held.unlock();
    ASSERT_TRUE(f.driveUntil([&] { return card() != nullptr; }));
    QPushButton* review = view.button("Review This Update");
    ASSERT_NE(review, nullptr);
    EXPECT_EQ(review->accessibleName(), "Review update for Anvil");

    // A row that sorts before it comes in later: the offer stays.
    const AppWithUpdate aardvark = liveRow("Aardvark", "2.0");
    f.engine->applyApps({zephyr, anvil, abacus, aardvark});
    ASSERT_TRUE(f.driveUntil([&] { return f.counts().front() == "4"; }));
    EXPECT_EQ(judged.load(), 2) << "the kept offer asks nothing more";
    ASSERT_NE(view.button("Review This Update"), nullptr);
    EXPECT_EQ(view.button("Review This Update")->accessibleName(), "Review update for Anvil");
    QTest::mouseClick(view.button("Review This Update"), Qt::LeftButton);
    f.settle();
    EXPECT_EQ(f.appState->selectedAppId(), anvil.installation.id);
}

// During the first check run the page counts what the run has handed over, as the main window
// behind it lists it, and says "Checking for updates…" on one line beside the bar.
TEST(OnboardingView, DuringTheFirstCheckThePageCountsWhatTheWindowListsOnOneStatusLine) {
    OnboardingFixture f;
    const AppWithUpdate editor = liveRow("Editor", "2.0");
    const AppWithUpdate viewer = liveRow("Viewer", "3.0");
    const AppWithUpdate current = liveRow("Current", "1.0");
    f.engine->applyApps({editor, viewer, current});
    // The run marks every application it checks until it ends.
    f.engine->markChecking({editor.installation.id, viewer.installation.id, current.installation.id});
    f.engine->setRefreshPhase(RefreshPhase::checking);
    OnboardingView& view = f.open();
    EXPECT_EQ(f.counts(), (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_EQ(f.label("statusLine"), "Checking for updates\u2026");
    auto* line = view.resultsPage()->findChild<QLabel*>(QStringLiteral("statusLine"));
    ASSERT_NE(line, nullptr);
    EXPECT_LT(line->height(), 2 * QFontMetrics(line->font()).lineSpacing());
    EXPECT_EQ(view.button("Scan Again"), nullptr);  // busy
    f.engine->setRefreshPhase(std::nullopt);
}

TEST(OnboardingView, OnlyUpdatesThatOpenAWebsiteShowTheLibraryHintInsteadOfTheCard) {
    OnboardingFixture f;
    f.engine->applyApps({liveRow("Site", "2.0", {{"websiteURL", "https://example.com"}})});
    OnboardingView& view = f.open();
    EXPECT_EQ(view.resultsPage()->findChild<QWidget*>(QStringLiteral("firstUpdateCard")), nullptr);
    EXPECT_NE(view.resultsPage()->findChild<QLabel*>(QStringLiteral("updatesElsewhere")), nullptr);
}

TEST(OnboardingView, EscapeGoesBackFromTheSetupPageAndToTheLibraryFromTheResults) {
    OnboardingFixture f;
    OnboardingView& view = f.open();
    view.button("Optional Setup")->click();
    EXPECT_TRUE(view.showsSetup());
    ASSERT_NE(view.setupPage(), nullptr);
    view.reject();
    EXPECT_FALSE(view.showsSetup());
    EXPECT_TRUE(view.isVisible());
    EXPECT_FALSE(f.store->settings().hasCompletedOnboarding);
    view.close();  // the window's own close button does nothing
    EXPECT_TRUE(view.isVisible());
    view.reject();
    EXPECT_EQ(view.result(), QDialog::Accepted);
    EXPECT_TRUE(f.stored().hasCompletedOnboarding);
    EXPECT_FALSE(f.appState->onboardingUpdateGuide());
}

TEST(RequirementsPage, RowsFollowTheToolsTheHelperAndTheStoreAndASilentHelperIsAFailure) {
    OnboardingFixture f;
    f.dir.write("bin-tools/brew", "#!/bin/sh\nexit 0\n");
    f.server->setVersion("14");
    f.open();
    f.view->button("Optional Setup")->click();
    RequirementsPage& page = *f.view->setupPage();
    using R = RequirementsPage::Requirement;
    ASSERT_TRUE(f.driveUntil([&] {
        for (R r : {R::homebrew, R::mas, R::helper, R::loginItems})
            if (page.status(r).kind == Kind::checking) return false;
        return true;
    }));
    EXPECT_EQ(page.caption(R::homebrew)->text(), "Installed");
    EXPECT_EQ(page.button(R::homebrew)->text(), "Done");
    EXPECT_FALSE(page.button(R::homebrew)->isEnabled());
    // No App Store here: the row says so and offers no install (brew's "install mas" can only fail).
    EXPECT_EQ(page.caption(R::mas)->text(), "The App Store is not available on Linux, so there are no App Store updates to install.");
    EXPECT_FALSE(page.button(R::mas)->isVisibleTo(&page));
    EXPECT_EQ(page.caption(R::helper)->text(), "Enables silent updates without password prompts");
    EXPECT_EQ(page.button(R::helper)->text(), "Install");
    EXPECT_EQ(page.caption(R::loginItems)->text(), "Allow Tandrel's autostart entry to launch it at login");
    EXPECT_EQ(page.button(R::loginItems)->text(), "Open Autostart");

    // The helper registered but never answering: a failure, not "Installed".
    f.server->setHandler([](const WardkeepRequest&) { return FakeWardkeepServer::Answer{FakeWardkeepServer::Action::hold, {}}; });
    f.client->invalidateConnection();
    page.installHelper();
    EXPECT_EQ(page.button(R::helper)->text(), "...");
    ASSERT_TRUE(f.driveUntil([&] { return page.status(R::helper).kind != Kind::installing; }));
    EXPECT_EQ(page.status(R::helper).kind, Kind::failed);
    EXPECT_EQ(page.button(R::helper)->text(), "Retry");

    // Open Settings re-checks the row three seconds later.
    f.loginAllowed = true;
    page.openLoginItemsSettings();
    ASSERT_TRUE(f.driveUntil([&] { return page.status(R::loginItems).kind == Kind::installed; }));
    EXPECT_EQ(page.caption(R::loginItems)->text(), "Allowed");

    // The three switches write their settings.
    page.autoCheckSwitch()->click();
    page.menuBarIconSwitch()->click();
    f.settle();
    EXPECT_FALSE(f.stored().autoCheckForUpdates);
    EXPECT_FALSE(f.stored().showMenuBarIcon);
}

// Every control lies inside every widget that holds it, across the whole width of the window; and,
// outside a scroll area, inside the window's height too.
void expectInsideTheWindow(QWidget& window, QWidget& page, const char* what) {
    for (QWidget* widget : page.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window) || (!qobject_cast<QLabel*>(widget) && !qobject_cast<QAbstractButton*>(widget)))
            continue;
        bool scrolled = false;
        for (QWidget* holder = widget->parentWidget(); holder && holder != window.parentWidget();
             holder = holder->parentWidget()) {
            const QRect rect(widget->mapTo(holder, QPoint(0, 0)), widget->size());
            EXPECT_GE(rect.left(), 0) << what << ": " << widget->metaObject()->className() << " \""
                                      << widget->property("text").toString().toStdString() << "\"";
            EXPECT_LE(rect.right(), holder->width() - 1)
                << what << ": " << widget->metaObject()->className() << " \""
                << widget->property("text").toString().toStdString() << "\" in " << holder->metaObject()->className();
            if (qobject_cast<QScrollArea*>(holder)) scrolled = true;
            if (holder == &window && !scrolled) {
                EXPECT_LE(rect.bottom(), window.height() - 1) << what << ": " << widget->property("text").toString().toStdString();
            }
        }
    }
}

// A helper that is installed but not running where no systemd runs: the row's sentence points to
// the command below, and the command stands in its own read-only field, wrapped only at its spaces
// at the page's width, selected and copied alone with the keyboard or whole with its button.
TEST(RequirementsPage, TheStartCommandStandsInItsOwnFieldWithCopy) {
    const test::SystemdStandIn systemd({.systemd = false, .pkexec = false, .units = true});
    OnboardingFixture f(false, systemd.service());
    f.server.reset();
    f.open();
    f.view->button("Optional Setup")->click();
    RequirementsPage& page = *f.view->setupPage();
    using R = RequirementsPage::Requirement;
    ASSERT_TRUE(f.driveUntil([&] { return page.status(R::helper).kind == Kind::notRunning; }));
    f.settle();
    const QString command = QString::fromStdString("sudo " + std::string(kWardkeepRootCodeFolder) + "/" +
                                                   std::string(kRootCodeInstallerName) + " start");
    const QString caption = page.caption(R::helper)->text();
    EXPECT_TRUE(caption.contains(QStringLiteral("the command below"))) << caption.toStdString();
    EXPECT_FALSE(caption.contains(QStringLiteral("sudo"))) << caption.toStdString();
    CommandField* field = page.command(R::helper);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(field->isVisibleTo(&page));
    EXPECT_EQ(field->command(), command);
    EXPECT_TRUE(field->textField()->isReadOnly());
    for (R other : {R::homebrew, R::mas, R::loginItems}) {
        EXPECT_FALSE(page.command(other)->isVisibleTo(&page));
    }
    // The onboarding window is narrower than the command: it takes more than one line, each broken
    // at a space, and all of it shows.
    test::expectWrappedOnlyAtSpaces(*field, command, 2);
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
        EXPECT_TRUE(f.view->grab().save(QString::fromUtf8(folder) + QStringLiteral("/onboarding-setup-command.png")));
    }

    QGuiApplication::clipboard()->clear();
    field->textField()->setFocus();
    QTest::keyClick(field->textField(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field->textField(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), command);
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(field->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), command);
    expectInsideTheWindow(*f.view, page, "setup with a command");
}

// The fixed-size window with the longest texts its pages show: a long application name and
// version, and the setup page's longest caption (a helper that never answers).
TEST(OnboardingView, EveryPageKeepsItsControlsInsideTheWindowWithLongTexts) {
    OnboardingFixture f;
    f.engine->applyApps({liveRow("Northwind Notes for Teams and Enterprise Collaboration Suite, Professional Edition",
                                 "2024.12.17.778899")});
    OnboardingView& view = f.open();
    ASSERT_NE(view.resultsPage()->findChild<QWidget*>(QStringLiteral("firstUpdateCard")), nullptr);
    expectInsideTheWindow(view, *view.resultsPage(), "results");

    view.button("Optional Setup")->click();
    RequirementsPage& page = *view.setupPage();
    using R = RequirementsPage::Requirement;
    f.server->setHandler([](const WardkeepRequest&) { return FakeWardkeepServer::Answer{FakeWardkeepServer::Action::hold, {}}; });
    f.client->invalidateConnection();
    page.installHelper();
    ASSERT_TRUE(f.driveUntil([&] { return page.status(R::helper).kind == Kind::failed; }));
    f.settle();
    ASSERT_GT(page.caption(R::helper)->text().size(), 80);
    expectInsideTheWindow(view, page, "setup");
}

TEST(FirstUpdateGuide, TheGuideIntroducesFollowsAndRemembersTheFirstUpdate) {
    OnboardingFixture f;
    UpdateEngineDetailAdapter detail(*f.engine);
    FirstUpdateGuideView guide(std::make_unique<FirstUpdateGuide>(*f.appState, detail));
    EXPECT_FALSE(guide.isVisibleTo(nullptr) && !guide.isHidden());
    const Uuid id = Uuid::random();
    f.appState->setOnboardingUpdateGuide(OnboardingUpdateGuide{id, "Editor", std::nullopt});
    EXPECT_FALSE(guide.isHidden());
    EXPECT_EQ(guide.title()->text(), "Your first update: Editor");

    f.appState->setOnboardingUpdateGuide(OnboardingUpdateGuide{id, "Editor", UpdateOperationState::completed});
    EXPECT_EQ(guide.title()->text(), "Your first update is complete");
    f.appState->setSearchText("x");
    f.appState->setIsSearchActive(true);
    guide.showAppButton()->click();
    EXPECT_EQ(f.appState->selectedAppId(), id);
    EXPECT_EQ(f.appState->searchText(), "");
    EXPECT_TRUE(f.appState->isSearchActive());
    guide.dismissButton()->click();
    EXPECT_FALSE(f.appState->onboardingUpdateGuide());
    EXPECT_TRUE(guide.isHidden());
}

// The guide in a window of its own on the X platform: each guided update fails with a bad
// signature, and the guide says why and offers the next update the library can take, passing over
// a website-only one and every application that already failed. Its button takes a real click.
TEST(FirstUpdateGuideOnX, AFailedFirstUpdateSaysWhyAndOffersTheNext) {
    test::PreferencesFixture f;
    test::FakeDetailEngine engine;
    const AppWithUpdate anvil = liveRow("Anvil", "2.1");
    const AppWithUpdate beacon = liveRow("Beacon", "3.0", {{"websiteURL", "https://example.com"}});
    const AppWithUpdate cobalt = liveRow("Cobalt", "1.5");
    const AppWithUpdate dune = liveRow("Dune", "4.0");
    engine.setRows({dune, beacon, cobalt, anvil});
    FirstUpdateGuideView view(
        std::make_unique<FirstUpdateGuide>(*f.appState, engine, FirstUpdateGuide::libraryCandidates(engine, *f.store)));
    view.resize(900, 120);
    f.appState->setOnboardingUpdateGuide(OnboardingUpdateGuide{anvil.id(), "Anvil", std::nullopt});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(view.tryNextButton()->isHidden());

    UpdateFailure badSignature{UpdateErrorCategory::signatureValidationFailed, "", {}};
    const auto fail = [&](const AppWithUpdate& row) {
        DetailOperation failed = test::operation(row, UpdateOperationState::failed);
        failed.failurePresentation = badSignature.presentation();
        engine.setOperations({failed});
    };
    const auto tryNext = [&] {
        QTest::mouseClick(view.tryNextButton(), Qt::LeftButton);
        QApplication::processEvents();
        engine.setOperations({});
    };

    fail(anvil);
    EXPECT_EQ(view.message()->text().toStdString(),
              "Anvil was not updated. Update verification failed: Tandrel could not authenticate the update, so "
              "nothing was installed. You can try Cobalt instead.");
    ASSERT_TRUE(view.tryNextButton()->isVisible());
    EXPECT_EQ(view.tryNextButton()->text(), "Try Cobalt");
    f.appState->setSearchText("anv");
    tryNext();
    EXPECT_EQ(f.appState->selectedAppId(), cobalt.id());
    EXPECT_EQ(f.appState->searchText(), "");
    EXPECT_EQ(f.appState->filter(), AppFilter::libraryApps);
    ASSERT_TRUE(f.appState->onboardingUpdateGuide());
    EXPECT_EQ(f.appState->onboardingUpdateGuide()->appID, cobalt.id());
    EXPECT_EQ(view.title()->text(), "Your first update: Cobalt");
    EXPECT_TRUE(view.tryNextButton()->isHidden());

    // The next failure passes over Anvil as well.
    fail(cobalt);
    EXPECT_EQ(view.tryNextButton()->text(), "Try Dune");
    tryNext();
    EXPECT_EQ(f.appState->onboardingUpdateGuide()->appID, dune.id());

    // Nothing left to offer: the reason stays, with no button.
    fail(dune);
    EXPECT_EQ(view.message()->text().toStdString(),
              "Dune was not updated. Update verification failed: Tandrel could not authenticate the update, so "
              "nothing was installed.");
    EXPECT_TRUE(view.tryNextButton()->isHidden());
    // Once the operation is gone the remembered failure still says why.
    engine.setOperations({});
    EXPECT_NE(view.message()->text().indexOf("Update verification failed"), -1);
}

}  // namespace
}  // namespace tandrel
