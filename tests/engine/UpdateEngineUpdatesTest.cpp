// The engine's update entry points, the verified package path and the authorization reviews, over a
// fake execution coordinator and operation manager (the engine's edge to the update operations).
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/UpdateEngine.h"
#include "support/EngineFakes.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::runOffMain;
using Status = VerifiedPackageCaskJobOutcome::Status;

// Records every request; `onStart` plays the coordinator's part for a single update (it runs on
// the requesting worker thread), `onObserved` with the engine as the request's observer.
struct FakeCoordinator final : UpdateExecutionCoordinating {
    struct Start {
        AppWithUpdate row;
        bool downgrade;
        bool migration;
    };
    // Requests arrive on worker threads while the test may ask for the count from the main thread.
    std::mutex mutex;
    std::vector<Start> starts;
    std::vector<std::pair<std::vector<AppWithUpdate>, std::set<Uuid>>> batches;
    std::function<void(const AppWithUpdate&)> onStart;
    std::function<void(UpdateExecutionObserving&)> onObserved;
    std::function<void()> onBatch;
    // Counts requests that came with a null observer; a test expects this to stay zero.
    int unobserved = 0;

    void startUpdate(const AppWithUpdate& row, bool downgrade, bool migration,
                     const std::shared_ptr<UpdateExecutionObserving>& observer, std::stop_token) override {
        {
            // The lock covers the recording alone and is released before the hooks run. A hook may
            // hand work to the main thread and wait for it, and main-thread code that calls
            // startCount needs the same mutex; holding it across the hook could deadlock the two.
            std::lock_guard lock(mutex);
            starts.push_back({row, downgrade, migration});
            if (!observer) ++unobserved;
        }
        if (onStart) onStart(row);
        if (onObserved && observer) onObserved(*observer);
    }
    void updateAll(const std::vector<AppWithUpdate>& rows, const std::set<Uuid>& ignored,
                   const std::shared_ptr<UpdateExecutionObserving>& observer, std::stop_token) override {
        {
            // Same rule as for a single update: record under the lock, then run the hook without
            // it. The rows are stored as given, ignored ones included, so a test can see that
            // filtering is left to the coordinator.
            std::lock_guard lock(mutex);
            batches.emplace_back(rows, ignored);
            if (!observer) ++unobserved;
        }
        if (onBatch) onBatch();
    }
    std::size_t startCount() {
        // For reads while a request may still be running. Tests read the vector directly once the
        // request has reported its end.
        std::lock_guard lock(mutex);
        return starts.size();
    }
};

struct FakeOperationManager final : UpdateOperationManaging {
    std::mutex mutex;
    std::vector<Uuid> cancelled;
    void cancel(const std::shared_ptr<ActiveUpdateOperation>& operation, std::stop_token) override {
        std::lock_guard lock(mutex);
        // Just notes the identifier. The operation keeps its state, so a test sees which one was
        // picked without any effect of the cancellation itself.
        cancelled.push_back(operation->id());
    }
};

// An installation at version 5.0 from the homebrew source, by default adopted under the cask token
// "zoom". Passing another status or bundle identifier makes an application that is found by a
// different route or not at all.
AppInstallation zoomInstallation(HomebrewStatus status = HomebrewStatus::adopted("zoom"),
                                 std::string bundleIdentifier = "us.zoom.xos") {
    AppInstallation installation =
        test::makeInstallation("5.0", std::nullopt, std::move(bundleIdentifier), "/Applications/zoom.us.app", "homebrew");
    installation.name = "Zoom";
    installation.homebrewStatus = std::move(status);
    return installation;
}

// Member order matters here. The library, the coordinator and the manager must exist before the
// harness, whose initialiser installs them into the engine's dependencies; the engine reference
// and the weak pointer in turn need the harness. The weak pointer serves the static entry points,
// which are called from worker threads.
struct UpdateEngineUpdatesTest : ::testing::Test {
    test::LibraryServices library;
    std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
    std::shared_ptr<FakeOperationManager> manager = std::make_shared<FakeOperationManager>();
    test::EngineHarness harness{false, [this](UpdateEngine::Dependencies& d) {
                                    library.install(d);
                                    d.executionCoordinator = coordinator;
                                    d.operationManager = manager;
                                    // The profile ties the homebrew source to a bundle identifier,
                                    // which lets an application be found by cask token even when
                                    // it isn't recorded as adopted.
                                    d.packageVerificationProfiles = PackageVerificationRegistry::make({test::makePackageProfile(
                                        "homebrew.zoom.v1", {SourceIdentifier::homebrew()}, "us.zoom.xos")});
                                }};
    UpdateEngine& engine = *harness.engine;
    std::weak_ptr<UpdateEngine> weak = harness.engine;
    test::LogRecorder log;

