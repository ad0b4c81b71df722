/*
 * Runs UpdatePlanExecutionService against doubles to check where it sends a plan, how it closes
 * the operation's scope and what a cancel does to a run. The fixture gives one scheduler, one
 * downloads double and one staging double both to the service and to the executors its factories
 * build, so the leases and clean-ups of a run can be read in one place. A test builds a plan with
 * the fixture's helpers, joins it with the trust profile in a request, executes it, then reads the
 * result, the factory counters and the report kept under the operation's id. The plan helpers also
 * write to the shared profile, so a plan has to be built before its request. Cancel tests execute
 * on a second thread and wait until brew or the driver is busy before they cancel.
 */
#include "install/UpdatePlanExecutionService.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <thread>

#include "install/AppStoreDriverSession.h"
#include "install/CustomUpdateExecutor.h"
#include "install/PlanDriverFixtures.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/VerifiedPackageExecutor.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using test::ScriptedAppStoreDriver;
using Reason = UpdateOperationTeardownReason;
using ServiceError = UpdatePlanExecutionServiceError;

// Downloads that never arrive; the scope's actions are counted.
class OfflineDownloads final : public ArtifactDownloading {
public:
    // Atomic because the cancel tests execute the service on one thread while the test's own
    // thread cancels.
    std::atomic<int> downloads = 0, transferCancels = 0, folderRemovals = 0;
    std::expected<DownloadedArtifact, ArtifactDownloadError> download(const ArtifactDownloadRequest&,
                                                                      const ArtifactDownloadProgress&, std::stop_token) override {
        ++downloads;
        // Each download ends in transferFailed, so an executor that gets as far as fetching has no
        // artifact to go on with.
        return std::unexpected(ArtifactDownloadError::failure(ArtifactDownloadError::Kind::transferFailed, "offline"));
    }
    void cancelActiveDownload(const Uuid&) override { ++transferCancels; }
    std::expected<void, ArtifactDownloadError> cancel(const Uuid&) override {
        // Counted apart from cancelActiveDownload. The identity test reads a count of zero here as
        // the sign that a refused request cleaned nothing up.
        ++folderRemovals;
        return {};
    }
};

// Package executors that never get past their download.
class NoInspection final : public PackageArtifactInspecting {
public:
    std::expected<PackageArtifactInspection, UpdateErrorValue> inspect(
        const std::filesystem::path&, const DownloadedArtifact&, const DownloadedArtifact&, const ArtifactExecutionPlan&,
        const std::optional<PackageVerificationProfile>&, const std::set<PackageSourceIntegrityMechanism>&,
        const ArchitectureContext&, const Uuid&, std::stop_token) override {
        // A failure rather than an empty inspection, so that no caller can take this double's
        // answer for an inspected package.
        return std::unexpected(ForeignError{"not inspected"});
    }
};
// One object fills three roles of the package executor, which is why the fixture hands the same
// address to installer, applicationController and installedExecutablePublisherInspector.
class NoInstallation final : public VerifiedPackageInstalling, public VerifiedPackageApplicationControlling,
                             public InstalledExecutablePublisherInspecting {
public:
    std::expected<void, UpdateErrorValue> install(const AuthenticatedPackage&, const DownloadedArtifact&) override {
        return std::unexpected(ForeignError{"not installed"});
    }
    bool terminateApplication(const std::string&) override { return true; }
    std::optional<std::string> inspect(const std::filesystem::path&) const override { return std::nullopt; }
};

// Staging whose clean-up fails when asked to.
class RecordingStaging final : public ArtifactStaging {
public:
    bool cleanupFails = false;
    std::atomic<int> cleanups = 0;
    std::expected<StagedArtifact, ArtifactStagingError> stage(const ArtifactStagingRequest&, std::stop_token) override {
        return std::unexpected(ArtifactStagingError::of(ArtifactStagingError::Kind::cancelled));
    }
    void cancel(const Uuid&) override {}
    std::expected<void, ArtifactStagingError> cleanup(const Uuid&) override {
        ++cleanups;
        if (cleanupFails) return std::unexpected(ArtifactStagingError::of(ArtifactStagingError::Kind::cleanupFailed));
        return {};
    }
};

