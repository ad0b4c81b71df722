/*
 * Takes an update from its row to the end of the provider's run, for one application or for a
 * batch. Each start is a StartPath working through its steps in order: engine checks, a claim on
 * the application, revalidation of a cached candidate, preparation, licence review, then
 * registration and the run. A refresh on the way may replace the row, and the later steps use the
 * new one. The path edits the engine's operation list on the main thread, while the claims shared
 * between paths sit behind a mutex. updateAll collects the messages of its paths and reports them
 * as one.
 */
#include "execution/UpdateExecutionCoordinator.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/Log.h"
#include "base/MainExecutor.h"
#include "base/RequiredDependency.h"
#include "base/SensitiveTextRedaction.h"
#include "base/NameCollation.h"
#include "engine/ActiveUpdateOperation.h"
#include "engine/UpdateBatchUpdateCoordinator.h"
#include "model/AppSourceType.h"
#include "model/TypedPlanError.h"
#include "model/UpdateFailure.h"
#include "model/UpdateFailureTexts.h"
#include "operations/AppUpdateOperation.h"
#include "execution/FailedRunClassification.h"
#include "execution/UpdateExecutionError.h"
#include "operations/UpdateVerificationService.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

constexpr std::string_view kRecoveryRunning =
    "Tandrel is checking for unfinished updates. New installations can start once these safety checks finish.";
constexpr std::string_view kOutsideBranch =
    "The update no longer matches the selected version branch. Scan again before updating.";
constexpr std::string_view kBranchChanged = "The version branch changed while preparing this update. Nothing was installed.";
constexpr std::string_view kDefaultMigrationReason = "Native arm64 build available; confirm before downloading.";
// The detail shown when a refresh calls the candidate available but its row fails acceptable().
constexpr std::string_view kIncompleteRefresh = "The source returned incomplete update information.";
// The failure code for refusals that bring no presentation of their own.
constexpr std::string_view kRefusedCode = "update.refusedBeforeStart";

// Runs the work at once when already on the main thread; queuing it there and waiting would hang.
// Callers pass lambdas that capture locals by reference and use the result directly, so the work
// must be over when this returns.
template <class F>
auto onMain(MainExecutor& main, F work) {
    if (main.isMainThread()) return work();
    return main.invoke(std::move(work));
}

std::string_view invalidationSentence(CandidateInvalidationReason reason) {
    switch (reason) {
        case CandidateInvalidationReason::installedApplicationChanged:
            return "The installed app changed after this update was checked.";
        case CandidateInvalidationReason::malformedMinimumOSMetadata: return "The cached minimum-macOS metadata is malformed.";
        case CandidateInvalidationReason::unsafeVersionTransition: return "The cached version transition is no longer safe.";
        case CandidateInvalidationReason::architectureMismatch: return "The cached artifact is incompatible with this computer.";
        case CandidateInvalidationReason::cacheRecordMismatch: return "The cached update record no longer matches this app.";
    }
    // Reached only by a value outside the listed reasons. The switch has no default, so a compiler
    // can warn when a new reason has no sentence.
    return "The cached update record no longer matches this app.";
}

// Other code relies on the leading "name: ": recordRefusal cuts it off for the row, and
// batchSummary uses it to merge equal reasons. For "Foo", a title "Download failed" and a message
// "Try later." this gives "Foo: Download failed. Try later."
std::string presentationSentence(const std::string& name, const UpdateErrorValue& error) {
    const UpdateFailurePresentation presentation = presentationOf(error);
    return name + ": " + presentation.title + ". " + presentation.message;
}

}  // namespace

// One start path: the row and update information it holds (possibly refreshed), and the steps.
class UpdateExecutionCoordinator::StartPath {
public:
    // `report` takes the path's message for the user; none: the engine's error message.
    StartPath(UpdateExecutionCoordinator& coordinator, AppWithUpdate row, bool allowsDowngrade, bool allowsMigration,
              std::shared_ptr<UpdateExecutionObserving> observer, std::stop_token stop,
              std::function<void(std::string)> report = {})
        : coordinator_(coordinator),
          dependencies_(coordinator.dependencies_),
          observer_(std::move(observer)),
          engine_(*observer_),
          main_(*coordinator.dependencies_.main),
          row_(std::move(row)),
          name_(row_.installation.name),
          allowsDowngrade_(allowsDowngrade),
          allowsMigration_(allowsMigration),
          stop_(std::move(stop)),
          report_(std::move(report)) {}

