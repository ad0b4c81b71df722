/*
 * Takes outdated packages through preparation, an optional review and recording as jobs. upgrade
 * reserves the packages and starts a batch; prepareNext handles its items one by one, with the
 * preparation on the pool and the results posted back to the main executor. reviewOrRecord then
 * asks for consent if an item needs it, and record turns the outcomes into jobs and frees the
 * reservations. Cancelling only marks a batch, and the steps look at that mark as they go.
 */
#include "homebrew/HomebrewUpgradeCoordinator.h"

#include <algorithm>
#include <utility>

#include "base/Dates.h"
#include "base/Log.h"
#include "base/RequiredDependency.h"
#include "base/SensitiveTextRedaction.h"
#include "homebrew/BrewJobManager.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

std::string_view kindWord(HomebrewOutdatedKind kind) {
    return kind == HomebrewOutdatedKind::formula ? "formula" : "cask";
}

}  // namespace

// The state of one upgrade request, shared by the callbacks that carry it forward. The next field
// indexes the item being prepared; prepared can end up shorter than items when the batch is
// cancelled.
struct HomebrewUpgradeCoordinator::Batch {
    Uuid id;
    HomebrewOutdatedKind kind;
    std::vector<HomebrewOutdatedItem> items;  // the kept items, in order
    std::vector<PreparedBrewUpgrade> prepared;
    std::size_t next = 0;
    std::stop_token stop;
    std::function<void(std::optional<Uuid>)> done;
};

HomebrewUpgradeCoordinator::HomebrewUpgradeCoordinator(Options options) : options_(std::move(options)) {
    requireDependency(options_.jobs, "HomebrewUpgradeCoordinator", "jobs");
    requireDependency(options_.main, "HomebrewUpgradeCoordinator", "main");
    requireDependency(options_.pool, "HomebrewUpgradeCoordinator", "pool");
    requireDependency(options_.prepare, "HomebrewUpgradeCoordinator", "prepare");
}

HomebrewUpgradeCoordinator::~HomebrewUpgradeCoordinator() = default;

double HomebrewUpgradeCoordinator::now() const {
    return options_.wallClock ? options_.wallClock() : nowSince1970();
}

bool HomebrewUpgradeCoordinator::isPreparing(HomebrewOutdatedKind kind, std::string_view name) const {
    return preparing_.contains(BrewPackageID{kind, std::string(name)});
}

// A batch can be stopped by its caller's stop token or by its id in the cancelled set, so both are
// consulted.
bool HomebrewUpgradeCoordinator::isCancelled(const Batch& batch) const {
    return batch.stop.stop_requested() || cancelledBatches_.contains(batch.id);
}

void HomebrewUpgradeCoordinator::upgrade(std::vector<HomebrewOutdatedItem> items, HomebrewOutdatedKind kind,
                                         std::function<void(std::optional<Uuid>)> done, std::stop_token stop) {
    auto batch = std::make_shared<Batch>();
    batch->kind = kind;
    batch->stop = std::move(stop);
    batch->done = std::move(done);
    // Drops repeated names, packages another batch is preparing and packages with an active job.
    // For names a, b, a with b already active, only the first a is kept.
    std::set<std::string> seen;
    for (auto& item : items) {
        if (!seen.insert(item.name).second) continue;
        if (preparing_.contains(BrewPackageID{kind, item.name})) continue;
        if (options_.jobs->hasActiveJob(kind, item.name)) continue;
        batch->items.push_back(std::move(item));
    }
    // Nothing has been reserved or shown yet, so the caller simply gets no batch id.
    if (batch->items.empty()) {
        if (batch->done) batch->done(std::nullopt);
        return;
    }
    batch->id = Uuid::random();
    // The reservations keep a second upgrade call from taking the same packages, and map each one
    // to its batch so that cancelPreparation can find it. They last until record erases them.
    for (const auto& item : batch->items) {
        const BrewPackageID key{kind, item.name};
        preparing_.insert(key);
        reservations_[key] = batch->id;
    }
    didChange.emit(Field::preparing);
    options_.jobs->setPresentedBatchID(batch->id);
    options_.jobs->setTerminalVisible(true);
    writeLog("Preparing Homebrew batch=" + batch->id.text() + " kind=" + std::string(kindWord(kind)) +
                 " count=" + std::to_string(batch->items.size()),
             UpdateLogLevel::info, kLogCategory);
    prepareNext(batch);
}