// Hands the session the test's scripted driver.
class ForwardingDriver final : public AppStoreDriver {
public:
    // The factory must give its driver away as a unique_ptr, while the test needs a handle to wait
    // on and to count clean-ups with. So this thin wrapper is given away and the scripted driver
    // stays shared with the fixture.
    explicit ForwardingDriver(std::shared_ptr<ScriptedAppStoreDriver> target) : target_(std::move(target)) {}
    std::expected<void, UpdateErrorValue> executeUpdate(const std::shared_ptr<AppUpdateOperation>& operation) override {
        return target_->executeUpdate(operation);
    }
    // Has to be passed on: in the mode blocksUntilCleanup the scripted driver is released by this
    // call, and the test counts it.
    void cleanup(std::optional<UpdateErrorValue> error) override { target_->cleanup(std::move(error)); }

private:
    std::shared_ptr<ScriptedAppStoreDriver> target_;
};

// HomebrewPlanFixture supplies what is used here without a declaration, such as runner, executor,
// brew, plan, info, installation, context and clock. The doubles are declared before the service.
// Members are destroyed in reverse order, so the service goes away before the objects it was given
// raw pointers to.
struct UpdatePlanExecutionServiceTest : ::testing::Test, test::HomebrewPlanFixture {
    UpdateResourceScheduler scheduler;
    OfflineDownloads downloads;
    RecordingStaging staging;
    NoInspection inspection;
    NoInstallation installation_;
    // Raised when the service asks a factory for an executor, not when that executor does any
    // work. A zero therefore shows that a plan was turned down before an executor was built.
    int sparkleRuns = 0, customRuns = 0, packageRuns = 0, storeRuns = 0;
    // The application's folder as the helper check sees it, and what the helper answers.
    bool folderWritable = true;
    // Empty means that the helper is ready; a value comes back as the failure of the preflight.
    std::optional<WardkeepRepairRequiredError> helperRefusal;
    int helperChecks = 0;
    // The driver of the next App Store run.
    std::shared_ptr<ScriptedAppStoreDriver> storeDriver =
        std::make_shared<ScriptedAppStoreDriver>(ScriptedAppStoreDriver::Mode::returns);
    // Its callbacks capture the fixture and read flags and counters at each call, so a test may
    // change folderWritable, helperRefusal or storeDriver after construction and before it
    // executes.
    std::unique_ptr<UpdatePlanExecutionService> service;
    ApplicationTrustProfile profile;

