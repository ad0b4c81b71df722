// The job manager's runner thread: the start-up settlement, the queue, each job's route and its
// completion. State is touched only inside onMain(), on the main thread.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <ranges>
#include <sstream>
#include <type_traits>

#include "base/Log.h"
#include "base/Regex.h"
#include "base/SensitiveTextRedaction.h"
#include "base/Text.h"
#include "homebrew/BrewJobManager.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "BrewJob";

// A file that can't be opened reads as empty text, so a job whose log is gone is judged like one
// that logged nothing. Bytes that aren't valid UTF-8 are replaced before the text reaches the
// parsers.
std::string readText(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return {};
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    return replacingInvalidUTF8(bytes.str());
}

// Redacts first and flattens afterwards, so the redaction sees the text with its line breaks still
// in place.
std::string oneLine(std::string_view text) { return flattenNewlines(redactSensitiveText(text)); }

// The first character must be a letter or digit, so a name can't be read as an option: "foo@16"
// passes, "--all" and the empty string don't.
bool isServiceName(std::string_view name) {
    static const Regex pattern = Regex::fromLiteral("^[A-Za-z0-9][A-Za-z0-9._@+-]*$");
    return pattern.matchesWhole(name);
}

}  // namespace

// A job that passed the start: its copy from before the start, and its route.
struct BrewJobManager::Started {
    // The route decides who does the work in runJob(): the caller's own function, the brew path
    // with parsed words, or the shell with the whole command text.
    enum class Route { override, brewArguments, shell };
    BrewJob copy;
    Route route = Route::shell;
    std::vector<std::string> words;  // the brew arguments
};

// The work runs as a posted task and its result or exception travels back through a promise. The
// calling thread blocks meanwhile, so `work` may capture its locals by reference. Calling this
// from the main thread would wait for a task that can't start.
template <class F>
auto BrewJobManager::onMain(F work) -> decltype(work()) {
    using R = decltype(work());
    // Shared because the posted task may outlive this call, which leaves early on shutdown, and
    // because std::function needs a copyable callable while a promise can only be moved.
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> answer = promise->get_future();
    post([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                promise->set_value();
            } else {
                promise->set_value(work());
            }
        } catch (...) {
            // An exception thrown by the work is rethrown on the job thread by get(), so it
            // doesn't unwind through the main thread's task loop.
            promise->set_exception(std::current_exception());
        }
    });
    // The main thread may be ending the manager; then the answer never comes.
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (shutdown_.stop_requested()) throw Shutdown{};
    return answer.get();
}

// ---- the queue ----

void BrewJobManager::startUp() {
    // Settlement belongs to this call alone: if a runner is already active, nothing is settled.
    if (!options_.automaticallyRunsJobs || runnerActive_) return;
    startRunner(true);
}

// Cheap to call after each queued job. A runner that is already active looks through the list
// again after every job, so it finds the new one by itself.
void BrewJobManager::startQueueIfNeeded() {
    if (!options_.automaticallyRunsJobs || runnerActive_) return;
    startRunner(false);
}

void BrewJobManager::startRunner(bool settleFirst) {
    // A runner that ended has already cleared runnerActive_ and is returning.
    if (runner_.joinable()) runner_.join();
    // Set before the thread exists, so a second start request on the main thread is turned away
    // even if the new thread hasn't run yet.
    runnerActive_ = true;
    runner_ = std::jthread([this, settleFirst] { runnerLoop(settleFirst); });
}

// With no job running this gives an empty token, which never reports a stop. The lock is needed
// because the runner thread clears jobStop_ while the main thread may be using it.
std::stop_token BrewJobManager::currentJobStop() {
    std::lock_guard lock(jobStopMutex_);
    return jobStop_ ? jobStop_->get_token() : std::stop_token{};
}

