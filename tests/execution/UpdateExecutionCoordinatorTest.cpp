// The execution coordinator's start path over the real operation manager, ledger, plan execution
// service (an App Store plan with a scripted store driver) and verification over the settings;
// the engine is a recording observer over an operation list and an error line.
#include "execution/UpdateExecutionCoordinator.h"

#include <gtest/gtest.h>

#include "execution/OperationManagerFixture.h"
#include "operations/UpdateVerificationService.h"
#include "settings/PreferencesStore.h"

namespace tandrel {
namespace {

using S = UpdateOperationState;
using test::StoreAction;
using Outcome = CachedCandidateRefreshOutcome;
using Decision = CachedCandidateValidationDecision;

// The fixture is itself the engine's side: a test sets the plain fields below before a start, the
// overrides answer from them, and the counters and lists filled by the callbacks are read once the
// start has ended. The manager, ledger, store driver and the row under test come from the
// inherited fixture.
struct UpdateExecutionCoordinatorTest : test::OperationManagerFixture, UpdateExecutionObserving {
    // The engine's side.
    std::vector<std::shared_ptr<ActiveUpdateOperation>> list;
    // Holds the last sentence the coordinator reported. An empty optional means that nothing was
    // reported, which some endings require, so the looping tests reset it before each case.
    std::optional<std::string> errorMessage;
    bool recoveryFinished = true;
    bool onBranch = true;
    bool licenseAnswer = true;
    bool interactive = true;
    int licenseReviews = 0;
    std::vector<std::string> runningIdentifiers;
    // Atomic because the worker counts here while the test's own thread may read it, as the
    // duplicates test does with the first start still held in preparation.
    std::atomic<int> prepares{0};
    // Called on the preparing thread after the count has gone up, so a test can hold a start
    // inside its preparation.
    std::function<void()> whilePreparing;
    // Used up by the first preparation that finds it, so the attempt after that succeeds;
    // failEveryPreparation stays in force until a test changes it.
    std::optional<UpdateErrorValue> firstPreparationError;
    bool failEveryPreparation = false;
    Decision decision = Decision::locallyValid({});
    Outcome refreshOutcome = Outcome::noLongerAvailable();
    // Both refresh callbacks raise refreshes, so a check on it does not tell a cached candidate's
    // refresh from one after a changed installation.
    int refreshes = 0, invalidations = 0;
    std::vector<CandidateRefreshFailure> staleMarks;
    std::vector<std::pair<AppWithUpdate, bool>> refreshesAfterUpdate;
    std::unique_ptr<PreferencesStore> preferences;
    // Declared after preferences and so destroyed before it, since the verification service given
    // to the coordinator is built from *preferences.
    std::shared_ptr<UpdateExecutionCoordinator> coordinator;

    // Runs the work on the main thread and hands back its result. Already being there, it calls
    // the work directly; from a worker it goes through main.invoke, which needs the main thread to
    // be pumped meanwhile. This keeps list and errorMessage on one thread during a run, so they
    // have no lock.
    template <class F>
    auto onMainThread(F work) {
        if (main.isMainThread()) return work();
        return main.invoke(std::move(work));
    }

