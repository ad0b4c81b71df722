#include "app/TandrelApp.h"

#include "app/assembly/HomebrewAssembly.h"
#include "app/whatsnew/WhatsNewSection.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/ShellFakes.h"
#include "engine/UpdateEngine.h"
#include "engine/BackgroundScheduler.h"
#include "engine/UpdatePrewarmCoordinator.h"
#include "platform/UserDefaults.h"
#include "releasenotes/TandrelAI.h"
#include "homebrew/BrewJobManager.h"
#include "settings/AppState.h"
#include "settings/PreferencesStore.h"
#include "sources/SourceRegistry.h"
#include "support/BundleBuilder.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

struct TandrelAppFixture : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    test::FakeStatusItemHost host;
    test::FakeApplication application;

    std::unique_ptr<TandrelApp> makeApp() {
        ShellPlatform platform{main, host, application, nullptr, nullptr, nullptr, [this] { main.runPending(); }};
        TandrelAppOptions options = test::testAppOptions(dir.path(), clock);
        // Every web request meets a closed local port and every brew run a missing command: the
        // real providers answer with their errors, and nothing leaves the machine.
        options.http.connectTo = {"::127.0.0.1:1"};
        options.http.useEnvironmentProxy = false;
        options.brewCommand = (dir / "no-brew").string();
        return std::make_unique<TandrelApp>(platform, std::move(options));
    }
};

TEST_F(TandrelAppFixture, BuildsTheFourStateObjectsOverOneStore) {
    auto app = makeApp();
    const auto& state = app->makeStateObjects();
    ASSERT_TRUE(state.appState && state.preferencesStore && state.updateEngine && state.menuBarController);
    EXPECT_EQ(&state.updateEngine->preferencesStore(), state.preferencesStore.get());
    EXPECT_EQ(&app->makeStateObjects(), &state);  // built once
    EXPECT_EQ(state.menuBarController->statusItem(), nullptr);
    EXPECT_FALSE(state.updateEngine->startupRecoveryHasRun());
    ASSERT_NE(app->brewJobManager(), nullptr);
    EXPECT_TRUE(app->brewJobManager()->verifiedPackageCaskJobHandler().has_value());
}

TEST_F(TandrelAppFixture, RegistersEverySourcesProviderAndArmsTheBackgroundScheduler) {
    auto app = makeApp();
    const auto& state = app->makeStateObjects();
    ASSERT_NE(app->backgroundScheduler(), nullptr);
    EXPECT_EQ(app->backgroundScheduler()->checkTimerDelay().has_value(),
              state.preferencesStore->settings().autoCheckForUpdates);
    bool done = false;
    state.updateEngine->setupProviders([&] { done = true; });
    // No custom rule is set, so the custom source stays out. The engine's own start-up setup may
    // still be rebuilding the table when ours is done, so the table is read once both have settled.
    const std::vector<std::string> expected{std::string(ProviderIdentifier::appStore),
                                            std::string(ProviderIdentifier::sparkle),
                                            std::string(ProviderIdentifier::googleUpdate),
                                            std::string(ProviderIdentifier::homebrew),
                                            std::string(ProviderIdentifier::github),
                                            std::string(ProviderIdentifier::unknownFallback)};
    EXPECT_TRUE(main.runUntil(
        [&] { return done && app->sourceRegistry()->providerIdentifiersByPriority() == expected; }));
    EXPECT_EQ(app->sourceRegistry()->providerIdentifiersByPriority(), expected);
}

TEST_F(TandrelAppFixture, TheAIServiceIsAvailableOnlyWithAConfiguredHost) {
    {
        auto app = makeApp();
        app->makeStateObjects();
        EXPECT_FALSE(app->ai().isAvailable());
        EXPECT_FALSE(app->prewarmCoordinator().hasReleaseNotesPreWarmTask());
    }
    {
        UserDefaults defaults(dir / "config", "com.tandrel.pro");
        ASSERT_TRUE(defaults.setString(TandrelApp::kAIServiceHostKey, "ai.tandrel.example"));
        ASSERT_TRUE(defaults.synchronize());
    }
    auto app = makeApp();
    app->makeStateObjects();
    EXPECT_TRUE(app->ai().isAvailable());
    EXPECT_EQ(app->ai().summaryCacheURL(), Paths::under(dir / "data").applicationSupport / "ai-summary-cache.json");
}

TEST_F(TandrelAppFixture, WhatsNewSectionsUseTheGraphsAIClient) {
    auto app = makeApp();
    EXPECT_EQ(app->makeWhatsNewSection({}), nullptr);  // before the state objects
    app->makeStateObjects();
    WhatsNewPresentation presentation;
    presentation.appName = "Notable";
    presentation.bundleIdentifier = "com.example.notable";
    presentation.installedVersion = "1.0";
    presentation.releaseNotesText = "- Added tabs";
    auto section = app->makeWhatsNewSection(presentation);
    ASSERT_NE(section, nullptr);
    section->appear();
    section->requestAISummary();
    // No AI host is configured: the client refuses at once and the section shows its sentence.
    ASSERT_TRUE(main.runUntil([&] { return section->state().aiSummaryError.has_value(); }));
    EXPECT_FALSE(section->state().isLoadingAISummary);
    section->disappear();
}