// Each round makes one decision on the main thread and then acts on it here: end, wait, or run the
// job just started. Shutdown leaves through an exception from whichever onMain() call notices it
// first, so no step after that call runs.
void BrewJobManager::runnerLoop(bool settleFirst) {
    enum class Next { end, wait, ran };
    try {
        if (settleFirst) reconcileInterruptedJobs();
        while (!shutdown_.stop_requested()) {
            std::optional<Started> started;
            const Next next = onMain([&] {
                // New jobs go in at the front, so searching from the back finds the one that has
                // waited longest.
                const auto queued = std::ranges::find_if(std::views::reverse(jobs_), [](const BrewJob& job) {
                    return job.status == BrewJobStatus::queued;
                });
                if (queued == std::views::reverse(jobs_).end()) {
                    // Cleared in the same main-thread task that found the queue empty. A job
                    // inserted before this task is found by the search, and one inserted after it
                    // sees false and starts a new runner; clearing it later would leave a gap in
                    // which a job could be stranded.
                    runnerActive_ = false;
                    return Next::end;
                }
                const bool running = std::ranges::any_of(
                    jobs_, [](const BrewJob& job) { return job.status == BrewJobStatus::running; });
                // Only one job may be running at a time. A job can still be listed as running here
                // without this loop having it in hand, so the queue holds back and looks again
                // later.
                if (running) return Next::wait;
                // base() of a reverse iterator points one past its element, hence the minus one:
                // with three jobs and the last one queued, base() is the end, the distance is 3
                // and the position is 2.
                started = startJob(static_cast<std::size_t>(std::distance(jobs_.begin(), queued.base()) - 1));
                return Next::ran;
            });
            if (next == Next::end) return;
            if (next == Next::wait) {
                std::mutex mutex;
                std::condition_variable_any wake;
                std::unique_lock lock(mutex);
                // The condition is never true, so only the poll interval or a shutdown request
                // ends the wait. The mutex guards nothing; the wait merely requires one.
                wake.wait_for(lock, shutdown_.get_token(), std::chrono::duration<double>(kQueuePollSeconds),
                              [] { return false; });
                continue;
            }
            // Empty when startJob() refused the job. That job is then no longer queued, so the
            // next round moves on to the next one without waiting.
            if (started) runJob(*started, currentJobStop());
            // Drops the stop source once the run is over, so a late cancellation finds no owner
            // and can't be taken for a stop of the next job.
            std::lock_guard lock(jobStopMutex_);
            jobStop_.reset();
            jobStopOwner_.reset();
        }
    } catch (const Shutdown&) {
    } catch (const std::future_error&) {
        // The main executor dropped a task while shutting down: nothing is left to run for.
    }
}

// Runs on the main thread and either ends the job as failed, returning nothing, or marks it
// running and returns its route. A refused job never reaches complete(), so the record is finished
// and saved here.
std::optional<BrewJobManager::Started> BrewJobManager::startJob(std::size_t position) {
    BrewJob& job = jobs_[position];
    const BrewJob copy = job;
    // The erase comes first, so any restored job loses its mark on its first start, whether or not
    // its command is then accepted.
    if (restoredJobs_.erase(job.id) > 0 && !isProducerCommand(job.type, job.command)) {
        // Read back from the file, not queued by this process: run only what a producer makes.
        job.status = BrewJobStatus::failed;
        job.finishedAt = now();
        job.outcomeDetail = std::string(kRestoredCommandRefused);
        job.followUp = BrewJobFollowUp::retry;
        appendLog(job, std::string(kRestoredCommandRefused) + "\n");
        writeLog("Dropped a restored job whose command is not one Tandrel creates job=" + job.id.text() +
                     " action=" + std::string(rawValue(job.type)),
                 UpdateLogLevel::warning, kCategory);
        finishRecord(job);
        changed(Field::jobs);
        saveJobs();
        return std::nullopt;
    }
    // Asked at each job's start and not when it is queued, so a gate that closes while jobs wait
    // still holds them back.
    const BrewJobGateAnswer gate = options_.safetyGate ? options_.safetyGate() : BrewJobGateAnswer{};
    if (!gate.allowed) {
        job.status = BrewJobStatus::failed;
        job.finishedAt = now();
        appendLog(job, gate.message.value_or("Homebrew installation paused by Tandrel's safety control.") + "\n");
        finishRecord(job);
        changed(Field::jobs);
        saveJobs();
        return std::nullopt;
    }
    activeJobId_ = job.id;
    changed(Field::activeJobId);
    job.status = BrewJobStatus::running;
    job.startedAt = now();
    changed(Field::jobs);
    // Written as running before any command begins. If the process dies during the run, the next
    // start-up finds this status in the file and settles the job.
    saveJobs();
    logEvent(job, "started", "Starting " + std::string(title(job.type)) + ".", UpdateLogLevel::info);
    {
        // Created in the same main-thread task that marks the job running, so a cancellation on
        // the main thread can't see a running job without its stop source.
        std::lock_guard lock(jobStopMutex_);
        jobStop_.emplace();
        jobStopOwner_ = job.id;
    }
    if (options_.executionOverride) return Started{copy, Started::Route::override, {}};
    const CustomCommandInvocation invocation = customCommandArguments(copy.command);
    if (const auto* brew = std::get_if<CustomCommandInvocation::BrewArguments>(&invocation.value))
        return Started{copy, Started::Route::brewArguments, brew->words};
    // The shell route runs the text as it stands, so it can be logged now. The brew route logs its
    // command in runJob(), after it is known that the verified installer doesn't take over.
    appendLog(job, "$ " + copy.command + "\n");
    return Started{copy, Started::Route::shell, {}};
}

