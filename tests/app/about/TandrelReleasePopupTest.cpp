/*
 * Runs the release popup against a real self-update service, a local server and hand-driven
 * clocks, from the forming of a request to the buttons of the open sheet. A test first publishes a
 * signed release if it needs one, then calls start, and then lets check or reevaluate form a
 * request. The request waits 0.45 s on the manual clock, and its outcome is served when the test
 * runs the main executor. Versions already shown are remembered in the preferences, which outlive
 * the popup and so can play the part of a second launch. Installations run on threads of their
 * own, held by the fake installer until the test releases them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "app/about/TandrelReleaseNotesFooter.h"
#include "app/about/TandrelReleasePopup.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/MainExecutor.h"
#include "platform/UserDefaults.h"
#include "selfupdate/SelfUpdateFixtures.h"
#include "settings/AppState.h"
#include "support/Eventually.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using namespace tandrel::test;
using InstallState = SelfUpdateService::InstallState;

// Holds the installation until the test lets it go, so its stage can be looked at.
class HeldInstaller final : public SelfUpdateInstalling {
public:
    // Tells the test that the installer was reached, then blocks until released. The stop token is
    // ignored, so a stop request does not end the wait. It finishes with a failure, after which
    // the service leaves the installing stage and the sheet offers Install again.
    SelfUpdateResult<SelfUpdateInstalledApplication> install(const std::filesystem::path&, const SelfUpdateReleaseManifest&,
                                                              const std::filesystem::path&, std::stop_token) override {
        entered.count_down();
        proceed.wait();
        return std::unexpected(SelfUpdateFailure(SelfUpdateError{SelfUpdateError::Kind::installFailed, "held"}));
    }
    // A latch cannot be reset, so one fixture can hold one installation.
    std::latch entered{1};
    std::latch proceed{1};
};

// The popup over a real self-update service whose channel is served by a local HTTPS server.
class TandrelReleasePopupTest : public ::testing::Test {
protected:
    // The digest and size are taken from the same bytes that are served later, so a release
    // published unchanged passes verification. A test that wants a mismatch alters release before
    // calling publish.
    TandrelReleasePopupTest() : server(LocalHttpServer::Options{{std::string(kStorageHost)}}), http(server.clientConfig()) {
        image = std::string(1'200'000, 'i');
        release.sha256 = sha256Hex(ByteView(image));
        release.byteCount = static_cast<std::int64_t>(image.size());
    }

    // Uses the fields of release as they are at the time of the call, so version, sequence or
    // digest must be set first. It can be called again to offer a newer release on the same
    // server.
    void publish(CannedResponse imageResponse) {
        release.publish(server, key, std::move(imageResponse));
    }

    // The service is built first because the popup is given a reference to it. The version passed
    // in reaches just the popup; the service is told that 1.1.0 is running, so the published 1.2.0
    // is an update whatever version a test names.
    void start(std::string installedVersion, bool isTestHost = false) {
        SelfUpdateServiceDependencies dependencies;
        dependencies.deployment.storageHost = kStorageHost;
        dependencies.deployment.trustRoots.stable = key.rawPublicKey();
        dependencies.http = &http;
        dependencies.userDefaults = &defaults;
        // The service has its own clock, so the sleepers counted on clock are the popup's settle
        // waits and nothing else.
        dependencies.clock = &serviceClock;
        dependencies.mainExecutor = &main;
        dependencies.installer = &installer;
        dependencies.relauncher = &relauncher;
        dependencies.downloadDirectory = folder.path() / "Caches";
        dependencies.operatingSystemVersion = {14, 0, 0};
        dependencies.runningApplication = [] { return SelfUpdateRunningApplication{"1.1.0", "110", "/Applications/Tandrel.app"}; };
        dependencies.installPolicy = [] { return SelfUpdatePolicyDecision{}; };
        // A fixed time keeps the result independent of the day on which the test runs.
        dependencies.now = [] { return kMidValidity; };
        service = std::make_unique<SelfUpdateService>(std::move(dependencies));
        popup = std::make_unique<PresentTandrelReleasePopup>(PresentTandrelReleasePopup::Dependencies{
            appState, *service, defaults, clock, main, std::move(installedVersion), [this] { return blocked; },
            [this] { return key_; },
            [this](const TandrelRelease& update) {
                // On its own thread, so that the test can look at the stages while the installer
                // is held. The release is copied into the thread, since the reference may not
                // outlive this callback.
                installs.emplace_back([this, update] { service->downloadAndInstall(update); });
            },
            [this] { ++preferencesOpened; }, isTestHost});
        subscription = popup->changed.subscribe([this] {
            // The sheet appears as soon as the popup holds a request, as the window's sheet does.
            if (popup->popup()) popup->markPresented(popup->popup()->content);
        });
    }

    // Lets the settle wait run out and serves its outcome on the main thread.
    void settle() {
        // The wait must have begun before the clock moves; otherwise the 0.45 s would pass before
        // there is a sleeper to wake.
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(0.45);
        ASSERT_TRUE(main.runUntil([&] { return popup->popup().has_value(); }));
    }

    // The service's state is already updated when checkForUpdates returns, but the popup hears of
    // it through the main executor. Without runPending it would still act on the old state.
    void check() {
        service->checkForUpdates(false);
        main.runPending();
    }

    // Needs an open popup, because it dereferences it. Both optional actions are allowed, so the
    // kind depends on the content and the install stage alone.
    TandrelReleaseNotesFooterAction footer() const {
        const auto state = service->state();
        return tandrelReleaseNotesFooterAction(popup->popup()->content, state.installState, state.downloadProgress, true, true);
    }

    // The order of the members matters. The preferences need the folder, the HTTP client needs the
    // server, and the app state needs the preferences. Destruction runs backwards: installs goes
    // first and joins its threads while the service they use is still alive, then the subscription
    // and the popup go, and the service after them.
    TempDir folder;
    LocalHttpServer server;
    HttpClient http;
    TestSigningKey key;
    SignedRelease release;
    std::string image;
    UserDefaults defaults{folder.path() / "Preferences", "com.tandrel.pro"};
    ManualClock clock, serviceClock;
    ManualMainExecutor main;
    HeldInstaller installer;
    NoRelaunch relauncher;
    AppState appState{defaults};
    // This flag and key_ are read through callbacks, so a test can change them in the middle of a
    // wait without telling the popup.
    bool blocked = false;
    bool key_ = true;
    int preferencesOpened = 0;
    std::unique_ptr<SelfUpdateService> service;
    std::unique_ptr<PresentTandrelReleasePopup> popup;
    SignalSubscription subscription;
    std::vector<std::jthread> installs;
};

TEST_F(TandrelReleasePopupTest, ACuratedReleaseIsShownOnceAfterTheWindowSettles) {
    start("1.1.32");
    popup->reevaluate();
    ASSERT_TRUE(clock.waitForSleepers(1));
    // 0.44 s and then 0.01 s bracket the limit of 0.45 s from both sides.
    clock.advance(0.44);
    main.runPending();
    EXPECT_FALSE(popup->popup());  // not before 0.45 s
    clock.advance(0.01);
    ASSERT_TRUE(main.runUntil([&] { return popup->popup().has_value(); }));
    EXPECT_EQ(popup->popup()->id(), "installed:1.1.32");
    EXPECT_EQ(popup->popup()->content.notes, *TandrelReleaseScreenContent::composedNotes("1.1.32"));
    // This record is what keeps the next launch silent.
    EXPECT_EQ(defaults.stringForKey(PresentTandrelReleasePopup::lastInstalledVersionKey), "1.1.32");
    popup->closePopup();
    EXPECT_FALSE(popup->popup());
    EXPECT_FALSE(popup->pendingRequest());

    // The next launch shows nothing.
    popup.reset();
    // The old popup is gone before start replaces the service it refers to. The preferences stay,
    // as they would between two launches.
    start("1.1.32");
    popup->reevaluate();
    EXPECT_FALSE(popup->pendingRequest());
    // Without a request no settle wait may begin.
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(TandrelReleasePopupTest, BlockingDuringTheWaitShowsNothingAndTheWaitStartsAgain) {
    start("1.1.32");
    popup->reevaluate();
    ASSERT_TRUE(clock.waitForSleepers(1));
    blocked = true;
    popup->reevaluate();  // the wait ends unserved
    EXPECT_EQ(clock.sleeperCount(), 0u);
    // Well past 0.45 s, to show that the ended wait does not come back. The version is not
    // recorded either, so the release is still due once the block is lifted.
    clock.advance(1);
    main.runPending();
    EXPECT_FALSE(popup->popup());
    EXPECT_FALSE(defaults.stringForKey(PresentTandrelReleasePopup::lastInstalledVersionKey));

    blocked = false;
    popup->reevaluate();
    settle();
    ASSERT_TRUE(popup->popup());
    EXPECT_EQ(popup->popup()->id(), "installed:1.1.32");
}

TEST_F(TandrelReleasePopupTest, ARequestThatChangesDuringTheWaitIsNotShown) {
    start("1.1.32");
    popup->reevaluate();
    ASSERT_TRUE(clock.waitForSleepers(1));
    // The window lost focus during the wait, before anyone reported it: the second look decides.
    key_ = false;
    // Empties the queue first; a leftover task would satisfy the pendingCount check below before
    // the settle wait had posted its outcome.
    while (main.runPending() > 0) {
    }
    clock.advance(0.45);
    // The settle wait's outcome is the one task it posts; once that has run, the second look is done.
    ASSERT_TRUE(eventually([&] { return main.pendingCount() > 0; }));
    main.runPending();
    EXPECT_FALSE(popup->popup());
    EXPECT_FALSE(defaults.stringForKey(PresentTandrelReleasePopup::lastInstalledVersionKey));
}

TEST_F(TandrelReleasePopupTest, NoAutomaticSheetForOtherVersionsButOneOnRequest) {
    start("1.1.29");
    popup->reevaluate();
    // 1.1.29 is not offered by itself, but the explicit request below still shows it, with the
    // fallback notes.
    EXPECT_FALSE(popup->pendingRequest());
    appState.setShowAbout(true);
    openTandrelReleaseNotes(appState, {});
    EXPECT_FALSE(appState.showAbout());
    settle();
    ASSERT_TRUE(popup->popup());
    EXPECT_EQ(popup->popup()->content,
              (TandrelReleaseScreenContent{"1.1.29", false, "Read the full release notes on the Tandrel website."}));
    // Showing the sheet consumes the request, and the version is recorded just as for an automatic
    // sheet.
    EXPECT_FALSE(appState.showReleaseNotes());
    EXPECT_EQ(defaults.stringForKey(PresentTandrelReleasePopup::lastInstalledVersionKey), "1.1.29");
}

TEST_F(TandrelReleasePopupTest, InsideATestHostNothingIsEverShown) {
    start("1.1.32", true);
    popup->reevaluate();
    openTandrelReleaseNotes(appState, {});
    // The request itself does form; it is the settle wait that never starts, so nothing can reach
    // the screen.
    EXPECT_TRUE(popup->pendingRequest());
    EXPECT_EQ(clock.sleeperCount(), 0u);
    main.runPending();
    EXPECT_FALSE(popup->popup());
}

TEST_F(TandrelReleasePopupTest, AnAvailableUpdateComesFirstAndOncePerVersion) {
    publish(CannedResponse::text(image));
    start("1.1.32");
    check();  // publishes v1.2.0 and re-evaluates on the main thread
    ASSERT_TRUE(popup->pendingRequest());
    // The identifier uses the version without the tag's "v".
    EXPECT_EQ(popup->pendingRequest()->id(), "available:1.2.0");
    settle();
    ASSERT_TRUE(popup->popup());
    EXPECT_EQ(defaults.stringForKey(PresentTandrelReleasePopup::lastAvailableVersionKey), "1.2.0");
    // The sheet showed the update, so the installed 1.1.32 must not be marked as seen.
    EXPECT_FALSE(defaults.stringForKey(PresentTandrelReleasePopup::lastInstalledVersionKey));
    popup->closePopup();
    // The update was shown; while it is available the installed release waits.
    EXPECT_FALSE(popup->pendingRequest());
}

TEST_F(TandrelReleasePopupTest, InstallFromTheSheetShowsEachStage) {
    auto gate = std::make_shared<ResponseGate>();
    // The response stalls after 700,000 of the image's 1,200,000 bytes until the gate opens, which
    // keeps the service in the downloading stage for as long as the test needs.
    publish(CannedResponse::text(image).withHold(700'000, gate));
    start("1.1.0");
    check();
    settle();
    ASSERT_TRUE(popup->popup());
    EXPECT_EQ(footer().kind, TandrelReleaseNotesFooterAction::Kind::install);

    popup->installUpdate();
    ASSERT_TRUE(server.waitUntilStalled());
    main.runPending();
    EXPECT_EQ(footer().kind, TandrelReleaseNotesFooterAction::Kind::downloading);
    EXPECT_EQ(footer().text, "Downloading\u2026");
    gate->open();
    // Once the installer has been entered, the download is over and the stage is installing.
    installer.entered.wait();
    main.runPending();
    EXPECT_EQ(footer().kind, TandrelReleaseNotesFooterAction::Kind::busy);
    EXPECT_EQ(footer().text, "Installing\u2026");
    EXPECT_TRUE(popup->popup());  // the sheet stays open
    EXPECT_FALSE(popup->pendingRequest());  // installing: nothing else forms
    // Must come before clear, which joins the thread: with the installer still held, that join
    // would never return.
    installer.proceed.count_down();
    installs.clear();
    main.runPending();
    EXPECT_EQ(footer().kind, TandrelReleaseNotesFooterAction::Kind::install);
}

TEST_F(TandrelReleasePopupTest, ABadDigestEndsWithTheErrorAndInstallOfferedAgain) {
    // Has the length of a real SHA-256 in hex, so the failure comes from the comparison and not
    // from the format.
    release.sha256 = std::string(64, 'b');  // the signed digest does not match the served image
    publish(CannedResponse::text(image));
    start("1.1.0");
    check();
    settle();
    ASSERT_TRUE(popup->popup());
    popup->installUpdate();
    // Joins the download thread, so the state read below is the final one.
    installs.clear();
    main.runPending();
    const auto state = service->state();
    EXPECT_EQ(state.installState, InstallState::idle);
    ASSERT_TRUE(state.error);
    EXPECT_NE(state.error->find("SHA-256"), std::string::npos) << *state.error;
    EXPECT_EQ(footer().kind, TandrelReleaseNotesFooterAction::Kind::install);
    installer.entered.count_down();
    installer.proceed.count_down();
}

TEST_F(TandrelReleasePopupTest, ActionsOfTheSheet) {
    publish(CannedResponse::text(image));
    start("1.1.31");
    openTandrelReleaseNotes(appState, {});
    settle();
    ASSERT_TRUE(popup->popup());
    EXPECT_EQ(popup->popup()->id(), "installed:1.1.31");
    popup->customizeShortcuts();
    EXPECT_FALSE(popup->popup());
    EXPECT_EQ(appState.selectedPreferencesTab(), PreferencesTab::keyboardShortcuts);
    EXPECT_EQ(preferencesOpened, 1);

    // An update that changed since the sheet was built is not installed from it.
    check();
    settle();
    ASSERT_TRUE(popup->popup());
    EXPECT_EQ(popup->popup()->content.version, "1.2.0");
    popup->exploreCommandLine();
    EXPECT_EQ(appState.filter(), AppFilter::updatesCommandLine);
    release.version = "1.2.1";
    release.sequence = 8;
    publish(CannedResponse::text(image));
    check();
    settle();
    ASSERT_TRUE(popup->popup());
    // The sheet of 1.2.1 is shown; a service that moved on to another version makes Install do nothing.
    release.version = "1.2.2";
    release.sequence = 9;
    publish(CannedResponse::text(image));
    // Called directly instead of through check, because running the main executor would let the
    // popup learn of 1.2.2. This way the service already holds 1.2.2 while the open sheet still
    // offers 1.2.1.
    service->checkForUpdates(false);  // published, not yet announced on the main thread
    popup->installUpdate();
    // A thread is added each time the install callback runs, so an empty list proves it was not
    // called.
    EXPECT_TRUE(installs.empty());
    installer.entered.count_down();
    installer.proceed.count_down();
}

}  // namespace
}  // namespace tandrel
