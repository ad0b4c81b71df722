// The engine's update entry points, the verified package path and the authorization reviews.

#include <algorithm>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "base/Log.h"
#include "base/SensitiveTextRedaction.h"
#include "base/Text.h"
#include "engine/PostUpdateReconciler.h"
#include "engine/SingleAppUpdateRefreshCoordinator.h"
#include "engine/UpdateEngine.h"
#include "engine/UpdateProviderChecker.h"
#include "model/UpdateFailure.h"
#include "model/UpdatePayloadKey.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

// What the window's "Update couldn't continue" alert says when the engine has no execution
// coordinator (an engine built without the install path, as in tests).
constexpr std::string_view kInstallingUnavailable =
    "Installing updates is not available in this version of Tandrel yet. The update was not started.";

constexpr std::string_view kOutsideVersionBranch =
    "This update is outside the selected version branch. Scan again before updating.";
constexpr std::string_view kEngineGone = "Tandrel closed before the verified package update could start.";

// Because the token is trimmed as well as lowercased, " Foo " and "foo" compare equal and a token
// of nothing but whitespace becomes empty. performVerifiedPackageUpdate relies on that to refuse
// blank input with one empty() test.
std::string normalisedCaskToken(std::string_view token) { return toLower(trimWhitespace(token)); }

// Empty when the installation carries no cask token. Callers compare the result directly with a
// plain string, and an empty optional never equals one, so they need no separate check.
std::optional<std::string> lowercasedCaskToken(const AppInstallation& installation) {
    std::optional<std::string> token = installation.homebrewStatus.caskToken();
    if (token) token = toLower(*token);
    return token;
}

std::string presentationText(const UpdateFailurePresentation& presentation) {
    return presentation.title + ". " + presentation.message;
}

void logMissingCoordinator() {
    writeLog("No update coordinator is available; the update request ends here", UpdateLogLevel::warning,
             "UpdateEngine");
}

}  // namespace

// ---- entry points ----

std::shared_ptr<UpdateExecutionCoordinating> UpdateEngine::executionCoordinator() {
    requireMainThread("executionCoordinator");
    return executionCoordinator_;
}

// ---- the engine as the execution coordinator's observer ----

// Each call is a main-thread stretch over the engine held weakly: run at once on the main thread,
// handed to it from a worker. Nothing happens, and the neutral answer comes back, once the engine
// is gone.
class UpdateEngine::ExecutionObserver final : public UpdateExecutionObserving {
public:
    ExecutionObserver(std::weak_ptr<UpdateEngine> engine, MainExecutor& main) : engine_(std::move(engine)), main_(main) {}

