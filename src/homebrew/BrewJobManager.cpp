/*
 * Holds the list of Homebrew jobs, newest first, together with its history file and one log file
 * per job. The history is loaded at construction, and operations that change jobs signal the
 * change and write the whole list back. Queries walk the list from the front, so the newest match
 * wins. Command output can arrive on another thread: it is gathered in a locked buffer and posted
 * to the main thread, which writes it to the log. Cancelling updates the record first and leaves
 * stopping the process to a separate task. The destructor must end the runner before it drops the
 * token that lets posted work run.
 */
#include "homebrew/BrewJobManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ranges>
#include <system_error>
#include <utility>

#include "base/Dates.h"
#include "base/Files.h"
#include "base/Log.h"
#include "base/SensitiveTextRedaction.h"
#include "base/Text.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "BrewJob";
constexpr std::uintmax_t kHistoryMaxBytes = 256 * 1024 * 1024;

// The package kind is empty for adoption and custom jobs, and an empty optional never equals a
// kind, so those jobs are never taken for upgrades.
bool isUpgradeOfKind(const BrewJob& job, HomebrewOutdatedKind kind) { return packageKind(job.type) == kind; }

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

// Appends to an existing log opened without following links; refuses a log that is not the
// user's own regular file or that others can write.
std::optional<std::string> appendToExisting(const fs::path& path, std::string_view bytes) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_APPEND
    // puts each write at the current end of the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    struct stat status {};
    std::optional<std::string> failure;
    // The checks use the open descriptor rather than the path, so the file examined is the very
    // file written. The mask 022 covers the write bits of group and others: mode 0644 passes,
    // while 0664 leaves 020 and is refused.
    if (::fstat(fd, &status) != 0) {
        failure = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
        failure = "The log file " + path.string() + " is not a private file of this user.";
    } else {
        std::size_t written = 0;
        // A write may take only part of the bytes: if 6 of 10 are accepted, the next pass sends
        // the remaining 4 from offset 6. An interrupted call is repeated; another error ends the
        // loop, and what was already written stays in the log.
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                failure = std::strerror(errno);
                break;
            }
            written += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return failure;
}

}  // namespace

// The paths and folders have to be set up before the history is loaded, since loading may also
// move an unreadable file within the base folder. The cask installer exists only when a command
// executor was supplied.
BrewJobManager::BrewJobManager(Options options)
    : options_(std::move(options)), executor_(options_.executor) {
    if (options_.commandExecutor) installer_ = std::make_unique<BrewCaskInstaller>(options_.commandExecutor);
    persistenceURL_ = options_.baseDirectory / "jobs.json";
    logsDirectory_ = options_.baseDirectory / "logs";
    // A failure shows later, when the history or a log cannot be written.
    (void)createPrivateFolder(options_.baseDirectory);
    (void)createPrivateFolder(logsDirectory_);
    loadHistory();
}

BrewJobManager::~BrewJobManager() {
    // Every stop request goes out before the join, because the join waits for the runner to end.
    // The mutex is released before it too, so a runner that needs the lock can still finish.
    shutdown_.request_stop();
    {
        std::lock_guard lock(jobStopMutex_);
        if (jobStop_) jobStop_->request_stop();
    }
    executor_.cancel();
    if (options_.commandExecutor) options_.commandExecutor->cancelActiveOperation();
    if (runner_.joinable()) runner_.join();
    // Only now: the runner posts work for the main thread until it has ended, and reads the
    // token to do so. Work posted and not yet run finds the manager gone.
    alive_.reset();
}

double BrewJobManager::now() const { return canonicalInstant(options_.wallClock ? options_.wallClock() : nowSince1970()); }

void BrewJobManager::changed(Field field) { didChange.emit(field); }

// Tasks capture the bare manager pointer, so each is run only if the token still exists. The queue
// holds the token weakly; a shared copy would keep it alive and defeat the check.
void BrewJobManager::post(std::function<void()> task) {
    options_.main->post([alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
        if (alive.lock()) task();
    });
}