// Advances the batch by one item per call, so items are not prepared in parallel. With three items
// it submits work at next 0, 1 and 2, and the call at 3 moves on to the review.
void HomebrewUpgradeCoordinator::prepareNext(const std::shared_ptr<Batch>& batch) {
    if (batch->next >= batch->items.size() || isCancelled(*batch)) {
        reviewOrRecord(batch);
        return;
    }
    const HomebrewOutdatedItem item = batch->items[batch->next];
    // The prepare function and main executor are copied into the task, so the worker does not
    // touch the coordinator, which may be gone by then. The pointer to it is used only after the
    // weak alive token has been checked in the posted callback.
    options_.pool->submit([this, alive = std::weak_ptr<int>(alive_), batch, item, prepare = options_.prepare,
                           main = options_.main] {
        auto result = prepare(item, batch->kind, batch->stop);
        main->post([this, alive, batch, item, result = std::move(result)] {
            if (!alive.lock()) return;
            ++batch->next;
            if (result) {
                batch->prepared.push_back(*result);
            } else if (result.error().kind == BrewPreflightError::Kind::cancelled) {
                // A cancelled preflight ends the whole batch, not just this item: the next call
                // sees the mark and stops.
                cancelledBatches_.insert(batch->id);
            } else {
                // Other errors become an attention entry, so one failing package does not hold up
                // the rest. The text is redacted because it ends up in the job's outcome and in
                // the log.
                batch->prepared.push_back(PreparedBrewUpgrade{
                    item,
                    BrewUpgradeDisposition::attention(redactSensitiveText(result.error().description()),
                                                      BrewJobFollowUp::retry),
                    std::nullopt});
            }
            prepareNext(batch);
        });
    });
}

// Review is needed when an item calls for attention or carries a license review. A batch that is
// cancelled or needs no review goes straight to recording.
void HomebrewUpgradeCoordinator::reviewOrRecord(const std::shared_ptr<Batch>& batch) {
    const bool needsReview = std::ranges::any_of(batch->prepared, [](const PreparedBrewUpgrade& prepared) {
        return prepared.disposition.kind == BrewUpgradeDisposition::Kind::attention || prepared.licenseReview;
    });
    if (!needsReview || isCancelled(*batch)) {
        record(batch, isCancelled(*batch));
        return;
    }
    // With nobody to ask, consent cannot be given, so the batch is recorded as cancelled.
    if (!options_.review) {
        record(batch, true);
        return;
    }
    // Shared between copies of the callback, so a second answer is ignored and the batch is
    // recorded once.
    auto answered = std::make_shared<bool>(false);
    options_.review(batch->prepared, [this, alive = std::weak_ptr<int>(alive_), batch, answered](bool goAhead) {
        if (!alive.lock() || std::exchange(*answered, true)) return;
        // Cancellation is looked at again because it can arrive while the review is open; it
        // overrules a go-ahead.
        record(batch, !goAhead || isCancelled(*batch));
    });
}

// Builds the part common to jobs that run and jobs that do not. The command is a placeholder that
// record replaces for ready items, and an unknown version is written as "?".
BrewJob HomebrewUpgradeCoordinator::makeJob(const std::shared_ptr<Batch>& batch,
                                            const HomebrewOutdatedItem& item) const {
    BrewJob job = BrewJob::queued(
        batch->kind == HomebrewOutdatedKind::formula ? BrewJobType::upgradeFormula : BrewJobType::upgradeCask,
        {item.name}, std::string(kNoCommand), now());
    job.batchID = batch->id;
    job.expectedPackageUpdate = PendingFormulaUpdate{item.name, item.installedVersion.value_or("?"),
                                                     item.latestVersion.value_or("?")};
    job.packageHomepage = item.homepageURL;
    return job;
}

// Enters a job that is already finished, so that the user sees why a package was not upgraded. It
// gets the same start and end time because no command ran. The job is inserted before the save, so
// that the saved list contains it.
void HomebrewUpgradeCoordinator::recordUnrun(const std::shared_ptr<Batch>& batch, const HomebrewOutdatedItem& item,
                                             BrewJobStatus status, std::string detail, BrewJobFollowUp followUp) {
    BrewJob job = makeJob(batch, item);
    job.status = status;
    job.outcomeDetail = std::move(detail);
    job.finishedAt = job.createdAt;
    job.followUp = followUp;
    BrewJobManager& jobs = *options_.jobs;
    jobs.insertJobAtFront(job);
    jobs.logEvent(job, "preflight-result", *job.outcomeDetail, UpdateLogLevel::info);
    jobs.saveJobs();
    jobs.announceFinishedJob(job);
}