    bool permitsNewUpdateWork() override {
        return answer(false, [](UpdateEngine& e) { return e.permitsNewUpdateWork(); });
    }
    bool permitsUpdateCandidate(const AppWithUpdate& row) override {
        return answer(false, [&](UpdateEngine& e) { return e.permitsUpdateCandidate(row); });
    }
    std::optional<std::string> recoveryHold(const AppInstallation& installation) override {
        return answer(std::optional<std::string>(), [&](UpdateEngine& e) { return e.recoveryHold(installation); });
    }
    CachedCandidateRefreshOutcome refreshCachedCandidate(const AppWithUpdate& row,
                                                         const std::optional<ConditionalRequestEvidence>& evidence,
                                                         std::stop_token stop) override {
        // This call, like the other refreshes and the reviews, goes to a static function with the
        // weak engine instead of through answer(). It may block, and answer() would keep the main
        // thread busy for the whole wait.
        return SingleAppUpdateRefreshCoordinator::refreshCachedCandidate(engine_, row, evidence, std::move(stop));
    }
    CachedCandidateRefreshOutcome refreshChangedInstalledState(const AppWithUpdate& row, std::stop_token stop) override {
        return UpdateEngine::refreshChangedInstalledState(engine_, row, std::move(stop));
    }
    void invalidateCachedCandidate(const AppWithUpdate& row, CandidateInvalidationReason, std::stop_token stop) override {
        UpdateEngine::invalidateCachedCandidate(engine_, row, false, std::move(stop));
    }
    std::optional<DowngradeRecoveryAuthorization> requestDowngradeAuthorization(const DowngradeRecoveryRequest& request,
                                                                                std::stop_token stop) override {
        return UpdateEngine::requestDowngradeRecoveryAuthorization(engine_, request, std::move(stop));
    }
    std::optional<PublisherMigrationAuthorization> requestPublisherMigrationAuthorization(
        const PublisherMigrationConfirmationRequest& request, std::stop_token stop) override {
        return UpdateEngine::requestPublisherMigrationAuthorization(engine_, request, std::move(stop));
    }
    Operations activeOperations() override {
        return answer(Operations{}, [](UpdateEngine& e) { return e.activeOperations(); });
    }
    void setActiveOperations(Operations operations) override {
        tell([&](UpdateEngine& e) { e.setActiveOperations(std::move(operations)); });
    }
    void setErrorMessage(std::optional<std::string> message) override {
        tell([&](UpdateEngine& e) { e.setErrorMessage(std::move(message)); });
    }
    void candidateRefreshFailed(const AppWithUpdate& row, const CandidateRefreshFailure& failure) override {
        // Both changes happen in one main-thread stretch, so no other main-thread work runs
        // between the row going stale and the failure being presented. That presentation is also
        // what retryCandidateRefresh later reads to find the application.
        tell([&](UpdateEngine& e) {
            e.markCachedCandidateStale(row, failure);
            e.setCandidateRefreshFailurePresentation(CandidateRefreshFailurePresentation::make(row.installation, failure));
        });
    }
    void holdForRecovery(const std::string& path, std::string reason) override {
        tell([&](UpdateEngine& e) { e.holdForRecovery(path, std::move(reason)); });
    }
    // The row is read again on a worker, through the reconciler.
    void updateDidFinish(const AppWithUpdate& row, bool brewCommandSucceeded) override {
        tell([&](UpdateEngine& e) {
            if (!e.reconciler_) return;
            // The task captures the reconciler and a copy of the row, not the engine or the
            // caller's reference, because both references may be dead by the time a worker runs
            // it. Submitting it to the pool keeps this call from blocking the main thread.
            e.pool_.submit([reconciler = e.reconciler_, row, brewCommandSucceeded] {
                reconciler->reconcileAppEntry(row, brewCommandSucceeded);
            });
        });
    }

private:
    template <class F>
    void tell(F work) {
        // answer() needs a value to return, so the work is wrapped to yield a bool that nobody
        // reads. Once the engine is gone the work is silently dropped.
        answer(false, [&](UpdateEngine& e) {
            work(e);
            return true;
        });
    }
    template <class R, class F>
    R answer(R neutral, F work) {
        // R is deduced from the neutral argument and the result of the work is converted to it.
        // The engine is locked inside this lambda, on the main thread, so the strong reference
        // also ends there. If it happens to be the last one, the engine is destroyed on the main
        // thread and not on a worker.
        const auto run = [&]() -> R {
            const std::shared_ptr<UpdateEngine> engine = engine_.lock();
            return engine ? R(work(*engine)) : neutral;
        };
        // A caller already on the main thread must run the work directly: invoke hands back the
        // result, so it would be waiting for the very thread it occupies.
        if (main_.isMainThread()) return run();
        return main_.invoke(run);
    }

    // Weak, so an observer held by a long update does not keep the engine alive. The executor is a
    // plain reference that answer() uses before it knows whether the engine still exists, so it
    // has to outlive every observer.
    const std::weak_ptr<UpdateEngine> engine_;
    MainExecutor& main_;
};

std::shared_ptr<UpdateExecutionObserving> UpdateEngine::executionObserver(const std::weak_ptr<UpdateEngine>& engine,
                                                                          MainExecutor& main) {
    return std::make_shared<ExecutionObserver>(engine, main);
}