// The pointer leads into the job vector and is valid only until a job is inserted or erased. Code
// that runs later keeps the identifier and looks the job up again.
BrewJob* BrewJobManager::find(const Uuid& id) {
    const auto found = std::ranges::find(jobs_, id, &BrewJob::id);
    return found == jobs_.end() ? nullptr : &*found;
}

// Removes the command text and the extra environment from a job that has ended. Call it before
// saving, or the history file would still carry both.
void BrewJobManager::finishRecord(BrewJob& job) {
    job.command = std::string(kRedactedCommand);
    job.extraEnv.reset();
}

// ---- history ----

void BrewJobManager::loadHistory() {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link counts as present and goes
    // through the guarded read instead of passing for a missing history. With no file, the list
    // simply stays empty.
    if (!fs::exists(fs::symlink_status(persistenceURL_, error))) return;
    GuardedReadOptions read;
    read.refuseReadableByOthers = false;
    read.maxBytes = kHistoryMaxBytes;
    std::string failure;
    if (auto bytes = guardedRead(persistenceURL_, read); !bytes) {
        failure = bytes.error().description();
    } else if (auto decoded = decodeBrewJobs(*bytes); !decoded) {
        failure = decoded.error();
    } else {
        jobs_ = std::move(*decoded);
        // Jobs still queued when the history was written are remembered as restored, which tells
        // them apart from jobs queued in this session.
        for (const BrewJob& job : jobs_)
            if (job.status == BrewJobStatus::queued) restoredJobs_.insert(job.id);
        return;
    }
    writeLog("Could not read terminal job history: " + failure, UpdateLogLevel::error, kCategory);
    // Kept aside, never overwritten: the next save starts a new history beside it.
    const fs::path aside = persistenceURL_.parent_path() /
                           ("jobs.unreadable-" + formatDateWithPattern(now(), "yyyyMMdd'T'HHmmss", "en_US_POSIX", "UTC") + "-" +
                            Uuid::random().text().substr(0, 8) + ".json");
    // Renaming replaces an existing file of the same name. The timestamp only resolves seconds, so
    // the random characters keep apart two files set aside within the same second.
    fs::rename(persistenceURL_, aside, error);
    if (error) {
        writeLog("Could not keep the unreadable terminal job history aside: " + error.message(), UpdateLogLevel::error,
                 kCategory);
    } else {
        writeLog("Kept the unreadable terminal job history as " + aside.filename().string(), UpdateLogLevel::warning,
                 kCategory);
    }
}

// Rewrites the complete list, readable and writable by the owner only. A failure is logged and not
// returned: the jobs in memory stay as they are, and the next save tries again with the full list.
void BrewJobManager::saveJobs() {
    if (auto written = atomicWrite(persistenceURL_, encodeBrewJobs(jobs_), 0600); !written)
        writeLog("Could not save terminal job history: " + written.error().description(), UpdateLogLevel::error,
                 kCategory);
}

// ---- list and queries ----

void BrewJobManager::setTerminalVisible(bool visible) {
    // Setting the current value again sends no signal, so observers hear only of real changes.
    if (isTerminalVisible_ == visible) return;
    isTerminalVisible_ = visible;
    changed(Field::isTerminalVisible);
}

void BrewJobManager::setPresentedBatchID(std::optional<Uuid> batchID) {
    if (presentedBatchID_ == batchID) return;
    presentedBatchID_ = batchID;
    changed(Field::presentedBatchID);
}

void BrewJobManager::announceFinishedJob(const BrewJob& job) {
    BrewJobFinishedNotification notification;
    // The notification stores a copy of the job, so listeners see it as it was at this moment even
    // if the list changes before the posted task runs.
    notification.object = job;
    post([this, notification = std::move(notification)] { didFinishBrewJob.emit(notification); });
}

// Inserting at the front keeps the newest-first order that the queries depend on. It moves the
// other elements, which invalidates pointers from find(), and saving is left to the caller.
void BrewJobManager::insertJobAtFront(BrewJob job) {
    jobs_.insert(jobs_.begin(), std::move(job));
    changed(Field::jobs);
}