    // ---- the engine as the coordinator's observer ----
    bool permitsNewUpdateWork() override { return recoveryFinished; }
    bool permitsUpdateCandidate(const AppWithUpdate&) override { return onBranch; }
    std::optional<std::string> recoveryHold(const AppInstallation&) override { return std::nullopt; }
    Outcome refreshCachedCandidate(const AppWithUpdate&, const std::optional<ConditionalRequestEvidence>&,
                                   std::stop_token) override {
        ++refreshes;
        return refreshOutcome;
    }
    Outcome refreshChangedInstalledState(const AppWithUpdate&, std::stop_token) override {
        ++refreshes;
        return refreshOutcome;
    }
    void invalidateCachedCandidate(const AppWithUpdate&, CandidateInvalidationReason, std::stop_token) override {
        ++invalidations;
    }
    std::optional<DowngradeRecoveryAuthorization> requestDowngradeAuthorization(const DowngradeRecoveryRequest&,
                                                                                std::stop_token) override {
        return std::nullopt;
    }
    std::optional<PublisherMigrationAuthorization> requestPublisherMigrationAuthorization(
        const PublisherMigrationConfirmationRequest&, std::stop_token) override {
        return std::nullopt;
    }
    Operations activeOperations() override {
        // Hands out a copy of the list, so the caller works on a snapshot and puts a changed list
        // back whole through setActiveOperations.
        return onMainThread([this] { return list; });
    }
    void setActiveOperations(Operations operations) override {
        onMainThread([&] { list = std::move(operations); });
    }
    void setErrorMessage(std::optional<std::string> message) override {
        // The message is captured by reference, which relies on onMainThread having finished the
        // work before it returns.
        onMainThread([&] { errorMessage = std::move(message); });
    }
    void candidateRefreshFailed(const AppWithUpdate&, const CandidateRefreshFailure& failure) override {
        staleMarks.push_back(failure);
    }
    void holdForRecovery(const std::string&, std::string) override {}
    void updateDidFinish(const AppWithUpdate& r, bool succeeded) override { refreshesAfterUpdate.emplace_back(r, succeeded); }

    std::shared_ptr<UpdateExecutionObserving> observer() {
        // Shares ownership with an empty pointer, so the result points at the fixture but has no
        // control block: it never deletes the fixture and does not keep it alive. A weak_ptr taken
        // from it would count as expired at once, and the fixture must outlive each run that was
        // given it.
        return std::shared_ptr<UpdateExecutionObserving>(std::shared_ptr<void>(), this);
    }