// A stored "summarize release notes" choice summarizes nothing while no AI service is configured.
TEST_F(TandrelAppFixture, TheStoredSummaryChoiceNeedsAConfiguredAIService) {
    WhatsNewPresentation presentation;
    presentation.appName = "Notable";
    presentation.bundleIdentifier = "com.example.notable";
    presentation.installedVersion = "1.0";
    presentation.releaseNotesText = "- Added tabs";
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "configured" : "not configured");
        if (configured) {
            UserDefaults defaults(dir / "config", "com.tandrel.pro");
            ASSERT_TRUE(defaults.setString(TandrelApp::kAIServiceHostKey, "ai.tandrel.example"));
            ASSERT_TRUE(defaults.synchronize());
        }
        auto app = makeApp();
        app->makeStateObjects();
        app->stateObjects().preferencesStore->setAutoSummarizeReleaseNotes(true);
        auto section = app->makeWhatsNewSection(presentation);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->isAISummaryAvailable(), configured);
    }
}

TEST_F(TandrelAppFixture, PackageCaskHandlerHoldsTheEngineWeakly) {
    std::weak_ptr<UpdateEngine> gone;
    const auto handler = HomebrewAssembly::makeVerifiedPackageCaskJobHandler(gone);

    // The job manager calls from its job thread; the main thread keeps pumping.
    VerifiedPackageCaskJobOutcome outcome;
    std::atomic<bool> answered = false;
    std::jthread job([&] {
        outcome = handler.execute("foo", {});
        answered = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return answered.load(); }));
    job.join();
    EXPECT_EQ(outcome, (VerifiedPackageCaskJobOutcome{"foo", VerifiedPackageCaskJobOutcome::Status::failed,
                                                      "Tandrel closed before the verified package update could start."}));

    std::atomic<bool> cancelled = false;
    std::jthread cancel([&] {
        handler.cancel("foo");
        cancelled = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return cancelled.load(); }));
}

TEST_F(TandrelAppFixture, PackageCaskHandlerRunsTheEnginesVerifiedPackageUpdate) {
    auto app = makeApp();
    const auto& state = app->makeStateObjects();
    const auto handler = HomebrewAssembly::makeVerifiedPackageCaskJobHandler(state.updateEngine);
    std::optional<VerifiedPackageCaskJobOutcome> outcome;
    std::atomic<bool> answered = false;
    std::jthread job([&] {
        outcome = handler.execute("  ", {});
        answered = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return answered.load(); }));
    job.join();
    EXPECT_EQ(*outcome, (VerifiedPackageCaskJobOutcome{"  ", VerifiedPackageCaskJobOutcome::Status::failed,
                                                       "The Homebrew cask token was empty. Nothing was installed."}));
    std::atomic<bool> cancelled = false;
    std::jthread cancel([&] {
        handler.cancel("zoom");
        cancelled = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return cancelled.load(); }));
}

TEST_F(TandrelAppFixture, MenuBarRuleFollowsTheSetting) {
    auto app = makeApp();
    const auto& state = app->makeStateObjects();
    app->applyMenuBarRule(true);
    app->applyMenuBarRule(true);
    EXPECT_EQ(host.created, 1);
    EXPECT_EQ(state.menuBarController->subscriptionCount(), 4u);
    app->applyMenuBarRule(false);
    EXPECT_EQ(host.current, nullptr);
    EXPECT_EQ(state.menuBarController->subscriptionCount(), 0u);

    // Later changes of the setting show and remove the item without the window's help.
    state.preferencesStore->setShowMenuBarIcon(false);
    EXPECT_EQ(host.current, nullptr);
    state.preferencesStore->setShowMenuBarIcon(true);
    EXPECT_NE(host.current, nullptr);
    EXPECT_EQ(host.created, 2);
    state.preferencesStore->setShowMenuBarIcon(false);
    EXPECT_EQ(host.current, nullptr);
}

// Launch over a small library, then quit from the tray menu: every thread the graph started ends.
TEST_F(TandrelAppFixture, LaunchesScansAndQuitsWithNoThreadLeft) {
    test::BundleBuilder(dir / "home/Applications").name("Alpha").bundleIdentifier("com.example.alpha").version("1.0").write();
    test::BundleBuilder(dir / "home/Applications").name("Beta").bundleIdentifier("com.example.beta").version("2.0").write();
    // A sanitizer runtime starts its own helper thread at the program's first thread start: start
    // one first, so the count below holds only what the graph starts. A joined thread can still be
    // listed for a moment while the kernel finishes its exit: count once it is gone.
    pid_t started = 0;
    std::thread([&started] { started = ::gettid(); }).join();
    ASSERT_TRUE(test::eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(started)); }));
    const std::size_t before = threadCount();
    {
        auto app = makeApp();
        const auto& state = app->makeStateObjects();
        app->mainWindowDidAppear();
        EXPECT_NE(host.current, nullptr);  // the menu-bar item is on by default
        ASSERT_TRUE(main.runUntil([&] {
            return state.updateEngine->apps().size() == 2 && !state.updateEngine->isScanning();
        }));
        ASSERT_NE(host.current, nullptr);
        host.current->menu[3].action();  // "Quit"
        EXPECT_EQ(application.terminations, 1);
    }
    // Every thread has been joined; the last ones may still be on their way out of the kernel.
    EXPECT_TRUE(test::eventually([&] { return threadCount() == before; })) << threadCount() << " threads, " << before << " before";
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

TEST_F(TandrelAppFixture, AddsAbsoluteScanFoldersFromTheCommandLine) {
    auto app = makeApp();
    const auto& state = app->makeStateObjects();
    const auto before = state.preferencesStore->settings().scanPaths.size();
    app->addScanFoldersFromArguments({"Tandrel", "--add-scan-folder", (dir / "Sample Library").string(),
                                      "--add-scan-folder", "relative/folder", "--add-scan-folder"});
    const auto& folders = state.preferencesStore->settings().scanPaths;
    ASSERT_EQ(folders.size(), before + 1);
    EXPECT_EQ(folders.back().path(), (dir / "Sample Library").string());
}

}  // namespace
}  // namespace tandrel