    // Runs the whole path on the calling thread. A step that turns the update away ends it,
    // usually through refuse() or report(). Some ends are silent: a duplicate start, a licence
    // that wasn't approved, and an operation already cancelled when it is listed.
    void run() {
        // Start-up recovery holds every update for a moment: that says nothing of this application.
        if (!engine_.permitsNewUpdateWork()) return report(std::string(kRecoveryRunning));
        // This check and the next concern the application itself, so they go through refuse(),
        // which also leaves a failed row, where the recovery check above only reports.
        if (!engine_.permitsUpdateCandidate(row_)) return refuse(std::string(kOutsideBranch));
        if (const auto hold = engine_.recoveryHold(row_.installation)) return refuse(*hold);
        // A copy, because row_ may be replaced by a refreshed row while the claim must be released
        // under the id it was taken with.
        const Uuid appID = row_.installation.id;
        // A second start of the same application is dropped, also while the first is still
        // before its registration (so two runs never replace one bundle at once).
        const bool listed = onMain(main_, [&] {
            const Operations operations = engine_.activeOperations();
            return std::ranges::any_of(operations, [&](const auto& operation) {
                return operation && operation->installation().id == appID && !isTerminal(operation->state());
            });
        });
        // The list covers an operation that is already shown, the claim a path that hasn't got
        // that far. claim() is asked only when nothing is listed, and a failed claim returns
        // before Release exists, so a dropped duplicate can't free the claim of the first start.
        if (listed || !coordinator_.claim(appID)) {
            writeLog([&] { return "Skipping duplicate update for " + name_ + " — already in progress"; }, UpdateLogLevel::debug,
                     "UpdateEngine");
            return;
        }
        // Gives the claim back on every way out of run(), exceptions included. startOperation is
        // called within this scope, so the claim lasts until the provider's run has ended.
        struct Release {
            UpdateExecutionCoordinator& coordinator;
            Uuid id;
            ~Release() { coordinator.release(id); }
        } release{coordinator_, appID};
        // The list is a copy, so reading, editing and writing it back happen in one main-thread
        // step. Split up, a change made in between would be overwritten by the older copy.
        onMain(main_, [&] {
            Operations operations = engine_.activeOperations();
            dependencies_.operationManager->removeFinishedOperations(appID, operations);
            engine_.setActiveOperations(std::move(operations));
        });

        // This has to come first: the checks below and info() dereference updateInfo without
        // testing it.
        if (!row_.updateInfo) return refuse("No update information available for " + name_);
        if (row_.updateInfo->archMigrationNeedsConfirmation())
            return refuse("Architecture migration requires confirmation for " + name_ + ": " +
                          row_.updateInfo->archMigrationReason().value_or(std::string(kDefaultMigrationReason)));
        if (!row_.updateInfo->providerIdentifier)
            return refuse("Missing update provider for " + std::string(displayName(AppSourceType::unknown)));
        // The provider is fixed from here on. A refreshed row that names another one is turned
        // down by acceptable().
        startIdentifier_ = *row_.updateInfo->providerIdentifier;
        // May replace row_, so it must run before prepare() reads the installation and update
        // information from it.
        if (!revalidateCachedCandidate()) return;
        std::optional<PreparedUpdateExecution> prepared = prepare();
        if (!prepared) return;
        std::optional<UpdateLicenseApproval> approval;
        if (!reviewLicence(*prepared, approval)) return;
        startOperation(*prepared, approval);
    }

private:
    // The update was refused before it ran: the user is told, and the application's row keeps the
    // refusal as a failed update with its reason until the next attempt (a retry, another Update
    // All) or until the user dismisses it.
    void refuse(std::string message, std::optional<UpdateFailurePresentation> presentation = std::nullopt) {
        // The row is recorded first, while the message is still whole; reporting moves it away.
        recordRefusal(message, std::move(presentation));
        report(std::move(message));
    }
    // In a batch the collector takes the message and the engine's own error message is left alone
    // until updateAll sets the summary.
    void report(std::string message) {
        if (report_) return report_(std::move(message));
        engine_.setErrorMessage(std::move(message));
    }
    // Adds an operation that is already failed to the list, in place of the application's finished
    // ones. Without a presentation it builds one from the message.
    void recordRefusal(const std::string& message, std::optional<UpdateFailurePresentation> presentation) {
        if (!presentation) {
            std::string reason = message;
            // For "Foo", the message "Foo: Source offline" is shortened to "Source offline"; a
            // message that doesn't begin with the name and a colon stays whole.
            if (const std::string prefix = name_ + ": "; reason.starts_with(prefix)) reason.erase(0, prefix.size());
            presentation = UpdateFailurePresentation{std::string(kRefusedCode), localized("Update didn\u2019t start"),
                                                     std::move(reason), std::nullopt};
        }
        onMain(main_, [&] {
            Operations operations = engine_.activeOperations();
            const Uuid& appID = row_.installation.id;
            // A run of the same application that is still going keeps its row.
            if (std::ranges::any_of(operations, [&](const auto& operation) {
                    return operation && operation->installation().id == appID && !isTerminal(operation->state());
                }))
                return;
            dependencies_.operationManager->removeFinishedOperations(appID, operations);
            // The id is random, as this operation was never registered and has no run behind it.
            // The version is empty when the refusal was for missing update information.
            auto refusal = std::make_shared<ActiveUpdateOperation>(
                Uuid::random(), row_.installation, row_.updateInfo ? row_.updateInfo->latestVersion : std::string());
            // The log line, presentation and state are all set before the operation joins the
            // list, so the list never holds a refusal without its reason.
            refusal->log(message, LogLevel::error);
            refusal->setFailurePresentation(std::move(presentation));
            refusal->setState(UpdateOperationState::failed);
            operations.push_back(std::move(refusal));
            engine_.setActiveOperations(std::move(operations));
        });
    }

