/*
 * Builds an Editor bundle at version 1.0 in a temporary Applications folder and gives tests the
 * pieces to take it to 2.0. A test picks the store's action, then calls start, which makes the
 * manager on first use, and run, which drives the provider task on a worker while the calling
 * thread pumps the manual main executor. The wrappers around the store, the executor and the
 * opener forward to the object beneath and add counts or changed answers, which tests read back
 * from the fixture. Switches are read when a manager or bundle is made, so they must be set before
 * that step.
 */
#pragma once

// The operation manager over the real ledger and the real plan execution service: App Store plans
// run through the service's driver session with a scripted store driver that rewrites the
// application bundle on disk (or fails, or waits until it is cancelled), so every ending is
// proposed to and checked by the ledger as in the program.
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
#include "execution/UpdateExecutionError.h"
#include "install/UpdatePlanExecutionService.h"
#include "model/InstalledAppFingerprint.h"
#include "operations/AppStoreDriver.h"
#include "operations/AppUpdateOperation.h"
#include "execution/UpdateRelauncher.h"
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

#include "execution/UpdateOperationManager.h"

namespace tandrel::test {


namespace fs = std::filesystem;
using S = UpdateOperationState;
using Result = UpdateOperationTerminalResult;

// What the store driver does with the update.
enum class StoreAction { installs, fails, waitsForCancel };

// The thread running executeUpdate and the one calling cleanup meet here. The mutex covers just
// the two flags at the bottom, so the plain public fields must be set before a run starts.
class ScriptedStore final : public AppStoreDriver {
public:
    StoreAction action = StoreAction::installs;
    // Empty leaves the tracker untouched, which is different from writing false.
    std::optional<bool> trackerValue;            // written into the operation's tracker, if any
    // Must be set before an installs action, because calling an empty std::function throws.
    // resetStore fills it in.
    std::function<void()> install;               // rewrites the bundle
    // Runs for every action, on the thread inside executeUpdate and without the lock held, so it
    // may itself call cleanup without deadlocking.
    std::function<void()> whileRunning;          // runs before the driver's ending
    std::atomic<int> executions{0};

    std::expected<void, UpdateErrorValue> executeUpdate(const std::shared_ptr<AppUpdateOperation>& operation) override {
        // Counted before anything can fail, so refused and cancelled runs are included.
        ++executions;
        // Written before whileRunning, so the hook already sees the operation with its new tracker
        // state.
        if (trackerValue) operation->targetMutation().setState(*trackerValue);
        if (whileRunning) whileRunning();
        switch (action) {
            case StoreAction::installs: install(); return {};
            // A foreign error carries only text here, while the cancelled ending below returns a
            // classified one; the two reach the manager as different alternatives of
            // UpdateErrorValue.
            case StoreAction::fails: return std::unexpected(ForeignError{"The store refused the update."});
            case StoreAction::waitsForCancel: {
                std::unique_lock lock(mutex_);
                // Set under the lock before notifying, so a waitUntilWaiting call that arrives
                // later still finds the flag and does not miss the wake-up.
                waiting_ = true;
                changed_.notify_all();
                // The predicate handles spurious wake-ups and a cleanup that came first. There is
                // no timeout, so without a cleanup call this run does not end.
                changed_.wait(lock, [this] { return cleanedUp_; });
                return std::unexpected(ClassifiedError(UpdateExecutionError::cancellation()));
            }
        }
        return {};
    }
    // Acts the same whatever the error, and repeated calls change nothing more. The flag is not
    // cleared again, so a later waitsForCancel run on the same store returns at once; resetStore
    // gives a fresh one.
    void cleanup(std::optional<UpdateErrorValue>) override {
        std::lock_guard lock(mutex_);
        cleanedUp_ = true;
        changed_.notify_all();
    }
    // Lets a test cancel only once the driver is really parked. Returns false if that has not
    // happened within 30 seconds.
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

// The service takes ownership of each driver it makes, so it gets this disposable handle while the
// fixture keeps the scripted store and its counters. The target is held by reference and must
// outlive the handle.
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
    // Read on each query, so a test can switch it on after the run has finished.
    bool leavesArtifacts = false;
    std::expected<std::optional<UpdatePlanExecutionResult>, UpdateErrorValue> execute(
        const UpdatePlanExecutionRequest& request, std::stop_token stop) override {
        return inner_.execute(request, stop);
    }
    void cancel(const Uuid& id) override { inner_.cancel(id); }
    std::optional<UpdateOperationCleanupReport> cleanupReport(const Uuid& id) const override {
        auto report = inner_.cleanupReport(id);
        // The issue goes into the local copy that is returned, so the report kept by the inner
        // executor is unchanged. An absent report stays absent even when leftovers are requested.
        if (report && leavesArtifacts)
            report->issues.push_back(UpdateOperationCleanupIssue{UpdateOwnedResourceKind::artifactStaging, UpdateOperationCleanupStage::cleanup});
        return report;
    }
    void removeCleanupReport(const Uuid& id) override {
        // Counts requests, including those for an id that has no report.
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
    // Not owned, and dereferenced without a check, so it must be set before the first open.
    // makeManager points it at the open tool.
    ApplicationOpening* inner = nullptr;
    std::atomic<int> answers{0};
    std::expected<std::optional<RunningApplication>, std::string> openApplication(const fs::path& bundle,
                                                                                  std::stop_token stop) override {
        auto answer = inner->openApplication(bundle, stop);
        // Raised after the inner call returns, so a test that sees the count rise knows that the
        // opening has finished, whether it succeeded or failed.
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
        // A success that holds no application, which callers can tell apart from an error.
        return std::optional<RunningApplication>{};
    }
};

// Members are destroyed in reverse order of declaration, so the relauncher and manager go before
// the openers, executor, service, scheduler and ledger they point at. Keep a new dependency above
// whatever uses it.
struct OperationManagerFixture : ::testing::Test {
    TempDir dir;
    // Symbolic links in the temporary path are resolved up front, so the bundle path built from
    // this folder does not go through them.
    fs::path applications = fs::weakly_canonical(dir.path()) / "Applications";
    ManualMainExecutor main;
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
    // Read only in makeManager, so set it before the first start.
    bool realOpen = false;
    // Read at each writeEditor call. SetUp has already written the 1.0 bundle when a test body
    // runs, so setting it there affects only bundles written afterwards.
    bool executableIsProgram = false;