// ---- one run ----

void BrewJobManager::runJob(const Started& started, std::stop_token stop) {
    // A stop of this job ends what it runs now. The callback lives exactly as long as this run:
    // once the run returns (and before the next job starts) a stop can reach nothing.
    const std::stop_callback stopProcesses(stop, [this] {
        // If the stop was requested before this point, the callback runs at once, inside the
        // constructor, before any command has begun. The token is therefore also handed to the
        // calls below.
        executor_.cancel();
        if (options_.commandExecutor) options_.commandExecutor->cancelActiveOperation();
    });
    const BrewJob& copy = started.copy;
    const Uuid id = copy.id;
    // Starts as a failure, so a path that gets no result, such as a brew error, ends the job as
    // failed without setting it.
    std::int32_t exitCode = 1;
    std::optional<std::string> note;
    bool verifiedRoute = false;
    if (started.route == Started::Route::override) {
        exitCode = options_.executionOverride(copy);
    } else if (started.route == Started::Route::shell) {
        // Each chunk is copied into its task because the task runs later, and the job is found
        // again by its id because the list may have changed by then. No exit status counts as 1.
        const auto status = executor_.run(
            copy.command, copy.extraEnv,
            [&](const std::string& chunk) { post([this, id, chunk] { appendLogByID(id, chunk); }); }, stop);
        exitCode = status.value_or(1);
    } else {
        const std::vector<std::string>& words = started.words;
        // Decided before anything is logged or run: if this list has tokens, no brew command is
        // run for the job and the handler takes them one after another.
        const std::vector<std::string> tokens = packageInstallerCaskTokens(words, copy.targets);
        if (!tokens.empty()) {
            verifiedRoute = true;
            onMain([&] {
                activeVerifiedPackageTokens_[id] = tokens;
                appendLogByID(id,
                              "Routing package cask update through Tandrel's verified installer. Homebrew will not "
                              "run the package directly.\n");
            });
            const auto outcomes = runVerifiedPackageCasks(tokens, verifiedPackageCaskJobHandler(), stop);
            onMain([&] {
                activeVerifiedPackageTokens_.erase(id);
                for (const auto& outcome : outcomes) appendLogByID(id, outcome.token + ": " + outcome.message + "\n");
            });
            // One outcome that isn't a success makes the job fail: two succeeded and one cancelled
            // give exit code 1.
            exitCode = std::ranges::all_of(outcomes, [](const auto& outcome) {
                           return outcome.status == VerifiedPackageCaskJobOutcome::Status::succeeded;
                       })
                           ? 0
                           : 1;
        } else {
            const bool packageBased = containsPackageBasedCask(words, copy.targets);
            onMain([&] { appendLogByID(id, "$ brew " + joinedText(words, " ") + "\n"); });
            auto buffer = std::make_shared<BrewJobOutputBuffer>();
            std::expected<BrewOperationResult, BrewCommandError> result =
                installer_ ? installer_->runCommand(words, packageBased, streamOutputLine(buffer, id), stop)
                           : std::expected<BrewOperationResult, BrewCommandError>(
                                 std::unexpected(BrewCaskInstallerError::brewNotFound()));
            if (!result) {
                onMain([&] {
                    // Lines still waiting in the buffer go out first, so the error stands after
                    // the output that led to it.
                    flushOutput(*buffer, id);
                    appendLogByID(id, "Error: " + describe(result.error()) + "\n");
                });
            } else {
                // Takes the job as stored now, because the copy dates from before the start and
                // has no start time, which evaluateJobOutput() needs. If the job has left the
                // list, the copy stands in and the evaluation gives no note.
                const BrewJob stored = onMain([&] {
                    flushOutput(*buffer, id);
                    const BrewJob* job = find(id);
                    if (job) appendCommandOutput(*result, *job);
                    return job ? *job : copy;
                });
                if (!result->success) {
                    // A failing exit doesn't settle the matter: if the versions prove to be
                    // installed, the note makes the job a success in complete(), while the exit
                    // code of brew is kept for the record.
                    note = evaluateJobOutput(stored, result->standardOutput + "\n" + result->standardError, false);
                    if (note) exitCode = result->exitCode;
                }
                // Recovery is tried only when no note explained the failure. A successful result
                // passes through unchanged, so this also sets the exit code of an ordinary run.
                if (!note) exitCode = recoverInterruptedCaskUpgrade(copy, *result, stop).exitCode;
                onMain([&] { flushOutput(*buffer, id); });
            }
        }
    }
    complete(copy, exitCode, note, verifiedRoute, stop);
}