    // An update that may have changed the application and was not accepted: the original goes
    // back when recovery can put it there at once; otherwise the application is held, its row
    // saying why, until the next launch's recovery has settled it.
    void settleAfterFailure(const AppUpdateOperation& operation, std::optional<std::string>& message) {
        using Settlement = Dependencies::Settlement;
        // Without a settling callback nothing is settled: the message stays as it is and no hold
        // is placed.
        const Settlement settled =
            dependencies_.settleFailedUpdate ? dependencies_.settleFailedUpdate(operation.id()) : Settlement::nothingToSettle;
        // A cancelled run has no message, so a restore after it goes unmentioned here.
        if (settled == Settlement::restored && message) *message += " Tandrel put the previous version of " + name_ + " back.";
        if (settled != Settlement::held) return;
        // This text goes to the hold, not into the message: the caller still reports the run's own
        // failure separately.
        const std::string reason = name_ + " needs recovery: its last update did not finish cleanly and Tandrel kept its "
                                   "backup. Relaunch Tandrel to settle it before updating " + name_ + " again.";
        engine_.holdForRecovery(row_.installation.installLocation.string(), reason);
    }
    // The alert says only what the user can act on; the log keeps the cause itself.
    void logPreparationFailure(const UpdateErrorValue& error) const {
        std::string cause = describe(error);
        if (const auto* classified = std::get_if<ClassifiedError>(&error)) {
            // A plan builder's error carries no text of its own: its case says what was refused.
            if (const auto* typed = classified->get<TypedPlanError>()) cause = debugText(*typed);
        }
        // A last resort, so that the log line doesn't end without a cause.
        if (cause.empty()) cause = std::string(UpdateFailureTexts::genericMessage());
        writeLog("Preparing the update of " + name_ + " (" + startIdentifier_ + ") failed: " + cause,
                 UpdateLogLevel::error, "UpdateEngine");
    }
    // Valid only after run() has checked updateInfo. acceptable() keeps it valid for refreshed
    // rows by demanding update information in them.
    const AppUpdateInfo& info() const { return *row_.updateInfo; }
    // A row without a provider identifier compares unequal and is turned down too. Without the
    // provider test, prepare() would pass startIdentifier_ together with another provider's data.
    bool acceptable(const CachedCandidateRefreshOutcome& outcome) const {
        return outcome.row && outcome.row->updateInfo && outcome.row->updateInfo->providerIdentifier == startIdentifier_;
    }
    void reportRefreshFailure(CandidateRefreshFailureKind kind, std::string_view detail) {
        refuse(candidateRefreshFailureMessage(name_, kind, detail));
    }