    fs::path bundle;
    AppInstallation installation;
    AppUpdateInfo info;
    // Taken from the 1.0 bundle in SetUp and placed in each plan by identity. A test that rewrites
    // the bundle before running leaves this describing the old contents.
    InstalledAppFingerprint before;

    void SetUp() override {
        fs::create_directories(applications);
        bundle = writeEditor("1.0", "100");
        // The bundle must be on disk by now, since the capture reads it and the result is
        // dereferenced unchecked.
        before = *InstalledAppFingerprint::capture(bundle);
        installation = makeInstallation("1.0", "100", "com.example.editor", bundle, "appStore");
        installation.name = "Editor";
        info = makeCandidate("2.0", "200", "appStore", {{"appStoreID", "497"}});
        resetStore();

        UpdatePlanExecutionService::Dependencies d;
        d.resourceScheduler = &scheduler;
        // Dereferences store at each call, so a store replaced by resetStore is used by the next
        // driver without rebuilding the service.
        d.makeAppStoreDriver = [this]() -> std::unique_ptr<AppStoreDriver> { return std::make_unique<ForwardingStore>(*store); };
        d.wallClock = [] { return 1'700'000'000.0; };
        service = std::make_unique<UpdatePlanExecutionService>(std::move(d));
        executor = std::make_unique<LeftoverReports>(*service);
        policy = std::make_unique<UpdateMutationPolicy>(defaults, std::map<std::string, std::string>{});
    }
    void TearDown() override {
        manager.reset();
        // The prefix check limits the forced termination to programs whose bundle path begins with
        // this test's own folder.
        for (const RunningApplication& application : running.runningApplications())
            if (application.bundleURL.string().starts_with(dir.path().string())) running.forceTerminate(application);
    }

    void resetStore() {
        store = std::make_unique<ScriptedStore>();
        // Version 2.0 and build 200 match what storeUpdate expects and what info offers; change
        // them together.
        store->install = [this] { writeEditor("2.0", "200"); };
    }
    AppWithUpdate row() const {
        AppWithUpdate r;
        r.installation = installation;
        r.updateInfo = info;
        return r;
    }

    void makeManager() {
        openTool = std::make_unique<OpenToolApplicationOpener>(ProgramLocation::current().tool("open"), running);
        signalling.inner = openTool.get();
        // The cast gives both arms of the conditional a common type, since the two openers are
        // siblings and do not convert to each other.
        ApplicationOpening& opener = realOpen ? static_cast<ApplicationOpening&>(signalling) : countingOpener;
        relauncher = std::make_shared<UpdateRelauncher>(opener, running, clock, [] { return 1'700'000'000.0; },
                                                        [this](const Uuid& id, const std::string&, const fs::path&, double) {
                                                            acknowledged.push_back(id);
                                                            return true;
                                                        });
        UpdateOperationManager::Dependencies d;
        d.main = &main;
        d.clock = &clock;
        d.transactionCoordinator = &ledger;
        // The wrapper rather than the service itself, so leavesArtifacts and removedReports take
        // effect.
        d.planExecutor = executor.get();
        d.mutationPolicy = policy.get();
        d.unknownPromotion = &unknownPromotion;
        d.relauncher = relauncher;
        // Ignores its inputs and returns a default plan; the source plans under test come from the
        // prepared updates passed to start and run.
        d.planBuilder = [](const AppInstallation&, const AppUpdateInfo&, const ArchitectureContext&) { return UpdatePlan{}; };
        d.wallClock = [] { return 1'700'000'000.0; };
        manager = UpdateOperationManager::make(std::move(d));
    }

    // Name and folder are the same at each call, so a later version lands on the path of the
    // earlier one, as an update in place does.
    fs::path writeEditor(const std::string& version, const std::string& build) {
        const fs::path app = BundleBuilder(applications)
                                 .name("Editor")
                                 .bundleIdentifier("com.example.editor")
                                 .version(version)
                                 .build(build)
                                 .executable("Editor")
                                 .write();
        if (executableIsProgram) {
            const fs::path program = app / "Contents/MacOS/Editor";
            // Without overwrite_existing, copy_file throws when a file is already at the target.
            fs::copy_file(TANDREL_RELAUNCH_FIXTURE_APP, program, fs::copy_options::overwrite_existing);
            // Gives the owner read, write and execute and clears the other bits; without the
            // execute bit the program could not be launched.
            fs::permissions(program, fs::perms::owner_all);
        }
        return app;
    }

    // The candidate fingerprint is a fixed run of 64 characters, not computed from info. prepared
    // copies it into the profile, so plan and profile still agree.
    ExecutionPlanIdentity identity(SourceIdentifier source = SourceIdentifier::appStore()) const {
        return ExecutionPlanIdentity{info.id, UpdateCandidateFingerprint{std::string(64, 'f')}, installation.id,
                                     std::move(source), before};
    }
    PreparedUpdateExecution prepared(SourceExecutionPlan plan, std::string provider = "appStore") const {
        // Refers into plan, so the profile must be filled completely before plan is moved in the
        // return statement.
        const ExecutionPlanIdentity& id = identityOf(plan);
        ApplicationTrustProfile profile;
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
        // The same 497 that info carries as its appStoreID payload.
        plan.productIdentifier = 497;
        plan.expectedBundleIdentifier = "com.example.editor";
        plan.expectedVersion = NormalizedVersion::make("2.0");
        plan.expectedBuild = "200";
        return prepared(plan);
    }
    PreparedUpdateExecution userAction(UserActionPlanKind kind = UserActionPlanKind::vendorUpdater) const {
        UserActionPlan plan;
        plan.identity = identity(SourceIdentifier::sparkle());
        plan.code = "update.requiresUserAction.vendorUpdater";
        plan.kind = kind;
        plan.title = "Use Editor's updater";
        plan.message = "Editor updates itself.";
        plan.destination = UserActionDestination::publisherWebsite(*Url::parse("https://editor.example.com/download"));
        // The provider is named explicitly because prepared defaults to appStore, which would
        // contradict the sparkle source in the identity.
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
        // Made late so that a test can still change switches and dependencies after SetUp.
        if (!manager) makeManager();
        auto started = std::make_shared<Started>();
        started->operation = manager->makeOperation(installation, info);
        // An expectation rather than an assertion, so a refused registration is reported but the
        // remaining steps still run.
        EXPECT_TRUE(manager->registerTransaction(update, started->operation));
        started->entry = manager->activeOperation(started->operation);
        started->operation->wasRunningBeforeUpdate = wasRunning;
        // Both callbacks hold the shared Started, so it stays valid for as long as they are kept,
        // even if the test drops its own pointer.
        manager->observeOperationState(
            started->operation, [started](bool succeeded) { started->completions.push_back(succeeded); },
            [started](const Uuid& id) { started->dismissals.push_back(id); });
        return started;
    }
    UpdateOperationManager::RunContext context() {
        UpdateOperationManager::RunContext c;
        // Copies installation and info as they are now; later changes to the fixture do not reach
        // this context.
        c.app = row();
        c.verifyProviderUpdate = [this](AppUpdateOperation&) -> std::expected<void, UpdateErrorValue> {
            ++verifications;
            return {};
        };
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
        // A context without verifyProviderUpdate is replaced whole, so a test that wants to change
        // one field should start from context().
        if (!c.verifyProviderUpdate) c = context();
        std::optional<std::expected<void, UpdateErrorValue>> result;
        std::atomic<bool> done{false};
        // Captures locals by reference, so the worker must be joined before this method returns.
        std::jthread worker([&] {
            result = manager->startProviderTask(update, started.operation, c);
            done = true;
        });
        if (whileRunning) whileRunning();
        // Pumping instead of simply joining matters: a worker waiting for something to run on the
        // main executor would otherwise block forever.
        EXPECT_TRUE(main.runUntil([&] { return done.load(); }, std::chrono::seconds(60)));
        worker.join();
        // Runs what was posted to the main executor but was still queued when the worker finished,
        // so callbacks are delivered before the test checks them.
        main.runPending();
        return *result;
    }

    std::vector<std::string> lines(const AppUpdateOperation& operation) const {
        std::vector<std::string> texts;
        for (const LogMessage& message : operation.logMessages()) texts.push_back(message.message);
        return texts;
    }
    // Matches a whole message exactly, not a part of one.
    static bool contains(const std::vector<std::string>& lines, const std::string& text) {
        return std::ranges::find(lines, text) != lines.end();
    }
    static bool isCancellation(const UpdateErrorValue& error) { return isRunCancellation(error); }
};

}  // namespace tandrel::test