std::optional<BrewJob> BrewJobManager::activeJob(HomebrewOutdatedKind kind, std::string_view name) const {
    for (const BrewJob& job : jobs_) {
        if (!isUpgradeOfKind(job, kind)) continue;
        // A running job that was cancelled already has a final status while its process is still
        // winding down. The comparison with the active identifier keeps it counted until then.
        if (!job.isActive() && job.id != activeJobId_) continue;
        // An upgrade without targets stands for the whole kind, so it matches whatever name is
        // asked for.
        if (job.targets.empty() || contains(job.targets, name)) return job;
    }
    return std::nullopt;
}

// Unlike activeJob, this also finds finished jobs, and it needs the package to be named: an
// upgrade-all job with no targets is not returned.
std::optional<BrewJob> BrewJobManager::jobForPackage(HomebrewOutdatedKind kind, std::string_view name) const {
    for (const BrewJob& job : jobs_)
        if (isUpgradeOfKind(job, kind) && contains(job.targets, name)) return job;
    return std::nullopt;
}

namespace {

std::vector<BrewJob> jobsOfBatch(const std::vector<BrewJob>& jobs, const std::optional<Uuid>& batch) {
    std::vector<BrewJob> result;
    // Without this check an empty batch would equal the empty batch of every standalone job and
    // return them all as one batch.
    if (!batch) return result;
    // Walking backwards turns newest-first into the order of creation: a list of C, B, A gives A,
    // B, C.
    for (const BrewJob& job : std::views::reverse(jobs))
        if (job.batchID == batch) result.push_back(job);
    return result;
}

}  // namespace

// The newest batched upgrade of this kind only selects the batch; the result then holds all jobs
// of that batch, whatever their kind.
std::vector<BrewJob> BrewJobManager::batchJobs(HomebrewOutdatedKind kind) const {
    const auto first = std::ranges::find_if(jobs_, [&](const BrewJob& job) {
        return isUpgradeOfKind(job, kind) && job.batchID.has_value();
    });
    return first == jobs_.end() ? std::vector<BrewJob>{} : jobsOfBatch(jobs_, first->batchID);
}

// Falls back to the newest batch only when none was chosen. A chosen batch whose jobs have been
// cleared gives an empty list.
std::vector<BrewJob> BrewJobManager::presentedBatchJobs() const {
    std::optional<Uuid> batch = presentedBatchID_;
    if (!batch) {
        const auto first = std::ranges::find_if(jobs_, [](const BrewJob& job) { return job.batchID.has_value(); });
        if (first != jobs_.end()) batch = first->batchID;
    }
    return jobsOfBatch(jobs_, batch);
}

void BrewJobManager::showJob(const Uuid& id) {
    selectedJobRequest_ = id;
    changed(Field::selectedJobRequest);
    // The counter makes a repeated request for the same job visible as a new one, since the
    // identifier alone would not change.
    ++detailsRequestRevision_;
    changed(Field::detailsRequestRevision);
    const BrewJob* job = find(id);
    // An unknown job or one without a batch clears the chosen batch, so an earlier choice does not
    // linger.
    presentedBatchID_ = job ? job->batchID : std::nullopt;
    changed(Field::presentedBatchID);
    if (options_.storeTerminalPanelMinimized) options_.storeTerminalPanelMinimized(false);
    setTerminalVisible(true);
}

