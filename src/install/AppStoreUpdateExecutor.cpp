/*
 * Updates an App Store application, first with the `mas` tool and, if that does not settle it,
 * through the store's own download queue. `executeUpdate` does all its work on the calling thread:
 * callbacks from the store and cleanups from other threads are posted to the inbox and run there
 * whenever the run pauses. A result reaches the caller through `cleanupNow`, which fills
 * `completion_` while the store way waits for it and otherwise leaves the error in
 * `abandonedWith_`. After a pause, code therefore has to check whether the run has ended before it
 * touches the run's state.
 */
#include "install/AppStoreUpdateExecutor.h"

#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/Log.h"
#include "base/PropertyList.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "install/QuitPrompting.h"
#include "execution/UpdateExecutionError.h"
#include "install/UpdateExecutorChecks.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "operations/AppUpdateOperation.h"
#include "platform/BundleInfoPlist.h"
#include "platform/RunningApplications.h"

namespace tandrel {

namespace {

void logLine(const std::string& message, UpdateLogLevel level = UpdateLogLevel::debug) {
    writeLog(message, level, AppStoreUpdateExecutor::kLogCategory);
}

// The positive App Store identifier of the update's action; none for another action, a missing
// identifier, or one below 1.
std::optional<std::uint64_t> actionAppStoreID(const AppUpdateOperation& operation, bool* isAppStoreAction = nullptr) {
    const AppUpdateInfo& info = operation.updateInfo();
    const UpdateAction action = UpdateSourceAdapterRegistry::updateAction(info.providerIdentifier, info.actionPayload);
    const auto* store = std::get_if<UpdateAction::AppStore>(&action.value);
    // Written before the identifier is judged, so a caller can tell an action of another kind from
    // an App Store action without a usable identifier. The first gives false, the second true, and
    // both return none.
    if (isAppStoreAction != nullptr) *isAppStoreAction = store != nullptr;
    if (store == nullptr || !store->appStoreID || *store->appStoreID < 1) return std::nullopt;
    return static_cast<std::uint64_t>(*store->appStoreID);
}

std::string orQuestionMark(const std::optional<std::string>& text) { return text ? *text : "?"; }

}  // namespace

// Tasks for the run's thread, posted from any thread. Posting wakes a pause of the run; a closed
// inbox (the executor is gone) drops what is posted.
class AppStoreUpdateExecutor::Inbox {
public:
    // The task is queued before the stop is requested, so a woken run finds it. Both happen under
    // the lock, which keeps `arm` from replacing the stop source in between.
    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        tasks_.push_back(std::move(task));
        wake_.request_stop();
    }
    std::deque<std::function<void()>> take() {
        std::lock_guard lock(mutex_);
        // Empties the queue under the lock but leaves running the tasks to the caller, so a task
        // may itself post without blocking on this mutex.
        return std::exchange(tasks_, {});
    }
    // A token that is stopped as soon as a task is posted (at once when one is waiting).
    std::stop_token arm() {
        // A stop source cannot be reset, so each sleep gets a new one. The look at the queue
        // closes a gap: a task posted after `take` but before this call stopped the old source,
        // and without it the run would sleep on while the task waits.
        std::lock_guard lock(mutex_);
        wake_ = std::stop_source();
        if (!tasks_.empty()) wake_.request_stop();
        return wake_.get_token();
    }
    // Waiting tasks are dropped too, because they hold a pointer or reference to the executor that
    // is going away.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        tasks_.clear();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::stop_source wake_;
    bool closed_ = false;
};

// The store's observer: hands each event to the run's thread and returns at once.
class AppStoreUpdateExecutor::QueueObserver final : public AppStoreDownloadQueueObserver {
public:
    // The inbox is held weakly, since the store may keep the observer longer than the executor
    // lives. The executor reference is used only inside tasks, and those run on the run's thread.
    QueueObserver(AppStoreUpdateExecutor& executor, std::weak_ptr<Inbox> inbox) : executor_(executor), inbox_(std::move(inbox)) {}
    void statusChanged(const AppStoreDownload& download) override {
        // The download is copied into the task, because the task runs after this callback has
        // returned.
        post([download](AppStoreUpdateExecutor& e) { e.statusChanged(download); });
    }
    void changedWithAddition(const AppStoreDownload& download) override {
        post([download](AppStoreUpdateExecutor& e) { e.changedWithAddition(download); });
    }
    void changedWithRemoval(const AppStoreDownload& download) override {
        post([download](AppStoreUpdateExecutor& e) { e.changedWithRemoval(download); });
    }

private:
    void post(std::function<void(AppStoreUpdateExecutor&)> event) {
        if (auto inbox = inbox_.lock()) inbox->post([&executor = executor_, event = std::move(event)] { event(executor); });
    }
    AppStoreUpdateExecutor& executor_;
    std::weak_ptr<Inbox> inbox_;
};

