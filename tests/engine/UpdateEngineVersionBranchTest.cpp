// Version-branch pins from the engine, over the real adapters, settings store and library cache.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/UpdateEngine.h"
#include "sources/ConfigManager.h"
#include "support/BundleBuilder.h"
#include "support/EngineFakes.h"
#include "support/LogRecorder.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::runOffMain;
using test::ScriptedProvider;

// Foo 5.2 from a Sparkle feed, scanned; every Sparkle provider the setups make answers 5.3 and
// notes whether the library cache files exist while it is asked.
struct VersionBranchTest : ::testing::Test {
    // The members down to the journal and the flags come before the harness because its setup
    // lambda reaches them through this, and members are initialised in declaration order. The
    // engine reference and the weak pointer come after it because they are read from it.
    test::LibraryServices library;
    test::TempDir config;
    std::shared_ptr<test::RecordingAdapter::Journal> journal = std::make_shared<test::RecordingAdapter::Journal>();
    // Atomic because the provider callback that writes these may run on a different thread from
    // the test body that reads them.
    std::atomic<int> sparkleChecks{0};
    std::atomic<bool> cacheFilesSeenDuringCheck{false};
    bool hasUnfinishedOperation = false;
    bool hasPendingJob = false;
    test::EngineHarness harness{false, [this](UpdateEngine::Dependencies& d) {
                                    library.install(d);
                                    // The hooks capture this and read the flags at call time, so a
                                    // test can flip a flag after the engine has been built.
                                    d.hooks.hasUnfinishedUpdateOperation = [this] { return hasUnfinishedOperation; };
                                    d.hooks.hasPendingHomebrewJob = [this] { return hasPendingJob; };
                                    d.providerSetup = test::recordingSetup(
                                        test::scriptedFactories([this](const std::shared_ptr<ScriptedProvider>& p) {
                                            // Runs for each provider the factories make, so one
                                            // created by a later re-registration feeds the same
                                            // counter as the first.
                                            if (p->identifier() == "sparkle") p->onCheck = sparkleAnswer();
                                        }),
                                        journal, std::make_shared<ConfigManager>(ConfigSearchLocations{config.path(), {}}));
                                }};
    UpdateEngine& engine = *harness.engine;
    std::weak_ptr<UpdateEngine> weak = harness.engine;
    test::LogRecorder log;

    std::function<ScriptedProvider::CheckAnswer(const AppInstallation&, std::stop_token)> sparkleAnswer() {
        return [this](const AppInstallation& app, std::stop_token) {
            ++sparkleChecks;
            // Each check overwrites the flag, so it describes the latest check only.
            cacheFilesSeenDuringCheck = fs::exists(library.cacheFolder / "app-library-cache-v3.json") ||
                                        fs::exists(library.cacheFolder / "app-update-info-cache-v8.json");
            return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "5.3")));
        };
    }

    void SetUp() override {
        test::BundleBuilder(library.applications)
            .name("Foo")
            .bundleIdentifier("com.x")
            .version("5.2")
            .extra("SUFeedURL", "https://example.com/appcast.xml")
            .write();
        harness.preferences->setScanPaths(library.scanPaths());
        runOffMain(harness.main, [&] {
            UpdateEngine::ensureProvidersReady(weak);
            UpdateEngine::scanForApps(weak, false);
        });
        // Both cache files are on disk (and a legacy one).
        const AppWithUpdate foo = row();
        // Saved explicitly so that a later test for missing or surviving files has something to
        // act on.
        library.cache->saveInstallations({foo.installation});
        library.cache->saveUpdateInfo(
            {CachedUpdateInfoRecord::make(AppUpdateInfo::fromUpdateInfo(test::answerFor(foo.installation, "sparkle", "5.3")),
                                          foo.installation)},
            engine.architectureContext());
        std::ofstream(library.cacheFolder / "app-update-info-cache-v7.json") << "{}";
        ASSERT_TRUE(fs::exists(library.cacheFolder / "app-update-info-cache-v8.json"));
    }
    // Returns a copy, so a row taken earlier does not follow later engine changes. With no scanned
    // app, at(0) throws.
    AppWithUpdate row() const { return engine.currentAppsSnapshot().at(0); }
    // The journal gains entries with each provider setup, so a rise of one "sparkle" entry means
    // one re-registration.
    std::size_t setups() { return static_cast<std::size_t>(std::ranges::count(journal->snapshot(), "sparkle")); }
    void change(std::optional<VersionBranchSelection> selection) {
        bool done = false;
        // The completion callback has to fire for refused changes too, since the refusal test also
        // waits here for done.
        engine.changeVersionBranch(std::move(selection), row(), [&] { done = true; });
        ASSERT_TRUE(harness.main.runUntil([&] { return done; }));
    }
};