// Ends an open job as cancelled; unknown identifiers and jobs with a final status are left alone.
// A waiting job has no process and is closed on the spot, while a running one also needs the stop
// task below.
void BrewJobManager::cancelJob(const Uuid& id) {
    BrewJob* job = find(id);
    if (!job) return;
    if (job->status == BrewJobStatus::queued || job->status == BrewJobStatus::needsPermission) {
        logEvent(*job, "cancelled", "Cancelled before execution; no command was started.", UpdateLogLevel::info);
        job->finishedAt = now();
        job->status = BrewJobStatus::cancelled;
        finishRecord(*job);
        changed(Field::jobs);
        saveJobs();
        return;
    }
    if (job->status != BrewJobStatus::running) return;
    logEvent(*job, "cancel-requested", "Cancellation requested; stopping the active process.", UpdateLogLevel::warning);
    // The tokens are copied now because the stop task may run on another thread, where reading the
    // map would race with changes to it.
    std::vector<std::string> tokens;
    if (const auto found = activeVerifiedPackageTokens_.find(id); found != activeVerifiedPackageTokens_.end())
        tokens = found->second;
    // The record is final and saved before the process has stopped, so the user sees the
    // cancellation at once and the history keeps it even if stopping takes long.
    job->status = BrewJobStatus::cancelled;
    job->finishedAt = now();
    finishRecord(*job);
    changed(Field::jobs);
    saveJobs();
    // The stop task: the verified installer's casks, then this job's stop. The stop is this job's
    // own, taken now: the task may run after the job has ended and the next one has started, and
    // must never reach that one. While the job runs, its stop ends its process group and the brew
    // runner's operation (the run's stop callback); the job then finishes as cancelled.
    std::optional<std::stop_source> stop;
    {
        std::lock_guard lock(jobStopMutex_);
        // A copied stop_source shares its state with the original, so the copy keeps pointing at
        // this run even after the member has been replaced for the next job. The owner check skips
        // a stop that belongs to another job.
        if (jobStop_ && jobStopOwner_ == id) stop = *jobStop_;
    }
    auto task = [tokens = std::move(tokens), handler = verifiedPackageCaskJobHandler(), stop]() mutable {
        if (handler && handler->cancel)
            for (const std::string& token : tokens) handler->cancel(token);
        if (stop) stop->request_stop();
    };
    if (options_.runStopTask)
        options_.runStopTask(std::move(task));
    else
        stopper_.submit(std::move(task));
}

// Queued, running and permission-waiting jobs stay. Only the records are removed here, not their
// log files.
void BrewJobManager::clearFinishedJobs() {
    const std::size_t before = jobs_.size();
    std::erase_if(jobs_, [](const BrewJob& job) { return !job.isActive(); });
    writeLog("Cleared " + std::to_string(before - jobs_.size()) + " finished terminal jobs", UpdateLogLevel::info,
             kCategory);
    changed(Field::jobs);
    saveJobs();
}

// The limit counts jobs, not files: with a limit of 3 and one log missing among the three newest
// jobs, two paths come back. Limits of zero or less return early because views::take must not get
// a negative count.
std::vector<fs::path> BrewJobManager::recentLogURLs(int limit) const {
    std::vector<fs::path> urls;
    if (limit <= 0) return urls;
    for (const BrewJob& job : jobs_ | std::views::take(limit)) {
        const fs::path path = logsDirectory_ / job.logFileName;
        std::error_code error;
        if (fs::exists(path, error)) urls.push_back(path);
    }
    return urls;
}

Uuid BrewJobManager::requestHomebrewInstallation() {
    BrewJob job = BrewJob::queued(BrewJobType::custom, {"homebrew"}, "<user action required>", now());
    job.status = BrewJobStatus::needsPermission;
    // Nothing runs for this job, so it gets its end time at once, equal to its creation time,
    // although its status still counts as open.
    job.finishedAt = job.createdAt;
    const Uuid id = job.id;
    // The list receives a copy, so the local job remains usable for the log text that follows.
    insertJobAtFront(job);
    appendLog(job,
              "Homebrew installation requires explicit setup outside Tandrel. No command was run and no website was "
              "opened. Tandrel did not request or handle an administrator password. Install Homebrew from brew.sh, "
              "then return to Tandrel.\n");
    saveJobs();
    // The terminal panel opens on this job (expanded, its instructions shown), not on whichever
    // job it showed before.
    showJob(id);
    return id;
}

void BrewJobManager::setVerifiedPackageCaskJobHandler(std::optional<VerifiedPackageCaskJobHandler> handler) {
    // Declared before the lock and therefore destroyed after it is released, so the old handler's
    // captured objects are not torn down while the mutex is held.
    std::optional<VerifiedPackageCaskJobHandler> previous;
    std::lock_guard lock(handlerMutex_);
    previous = std::exchange(handler_, std::move(handler));
}