    // Points scans at the library's own directories, for the test in which an unknown token makes
    // the engine scan.
    void SetUp() override { harness.preferences->setScanPaths(library.scanPaths()); }

    void show(std::vector<AppInstallation> installations) {
        std::vector<AppWithUpdate> rows;
        // The installations are moved into rows without update info, so a candidate seen later
        // must come from a provider check.
        for (AppInstallation& i : installations)
            rows.push_back(AppWithUpdate::make(std::move(i), std::nullopt, UpdateInfoOrigin::live(), false, {}));
        engine.applyApps(std::move(rows));
    }
    // Registers an operation for the row with the given end (main thread).
    std::shared_ptr<ActiveUpdateOperation> addOperation(const AppInstallation& installation, UpdateOperationState state) {
        auto operation = std::make_shared<ActiveUpdateOperation>(Uuid::random(), installation);
        operation->setState(state);
        // The list is copied, extended and set again as a whole. The new operation goes to the
        // end, so the order of calls is the order from oldest to newest.
        auto operations = engine.activeOperations();
        operations.push_back(operation);
        engine.setActiveOperations(std::move(operations));
        return operation;
    }
    // A coordinator that runs every single update to `state`, set up by `finish`.
    void endUpdatesIn(UpdateOperationState state,
                      std::function<void(ActiveUpdateOperation&)> finish = [](ActiveUpdateOperation&) {}) {
        // The hook outlives this call, so state and finish are captured by value. It runs on the
        // requesting worker and passes the registration to the main thread, where the engine's
        // operations may be changed.
        coordinator->onStart = [this, state, finish](const AppWithUpdate& row) {
            harness.main.invoke([&] { finish(*addOperation(row.installation, state)); });
        };
    }
    // Starts a request on the main thread and pumps the executor until its callback has run.
    // Merely blocking here would stall the request, because its worker hands work back to this
    // same thread. The assertion also proves that done is called, even for requests that are
    // refused.
    void wait(const std::function<void(std::function<void()>)>& start) {
        bool done = false;
        start([&] { done = true; });
        ASSERT_TRUE(harness.main.runUntil([&] { return done; }));
    }
};

// ---- entry points ----

TEST_F(UpdateEngineUpdatesTest, SingleUpdateIsHandedOverInteractivelyAndCounted) {
    const AppWithUpdate row = AppWithUpdate::make(zoomInstallation(), std::nullopt, UpdateInfoOrigin::live(), false, {});
    std::vector<int> counts;
    // Samples the counter while the coordinator is still busy with the request. It must read 1
    // then and be back at 0 once done was called.
    coordinator->onStart = [&](const AppWithUpdate&) {
        harness.main.invoke([&] { counts.push_back(engine.pendingUpdateRequests()); });
    };
    wait([&](auto done) { engine.performUpdate(row, done); });
    ASSERT_EQ(coordinator->starts.size(), 1u);  // a row without update information passes the branch test
    // The single-update entry point allows both a downgrade and a migration; the coordinator
    // receives the two flags as true.
    EXPECT_TRUE(coordinator->starts[0].downgrade && coordinator->starts[0].migration);
    EXPECT_EQ(counts, std::vector<int>{1});
    EXPECT_EQ(engine.pendingUpdateRequests(), 0);

    // The blocking form; the engine observes every request.
    runOffMain(harness.main, [&] { UpdateEngine::performUpdate(weak, row); });
    EXPECT_EQ(coordinator->startCount(), 2u);
    EXPECT_EQ(coordinator->unobserved, 0);
}