    UpdatePlanExecutionServiceTest() {
        UpdatePlanExecutionService::Dependencies d;
        d.artifactDownloader = &downloads;
        d.artifactStager = &staging;
        d.processRunner = runner;
        d.resourceScheduler = &scheduler;
        // A single object held by the base fixture, not a factory. No counter exists for it, and
        // runs() says nothing about Homebrew.
        d.homebrewExecutor = executor.get();
        d.makeSparkleExecutor = [this] {
            ++sparkleRuns;
            SparkleUpdateExecutor::Dependencies e;
            e.architectureContext = context;
            // These must be the objects the service has as well. With a scheduler of its own, a
            // lease taken by the executor would not show in the state the tests read.
            e.artifactDownloader = &downloads;
            e.artifactStager = &staging;
            e.resourceScheduler = &scheduler;
            return std::make_unique<SparkleUpdateExecutor>(std::move(e));
        };
        d.makeCustomExecutor = [this] {
            ++customRuns;
            CustomUpdateExecutor::Dependencies e;
            e.architectureContext = context;
            e.artifactDownloader = &downloads;
            e.artifactStager = &staging;
            e.processRunner = runner;
            e.resourceScheduler = &scheduler;
            return std::make_unique<CustomUpdateExecutor>(std::move(e));
        };
        d.makeVerifiedPackageExecutor = [this] {
            ++packageRuns;
            VerifiedPackageExecutor::Dependencies e;
            e.architectureContext = context;
            e.downloader = &downloads;
            e.artifactStager = &staging;
            e.processRunner = runner;
            e.scheduler = &scheduler;
            e.inspector = &inspection;
            e.installer = &installation_;
            e.applicationController = &installation_;
            e.installedExecutablePublisherInspector = &installation_;
            e.clock = &clock;
            e.now = [] { return 1000.0; };
            return std::make_unique<VerifiedPackageExecutor>(std::move(e));
        };
        // storeDriver is read when the service asks for a driver, so a test can swap it before it
        // executes. A swap during a run would not reach the wrapper, which keeps the target it was
        // built with.
        d.makeAppStoreDriver = [this]() -> std::unique_ptr<AppStoreDriver> {
            ++storeRuns;
            return std::make_unique<ForwardingDriver>(storeDriver);
        };
        // A fixed time, equal to what the package executor's `now` gives, so nothing derived from
        // it varies between runs.
        d.wallClock = [] { return 1000.0; };
        // Answers from the flag whatever the path is, so a protected folder can be played without
        // changing permissions on the disk.
        d.folderWritable = [this](const std::filesystem::path&) { return folderWritable; };
        // Counts before it answers, so refused checks are included.
        d.helperPreflight = [this](std::stop_token) -> std::expected<void, WardkeepPreflightError> {
            ++helperChecks;
            if (helperRefusal) return std::unexpected(*helperRefusal);
            return {};
        };
        service = std::make_unique<UpdatePlanExecutionService>(std::move(d));

        // The profile repeats the ids and fingerprints that the plans carry, because the service
        // refuses a request whose two halves disagree. A test that wants a refusal changes one
        // side only.
        profile.applicationID = installation.id;
        profile.candidateID = info.id;
        profile.candidateFingerprint = plan.identity.candidateFingerprint;
        profile.source = SourceIdentifier::homebrew();
        profile.installedFingerprint = installedFingerprint();
        profile.expectedBundleIdentifier = "com.example.foo";
    }

    // Has a side effect: the shared profile is pointed at the same source, so that plan and
    // profile agree when request() picks the profile up. If two plans of different sources were
    // built first and requested afterwards, the profile would fit only the second.
    ExecutionPlanIdentity identity(const SourceIdentifier& source) {
        profile.source = source;
        return ExecutionPlanIdentity{info.id, profile.candidateFingerprint, installation.id, source, installedFingerprint()};
    }
    // The expected bundle identifier has to equal the profile's, since the service compares the
    // two even when all the ids match. The zip itself is never delivered by the downloads double.
    ArtifactExecutionPlan artifactPlan(const SourceIdentifier& source, InstallStrategy strategy, bool authorised) {
        std::optional<PackageVerificationAuthorization> authorization;
        if (authorised) authorization = PackageVerificationAuthorization::sourceBoundPublisherContinuity();
        return ArtifactExecutionPlan{
            .identity = identity(source),
            .artifact = ArtifactCandidate::make("foo-2.0.zip", Url::parse("https://downloads.example.com/foo-2.0.zip"),
                                                ArtifactType::zip, {}, std::nullopt, std::nullopt, std::nullopt,
                                                *Url::parse("https://downloads.example.com/appcast.xml")),
            .installStrategy = strategy,
            .expectedBundleIdentifier = "com.example.foo",
            .expectedVersion = NormalizedVersion::make("1.4.2"),
            .expectedBuild = std::nullopt,
            .minimumOSRequirement = MinimumOSRequirementEvidence::absent(),
            .sourceEvidence = SourceEvidence::make(source, std::nullopt, std::nullopt, std::nullopt, {}),
            .publisherMigrationEnvelope = std::nullopt,
            .packageVerificationAuthorization = authorization,
            .verificationRequirements = {},
        };
    }
    // Its identity matches the profile, so a refusal of this plan is due to its kind and not to a
    // mismatch.
    UserActionPlan userActionPlan() {
        UserActionPlan action;
        action.identity = identity(SourceIdentifier::sparkle());
        action.code = "update.requiresUserAction.vendorUpdater";
        action.title = "Use Foo's updater";
        return action;
    }
    // Rewrites the shared `info` into a store candidate and leaves it so. The product number
    // stands in two places that must agree: as text in the payload and as the number 497 in the
    // plan.
    AppStoreExecutionPlan appStorePlan() {
        info.providerIdentifier = "appStore";
        info.actionPayload = {{"appStoreID", "497"}};
        AppStoreExecutionPlan store;
        store.identity = identity(SourceIdentifier::appStore());
        store.productIdentifier = 497;
        return store;
    }
    // The identity is renewed at each call because an earlier plan may have moved the profile to
    // another source.
    HomebrewExecutionPlan homebrewPlan() {
        plan.identity = identity(SourceIdentifier::homebrew());
        return plan;
    }
    // Takes the profile as it stands at the moment of the call, so the plan passed in must be the
    // one whose helper ran last.
    UpdatePlanExecutionRequest request(SourceExecutionPlan run, std::shared_ptr<AppUpdateOperation> op) {
        return UpdatePlanExecutionRequest{std::move(run), profile, std::move(op)};
    }
    static std::optional<ServiceError> serviceError(const UpdateErrorValue& error) {
        // Null when the error holds another type. The caller then compares an empty optional with
        // the expected error and fails there, instead of following a null pointer.
        const auto* found = test::errorOf<ServiceError>(error);
        return found ? std::optional(*found) : std::nullopt;
    }
    int runs() const { return sparkleRuns + customRuns + packageRuns + storeRuns; }
};