    // Builds the coordinator over the fixture's manager, making that first if the test has not.
    // The lambdas capture this and read the fields when they are called, so a test may change
    // decision, licenseAnswer or the preparation errors after the coordinator exists.
    void makeCoordinator() {
        if (!manager) makeManager();
        PreferencesStore::Options options;
        // Keeps the preference store's home folder inside the test's own directory.
        options.homeFolder = dir / "home";
        options.wallClock = [] { return 1'700'000'000.0; };  // the manager's time
        preferences = std::make_unique<PreferencesStore>(defaults, main, clock, std::move(options));
        UpdateExecutionCoordinator::Dependencies d;
        d.main = &main;
        d.operationManager = manager;
        // The order matters: the attempt is counted first, so a failing preparation counts too;
        // then the hook runs, then the one-time error, then the lasting one, and only when neither
        // is set is a store plan returned.
        d.prepareExecution = [this](const std::string&, const AppInstallation&, const AppUpdateInfo&,
                                    std::stop_token) -> std::expected<PreparedUpdateExecution, UpdateErrorValue> {
            ++prepares;
            if (whilePreparing) whilePreparing();
            // Takes the error out and leaves the field empty in one step, so the same start-up
            // fields let the next attempt through.
            if (firstPreparationError) return std::unexpected(*std::exchange(firstPreparationError, std::nullopt));
            if (failEveryPreparation) return std::unexpected(UpdateErrorValue(ForeignError{"The feed is gone."}));
            return storeUpdate();
        };
        // Answers with the scripted decision whatever the provenance says, which is why cachedRow
        // can carry an empty one.
        d.validateCachedCandidate = [this](const CachedUpdateInfoProvenance&, const AppInstallation&) { return decision; };
        d.runningBundleIdentifiers = [this] { return runningIdentifiers; };
        // One store fills both preference parameters, so the verification service and the history
        // check in the tests look at the same data.
        d.verification = std::make_shared<UpdateVerificationService>(ArchitectureContext::current(), *preferences, *preferences);
        d.requestLicenseReview = [this](const UpdateLicenseReview&, std::stop_token) {
            ++licenseReviews;
            return licenseAnswer;
        };
        coordinator = UpdateExecutionCoordinator::make(std::move(d));
    }

    // Runs one start on a worker while the main thread is pumped.
    void startUpdate(const AppWithUpdate& r, bool interactive = true) {
        // Made on the first start and then kept, so a test can set up the store and fields
        // beforehand, and what the coordinator remembers carries over from one start to the next.
        if (!coordinator) makeCoordinator();
        std::atomic<bool> done{false};
        std::jthread worker([&] {
            // One flag fills both interactive arguments. The parameter hides the fixture's field
            // of the same name; the refusal table passes that field in explicitly.
            coordinator->startUpdate(r, interactive, interactive, observer(), {});
            done = true;
        });
        // The wait has to pump: the observer's setters on the worker hand their work to the main
        // thread, and joining straight away would leave both threads waiting for each other.
        ASSERT_TRUE(main.runUntil([&] { return done.load(); }, std::chrono::seconds(60)));
        worker.join();
        // Runs what is still queued for the main thread, so the checks that follow see the final
        // list and message.
        main.runPending();
    }

    AppWithUpdate cachedRow() {
        // Differs from the live row only in its origin, which is what sends the start through the
        // validation of cached candidates.
        AppWithUpdate r = row();
        r.updateInfoOrigin = UpdateInfoOrigin::cached(CachedUpdateInfoProvenance{});
        return r;
    }
};

// Every refusal of the start path is one sentence that begins with what it is about, and no
// operation is created, nothing prepared and nothing downloaded.
// A refusal runs nothing; the row keeps it as a failed update with its reason until the next attempt.
TEST_F(UpdateExecutionCoordinatorTest, RefusalsOfTheStartPathRunNothingAndStayOnTheRow) {
    struct Row {
        const char* name;
        // Receives the fixture and a fresh row, so a case can change the engine's answers, the
        // candidate, or both.
        std::function<void(UpdateExecutionCoordinatorTest&, AppWithUpdate&)> arrange;
        std::string message;
    };
    // The cases share one coordinator, and the list is not emptied between them. The recovery case
    // therefore has to stay first, as it expects an empty list, and each later refusal has to
    // replace the entry of the one before it for the count to stay at one.
    const std::vector<Row> rows = {
        {"start-up recovery still running", [](auto& t, auto&) { t.recoveryFinished = false; },
         "Tandrel is checking for unfinished updates. New installations can start once these safety checks finish."},
        {"outside the pinned branch", [](auto& t, auto&) { t.onBranch = false; },
         "The update no longer matches the selected version branch. Scan again before updating."},
        {"architecture migration not confirmed",
         [](auto&, AppWithUpdate& r) { r.updateInfo->actionPayload["archMigrationRequiresConfirmation"] = "true"; },
         "Architecture migration requires confirmation for Editor: Native arm64 build available; confirm before "
         "downloading."},
        {"no provider", [](auto&, AppWithUpdate& r) { r.updateInfo->providerIdentifier.reset(); },
         "Missing update provider for Other"},
        {"no update information", [](auto&, AppWithUpdate& r) { r.updateInfo.reset(); },
         "No update information available for Editor"},
        {"preparation failed",
         [](auto& t, auto&) { t.firstPreparationError = UpdateErrorValue(ForeignError{"The feed is gone."}); },
         "Editor: Update failed. The feed is gone."},
        {"licence review in a batch",
         [](auto& t, AppWithUpdate& r) {
             // A start that is not interactive cannot put the licence question to the user, so it
             // is refused with a sentence instead; the count of reviews after the loop confirms
             // that nobody was asked.
             t.interactive = false;
             r.updateInfo->providerIdentifier = "sparkle";
         },
         "Check license before updating. Open Editor individually to review this version. Nothing was installed."},
    };
    for (const Row& row_ : rows) {
        SCOPED_TRACE(row_.name);
        // Only the answers a case can leave changed are put back. The preparation error needs no
        // reset because the preparation that reports it also clears it.
        recoveryFinished = true;
        onBranch = true;
        interactive = true;
        errorMessage.reset();
        prepares = 0;
        AppWithUpdate r = row();
        row_.arrange(*this, r);
        // Reads the field after arrange has run, so the batch case gets false here.
        startUpdate(r, interactive);
        EXPECT_EQ(errorMessage, row_.message);
        // Start-up recovery holds every update for a moment; the row keeps nothing of it.
        if (row_.message.starts_with("Tandrel is checking")) {
            EXPECT_TRUE(list.empty());
            continue;
        }
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->state(), S::failed);
        EXPECT_EQ(list[0]->installation().id, r.installation.id);
        ASSERT_TRUE(list[0]->failurePresentation());
        // The row already shows the application's name, so its reason goes without the "Editor: "
        // in front but must still be a piece of the reported sentence. For "Editor: Update failed.
        // The feed is gone." the text "Update failed. The feed is gone." would pass and the whole
        // sentence would not.
        const std::string& reason = list[0]->failurePresentation()->message;
        EXPECT_FALSE(reason.starts_with("Editor: ")) << reason;
        EXPECT_NE(row_.message.find(reason), std::string::npos) << reason;
        EXPECT_EQ(store->executions, 0);
    }
    EXPECT_EQ(licenseReviews, 0);
    // The next attempt takes the refusal away.
    startUpdate(row());
    // The completed operation has taken the place of the last refusal for the same installation,
    // hence still one entry.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->state(), S::completed);
}

// Holds the first start inside its preparation, when no operation is registered yet, and issues a
// second one for the same application. The coordinator must know of the first by its own means, as
// neither the list nor the manager can show it.
TEST_F(UpdateExecutionCoordinatorTest, DuplicatesAreDroppedEvenBeforeTheFirstIsRegistered) {
    makeCoordinator();
    std::atomic<bool> entered{false};
    std::promise<void> proceed;
    std::shared_future<void> released = proceed.get_future().share();
    whilePreparing = [&] {
        // Tells the main thread that the first start has reached its preparation; it then waits
        // for the promise, so the second start is certain to overlap with it.
        entered = true;
        released.wait();
    };
    std::atomic<bool> firstDone{false};
    std::jthread first([&] {
        coordinator->startUpdate(row(), true, true, observer(), {});
        firstDone = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return entered.load(); }));
    whilePreparing = {};
    // The second start finds the first one still preparing: dropped, nothing written.
    coordinator->startUpdate(row(), true, true, observer(), {});
    // The second start ran on this very thread while the first was held, so it had to return
    // without waiting for the first. The count of one shows that it was dropped before preparing.
    EXPECT_EQ(prepares, 1);
    // A dropped duplicate is no refusal: unlike the cases in the table above, it leaves no
    // sentence.
    EXPECT_FALSE(errorMessage);
    proceed.set_value();
    ASSERT_TRUE(main.runUntil([&] { return firstDone.load(); }, std::chrono::seconds(60)));
    first.join();
    main.runPending();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->state(), S::completed);