// Returns the tokens in their order and original spelling; lower case is used for the lookup only.
// Without the lookup function the list is empty and the job goes to brew.
std::vector<std::string> BrewJobManager::packageInstallerCaskTokens(const std::vector<std::string>& words,
                                                                    const std::vector<std::string>& targets) const {
    std::vector<std::string> kept;
    const auto& facts = options_.caskFacts;
    if (!facts.isPackageInstaller) return kept;
    for (const std::string& candidate : caskTokens(words, targets)) {
        // The index is loaded only once there is a token to look up, so a command without casks
        // never triggers it.
        if (facts.isLoaded && facts.ensureLoaded && !facts.isLoaded()) facts.ensureLoaded();
        if (facts.isPackageInstaller(toLower(candidate))) kept.push_back(candidate);
    }
    return kept;
}

bool BrewJobManager::containsPackageBasedCask(const std::vector<std::string>& words,
                                              const std::vector<std::string>& targets) const {
    const auto& facts = options_.caskFacts;
    if (!facts.isPackageBased) return false;
    for (const std::string& candidate : caskTokens(words, targets)) {
        if (facts.isLoaded && facts.ensureLoaded && !facts.isLoaded()) facts.ensureLoaded();
        if (facts.isPackageBased(toLower(candidate))) return true;
    }
    return false;
}

// Gives exactly one outcome per token, in order. If a stop arrives while the first of three tokens
// runs, the handler reports on that one and the other two are recorded as cancelled without being
// started.
std::vector<VerifiedPackageCaskJobOutcome> BrewJobManager::runVerifiedPackageCasks(
    const std::vector<std::string>& tokens, const std::optional<VerifiedPackageCaskJobHandler>& handler,
    std::stop_token stop) {
    using Status = VerifiedPackageCaskJobOutcome::Status;
    std::vector<VerifiedPackageCaskJobOutcome> outcomes;
    for (const std::string& token : tokens) {
        if (!handler || !handler->execute) {
            outcomes.push_back({token, Status::failed,
                                "Tandrel's verified package installer is unavailable. No Homebrew command was run and "
                                "no system changes were made."});
        } else if (stop.stop_requested()) {
            outcomes.push_back({token, Status::cancelled, "The verified package update was cancelled."});
        } else {
            outcomes.push_back(handler->execute(token, stop));
        }
    }
    return outcomes;
}