// Returns a copy, so callers can invoke the handler without holding the mutex and a replacement in
// the meantime does not affect them.
std::optional<VerifiedPackageCaskJobHandler> BrewJobManager::verifiedPackageCaskJobHandler() const {
    std::lock_guard lock(handlerMutex_);
    return handler_;
}

// ---- logs ----

void BrewJobManager::appendLog(const BrewJob& job, std::string_view text) {
    const fs::path path = logsDirectory_ / job.logFileName;
    const std::string redacted = redactSensitiveText(text);
    std::optional<std::string> failure;
    std::error_code error;
    // A link at the log path counts as existing and so reaches the append, which refuses to follow
    // it. Only a path with nothing there gets a new file, created with mode 0600.
    if (fs::exists(fs::symlink_status(path, error))) {
        failure = appendToExisting(path, redacted);
    } else if (auto written = atomicWrite(path, redacted, 0600); !written) {
        failure = written.error().description();
    }
    if (failure)
        writeLog("Could not write terminal log job=" + job.id.text() + ": " + *failure, UpdateLogLevel::error, kCategory);
}

void BrewJobManager::appendLogByID(const Uuid& id, const std::string& text) {
    // Output may arrive after its job was cleared from the list; it is then dropped.
    if (const BrewJob* job = find(id)) appendLog(*job, text);
}

void BrewJobManager::logEvent(const BrewJob& job, std::string_view event, std::string_view message,
                              UpdateLogLevel level) {
    std::vector<std::string> targets = job.targets;
    const std::string body = "job=" + job.id.text() + " batch=" + (job.batchID ? job.batchID->text() : "none") +
                             " action=" + std::string(rawValue(job.type)) + " targets=" + joinedText(targets, ",") +
                             " event=" + std::string(event) + " " + std::string(message);
    // Line breaks in targets or messages are flattened so that one event stays one line, such as
    // "job=... batch=none action=upgradeCask targets=a,b event=cancelled ...". The same line goes
    // to the job's log, with a time in front, and to the application log.
    const std::string line = flattenNewlines(redactSensitiveText(body));
    appendLog(job, "[" + formatISO8601(now(), false) + "] " + line + "\n");
    writeLog(line, level, kCategory);
}

void BrewJobManager::flushOutput(BrewJobOutputBuffer& buffer, const Uuid& jobID) {
    std::string text;
    {
        std::lock_guard lock(buffer.lock);
        // The pending text is taken out under the lock and written after its release, so incoming
        // lines do not wait for the disk. One flush may collect the lines of several posts; the
        // later flushes then find nothing and write nothing.
        text = std::exchange(buffer.pending, {});
    }
    if (!text.empty()) appendLogByID(jobID, text);
}

// Streamed output has already reached the log line by line, and adding it here would duplicate it.
// Otherwise standard output comes before standard error, each closed with a line break so that the
// next entry starts on its own line.
void BrewJobManager::appendCommandOutput(const BrewOperationResult& result, const BrewJob& job) {
    if (result.outputWasStreamed) return;
    for (std::string text : {result.standardOutput, result.standardError}) {
        if (text.empty()) continue;
        if (!text.ends_with('\n')) text += '\n';
        appendLog(job, text);
    }
}

// Each line is buffered and followed by a posted flush, which keeps the job list and log writing
// on the main thread. The handler and the posted tasks share ownership of the buffer, so it
// outlives whichever finishes first.
BrewOutputHandler BrewJobManager::streamOutputLine(std::shared_ptr<BrewJobOutputBuffer> buffer, const Uuid& jobID) {
    return [this, buffer = std::move(buffer), jobID](const std::string& line) {
        {
            std::lock_guard lock(buffer->lock);
            buffer->pending += line;
            buffer->pending += '\n';
        }
        post([this, buffer, jobID] { flushOutput(*buffer, jobID); });
    };
}

}  // namespace tandrel
