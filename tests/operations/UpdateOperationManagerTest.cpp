// The operation manager over the real ledger and the real plan execution service: App Store plans
// run through the service's driver session with a scripted store driver that rewrites the
// application bundle on disk (or fails, or waits until it is cancelled), so every ending is
// proposed to and checked by the ledger as in the program.
#include "operations/UpdateOperationManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "download/UpdateResourceScheduler.h"
#include "install/UpdateExecutionError.h"
#include "install/UpdatePlanExecutionService.h"
#include "model/InstalledAppFingerprint.h"
#include "operations/AppStoreDriver.h"
#include "operations/AppUpdateOperation.h"
#include "operations/UpdateRelauncher.h"
#include "operations/UpdateTransactionCoordinator.h"
#include "platform/ApplicationOpener.h"
#include "platform/ProgramLocation.h"
#include "platform/RunningApplications.h"
#include "platform/UserDefaults.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "settings/UpdateHealthMonitor.h"
#include "support/BundleBuilder.h"
#include "support/Eventually.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"
#include "support/TransactionRecordFixtures.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using S = UpdateOperationState;
using Result = UpdateOperationTerminalResult;

// What the store driver does with the update.
enum class StoreAction { installs, fails, waitsForCancel };

// The run executes on a worker while cleanup arrives during a cancellation, so the waiting state
// is guarded by a mutex. The two flags are set once and not cleared, which is why each waiting
// case needs a new instance.
class ScriptedStore final : public AppStoreDriver {
public:
    StoreAction action = StoreAction::installs;
    // Three states matter: no value leaves the tracker untouched, false reports the application
    // unchanged, true reports it changed. Tests that stop the driver midway depend on the
    // difference between no value and false.
    std::optional<bool> trackerValue;            // written into the operation's tracker, if any
    std::function<void()> install;               // rewrites the bundle
    std::function<void()> whileRunning;          // runs before the driver's ending
    // Incremented on the worker and read by the test thread, hence atomic.
    std::atomic<int> executions{0};

    std::expected<void, UpdateErrorValue> executeUpdate(const std::shared_ptr<AppUpdateOperation>& operation) override {
        ++executions;
        // Set before the ending, so that the report is already in place when the manager judges a
        // failure or a cancellation.
        if (trackerValue) operation->targetMutation().setState(*trackerValue);
        if (whileRunning) whileRunning();
        switch (action) {
            case StoreAction::installs: install(); return {};
            // A foreign error carries plain text only. The tests expect that text to come back as
            // the message of an UpdateFailure.
            case StoreAction::fails: return std::unexpected(ForeignError{"The store refused the update."});
            case StoreAction::waitsForCancel: {
                std::unique_lock lock(mutex_);
                // The flag is kept as well as signalled, so waitUntilWaiting succeeds even if it
                // is called after this notification.
                waiting_ = true;
                changed_.notify_all();
                // Only cleanup ends this wait. If cleanup came first, the predicate is already
                // true and the driver goes on at once; a spurious wake-up finds it false and waits
                // again.
                changed_.wait(lock, [this] { return cleanedUp_; });
                return std::unexpected(ClassifiedError(UpdateExecutionError::cancellation()));
            }
        }
        // Each case above returns by itself; this line keeps the function from running off its end
        // for a value outside the enumeration.
        return {};
    }
    // The error is ignored: being asked to clean up is the whole signal that lets a waiting driver
    // end.
    void cleanup(std::optional<UpdateErrorValue>) override {
        std::lock_guard lock(mutex_);
        cleanedUp_ = true;
        changed_.notify_all();
    }
    // Returns false after 30 seconds, so a driver that was not reached shows up as a failed
    // assertion and not as a test that hangs.
    bool waitUntilWaiting() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool cleanedUp_ = false;
};

// The service's factory has to hand over a driver it owns, while the test keeps the scripted store
// to set it up and read its counters. This thin object is what gets handed over. It holds a plain
// reference, so the scripted store must outlive every use of it.
class ForwardingStore final : public AppStoreDriver {
public:
    explicit ForwardingStore(ScriptedStore& target) : target_(target) {}
    std::expected<void, UpdateErrorValue> executeUpdate(const std::shared_ptr<AppUpdateOperation>& operation) override {
        return target_.executeUpdate(operation);
    }
    void cleanup(std::optional<UpdateErrorValue> error) override { target_.cleanup(std::move(error)); }

private:
    ScriptedStore& target_;
};

// The real service, whose stored clean-up report can be replaced by one with leftovers.
class LeftoverReports final : public UpdatePlanExecuting {
public:
    explicit LeftoverReports(UpdatePlanExecuting& inner) : inner_(inner) {}
    bool leavesArtifacts = false;
    std::expected<std::optional<UpdatePlanExecutionResult>, UpdateErrorValue> execute(
        const UpdatePlanExecutionRequest& request, std::stop_token stop) override {
        return inner_.execute(request, stop);
    }
    void cancel(const Uuid& id) override { inner_.cancel(id); }
    std::optional<UpdateOperationCleanupReport> cleanupReport(const Uuid& id) const override {
        // The report is changed in the returned copy, so the one stored in the service keeps its
        // own list of issues. Where no report is stored, none is made up.
        auto report = inner_.cleanupReport(id);
        if (report && leavesArtifacts)
            report->issues.push_back(UpdateOperationCleanupIssue{UpdateOwnedResourceKind::artifactStaging, UpdateOperationCleanupStage::cleanup});
        return report;
    }
    void removeCleanupReport(const Uuid& id) override {
        // Counts requests before passing them on, so a request counts whether or not a report was
        // stored under the id.
        ++removedReports;
        inner_.removeCleanupReport(id);
    }
    int removedReports = 0;

private:
    UpdatePlanExecuting& inner_;
};