// Gate and counter for every update request. True means pendingUpdateRequests_ went up by one and
// the caller owes exactly one finishUpdateRequest; false leaves the count alone.
// canChangeVersionBranch needs the count at zero, and this gate refuses while a branch change
// runs, so the two exclude each other as long as both are decided on the main thread.
bool UpdateEngine::admitUpdateRequest(const AppWithUpdate* singleRow) {
    requireMainThread("admitUpdateRequest");
    if (isChangingVersionBranch_) return false;
    // Update All passes null, so no branch is checked for a batch here; the observer's
    // permitsUpdateCandidate answers that question row by row. A row without update information
    // also passes this point.
    if (singleRow && singleRow->updateInfo) {
        const std::optional<VersionBranchSelection> selection =
            preferencesStore_.versionBranchSelection(singleRow->installation);
        if (selection &&
            !selection->matches(singleRow->updateInfo->latestVersion, singleRow->updateInfo->providerIdentifier)) {
            setErrorMessage(std::string(kOutsideVersionBranch));
            return false;
        }
    }
    publish(pendingUpdateRequests_, pendingUpdateRequests_ + 1, UpdateEngine::Field::pendingUpdateRequests);
    return true;
}

// True means a coordinator exists and the request may go on. Call it only after admitUpdateRequest
// has returned true: on failure it gives that admission back itself, so the caller must not call
// finishUpdateRequest again or the count would drop too far.
bool UpdateEngine::reportMissingCoordinator() {
    if (executionCoordinator()) return true;
    // Asked for by the user: the window's alert says so, and the request goes no further.
    logMissingCoordinator();
    finishUpdateRequest();
    setErrorMessage(std::string(kInstallingUnavailable));
    return false;
}

void UpdateEngine::finishUpdateRequest() {
    publish(pendingUpdateRequests_, pendingUpdateRequests_ - 1, UpdateEngine::Field::pendingUpdateRequests);
}

// Every change to the list goes through here so that it is published. Code that edits the list
// works on a copy and hands the whole copy back.
void UpdateEngine::setActiveOperations(std::vector<std::shared_ptr<ActiveUpdateOperation>> operations) {
    publish(activeOperations_, std::move(operations), UpdateEngine::Field::activeOperations);
}

void UpdateEngine::performUpdate(const AppWithUpdate& row, std::function<void()> done) {
    requireMainThread("performUpdate");
    // The order and the short circuit matter. A refused admission must skip
    // reportMissingCoordinator, which would otherwise lower a count that was never raised. The
    // callback is posted, not called, so it does not run inside this call.
    if (!admitUpdateRequest(&row) || !reportMissingCoordinator()) {
        if (done) main_.post(std::move(done));
        return;
    }
    // The coordinator and observer are fetched here because executionCoordinator() insists on the
    // main thread, and the row is copied because the worker outlives this call. The empty stop
    // token can never signal a stop, so a request started this way is not stopped through its
    // token.
    runDetached(
        [coordinator = executionCoordinator(), observer = executionObserver(weak_from_this(), main_), row] {
            if (!coordinator) return logMissingCoordinator();
            coordinator->startUpdate(row, true, true, observer, {});
        },
        [weak = weak_from_this(), done = std::move(done)] {
            // The request is given back before the callback runs, so a callback that asks
            // canChangeVersionBranch no longer finds this request counted. The callback runs even
            // when the engine is gone.
            if (const auto engine = weak.lock()) engine->finishUpdateRequest();
            if (done) done();
        });
}

// The blocking form, for worker threads. Unlike the form with a callback, it only logs a missing
// coordinator and sets no error message.
void UpdateEngine::performUpdate(const std::weak_ptr<UpdateEngine>& engine, const AppWithUpdate& row,
                                 std::stop_token stop) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    using Admission = std::optional<std::shared_ptr<UpdateExecutionCoordinating>>;
    // Three outcomes are folded into one value: an empty outer optional means the engine is gone,
    // an empty inner one means the request was refused, and a null pointer means it was admitted
    // but there is no coordinator. Admission and the coordinator are read in the same main-thread
    // stretch.
    const std::optional<Admission> admitted = onMain(*main, engine, [&row](UpdateEngine& e) -> Admission {
        if (!e.admitUpdateRequest(&row)) return std::nullopt;
        return e.executionCoordinator();
    });
    if (!admitted || !*admitted) return;
    if (const auto& coordinator = **admitted) {
        coordinator->startUpdate(row, true, true, executionObserver(engine, *main), stop);
    } else {
        logMissingCoordinator();
    }
    // Reached with or without a coordinator, because admission raised the count in both cases.
    // Leaving it out on either path would block version-branch changes from then on.
    onMain(*main, engine, [](UpdateEngine& e) { e.finishUpdateRequest(); });
}