    // Once the first has ended, a new start clears its finished operation and runs again.
    writeEditor("1.0", "100");
    // The first run installed the newer version, so Editor was written back to 1.0 to give this
    // run something to update.
    startUpdate(row());
    EXPECT_EQ(prepares, 2);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->state(), S::completed);
}

TEST_F(UpdateExecutionCoordinatorTest, AnUpdateRunsToItsEndingAndRecordsIt) {
    // The editor's identifier comes second, so the match has to look past the first running
    // application.
    runningIdentifiers = {"com.example.other", "com.example.editor"};
    startUpdate(row());
    EXPECT_FALSE(errorMessage);
    ASSERT_EQ(list.size(), 1u);
    // The list holds the engine's entry; the manager's operation behind it has the same identifier
    // and carries the fields checked next.
    const auto operation = manager->operation(list[0]->id());
    ASSERT_TRUE(operation);
    EXPECT_EQ(operation->state(), S::completed);
    EXPECT_TRUE(operation->wasRunningBeforeUpdate);
    // Follows from the interactive start, as startUpdate passes true for both flags by default.
    EXPECT_TRUE(operation->permitsUserSourceTrustPrompt);
    const auto log = lines(*operation);
    EXPECT_TRUE(contains(log, "Editor is running — will relaunch after update"));
    EXPECT_EQ(preferences->allUpdateHistory().size(), 1u);
    ASSERT_EQ(refreshesAfterUpdate.size(), 1u);
    EXPECT_EQ(refreshesAfterUpdate[0].first.installation.id, installation.id);
    // The ledger's record must end in the same state as the operation shown to the user.
    EXPECT_EQ(ledger.snapshot(operation->id())->state, S::completed);
}