// Acts only on a failed cask upgrade whose output shows an in-use failure and whose targets are
// named; otherwise the result goes back untouched. Each target is then reinstalled in turn, and
// one that fails doesn't stop the rest.
BrewOperationResult BrewJobManager::recoverInterruptedCaskUpgrade(const BrewJob& job, const BrewOperationResult& result,
                                                                  std::stop_token stop) {
    if (job.type != BrewJobType::upgradeCask && job.type != BrewJobType::upgradeAllCasks) return result;
    if (result.success) return result;
    if (!BrewCommandExecutor::isInUseFailure(result.standardOutput + result.standardError)) return result;
    if (job.targets.empty() || !installer_) return result;
    auto buffer = std::make_shared<BrewJobOutputBuffer>();
    const BrewOutputHandler write = streamOutputLine(buffer, job.id);
    write("⚠️ Upgrade was interrupted. Cleaning up stale Homebrew state and reinstalling to recover…");
    const auto& facts = options_.caskFacts;
    const auto ensureLoaded = [&] {
        if (facts.isLoaded && facts.ensureLoaded && !facts.isLoaded()) facts.ensureLoaded();
    };
    BrewOperationResult carried = result;
    // Every target must be recovered for the job to succeed; the first failing code is kept.
    std::optional<std::int32_t> failure;
    for (const std::string& token : job.targets) {
        ensureLoaded();
        const std::string lower = toLower(token);
        if (facts.isPackageInstaller && facts.isPackageInstaller(lower)) {
            write("Recovery blocked for " + token +
                  ": its package verification profile is not yet available. No recovery command was run.");
            if (!failure) failure = 1;
            continue;
        }
        if (options_.removeStaleCaskroomUpgrades) options_.removeStaleCaskroomUpgrades(token, write);
        ensureLoaded();
        const bool packageBased = facts.isPackageBased && facts.isPackageBased(lower);
        auto reinstalled = installer_->reinstall(token, packageBased, write, stop);
        if (!reinstalled) {
            write("Recovery reinstall failed for " + token + ": " + describe(reinstalled.error()));
            if (!failure) failure = 1;
            continue;
        }
        const BrewOperationResult& r = *reinstalled;
        // Streamed output has already gone through the write handler, so writing it again would
        // double it in the log.
        if (!r.outputWasStreamed) {
            if (!trimWhitespace(r.standardOutput).empty()) write(r.standardOutput);
            if (!trimWhitespace(r.standardError).empty()) write(r.standardError);
        }
        if (!r.success) {
            if (const auto preserved = preservedApplicationPath(token, executor_.locator().locations().caskroomRoots())) {
                write("ℹ️ Your previously installed version is preserved at:");
                write("    " + preserved->string());
                write("    To restore it without re-downloading, copy that .app into /Applications.");
            }
            // A failure reported with exit code 0 is turned into 1, since complete() would
            // otherwise take the job for a success.
            if (!failure) failure = r.exitCode == 0 ? 1 : r.exitCode;
        }
        carried = r;
    }
    onMain([&] { flushOutput(*buffer, job.id); });
    // The carried result is the last reinstall's, so an earlier failure has to be put back: if the
    // first target fails with 3 and the second succeeds, the job still ends with 3.
    if (failure) {
        carried.success = false;
        carried.exitCode = *failure;
    }
    return carried;
}

// ---- completion ----

