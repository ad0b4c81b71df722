// The composition root's wiring, seen from outside: settings changes reach the engine, and the
// providers it builds use the services they are meant to (the cask index's homepages, the
// settings' architecture overrides, an AI client that sends no credential). Every web request
// goes to a local server under the real host names.
#include "app/TandrelApp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/ShellFakes.h"
#include "base/Text.h"
#include "download/ArtifactDownloadService.h"
#include "download/ArtifactStagingService.h"
#include "download/UpdateResourceScheduler.h"
#include "engine/BackgroundScheduler.h"
#include "engine/PersistedUpdateScheduleState.h"
#include "engine/PostUpdateReconciler.h"
#include "engine/SingleAppUpdateRefreshCoordinator.h"
#include "engine/UpdateEngine.h"
#include "helper/WardkeepClient.h"
#include "install/QuitPrompting.h"
#include "install/CustomUpdateExecutor.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "model/ArchitectureContext.h"
#include "model/BinarySlices.h"
#include "model/RecordCoding.h"
#include "platform/KeychainStore.h"
#include "platform/UserDefaults.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "recovery/TransactionStoragePreflight.h"
#include "releasenotes/TandrelAI.h"
#include "settings/PreferencesStore.h"
#include "sources/SourceRegistry.h"
#include "homebrew/BrewJobManager.h"
#include "support/BundleBuilder.h"
#include "support/FakeBrew.h"
#include "support/LocalHttpServer.h"
#include "support/ModelFixtures.h"
#include "support/RecordingNotifications.h"
#include "support/TempDir.h"
#include "trust/UserSourceTrust.h"

namespace tandrel {
namespace {

using test::CannedResponse;

constexpr const char* kAIHost = "ai.tandrel.test";

struct WiringFixture : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    test::FakeStatusItemHost host;
    test::FakeApplication application;
    test::RecordingNotificationCenter center;
    test::RecordingDockTile dock;
    test::LocalHttpServer server{test::LocalHttpServer::Options{
        {"formulae.brew.sh", "update.example.com", "feeds.example.com", kAIHost}}};

    std::unique_ptr<TandrelApp> makeApp(const std::function<void(TandrelAppOptions&)>& adjust = {}) {
        ShellPlatform platform{main, host, application, nullptr, &center, &dock, [this] { main.runPending(); }};
        TandrelAppOptions options = test::testAppOptions(dir.path(), clock);
        options.http = server.clientConfig();
        options.brewCommand = (dir / "no-brew").string();
        if (adjust) adjust(options);
        return std::make_unique<TandrelApp>(platform, std::move(options));
    }
    void setDefault(std::string_view key, PropertyList value) {
        UserDefaults defaults(dir / "config", "com.tandrel.pro");
        ASSERT_TRUE(defaults.set(key, std::move(value)));
        ASSERT_TRUE(defaults.synchronize());
    }
    // Waits on the main thread until the provider set-ups have registered this provider.
    std::shared_ptr<UpdateProvider> provider(TandrelApp& app, std::string_view identifier) {
        std::shared_ptr<UpdateProvider> found;
        EXPECT_TRUE(main.runUntil([&] { return (found = app.sourceRegistry()->provider(std::string(identifier))) != nullptr; }));
        return found;
    }
};

AppWithUpdate rowWithUpdate(const std::string& bundleIdentifier) {
    const AppInstallation installation =
        test::makeInstallation("1.0", std::nullopt, bundleIdentifier, "/Applications/" + bundleIdentifier + ".app");
    AppUpdateInfo info = test::makeCandidate("2.0");
    info.appInstallationId = installation.id;
    return AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), false, {});
}

std::int64_t updatesShown(const UpdateEngine& engine) {
    return std::ranges::count_if(engine.apps(), [](const AppWithUpdate& row) { return row.baseIsUpdateAvailable; });
}