// The real opener, counting its answers.
class SignallingOpener final : public ApplicationOpening {
public:
    // Null until makeManager sets it, which happens before a relauncher that could use it exists.
    ApplicationOpening* inner = nullptr;
    std::atomic<int> answers{0};
    std::expected<std::optional<RunningApplication>, std::string> openApplication(const fs::path& bundle,
                                                                                  std::stop_token stop) override {
        auto answer = inner->openApplication(bundle, stop);
        // Raised after the inner call has returned, so a count above zero means the open has
        // answered and not just begun. The relaunch test needs that to tell the second wait from
        // the first.
        ++answers;
        return answer;
    }
};

// Opens nothing; counts the requests.
class CountingOpener final : public ApplicationOpening {
public:
    std::atomic<int> opens{0};
    std::expected<std::optional<RunningApplication>, std::string> openApplication(const fs::path&, std::stop_token) override {
        ++opens;
        // A success that holds no running application, which is different from an error text.
        return std::optional<RunningApplication>{};
    }
};

// Members are built from top to bottom and destroyed in reverse, and several hold references to
// earlier ones: the ledger to the health monitor, the openers to the process list, the manager to
// nearly everything. New members have to be placed after whatever they refer to.
struct UpdateOperationManagerTest : ::testing::Test {
    test::TempDir dir;
    // Canonical from the start, so that paths read back from running processes or from the
    // operation can be compared with the bundle path directly, even if the temporary folder lies
    // behind a symbolic link.
    fs::path applications = fs::weakly_canonical(dir.path()) / "Applications";
    // Work handed to this executor runs only when a test pumps it with runPending or runUntil, so
    // a test must pump before it looks at results that are posted there.
    ManualMainExecutor main;
    // Starts at 100 and moves only through advance; waits for relaunch and dismissal take no real
    // time.
    ManualClock clock{100};
    UpdateHealthMonitor health;
    UpdateTransactionCoordinator ledger{health};
    UpdateResourceScheduler scheduler{UpdateResourceScheduler::standardLimits()};
    std::unique_ptr<ScriptedStore> store = std::make_unique<ScriptedStore>();
    std::unique_ptr<UpdatePlanExecutionService> service;
    std::unique_ptr<LeftoverReports> executor;
    UserDefaults defaults{dir / "defaults", "com.tandrel.pro"};
    std::unique_ptr<UpdateMutationPolicy> policy;
    UnknownArtifactPromotionAuthenticator unknownPromotion{nullptr, nullptr, TypedPlanHosts{}};
    ProcRunningApplications running;
    CountingOpener countingOpener;
    std::unique_ptr<OpenToolApplicationOpener> openTool;
    SignallingOpener signalling;
    std::vector<Uuid> acknowledged;
    std::shared_ptr<UpdateRelauncher> relauncher;
    std::shared_ptr<UpdateOperationManager> manager;
    // Read once, when makeManager picks the opener, so it has to be set before the first start.
    bool realOpen = false;
    // Read on each writeEditor. The bundle made in SetUp is written while this is still false, so
    // a test that turns it on must write the bundle again.
    bool executableIsProgram = false;

    fs::path bundle;
    AppInstallation installation;
    AppUpdateInfo info;
    InstalledAppFingerprint before;