void HomebrewUpgradeCoordinator::record(const std::shared_ptr<Batch>& batch, bool cancelled) {
    BrewJobManager& jobs = *options_.jobs;
    // Goes through the kept items rather than the prepared ones, so items that preparation did not
    // reach are recorded too. If a, b and c were requested and the batch was cancelled after a,
    // all three become cancelled jobs, a included.
    for (const auto& kept : batch->items) {
        const auto found = std::ranges::find(batch->prepared, kept.name,
                                             [](const PreparedBrewUpgrade& p) { return p.item.name; });
        if (cancelled || found == batch->prepared.end()) {
            recordUnrun(batch, kept, BrewJobStatus::cancelled, localized(kCancelledBeforeExecution),
                        BrewJobFollowUp::retry);
            continue;
        }
        const PreparedBrewUpgrade& prepared = *found;
        switch (prepared.disposition.kind) {
        case BrewUpgradeDisposition::Kind::ready: {
            if (!isValidHomebrewPackageName(kept.name)) break;  // never reaches a command line
            // Another job for the package may have been opened during preparation or review, so
            // the check made in upgrade is repeated here.
            if (jobs.hasActiveJob(batch->kind, kept.name)) {
                recordUnrun(batch, prepared.item, BrewJobStatus::skipped, localized(kAlreadyInProgress),
                            BrewJobFollowUp::attention);
                break;
            }
            BrewJob job = makeJob(batch, prepared.item);
            job.command = upgradeCommand(batch->kind, kept.name);
            // The dereference relies on makeJob, which fills in the expected update.
            if (batch->kind == HomebrewOutdatedKind::formula) job.pendingFormulaUpdates = {*job.expectedPackageUpdate};
            queueBrewJob(jobs, std::move(job), false);
            break;
        }
        case BrewUpgradeDisposition::Kind::current:
            recordUnrun(batch, prepared.item, BrewJobStatus::skipped, localized(kAlreadyCurrent), BrewJobFollowUp::none);
            break;
        case BrewUpgradeDisposition::Kind::attention:
            recordUnrun(batch, prepared.item, BrewJobStatus::skipped, prepared.disposition.message,
                        prepared.disposition.followUp);
            break;
        }
    }
    writeLog("Prepared Homebrew batch=" + batch->id.text() + " cancelled=" + (cancelled ? "true" : "false"),
             UpdateLogLevel::info, kLogCategory);
    // Reservations are released after the jobs are queued, so a queued package passes from
    // reserved to active without a gap in which another batch could take it. Listeners and the
    // caller are told last, when the state is already settled.
    for (const auto& kept : batch->items) {
        const BrewPackageID key{batch->kind, kept.name};
        preparing_.erase(key);
        reservations_.erase(key);
    }
    cancelledBatches_.erase(batch->id);
    didChange.emit(Field::preparing);
    // The id is passed for a cancelled batch as well; no id means that no batch was started.
    if (batch->done) batch->done(batch->id);
}

// Starts a new batch with its own id from the item stored in the job. A job that yields no item or
// package kind cannot be retried, and the caller gets no id.
void HomebrewUpgradeCoordinator::retry(const BrewJob& job, std::function<void(std::optional<Uuid>)> done) {
    const auto item = job.outdatedItem();
    const auto kind = packageKind(job.type);
    if (!item || !kind) {
        if (done) done(std::nullopt);
        return;
    }
    writeLog("Retrying Homebrew job=" + job.id.text() + " previousBatch=" + (job.batchID ? job.batchID->text() : "legacy"),
             UpdateLogLevel::info, kLogCategory);
    upgrade({*item}, *kind, std::move(done));
}

// Only marks the batches. A preparation already running is not interrupted by this; the batch
// stops when its result comes back. Several packages of one batch add the same id once.
void HomebrewUpgradeCoordinator::cancelPreparation(HomebrewOutdatedKind kind) {
    for (const auto& [key, batchID] : reservations_)
        if (key.kind == kind) cancelledBatches_.insert(batchID);
}

std::string HomebrewUpgradeCoordinator::upgradeCommand(HomebrewOutdatedKind kind, std::string_view name) {
    return (kind == HomebrewOutdatedKind::formula ? std::string("brew upgrade --formula ")
                                                   : std::string("brew upgrade --cask --force --greedy ")) +
           std::string(name);
}

// Keeps the selected names that are still listed and not excluded. Selection a, b, c with items a,
// b and b excluded gives a.
std::set<std::string> HomebrewUpgradeCoordinator::prunedSelection(const std::set<std::string>& selection,
                                                                  const std::vector<HomebrewOutdatedItem>& items,
                                                                  const std::set<std::string>& excluded) {
    std::set<std::string> listed;
    for (const auto& item : items) listed.insert(item.name);
    std::set<std::string> result;
    for (const auto& name : selection)
        if (listed.contains(name) && !excluded.contains(name)) result.insert(name);
    return result;
}

std::vector<HomebrewOutdatedItem> HomebrewUpgradeCoordinator::contextMenuTargets(
    const std::string& rowName, const std::set<std::string>& selection, const std::vector<HomebrewOutdatedItem>& items) {
    // A row inside the selection stands for the whole selection, a row outside it for itself
    // alone. With a and b selected, row a gives both and row c gives only c, in the order of the
    // items.
    const std::set<std::string> wanted = selection.contains(rowName) ? selection : std::set<std::string>{rowName};
    std::vector<HomebrewOutdatedItem> result;
    for (const auto& item : items)
        if (wanted.contains(item.name)) result.push_back(item);
    return result;
}

}  // namespace tandrel