// The install path owns the lease scheduler, the download and the staging service; downloads go
// through the sources' web client into the private temporary folder.
TEST_F(WiringFixture, TheRootOwnsTheSchedulerAndTheArtifactDownloads) {
    server.route("GET", "/Foo.zip", CannedResponse::text("zip bytes"));
    auto app = makeApp();
    app->makeStateObjects();
    ASSERT_NE(app->resourceScheduler(), nullptr);
    EXPECT_EQ(app->resourceScheduler()->limits(), (UpdateResourceScheduler::Limits{3, 2, 1}));
    ArtifactDownloadService* downloads = app->artifactDownloadService();
    ASSERT_NE(downloads, nullptr);
    EXPECT_EQ(downloads->limits(), ArtifactDownloadService::standardLimits());
    EXPECT_EQ(downloads->rootDirectory(), app->options().paths.temporary / "Tandrel" / "Artifacts");

    ArtifactDownloadRequest request;
    request.operationID = Uuid::random();
    request.url = "https://update.example.com/Foo.zip";
    const auto downloaded = downloads->download(request, {}, {});
    ASSERT_TRUE(downloaded) << downloaded.error().description();
    EXPECT_EQ(downloaded->fileURL.parent_path(), downloads->rootDirectory() / toLower(request.operationID.text()));
    ASSERT_TRUE(downloads->cancel(request.operationID));

    // Staging goes below the same private folder, with the program's own ditto and hdiutil.
    ArtifactStagingService* staging = app->artifactStagingService();
    ASSERT_NE(staging, nullptr);
    EXPECT_EQ(staging->limits(), ArtifactStagingService::Limits{});
    EXPECT_EQ(staging->rootDirectory(), app->options().paths.temporary / "Tandrel" / "Staging");
    for (const auto& tool : {staging->tools().ditto, staging->tools().hdiutil}) {
        EXPECT_EQ(::access(tool.c_str(), X_OK), 0) << tool;
    }
    EXPECT_TRUE(staging->cleanup(request.operationID));
}

// The records that must survive a crash live in the program's Application Support folder, and
// nothing is written there until a record is.
TEST_F(WiringFixture, TheRootOwnsTheDurableRecordsOfRecovery) {
    auto app = makeApp();
    app->makeStateObjects();
    const std::filesystem::path support = app->options().paths.applicationSupport;
    ASSERT_NE(app->acceptedTrustDecisionStore(), nullptr);
    EXPECT_EQ(app->acceptedTrustDecisionStore()->rootDirectory(), support / "AcceptedTrustDecisions/v1");
    ASSERT_NE(app->transactionJournal(), nullptr);
    EXPECT_EQ(app->transactionJournal()->rootDirectory(), support / "UpdateTransactions/v1");
    EXPECT_FALSE(std::filesystem::exists(support / "UpdateTransactions"));
    EXPECT_FALSE(std::filesystem::exists(support / "AcceptedTrustDecisions"));
    ASSERT_NE(app->storagePreflight(), nullptr);
    EXPECT_EQ(app->storagePreflight()->availableCapacityOverride(), std::nullopt);

    const auto listed = app->transactionJournal()->listRecords();
    ASSERT_TRUE(listed) << listed.error().description();
    EXPECT_TRUE(listed->empty());
}