void BrewJobManager::complete(const BrewJob& copy, std::int32_t exitCode, const std::optional<std::string>& note,
                              bool verifiedRoute, std::stop_token stop) {
    const Uuid id = copy.id;
    // Splits the completion into two main-thread steps, with the slow follow-up work between them
    // on the job thread: `ended` needs nothing more, `successWork` does that work first, `finish`
    // goes straight to the second step.
    enum class Stage { ended, successWork, finish };
    BrewJob stored;
    const Stage stage = onMain([&] {
        BrewJob* job = find(id);
        if (!job) {
            activeVerifiedPackageTokens_.erase(id);
            activeJobId_.reset();
            changed(Field::activeJobId);
            return Stage::ended;
        }
        // A job already marked cancelled stays so whatever the exit code says, keeps an earlier
        // finish time, and isn't announced to observers.
        if (job->status == BrewJobStatus::cancelled) {
            if (!job->finishedAt) job->finishedAt = now();
            job->exitCode = exitCode;
            logEvent(*job, "cancelled", "Process stopped. Job cancelled.", UpdateLogLevel::warning);
            finishRecord(*job);
            changed(Field::jobs);
            saveJobs();
            activeVerifiedPackageTokens_.erase(id);
            activeJobId_.reset();
            changed(Field::activeJobId);
            return Stage::ended;
        }
        job->finishedAt = now();
        job->exitCode = exitCode;
        // A note outweighs the exit code: exit 1 with a note is a success that carries the note,
        // exit 1 without one is a failure with the general text.
        const bool failed = exitCode != 0 && !note;
        job->status = failed ? BrewJobStatus::failed : BrewJobStatus::success;
        job->outcomeDetail = note ? note : failed ? std::optional<std::string>(localized(kFailureText)) : std::nullopt;
        if (note) appendLog(*job, "\n" + *note + "\n");
        changed(Field::jobs);
        stored = *job;
        return failed ? Stage::finish : Stage::successWork;
    });
    if (stage == Stage::ended) return;
    const bool success = stage == Stage::successWork;
    if (success) {
        const bool formula = copy.type == BrewJobType::upgradeFormula || copy.type == BrewJobType::upgradeAllFormulae;
        const bool cask = copy.type == BrewJobType::upgradeCask || copy.type == BrewJobType::upgradeAllCasks;
        // `stored` is passed because it is a copy made on the main thread after the status change;
        // the job thread must not read the list itself. An overridden run used no real brew, so
        // its services are left alone.
        if (formula && !options_.executionOverride) restartAffectedServices(stored, stop);
        if (cask && !verifiedRoute) recordCaskHistory(stored, note.has_value());
    }
    onMain([&] {
        // Looked up afresh, because the list may have changed during the follow-up work and the
        // earlier pointer may no longer be valid.
        BrewJob* job = find(id);
        if (!job) {
            activeVerifiedPackageTokens_.erase(id);
            activeJobId_.reset();
            changed(Field::activeJobId);
            return;
        }
        if (success && (job->type == BrewJobType::adoptCask || job->type == BrewJobType::adoptAllCasks))
            appendLog(*job, "\nHomebrew adoption completed. Tandrel will refresh the app library.\n");
        // Whole seconds, cut and not rounded: 12.9 becomes 12. A job without a start time counts
        // as 0.
        const long long duration =
            job->startedAt ? static_cast<long long>(std::trunc(now() - *job->startedAt)) : 0;
        const UpdateLogLevel level = note ? UpdateLogLevel::warning
                                     : exitCode == 0 ? UpdateLogLevel::info
                                                     : UpdateLogLevel::error;
        logEvent(*job, "finished",
                 "Finished: " + std::string(job->status == BrewJobStatus::failed ? "failed" : "success") +
                     "; exit=" + std::to_string(exitCode) + "; duration=" + std::to_string(duration) + "s.",
                 level);
        finishRecord(*job);
        changed(Field::jobs);
        saveJobs();
        writeLog([&] { return "BrewJobManager: Job completed (exit " + std::to_string(exitCode) +
                     "), pendingFormulaUpdates count: " + std::to_string(job->pendingFormulaUpdates.size()); },
                 UpdateLogLevel::debug, kCategory);
        BrewJobFinishedNotification notification;
        // Copied after finishRecord(), so observers receive the record with its command already
        // redacted.
        notification.object = *job;
        std::map<std::string, std::any> userInfo;
        if (!job->pendingFormulaUpdates.empty()) {
            userInfo["pendingFormulaUpdates"] = job->pendingFormulaUpdates;
            writeLog("BrewJobManager: Posting didFinishBrewJob with " + std::to_string(job->pendingFormulaUpdates.size()) +
                         " formula updates",
                     UpdateLogLevel::info, kCategory);
        }
        if (!job->pendingAdoptions.empty()) userInfo["pendingAdoptions"] = job->pendingAdoptions;
        if (!userInfo.empty()) notification.userInfo = std::move(userInfo);
        // Observers hear of it later on the main thread, never inside the completion.
        post([this, notification = std::move(notification)] { didFinishBrewJob.emit(notification); });
        activeVerifiedPackageTokens_.erase(id);
        activeJobId_.reset();
        changed(Field::activeJobId);
    });
}