    // A candidate restored from the cache, or not confirmed at the last check, is asked about first.
    bool revalidateCachedCandidate() {
        // Stays null for an origin that is neither cached nor stale, and such a candidate needs no
        // check. Otherwise it points to data reached through row_, so it must not be used once
        // row_ has been replaced below.
        const CachedUpdateInfoProvenance* provenance = nullptr;
        if (const auto* cached = std::get_if<UpdateInfoOrigin::Cached>(&row_.updateInfoOrigin.value))
            provenance = &*cached->provenance;
        else if (const auto* stale = std::get_if<UpdateInfoOrigin::Stale>(&row_.updateInfoOrigin.value))
            provenance = &*stale->provenance;
        if (!provenance) return true;
        // There are three answers: locally valid goes on with the row as it is, invalidated ends
        // the start, and the third has the engine ask the source again.
        const CachedCandidateValidationDecision decision = dependencies_.validateCachedCandidate(*provenance, row_.installation);
        if (std::holds_alternative<CachedCandidateValidationDecision::LocallyValid>(decision.value)) return true;
        if (const auto* invalidated = std::get_if<CachedCandidateValidationDecision::Invalidated>(&decision.value)) {
            engine_.invalidateCachedCandidate(row_, invalidated->reason, stop_);
            refuse(candidateInvalidationMessage(name_, invalidated->reason));
            return false;
        }
        // std::get throws if the decision holds something else, so a new kind of decision must be
        // handled above this line.
        const auto& refresh = std::get<CachedCandidateValidationDecision::RequiresConditionalRefresh>(decision.value);
        const CachedCandidateRefreshOutcome outcome = engine_.refreshCachedCandidate(row_, refresh.evidence, stop_);
        switch (outcome.kind) {
            case CachedCandidateRefreshOutcome::Kind::available:
                // "Available" alone isn't enough: the outcome may lack a row, its update
                // information or the expected provider. That is told as a source failure and the
                // old row isn't used either.
                if (!acceptable(outcome)) {
                    reportRefreshFailure(CandidateRefreshFailureKind::sourceUnavailable, kIncompleteRefresh);
                    return false;
                }
                row_ = *outcome.row;
                return true;
            case CachedCandidateRefreshOutcome::Kind::unavailable: {
                // The outcome may carry no failure, so a default one stands in. The requirement
                // comes from the decision that asked for the refresh, and the engine receives both
                // through candidateRefreshFailed instead of refuse().
                CandidateRefreshFailure failure = outcome.failure.value_or(CandidateRefreshFailure{});
                failure.requirement = refresh.requirement;
                engine_.candidateRefreshFailed(row_, failure);
                return false;
            }
            case CachedCandidateRefreshOutcome::Kind::noLongerAvailable:
                refuse(name_ +
                       ": This update is no longer available. Tandrel refreshed the source and removed the old candidate. "
                       "Nothing was installed.");
                return false;
        }
        // Reached only by a kind outside the cases above; it stops the start.
        return false;
    }

    // Tries at most twice. Only an error saying that the installed application changed earns a
    // second attempt, after the engine has read the application again; a different error, or a
    // second failure of whatever kind, is refused. Both failures are logged with their cause.
    std::optional<PreparedUpdateExecution> prepare() {
        auto prepared = dependencies_.prepareExecution(startIdentifier_, row_.installation, info(), stop_);
        if (prepared) return std::move(*prepared);
        logPreparationFailure(prepared.error());
        // isTypedPlanError is true only for a changed installation, so other errors from a plan
        // builder also leave here without a retry.
        if (!isTypedPlanError(prepared.error())) {
            refuse(presentationSentence(name_, prepared.error()), presentationOf(prepared.error()));
            return std::nullopt;
        }
        // The installed application changed under the candidate: read it again once, prepare once more.
        const CachedCandidateRefreshOutcome outcome = engine_.refreshChangedInstalledState(row_, stop_);
        switch (outcome.kind) {
            case CachedCandidateRefreshOutcome::Kind::available:
                if (!acceptable(outcome)) {
                    refuse(name_ +
                           ": Update information changed while Tandrel refreshed the installed app. Nothing was "
                           "downloaded or installed.");
                    return std::nullopt;
                }
                // The second attempt has to see the installation as read again; with the old row
                // it would repeat the comparison that has just failed.
                row_ = *outcome.row;
                break;
            case CachedCandidateRefreshOutcome::Kind::unavailable: {
                const CandidateRefreshFailure failure = outcome.failure.value_or(CandidateRefreshFailure{});
                reportRefreshFailure(failure.kind, failure.detail);
                return std::nullopt;
            }
            case CachedCandidateRefreshOutcome::Kind::noLongerAvailable:
                // No update remains, so this clears the error message and ends the start without
                // recording a refusal.
                engine_.setErrorMessage(std::nullopt);
                return std::nullopt;
        }
        // startIdentifier_ still fits the new row, because acceptable() has compared the two.
        auto again = dependencies_.prepareExecution(startIdentifier_, row_.installation, info(), stop_);
        if (again) return std::move(*again);
        logPreparationFailure(again.error());
        refuse(presentationSentence(name_, again.error()), presentationOf(again.error()));
        return std::nullopt;
    }