TEST_F(WiringFixture, TheRootBuildsTheBundleInstallerOverItsHelperClientAndTheSettings) {
    auto app = makeApp();
    app->makeStateObjects();
    ASSERT_NE(app->wardkeepClient(), nullptr);
    TransactionalAppBundleInstaller* installer = app->bundleInstaller();
    ASSERT_NE(installer, nullptr);
    const auto& dependencies = installer->dependencies();
    for (const auto& tool : {dependencies.tools.ditto, dependencies.tools.xattr}) {
        EXPECT_EQ(::access(tool.c_str(), X_OK), 0) << tool;
    }
    EXPECT_EQ(dependencies.ownBundleIdentifier, "com.tandrel.pro");
    // Without an alert presenter nothing running is quit: the prompt answers "Cancel".
    EXPECT_FALSE(dependencies.quitPrompt->askToQuit("Foo"));
    // The setting is read from the program's defaults at the moment of the decision.
    EXPECT_FALSE(dependencies.forceCloseRunningApps());
    // Another writer of the file: the program's own writes (the scheduler's, in the background)
    // have landed first, as they would have long before a user changes the setting.
    ASSERT_TRUE(app->userDefaults().synchronize());
    setDefault("forceCloseRunningApps", PropertyList::boolean(true));
    auto reopened = makeApp();
    reopened->makeStateObjects();
    EXPECT_TRUE(reopened->bundleInstaller()->dependencies().forceCloseRunningApps());
}

TEST_F(WiringFixture, SparkleExecutorsShareTheProcessServices) {
    auto app = makeApp();
    app->makeStateObjects();
    const auto first = app->makeSparkleUpdateExecutor();
    const auto second = app->makeSparkleUpdateExecutor();
    ASSERT_NE(first, second);
    for (const auto* executor : {first.get(), second.get()}) {
        const auto& d = executor->dependencies();
        EXPECT_EQ(d.resourceScheduler, app->resourceScheduler());
        EXPECT_EQ(d.artifactDownloader, app->artifactDownloadService());
        EXPECT_EQ(d.artifactStager, app->artifactStagingService());
        EXPECT_EQ(d.installer, app->bundleInstaller());
        EXPECT_EQ(d.replacementValidator, first->dependencies().replacementValidator);
        EXPECT_EQ(d.architectureOverrides, app->stateObjects().preferencesStore.get());
    }
}

TEST_F(WiringFixture, CustomExecutorsShareTheProcessServicesAndTheUsersTrustedSources) {
    auto app = makeApp();
    app->makeStateObjects();
    const auto sparkle = app->makeSparkleUpdateExecutor();
    const auto first = app->makeCustomUpdateExecutor();
    const auto second = app->makeCustomUpdateExecutor();
    ASSERT_NE(first, second);
    for (const auto* executor : {first.get(), second.get()}) {
        const auto& d = executor->dependencies();
        EXPECT_EQ(d.resourceScheduler, app->resourceScheduler());
        EXPECT_EQ(d.artifactDownloader, app->artifactDownloadService());
        EXPECT_EQ(d.artifactStager, app->artifactStagingService());
        EXPECT_EQ(d.installer, app->bundleInstaller());
        EXPECT_EQ(d.replacementValidator, sparkle->dependencies().replacementValidator);
        EXPECT_EQ(d.compatibilityInspector, sparkle->dependencies().compatibilityInspector);
        EXPECT_EQ(d.unknownPromotionAuthenticator, first->dependencies().unknownPromotionAuthenticator);
        EXPECT_NE(d.unknownPromotionAuthenticator, nullptr);
        EXPECT_EQ(d.userSourceTrust.lock(), app->userSourceTrustStore());
        EXPECT_EQ(d.architectureOverrides, app->stateObjects().preferencesStore.get());
    }
}

