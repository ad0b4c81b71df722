/*
 * Follows operations through the manager from being made to being forgotten, with a scripted store
 * driver, a clock moved by hand and a real ledger. start registers a prepared update and returns
 * the operation together with the entry the engine's list would show; run then carries the plan to
 * its ending and can call a hook while it is under way. An ending has to agree in the operation,
 * its entry and the ledger's snapshot, so the tests compare them. Changes reach the operation
 * through the main thread, so pending work is run before results of other threads are read.
 */
#include "execution/UpdateOperationManager.h"

#include <gtest/gtest.h>

#include "execution/OperationManagerFixture.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using S = UpdateOperationState;
using Result = UpdateOperationTerminalResult;
using test::StoreAction;

struct UpdateOperationManagerTest : test::OperationManagerFixture {};

// ---- making and registering ----

TEST_F(UpdateOperationManagerTest, NewOperationIsQueuedWithOneLineAndInNoMap) {
    makeManager();
    const auto operation = manager->makeOperation(installation, info);
    EXPECT_EQ(operation->state(), S::queued);
    ASSERT_EQ(lines(*operation), std::vector<std::string>{"Update queued for Editor"});
    EXPECT_EQ(operation->logMessages()[0].level, LogLevel::info);
    // Making an operation does not make it known: until registerTransaction accepts it, the
    // manager holds neither a registration nor an observation nor a task for it.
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
        // One flag serves the result, the manager's map and the ledger, since a registration has
        // to take effect in all of them or in none.
        bool registers;
    };
    const std::vector<Row> rows = {
        {"provider trimmed at both ends", " sparkle\n", false, true},
        {"provider differs in case", "Sparkle", false, false},
        {"plan of another application", "sparkle", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto operation = manager->makeOperation(installation, info);
        UserActionPlan plan = std::get<UserActionPlan>(userAction().plan);
        // Gives the plan another application's identity while the operation stays Editor's, which
        // is the mix-up that registration has to refuse.
        if (row.otherApplication) plan.identity.appID = Uuid::random();
        // The provider is handed over as written in the table: " sparkle\n" is accepted because it
        // is trimmed before the comparison, "Sparkle" is not because case counts.
        auto update = prepared(plan, row.provider);
        const auto registered = manager->registerTransaction(update, operation);
        EXPECT_EQ(registered.has_value(), row.registers);
        EXPECT_EQ(manager->isRegistered(operation->id()), row.registers);
        EXPECT_EQ(ledger.snapshot(operation->id()).has_value(), row.registers);
        if (!row.registers) {
            // The typed cause sits inside the classified error, and asking for a different type
            // yields a null pointer, hence the check before it is read.
            const auto* error = std::get<ClassifiedError>(registered.error()).get<UpdatePlanExecutionServiceError>();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->kind, UpdatePlanExecutionServiceError::Kind::identityMismatch);
        }
    }
    // A second registration of one operation is the ledger's duplicate, and changes nothing here.
    const auto operation = manager->makeOperation(installation, info);
    ASSERT_TRUE(manager->registerTransaction(storeUpdate(), operation));
    // The plan is built anew, so it is the operation's identity that makes this a duplicate.
    const auto again = manager->registerTransaction(storeUpdate(), operation);
    ASSERT_FALSE(again);
    const auto* refusal = std::get<ClassifiedError>(again.error()).get<UpdateTransactionCoordinatorError>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->kind, UpdateTransactionCoordinatorError::Kind::duplicateOperation);
    // The refused second attempt must not take the first registration down with it.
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
    // One run of the driver and one verification: success neither repeats the installation nor
    // skips the check of the installed state.
    EXPECT_EQ(store->executions, 1);
    EXPECT_EQ(verifications, 1);
    const auto log = lines(operation);
    // The application was not running: the accepted installation is acknowledged as its verification.
    const std::vector<std::string> expected = {
        "Update queued for Editor", "Starting update for Editor", "Version transition classified as upgrade.",
        "Update completed successfully",
        "Verified the installed update of Editor; the last-known-good backup remains protected for at least seven days."};
    // The whole log is compared, so an additional line or a changed order fails as well as a
    // missing one.
    EXPECT_EQ(log, expected);
    EXPECT_EQ(acknowledged, std::vector<Uuid>{operation.id()});
    EXPECT_EQ(operation.verifiedInstallLocation(), bundle);

    const auto snapshot = ledger.snapshot(operation.id());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->state, S::completed);
    ASSERT_TRUE(snapshot->terminalResult && snapshot->terminalResult->as<Result::Installed>());
    EXPECT_TRUE(snapshot->acceptedSourceTransactionIdentifier.has_value());
    ASSERT_EQ(acceptedUpdates.size(), 1u);
    // The acceptance is handed the record as the ledger keeps it at the end, not an earlier stage
    // of it.
    EXPECT_EQ(acceptedUpdates[0].snapshot, *snapshot);
    EXPECT_EQ(acceptedUpdates[0].evidence.observedVersion.sourceValue, "2.0");
    EXPECT_TRUE(acceptedUpdates[0].evidence.has(InstalledStateVerificationMethod::sourceReconciliation));
    // The engine's entry shows the same.
    EXPECT_EQ(started->entry->state(), S::completed);
    // Index 3 is the fourth of the five expected lines; the entry must have received the
    // operation's log in the same order.
    EXPECT_EQ(started->entry->logLines()[3].message, "Update completed successfully");
    // The task of the run is released with its ending, while the registration stays until the
    // operation is cleared.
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
    ASSERT_TRUE(operation.userActionRequirement());
    EXPECT_EQ(operation.userActionRequirement()->kind, UpdateUserActionKind::vendorUpdater);
    EXPECT_EQ(operation.userActionRequirement()->actionURL, Url::parse("https://editor.example.com/download"));
    // The last line joins the requirement's title and its message, so the log alone tells the user
    // what to do.
    EXPECT_EQ(lines(operation).back(), "Use Editor's updater: Editor updates itself.");
    // The classification of the version change belongs to the checks before an installation; its
    // absence shows that this plan never reached them.
    EXPECT_FALSE(contains(lines(operation), "Version transition classified as upgrade."));
    const auto snapshot = ledger.snapshot(operation.id());
    EXPECT_EQ(snapshot->state, S::requiresUserAction);
    EXPECT_EQ(store->executions, 0);
    EXPECT_TRUE(acceptedUpdates.empty());
    EXPECT_EQ(started->entry->userActionRequirement(), operation.userActionRequirement());
}