// Writes one history entry per target. The versions come from the first source that has them: the
// transitions in the log (read only when there is a note), the job's expected update, then the
// outdated rows. With none of them the entry reads "?" to "latest".
void BrewJobManager::recordCaskHistory(const BrewJob& job, bool noteGiven) {
    std::vector<PendingFormulaUpdate> transitions;
    if (noteGiven) {
        const std::string log = redactSensitiveText(readText(logsDirectory_ / job.logFileName));
        transitions = parseUpgradeTransitions(job, log).value_or(std::vector<PendingFormulaUpdate>{});
    }
    // The rows are fetched once on the main thread and copied, so the loop can search them here.
    const std::vector<HomebrewOutdatedItem> outdated = onMain([&] {
        return options_.outdatedCasks ? options_.outdatedCasks() : std::vector<HomebrewOutdatedItem>{};
    });
    for (const std::string& token : job.targets) {
        std::string from = "?", to = "latest";
        if (const auto found = std::ranges::find(transitions, token, &PendingFormulaUpdate::name);
            found != transitions.end()) {
            from = found->fromVersion;
            to = found->toVersion;
        } else if (job.expectedPackageUpdate) {
            from = job.expectedPackageUpdate->fromVersion;
            to = job.expectedPackageUpdate->toVersion;
        } else if (const auto item = std::ranges::find(outdated, token, &HomebrewOutdatedItem::name);
                   item != outdated.end()) {
            from = item->installedVersion.value_or("?");
            to = item->latestVersion.value_or("latest");
        }
        UpdateHistoryEntry entry;
        entry.id = Uuid::random();
        entry.appId = Uuid::random();
        entry.appName = oneLine(token);
        // The ids are random, so the token is what ties the entry to its cask: "foo" becomes
        // "homebrew.cask.foo".
        entry.bundleIdentifier = oneLine("homebrew.cask." + token);
        entry.fromVersion = oneLine(from);
        entry.toVersion = oneLine(to);
        entry.updateDate = now();
        entry.sourceType = AppSourceType::homebrew;
        entry.kind = UpdateHistoryKind::cask;
        onMain([&] {
            if (preferencesStore_) preferencesStore_->addUpdateHistoryEntry(entry);
        });
    }
}

// Restarts only services that were started already, so a stopped one stays stopped. The job's
// status is settled by now, and a failed restart is merely logged.
void BrewJobManager::restartAffectedServices(const BrewJob& job, std::stop_token stop) {
    std::vector<std::string> names;
    if (job.type == BrewJobType::upgradeFormula) {
        names = job.targets;
    } else if (job.type == BrewJobType::upgradeAllFormulae) {
        for (const auto& update : job.pendingFormulaUpdates) names.push_back(update.name);
    }
    if (names.empty()) return;
    const auto [list, listStatus] = executor_.runBrewCapturingOutput({"services", "list"}, stop);
    if (listStatus != 0 || list.empty()) return;
    std::set<std::string> started;
    const std::vector<std::string> lines = splitNonEmpty(list, '\n');
    bool header = true;
    for (const std::string& line : lines) {
        // The first line holds the column titles and is skipped. In a line such as "foo started
        // me" the first piece is the name and the second the state.
        if (std::exchange(header, false)) continue;
        const std::vector<std::string> pieces = splitNonEmpty(line, ' ');
        if (pieces.size() >= 2 && pieces[1] == "started") started.insert(pieces[0]);
    }
    const Uuid id = job.id;
    for (const std::string& name : names) {
        if (!started.contains(name)) continue;
        // Only a Homebrew name becomes an argument of brew.
        if (!isServiceName(name)) {
            writeLog("Skipped the restart of a service with an invalid name", UpdateLogLevel::warning, kCategory);
            continue;
        }
        onMain([&] { appendLogByID(id, "\n🔄 Restarting service: " + name + "...\n"); });
        const auto [output, status] = executor_.runBrewCapturingOutput({"services", "restart", name}, stop);
        onMain([&] {
            appendLogByID(id, status == 0 ? "✅ Service " + name + " restarted successfully.\n"
                                          : "⚠️ Failed to restart service " + name + ": " + output + "\n");
        });
        if (status == 0) {
            writeLog("Restarted service '" + name + "'", UpdateLogLevel::info, kCategory);
        } else {
            writeLog("Service restart failed for '" + name + "' (exit " + std::to_string(status) + ")",
                     UpdateLogLevel::warning, kCategory);
        }
    }
}