TEST_F(WiringFixture, SettingsChangesBecomeEngineWork) {
    auto app = makeApp();
    const auto& state = app->makeStateObjects();
    UpdateEngine& engine = *state.updateEngine;
    PreferencesStore& preferences = *state.preferencesStore;
    main.runPending();

    // The badge follows the list.
    engine.applyApps({rowWithUpdate("com.example.one"), rowWithUpdate("com.example.two")});
    ASSERT_EQ(updatesShown(engine), 2);
    ASSERT_TRUE(main.runUntil([&] { return dock.label == std::optional<std::string>("2"); }));

    // "Skip Version": the list is applied again, the update no longer shows and the badge drops.
    preferences.skipVersion("com.example.one", "2.0");
    ASSERT_TRUE(main.runUntil([&] { return updatesShown(engine) == 1; }));
    EXPECT_TRUE(main.runUntil([&] { return dock.label == std::optional<std::string>("1"); }));

    // A schedule setting re-arms the check timer: switched off, no timer is left.
    ASSERT_TRUE(app->backgroundScheduler()->checkTimerDelay().has_value());
    preferences.setAutoCheckForUpdates(false);
    EXPECT_TRUE(main.runUntil([&] { return !app->backgroundScheduler()->checkTimerDelay().has_value(); }));

    // A source switched off rebuilds the providers without it.
    provider(*app, ProviderIdentifier::sparkle);
    preferences.setEnableSparkle(false);
    EXPECT_TRUE(main.runUntil([&] { return app->sourceRegistry()->provider(std::string(ProviderIdentifier::sparkle)) == nullptr; }));
}

// A cask upgraded by a Homebrew job (the terminal panel's route) takes its application out of
// Updates as soon as the job ends: the row is read again from disk and loses the offered update.
TEST_F(WiringFixture, ACaskUpgradeJobTakesItsApplicationOutOfUpdates) {
    test::FakeBrew brew(dir / "brew", dir / "home" / "Applications");
    brew.addCaskUpgrade("quill", "Quill", "1.8", "1.9.2");
    const std::filesystem::path bundle = dir / "home" / "Applications" / "Quill.app";
    test::writeAppBundle(bundle, "org.example.quill", "1.8");
    ShellPlatform platform{main, host, application, nullptr, &center, &dock, [this] { main.runPending(); }};
    TandrelAppOptions options = test::testAppOptions(dir.path(), clock);
    options.http = server.clientConfig();
    // Homebrew where Linux has it: in neither of the two macOS prefixes.
    options.homebrewLocations.prefixes = {dir / "no-arm-homebrew", dir / "no-intel-homebrew", brew.prefix()};
    auto app = std::make_unique<TandrelApp>(platform, std::move(options));
    const auto& state = app->makeStateObjects();
    UpdateEngine& engine = *state.updateEngine;
    main.runPending();

    AppInstallation installation = test::makeInstallation("1.8", std::nullopt, "org.example.quill", bundle, "homebrew");
    installation.name = "Quill";
    installation.homebrewStatus = HomebrewStatus::adopted("quill");
    AppUpdateInfo offered = test::makeCandidate("1.9.2", std::nullopt, "homebrew");
    offered.appInstallationId = installation.id;
    engine.applyApps({AppWithUpdate::make(installation, offered, UpdateInfoOrigin::live(), false, {})});
    ASSERT_EQ(updatesShown(engine), 1);

    BrewJobManager& jobs = *app->brewJobManager();
    BrewJob job = BrewJob::queued(BrewJobType::upgradeCask, {" Quill"}, "brew upgrade --cask quill", 1'797'000'000.0);
    job.expectedPackageUpdate = PendingFormulaUpdate{"quill", "1.8", "1.9.2"};
    const Uuid id = job.id;
    jobs.insertJobAtFront(std::move(job));
    jobs.startQueueIfNeeded();
    const auto ended = [&] {
        const auto found = std::ranges::find(jobs.jobs(), id, &BrewJob::id);
        return found != jobs.jobs().end() && !found->isActive();
    };
    ASSERT_TRUE(main.runUntil(ended, std::chrono::seconds(60)));
    ASSERT_EQ(std::ranges::find(jobs.jobs(), id, &BrewJob::id)->status, BrewJobStatus::success);

    const auto rowVersion = [&] {
        return engine.apps().empty() ? std::string() : engine.apps().front().installation.currentVersion;
    };
    ASSERT_TRUE(main.runUntil([&] { return rowVersion() == "1.9.2"; }, std::chrono::seconds(60))) << rowVersion();
    EXPECT_EQ(updatesShown(engine), 0);
    EXPECT_FALSE(engine.apps().front().updateInfo && engine.apps().front().updateInfo->latestVersion == "1.9.2" &&
                 engine.apps().front().baseIsUpdateAvailable);
}

// Offline (no network path, no server reachable): a library of an application with its own feed and
// one of unknown source. No check that could not reach a source passes for up to date, after the
// full run and after a check of one application; each row says it is offline.
TEST_F(WiringFixture, OfflineNoFailedCheckShowsUpToDate) {
    auto app = makeApp([](TandrelAppOptions& options) {
        options.http.connectTo = {"::127.0.0.1:1"};  // nothing listens there
        options.http.networkPathAvailable = [] { return false; };
    });
    const auto& state = app->makeStateObjects();
    const std::shared_ptr<UpdateEngine> engine = state.updateEngine;
    main.runPending();
    const std::filesystem::path library = dir / "Library";
    test::BundleBuilder(library).name("Fed").bundleIdentifier("com.example.fed").version("1.0")
        .extra("SUFeedURL", "https://feeds.example.com/fed.xml").write();
    test::BundleBuilder(library).name("Plain").bundleIdentifier("com.example.plain").version("1.0").write();
    state.preferencesStore->setScanPaths({*Url::parse(fileURLText(library))});

    const auto settle = [&](std::future<void>& work) {
        return main.runUntil([&] { return work.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                             std::chrono::seconds(120));
    };
    std::weak_ptr<UpdateEngine> weak = engine;
    auto scanned = std::async(std::launch::async, [weak] { UpdateEngine::scanForApps(weak, false); });
    ASSERT_TRUE(settle(scanned));
    ASSERT_EQ(engine->currentAppsSnapshot().size(), 2u);
    const auto expectAllFailed = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const AppWithUpdate& row : engine->currentAppsSnapshot()) {
            SCOPED_TRACE(row.installation.name);
            EXPECT_NE(row.status(), AppStatus::upToDate);
            ASSERT_TRUE(row.checkFailure);
            EXPECT_EQ(row.checkFailure->kind, CandidateRefreshFailureKind::offline);
        }
    };

    bool checked = false;
    engine->checkForUpdates([&] { checked = true; });
    ASSERT_TRUE(main.runUntil([&] { return checked; }, std::chrono::seconds(120)));
    expectAllFailed("after the full run");
    // The engine told the background scheduler of the run, which kept it in the user defaults.
    const auto schedule = PersistedUpdateScheduleState::load(app->userDefaults());
    EXPECT_EQ(schedule.lastAttemptReason, std::optional<std::string>("manual"));

    for (const AppWithUpdate& row : engine->currentAppsSnapshot()) {
        auto single = std::async(std::launch::async, [weak, installation = row.installation] {
            (void)SingleAppUpdateRefreshCoordinator::refreshUpdate(weak, installation);
        });
        ASSERT_TRUE(settle(single));
    }
    expectAllFailed("after a check of each application");
}