// The coordinator tells the engine from its worker what the list shows; the observer answers on
// the main thread, and once the engine is gone it does nothing and answers neutrally.
TEST_F(UpdateEngineUpdatesTest, TheEngineObservesTheCoordinatorsRequest) {
    const AppInstallation installation = zoomInstallation();
    const AppWithUpdate row = AppWithUpdate::make(installation, std::nullopt, UpdateInfoOrigin::live(), false, {});
    const auto operation = std::make_shared<ActiveUpdateOperation>(Uuid::random(), installation);
    std::optional<std::string> hold;
    std::optional<bool> permitted;
    // Runs on the worker that made the request. The values are kept in locals and compared after
    // the wait, when the worker has finished with them.
    coordinator->onObserved = [&](UpdateExecutionObserving& observer) {
        permitted = observer.permitsNewUpdateWork();
        observer.setActiveOperations({operation});
        observer.setErrorMessage("Zoom: stopped.");
        // The hold is stored under the install location's path and looked up by the installation,
        // so both calls must arrive at the same key for the message to come back.
        observer.holdForRecovery(installation.installLocation.string(), "Zoom needs recovery.");
        hold = observer.recoveryHold(installation);
    };
    wait([&](auto done) { engine.performUpdate(row, done); });
    EXPECT_EQ(permitted, engine.permitsNewUpdateWork());
    ASSERT_EQ(engine.activeOperations().size(), 1u);
    // Pointer equality: the engine lists the very operation the coordinator passed, not a copy of
    // it.
    EXPECT_EQ(engine.activeOperations()[0], operation);
    EXPECT_EQ(engine.errorMessage(), "Zoom: stopped.");
    EXPECT_EQ(hold, "Zoom needs recovery.");

    // An expired weak pointer stands for the destroyed engine, while the executor is still there
    // to be pumped.
    const auto gone = UpdateEngine::executionObserver(std::weak_ptr<UpdateEngine>(), harness.main);
    runOffMain(harness.main, [&] {
        EXPECT_FALSE(gone->permitsUpdateCandidate(row));
        EXPECT_TRUE(gone->activeOperations().empty());
        EXPECT_EQ(gone->recoveryHold(installation), std::nullopt);
        gone->setErrorMessage("unseen");
        gone->updateDidFinish(row, true);
    });
    // The message sent through the orphaned observer must not have reached this engine, so the
    // earlier text is still there.
    EXPECT_EQ(engine.errorMessage(), "Zoom: stopped.");
}

TEST_F(UpdateEngineUpdatesTest, RequestsAreDroppedWhileAVersionBranchChanges) {
    const AppWithUpdate row = AppWithUpdate::make(zoomInstallation(), std::nullopt, UpdateInfoOrigin::live(), false, {});
    // While this flag is set both entry points end quietly: done is called, the pending count
    // returns to zero, and no error line is set.
    engine.setIsChangingVersionBranch(true);
    wait([&](auto done) { engine.performUpdate(row, done); });
    wait([&](auto done) { engine.updateAll({row}, done); });
    EXPECT_EQ(coordinator->startCount(), 0u);
    EXPECT_TRUE(coordinator->batches.empty());
    EXPECT_EQ(engine.pendingUpdateRequests(), 0);
    EXPECT_EQ(engine.errorMessage(), std::nullopt);
}

TEST_F(UpdateEngineUpdatesTest, SingleUpdateOutsideThePinnedBranchIsRefused) {
    AppInstallation installation = test::makeInstallation("5.2", std::nullopt, "com.x", "/Applications/X.app", "sparkle");
    harness.preferences->setVersionBranchSelection(VersionBranchSelection{5, "sparkle"}, installation);
    AppUpdateInfo info = test::makeCandidate("6.0", std::nullopt, "sparkle");
    info.appInstallationId = installation.id;
    // Version 5.2 is installed and pinned to branch 5, and the candidate is 6.0. The source fits
    // the pin, so the refusal can only be due to the version.
    const AppWithUpdate row = AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), false, {});
    wait([&](auto done) { engine.performUpdate(row, done); });
    EXPECT_EQ(coordinator->startCount(), 0u);
    EXPECT_EQ(engine.errorMessage(), "This update is outside the selected version branch. Scan again before updating.");
    EXPECT_EQ(engine.pendingUpdateRequests(), 0);

    // Update All leaves the branch test to the coordinator.
    wait([&](auto done) { engine.updateAll({row}, done); });
    EXPECT_EQ(coordinator->batches.size(), 1u);
}

TEST_F(UpdateEngineUpdatesTest, UpdateAllHandsOverTheRowsWithTheIgnoredSet) {
    const Uuid ignored = Uuid::random();
    harness.preferences->setIgnoredAppIds({ignored});
    std::vector<int> counts;
    coordinator->onBatch = [&] { harness.main.invoke([&] { counts.push_back(engine.pendingUpdateRequests()); }); };
    // Even an empty list is passed on. The ignored set comes from the preferences, not from the
    // caller, and the pending count covers this kind of request too.
    wait([&](auto done) { engine.updateAll({}, done); });
    ASSERT_EQ(coordinator->batches.size(), 1u);
    EXPECT_TRUE(coordinator->batches[0].first.empty());
    EXPECT_EQ(coordinator->batches[0].second, std::set<Uuid>{ignored});
    EXPECT_EQ(counts, std::vector<int>{1});
    EXPECT_EQ(engine.pendingUpdateRequests(), 0);
}