void UpdateEngine::updateAll(std::vector<AppWithUpdate> rows, std::function<void()> done) {
    requireMainThread("updateAll");
    if (!admitUpdateRequest(nullptr) || !reportMissingCoordinator()) {
        if (done) main_.post(std::move(done));
        return;
    }
    // The ignored applications are copied when the request is made, so a preference changed while
    // the batch runs does not alter which rows it may start.
    runDetached(
        [coordinator = executionCoordinator(), observer = executionObserver(weak_from_this(), main_),
         rows = std::move(rows), ignored = preferencesStore_.settings().ignoredAppIds] {
            if (!coordinator) return logMissingCoordinator();
            coordinator->updateAll(rows, ignored, observer, {});
        },
        [weak = weak_from_this(), done = std::move(done)] {
            if (const auto engine = weak.lock()) engine->finishUpdateRequest();
            if (done) done();
        });
}

void UpdateEngine::updateAll(const std::weak_ptr<UpdateEngine>& engine, const std::vector<AppWithUpdate>& rows,
                             std::stop_token stop) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    using Admission = std::optional<std::pair<std::shared_ptr<UpdateExecutionCoordinating>, std::set<Uuid>>>;
    // The ignored ids are read on the main thread together with the admission, and the worker then
    // uses its own copy. The nesting reads as in the single-row form: engine gone, refused, or
    // admitted with a coordinator that may be null.
    const std::optional<Admission> admitted = onMain(*main, engine, [](UpdateEngine& e) -> Admission {
        if (!e.admitUpdateRequest(nullptr)) return std::nullopt;
        return std::pair{e.executionCoordinator(), e.preferencesStore_.settings().ignoredAppIds};
    });
    if (!admitted || !*admitted) return;
    if (const auto& [coordinator, ignored] = **admitted; coordinator) {
        coordinator->updateAll(rows, ignored, executionObserver(engine, *main), stop);
    } else {
        logMissingCoordinator();
    }
    onMain(*main, engine, [](UpdateEngine& e) { e.finishUpdateRequest(); });
}

void UpdateEngine::retryCandidateRefresh(std::function<void()> done) {
    requireMainThread("retryCandidateRefresh");
    const std::optional<CandidateRefreshFailurePresentation> presentation = candidateRefreshFailurePresentation_;
    if (!presentation) {
        if (done) main_.post(std::move(done));
        return;
    }
    // The retry uses the row as it stands in the list now, looked up by application id, not the
    // row that failed. Its candidate may have changed since the failure was shown.
    const std::vector<AppWithUpdate> rows = currentAppsSnapshot();
    const auto found = std::ranges::find_if(rows, [&](const AppWithUpdate& row) { return row.id() == presentation->appID; });
    // Cleared before the update starts, so a new failure from the retry is not wiped out by this
    // line. It is also cleared when the application has left the list and there is nothing to
    // retry.
    setCandidateRefreshFailurePresentation(std::nullopt);
    if (found == rows.end()) {
        if (done) main_.post(std::move(done));
        return;
    }
    performUpdate(*found, std::move(done));
}

void UpdateEngine::cancelVerifiedPackageUpdate(const std::weak_ptr<UpdateEngine>& engine, const std::string& token,
                                               std::stop_token stop) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    const std::string wanted = normalisedCaskToken(token);
    using Target = std::pair<std::shared_ptr<ActiveUpdateOperation>, std::shared_ptr<UpdateOperationManaging>>;
    const std::optional<Target> target = onMain(*main, engine, [&wanted](UpdateEngine& e) -> Target {
        // Walks from the end, so the last matching operation in the list wins. With a completed
        // and then a running operation for the same cask, the running one is chosen; with only
        // finished ones, nothing is cancelled.
        for (auto it = e.activeOperations_.rbegin(); it != e.activeOperations_.rend(); ++it) {
            if (lowercasedCaskToken((*it)->installation()) == wanted && isInProgress((*it)->state()))
                return {*it, e.operationManager_};
        }
        return {};
    });
    if (!target || !target->first || !target->second) return;
    // Called outside the main-thread stretch because cancel blocks. The shared pointers taken
    // above keep the operation and the manager alive even if the engine goes away meanwhile.
    target->second->cancel(target->first, stop);
}