// An update that left the application's version as it was sends the list to be scanned again, and
// that scan, like every scan that finds applications, is followed by a check.
TEST_F(WiringFixture, TheRescanAfterAnUpdateIsFollowedByACheck) {
    auto app = makeApp();
    const auto& state = app->makeStateObjects();
    UpdateEngine& engine = *state.updateEngine;
    main.runPending();
    const std::filesystem::path library = dir / "Library";
    const std::filesystem::path bundle =
        test::BundleBuilder(library).name("Foo").bundleIdentifier("com.example.foo").version("1.0").write();
    state.preferencesStore->setScanPaths({*Url::parse(fileURLText(library))});
    PostUpdateReconciler* reconciler = &app->postUpdateReconciler();
    ASSERT_FALSE(engine.lastCheckFinishedAt());

    // An App Store update after which the application still has its version.
    const AppInstallation installation = test::makeInstallation("1.0", "1.0", "com.example.foo", bundle, "appStore");
    AppUpdateInfo info = test::makeCandidate("2.0", std::nullopt, "appStore");
    info.appInstallationId = installation.id;
    const AppWithUpdate row = AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), false, {});
    auto reconciled = std::async(std::launch::async, [&] { reconciler->reconcileAppEntry(row, false); });
    ASSERT_TRUE(main.runUntil([&] {
        return reconciled.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               engine.lastCheckFinishedAt().has_value();
    }, std::chrono::seconds(120)));
    EXPECT_EQ(engine.currentAppsSnapshot().size(), 1u);
}