TEST_F(UpdatePlanExecutionServiceTest, ArtifactsOfTheStoreAndOfHomebrewHaveNoExecutorButTheirScopeStillCloses) {
    for (const auto& source : {SourceIdentifier::homebrew(), SourceIdentifier::appStore()}) {
        SCOPED_TRACE(source.rawValue);
        // Both rounds share one fixture, so the counts of the first would otherwise be carried
        // into the second.
        sparkleRuns = customRuns = packageRuns = storeRuns = 0;
        auto op = operation();
        auto result = service->execute(request(artifactPlan(source, InstallStrategy::replaceApp, false), op), {});
        ASSERT_FALSE(result);
        EXPECT_EQ(serviceError(result.error()), ServiceError::unsupportedArtifactSource(source.rawValue));
        EXPECT_EQ(runs(), 0);
        auto report = service->cleanupReport(op->id());
        ASSERT_TRUE(report);
        // The refusal comes after the scope was opened: three resources are registered for an
        // artifact plan although no executor is ever built for it.
        EXPECT_EQ(report->registeredResourceCount, 3);
        EXPECT_EQ(report->reason, Reason::failed);
    }
}

TEST_F(UpdatePlanExecutionServiceTest, HomebrewAndAppStorePlansReturnOnlyTheirSourceTransaction) {
    brew->on({"upgrade", "--cask", "--force", "--greedy", "foo"}, FakeResponse{"==> Upgrading foo\n"});
    confirms();
    auto brewed = operation();
    auto homebrew = service->execute(request(homebrewPlan(), brewed), {});
    ASSERT_TRUE(homebrew) << describe(homebrew.error());
    // Two layers: the expected tells success from failure, and the optional inside it may still be
    // empty on success. Both are asserted before the receipts are read.
    ASSERT_TRUE(*homebrew);
    EXPECT_TRUE((*homebrew)->sourceTransaction);
    EXPECT_FALSE((*homebrew)->unknownPromotionReceipt || (*homebrew)->packageInstallationReceipt);
    EXPECT_EQ(std::get<HomebrewTransactionReceipt>((*homebrew)->sourceTransaction->receipt).token, "foo");
    // A Homebrew run registers nothing with its scope, against three resources for an artifact
    // plan, yet a report is kept all the same.
    EXPECT_EQ(service->cleanupReport(brewed->id())->registeredResourceCount, 0);
    EXPECT_EQ(service->cleanupReport(brewed->id())->reason, Reason::completed);

    // Built in a statement of its own. Function arguments have no fixed order of evaluation and
    // appStorePlan() changes the shared `info`, so inside the call below operation() could run
    // before or after that change.
    const AppStoreExecutionPlan store = appStorePlan();
    auto bought = service->execute(request(store, operation()), {});
    ASSERT_TRUE(bought) << describe(bought.error());
    ASSERT_TRUE(*bought && (*bought)->sourceTransaction);
    EXPECT_EQ(std::get<AppStoreTransactionReceipt>((*bought)->sourceTransaction->receipt).productIdentifier, 497u);
    EXPECT_EQ(storeRuns, 1);
    // Both runs used the same scheduler, so one empty list covers the Homebrew run and the store
    // run.
    EXPECT_TRUE(scheduler.state().activeLeases.empty());

    // A user-action plan is never run: its scope opens and closes empty.
    auto asked = operation();
    auto action = service->execute(request(userActionPlan(), asked), {});
    ASSERT_FALSE(action);
    EXPECT_EQ(serviceError(action.error()), ServiceError::userActionRequiresCoordinator());
    auto report = service->cleanupReport(asked->id());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->registeredResourceCount, 0);
    EXPECT_EQ(report->reason, Reason::failed);
}