TEST_F(UpdateOperationManagerTest, DisabledSourceRefusesBeforeAnyDownload) {
    // Pauses a single source; the global switch is left alone, so the refusal has to come from the
    // source's own key.
    ASSERT_TRUE(defaults.setBool(UpdateMutationPolicy::sourceDefaultsKey("appStore"), false));
    const auto update = storeUpdate();
    const auto started = start(update);
    const auto result = run(update, *started);

    ASSERT_FALSE(result);
    const auto* failure = std::get_if<UpdateFailure>(&result.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->category, UpdateErrorCategory::mutationDisabled);
    const auto& operation = *started->operation;
    EXPECT_EQ(operation.state(), S::failed);
    ASSERT_TRUE(operation.failurePresentation());
    EXPECT_EQ(operation.failurePresentation()->code, "update.mutationDisabled");
    // The caller's error and the text shown on the operation must be the same, so neither place
    // tells less than the other.
    EXPECT_EQ(operation.failurePresentation()->message, failure->message);
    EXPECT_EQ(failure->message,
              "Automatic installation for App Store is paused by Tandrel's source safety control. The update was not "
              "started; update checks and manual links remain available.");
    // The driver was never called: the pause is applied before the plan starts to run.
    EXPECT_EQ(store->executions, 0);
    const auto snapshot = ledger.snapshot(operation.id());
    EXPECT_EQ(snapshot->state, S::failed);
    // The ledger keeps the failure's code in its final result, not merely the failed state.
    EXPECT_EQ(snapshot->terminalResult->failurePresentation()->code, "update.mutationDisabled");
}