    // The order matters: the fingerprint is captured from disk, so the bundle must exist first,
    // and the service must exist before the wrapper that refers to it.
    void SetUp() override {
        fs::create_directories(applications);
        bundle = writeEditor("1.0", "100");
        before = *InstalledAppFingerprint::capture(bundle);
        installation = test::makeInstallation("1.0", "100", "com.example.editor", bundle, "appStore");
        installation.name = "Editor";
        // The store id 497 here is the product identifier that storeUpdate puts into its plan.
        info = test::makeCandidate("2.0", "200", "appStore", {{"appStoreID", "497"}});
        resetStore();

        UpdatePlanExecutionService::Dependencies d;
        d.resourceScheduler = &scheduler;
        // The store is looked up each time a driver is made, not once here. That is what lets
        // resetStore put in a new scripted store between cases while the service stays the same.
        d.makeAppStoreDriver = [this]() -> std::unique_ptr<AppStoreDriver> { return std::make_unique<ForwardingStore>(*store); };
        // Wall time is a constant and separate from the manual clock, so advancing the waits does
        // not move recorded times.
        d.wallClock = [] { return 1'700'000'000.0; };
        service = std::make_unique<UpdatePlanExecutionService>(std::move(d));
        executor = std::make_unique<LeftoverReports>(*service);
        // The policy is built over the settings store before the tests change it. Tests switch
        // settings off afterwards and expect the next run to see that.
        policy = std::make_unique<UpdateMutationPolicy>(defaults, std::map<std::string, std::string>{});
    }
    void TearDown() override {
        // The manager goes first, while everything it refers to is still there. Then remaining
        // applications from the temporary folder are ended, before the folder itself is removed
        // along with the fixture's members.
        manager.reset();
        for (const RunningApplication& application : running.runningApplications())
            if (application.bundleURL.string().starts_with(dir.path().string())) running.forceTerminate(application);
    }

    // A new store clears the execution count and the flags of the waiting driver. Without it, a
    // second waiting case would find the clean-up flag already set and would not wait at all.
    void resetStore() {
        store = std::make_unique<ScriptedStore>();
        // Writes exactly what storeUpdate expects, 2.0 (200), over the bundle of 1.0 (100), so the
        // check of the installed state finds the planned result.
        store->install = [this] { writeEditor("2.0", "200"); };
    }
    AppWithUpdate row() const {
        AppWithUpdate r;
        r.installation = installation;
        r.updateInfo = info;
        return r;
    }

    // Kept out of SetUp so that a test can choose the opener first; start calls it on demand.
    void makeManager() {
        openTool = std::make_unique<OpenToolApplicationOpener>(ProgramLocation::current().tool("open"), running);
        signalling.inner = openTool.get();
        // The cast gives both branches the same base type, since the two openers are unrelated
        // classes and the conditional would not compile otherwise.
        ApplicationOpening& opener = realOpen ? static_cast<ApplicationOpening&>(signalling) : countingOpener;
        // The callback notes the id of each acknowledged relaunch and answers true, which lets a
        // test tell a confirmed relaunch from one that was only attempted.
        relauncher = std::make_shared<UpdateRelauncher>(opener, running, clock, [] { return 1'700'000'000.0; },
                                                        [this](const Uuid& id, const std::string&, const fs::path&, double) {
                                                            acknowledged.push_back(id);
                                                            return true;
                                                        });
        UpdateOperationManager::Dependencies d;
        d.main = &main;
        d.clock = &clock;
        d.transactionCoordinator = &ledger;
        d.planExecutor = executor.get();
        d.mutationPolicy = policy.get();
        d.unknownPromotion = &unknownPromotion;
        d.relauncher = relauncher;
        // An empty plan is enough here, as the tests pass finished executions to
        // registerTransaction themselves.
        d.planBuilder = [](const AppInstallation&, const AppUpdateInfo&, const ArchitectureContext&) { return UpdatePlan{}; };
        d.wallClock = [] { return 1'700'000'000.0; };
        manager = UpdateOperationManager::make(std::move(d));
    }

    // Each call writes the same application in the same folder, so it serves both to install the
    // new version and to put the old one back.
    fs::path writeEditor(const std::string& version, const std::string& build) {
        const fs::path app = test::BundleBuilder(applications)
                                 .name("Editor")
                                 .bundleIdentifier("com.example.editor")
                                 .version(version)
                                 .build(build)
                                 .executable("Editor")
                                 .write();
        if (executableIsProgram) {
            const fs::path program = app / "Contents/MacOS/Editor";
            // The builder is told to write an executable of this name, so copying has to allow
            // overwriting. The permissions are then set to make sure the owner can start the
            // program.
            fs::copy_file(TANDREL_RELAUNCH_FIXTURE_APP, program, fs::copy_options::overwrite_existing);
            fs::permissions(program, fs::perms::owner_all);
        }
        return app;
    }

    ExecutionPlanIdentity identity(SourceIdentifier source = SourceIdentifier::appStore()) const {
        // Takes the fingerprint from the `before` member. A test that writes a different 1.0
        // bundle has to capture it again first, or the plan would describe code that is no longer
        // on disk.
        return ExecutionPlanIdentity{info.id, UpdateCandidateFingerprint{std::string(64, 'f')}, installation.id,
                                     std::move(source), before};
    }
    PreparedUpdateExecution prepared(SourceExecutionPlan plan, std::string provider = "appStore") const {
        // This reference points into the `plan` parameter, so the profile has to be filled
        // completely before the plan is moved out in the return statement.
        const ExecutionPlanIdentity& id = identityOf(plan);
        ApplicationTrustProfile profile;
        // The profile repeats the identity of the plan field by field, so plan and profile agree
        // and a refused registration must come from the provider or the operation.
        profile.applicationID = id.appID;
        profile.candidateID = id.candidateID;
        profile.candidateFingerprint = id.candidateFingerprint;
        profile.source = id.source;
        profile.installedFingerprint = id.installedFingerprint;
        profile.expectedBundleIdentifier = "com.example.editor";
        return PreparedUpdateExecution{std::move(provider), std::move(plan), std::move(profile)};
    }
    PreparedUpdateExecution storeUpdate() const {
        AppStoreExecutionPlan plan;
        plan.identity = identity();
        // Product, version and build follow the candidate in SetUp and the bundle that the
        // scripted store writes; a change to one of the three places needs the same change in the
        // others.
        plan.productIdentifier = 497;
        plan.expectedBundleIdentifier = "com.example.editor";
        plan.expectedVersion = NormalizedVersion::make("2.0");
        plan.expectedBuild = "200";
        return prepared(plan);
    }
    PreparedUpdateExecution userAction(UserActionPlanKind kind = UserActionPlanKind::vendorUpdater) const {
        UserActionPlan plan;
        // The plan's source is Sparkle, although the installation is set up as an App Store one.
        // The provider text passed below has to match the plan's source.
        plan.identity = identity(SourceIdentifier::sparkle());
        plan.code = "update.requiresUserAction.vendorUpdater";
        plan.kind = kind;
        plan.title = "Use Editor's updater";
        plan.message = "Editor updates itself.";
        plan.destination = UserActionDestination::publisherWebsite(*Url::parse("https://editor.example.com/download"));
        return prepared(plan, "sparkle");
    }

    // Makes, registers, lists and observes an operation as the execution coordinator does.
    struct Started {
        std::shared_ptr<AppUpdateOperation> operation;
        std::shared_ptr<ActiveUpdateOperation> entry;
        std::vector<bool> completions;
        std::vector<Uuid> dismissals;
    };
    std::shared_ptr<Started> start(const PreparedUpdateExecution& update, bool wasRunning = false) {
        if (!manager) makeManager();
        // Shared, because the callbacks given to the manager keep it and may be called long after
        // the test line that started the operation.
        auto started = std::make_shared<Started>();
        started->operation = manager->makeOperation(installation, info);
        // An expectation and not an assertion, since a fatal assertion cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(manager->registerTransaction(update, started->operation));
        // The entry is fetched after registering, and the test reads it to check that it mirrors
        // the operation.
        started->entry = manager->activeOperation(started->operation);
        // Has to be set before the run, because the relaunch decision at completion depends on it.
        started->operation->wasRunningBeforeUpdate = wasRunning;
        manager->observeOperationState(
            started->operation, [started](bool succeeded) { started->completions.push_back(succeeded); },
            [started](const Uuid& id) { started->dismissals.push_back(id); });
        return started;
    }
    UpdateOperationManager::RunContext context() {
        UpdateOperationManager::RunContext c;
        c.app = row();
        // Stands for the provider's own check and lets each update pass; the counter shows how
        // often it was asked.
        c.verifyProviderUpdate = [this](AppUpdateOperation&) -> std::expected<void, UpdateErrorValue> {
            ++verifications;
            return {};
        };
        // Keeps a copy of each accepted update, so an empty list proves that a run was not
        // accepted as installed.
        c.onAccepted = [this](const AcceptedInstalledUpdate& accepted) { acceptedUpdates.push_back(accepted); };
        return c;
    }
    int verifications = 0;
    std::vector<AcceptedInstalledUpdate> acceptedUpdates;

    // Runs the task on a worker while the main thread is pumped; `whileRunning` runs on the
    // main thread once the worker has started.
    std::expected<void, UpdateErrorValue> run(const PreparedUpdateExecution& update, Started& started,
                                              UpdateOperationManager::RunContext c = {},
                                              const std::function<void()>& whileRunning = {}) {
        // A context without a verifier is taken as "none given" and replaced as a whole, so a
        // custom context has to set the verifier to be used.
        if (!c.verifyProviderUpdate) c = context();
        // Optional because the task's result type has no state for "not finished". It is written
        // before `done` is set, and that order makes it complete once the flag is seen.
        std::optional<std::expected<void, UpdateErrorValue>> result;
        std::atomic<bool> done{false};
        // The task blocks until the update has ended and may need the main executor meanwhile. Run
        // on this thread, it would leave nobody to pump that executor.
        std::jthread worker([&] {
            result = manager->startProviderTask(update, started.operation, c);
            done = true;
        });
        // Runs before pumping begins. What it waits for must therefore be reachable without the
        // main executor, and whatever blocks until the run ends has to go to another thread.
        if (whileRunning) whileRunning();
        EXPECT_TRUE(main.runUntil([&] { return done.load(); }, std::chrono::seconds(60)));
        worker.join();
        // Picks up work posted near the end of the run, after the last pump saw the flag, so state
        // and log are settled when the caller looks at them.
        main.runPending();
        return *result;
    }

    // Drops level and time, so that expected logs can be written as plain texts.
    std::vector<std::string> lines(const AppUpdateOperation& operation) const {
        std::vector<std::string> texts;
        for (const LogMessage& message : operation.logMessages()) texts.push_back(message.message);
        return texts;
    }
    static bool contains(const std::vector<std::string>& lines, const std::string& text) {
        return std::ranges::find(lines, text) != lines.end();
    }
    static bool isCancellation(const UpdateErrorValue& error) { return UpdatePlanExecutionService::isCancellation(error); }
};

// ---- making and registering ----

TEST_F(UpdateOperationManagerTest, NewOperationIsQueuedWithOneLineAndInNoMap) {
    makeManager();
    const auto operation = manager->makeOperation(installation, info);
    EXPECT_EQ(operation->state(), S::queued);
    ASSERT_EQ(lines(*operation), std::vector<std::string>{"Update queued for Editor"});
    EXPECT_EQ(operation->logMessages()[0].level, LogLevel::info);
    // Making an operation only creates it. Registering, observing and running are separate steps,
    // and each has its own lookup here.
    EXPECT_FALSE(manager->isRegistered(operation->id()));
    EXPECT_FALSE(manager->isObserved(operation->id()));
    EXPECT_FALSE(manager->hasProviderTask(operation->id()));
}

TEST_F(UpdateOperationManagerTest, RegistrationBindsPlanProfileAndOperation) {
    makeManager();
    struct Row {
        const char* name;
        std::string provider;
        bool otherApplication;
        bool registers;
    };
    // Blanks and line ends around the provider are removed before the comparison, but upper and
    // lower case count: " sparkle\n" matches the plan's source and "Sparkle" does not.
    const std::vector<Row> rows = {
        {"provider trimmed at both ends", " sparkle\n", false, true},
        {"provider differs in case", "Sparkle", false, false},
        {"plan of another application", "sparkle", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto operation = manager->makeOperation(installation, info);
        UserActionPlan plan = std::get<UserActionPlan>(userAction().plan);
        // Changed before the profile is made, so plan and profile still agree with each other and
        // only the operation belongs to a different application.
        if (row.otherApplication) plan.identity.appID = Uuid::random();
        auto update = prepared(plan, row.provider);
        const auto registered = manager->registerTransaction(update, operation);
        EXPECT_EQ(registered.has_value(), row.registers);
        EXPECT_EQ(manager->isRegistered(operation->id()), row.registers);
        // Manager and ledger must agree: a refused registration may not leave a record behind in
        // either.
        EXPECT_EQ(ledger.snapshot(operation->id()).has_value(), row.registers);
        if (!row.registers) {
            const auto* error = std::get<ClassifiedError>(registered.error()).get<UpdatePlanExecutionServiceError>();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->kind, UpdatePlanExecutionServiceError::Kind::identityMismatch);
        }
    }
    // A second registration of one operation is the ledger's duplicate, and changes nothing here.
    const auto operation = manager->makeOperation(installation, info);
    // A new operation, because those in the loop have already been used; here the first
    // registration has to succeed for the second to count as a duplicate.
    ASSERT_TRUE(manager->registerTransaction(storeUpdate(), operation));
    const auto again = manager->registerTransaction(storeUpdate(), operation);
    ASSERT_FALSE(again);
    const auto* refusal = std::get<ClassifiedError>(again.error()).get<UpdateTransactionCoordinatorError>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->kind, UpdateTransactionCoordinatorError::Kind::duplicateOperation);
    // The refused second attempt must not undo the first registration.
    EXPECT_TRUE(manager->isRegistered(operation->id()));
}

// ---- the four endings ----

TEST_F(UpdateOperationManagerTest, InstalledEnding) {
    const auto update = storeUpdate();
    const auto started = start(update);
    const auto result = run(update, *started);
    ASSERT_TRUE(result) << describe(result.error());

    const auto& operation = *started->operation;
    EXPECT_EQ(operation.state(), S::completed);
    EXPECT_EQ(operation.progress(), 1.0);
    EXPECT_EQ(store->executions, 1);
    // The provider's check runs exactly once for a successful update.
    EXPECT_EQ(verifications, 1);
    const auto log = lines(operation);
    // The whole log in order. The classification line follows from 1.0 (100) being replaced by 2.0
    // (200).
    const std::vector<std::string> expected = {"Update queued for Editor", "Starting update for Editor",
                                               "Version transition classified as upgrade.", "Update completed successfully"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(operation.verifiedInstallLocation(), bundle);

    const auto snapshot = ledger.snapshot(operation.id());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->state, S::completed);
    ASSERT_TRUE(snapshot->terminalResult && snapshot->terminalResult->as<Result::Installed>());
    // An App Store update is driven by its source, so the ledger has to hold an accepted source
    // transaction before it takes the installed result.
    EXPECT_TRUE(snapshot->acceptedSourceTransactionIdentifier.has_value());
    ASSERT_EQ(acceptedUpdates.size(), 1u);
    // The snapshot passed to the callback equals the ledger's final one, so the callback is told
    // about a result that has already been recorded.
    EXPECT_EQ(acceptedUpdates[0].snapshot, *snapshot);
    EXPECT_EQ(acceptedUpdates[0].evidence.observedVersion.sourceValue, "2.0");
    EXPECT_TRUE(acceptedUpdates[0].evidence.has(InstalledStateVerificationMethod::sourceReconciliation));
    // The engine's entry shows the same.
    EXPECT_EQ(started->entry->state(), S::completed);
    EXPECT_EQ(started->entry->logLines().back().message, "Update completed successfully");
    // The task is no longer listed after the run, although the operation itself remains
    // registered.
    EXPECT_FALSE(manager->hasProviderTask(operation.id()));
}

TEST_F(UpdateOperationManagerTest, UserActionEndingSkipsEverySafetyCheck) {
    // Even with installations switched off, the user is shown the requirement.
    ASSERT_TRUE(defaults.setBool(UpdateMutationPolicy::kGlobalDefaultsKey, false));
    const auto update = userAction();
    const auto started = start(update);
    ASSERT_TRUE(run(update, *started));

    const auto& operation = *started->operation;
    EXPECT_EQ(operation.state(), S::requiresUserAction);
    // Asserted first because the lines below dereference the optional.
    ASSERT_TRUE(operation.userActionRequirement());
    EXPECT_EQ(operation.userActionRequirement()->kind, UpdateUserActionKind::vendorUpdater);
    EXPECT_EQ(operation.userActionRequirement()->actionURL, Url::parse("https://editor.example.com/download"));
    EXPECT_EQ(lines(operation).back(), "Use Editor's updater: Editor updates itself.");
    // No bundle is examined for this ending, so no transition is classified.
    EXPECT_FALSE(contains(lines(operation), "Version transition classified as upgrade."));
    const auto snapshot = ledger.snapshot(operation.id());
    EXPECT_EQ(snapshot->state, S::requiresUserAction);
    EXPECT_EQ(store->executions, 0);
    EXPECT_TRUE(acceptedUpdates.empty());
    // The entry shown in the list carries the same requirement as the operation behind it.
    EXPECT_EQ(started->entry->userActionRequirement(), operation.userActionRequirement());
}

TEST_F(UpdateOperationManagerTest, DisabledSourceRefusesBeforeAnyDownload) {
    // Only this source is switched off; the global switch keeps its default. The next failure
    // message therefore speaks of the source's safety control.
    ASSERT_TRUE(defaults.setBool(UpdateMutationPolicy::sourceDefaultsKey("appStore"), false));
    const auto update = storeUpdate();
    const auto started = start(update);
    const auto result = run(update, *started);

    ASSERT_FALSE(result);
    const auto* failure = std::get_if<UpdateFailure>(&result.error());
    // The caller gets the refusal as an UpdateFailure. Its text must be the same as in the
    // operation's presentation, and the ledger must store the same code.
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->category, UpdateErrorCategory::mutationDisabled);
    const auto& operation = *started->operation;
    EXPECT_EQ(operation.state(), S::failed);
    ASSERT_TRUE(operation.failurePresentation());
    EXPECT_EQ(operation.failurePresentation()->code, "update.mutationDisabled");
    EXPECT_EQ(operation.failurePresentation()->message, failure->message);
    EXPECT_EQ(failure->message,
              "Automatic installation for App Store is paused by Tandrel's source safety control. The update was not "
              "started; update checks and manual links remain available.");
    // The store driver was not started even once, which is the point of checking the policy before
    // the plan is executed.
    EXPECT_EQ(store->executions, 0);
    const auto snapshot = ledger.snapshot(operation.id());
    EXPECT_EQ(snapshot->state, S::failed);
    EXPECT_EQ(snapshot->terminalResult->failurePresentation()->code, "update.mutationDisabled");
}

TEST_F(UpdateOperationManagerTest, CancellingBeforeTheRunStartsRecordsACleanCancellation) {
    const auto started = start(storeUpdate());
    std::jthread canceller([&] { manager->cancel(started->operation); });
    // Joining before pumping works because cancel has no run to wait for here and returns without
    // needing the main executor. The state is read only after the posted work has run.
    canceller.join();
    main.runPending();

    EXPECT_EQ(started->operation->state(), S::cancelled);
    EXPECT_EQ(lines(*started->operation).back(), "Update cancelled by user");
    const auto snapshot = ledger.snapshot(started->operation->id());
    EXPECT_EQ(snapshot->state, S::cancelled);
    const auto* cancelled = snapshot->terminalResult->as<Result::Cancelled>();
    ASSERT_NE(cancelled, nullptr);
    // The report names the phase at the time of cancelling. As nothing had started, the clean-up
    // counts as complete, with no leftovers and no possible change to the application.
    EXPECT_EQ(cancelled->report.phase, S::queued);
    EXPECT_TRUE(cancelled->report.cleanupCompleted);
    EXPECT_EQ(cancelled->report.residualArtifactCount, 0);
    EXPECT_FALSE(cancelled->report.targetMayHaveMutated);

    // A run started afterwards finds the record ended: refused at planning, nothing recorded.
    const auto result = run(storeUpdate(), *started);
    ASSERT_FALSE(result);
    // The error is the coordinator's own kind, so the refusal comes from the ended record and not
    // from the policy or the driver.
    EXPECT_NE(std::get<ClassifiedError>(result.error()).get<UpdateTransactionCoordinatorError>(), nullptr);
    EXPECT_EQ(store->executions, 0);
    // Cancelling a finished or an unknown operation changes nothing and logs nothing.
    const std::size_t before = started->operation->logMessages().size();
    manager->cancel(started->operation);
    // Made but not registered, so the manager has no entry for it; cancelling leaves it queued.
    const auto stranger = manager->makeOperation(installation, info);
    manager->cancel(stranger);
    main.runPending();
    EXPECT_EQ(started->operation->logMessages().size(), before);
    EXPECT_EQ(stranger->state(), S::queued);
}

// Cancelling while the store driver runs: whether the run may have changed the application
// decides between a clean cancellation and a recovery-required ending; `cancel` returns only once
// the run has ended.
TEST_F(UpdateOperationManagerTest, CancellingWhileTheDriverRuns) {
    struct Row {
        const char* name;
        // No value means that the driver reported nothing. It is treated like a reported change,
        // since only an explicit false shows that the application is untouched.
        std::optional<bool> tracker;
        UpdateOperationState ending;
    };
    const std::vector<Row> rows = {
        {"nothing reported about the application", std::nullopt, S::recoveryRequired},
        {"the application reported unchanged", false, S::cancelled},
        {"the application reported changed", true, S::recoveryRequired},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous case left the store cleaned up, so without a new one the driver would end
        // at once and the cancellation would come too late.
        resetStore();
        store->action = StoreAction::waitsForCancel;
        store->trackerValue = row.tracker;
        const auto update = storeUpdate();
        const auto started = start(update);
        std::atomic<bool> cancelReturned{false};
        // Declared outside and filled inside the callback, so the thread can start during the run
        // and be joined after it.
        std::optional<std::jthread> canceller;
        const auto result = run(update, *started, {}, [&] {
            // A failed assertion in here leaves only this lambda, and the run around it goes on.
            ASSERT_TRUE(store->waitUntilWaiting());
            // cancel blocks until the run has ended, so it gets its own thread; the present one
            // has to return and pump the main executor, or neither would finish.
            canceller.emplace([&] {
                manager->cancel(started->operation);
                cancelReturned = true;
            });
        });
        // Destroying the thread object joins it, so the flag has its final value when it is
        // checked below.
        canceller.reset();
        main.runPending();
        EXPECT_TRUE(cancelReturned);
        ASSERT_FALSE(result);
        // The caller sees a cancellation in all three cases. The difference lies only in how
        // operation and ledger record the ending.
        EXPECT_TRUE(isCancellation(result.error()));
        const auto& operation = *started->operation;
        EXPECT_EQ(operation.state(), row.ending);
        EXPECT_EQ(ledger.snapshot(operation.id())->state, row.ending);
        if (row.ending == S::recoveryRequired) {
            ASSERT_TRUE(operation.failurePresentation());
            EXPECT_EQ(operation.failurePresentation()->code, "update.recoveryRequired");
            EXPECT_EQ(operation.failurePresentation()->title, "Installed state needs verification");
            EXPECT_NE(operation.failurePresentation()->message.find(
                          "Original error: The update was cancelled after its update driver started."),
                      std::string::npos);
        } else {
            // A clean cancellation is not shown as a failure, so it has no presentation.
            EXPECT_FALSE(operation.failurePresentation());
        }
        EXPECT_FALSE(manager->hasProviderTask(operation.id()));
    }
}

// A failure after the store driver started: the application may have been changed unless the
// run reported it unchanged; a recovery-required ending leaves the install journal's record for
// start-up recovery.
TEST_F(UpdateOperationManagerTest, FailuresAfterTheDriverStarted) {
    // A journal separate from the manager's dependencies, used to leave a record and to look
    // whether it is still there afterwards.
    DurableUpdateTransactionJournal journal(fs::weakly_canonical(dir.path()) / "Journal");
    struct Row {
        const char* name;
        std::optional<bool> tracker;
        UpdateOperationState ending;
    };
    const std::vector<Row> rows = {
        {"nothing reported", std::nullopt, S::recoveryRequired},
        {"reported unchanged", false, S::failed},
        {"reported changed", true, S::recoveryRequired},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetStore();
        store->action = StoreAction::fails;
        store->trackerValue = row.tracker;
        // The driver leaves what an interrupted replacement leaves: a journal record.
        const UpdateTransactionRecord record = test::makeTransactionRecord(fs::weakly_canonical(dir.path()));
        // Saved during the driver's run, before it fails, so the record already exists when the
        // manager handles the failure.
        store->whileRunning = [&] { ASSERT_TRUE(journal.save(record)); };
        const auto update = storeUpdate();
        const auto started = start(update);
        const auto result = run(update, *started);

        ASSERT_FALSE(result);
        const auto* failure = std::get_if<UpdateFailure>(&result.error());
        ASSERT_NE(failure, nullptr);
        // The store's own words reach the caller in every case; only the operation's presentation
        // changes with the ending.
        EXPECT_EQ(failure->message, "The store refused the update.");
        const auto& operation = *started->operation;
        EXPECT_EQ(operation.state(), row.ending);
        ASSERT_TRUE(operation.error());
        ASSERT_TRUE(operation.failurePresentation());
        const auto snapshot = ledger.snapshot(operation.id());
        EXPECT_EQ(snapshot->state, row.ending);
        if (row.ending == S::recoveryRequired) {
            EXPECT_EQ(operation.failurePresentation()->code, "update.recoveryRequired");
            EXPECT_NE(operation.failurePresentation()->message.find("Original error: The store refused the update."),
                      std::string::npos);
            const auto kept = journal.listRecords();
            ASSERT_TRUE(kept);
            // Looks for this row's record by its operation id and does not rely on how many
            // records the journal holds.
            EXPECT_TRUE(std::ranges::any_of(*kept, [&](const auto& r) { return r.operationID == record.operationID; }));
        } else {
            // A driver that reported the application unchanged leaves nothing to recover, so the
            // ordinary failure code is used.
            EXPECT_EQ(operation.failurePresentation()->code, "update.installationFailed");
        }
        // Removes the row's record so that it cannot be mistaken for one left by the next row.
        ASSERT_TRUE(journal.deleteRecord(record.operationID));
    }
}

// Sound behaviour where a cancellation leaves artifacts behind: the ledger refuses the cancelled
// outcome, so the run ends as a failure naming the unfinished clean-up instead of never ending.
TEST_F(UpdateOperationManagerTest, CancellationWithLeftoversStillEnds) {
    store->action = StoreAction::waitsForCancel;
    // With an unchanged application, the same cancellation ends cleanly in the earlier test. The
    // leftovers are therefore the only reason for the different ending here.
    store->trackerValue = false;
    executor->leavesArtifacts = true;
    const auto update = storeUpdate();
    const auto started = start(update);
    std::optional<std::jthread> canceller;
    const auto result = run(update, *started, {}, [&] {
        ASSERT_TRUE(store->waitUntilWaiting());
        canceller.emplace([&] { manager->cancel(started->operation); });
    });
    canceller.reset();
    main.runPending();
    ASSERT_FALSE(result);
    // The result is an UpdateFailure and not a cancellation, matching the failed state in both
    // operation and ledger.
    EXPECT_NE(std::get_if<UpdateFailure>(&result.error()), nullptr);
    EXPECT_EQ(started->operation->state(), S::failed);
    EXPECT_EQ(ledger.snapshot(started->operation->id())->state, S::failed);
    // A new update of the application is no longer held up by it.
    EXPECT_FALSE(UpdateOperationManager::hasUnfinishedOperation(row(), {started->operation}));
}

// ---- the state handler ----

TEST_F(UpdateOperationManagerTest, CompletionRelaunchesARunningApplicationDetached) {
    // Both flags have to be set before the first start, and the bundle from SetUp has no real
    // program in it. It is therefore written again and its fingerprint taken anew.
    executableIsProgram = true;
    realOpen = true;
    writeEditor("1.0", "100");
    before = *InstalledAppFingerprint::capture(bundle);
    // The case without a relaunch comes first. The opener's answer count and the list of
    // acknowledged ids are carried over between passes, so both must still be empty when the
    // second pass begins.
    for (const bool wasRunning : {false, true}) {
        SCOPED_TRACE(wasRunning ? "was running" : "was not running");
        // The pass before left version 2.0 on disk; without this the plan's starting state would
        // be wrong.
        writeEditor("1.0", "100");
        const auto update = storeUpdate();
        const auto started = start(update, wasRunning);
        ASSERT_TRUE(run(update, *started));
        // A completed update calls this handler exactly once, with false. Endings that fail or
        // wait for the user leave the list empty.
        EXPECT_EQ(started->completions, std::vector<bool>{false});
        // The dismissal wait, and for a running application the relaunch's first wait.
        ASSERT_TRUE(clock.waitForSleepers(wasRunning ? 2 : 1));
        // The sleepers had to be waited for first: a wait that began only after this jump would
        // count from the new time and would not end.
        clock.advance(UpdateRelauncher::kSettleSeconds);
        if (wasRunning) {
            // The second wait begins once the open has answered.
            ASSERT_TRUE(test::eventually([&] { return signalling.answers > 0 && clock.sleeperCount() == 2; }));
            clock.advance(UpdateRelauncher::kConfirmSeconds);
            // The log line is posted to the main executor by another thread, so each attempt pumps
            // before it looks.
            ASSERT_TRUE(test::eventually([&] {
                main.runPending();
                return contains(lines(*started->operation),
                                "Verified relaunch of Editor; the last-known-good backup remains protected for at least "
                                "seven days.");
            }));
            std::optional<RunningApplication> app;
            // Compared in canonical form, as `bundle` is canonical and the path found for a
            // process need not be.
            for (const RunningApplication& candidate : running.runningApplications())
                if (fs::weakly_canonical(candidate.bundleURL) == bundle) app = candidate;
            ASSERT_TRUE(app);
            std::ifstream stat("/proc/" + std::to_string(app->processIdentifier) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The command name stands in parentheses and may hold blanks or parentheses itself, so
            // reading starts after the last one. From "12 (Editor) S 1 12 12" this leaves "S 1 12
            // 12": state, parent, group and session.
            std::istringstream fields(text.substr(text.rfind(')') + 2));
            char state;
            pid_t parent = 0, group = 0, session = 0;
            fields >> state >> parent >> group >> session;
            // The relaunched application is neither a child of this process nor in its session, so
            // it does not depend on the program that updated it.
            EXPECT_NE(parent, getpid());
            EXPECT_NE(session, getsid(0));
            EXPECT_EQ(acknowledged, std::vector<Uuid>{started->operation->id()});
            // Ended here, so that no process of this bundle is left over from the pass.
            running.forceTerminate(*app);
        } else {
            main.runPending();
            EXPECT_TRUE(acknowledged.empty());
            // The opener really starts programs in this test, so an empty process list shows that
            // no relaunch took place.
            EXPECT_TRUE(std::ranges::none_of(running.runningApplications(), [&](const RunningApplication& a) {
                return fs::weakly_canonical(a.bundleURL) == bundle;
            }));
        }
        // The dismissal wait began at completion, so the earlier jumps already count towards it,
        // and one more full period is certain to reach its end.
        clock.advance(UpdateOperationManager::kAutoDismissSeconds);
        ASSERT_TRUE(test::eventually([&] {
            main.runPending();
            return !started->dismissals.empty();
        }));
        EXPECT_EQ(started->dismissals, std::vector<Uuid>{started->operation->id()});
        // Dismissal stops the observation but keeps the registration; that is given up only when
        // finished operations are cleared.
        EXPECT_FALSE(manager->isObserved(started->operation->id()));
        EXPECT_TRUE(manager->isRegistered(started->operation->id()));
    }
}

TEST_F(UpdateOperationManagerTest, EndingsThatWaitForTheUserAreNeverDismissed) {
    const auto update = userAction();
    const auto started = start(update, true);
    ASSERT_TRUE(run(update, *started));
    main.runPending();
    // Although the application was running, neither a dismissal wait nor a relaunch wait was
    // begun.
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_TRUE(started->completions.empty());
    EXPECT_EQ(countingOpener.opens, 0);
    EXPECT_TRUE(manager->isObserved(started->operation->id()));
    // A failed ending is dismissed, and neither refreshes the row nor relaunches.
    ASSERT_TRUE(defaults.setBool(UpdateMutationPolicy::kGlobalDefaultsKey, false));
    const auto failing = start(storeUpdate(), true);
    // A second call builds an equal execution from the same fixture values, so it fits the one
    // registered in the line above.
    ASSERT_FALSE(run(storeUpdate(), *failing));
    // The wait for dismissal. A relaunch is ruled out below by the opener's count of zero.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(UpdateOperationManager::kAutoDismissSeconds);
    ASSERT_TRUE(main.runUntil([&] { return !failing->dismissals.empty(); }));
    EXPECT_TRUE(failing->completions.empty());
    EXPECT_EQ(countingOpener.opens, 0);
}

// ---- the engine's list ----

TEST_F(UpdateOperationManagerTest, ClearingFinishedOperationsForgetsThem) {
    makeManager();
    const auto finished = start(userAction());
    // Ends as requiring user action, which counts as finished for clearing although it is not
    // dismissed by itself.
    ASSERT_TRUE(run(userAction(), *finished));
    const auto waiting = start(storeUpdate());  // registered, never run
    AppInstallation other = installation;
    other.id = Uuid::random();
    // An entry of another application with no operation behind it. It is finished, so only the
    // application id protects it from the first clearing.
    const auto stranger = std::make_shared<ActiveUpdateOperation>(Uuid::random(), other);
    stranger->setState(S::failed);
    std::vector<std::shared_ptr<ActiveUpdateOperation>> list = {finished->entry, stranger, waiting->entry};

    manager->removeFinishedOperations(installation.id, list);
    // Two conditions have to hold for removal: the entry belongs to the given application and it
    // has ended. The stranger fails the first and the waiting entry fails the second.
    EXPECT_EQ(list, (std::vector<std::shared_ptr<ActiveUpdateOperation>>{stranger, waiting->entry}));
    EXPECT_FALSE(manager->isRegistered(finished->operation->id()));
    EXPECT_FALSE(manager->isObserved(finished->operation->id()));
    EXPECT_EQ(manager->operation(finished->operation->id()), nullptr);
    // The stored clean-up report is dropped together with the finished operation, once and only
    // for that one.
    EXPECT_EQ(executor->removedReports, 1);
    EXPECT_TRUE(manager->isRegistered(waiting->operation->id()));

    // Clears across applications, so the failed stranger goes now; the waiting entry stays because
    // it has not ended.
    manager->clearCompleted(list);
    EXPECT_EQ(list, std::vector<std::shared_ptr<ActiveUpdateOperation>>{waiting->entry});
    // Repeating the call with nothing left to clear changes nothing.
    manager->clearCompleted(list);
    EXPECT_EQ(list, std::vector<std::shared_ptr<ActiveUpdateOperation>>{waiting->entry});

    // The engine cancels its entry: the manager finds the operation behind it.
    std::jthread canceller([&] { manager->cancel(waiting->entry, {}); });
    // The waiting operation has no run, so cancel returns without the main executor; pumping
    // afterwards brings the new state to the entry.
    canceller.join();
    main.runPending();
    EXPECT_EQ(waiting->entry->state(), S::cancelled);
}

// ---- small rules ----

TEST_F(UpdateOperationManagerTest, UserActionRequirementsAndUnfinishedOperations) {
    // Kind and destination are mapped separately: sourceVerification is shown as a manual
    // installation, and a destination that consists of instructions gives no address to open.
    UserActionPlan plan = std::get<UserActionPlan>(userAction(UserActionPlanKind::sourceVerification).plan);
    plan.destination = UserActionDestination{UserActionDestination::Kind::instructions, std::nullopt};
    const auto requirement = UpdateOperationManager::userActionRequirement(plan);
    EXPECT_EQ(requirement.kind, UpdateUserActionKind::manualInstallation);
    EXPECT_FALSE(requirement.actionURL);
    EXPECT_EQ(requirement.code, plan.code);

    makeManager();
    const AppWithUpdate app = row();
    AppWithUpdate otherApp = app;
    otherApp.installation.id = Uuid::random();
    // makeOperation leaves the operation queued, while one made directly, as in the next line,
    // starts out idle. Both must count as unfinished.
    const auto queued = manager->makeOperation(installation, info);
    const auto idle = AppUpdateOperation::make({main, {}}, installation, info, ArchitectureContext{});
    const auto ended = start(userAction());
    ASSERT_TRUE(run(userAction(), *ended));
    struct Row {
        const char* name;
        // A reference, so the applications named in the table have to be declared before it and
        // outlive it.
        const AppWithUpdate& app;
        std::vector<std::shared_ptr<AppUpdateOperation>> operations;
        bool unfinished;
    };
    const std::vector<Row> rows = {
        {"empty list", app, {}, false},
        {"queued", app, {ended->operation, queued}, true},
        {"idle", app, {idle}, true},
        {"only ended", app, {ended->operation}, false},
        {"another application's", otherApp, {queued, idle}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One operation of the same application that has not ended is enough, wherever it stands
        // in the list; those of other applications do not count.
        EXPECT_EQ(UpdateOperationManager::hasUnfinishedOperation(row.app, row.operations), row.unfinished);
    }
}

}  // namespace
}  // namespace tandrel