void UpdateEngine::dismissFinishedOperations(const ActiveUpdateOperation& operation) {
    requireMainThread("dismissFinishedOperations");
    // An operation that has not ended is left alone. For a finished one, all finished operations
    // of the same application go, not just the one passed in.
    if (!isTerminal(operation.state())) return;
    std::vector<std::shared_ptr<ActiveUpdateOperation>> operations = activeOperations_;
    // The manager gets the first chance because it may keep state of its own for the removed
    // operations. Without one, only the list is edited.
    if (operationManager_) {
        operationManager_->removeFinishedOperations(operation.installation().id, operations);
    } else {
        removeFinishedOperations(operation.installation().id, operations);
    }
    setActiveOperations(std::move(operations));
}

void UpdateEngine::clearCompletedOperations() {
    requireMainThread("clearCompletedOperations");
    std::vector<std::shared_ptr<ActiveUpdateOperation>> operations = activeOperations_;
    if (operationManager_) {
        operationManager_->clearCompleted(operations);
    } else {
        removeAllFinishedOperations(operations);
    }
    setActiveOperations(std::move(operations));
}

// ---- verified package update ----

std::optional<AppInstallation> UpdateEngine::installationForCaskToken(const std::string& token,
                                                                      const std::vector<AppWithUpdate>& rows) const {
    // Two passes over the rows. An installation already linked to the cask wins, wherever it
    // stands in the list; only when there is none does a verification profile name the application
    // by its bundle identifier.
    const std::string wanted = toLower(token);
    for (const AppWithUpdate& row : rows) {
        if (lowercasedCaskToken(row.installation) == wanted) return row.installation;
    }
    // The profile key is built from the lowercased token: "Foo" looks up "homebrew.foo.v1". A cask
    // without a profile cannot be matched by bundle identifier.
    const PackageVerificationProfile* profile = packageVerificationProfiles_.profile("homebrew." + wanted + ".v1");
    if (!profile) return std::nullopt;
    const std::string target = toLower(profile->targetBundleIdentifier);
    for (const AppWithUpdate& row : rows) {
        if (toLower(row.installation.bundleIdentifier) != target) continue;
        // The cask link is written into a copy, so the row in the list keeps its own status and
        // provider. The copy lets the Homebrew check treat an application as a cask although it
        // was not recorded as one.
        AppInstallation installation = row.installation;
        installation.homebrewStatus = HomebrewStatus::adopted(token);
        installation.providerIdentifier = "homebrew";
        return installation;
    }
    return std::nullopt;
}