// An update request goes from the engine to the install path's coordinator, which answers through
// the engine as its observer: before start-up recovery has run it refuses with the reason.
TEST_F(WiringFixture, UpdateRequestsReachTheInstallPathAndItsAnswerTheEngine) {
    auto app = makeApp();
    UpdateEngine& engine = *app->makeStateObjects().updateEngine;
    main.runPending();
    bool done = false;
    engine.performUpdate(rowWithUpdate("com.example.one"), [&] { done = true; });
    ASSERT_TRUE(main.runUntil([&] { return done; }));
    EXPECT_EQ(engine.errorMessage(), "Tandrel is checking for unfinished updates. New installations can start once these "
                                     "safety checks finish.");
    EXPECT_TRUE(engine.activeOperations().empty());
}

TEST_F(WiringFixture, GoogleUpdateHomepagesComeFromTheCaskCatalogue) {
    server.route("GET", "/api/cask.json",
                 CannedResponse::text(R"([{"token": "google-chrome", "version": "131.0", "homepage": "https://www.google.com/chrome/",
                                         "artifacts": [{"app": ["Google Chrome.app"]}]}])")
                     .withContentType("application/json"));
    server.route("POST", "/service/update2",
                 CannedResponse::text(R"(<?xml version="1.0" encoding="UTF-8"?>
<response protocol="3.0"><app appid="com.google.Chrome" status="ok"><updatecheck status="ok">
<urls><url codebase="https://dl.google.com/chrome/mac/"/></urls>
<manifest version="131.0.1"><packages><package name="GoogleChrome.dmg" hash_sha256="0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0" size="1000"/></packages></manifest>
</updatecheck></app></response>)"));
    auto app = makeApp();
    app->makeStateObjects();
    const auto google = provider(*app, ProviderIdentifier::googleUpdate);
    ASSERT_TRUE(google);
    const auto bundle = test::BundleBuilder(dir / "Applications")
                            .name("Google Chrome")
                            .bundleIdentifier("com.google.Chrome")
                            .version("130.0")
                            .extra("KSProductID", "com.google.Chrome")
                            .extra("KSUpdateURL", "https://update.example.com/service/update2")
                            .write();
    const auto answer =
        google->checkForUpdate(test::makeInstallation("130.0", std::nullopt, "com.google.Chrome", bundle), {});
    ASSERT_TRUE(answer && *answer) << (answer ? "nothing" : "failed");
    ASSERT_TRUE((*answer)->homepageURL);
    EXPECT_EQ((*answer)->homepageURL->absoluteString(), "https://www.google.com/chrome/");
}