TEST_F(UpdateOperationManagerTest, CancellingBeforeTheRunStartsRecordsACleanCancellation) {
    const auto started = start(storeUpdate());
    std::jthread canceller([&] { manager->cancel(started->operation); });
    // Joined without pumping the main thread, so cancel must not wait for that thread when no run
    // is under way. What it queued there is run by the next line.
    canceller.join();
    main.runPending();

    EXPECT_EQ(started->operation->state(), S::cancelled);
    EXPECT_EQ(lines(*started->operation).back(), "Update cancelled by user");
    const auto snapshot = ledger.snapshot(started->operation->id());
    EXPECT_EQ(snapshot->state, S::cancelled);
    const auto* cancelled = snapshot->terminalResult->as<Result::Cancelled>();
    ASSERT_NE(cancelled, nullptr);
    // The report names the phase in which the cancellation struck. Nothing had started, so the
    // clean-up counts as complete, with no artifacts left and no possible change to the
    // application.
    EXPECT_EQ(cancelled->report.phase, S::queued);
    EXPECT_TRUE(cancelled->report.cleanupCompleted);
    EXPECT_EQ(cancelled->report.residualArtifactCount, 0);
    EXPECT_FALSE(cancelled->report.targetMayHaveMutated);

    // A run started afterwards finds the record ended: refused at planning, nothing recorded.
    const auto result = run(storeUpdate(), *started);
    ASSERT_FALSE(result);
    // The refusal comes from the ledger's side, because the record has already ended; the driver
    // is not called.
    EXPECT_NE(std::get<ClassifiedError>(result.error()).get<UpdateTransactionCoordinatorError>(), nullptr);
    EXPECT_EQ(store->executions, 0);
    // Cancelling a finished or an unknown operation changes nothing and logs nothing.
    const std::size_t before = started->operation->logMessages().size();
    manager->cancel(started->operation);
    // Never registered, so cancel finds nothing behind it and the operation stays queued.
    const auto stranger = manager->makeOperation(installation, info);
    manager->cancel(stranger);
    main.runPending();
    EXPECT_EQ(started->operation->logMessages().size(), before);
    EXPECT_EQ(stranger->state(), S::queued);
}

// Cancelling while the store driver runs: whether the driver reported a change of the application
// decides between a clean cancellation and a recovery-required ending; `cancel` returns only once
// the run has ended.
TEST_F(UpdateOperationManagerTest, CancellingWhileTheDriverRuns) {
    struct Row {
        const char* name;
        // What the driver says about having changed the application: nothing at all when empty, a
        // change when true. The ending depends on this alone, as the rest of the script is the
        // same.
        std::optional<bool> tracker;
        UpdateOperationState ending;
    };
    const std::vector<Row> rows = {
        {"the driver reported no change", std::nullopt, S::cancelled},
        {"the driver reported a change", true, S::recoveryRequired},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each case starts from a fresh script, so the first driver's state does not reach into
        // the second.
        resetStore();
        store->action = StoreAction::waitsForCancel;
        store->trackerValue = row.tracker;
        const auto update = storeUpdate();
        const auto started = start(update);
        std::atomic<bool> cancelReturned{false};
        std::optional<std::jthread> canceller;
        const auto result = run(update, *started, {}, [&] {
            // The cancellation must strike while the driver runs; earlier it would be the
            // cancellation of a queued operation, tested above.
            ASSERT_TRUE(store->waitUntilWaiting());
            // On its own thread because cancel returns only after the run has ended, and the run
            // cannot be waited for from within its own hook.
            canceller.emplace([&] {
                manager->cancel(started->operation);
                cancelReturned = true;
            });
        });
        // Destroying the jthread joins it, so cancelReturned has its final value when it is
        // checked.
        canceller.reset();
        main.runPending();
        EXPECT_TRUE(cancelReturned);
        ASSERT_FALSE(result);
        // The caller is told of a cancellation in both cases, even where the operation itself ends
        // as recoveryRequired.
        EXPECT_TRUE(isCancellation(result.error()));
        const auto& operation = *started->operation;
        EXPECT_EQ(operation.state(), row.ending);
        EXPECT_EQ(ledger.snapshot(operation.id())->state, row.ending);
        if (row.ending == S::recoveryRequired) {
            ASSERT_TRUE(operation.failurePresentation());
            EXPECT_EQ(operation.failurePresentation()->code, "update.recoveryRequired");
            EXPECT_EQ(operation.failurePresentation()->title, "Installed state needs verification");
            // The recovery message carries the cause along, so the reason for the stop is not lost
            // behind the request to verify the installed state.
            EXPECT_NE(operation.failurePresentation()->message.find(
                          "Original error: The update was cancelled after its update driver started."),
                      std::string::npos);
        } else {
            EXPECT_FALSE(operation.failurePresentation());
        }
        EXPECT_FALSE(manager->hasProviderTask(operation.id()));
    }
}