TEST_F(UpdateExecutionCoordinatorTest, AFailedRunLeavesOneSentenceWithItsCode) {
    store->action = StoreAction::fails;
    // The driver reports that it left the application unchanged. Had it reported a change, the
    // same failure would end as recoveryRequired, as the operation manager's tests show.
    store->trackerValue = false;
    startUpdate(row());
    // The sentence is put together from the application's name, what failed, the driver's own
    // message "The store refused the update.", the advice and the error code, in that order.
    EXPECT_EQ(errorMessage, "Editor: Installation failed. The store refused the update. Review the details before "
                            "trying again. Error code: update.installationFailed.");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->state(), S::failed);
}

// A cached candidate is asked about before anything is prepared; every answer but a locally valid
// one or a confirmed candidate ends without a download.
TEST_F(UpdateExecutionCoordinatorTest, CachedCandidateRevalidation) {
    // The same application and update with another provider: an answer of available is not enough
    // when the source is no longer the one that the cached row names.
    AppWithUpdate fromOtherSource = row();
    fromOtherSource.updateInfo->providerIdentifier = "homebrew";
    // The detail contains an address on purpose, so the check after the loop can see it replaced.
    const CandidateRefreshFailure timedOut{CandidateRefreshFailureKind::timedOut,
                                           "see https://h.example/p?token=abc", std::nullopt};
    struct Row {
        const char* name;
        Decision decision;
        Outcome outcome;
        std::optional<std::string> message;  // none: the failure is the engine's to show
        std::size_t staleMarks;
        int invalidations;
    };
    const std::vector<Row> rows = {
        {"invalidated", Decision::invalidated(CandidateInvalidationReason::architectureMismatch), Outcome::noLongerAvailable(),
         "Editor: The previous update information no longer applies. The cached artifact is incompatible with this computer. "
         "Tandrel did not download or install anything.",
         0, 1},
        {"source unreachable", Decision::requiresConditionalRefresh(std::nullopt, CandidateRefreshRequirement::metadataExpired),
         Outcome::unavailable(timedOut), std::nullopt, 1, 0},
        {"offered by another source now",
         Decision::requiresConditionalRefresh(std::nullopt, CandidateRefreshRequirement::metadataExpired),
         Outcome::available(fromOtherSource),
         "Editor: Update information needs to be refreshed. Tandrel couldn't confirm that this update for Editor is "
         "still current. Nothing was installed. Source unavailable: The source returned incomplete update information.",
         0, 0},
        {"no longer offered", Decision::requiresConditionalRefresh(std::nullopt, CandidateRefreshRequirement::metadataExpired),
         Outcome::noLongerAvailable(),
         "Editor: This update is no longer available. Tandrel refreshed the source and removed the old candidate. "
         "Nothing was installed.",
         0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The existing coordinator picks these up, because its validation lambda and the observer
        // read the fields at the time of the call.
        decision = r.decision;
        refreshOutcome = r.outcome;
        staleMarks.clear();
        invalidations = 0;
        errorMessage.reset();
        // Emptied here, unlike in the refusal test, because the unreachable source expects no
        // entry at all and would otherwise find the failed one left by the case before.
        onMainThread([&] { list.clear(); });
        startUpdate(cachedRow());
        EXPECT_EQ(errorMessage, r.message);
        ASSERT_EQ(staleMarks.size(), r.staleMarks);
        if (!staleMarks.empty()) {
            // The scripted failure names no requirement; the one found here was added on the way
            // from the decision that asked for the refresh.
            EXPECT_EQ(staleMarks[0].requirement, CandidateRefreshRequirement::metadataExpired);
        }
        EXPECT_EQ(invalidations, r.invalidations);
        // Not reset inside the loop, so zero holds for all cases up to this one together.
        EXPECT_EQ(prepares, 0);
        // A refusal the coordinator reports stays on the row; the engine marks a stale candidate itself.
        ASSERT_EQ(list.size(), r.message ? 1u : 0u);
        if (r.message) {
            EXPECT_EQ(list[0]->state(), S::failed);
        }
        EXPECT_EQ(store->executions, 0);
    }
    // The sentence of a refresh failure the coordinator reports itself keeps no address.
    EXPECT_EQ(UpdateExecutionCoordinator::candidateRefreshFailureMessage("Editor", timedOut.kind, timedOut.detail),
              "Editor: Update information needs to be refreshed. Tandrel couldn't confirm that this update for Editor "
              "is still current. Nothing was installed. Source timed out: see [redacted URL]");
    // A live row is never asked about; a confirmed cached candidate goes on.
    decision = Decision::requiresConditionalRefresh(std::nullopt, CandidateRefreshRequirement::metadataExpired);
    // The cases above have already raised this count, so it starts again for the exact check
    // below.
    refreshes = 0;
    // This row keeps the provider of the cached one, which is the difference from fromOtherSource
    // and lets the start go on.
    refreshOutcome = Outcome::available(row());
    startUpdate(cachedRow());
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(prepares, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->state(), S::completed);
}

TEST_F(UpdateExecutionCoordinatorTest, LicenceReviewIsAskedAloneAndADeclineCreatesNothing) {
    // Changed before row() is called, so that the row is built with this provider.
    info.providerIdentifier = "sparkle";
    licenseAnswer = false;
    startUpdate(row());
    EXPECT_EQ(licenseReviews, 1);
    // Declining is the user's own answer, not a failure: no sentence and no failed entry remain,
    // whereas the batch refusal leaves both.
    EXPECT_FALSE(errorMessage);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(store->executions, 0);
}

TEST_F(UpdateExecutionCoordinatorTest, UpdateAllWithNothingEligibleSaysSo) {
    makeCoordinator();
    // The only row of the batch is also the ignored installation, which leaves nothing to update.
    std::set<Uuid> ignored = {installation.id};
    std::atomic<bool> done{false};
    std::jthread worker([&] {
        coordinator->updateAll({row()}, ignored, observer(), {});
        done = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return done.load(); }));
    EXPECT_EQ(errorMessage, "No apps available for automated update");
    EXPECT_TRUE(list.empty());
}