TEST_F(WiringFixture, ArchitectureOverridesComeFromTheSettings) {
    // The override names the architecture this machine would not choose by itself.
    const CPUArchitecture preferred = ArchitectureContext::current().preferredArch;
    const std::string forced = preferred == CPUArchitecture::arm64 ? "x86_64" : "arm64";
    server.route("GET", "/app/appcast.xml", CannedResponse::text(R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>
<sparkle:version>2.0</sparkle:version>
<enclosure url="https://feeds.example.com/App-2.0-arm64.zip" sparkle:arch="arm64" length="10"/>
<enclosure url="https://feeds.example.com/App-2.0-x86_64.zip" sparkle:arch="x86_64" length="20"/>
</item></channel></rss>)"));
    setDefault(kArchitectureOverrideKey,
               PropertyList::dictionary({{"com.example.feedapp", PropertyList::string(forced)}}));
    auto app = makeApp();
    app->makeStateObjects();
    const auto fallback = provider(*app, ProviderIdentifier::unknownFallback);
    ASSERT_TRUE(fallback);
    const auto bundle = test::BundleBuilder(dir / "Applications")
                            .name("FeedApp")
                            .bundleIdentifier("com.example.feedapp")
                            .version("1.0")
                            .extra("SUFeedURL", "https://feeds.example.com/app/appcast.xml")
                            .write();
    const auto answer =
        fallback->checkForUpdate(test::makeInstallation("1.0", std::nullopt, "com.example.feedapp", bundle), {});
    ASSERT_TRUE(answer && *answer) << (answer ? "nothing" : "failed");
    ASSERT_TRUE((*answer)->downloadURL);
    EXPECT_EQ((*answer)->downloadURL->absoluteString(), "https://feeds.example.com/App-2.0-" + forced + ".zip");
}

TEST_F(WiringFixture, TheAIQueryCarriesNoCredentialEvenWithAKeyStored) {
    server.route("POST", std::string(TandrelAI::endpointPath),
                 CannedResponse::text(R"({"summary":"- Faster."})").withContentType("application/json"));
    setDefault(TandrelApp::kAIServiceHostKey, PropertyList::string(kAIHost));
    // A key left in the key store by an earlier version is not sent.
    KeychainFileStore keys(Paths::under(dir / "data").applicationSupport / "Keys");
    ASSERT_TRUE(keys.add("Tandrel AI service", "service-key", "k3y-sekret-value"));
    auto app = makeApp();
    app->makeStateObjects();
    ASSERT_TRUE(app->ai().summarize("Foo", "com.example.foo", "2.0", "Line one", false));
    const auto requests = server.requests();
    const auto query = std::ranges::find_if(requests, [](const test::RecordedRequest& r) { return r.method == "POST" && r.host() == kAIHost; });
    ASSERT_NE(query, requests.end());
    EXPECT_FALSE(query->header("Authorization"));
    EXPECT_EQ(query->body.find("k3y-sekret-value"), std::string::npos);
}

TEST_F(WiringFixture, TrustedSourcesLiveInTheKeyStoreAndTheReviewsGoToTheEngine) {
    const std::filesystem::path support = Paths::under(dir / "data").applicationSupport;
    auto app = makeApp();
    app->makeStateObjects();
    const auto& trust = app->userSourceTrustStore();
    ASSERT_TRUE(trust);
    EXPECT_FALSE(trust->presentsAlerts());  // the test shell has no window to carry the sheet
    const UserTrustedSource source{Uuid::random(),
                                   {SourceIdentifier::custom(), "com.example.app", "/Applications/App.app",
                                    "https://example.com/feed.json", "example.com"},
                                   "App",
                                   0,
                                   false};
    ASSERT_TRUE(trust->save(false, {source}));
    KeychainFileStore keys(support / "Keys");
    const auto stored = *KeychainStore(keys, "com.tandrel.user-source-trust", "v1").load();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find(source.id.text()), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(support / "UserSourceTrust.paused"));

    // A downgrade review asked from a background thread reaches the engine's queue and the
    // window's alert; withdrawing it answers the waiting update with nothing.
    DowngradeRecoveryRequest request;
    request.id = Uuid::random();
    std::stop_source stop;
    auto answer = std::async(std::launch::async, [&] { return app->downgradeRecoveryRequester()(request, stop.get_token()); });
    ASSERT_TRUE(main.runUntil([&] { return app->stateObjects().updateEngine->downgradeRecoveryRequest().has_value(); }));
    stop.request_stop();
    ASSERT_TRUE(main.runUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_FALSE(answer.get());
}

}  // namespace
}  // namespace tandrel