// The program asked to quit stops the runs under way: the log says so, not that the user cancelled.
TEST_F(UpdateOperationManagerTest, AnUpdateStoppedByTheProgramsEndIsNotTheUsersCancellation) {
    store->action = StoreAction::waitsForCancel;
    const auto update = storeUpdate();
    const auto started = start(update);
    const auto result = run(update, *started, {}, [&] {
        ASSERT_TRUE(store->waitUntilWaiting());
        // Called directly in the hook, unlike cancel above: it only asks the runs to stop and must
        // not wait for them to end.
        manager->stopAllRuns();
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(isCancellation(result.error()));
    EXPECT_EQ(started->operation->state(), S::cancelled);
    // The state is the same as for a cancellation by the user; only this line of the log tells the
    // two apart.
    EXPECT_EQ(lines(*started->operation).back(), "Update stopped: Tandrel was asked to quit");
}

// A failure after the store driver started: the application may have been changed once the
// driver reported a change; a recovery-required ending leaves the install journal's record for
// start-up recovery.
TEST_F(UpdateOperationManagerTest, FailuresAfterTheDriverStarted) {
    DurableUpdateTransactionJournal journal(fs::weakly_canonical(dir.path()) / "Journal");
    struct Row {
        const char* name;
        std::optional<bool> tracker;
        UpdateOperationState ending;
    };
    const std::vector<Row> rows = {
        {"no change reported", std::nullopt, S::failed},
        {"a change reported", true, S::recoveryRequired},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetStore();
        store->action = StoreAction::fails;
        store->trackerValue = row.tracker;
        // The driver leaves what an interrupted replacement leaves: a journal record.
        const UpdateTransactionRecord record = test::makeTransactionRecord(fs::weakly_canonical(dir.path()));
        // Saved from inside the driver, so the record appears after the run has begun, as it would
        // when a replacement breaks off half-way. The record and journal are captured by reference
        // and outlive the run.
        store->whileRunning = [&] { ASSERT_TRUE(journal.save(record)); };
        const auto update = storeUpdate();
        const auto started = start(update);
        const auto result = run(update, *started);

        ASSERT_FALSE(result);
        const auto* failure = std::get_if<UpdateFailure>(&result.error());
        ASSERT_NE(failure, nullptr);
        // The result keeps the driver's own failure in both cases; only the operation and the
        // ledger turn it into a need for recovery.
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
            // The record has to outlast the run, as start-up recovery works from it; the check
            // looks for this record's identifier among whatever the journal lists.
            const auto kept = journal.listRecords();
            ASSERT_TRUE(kept);
            EXPECT_TRUE(std::ranges::any_of(*kept, [&](const auto& r) { return r.operationID == record.operationID; }));
        } else {
            EXPECT_EQ(operation.failurePresentation()->code, "update.installationFailed");
        }
        // Removed by the test itself, so the next case does not find a record from this one.
        ASSERT_TRUE(journal.deleteRecord(record.operationID));
    }
}

// Sound behaviour where a cancellation leaves artifacts behind: the ledger refuses the cancelled
// outcome, so the run ends as a failure naming the unfinished clean-up instead of never ending.
TEST_F(UpdateOperationManagerTest, CancellationWithLeftoversStillEnds) {
    store->action = StoreAction::waitsForCancel;
    // The application was reported unchanged, so the leftovers alone decide the ending and not the
    // rule about recovery.
    store->trackerValue = false;
    // Makes the clean-up incomplete, which is what a cancelled outcome in the ledger does not
    // allow.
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
    // A failure and not a cancellation reaches the caller here, although the user did cancel.
    EXPECT_NE(std::get_if<UpdateFailure>(&result.error()), nullptr);
    EXPECT_EQ(started->operation->state(), S::failed);
    EXPECT_EQ(ledger.snapshot(started->operation->id())->state, S::failed);
    // A new update of the application is no longer held up by it.
    EXPECT_FALSE(UpdateOperationManager::hasUnfinishedOperation(row(), {started->operation}));
}

// ---- the state handler ----

TEST_F(UpdateOperationManagerTest, CompletionRelaunchesARunningApplicationDetached) {
    // The relaunch is checked against a real process: Editor's executable is an actual program and
    // the open request is really carried out.
    executableIsProgram = true;
    realOpen = true;
    writeEditor("1.0", "100");
    // Taken again because Editor has just been rewritten with that program, and the earlier
    // fingerprint described the previous files.
    before = *InstalledAppFingerprint::capture(bundle);
    for (const bool wasRunning : {false, true}) {
        SCOPED_TRACE(wasRunning ? "was running" : "was not running");
        // The pass before has installed the update, so the old version is put back for this one.
        writeEditor("1.0", "100");
        const auto update = storeUpdate();
        const auto started = start(update, wasRunning);
        ASSERT_TRUE(run(update, *started));
        // Already there when run returns and before the clock has moved: the completion is
        // reported without waiting for the relaunch or the dismissal.
        EXPECT_EQ(started->completions, std::vector<bool>{false});
        // The dismissal wait, and for a running application the relaunch's first wait.
        ASSERT_TRUE(clock.waitForSleepers(wasRunning ? 2 : 1));
        // Ends the wait before the relaunch. The dismissal wait is longer and goes on, which is
        // why the application that was running shows two sleepers again further down.
        clock.advance(UpdateRelauncher::kSettleSeconds);
        if (wasRunning) {
            // The second wait begins once the open has answered.
            ASSERT_TRUE(test::eventually([&] { return signalling.answers > 0 && clock.sleeperCount() == 2; }));
            // By now the two sleepers are the dismissal and the confirmation wait; this advance
            // ends the latter, after which the relaunch can be verified.
            clock.advance(UpdateRelauncher::kConfirmSeconds);
            ASSERT_TRUE(test::eventually([&] {
                // The log is written through the main thread, so each try has to pump it before
                // looking.
                main.runPending();
                return contains(lines(*started->operation),
                                "Verified relaunch of Editor; the last-known-good backup remains protected for at least "
                                "seven days.");
            }));
            std::optional<RunningApplication> app;
            for (const RunningApplication& candidate : running.runningApplications())
                if (fs::weakly_canonical(candidate.bundleURL) == bundle) app = candidate;
            ASSERT_TRUE(app);
            std::ifstream stat("/proc/" + std::to_string(app->processIdentifier) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The second field of this Linux record is the program name in parentheses, which may
            // itself contain spaces or parentheses, so reading starts after the last closing one.
            // In "4242 (Editor) S 1 4242 4242" that is index 12, and adding 2 lands on the S,
            // followed by parent, group and session.
            std::istringstream fields(text.substr(text.rfind(')') + 2));
            char state;
            pid_t parent = 0, group = 0, session = 0;
            fields >> state >> parent >> group >> session;
            // Neither a child of this process nor a member of its session, so the relaunched
            // application does not depend on the program that opened it.
            EXPECT_NE(parent, getpid());
            EXPECT_NE(session, getsid(0));
            EXPECT_EQ(acknowledged, std::vector<Uuid>{started->operation->id()});
            // A real process was started, and it would otherwise outlive the test.
            running.forceTerminate(*app);
        } else {
            main.runPending();
            // Not relaunched; the accepted installation itself was acknowledged.
            EXPECT_EQ(acknowledged, std::vector<Uuid>{started->operation->id()});
            // Emptied so that the second pass can compare against its own operation alone.
            acknowledged.clear();
            EXPECT_TRUE(std::ranges::none_of(running.runningApplications(), [&](const RunningApplication& a) {
                return fs::weakly_canonical(a.bundleURL) == bundle;
            }));
        }
        clock.advance(UpdateOperationManager::kAutoDismissSeconds);
        ASSERT_TRUE(test::eventually([&] {
            main.runPending();
            return !started->dismissals.empty();
        }));
        EXPECT_EQ(started->dismissals, std::vector<Uuid>{started->operation->id()});
        // Dismissal ends the observation but not the registration: the manager can still find the
        // operation until it is cleared.
        EXPECT_FALSE(manager->isObserved(started->operation->id()));
        EXPECT_TRUE(manager->isRegistered(started->operation->id()));
    }
}

TEST_F(UpdateOperationManagerTest, EndingsThatWaitForTheUserAndFailuresAreNeverDismissed) {
    const auto update = userAction();
    const auto started = start(update, true);
    ASSERT_TRUE(run(update, *started));
    main.runPending();
    // Without a sleeper neither a dismissal nor a relaunch has been scheduled, although the
    // application was marked as running.
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_TRUE(started->completions.empty());
    EXPECT_EQ(countingOpener.opens, 0);
    // An ending that waits for the user stays observed, in contrast to the failed one below.
    EXPECT_TRUE(manager->isObserved(started->operation->id()));
    // A failed ending stays too, until the next start clears it; it neither refreshes the row nor
    // relaunches, and its observation ends.
    ASSERT_TRUE(defaults.setBool(UpdateMutationPolicy::kGlobalDefaultsKey, false));
    const auto failing = start(storeUpdate(), true);
    ASSERT_FALSE(run(storeUpdate(), *failing));
    // The observation of a failed operation ends through the main thread some time after run has
    // returned, so the check pumps until it has happened.
    ASSERT_TRUE(main.runUntil([&] { return !manager->isObserved(failing->operation->id()); }));
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_TRUE(failing->dismissals.empty());
    EXPECT_TRUE(failing->completions.empty());
    EXPECT_EQ(countingOpener.opens, 0);
}

// ---- the engine's list ----

TEST_F(UpdateOperationManagerTest, ClearingFinishedOperationsForgetsThem) {
    makeManager();
    const auto finished = start(userAction());
    ASSERT_TRUE(run(userAction(), *finished));
    const auto waiting = start(storeUpdate());  // registered, never run
    AppInstallation other = installation;
    other.id = Uuid::random();
    const auto stranger = std::make_shared<ActiveUpdateOperation>(Uuid::random(), other);
    stranger->setState(S::failed);
    std::vector<std::shared_ptr<ActiveUpdateOperation>> list = {finished->entry, stranger, waiting->entry};

    // Removes by two conditions together: the entry belongs to this installation and it has ended.
    // The stranger has ended but is another application's, and the waiting one is Editor's but
    // unfinished, so both stay in their order. An ending that requires the user's action counts as
    // finished here.
    manager->removeFinishedOperations(installation.id, list);
    EXPECT_EQ(list, (std::vector<std::shared_ptr<ActiveUpdateOperation>>{stranger, waiting->entry}));
    EXPECT_FALSE(manager->isRegistered(finished->operation->id()));
    EXPECT_FALSE(manager->isObserved(finished->operation->id()));
    EXPECT_EQ(manager->operation(finished->operation->id()), nullptr);
    // Forgetting an operation also drops the report the executor kept for it.
    EXPECT_EQ(executor->removedReports, 1);
    EXPECT_TRUE(manager->isRegistered(waiting->operation->id()));

    // Looks at all applications, and the stranger's failed state is enough to be removed despite
    // the method's name. The second call finds nothing more to remove and leaves the list as it
    // is.
    manager->clearCompleted(list);
    EXPECT_EQ(list, std::vector<std::shared_ptr<ActiveUpdateOperation>>{waiting->entry});
    manager->clearCompleted(list);
    EXPECT_EQ(list, std::vector<std::shared_ptr<ActiveUpdateOperation>>{waiting->entry});

    // The engine cancels its entry: the manager finds the operation behind it.
    std::jthread canceller([&] { manager->cancel(waiting->entry, {}); });
    // As before, the join works without pumping because no run is under way; the entry changes
    // once the pending work has run.
    canceller.join();
    main.runPending();
    EXPECT_EQ(waiting->entry->state(), S::cancelled);
}

// ---- small rules ----

TEST_F(UpdateOperationManagerTest, UserActionRequirementsAndUnfinishedOperations) {
    UserActionPlan plan = std::get<UserActionPlan>(userAction(UserActionPlanKind::sourceVerification).plan);
    // Instructions without an address: there is nothing to open, so the requirement becomes a
    // manual installation with no action URL, while the plan's code is passed on unchanged.
    plan.destination = UserActionDestination{UserActionDestination::Kind::instructions, std::nullopt};
    const auto requirement = UpdateOperationManager::userActionRequirement(plan);
    EXPECT_EQ(requirement.kind, UpdateUserActionKind::manualInstallation);
    EXPECT_FALSE(requirement.actionURL);
    EXPECT_EQ(requirement.code, plan.code);

    makeManager();
    const AppWithUpdate app = row();
    AppWithUpdate otherApp = app;
    otherApp.installation.id = Uuid::random();
    const auto queued = manager->makeOperation(installation, info);
    // Made without the manager and thus never queued; an idle operation still counts as
    // unfinished.
    const auto idle = AppUpdateOperation::make({main, {}}, installation, info, ArchitectureContext{});
    const auto ended = start(userAction());
    ASSERT_TRUE(run(userAction(), *ended));
    struct Row {
        const char* name;
        // A reference, so the rows must not outlive app and otherApp, which are declared before
        // the table.
        const AppWithUpdate& app;
        std::vector<std::shared_ptr<AppUpdateOperation>> operations;
        bool unfinished;
    };
    // An operation holds up an application when it has the same installation and has not ended.
    // One such entry is enough, even after an ended one, as in the second case; operations of
    // another application do not count.
    const std::vector<Row> rows = {
        {"empty list", app, {}, false},
        {"queued", app, {ended->operation, queued}, true},
        {"idle", app, {idle}, true},
        {"only ended", app, {ended->operation}, false},
        {"another application's", otherApp, {queued, idle}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(UpdateOperationManager::hasUnfinishedOperation(row.app, row.operations), row.unfinished);
    }
}

}  // namespace
}  // namespace tandrel