TEST_F(VersionBranchTest, PinToTheInstalledLineClearsTheCacheReRegistersAndReChecks) {
    ASSERT_EQ(versionBranchProvider(row()), "sparkle");
    // Baselines are taken because SetUp has already registered providers; only the increase
    // belongs to the pin.
    const std::size_t setupsBefore = setups();
    const int checksBefore = sparkleChecks;
    change(VersionBranchSelection{5, "sparkle"});

    // Comparing the whole list also proves that the change is logged exactly once.
    EXPECT_EQ(log.messages("VersionBranch"), std::vector<std::string>{"Version branch changed for com.x: 5.x"});
    EXPECT_EQ(harness.preferences->versionBranchSelection(row().installation), (VersionBranchSelection{5, "sparkle"}));
    EXPECT_EQ(setups(), setupsBefore + 1);
    EXPECT_EQ(sparkleChecks, checksBefore + 1);
    // The flag was sampled inside the check, because looking at the disk now could find files
    // written again afterwards.
    EXPECT_FALSE(cacheFilesSeenDuringCheck) << "the library cache is gone until the next save";
    EXPECT_FALSE(fs::exists(library.cacheFolder / "app-update-info-cache-v7.json"));
    EXPECT_FALSE(engine.isChangingVersionBranch());
    ASSERT_TRUE(row().updateInfo);
    EXPECT_EQ(row().updateInfo->latestVersion, "5.3");
    // Candidate 5.3 from sparkle matches the pin on both counts, major version 5 and source.
    EXPECT_TRUE(engine.permitsUpdateCandidate(row()));

    // Back to the latest version: no validation, logged as "latest".
    change(std::nullopt);
    EXPECT_EQ(log.messages("VersionBranch").back(), "Version branch changed for com.x: latest");
    // Choosing the latest version leaves no stored selection at all.
    EXPECT_FALSE(harness.preferences->versionBranchSelection(row().installation));
}

TEST_F(VersionBranchTest, ImpossiblePinsAndBusyEnginesChangeNothing) {
    // Each entry switches one busy state on and off, so the loop tests the states one at a time.
    const auto blockers = std::vector<std::pair<const char*, std::function<void(bool)>>>{
        {"scan", [&](bool on) { engine.setIsScanning(on); }},
        {"check", [&](bool on) { engine.setIsCheckingUpdates(on); }},
        {"checking mark", [&](bool on) { on ? engine.markChecking({row().id()}) : engine.unmarkChecking({row().id()}); }},
        {"update operation", [&](bool on) { hasUnfinishedOperation = on; }},
        {"Homebrew job", [&](bool on) { hasPendingJob = on; }},
    };
    const std::size_t setupsBefore = setups();
    for (const auto& [name, set] : blockers) {
        SCOPED_TRACE(name);
        set(true);
        EXPECT_FALSE(engine.canChangeVersionBranch());
        // The same pin is accepted on an idle engine in the test above, so only the blocker can
        // cause the refusal here.
        change(VersionBranchSelection{5, "sparkle"});
        set(false);
    }
    // Confirms that the blockers are all released, so the refusals below come from the pins
    // themselves.
    EXPECT_TRUE(engine.canChangeVersionBranch());
    // The app is 5.2 from sparkle: 6 is not its installed line, github is not its source, and -1
    // is not a possible major version.
    for (const VersionBranchSelection& pin : {VersionBranchSelection{6, "sparkle"}, VersionBranchSelection{5, "github"},
                                              VersionBranchSelection{-1, "sparkle"}}) {
        SCOPED_TRACE(pin.majorVersion);
        change(pin);
    }
    EXPECT_TRUE(log.messages("VersionBranch").empty());
    EXPECT_FALSE(harness.preferences->versionBranchSelection(row().installation));
    // A refusal has to come before any side effect: after all eight attempts there is no new
    // registration and the cache file is still there.
    EXPECT_EQ(setups(), setupsBefore);
    EXPECT_TRUE(fs::exists(library.cacheFolder / "app-update-info-cache-v8.json"));
}

TEST_F(VersionBranchTest, PermittedCandidates) {
    const AppWithUpdate foo = row();
    // Builds a row around the installed 5.2 without touching engine state, so the source, version
    // and mark can be varied independently.
    const auto withCandidate = [&](const std::string& provider, const std::string& version, bool unavailableMark) {
        AppUpdateInfo info = AppUpdateInfo::fromUpdateInfo(test::answerFor(foo.installation, provider, version));
        if (unavailableMark) info.actionPayload[std::string(UpdatePayloadKey::versionBranchUnavailable)] = "true";
        return UpdateEngine::rebuiltRow(foo.installation, info, UpdateInfoOrigin::live(), std::nullopt, {});
    };
    EXPECT_TRUE(engine.permitsUpdateCandidate(withCandidate("sparkle", "6.0", false))) << "no pin";

    // Written straight to the preferences, since changeVersionBranch refuses a github pin for this
    // sparkle app.
    harness.preferences->setVersionBranchSelection(VersionBranchSelection{5, "github"}, foo.installation);
    EXPECT_FALSE(engine.permitsUpdateCandidate(withCandidate("sparkle", "5.3", false))) << "another source";
    EXPECT_TRUE(engine.permitsUpdateCandidate(withCandidate("github", "5.3", false)));
    EXPECT_FALSE(engine.permitsUpdateCandidate(withCandidate("github", "6.0", false))) << "another line";
    // Same source and version as the candidate permitted above, so the mark alone decides.
    EXPECT_FALSE(engine.permitsUpdateCandidate(withCandidate("github", "5.3", true))) << "marked unavailable";
    EXPECT_FALSE(engine.permitsUpdateCandidate(foo)) << "no candidate";
}

}  // namespace
}  // namespace tandrel