TEST_F(UpdateEngineUpdatesTest, RetryOfAnApplicationNoLongerListedClearsTheFailureOnly) {
    show({zoomInstallation()});
    // Deliberately not among the listed rows, so the retry has nothing to start. The failure must
    // disappear all the same.
    const AppInstallation gone = test::makeInstallation("1.0", std::nullopt, "com.gone", "/Applications/Gone.app");
    engine.setCandidateRefreshFailurePresentation(CandidateRefreshFailurePresentation::make(
        gone, CandidateRefreshFailure{CandidateRefreshFailureKind::offline, "offline", std::nullopt}));
    wait([&](auto done) { engine.retryCandidateRefresh(done); });
    EXPECT_EQ(engine.candidateRefreshFailurePresentation(), std::nullopt);
    EXPECT_EQ(coordinator->startCount(), 0u);

    engine.setCandidateRefreshFailurePresentation(CandidateRefreshFailurePresentation::make(
        zoomInstallation(), CandidateRefreshFailure{CandidateRefreshFailureKind::offline, "offline", std::nullopt}));
    wait([&](auto done) { engine.retryCandidateRefresh(done); });
    EXPECT_EQ(engine.candidateRefreshFailurePresentation(), std::nullopt);
    // For an application that is still listed, the retry clears the failure and then starts a
    // single update with its row.
    ASSERT_EQ(coordinator->startCount(), 1u);
    EXPECT_EQ(coordinator->starts[0].row.installation.bundleIdentifier, "us.zoom.xos");
}

TEST_F(UpdateEngineUpdatesTest, CancelByCaskTokenStopsTheNewestInProgressOperation) {
    const AppInstallation zoom = zoomInstallation();
    // The order of registration sets up the choice. Going from the newest backwards, the running
    // one belongs to another cask, the next is rolling back and the one after is completed;
    // staging is the first that qualifies, ahead of the older download.
    const auto older = addOperation(zoom, UpdateOperationState::downloading);
    const auto newer = addOperation(zoom, UpdateOperationState::staging);
    const auto finished = addOperation(zoom, UpdateOperationState::completed);
    const auto rollingBack = addOperation(zoom, UpdateOperationState::rollingBack);
    addOperation(zoomInstallation(HomebrewStatus::adopted("slack"), "com.slack"), UpdateOperationState::running);

    runOffMain(harness.main, [&] { UpdateEngine::cancelVerifiedPackageUpdate(weak, "Zoom\n"); });
    // The token arrives as "Zoom" with a trailing newline and still matches "zoom", so case and
    // surrounding whitespace are ignored.
    EXPECT_EQ(manager->cancelled, std::vector<Uuid>{newer->id()});

    // Emptied so that the second check stands alone: a token no operation belongs to must cancel
    // nothing.
    manager->cancelled.clear();
    runOffMain(harness.main, [&] { UpdateEngine::cancelVerifiedPackageUpdate(weak, "teams"); });
    EXPECT_TRUE(manager->cancelled.empty());
}

TEST_F(UpdateEngineUpdatesTest, DismissRemovesFinishedOperationsOfTheApplicationOnly) {
    const AppInstallation zoom = zoomInstallation();
    const auto running = addOperation(zoom, UpdateOperationState::running);
    const auto failed = addOperation(zoom, UpdateOperationState::failed);
    const auto completed = addOperation(zoom, UpdateOperationState::completed);
    const auto other = addOperation(zoomInstallation(HomebrewStatus::unknown(), "com.other"), UpdateOperationState::completed);

    EXPECT_FALSE(engine.canChangeVersionBranch());  // an operation is still running
    // Dismissing through an operation that is still running is a no-op; the finished ones of the
    // same application stay as well.
    engine.dismissFinishedOperations(*running);
    EXPECT_EQ(engine.activeOperations().size(), 4u);
    // Passing one finished operation removes its application's other finished ones too, here the
    // completed one. The running operation and the other application's completed one stay, in
    // their old order.
    engine.dismissFinishedOperations(*failed);
    EXPECT_EQ(engine.activeOperations(), (std::vector<std::shared_ptr<ActiveUpdateOperation>>{running, other}));
    // Finished operations may stay in the list without blocking a branch change; what counts is
    // that none is still in progress.
    running->setState(UpdateOperationState::completed);
    EXPECT_TRUE(engine.canChangeVersionBranch());
}

// ---- verified package update ----

struct VerifiedPackageTest : UpdateEngineUpdatesTest {
    // The check hook installed in SetUp reads the payload and the latest version at the time of
    // the check, so a case can alter them after the provider was registered.
    std::shared_ptr<test::ScriptedProvider> homebrew = harness.addProvider("homebrew", 10);
    std::map<std::string, std::string> payload{{"homebrewInstallsPackage", "true"}, {"token", "zoom"}};
    // No value makes the provider answer that there is no update, which is different from a
    // provider error.
    std::optional<std::string> latest = "6.0";
    int scans = 0;
    SignalSubscription scanWatch;