// Update All ends with one message that names every application that did not finish, so a later
// failure never hides an earlier one; the same reason is told once with the applications it
// concerns; a single failure keeps its own sentence.
TEST_F(UpdateExecutionCoordinatorTest, UpdateAllNamesEveryFailure) {
    makeCoordinator();
    // The lasting error is needed here: the one-time error would be used up by one of the three
    // rows and the others would succeed.
    failEveryPreparation = true;
    std::vector<AppWithUpdate> rows;
    for (const char* name : {"Quill", "Beacon", "Tessellate"}) {
        AppWithUpdate r = row();
        // Turns copies of one row into three applications; with a shared identifier they would be
        // starts of the same one and could be dropped as duplicates.
        r.installation.id = Uuid::random();
        r.installation.name = name;
        r.baseIsUpdateAvailable = true;
        rows.push_back(r);
    }
    const auto updateAll = [&](std::vector<AppWithUpdate> batch) {
        errorMessage.reset();
        std::atomic<bool> done{false};
        std::jthread worker([&] {
            coordinator->updateAll(batch, {}, observer(), {});
            done = true;
        });
        ASSERT_TRUE(main.runUntil([&] { return done.load(); }));
        worker.join();
        main.runPending();
    };
    updateAll(rows);
    ASSERT_TRUE(errorMessage);
    EXPECT_TRUE(errorMessage->starts_with("3 updates didn\u2019t finish:\n\n")) << *errorMessage;
    // The three end in any order; their one reason is told once, after all three names, which come
    // in name order.
    EXPECT_NE(errorMessage->find("Beacon, Quill and Tessellate: "), std::string::npos) << *errorMessage;
    // Finds the end of the list of names: the colon and the reason that the three share.
    const auto reason = errorMessage->find(": Update failed. The feed is gone.");
    ASSERT_NE(reason, std::string::npos) << *errorMessage;
    // The reason's "The feed is gone." begins 17 characters after the colon, so a search from 20
    // starts past its beginning and can find only a second telling.
    EXPECT_EQ(errorMessage->find("The feed is gone.", reason + 20), std::string::npos) << *errorMessage;
    // The heading takes 26 bytes, the curly apostrophe counting three, and its blank line fills
    // bytes 26 and 27. Searching from 30 skips that one, so a hit would mean a second paragraph.
    EXPECT_EQ(errorMessage->find("\n\n", 30), std::string::npos) << *errorMessage;

    // With one failure there is neither heading nor count; the sentence starts with the name as it
    // does for a single start.
    updateAll({rows.back()});
    ASSERT_TRUE(errorMessage);
    EXPECT_TRUE(errorMessage->starts_with("Tessellate: ")) << *errorMessage;
}