// Runs the whole job on the calling worker: find the installation, ask the Homebrew provider
// afresh, build a row from the answer, send it through the ordinary performUpdate, then read the
// outcome from the operation that left behind. Each look at the engine is a separate main-thread
// stretch and the engine may vanish between two of them, hence the repeated checks for an empty
// result.
VerifiedPackageCaskJobOutcome UpdateEngine::performVerifiedPackageUpdate(const std::weak_ptr<UpdateEngine>& engine,
                                                                         const std::string& token, std::stop_token stop) {
    using Status = VerifiedPackageCaskJobOutcome::Status;
    const std::string normalised = normalisedCaskToken(token);
    if (normalised.empty())
        return {token, Status::failed, "The Homebrew cask token was empty. Nothing was installed."};
    // Failure texts can carry provider or operation details, so every one built here passes
    // through redaction before it leaves.
    const auto failed = [&normalised](std::string_view message) {
        return VerifiedPackageCaskJobOutcome{normalised, Status::failed, redactSensitiveText(message)};
    };
    const auto current = [&normalised] {
        return VerifiedPackageCaskJobOutcome{normalised, Status::succeeded, "The installed application is already current."};
    };
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return failed(kEngineGone);

    ensureProvidersReady(engine, stop);
    const auto findInstallation = [&] {
        return onMain(*main, engine, [&normalised](UpdateEngine& e) {
            return e.installationForCaskToken(normalised, e.currentAppsSnapshot());
        });
    };
    std::optional<std::optional<AppInstallation>> found = findInstallation();
    // The outer optional is empty when the engine is gone, the inner one when no application
    // matches. Only the second case is worth a scan, and it gets one: if the second lookup also
    // finds nothing, the job fails.
    if (found && !*found) {
        scanForApps(engine, false, stop);
        found = findInstallation();
    }
    if (!found) return failed(kEngineGone);
    if (!*found)
        return failed(
            "Tandrel couldn't associate this cask with an installed application. No package was downloaded or "
            "installed.");
    const AppInstallation installation = **found;

    using Services = std::pair<std::shared_ptr<UpdateProvider>, ProviderCheckContext>;
    const std::optional<Services> services = onMain(*main, engine, [](UpdateEngine& e) {
        return Services{e.sourceRegistry_->provider("homebrew"), e.providerCheckContext()};
    });
    if (!services) return failed(kEngineGone);
    const auto& [provider, context] = *services;
    if (!provider) return failed("The Homebrew update source is unavailable. No package was downloaded or installed.");

    const auto answer = provider->checkForUpdate(installation, stop);
    // The answer has three levels: an error, no update, or an update. Only the error is a failure;
    // no update counts as success because the application is already current.
    if (!answer) return failed(presentationText(presentationOf(ForeignError{providerErrorDescription(answer.error())})));
    if (!*answer) return current();
    // The payload must say exactly "true". A missing key or any other value ends the job before an
    // operation is started.
    const auto installsPackage = (*answer)->actionPayload.find(std::string(UpdatePayloadKey::homebrewInstallsPackage));
    if (installsPackage == (*answer)->actionPayload.end() || installsPackage->second != "true")
        return failed(
            "The cask no longer describes a package installer. Tandrel stopped so the source can be refreshed "
            "safely.");

    const AppWithUpdate row =
        rebuiltRow(installation, UpdateProviderChecker::acceptedCandidate(**answer, installation, context),
                   UpdateInfoOrigin::live(), std::nullopt, {});
    // A candidate that is no newer, or that belongs to another edition than the installed one,
    // also ends as success without starting anything.
    if (!row.baseIsUpdateAvailable || row.candidateOutsideInstalledEdition()) return current();

    // performUpdate returns nothing, so the operation it creates is recognised by not being in
    // this set: with ids 1 and 2 before and 1, 2 and 3 after, 3 is the candidate. The error line
    // is cleared in the same stretch so that an old message is not reported as this job's reason.
    const std::optional<std::set<Uuid>> before = onMain(*main, engine, [](UpdateEngine& e) {
        std::set<Uuid> ids;
        for (const auto& operation : e.activeOperations_) ids.insert(operation->id());
        e.setErrorMessage(std::nullopt);
        return ids;
    });
    if (!before) return failed(kEngineGone);
    performUpdate(engine, row, stop);

    const std::optional<VerifiedPackageCaskJobOutcome> outcome =
        onMain(*main, engine, [&](UpdateEngine& e) -> VerifiedPackageCaskJobOutcome {
            std::shared_ptr<ActiveUpdateOperation> operation;
            for (auto it = e.activeOperations_.rbegin(); it != e.activeOperations_.rend(); ++it) {
                // A new id alone is not enough, since another application's update may have
                // started in the meantime; the installation must match too.
                if ((*it)->installation().id == installation.id && !before->contains((*it)->id())) {
                    operation = *it;
                    break;
                }
            }
            // No new operation means the request ended before one was created, for example refused
            // by admitUpdateRequest because of a pinned branch. The error line set on the way then
            // gives the reason.
            if (!operation) return failed(e.errorMessage_.value_or("The verified update did not start. Nothing was installed."));
            switch (operation->state()) {
                case UpdateOperationState::completed:
                    return {normalised, Status::succeeded,
                            "The signed package was verified and the installed application was updated successfully."};
                case UpdateOperationState::cancelled:
                    return {normalised, Status::cancelled, "The verified package update was cancelled."};
                case UpdateOperationState::requiresUserAction:
                    return failed(operation->userActionRequirement()
                                      ? operation->userActionRequirement()->message
                                      : std::string("The package update requires user action."));
                case UpdateOperationState::failed:
                case UpdateOperationState::recoveryRequired:
                    if (operation->failurePresentation())
                        return failed(presentationText(*operation->failurePresentation()));
                    return failed(e.errorMessage_.value_or("The verified package update failed."));
                // Any other state means the operation has not ended, so it is reported as a
                // failure and never taken for success.
                default: return failed("The verified package update did not reach a terminal result.");
            }
        });
    return outcome ? *outcome : failed(kEngineGone);
}