    // False ends the start. `approval` is filled only when a review was needed and granted; it
    // stays empty for a UserActionPlan, which isn't evaluated, and when the evaluation finds
    // nothing to review.
    bool reviewLicence(const PreparedUpdateExecution& prepared, std::optional<UpdateLicenseApproval>& approval) {
        std::optional<UpdateLicenseReview> review;
        if (!std::holds_alternative<UserActionPlan>(prepared.plan))
            review = UpdateLicenseReview::evaluate(row_.installation, info());
        if (review) {
            // Asking needs both permissions. updateAll passes false for both, so in a batch such a
            // row is refused with a pointer to updating it individually, and no prompt is raised.
            if (!allowsDowngrade_ || !allowsMigration_) {
                refuse(localized("Check license before updating") + ". Open " + name_ +
                       " individually to review this version. Nothing was installed.");
                return false;
            }
            // With no callback to ask through, the answer counts as no.
            const bool approved =
                dependencies_.requestLicenseReview && dependencies_.requestLicenseReview(*review, stop_);
            // A stop that arrives while the question is open overrides a yes.
            if (!approved || stop_.stop_requested()) return false;
            // Made from the same installation, update information and review that the question was
            // about.
            approval = UpdateLicenseApproval::make(row_.installation, info(), *review);
        }
        // Asked a second time, also when no review was needed: preparing and reviewing can take a
        // while, and the branch may have changed since run() checked it.
        if (!engine_.permitsUpdateCandidate(row_)) {
            refuse(std::string(kBranchChanged));
            return false;
        }
        return true;
    }