// ---- settlement ----

bool BrewJobManager::verifyInstallation(const std::vector<PendingFormulaUpdate>& updates, double since) const {
    if (options_.installationVerifier) return options_.installationVerifier(updates, since);
    return verifyInstalledCaskVersions(updates, since, executor_.locator().locations().caskroomRoots(),
                                       options_.applicationFolders);
}

// Gives the note for a job whose versions are proven installed since it started, and nothing as
// soon as one step fails. For an interrupted job the completion check is left out, as its output
// may break off anywhere.
std::optional<std::string> BrewJobManager::evaluateJobOutput(const BrewJob& job, std::string_view output,
                                                             bool interrupted) {
    const auto transitions = parseUpgradeTransitions(job, output);
    if (!transitions) return std::nullopt;
    if (!interrupted && !classifyCompletion(job, output)) return std::nullopt;
    if (!job.startedAt) return std::nullopt;
    if (!verifyInstallation(*transitions, *job.startedAt)) return std::nullopt;
    return std::string(interrupted ? kInterruptedVerified : kTapTrustNote);
}

// Works from a copy of the list, so reading logs and checking installations happens off the main
// thread. Each verdict is applied only if the job still exists with the same status.
void BrewJobManager::reconcileInterruptedJobs() {
    const std::vector<BrewJob> snapshot = onMain([&] { return jobs_; });
    for (const BrewJob& job : snapshot) {
        if (job.status != BrewJobStatus::running && job.status != BrewJobStatus::failed) continue;
        const std::string text = redactSensitiveText(readText(logsDirectory_ / job.logFileName));
        // The text for an unverified interruption begins with this word, so such a job is checked
        // again at each settlement and can still turn into a success.
        const bool wasInterrupted = job.outcomeDetail && job.outcomeDetail->starts_with("Interrupted");
        bool interrupted = false;
        if (job.status == BrewJobStatus::running || wasInterrupted) {
            interrupted = true;
        } else if (!job.exitCode && text.find("App was terminated unexpectedly") != std::string::npos) {
            // A failed job counts as interrupted if it has no exit code and its log holds this
            // sentence. Other failed jobs go on only if their output passes the completion check.
            interrupted = true;
        } else if (!classifyCompletion(job, text)) {
            continue;
        }
        const std::optional<std::string> outcome = evaluateJobOutput(job, text, interrupted);
        onMain([&] {
            BrewJob* current = find(job.id);
            if (!current || current->status != job.status) return;
            if (outcome) {
                current->status = BrewJobStatus::success;
                current->outcomeDetail = outcome;
                logEvent(*current, "reconciled", *outcome, UpdateLogLevel::info);
            } else if (interrupted) {
                current->status = BrewJobStatus::failed;
                current->outcomeDetail = std::string(kInterruptedUnverified);
                // A job that was already recorded as interrupted doesn't get the same event again
                // at each start-up.
                if (!(job.status == BrewJobStatus::failed && wasInterrupted))
                    logEvent(*current, "interrupted",
                             "Previous execution stopped without a result. Installed state could not be verified.",
                             UpdateLogLevel::warning);
            }
            // Reached without an outcome too: a failed job that wasn't interrupted keeps its
            // status and detail, but its record is still finished.
            if (!current->finishedAt) current->finishedAt = now();
            finishRecord(*current);
            changed(Field::jobs);
        });
    }
    onMain([&] { saveJobs(); });
}

}  // namespace tandrel