TEST_F(UpdatePlanExecutionServiceTest, AnIdentityMismatchIsRefusedBeforeAnythingAndKeepsTheEarlierReport) {
    auto op = operation();
    // This run only puts a report on record: a user-action plan is refused after its scope has
    // opened and closed. The refusals that follow come earlier than that, so the report must stay
    // as it is.
    ASSERT_FALSE(service->execute(request(userActionPlan(), op), {}));
    const auto earlier = service->cleanupReport(op->id());
    ASSERT_TRUE(earlier);

    UserActionPlan otherApplication = userActionPlan();
    otherApplication.identity.appID = Uuid::random();
    auto refused = service->execute(request(otherApplication, op), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(serviceError(refused.error()), ServiceError::identityMismatch());
    EXPECT_EQ(service->cleanupReport(op->id()), earlier);

    // Every identifier matches, but the profile expects another bundle identifier.
    auto otherBundle = request(artifactPlan(SourceIdentifier::github(), InstallStrategy::replaceApp, false), op);
    // Changed in the request alone, after artifactPlan() has made ids and source agree. The bundle
    // identifier is then the one thing that differs.
    otherBundle.trustProfile.expectedBundleIdentifier = "com.example.other";
    auto mismatch = service->execute(otherBundle, {});
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(serviceError(mismatch.error()), ServiceError::identityMismatch());
    EXPECT_EQ(runs(), 0);
    EXPECT_EQ(downloads.folderRemovals, 0);
    EXPECT_EQ(service->cleanupReport(op->id()), earlier);

    // A cancel for an operation without a run changes nothing; a removed report is gone.
    service->cancel(op->id());
    EXPECT_EQ(service->cleanupReport(op->id()), earlier);
    service->removeCleanupReport(op->id());
    EXPECT_FALSE(service->cleanupReport(op->id()));
    // A second removal finds nothing under this id and must pass without effect.
    service->removeCleanupReport(op->id());
}

TEST_F(UpdatePlanExecutionServiceTest, CancelDuringAHomebrewRunEndsItsBrewAndReleasesTheLeaseAtOnce) {
    // The long sleep keeps brew alive, so that the cancel meets a running process. The join below
    // comes back early only if the cancel ends that process.
    brew->on({"upgrade", "--cask", "--force", "--greedy", "foo"}, FakeResponse{.sleepSeconds = 60});
    auto op = operation();
    // Written by the run's thread and read only after join(), which puts the two in order. The
    // outer optional tells a run that never stored a result from one that returned an error.
    std::optional<std::expected<std::optional<UpdatePlanExecutionResult>, UpdateErrorValue>> result;
    std::thread run([&] { result = service->execute(request(homebrewPlan(), op), {}); });
    ASSERT_TRUE(brew->waitUntilSleeping());
    const pid_t brewProcess = brew->invocations().front().pid;

    // The service alone stops the command (the manager also stops the run's task first).
    service->cancel(op->id());
    run.join();

    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(isRunCancellation(result->error())) << describe(result->error());
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH means that it has
    // ended and been reaped; a zombie would still be found.
    EXPECT_EQ(::kill(brewProcess, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    auto report = service->cleanupReport(op->id());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->reason, Reason::cancelled);
    EXPECT_TRUE(scheduler.state().activeLeases.empty());
    // Another update of the same application gets its system-mutation lease straight away.
    auto next = scheduler.acquire({Uuid::random(), installation.installLocation,
                                   UpdateMutationResourceClass::systemMutationExclusive});
    ASSERT_TRUE(next);
    scheduler.release(*next);
}

TEST_F(UpdatePlanExecutionServiceTest, CancelDuringAnAppStoreRunTellsTheDriverOnceAndEndsCancelled) {
    // Set before the run because the factory wraps whatever driver is in place when it is called.
    // This one stays in executeUpdate until its cleanup is called, so the join depends on the
    // cancel reaching it.
    storeDriver = std::make_shared<ScriptedAppStoreDriver>(ScriptedAppStoreDriver::Mode::blocksUntilCleanup);
    const AppStoreExecutionPlan store = appStorePlan();
    auto op = operation();
    std::optional<std::expected<std::optional<UpdatePlanExecutionResult>, UpdateErrorValue>> result;
    std::thread run([&] { result = service->execute(request(store, op), {}); });
    ASSERT_TRUE(storeDriver->waitUntilExecuting());
    service->cancel(op->id());
    run.join();
    // One call means that the end of the run did not repeat what the cancel had already asked for.
    EXPECT_EQ(storeDriver->cleanups(), 1);
    ASSERT_TRUE(result && !*result);
    const auto* session = test::errorOf<AppStoreDriverSessionError>(result->error());
    ASSERT_NE(session, nullptr);
    // The error is the session's own type, unlike the cancellation of a Homebrew run, yet the
    // report gives the same reason for both.
    EXPECT_EQ(session->kind, AppStoreDriverSessionError::Kind::cancelled);
    EXPECT_EQ(service->cleanupReport(op->id())->reason, Reason::cancelled);
    EXPECT_TRUE(scheduler.state().activeLeases.empty());
}

// An application in a folder only the helper can change: a helper that is missing or stopped is
// told before anything is downloaded or any executor starts, in the words of its state.
TEST_F(UpdatePlanExecutionServiceTest, AFolderOnlyTheHelperCanChangeChecksTheHelperBeforeAnyDownload) {
    // Two states with one flag set in each. The refusal is later compared as a whole with the one
    // inside the preflight error, so a mix-up of the two states would fail.
    WardkeepRepairRequiredError notRunning;
    notRunning.notRunning = true;
    WardkeepRepairRequiredError notInstalled;
    notInstalled.notInstalled = true;
    for (const auto& refusal : {notRunning, notInstalled}) {
        SCOPED_TRACE(refusal.statement());
        folderWritable = false;
        helperRefusal = refusal;
        downloads.downloads = 0;
        auto op = operation();
        // A Sparkle artifact is used because that source does have an executor: zero runs are then
        // due to the helper check and not to an unsupported source.
        auto result = service->execute(request(artifactPlan(SourceIdentifier::sparkle(), InstallStrategy::replaceApp, false), op), {});
        ASSERT_FALSE(result);
        const auto* preflight = test::errorOf<ProtectedUpdatePreflightError>(result.error());
        ASSERT_NE(preflight, nullptr) << describe(result.error());
        EXPECT_EQ(preflight->underlying, refusal);
        EXPECT_EQ(downloads.downloads, 0);
        EXPECT_EQ(sparkleRuns, 0);
    }

    // Two rounds with one check each; a service that asked again after a refusal would give a
    // higher count.
    EXPECT_EQ(helperChecks, 2);
}

}  // namespace
}  // namespace tandrel