    // The order matters: set up the operation, register it, list it, attach the observers, then
    // run it. A failure up to registration is refused with a row of its own; after that the
    // operation itself is in the list and shows how it ends.
    void startOperation(const PreparedUpdateExecution& prepared, const std::optional<UpdateLicenseApproval>& approval) {
        UpdateOperationManager& manager = *dependencies_.operationManager;
        const std::shared_ptr<AppUpdateOperation> operation = manager.makeOperation(row_.installation, info());
        // Set before registration, so the approval and the permission to prompt are in place
        // before the run can need them. Without both permissions, as in a batch, the trust prompt
        // stays off.
        onMain(main_, [&] {
            operation->licenseReviewApproval = approval;
            operation->permitsUserSourceTrustPrompt = allowsDowngrade_ && allowsMigration_;
        });
        // The operation isn't listed yet, so refuse() has to add the failed row.
        if (auto registered = manager.registerTransaction(prepared, operation); !registered)
            return refuse(presentationSentence(name_, registered.error()), presentationOf(registered.error()));
        // From here the list itself shows the application as busy; until now only the claim kept a
        // second start out.
        onMain(main_, [&] {
            Operations operations = engine_.activeOperations();
            operations.push_back(manager.activeOperation(operation));
            engine_.setActiveOperations(std::move(operations));
        });
        // The operation may have been cancelled as soon as it was listed. The state is read
        // through the any-thread accessor because this path may not be on the main thread.
        if (operation->stateFromAnyThread() == UpdateOperationState::cancelled) return;

        const std::vector<std::string> running =
            dependencies_.runningBundleIdentifiers ? dependencies_.runningBundleIdentifiers() : std::vector<std::string>{};
        // Read before the run starts: afterwards an application closed by the update would look as
        // if it had never been running. Without a callback the list is empty and the answer is
        // false.
        const bool wasRunning = std::ranges::find(running, row_.installation.bundleIdentifier) != running.end();
        onMain(main_, [&] { operation->wasRunningBeforeUpdate = wasRunning; });
        if (wasRunning) operation->log(name_ + " is running — will relaunch after update", LogLevel::info);
        // This UpdatePlan serves the log only; the run below works from `prepared`.
        if (dependencies_.verification && dependencies_.planBuilder) {
            const UpdatePlan plan = dependencies_.planBuilder(row_.installation, info(), dependencies_.architectureContext);
            dependencies_.verification->logArchitecturePlan(plan, info(), *operation, row_.installation,
                                                            dependencies_.architectureContext);
        }

        // Attached before the provider task starts, so that no state change of the run is missed.
        // The callbacks hold copies of the observer and the row, not `this`, since they may be
        // called after the path is gone.
        onMain(main_, [&] {
            manager.observeOperationState(
                operation,
                [observer = observer_, row = row_](bool brewCommandSucceeded) {
                    observer->updateDidFinish(row, brewCommandSucceeded);
                },
                [observer = observer_](const Uuid& id) {
                    // Works on a fresh copy of the list and acts only when the operation is still
                    // there and has ended. One already removed, or still going, is left alone.
                    Operations operations = observer->activeOperations();
                    const auto first = std::ranges::find_if(operations, [&](const auto& o) { return o && o->id() == id; });
                    if (first == operations.end() || !isTerminal((*first)->state())) return;
                    std::erase_if(operations, [&](const auto& o) { return o && o->id() == id; });
                    observer->setActiveOperations(std::move(operations));
                });
        });

        UpdateOperationManager::RunContext context;
        context.app = row_;
        // Without the permission the callback stays empty, so the run gets no way to ask. That is
        // the case for both authorisations in a batch.
        if (allowsDowngrade_)
            context.requestDowngradeAuthorization = [observer = observer_](const DowngradeRecoveryRequest& request,
                                                                           std::stop_token stop) {
                return observer->requestDowngradeAuthorization(request, std::move(stop));
            };
        if (allowsMigration_)
            context.requestPublisherMigrationAuthorization =
                [observer = observer_](const PublisherMigrationConfirmationRequest& request, std::stop_token stop) {
                    return observer->requestPublisherMigrationAuthorization(request, std::move(stop));
                };
        // Both hooks share ownership of the verification service and do their work on the main
        // thread. The executor is captured by reference, so it must outlive the run.
        if (const std::shared_ptr<const UpdateVerificationService> verification = dependencies_.verification) {
            context.verifyProviderUpdate = [verification, &main = main_](
                                               AppUpdateOperation& operation) -> std::expected<void, UpdateErrorValue> {
                // The details of a successful verification are dropped here; only an error is
                // passed on to the run.
                const auto verified = onMain(main, [&] { return verification->verifyInstalledUpdate(operation); });
                if (!verified) return std::unexpected(verified.error());
                return {};
            };
            // The installation is copied before the run starts, so the history entry pairs the
            // application as it was before the update with the accepted result.
            context.onAccepted = [verification, &main = main_, installation = row_.installation](
                                     const AcceptedInstalledUpdate& accepted) {
                onMain(main, [&] { verification->recordHistory(installation, accepted); });
            };
        }
        // Returns when the run is over; its result decides at once whether there is a failure to
        // tell.
        const auto ended = manager.startProviderTask(prepared, operation, std::move(context), stop_);
        if (ended) return;
        // Built on the main thread because it reads the operation's state, and before settling,
        // which may add a sentence to it.
        std::optional<std::string> message =
            onMain(main_, [&] { return runFailureMessage(ended.error(), *operation); });
        // Not tied to the message: a run can end as cancelled, with nothing to tell, and still
        // leave the application in need of recovery.
        if (operation->stateFromAnyThread() == UpdateOperationState::recoveryRequired) settleAfterFailure(*operation, message);
        // The run's own operation already shows its failure.
        if (message) report(*message);
    }

    UpdateExecutionCoordinator& coordinator_;
    // A reference into the coordinator, which must therefore outlive the path; updateAll holds a
    // shared pointer to it for the length of each path.
    const Dependencies& dependencies_;
    // Must be declared before engine_, which is initialised from this member after the
    // constructor's parameter has been moved away.
    const std::shared_ptr<UpdateExecutionObserving> observer_;
    UpdateExecutionObserving& engine_;
    MainExecutor& main_;
    // Replaced by a refreshed row only after acceptable() has passed it.
    AppWithUpdate row_;
    // Copied at the start, so the messages of one path all use the same name even when a refresh
    // brings a new row. It is initialised from row_ and must stay declared after it.
    const std::string name_;
    const bool allowsDowngrade_;
    const bool allowsMigration_;
    const std::stop_token stop_;
    const std::function<void(std::string)> report_;
    // Empty until run() has found the row's provider identifier.
    std::string startIdentifier_;
};

// updateAll calls weak_from_this(), which gives a usable pointer only for an object owned by a
// shared_ptr, so instances are made here with make_shared.
std::shared_ptr<UpdateExecutionCoordinator> UpdateExecutionCoordinator::make(Dependencies dependencies) {
    return std::make_shared<UpdateExecutionCoordinator>(PassKey{}, std::move(dependencies));
}