// ---- authorization reviews ----

std::optional<DowngradeRecoveryAuthorization> UpdateEngine::requestDowngradeRecoveryAuthorization(
    const std::weak_ptr<UpdateEngine>& engine, const DowngradeRecoveryRequest& request, std::stop_token stop) {
    // awaitReview blocks the calling worker. The first callback puts the request and its waiter in
    // the engine's queue, the second withdraws the request by its id.
    return awaitReview<DowngradeRecoveryAuthorization>(
        mainExecutorOf(engine), engine, request, std::move(stop),
        [](UpdateEngine& e, const DowngradeRecoveryRequest& r, auto waiter, bool cancelled) {
            e.enqueueDowngradeRecoveryConfirmation(r, std::move(waiter), cancelled);
        },
        [](UpdateEngine& e, const Uuid& id) { e.cancelDowngradeRecoveryConfirmation(id); });
}

std::optional<PublisherMigrationAuthorization> UpdateEngine::requestPublisherMigrationAuthorization(
    const std::weak_ptr<UpdateEngine>& engine, const PublisherMigrationConfirmationRequest& request,
    std::stop_token stop) {
    return awaitReview<PublisherMigrationAuthorization>(
        mainExecutorOf(engine), engine, request, std::move(stop),
        [](UpdateEngine& e, const PublisherMigrationConfirmationRequest& r, auto waiter, bool cancelled) {
            e.enqueuePublisherMigrationConfirmation(r, std::move(waiter), cancelled);
        },
        [](UpdateEngine& e, const Uuid& id) { e.cancelPublisherMigrationConfirmation(id); });
}

void UpdateEngine::enqueueDowngradeRecoveryConfirmation(
    DowngradeRecoveryRequest request, std::shared_ptr<ReviewWaiter<DowngradeRecoveryAuthorization>> waiter,
    bool cancelled) {
    downgradeReviews_.enqueue(std::move(request), std::move(waiter), cancelled);
}

void UpdateEngine::enqueuePublisherMigrationConfirmation(
    PublisherMigrationConfirmationRequest request,
    std::shared_ptr<ReviewWaiter<PublisherMigrationAuthorization>> waiter, bool cancelled) {
    publisherMigrationReviews_.enqueue(std::move(request), std::move(waiter), cancelled);
}

void UpdateEngine::cancelDowngradeRecoveryConfirmation(const Uuid& requestID) { downgradeReviews_.cancel(requestID); }
void UpdateEngine::cancelPublisherMigrationConfirmation(const Uuid& requestID) {
    publisherMigrationReviews_.cancel(requestID);
}
void UpdateEngine::presentNextDowngradeRecoveryRequest() { downgradeReviews_.presentNext(); }
void UpdateEngine::presentNextPublisherMigrationRequest() { publisherMigrationReviews_.presentNext(); }

void UpdateEngine::resolveDowngradeRecoveryReview(bool approved) {
    requireMainThread("resolveDowngradeRecoveryReview");
    writeLog(std::string("Downgrade recovery review resolved approved=") + (approved ? "true" : "false"),
             UpdateLogLevel::info, "UpdateAuthorization");
    // The queue supplies the request being resolved, so the authorization is made for that request
    // and not for one chosen by the window. Its time is read from wallClock_ when the callback
    // runs, not when the review was queued.
    downgradeReviews_.resolve(approved, [this](const DowngradeRecoveryRequest& request) {
        return DowngradeRecoveryAuthorization::approving(request, wallClock_());
    });
}

void UpdateEngine::resolvePublisherMigrationReview(bool approved) {
    requireMainThread("resolvePublisherMigrationReview");
    writeLog(std::string("Publisher migration review resolved approved=") + (approved ? "true" : "false"),
             UpdateLogLevel::info, "UpdateAuthorization");
    publisherMigrationReviews_.resolve(approved, [this](const PublisherMigrationConfirmationRequest& request) {
        return PublisherMigrationAuthorization::approving(request, wallClock_());
    });
}

}  // namespace tandrel