// The clock is checked inside the initializer because it is dereferenced there, before the body
// could check it. The other required dependencies are checked in the body; the ones not checked
// here are tested where they are used.
AppStoreUpdateExecutor::AppStoreUpdateExecutor(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      clock_((requireDependency(dependencies_.clock, "AppStoreUpdateExecutor", "clock"), *dependencies_.clock)),
      inbox_(std::make_shared<Inbox>()) {
    requireDependency(dependencies_.store, "AppStoreUpdateExecutor", "store");
    requireDependency(dependencies_.runningApplications, "AppStoreUpdateExecutor", "runningApplications");
    requireDependency(dependencies_.quitPrompt, "AppStoreUpdateExecutor", "quitPrompt");
    if (!dependencies_.runPrivileged) missingRequiredDependency("AppStoreUpdateExecutor", "runPrivileged");
    observer_ = std::make_shared<QueueObserver>(*this, inbox_);
}

// Closing the inbox comes first, so an event that arrives while the observer is being removed is
// dropped instead of queued.
AppStoreUpdateExecutor::~AppStoreUpdateExecutor() {
    inbox_->close();
    if (observerIdentifier_) dependencies_.store->removeObserver(*observerIdentifier_);
}

// ---- the run's thread ----

void AppStoreUpdateExecutor::runTasksUntil(double until, const std::function<bool()>& done) {
    // Each round runs the posted tasks, then a due poll or watchdog, and only then asks whether to
    // stop. Tasks therefore run at least once even if `until` has passed. After a poll or watchdog
    // the round starts over, because either may have taken time or ended the run. Tasks may call
    // `pause` and so enter this loop again from inside.
    for (;;) {
        for (auto& task : inbox_->take()) task();
        const double now = clock_.now();
        if (pollDue_ && *pollDue_ <= now) {
            // Moved on before the poll, because the poll may stop the timer or pause; setting it
            // afterwards would bring a stopped timer back. The step is added to the due time and
            // not to now, so a late poll does not shift the later ones: due at 10 and run at 10.7,
            // the next is due at 12.
            pollDue_ = *pollDue_ + kPauseSeconds;
            pollDownload();
            continue;
        }
        if (watchdogDue_ && *watchdogDue_ <= now) {
            // Cleared before the call, so the watchdog fires once even if the handler enters this
            // loop again.
            watchdogDue_.reset();
            watchdogFired();
            continue;
        }
        if (done && done()) return;
        if (now >= until) return;
        double next = until;
        if (pollDue_) next = std::min(next, *pollDue_);
        if (watchdogDue_) next = std::min(next, *watchdogDue_);
        // Sleeps until the nearest of the limit, the poll and the watchdog, or until a task is
        // posted.
        clock_.sleepUntil(next, inbox_->arm());
    }
}

// Runs the loop for the given time but returns early once the run has ended. Returning says
// nothing about which of the two happened, so callers have to ask.
void AppStoreUpdateExecutor::pause(double seconds) {
    runTasksUntil(clock_.now() + seconds, [this] { return runEnded(); });
}

// Has three ways to act. Before the run it only keeps the first error, and without an error it
// does nothing; during the run, from another thread, it posts the work to the run's thread; on the
// run's own thread, or after the run, it cleans up directly.
void AppStoreUpdateExecutor::cleanup(std::optional<UpdateErrorValue> error) {
    {
        // The mutex is the one `executeUpdate` takes to mark its start and its end, so a cleanup
        // is either recorded before the run looks or finds the run active. It is released before
        // the direct call to `cleanupNow`.
        std::lock_guard lock(startMutex_);
        if (!runStarted_) {
            // Nothing runs yet: the run, when it comes, ends at once with the error.
            if (error && !cleanedUpBeforeRun_) cleanedUpBeforeRun_ = std::move(error);
            return;
        }
        if (runActive_.load() && std::this_thread::get_id() != runThread_.load()) {
            // The run's thread may be blocked in a command and takes no tasks then; the stop ends
            // the command so that the posted cleanup gets its turn.
            if (error) commandStop_.request_stop();
            inbox_->post([this, error = std::move(error)] { cleanupNow(error); });
            return;
        }
    }
    cleanupNow(error);
}

// Takes the run's state apart and then hands over its result: success without an error, failure
// with one. The order matters, since the store's download is cancelled by its identifier, which is
// set back to zero further down.
void AppStoreUpdateExecutor::cleanupNow(const std::optional<UpdateErrorValue>& error) {
    logLine("cleanup() called");
    stopPollingTimer();
    lastLoggedDownloadPercent_ = -1;
    lastLoggedInstallPercent_ = -1;
    // A cancelled update also stops the store's download of it.
    if (error && isExecutorCancellation(*error) && downloadItemIdentifier_ != 0 &&
        dependencies_.store->downloadForItemIdentifier(downloadItemIdentifier_))
        dependencies_.store->cancelDownload(downloadItemIdentifier_);
    // Events posted before the removal may still run later, which is why a handler such as
    // `handlePurchaseCompletion` checks for a current operation.
    if (observerIdentifier_) {
        dependencies_.store->removeObserver(*observerIdentifier_);
        observerIdentifier_.reset();
    }
    currentOperation_.reset();
    currentOperationID_.reset();
    purchase_.reset();
    versionBeforeUpdate_.reset();
    downloadItemIdentifier_ = 0;
    // Clearing the flag together with setting the result lets only the first cleanup decide; a
    // second one finds neither a waiting run nor an empty `completion_` and changes nothing in the
    // result.
    if (awaitingCompletion_) {
        awaitingCompletion_ = false;
        if (error) {
            logLine("Resuming completion continuation with error: " + describe(*error));
            completion_ = std::unexpected(*error);
        } else {
            logLine("Resuming completion continuation");
            completion_ = RunResult{};
        }
    } else if (error && runActive_.load() && !completion_ && !abandonedWith_) {
        // Nothing waits yet: the run stops at its next step with this error.
        abandonedWith_ = *error;
    }
}

// ---- values ----

std::optional<std::string> AppStoreUpdateExecutor::installedVersion(const std::filesystem::path& application) {
    // None when the bundle's property list cannot be read or has no version text, which also
    // happens for a moment while an installer swaps the bundle. The text is trimmed so that stray
    // blanks do not look like a new version.
    const auto info = readBundleInfoPlist(application);
    if (!info) return std::nullopt;
    const std::string* version = info->stringAt("CFBundleShortVersionString");
    if (version == nullptr) return std::nullopt;
    return trimWhitespace(*version);
}

// Allows 60 seconds plus one for each full 10 MB, at most 600. 250,000,000 bytes give 60 + 25 = 85
// seconds; 6,000,000,000 bytes would give 660 and are cut to 600. A negative size counts as zero
// and gives 60.
std::int64_t AppStoreUpdateExecutor::installerTimeout(std::int64_t totalBytes) {
    const std::int64_t bytes = std::max<std::int64_t>(totalBytes, 0);
    const std::int64_t seconds = 60 + bytes / 1'000'000 / 10;
    return std::clamp<std::int64_t>(seconds, 60, 600);
}

// Turns seconds into a number of two-second checks, at least 30: 85 seconds give 42 checks, 600
// give 300, and anything under 62 gives 30.
std::int64_t AppStoreUpdateExecutor::waitLimit(std::int64_t installerTimeoutSeconds) {
    return std::max<std::int64_t>(installerTimeoutSeconds / 2, 30);
}

// The identifier goes in twice, inside the parameter text and as a field of its own, and both have
// to name the same product.
AppStorePurchase AppStoreUpdateExecutor::makePurchase(std::uint64_t appStoreID) {
    const std::string id = std::to_string(appStoreID);
    return AppStorePurchase{"productType=C&price=0&salableAdamId=" + id + "&pg=default&appExtVrsId=0&pricingParameters=STDRDL",
                            "software", appStoreID};
}

// Looks for raw message keys that the store returned in place of a readable text. The match is
// case-sensitive and may be anywhere in the description.
bool AppStoreUpdateExecutor::isUnlocalizedCertificateError(std::string_view description) {
    return description.find("UNTRUSTED_CERT") != std::string_view::npos ||
           description.find("_TITLE") != std::string_view::npos || description.find("_BODY") != std::string_view::npos;
}

// A description made of raw message keys is logged as it came and replaced by advice the user can
// act on. Other descriptions pass through unchanged, and a missing error gets a general sentence.
UpdateErrorValue AppStoreUpdateExecutor::mapStoreError(const std::optional<AppStoreError>& error) {
    const std::string description = error ? error->description : "The App Store reported a failed download.";
    if (isUnlocalizedCertificateError(description)) {
        logLine("CommerceKit returned unlocalized cert error: " + description, UpdateLogLevel::warning);
        return ClassifiedError(UpdateExecutionError{
            UpdateExecutionError::Kind::installationError,
            "App Store certificate validation failed. Please check your date & time settings are correct, then try again."});
    }
    return ForeignError{description};
}

namespace {

// The artifact type comes from the extension of the download address and stays empty when the
// update has none.
UpdateFailureContext appStoreFailureContext(const UpdateOperationSubject& operation) {
    std::optional<ArtifactType> artifactType;
    if (const auto& url = operation.updateInfo.downloadURL) artifactType = artifactTypeFromExtension(url->pathExtension());
    return executorFailureContext(operation, artifactType);
}

}  // namespace

// The failure for a purchase that did not get under way: no answer in time, a store error from one
// of the known domains, or an answer without any download to follow.
UpdateFailure AppStoreUpdateExecutor::startupFailure(const UpdateOperationSubject& operation) {
    return UpdateFailure{UpdateErrorCategory::appStoreAutomationUnavailable,
                         "Tandrel could not start this App Store update with an available internal strategy. Nothing was changed.",
                         appStoreFailureContext(operation)};
}

UpdateFailure AppStoreUpdateExecutor::unconfirmedInstallationFailure(const UpdateOperationSubject& operation) {
    return UpdateFailure{UpdateErrorCategory::installationFailed,
                         "The App Store update was downloaded, but Tandrel could not confirm installation. System changes "
                         "may have occurred; retry verification from Tandrel.",
                         appStoreFailureContext(operation)};
}

// The wording depends on how far `runMasWay` got, so it has to run first. Once a `mas` command was
// run, the message no longer says that nothing was changed.
UpdateFailure AppStoreUpdateExecutor::storeUnavailableFailure(const AppUpdateOperation& operation) const {
    std::string message;
    switch (masTried_) {
        case MasTried::notInstalled:
            message = "App Store updates need the mas tool, which is not installed, and the App Store's download queue is "
                      "not available on this system. Nothing was changed.";
            break;
        case MasTried::noIdentifier:
            message = "The App Store identifier of this app could not be found for mas, and the App Store's download queue "
                      "is not available on this system. Nothing was changed.";
            break;
        case MasTried::ran:
            message = "mas did not install this update, and the App Store's download queue is not available on this system.";
            break;
    }
    return UpdateFailure{UpdateErrorCategory::appStoreAutomationUnavailable, std::move(message),
                         appStoreFailureContext(operation.subject())};
}

// An answer counts only if it names exactly the bundle identifier that was asked for. A search for
// com.example.app that comes back with com.example.app2 gives none, as does a missing track
// identifier or one below 1.
std::optional<std::uint64_t> AppStoreUpdateExecutor::lookedUpAppStoreID(
    std::optional<std::int64_t> trackId, const std::optional<std::string>& answeredBundleIdentifier,
    std::string_view bundleIdentifier) {
    if (!trackId || *trackId < 1 || !answeredBundleIdentifier || *answeredBundleIdentifier != bundleIdentifier)
        return std::nullopt;
    return static_cast<std::uint64_t>(*trackId);
}

std::optional<std::filesystem::path> AppStoreUpdateExecutor::findMasExecutable() const {
    for (const auto& candidate : dependencies_.masCandidates) {
        std::error_code error;
        // The first candidate that exists wins, so the order of the list is the preference. The
        // overload with an error code does not throw for a path that cannot be examined; such a
        // path counts as absent.
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return std::nullopt;
}

// The lookup is an optional dependency; without it the identifier stays unknown. It receives the
// stop token that `cleanup` triggers, so a cancellation can reach a lookup in progress.
std::optional<std::uint64_t> AppStoreUpdateExecutor::lookupAppStoreID(const AppUpdateOperation& operation) {
    if (!dependencies_.lookupAppStoreID) return std::nullopt;
    return dependencies_.lookupAppStoreID(operation.installation().bundleIdentifier, commandStop());
}

// A queue item without a status is not counted as active, nor is one that failed or was cancelled.
bool AppStoreUpdateExecutor::hasActiveDownload(std::uint64_t itemIdentifier) const {
    const auto download = dependencies_.store->downloadForItemIdentifier(itemIdentifier);
    return download && download->status && !download->status->isFailed && !download->status->isCancelled;
}

// ---- the run ----

std::expected<void, UpdateErrorValue> AppStoreUpdateExecutor::executeUpdate(
    const std::shared_ptr<AppUpdateOperation>& operation) {
    {
        std::lock_guard lock(startMutex_);
        runStarted_ = true;
        // Ended before it began: nothing is looked at or started.
        if (cleanedUpBeforeRun_) return std::unexpected(*cleanedUpBeforeRun_);
        // Set before the run counts as active, so that `cleanup` can tell a call made on this
        // thread from one that must be posted.
        runThread_.store(std::this_thread::get_id());
        runActive_.store(true);
    }
    // Marks the end on every way out of the run. It takes the start mutex because `cleanup`
    // decides and posts under it; without that, a cleanup could post to a run that has just ended.
    struct RunEnd {
        AppStoreUpdateExecutor& executor;
        ~RunEnd() {
            std::lock_guard lock(executor.startMutex_);
            executor.runActive_.store(false);
            executor.runThread_.store(std::thread::id());
        }
    } runEnd{*this};

    currentOperation_ = operation;
    currentOperationID_ = operation->id();
    commerceKitCallbackReceived_ = false;
    // Read before anything can replace the application, since the later checks recognise an
    // installation by a change from this version.
    versionBeforeUpdate_ = installedVersion(operation->installation().installLocation);
    operation->start();

    // An empty result means that `mas` did not settle the update and the store is tried next; a
    // value ends the run, whether it holds success or an error.
    if (auto ended = runMasWay(*operation)) return *ended;
    return runStoreWay(*operation);
}

// Tries `mas upgrade` and then `mas install`. Success or an abandoned run ends the update; a
// missing tool, an unresolved identifier or a failed attempt returns empty and leaves the update
// to the store way.
std::optional<AppStoreUpdateExecutor::RunResult> AppStoreUpdateExecutor::runMasWay(AppUpdateOperation& operation) {
    // Turns the error left by `cleanupNow` into a result. The outer optional says whether the run
    // is over, the inner value why.
    const auto abandoned = [this]() -> std::optional<RunResult> {
        if (abandonedWith_) return std::unexpected(*abandonedWith_);
        return std::nullopt;
    };
    bool isAppStoreAction = false;
    std::optional<std::uint64_t> id = actionAppStoreID(operation, &isAppStoreAction);
    // Another kind of action is not reported here; `runStoreWay` refuses it with a
    // missing-metadata error.
    if (!isAppStoreAction) return std::nullopt;
    if (!id) {
        operation.log("App Store ID not available, looking it up…", LogLevel::info);
        id = lookupAppStoreID(operation);
        if (auto ended = abandoned()) return ended;
        if (!id) {
            operation.log("Could not resolve App Store ID, skipping mas", LogLevel::warning);
            return std::nullopt;
        }
        operation.log("Found App Store ID: " + std::to_string(*id), LogLevel::info);
    }
    const auto mas = findMasExecutable();
    if (!mas) {
        masTried_ = MasTried::notInstalled;
        operation.log("mas CLI is unavailable; trying Tandrel's CommerceKit driver", LogLevel::warning);
        return std::nullopt;
    }
    masTried_ = MasTried::ran;
    const std::optional<std::string> before = installedVersion(operation.installation().installLocation);

    for (const std::string_view step : {std::string_view("upgrade"), std::string_view("install")}) {
        if (auto ended = abandoned()) return ended;
        runMasCommand(operation, *mas, step, *id);
        if (auto ended = abandoned()) return ended;
        // Only `notInstalled` leads on to the next command. `tryStore` leaves the loop even after
        // the upgrade, so the install step is skipped then.
        switch (masOutcome(operation, *id, step, before)) {
            case MasOutcome::installed: return RunResult{};
            case MasOutcome::abandoned: return abandoned();
            case MasOutcome::tryStore: return std::nullopt;
            case MasOutcome::notInstalled: break;
        }
    }
    return std::nullopt;
}

// Reports what the command said but returns no result, because neither its output nor its error
// decides the outcome; `masOutcome` does, from the store's queue and the version on disk.
void AppStoreUpdateExecutor::runMasCommand(AppUpdateOperation& operation, const std::filesystem::path& mas,
                                           std::string_view step, std::uint64_t appStoreID) {
    const std::string id = std::to_string(appStoreID);
    const std::string word(step);
    if (step == "upgrade") {
        logLine("Starting mas upgrade for App Store ID: " + id);
        operation.log("Updating via mas upgrade (App Store ID: " + id + ")…", LogLevel::info);
    } else {
        logLine("Starting mas install for App Store ID: " + id);
        operation.log("Trying mas install " + id + "…", LogLevel::info);
    }
    // From here on the store's tool may change the application.
    operation.targetMutation().setState(true);
    auto output = dependencies_.runPrivileged(mas.string(), {word, id}, kMasCommandTimeout, commandStop());
    if (output) {
        const std::string trimmed = trimWhitespace(*output);
        if (!trimmed.empty()) operation.log("mas " + word + " output: " + trimmed, LogLevel::info);
        return;
    }
    const PrivilegedCommandError& error = output.error();
    // Handled apart from a failing command, because the helper that runs commands needs repair and
    // the tool itself was not run.
    if (std::holds_alternative<WardkeepRepairRequiredError>(error)) {
        if (step == "upgrade") logLine("Privileged helper needs repair; mas upgrade was not run", UpdateLogLevel::warning);
        operation.log(describe(error), LogLevel::warning);
        return;
    }
    // Only this kind of error carries an exit code and the command's error text; the remaining
    // ones are logged through `describe`.
    if (const auto* runner = std::get_if<PrivilegedCommandRunnerError>(&error);
        runner != nullptr && runner->kind == PrivilegedCommandRunnerError::Kind::executionFailed) {
        const std::string line =
            "mas " + word + " failed (exit " + std::to_string(runner->exitCode) + "): " + runner->stderrText;
        if (step == "upgrade") logLine(line);
        operation.log(line, LogLevel::warning);
        return;
    }
    const std::string line = "mas " + word + " failed: " + describe(error);
    if (step == "upgrade") logLine(line);
    operation.log(line, LogLevel::warning);
}

// Judges a finished `mas` command. A download still active in the store's queue is followed first;
// otherwise the version is checked at once and then again while the system installer may be
// working.
AppStoreUpdateExecutor::MasOutcome AppStoreUpdateExecutor::masOutcome(AppUpdateOperation& operation,
                                                                      std::uint64_t appStoreID, std::string_view step,
                                                                      const std::optional<std::string>& versionBefore) {
    const auto& application = operation.installation().installLocation;
    const std::string& expected = operation.updateInfo().latestVersion;
    const std::string word(step);
    const auto installed = [&]() -> std::optional<std::string> {
        auto version = installedVersion(application);
        // A version missing before the update is treated as empty text, so any non-empty version
        // found now counts as a change: none before and 3.1 now means installed.
        if (version && (*version == expected || *version != versionBefore.value_or(""))) return version;
        return std::nullopt;
    };
    const auto succeeded = [&](const std::string& version) {
        operation.log("Update completed via mas " + word + " (" + orQuestionMark(versionBefore) + " -> " + version + ")",
                      LogLevel::info);
        if (dependencies_.invalidateMasOutdated) dependencies_.invalidateMasOutdated();
        return MasOutcome::installed;
    };

    // The command can return while the store goes on downloading, so the queue is asked before an
    // unchanged version is taken as a failure.
    if (hasActiveDownload(appStoreID)) {
        logLine("Active download found in queue after mas " + word + " — monitoring it");
        operation.log("Download in progress, monitoring…", LogLevel::info);
        if (monitorQueuedDownload(appStoreID, kQueuedDownloadChecks, application, expected, versionBefore, operation)) {
            operation.log("Update completed via mas (" + orQuestionMark(versionBefore) + " -> " +
                              orQuestionMark(installedVersion(application)) + ")",
                          LogLevel::info);
            if (dependencies_.invalidateMasOutdated) dependencies_.invalidateMasOutdated();
            return MasOutcome::installed;
        }
        // A false result from the monitor also covers an abandoned run, which must not go on to
        // the store.
        if (abandonedWith_) return MasOutcome::abandoned;
        operation.log("mas download finished but version unchanged (" + orQuestionMark(versionBefore) + " -> " +
                          orQuestionMark(installedVersion(application)) + ", expected " + expected + ")",
                      LogLevel::warning);
        operation.log("mas could not update " + operation.installation().name + ", trying CommerceKit…", LogLevel::warning);
        return MasOutcome::tryStore;
    }
    if (auto version = installed()) return succeeded(*version);

    operation.log("Waiting for system installer to finish…", LogLevel::info);
    operation.setProgress(0.9);
    for (int wait = 1; wait <= kMasSettleWaits; ++wait) {
        pause(kPauseSeconds);
        if (abandonedWith_) return MasOutcome::abandoned;
        if (wait < kMasSettleWaits) {
            if (auto version = installed()) return succeeded(*version);
        }
    }
    // Only the upgrade has a second command to follow it; after the install the store way is next.
    if (step == "upgrade") return MasOutcome::notInstalled;
    operation.log("mas could not update " + operation.installation().name + ", trying CommerceKit…", LogLevel::warning);
    return MasOutcome::tryStore;
}

// Follows a download that `mas` started, checking the version, then the queue, after each pause.
// True means the version changed; false covers a stopped or vanished download, the end of the
// checks and an abandoned run.
bool AppStoreUpdateExecutor::monitorQueuedDownload(std::uint64_t itemIdentifier, std::int64_t maximumChecks,
                                                   const std::filesystem::path& application,
                                                   const std::string& expectedVersion,
                                                   const std::optional<std::string>& previousVersion,
                                                   AppUpdateOperation& operation) {
    // Needed because the counter is compared with the maximum only after its first increase; a
    // maximum of zero would never be met.
    if (maximumChecks <= 0) return false;
    int lastLogged = -1;
    for (std::int64_t n = 0;;) {
        pause(kPauseSeconds);
        if (abandonedWith_) return false;
        // Looked at before the queue, because a finished download may already have left it.
        const auto version = installedVersion(application);
        if (version && (*version == expectedVersion || *version != previousVersion.value_or(""))) return true;
        const auto download = dependencies_.store->downloadForItemIdentifier(itemIdentifier);
        if (!download || !download->status) {
            // A missing item is tolerated for the first nine checks (n from 0 to 8), while it may
            // still be on its way into the queue. n counts all checks and not just the misses, so
            // from the tenth on a single miss is enough to stop.
            if (n > 8) return false;
        } else {
            const AppStoreDownloadStatus& status = *download->status;
            const AppStoreDownloadPhase& phase = status.activePhase;
            // A total of zero means no measurable progress yet and would divide by zero below.
            if (phase.totalProgressValue > 0) {
                const double share = double(phase.progressValue) / double(phase.totalProgressValue);
                const bool downloading = phase.phaseType == 0;
                // Downloading fills the first four fifths of the bar and installing the rest: half
                // a download shows 0.4, half an installation 0.9.
                operation.setProgress(downloading ? 0.8 * share : 0.8 + 0.2 * share);
                const int percent = static_cast<int>(share * 100);
                // Logs in steps of at least ten points. Starting from -1, the first line comes at
                // 9 percent or more; after one at 12 the next comes at 22 or later.
                if (percent >= lastLogged + 10) {
                    operation.log(std::string(downloading ? "Downloading" : "Installing") + ": " + std::to_string(percent) + "%",
                                  LogLevel::info);
                    lastLogged = percent;
                }
            }
            if (status.isFailed || status.isCancelled) {
                operation.log("Download stopped: " + (status.error ? status.error->description
                                                                   : std::string("the App Store stopped the download")),
                              LogLevel::warning);
                return false;
            }
        }
        if (n != 0 && n % 15 == 0)
            operation.log("Waiting for install to finish… (" + std::to_string(2 * n) + "s)", LogLevel::info);
        ++n;
        if (n == maximumChecks) return false;
    }
}

// Quits the application, settles the identifier, starts the purchase and then serves tasks until
// `cleanupNow` has filled `completion_`. Problems found before the purchase are returned directly,
// without a cleanup.
AppStoreUpdateExecutor::RunResult AppStoreUpdateExecutor::runStoreWay(AppUpdateOperation& operation) {
    const AppInstallation& installation = operation.installation();
    logLine("Reached CommerceKit path for " + installation.name);
    operation.log("Preparing App Store update for " + installation.name + "...", LogLevel::info);
    if (!dependencies_.store->isAvailable()) {
        operation.log("The App Store's download queue is not available on this system", LogLevel::error);
        return std::unexpected(storeUnavailableFailure(operation));
    }
    // The updater must not quit itself, as that would end the run. If its own identifier is
    // unknown, the application is treated like any other.
    if (!dependencies_.ownBundleIdentifier || installation.bundleIdentifier != *dependencies_.ownBundleIdentifier) {
        if (auto quit = quitRunningApplication(operation); !quit) return std::unexpected(quit.error());
    }
    // Quitting includes pauses, in which a posted cleanup may have ended the run.
    if (abandonedWith_) return std::unexpected(*abandonedWith_);

    bool isAppStoreAction = false;
    // Worked out again from the action, because an identifier that `runMasWay` looked up is not
    // kept; without one in the action the lookup is repeated here.
    std::optional<std::uint64_t> id = actionAppStoreID(operation, &isAppStoreAction);
    if (!isAppStoreAction)
        return std::unexpected(ClassifiedError(
            UpdateExecutionError{UpdateExecutionError::Kind::missingMetadata, "Invalid update action for App Store"}));
    if (!id) {
        operation.log("Fetching App Store ID...", LogLevel::info);
        id = lookupAppStoreID(operation);
        if (abandonedWith_) return std::unexpected(*abandonedWith_);
        if (!id)
            return std::unexpected(
                ClassifiedError(UpdateExecutionError{UpdateExecutionError::Kind::missingMetadata, "App Store ID not available"}));
        operation.log("Found App Store ID: " + std::to_string(*id), LogLevel::info);
    } else {
        operation.log("Using App Store ID: " + std::to_string(*id), LogLevel::info);
    }

    appStoreID_ = *id;
    // Set before the purchase, so that a cleanup from now on resumes the wait below instead of
    // leaving its error in `abandonedWith_`, which the wait does not look at.
    awaitingCompletion_ = true;
    // The purchase starts the store's own download and installation of the application.
    operation.targetMutation().setState(true);
    dependencies_.store->performPurchase(
        makePurchase(*id), [inbox = std::weak_ptr<Inbox>(inbox_), this, id = *id](AppStorePurchaseAnswer answer) {
            // The answer may come on another thread and after the executor is gone. `this` is
            // therefore used only inside the posted task, and a lost inbox drops the answer.
            if (auto live = inbox.lock())
                live->post([this, answer = std::move(answer), id] { handlePurchaseCompletion(answer, id); });
        });
    watchdogDue_ = clock_.now() + kPurchaseWatchdogSeconds;
    // The hour in the wait below is only the length of one round and not a time limit; the loop
    // goes on until a result is there.
    logLine("Awaiting CommerceKit completion…");
    while (!completion_) runTasksUntil(clock_.now() + 3600, [this] { return completion_.has_value(); });
    watchdogDue_.reset();
    if (*completion_) logLine("CommerceKit continuation resumed — executeUpdate returning");
    return *completion_;
}

// Compares the whole identifier, so helper processes with a longer one do not count as the
// application.
bool AppStoreUpdateExecutor::isApplicationRunning(const std::string& bundleIdentifier) const {
    for (const auto& application : dependencies_.runningApplications->runningApplications())
        if (application.bundleIdentifier == bundleIdentifier) return true;
    return false;
}

// Lets the update go on if the application is not running, has quit, or could not be asked to
// quit, which is only logged as a warning. It stops the update if the user refuses or the
// application is still open at the end.
std::expected<void, UpdateErrorValue> AppStoreUpdateExecutor::quitRunningApplication(AppUpdateOperation& operation) {
    const AppInstallation& installation = operation.installation();
    const std::string& name = installation.name;
    if (!isApplicationRunning(installation.bundleIdentifier)) return {};
    operation.log(name + " is currently running. It needs to be quit before updating.", LogLevel::info);
    const bool forceClose = dependencies_.forceCloseRunningApps && dependencies_.forceCloseRunningApps();
    if (!forceClose &&
        !dependencies_.quitPrompt->askToQuitWithTexts(QuitPromptTexts::forAppStoreUpdate(name), name)) {
        operation.log("Update cancelled by user", LogLevel::info);
        // A refusal is returned as a cancellation and not as a failure of the update.
        return std::unexpected(ClassifiedError(UpdateExecutionError::cancellation()));
    }
    operation.log("Quitting " + name + "...", LogLevel::info);

    // Searches the list of running applications each time it is called, so the forced quit acts on
    // a process that is still there and not on the one found before the wait.
    const auto firstInstance = [&]() -> std::optional<RunningApplication> {
        for (const auto& application : dependencies_.runningApplications->runningApplications())
            if (application.bundleIdentifier == installation.bundleIdentifier) return application;
        return std::nullopt;
    };
    const auto instance = firstInstance();
    if (!instance || !dependencies_.runningApplications->terminate(*instance)) {
        operation.log("⚠️ Could not find app process. Update may fail if app is running.", LogLevel::warning);
        return {};
    }
    operation.log("Waiting for app to quit...", LogLevel::info);
    pause(3);
    if (!isApplicationRunning(installation.bundleIdentifier)) {
        operation.log("✅ App quit successfully", LogLevel::info);
        return {};
    }
    // An application that did not quit when asked may be holding unsaved work: it is forced only
    // with the force-quit setting on.
    if (forceClose) {
        operation.log("App still running. Force quitting...", LogLevel::warning);
        if (const auto remaining = firstInstance()) dependencies_.runningApplications->forceTerminate(*remaining);
        pause(5);
        if (!isApplicationRunning(installation.bundleIdentifier)) {
            operation.log("✅ App quit successfully", LogLevel::info);
            return {};
        }
    }
    operation.log("❌ Could not quit " + name + ". Please quit it manually.", LogLevel::error);
    return std::unexpected(ClassifiedError(UpdateExecutionError{
        UpdateExecutionError::Kind::appRunning, name + " is still running. Please quit it manually before updating."}));
}

// Limits only the time until the store answers the purchase. Once an answer has arrived, the
// download may take longer and this does nothing.
void AppStoreUpdateExecutor::watchdogFired() {
    if (!currentOperation_ || commerceKitCallbackReceived_) return;
    logLine("CommerceKit did not respond within 60 seconds");
    currentOperation_->log("CommerceKit did not respond within 60 seconds", LogLevel::warning);
    // The failure is built from the operation before `cleanupNow` runs and lets go of it.
    cleanupNow(startupFailure(currentOperation_->subject()));
}

// Runs on the run's thread and decides how the purchase goes on: an error ends the run, a usable
// download is observed, and an answer without one falls back to a download already in the queue.
void AppStoreUpdateExecutor::handlePurchaseCompletion(const AppStorePurchaseAnswer& answer, std::uint64_t appStoreID) {
    logLine("CKPurchaseController callback fired — self=alive");
    // An answer can arrive after a timeout or a cancellation has already ended the run.
    if (!currentOperation_) {
        logLine("CKPurchaseController callback: self or operation is nil — ignoring");
        return;
    }
    commerceKitCallbackReceived_ = true;
    const std::size_t downloadCount = answer.downloads ? answer.downloads->size() : 0;
    logLine("CKPurchaseController callback: error=" + (answer.error ? answer.error->description : std::string("none")) +
            ", downloads=" + std::to_string(downloadCount));
    // Keeps the operation alive through the pause and the cleanups below, which may reset the
    // member.
    auto operation = currentOperation_;

    if (answer.error) {
        const AppStoreError& error = *answer.error;
        logLine("Purchase controller error: " + error.description, UpdateLogLevel::error);
        // writeLog redacts the user information (it may name the account).
        logLine("  Domain: " + error.domain + ", Code: " + std::to_string(error.code) + ", UserInfo: " + error.userInfo);
        // Errors from these three domains become the general startup failure; the others keep
        // their own description through `mapStoreError`.
        if (error.domain == "SSErrorDomain" || error.domain == "AMSErrorDomain" || error.domain == "PKInstallErrorDomain") {
            operation->log("Direct App Store automation could not start", LogLevel::warning);
            cleanupNow(startupFailure(operation->subject()));
        } else {
            cleanupNow(mapStoreError(error));
        }
        return;
    }

    // Used only after the download's identifier is set. The observer's own identifier is kept so
    // that `cleanupNow` or the destructor can remove it.
    const auto registerObserver = [&] {
        observerIdentifier_ = dependencies_.store->addObserver(observer_);
        logLine("Observer added. Identifier: " + std::to_string(*observerIdentifier_));
    };
    const bool firstHasItem = downloadCount > 0 && answer.downloads->front().itemIdentifier.has_value();
    // The first download is the one that is followed; the others are only logged. Without its
    // identifier or the purchase, the answer is treated as if it held no downloads.
    if (firstHasItem && answer.purchase) {
        purchase_ = answer.purchase;
        downloadItemIdentifier_ = *answer.downloads->front().itemIdentifier;
        logLine("Purchase response: itemID=" + std::to_string(purchase_->itemIdentifier) +
                ", downloads=" + std::to_string(downloadCount) + ", downloadID=" + std::to_string(downloadItemIdentifier_));
        for (std::size_t index = 0; index < downloadCount; ++index) {
            const AppStoreDownload& download = (*answer.downloads)[index];
            logLine("  Download[" + std::to_string(index) + "]: ID=" + std::to_string(download.itemIdentifier.value_or(0)) +
                    ", status=" + (download.status ? download.status->description : std::string("nil")));
        }
        registerObserver();
        operation->log("Update initiated. Waiting for download to start...", LogLevel::info);
        operation->setProgress(0.05);
        // Gives the store a moment to put the download into its queue. Posted events and cleanups
        // run meanwhile, so the operation may be gone afterwards.
        pause(0.5);
        if (!currentOperation_) return;  // the run ended meanwhile
        // This listing only feeds the log; the lookup by identifier that follows decides how to go
        // on.
        if (const auto queued = dependencies_.store->downloads()) {
            logLine("Queue after refresh: " + std::to_string(queued->size()) + " downloads");
            for (const auto& download : *queued)
                logLine("  Queue item: ID=" + std::to_string(download.itemIdentifier.value_or(0)));
        }
        const auto found = dependencies_.store->downloadForItemIdentifier(downloadItemIdentifier_);
        if (!found) {
            logLine("Download " + std::to_string(downloadItemIdentifier_) + " NOT in queue — starting polling");
            startPollingTimer();
        } else {
            logLine("Download " + std::to_string(downloadItemIdentifier_) + " found in queue. Status: " +
                    (found->status ? found->status->description : std::string("nil")));
            operation->log("Download in queue", LogLevel::info);
            pollDownload();
        }
        return;
    }

    logLine("No downloads in response — checking existing queue");
    // The store may already be downloading this application and then offer nothing new. The queue
    // is searched by the App Store identifier here, because the answer gave no usable download
    // identifier.
    if (dependencies_.store->downloadForItemIdentifier(appStoreID)) {
        logLine("Found existing download in queue for " + std::to_string(appStoreID));
        purchase_ = answer.purchase;
        downloadItemIdentifier_ = appStoreID;
        registerObserver();
        operation->log("Monitoring existing download…", LogLevel::info);
        startPollingTimer();
        return;
    }
    logLine("No downloads and no existing queue item — contained failure");
    operation->log("App Store update could not be started inside Tandrel", LogLevel::warning);
    cleanupNow(startupFailure(operation->subject()));
}

}  // namespace tandrel