UpdateExecutionCoordinator::UpdateExecutionCoordinator(PassKey, Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    // Checked once here because the paths dereference both without a test. Several other
    // dependencies are optional and are tested where they are used.
    requireDependency(dependencies_.main, "UpdateExecutionCoordinator", "main");
    requireDependency(dependencies_.operationManager, "UpdateExecutionCoordinator", "operationManager");
}

// Testing and marking are one step under the lock: insert reports whether the id was new, so of
// two simultaneous starts exactly one gets true. Each true needs one release(), which the guard in
// run() provides.
bool UpdateExecutionCoordinator::claim(const Uuid& applicationID) {
    std::lock_guard lock(mutex_);
    return startsInProgress_.insert(applicationID).second;
}

// Only the holder of the claim may call this; otherwise a second start could slip in beside the
// first.
void UpdateExecutionCoordinator::release(const Uuid& applicationID) {
    std::lock_guard lock(mutex_);
    startsInProgress_.erase(applicationID);
}

// Returns when the path has ended. The row is copied into the path, so a refresh doesn't change
// the caller's.
void UpdateExecutionCoordinator::startUpdate(const AppWithUpdate& row, bool allowsDowngradeAuthorization,
                                             bool allowsPublisherMigrationAuthorization,
                                             const std::shared_ptr<UpdateExecutionObserving>& observer,
                                             std::stop_token stop) {
    requireDependency(observer, "UpdateExecutionCoordinator", "observer");
    StartPath(*this, row, allowsDowngradeAuthorization, allowsPublisherMigrationAuthorization, observer, std::move(stop))
        .run();
}

// Runs one path for each row of the prepared batch and then sets at most one error message, built
// from what the paths reported.
void UpdateExecutionCoordinator::updateAll(const std::vector<AppWithUpdate>& rows, const std::set<Uuid>& ignoredAppIds,
                                           const std::shared_ptr<UpdateExecutionObserving>& observer,
                                           std::stop_token stop) {
    requireDependency(observer, "UpdateExecutionCoordinator", "observer");
    const UpdateBatchUpdateCoordinator::PreparedBatch prepared = UpdateBatchUpdateCoordinator::prepareBatch(rows, ignoredAppIds);
    if (prepared.batch.empty()) {
        observer->setErrorMessage(prepared.message);
        return;
    }
    // Each application's message is kept, in the order they end, and the batch ends with one
    // message that names every one of them, so no failure hides behind a later one.
    struct Messages {
        // Paths may end at the same moment on different threads, so adding a line takes this lock.
        std::mutex mutex;
        std::vector<BatchMessage> lines;
    };
    const auto messages = std::make_shared<Messages>();
    // Held weakly, so rows that haven't started are skipped once the coordinator is gone. A row
    // that has started locks it and keeps it alive until its path ends.
    const std::weak_ptr<UpdateExecutionCoordinator> weak = weak_from_this();
    // The summary below is complete only because the lines are collected after this call has
    // returned.
    UpdateBatchUpdateCoordinator::run(prepared.batch, kBatchWidth, [weak, observer, stop, messages](const AppWithUpdate& row) {
        const auto coordinator = weak.lock();
        if (!coordinator) return;
        // The two false flags withhold downgrade and migration authorisation. The name is captured
        // beside the collector, so each message is filed under the application it belongs to.
        StartPath(*coordinator, row, false, false, observer, stop, [messages, name = row.installation.name](std::string message) {
            std::lock_guard lock(messages->mutex);
            messages->lines.push_back({name, std::move(message)});
        }).run();
    });
    std::vector<BatchMessage> lines;
    {
        std::lock_guard lock(messages->mutex);
        lines = std::move(messages->lines);
    }
    // When no path reported a message, the observer's error message is left as it is.
    if (const auto summary = batchSummary(lines)) observer->setErrorMessage(*summary);
}