    void SetUp() override {
        UpdateEngineUpdatesTest::SetUp();
        // The base SetUp has to run first for the scan paths. The hook may be called off the main
        // thread, but the test changes the values it reads only between requests.
        homebrew->onCheck = [this](const AppInstallation& app, std::stop_token) {
            if (!latest) return test::ScriptedProvider::CheckAnswer(std::optional<UpdateInfo>());
            UpdateInfo answer = test::answerFor(app, "homebrew", *latest);
            answer.actionPayload = payload;
            return test::ScriptedProvider::CheckAnswer(std::optional(answer));
        };
        // The signal names the field for both directions of the change, so the current value is
        // read as well and just the start of a scan is counted.
        scanWatch = engine.didChange.subscribe([this](UpdateEngine::Field name) {
            if (name == UpdateEngine::Field::isScanning && engine.isScanning()) ++scans;
        });
    }
    // The call blocks until the update has ended and needs the main thread in between. It
    // therefore runs on another thread while this one pumps the executor.
    VerifiedPackageCaskJobOutcome perform(const std::string& token) {
        return runOffMain(harness.main, [&] { return UpdateEngine::performVerifiedPackageUpdate(weak, token); });
    }
};

TEST_F(VerifiedPackageTest, OutcomeTable) {
    // The arrange step changes the defaults that the loop has just restored. The last field is how
    // many single updates must reach the coordinator: 0 where the request ends before the
    // handover, 1 where the result depends on what happens after it.
    struct Case {
        const char* name;
        std::string token;
        std::function<void()> arrange;
        VerifiedPackageCaskJobOutcome expected;
        std::size_t starts;
    };
    const std::string already = "The installed application is already current.";
    // The first group stops before the coordinator is asked. The middle group maps the state in
    // which the operation ended to a status and message. The last two cases have no operation at
    // all and differ in when the error line was set. Outcomes carry the normalised token, so
    // "Zoom" with a newline is reported as "zoom", while a blank one is returned unchanged.
    const std::vector<Case> cases = {
        {"blank token kept as passed", "  ", [] {}, {"  ", Status::failed, "The Homebrew cask token was empty. Nothing was installed."}, 0},
        {"capitalised payload flag",
         "zoom",
         [this] { payload["homebrewInstallsPackage"] = "TRUE"; },
         {"zoom", Status::failed,
          "The cask no longer describes a package installer. Tandrel stopped so the source can be refreshed safely."},
         0},
        {"no newer version", "zoom", [this] { latest = std::nullopt; }, {"zoom", Status::succeeded, already}, 0},
        {"a candidate that is not newer", "zoom", [this] { latest = "5.0"; }, {"zoom", Status::succeeded, already}, 0},
        {"completed",
         "Zoom\n",
         [this] { endUpdatesIn(UpdateOperationState::completed); },
         {"zoom", Status::succeeded,
          "The signed package was verified and the installed application was updated successfully."},
         1},
        {"cancelled", "zoom", [this] { endUpdatesIn(UpdateOperationState::cancelled); },
         {"zoom", Status::cancelled, "The verified package update was cancelled."}, 1},
        {"user action with a requirement",
         "zoom",
         [this] {
             // The requirement's message is passed through as the outcome's message; without a
             // requirement the next case expects a general sentence.
             endUpdatesIn(UpdateOperationState::requiresUserAction, [](ActiveUpdateOperation& o) {
                 UpdateUserActionRequirement requirement;
                 requirement.message = "Quit Zoom and try again.";
                 o.setUserActionRequirement(requirement);
             });
         },
         {"zoom", Status::failed, "Quit Zoom and try again."},
         1},
        {"user action without one", "zoom", [this] { endUpdatesIn(UpdateOperationState::requiresUserAction); },
         {"zoom", Status::failed, "The package update requires user action."}, 1},
        {"failed with a presentation",
         "zoom",
         [this] {
             endUpdatesIn(UpdateOperationState::failed, [](ActiveUpdateOperation& o) {
                 // The outcome joins the second and third texts with a full stop and a space:
                 // "Download failed" and "The server refused." become "Download failed. The server
                 // refused."
                 o.setFailurePresentation(UpdateFailurePresentation{"x", "Download failed", "The server refused.", {}});
             });
         },
         {"zoom", Status::failed, "Download failed. The server refused."},
         1},
        {"failed without one", "zoom", [this] { endUpdatesIn(UpdateOperationState::failed); },
         {"zoom", Status::failed, "The verified package update failed."}, 1},
        {"still running", "zoom", [this] { endUpdatesIn(UpdateOperationState::downloading); },
         {"zoom", Status::failed, "The verified package update did not reach a terminal result."}, 1},
        {"refused with the coordinator's line",
         "zoom",
         [this] {
             // The coordinator refuses by setting the error line during the request and
             // registering no operation. A line that appears in this window is reported, in
             // contrast to the next case, where it was there before the request.
             coordinator->onStart = [this](const AppWithUpdate&) {
                 harness.main.invoke([&] { engine.setErrorMessage("Zoom is already being updated."); });
             };
         },
         {"zoom", Status::failed, "Zoom is already being updated."},
         1},
        {"a stale error line is never reported",
         "zoom",
         [this] { engine.setErrorMessage("An old failure."); },
         {"zoom", Status::failed, "The verified update did not start. Nothing was installed."},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the defaults before the arrange step, or a payload or version altered by an
        // earlier case would decide this one. Operations and the error line are cleared too, since
        // both feed into the outcome.
        payload = {{"homebrewInstallsPackage", "true"}, {"token", "zoom"}};
        latest = "6.0";
        coordinator->onStart = {};
        coordinator->starts.clear();
        engine.setErrorMessage(std::nullopt);
        engine.setActiveOperations({});
        show({zoomInstallation()});
        c.arrange();
        EXPECT_EQ(perform(c.token), c.expected);
        EXPECT_EQ(coordinator->startCount(), c.starts);
        // Where an update was started, the row handed over must carry the candidate of the fresh
        // check: the listed row had no update info, so 6.0 can only come from the provider.
        if (c.starts) {
            EXPECT_EQ(coordinator->starts[0].row.updateInfo->latestVersion, "6.0");
            EXPECT_TRUE(coordinator->starts[0].downgrade && coordinator->starts[0].migration);
        }
    }
    // Tokens that match a listed application, and the blank one, are settled without a scan.
    EXPECT_EQ(scans, 0);
}

TEST_F(VerifiedPackageTest, UnknownTokenScansOnceThenGivesUp) {
    show({zoomInstallation()});
    // No listed application belongs to this token, so the engine scans once for a newly installed
    // one and then fails. The provider isn't asked for a check, because there is no application to
    // check.
    EXPECT_EQ(perform("teams"),
              (VerifiedPackageCaskJobOutcome{"teams", Status::failed,
                                             "Tandrel couldn't associate this cask with an installed application. No "
                                             "package was downloaded or installed."}));
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(homebrew->checks.load(), 0);
}

TEST_F(VerifiedPackageTest, ProfileTargetFindsAnApplicationNotAdoptedYet) {
    // Not adopted, and the bundle identifier differs from the profile's in case. The match must
    // therefore come through the profile and ignore case.
    show({zoomInstallation(HomebrewStatus::unknown(), "US.Zoom.XOS")});
    endUpdatesIn(UpdateOperationState::completed);
    EXPECT_EQ(perform("zoom").status, Status::succeeded);
    ASSERT_EQ(coordinator->startCount(), 1u);
    const AppInstallation& updated = coordinator->starts[0].row.installation;
    // The row handed over is already marked as adopted under the token and assigned to homebrew,
    // although the listed one had an unknown status.
    EXPECT_EQ(updated.homebrewStatus, HomebrewStatus::adopted("zoom"));
    EXPECT_EQ(updated.providerIdentifier, "homebrew");
}

TEST_F(VerifiedPackageTest, MissingHomebrewSourceAndProviderErrors) {
    show({zoomInstallation()});
    homebrew->onCheck = [](const AppInstallation&, std::stop_token) {
        return test::ScriptedProvider::CheckAnswer(
            std::unexpected(ProviderError(UpdateProviderError::detectionFailed("brew was not found"))));
    };
    const VerifiedPackageCaskJobOutcome failed = perform("zoom");
    EXPECT_EQ(failed.status, Status::failed);
    // The provider's own text must survive into the message. A substring is enough, so the wording
    // around it can change.
    EXPECT_NE(failed.message.find("brew was not found"), std::string::npos) << failed.message;

    // With no provider registered the request ends with a message of its own, different from that
    // of a provider that failed. Neither of the two reaches the coordinator.
    harness.registry->clear();
    EXPECT_EQ(perform("zoom").message,
              "The Homebrew update source is unavailable. No package was downloaded or installed.");
    EXPECT_EQ(coordinator->startCount(), 0u);
}

// ---- authorization reviews ----

DowngradeRecoveryRequest downgradeRequest(std::string name) {
    DowngradeRecoveryRequest request;
    request.id = Uuid::random();
    request.operationID = Uuid::random();
    request.applicationID = Uuid::random();
    request.candidateID = Uuid::random();
    // Must stay ahead of the move of the name below; after the move the fingerprint would be built
    // from a moved-from string.
    request.candidateFingerprint = "fp-" + name;
    request.applicationName = std::move(name);
    request.createdAt = 1.75e9 - 10;
    return request;
}

// A blocking request running on its own thread, together with the means to cancel it. The future
// comes from std::async, so its destructor waits for the thread: a request left unanswered would
// hang the test at the end of the scope.
template <class Authorization>
struct Asking {
    std::stop_source stop;
    std::future<std::optional<Authorization>> answer;
    // Polls without blocking, so it can be used as a condition while the main thread keeps
    // pumping. The launch policy used here is async, so the status is never deferred.
    bool answered() const { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

struct ReviewTest : UpdateEngineUpdatesTest {
    Asking<DowngradeRecoveryAuthorization> askDowngrade(const DowngradeRecoveryRequest& request) {
        Asking<DowngradeRecoveryAuthorization> asking;
        // The request blocks until the main thread answers it, so it needs a thread of its own.
        // The token shares its state with the stop source, and that link survives returning the
        // struct by value.
        asking.answer = std::async(std::launch::async, [weak = weak, request, stop = asking.stop.get_token()] {
            return UpdateEngine::requestDowngradeRecoveryAuthorization(weak, request, stop);
        });
        return asking;
    }
    bool pumpUntil(const std::function<bool()>& predicate) { return harness.main.runUntil(predicate); }
};

TEST_F(ReviewTest, RequestsAreShownInTurnAndEachWaiterIsAnsweredOnce) {
    const DowngradeRecoveryRequest first = downgradeRequest("First");
    const DowngradeRecoveryRequest second = downgradeRequest("Second");
    const DowngradeRecoveryRequest third = downgradeRequest("Third");
    auto a = askDowngrade(first);
    // Waiting here makes the first request the shown one. The other two may queue in either order,
    // which the rest of the test doesn't depend on.
    ASSERT_TRUE(pumpUntil([&] { return engine.downgradeRecoveryRequest().has_value(); }));
    auto b = askDowngrade(second);
    auto c = askDowngrade(third);
    // The count includes the request being shown, not just those behind it.
    ASSERT_TRUE(pumpUntil([&] { return engine.pendingDowngradeRecoveryConfirmations().size() == 3; }));
    EXPECT_EQ(engine.downgradeRecoveryRequest(), first);

    // Cancelling a request that is not shown removes it silently.
    b.stop.request_stop();
    // The answer is delivered through the main thread, so it is pumped until the future is ready.
    // A plain get at this point would block the thread that has to do the work.
    ASSERT_TRUE(pumpUntil([&] { return b.answered(); }));
    EXPECT_EQ(b.answer.get(), std::nullopt);
    EXPECT_EQ(engine.downgradeRecoveryRequest(), first);
    EXPECT_EQ(engine.pendingDowngradeRecoveryConfirmations().size(), 2u);

    // Approving answers the first waiter with a new authorization of that request; the next one shows.
    engine.resolveDowngradeRecoveryReview(true);
    ASSERT_TRUE(pumpUntil([&] { return a.answered(); }));
    const std::optional<DowngradeRecoveryAuthorization> approval = a.answer.get();
    ASSERT_TRUE(approval);
    EXPECT_EQ(approval->requestID, first.id);
    // The authorization has an identifier of its own and refers to the request through a separate
    // field.
    EXPECT_NE(approval->authorizationID, first.id);
    EXPECT_EQ(approval->candidateFingerprint, "fp-First");
    // An approval holds for 600 seconds inclusive: at approval time plus 600 it still authorizes
    // the request, at plus 601 it doesn't. It is bound to its request, so the second one is
    // rejected even at the moment of approval.
    EXPECT_TRUE(approval->authorizes(first, approval->approvedAt + 600));
    EXPECT_FALSE(approval->authorizes(first, approval->approvedAt + 601));
    EXPECT_FALSE(approval->authorizes(second, approval->approvedAt));
    // The second request was withdrawn while waiting, so the third moves up.
    EXPECT_EQ(engine.downgradeRecoveryRequest(), third);

    // Cancelling the shown request hides it; declining answers none and logs the answer.
    auto d = askDowngrade(downgradeRequest("Fourth"));
    // The new request has to be queued behind the shown one before that is cancelled, or there
    // would be nothing to move up.
    ASSERT_TRUE(pumpUntil([&] { return engine.pendingDowngradeRecoveryConfirmations().size() == 2; }));
    c.stop.request_stop();
    ASSERT_TRUE(pumpUntil([&] { return c.answered(); }));
    EXPECT_EQ(c.answer.get(), std::nullopt);
    EXPECT_EQ(engine.downgradeRecoveryRequest()->applicationName, "Fourth");
    engine.resolveDowngradeRecoveryReview(false);
    ASSERT_TRUE(pumpUntil([&] { return d.answered(); }));
    EXPECT_EQ(d.answer.get(), std::nullopt);
    EXPECT_EQ(engine.downgradeRecoveryRequest(), std::nullopt);
    EXPECT_TRUE(engine.pendingDowngradeRecoveryConfirmations().empty());

    // An answer with nothing shown only logs.
    engine.resolveDowngradeRecoveryReview(true);
    // Three answers give three lines, including the last one, which had no request to resolve. The
    // two cancellations leave no line, so the log separates a decision from a withdrawal.
    EXPECT_EQ(log.messages("UpdateAuthorization"),
              (std::vector<std::string>{"Downgrade recovery review resolved approved=true",
                                        "Downgrade recovery review resolved approved=false",
                                        "Downgrade recovery review resolved approved=true"}));
}

TEST_F(ReviewTest, AnAlreadyCancelledAskerGetsNoneAndNothingIsShown) {
    Asking<DowngradeRecoveryAuthorization> asking;
    // Stopped before the call, so the request can be made directly on the main thread: it returns
    // at once instead of waiting for an answer that nobody could give.
    asking.stop.request_stop();
    EXPECT_EQ(UpdateEngine::requestDowngradeRecoveryAuthorization(weak, downgradeRequest("X"), asking.stop.get_token()),
              std::nullopt);
    // Runs whatever the call may have posted, so a review that showed up late would be caught by
    // the checks below.
    harness.main.runPending();
    EXPECT_EQ(engine.downgradeRecoveryRequest(), std::nullopt);
    EXPECT_TRUE(engine.pendingDowngradeRecoveryConfirmations().empty());
}

TEST_F(ReviewTest, BothKindsAreShownTogetherAndTheEngineAnswersEveryWaiterWhenItGoes) {
    PublisherMigrationConfirmationRequest migration;
    migration.id = Uuid::random();
    migration.migrationIdentifier = Uuid::random();
    migration.envelopeDigest = "digest";
    // This overload is called without a stop token, so the waiter is released by an answer or by
    // the end of the engine.
    auto m = std::async(std::launch::async, [weak = weak, migration] {
        return UpdateEngine::requestPublisherMigrationAuthorization(weak, migration);
    });
    auto a = askDowngrade(downgradeRequest("A"));
    // B asks only once A is queued, so A is the one shown.
    ASSERT_TRUE(pumpUntil([&] { return engine.pendingDowngradeRecoveryConfirmations().size() == 1; }));
    auto b = askDowngrade(downgradeRequest("B"));
    // Both kinds are kept apart: the migration is shown at the same time as the downgrade, and
    // just the downgrades form this queue of two.
    ASSERT_TRUE(pumpUntil([&] {
        return engine.publisherMigrationRequest() && engine.pendingDowngradeRecoveryConfirmations().size() == 2;
    }));
    EXPECT_EQ(engine.downgradeRecoveryRequest()->applicationName, "A");

    engine.resolveDowngradeRecoveryReview(false);  // answering one kind leaves the other shown
    ASSERT_TRUE(pumpUntil([&] { return a.answered(); }));
    EXPECT_EQ(engine.publisherMigrationRequest(), migration);

    // Destroys the engine while one downgrade and the migration are still waiting. Pending
    // main-thread work is run before the futures are read, because get then blocks this thread and
    // nothing would pump the executor any more. The engine reference must not be used after this.
    harness.engine.reset();
    harness.main.runPending();
    EXPECT_EQ(b.answer.get(), std::nullopt);
    EXPECT_EQ(m.get(), std::nullopt);
}

TEST_F(ReviewTest, ApprovedMigrationCarriesTheRequestsMigrationAndDigest) {
    PublisherMigrationConfirmationRequest migration;
    migration.id = Uuid::random();
    migration.migrationIdentifier = Uuid::random();
    migration.envelopeDigest = "digest";
    migration.createdAt = 1.75e9 - 1;
    auto m = std::async(std::launch::async, [weak = weak, migration] {
        return UpdateEngine::requestPublisherMigrationAuthorization(weak, migration);
    });
    // The answer goes to the request being shown, so the review must have appeared before it is
    // resolved.
    ASSERT_TRUE(pumpUntil([&] { return engine.publisherMigrationRequest().has_value(); }));
    engine.resolvePublisherMigrationReview(true);
    ASSERT_TRUE(pumpUntil([&] { return m.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto approval = m.get();
    ASSERT_TRUE(approval);
    // The approval repeats the request's identifier, migration and digest, which is what lets it
    // be matched to that request later. It is already valid at the instant of approval.
    EXPECT_EQ(approval->requestIdentifier, migration.id);
    EXPECT_EQ(approval->migrationIdentifier, migration.migrationIdentifier);
    EXPECT_EQ(approval->envelopeDigest, "digest");
    EXPECT_TRUE(approval->authorizes(migration, approval->approvedAt));
    EXPECT_EQ(log.messages("UpdateAuthorization"),
              std::vector<std::string>{"Publisher migration review resolved approved=true"});
}

}  // namespace
}  // namespace tandrel