// The batch's message groups equal reasons, applications in name order (digits by value) whatever
// order they finished in; a message that does not begin with its application's name stands whole.
TEST(UpdateExecutionCoordinatorBatchSummary, SameReasonsAreToldOnceWithTheirApplications) {
    using M = UpdateExecutionCoordinator::BatchMessage;
    const std::string helper = "Tandrel's privileged helper is not running. An administrator starts it.";
    struct Case {
        std::vector<M> messages;
        std::optional<std::string> summary;
    };
    // The name and colon are cut off and equal remainders share a paragraph, while the heading
    // counts updates, not paragraphs. In the third case four messages give two paragraphs, and
    // Abacus leads although Anvil came first. In the fourth, App 2 precedes App 10, which plain
    // text order would reverse. In the last, neither message begins with its name, so both stand
    // whole, still ordered by application.
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{{"Anvil", "Anvil: " + helper}}, "Anvil: " + helper},
        {{{"Anvil", "Anvil: " + helper}, {"Abacus", "Abacus: Download failed."}, {"Editor", "Editor: " + helper},
          {"Quill", "Quill: " + helper}},
         "4 updates didn\u2019t finish:\n\nAbacus: Download failed.\n\nAnvil, Editor and Quill: " + helper},
        {{{"Quill", "Quill: " + helper}, {"App 10", "App 10: " + helper}, {"Beacon", "Beacon: " + helper},
          {"App 2", "App 2: " + helper}},
         "4 updates didn\u2019t finish:\n\nApp 2, App 10, Beacon and Quill: " + helper},
        {{{"Anvil", "Anvil: " + helper}, {"Beacon", "Beacon: " + helper}},
         "2 updates didn\u2019t finish:\n\nAnvil and Beacon: " + helper},
        {{{"Beacon", "Update information for Beacon is stale."}, {"Anvil", "Update information for Anvil is stale."}},
         "2 updates didn\u2019t finish:\n\nUpdate information for Anvil is stale.\n\nUpdate information for Beacon is stale."},
    };
    for (const Case& c : cases) EXPECT_EQ(UpdateExecutionCoordinator::batchSummary(c.messages), c.summary);
}

}  // namespace
}  // namespace tandrel