// Merges equal reasons under their names. "B: Offline", "C: Disk full" and "A: Offline" become "3
// updates didn’t finish:", then "A and B: Offline" and "C: Disk full", each after a blank line. An
// empty list gives no summary.
std::optional<std::string> UpdateExecutionCoordinator::batchSummary(const std::vector<BatchMessage>& messages) {
    if (messages.empty()) return std::nullopt;
    // A single message is passed on unchanged, without the counting line.
    if (messages.size() == 1) return messages.front().message;
    // A message that begins with its application's name gives its reason after it; the same
    // reason for several applications is told once, after all their names. Applications come in
    // name order, as the list shows them, not in the order they finished.
    std::vector<const BatchMessage*> ordered;
    // The pointers look into `messages`, so sorting moves no text and leaves the caller's list in
    // its order.
    for (const BatchMessage& line : messages) ordered.push_back(&line);
    // Stable, so messages whose names compare equal keep the order in which they arrived.
    std::ranges::stable_sort(ordered, [](const BatchMessage* a, const BatchMessage* b) {
        return compareNamesNumerically(a->name, b->name) < 0;
    });
    struct Group {
        std::string reason;
        std::vector<std::string> names;
        bool named = false;  // the reason follows the names (else the message stands whole)
    };
    std::vector<Group> groups;
    for (const BatchMessage* entry : ordered) {
        const BatchMessage& line = *entry;
        const std::string prefix = line.name + ": ";
        // An empty name never counts as named, since its prefix would be just ": ". For "Foo",
        // "Foo: Offline" is named and its reason is "Offline".
        const bool named = !line.name.empty() && line.message.starts_with(prefix);
        const std::string reason = named ? line.message.substr(prefix.size()) : line.message;
        // Only named messages merge. Two messages without the prefix stay apart even when their
        // text is the same, because the summary would show no names to tell them by.
        const auto same = std::ranges::find_if(groups, [&](const Group& group) {
            return group.named && named && group.reason == reason;
        });
        if (same != groups.end()) {
            same->names.push_back(line.name);
            continue;
        }
        // Groups are added as their first name comes up, so they follow name order as well.
        groups.push_back({reason, {line.name}, named});
    }
    // Counts messages, not groups. At least two are left at this point, so the plural fits.
    std::string summary = std::to_string(messages.size()) + " updates didn\u2019t finish:";
    for (const Group& group : groups) {
        summary += "\n\n";
        if (!group.named) {
            summary += group.reason;
            continue;
        }
        for (std::size_t i = 0; i < group.names.size(); ++i) {
            // Gives "A", "A and B" or "A, B and C": with three names, index 1 gets the comma and
            // index 2, the last, gets " and ".
            if (i > 0) summary += i + 1 == group.names.size() ? " and " : ", ";
            summary += group.names[i];
        }
        summary += ": " + group.reason;
    }
    return summary;
}

// Narrower than its name: true only for a ClassifiedError that reports a changed installation.
// prepare() takes it as the sign to read the application again and retry.
bool UpdateExecutionCoordinator::isTypedPlanError(const UpdateErrorValue& error) {
    const auto* classified = std::get_if<ClassifiedError>(&error);
    return classified && classified->isInstalledStateChanged();
}

// Only the detail is redacted, as it can carry text from a source; the rest is fixed wording, the
// name and the kind. The leading name and colon let recordRefusal and batchSummary separate the
// reason.
std::string UpdateExecutionCoordinator::candidateRefreshFailureMessage(const std::string& name,
                                                                       CandidateRefreshFailureKind kind,
                                                                       std::string_view detail) {
    return name + ": Update information needs to be refreshed. Tandrel couldn't confirm that this update for " + name +
           " is still current. Nothing was installed. " + std::string(displayName(kind)) + ": " +
           redactSensitiveText(detail);
}

std::string UpdateExecutionCoordinator::candidateInvalidationMessage(const std::string& name,
                                                                     CandidateInvalidationReason reason) {
    return name + ": The previous update information no longer applies. " + std::string(invalidationSentence(reason)) +
           " Tandrel did not download or install anything.";
}

// Gives nothing for a cancelled run, which may show in the operation's state or only in the error,
// so both are tested. It reads the operation's state(), and startOperation therefore calls it on
// the main thread.
std::optional<std::string> UpdateExecutionCoordinator::runFailureMessage(const UpdateErrorValue& error,
                                                                         const AppUpdateOperation& operation) {
    if (operation.state() == UpdateOperationState::cancelled || isRunCancellation(error))
        return std::nullopt;
    const UpdateFailure failure = operationFailure(error, operation);
    // A presentation already set on the operation wins; the one derived from the error only fills
    // the gap.
    const UpdateFailurePresentation presentation = operation.failurePresentation().value_or(failure.presentation());
    std::string message = operation.installation().name + ": " + presentation.title + ". " + presentation.message;
    if (presentation.recoverySuggestion) message += " " + *presentation.recoverySuggestion;
    // The parts join up as "Foo: Title. Message Suggestion Error code: some.code.", where the
    // suggestion is left out when there is none.
    return message + " Error code: " + presentation.code + ".";
}

}  // namespace tandrel
