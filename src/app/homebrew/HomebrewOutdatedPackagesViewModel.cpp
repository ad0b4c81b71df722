/*
 * Loads, holds and prunes one list of outdated Homebrew packages. A load starts on the main
 * thread, runs its brew commands one after another on the pool, and gets each result posted back
 * to the main thread, where the rows, flags and texts change. refresh() and preload() share one
 * busy flag, and every load that starts must reach endLoad(), or later loads are turned away.
 * Finished brew jobs and application updates remove rows without asking brew again. An engine
 * thread can block in loadOutdated() and then read the outcome through errorMessage(), which has
 * its own locked copy.
 */
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"

#include <algorithm>
#include <utility>

#include "app/shell/AppDelegate.h"
#include "app/list/AppWorkspace.h"
#include "base/CompletionSignal.h"
#include "base/Log.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "model/HomebrewVendorUpdatePolicy.h"
#include "model/VersionComparator.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

std::string kindWord(HomebrewOutdatedKind kind) {
    return kind == HomebrewOutdatedKind::formula ? "formulae" : "casks";
}

// Without --greedy, brew leaves out casks that update themselves or have no fixed version.
std::string outdatedCommand(HomebrewOutdatedKind kind) {
    return kind == HomebrewOutdatedKind::cask ? "brew outdated --cask --greedy --verbose"
                                              : "brew outdated --formula --verbose";
}

std::string checkingText(HomebrewOutdatedKind kind) {
    return localized("Checking for outdated " + kindWord(kind) + "\u2026");
}

std::string failurePrefix(HomebrewOutdatedKind kind) { return "Failed to fetch outdated " + kindWord(kind) + ": "; }

// The failure text of a command that ran: its standard error, else its standard output.
ShellError commandFailure(const ShellResult& result) {
    return ShellError{ShellError::Kind::commandFailed,
                      result.standardError.empty() ? result.standardOutput : result.standardError};
}

}  // namespace

// The three required pointers are checked here once; runOnPool() and loadOutdated() use them
// without a further check.
HomebrewOutdatedPackagesViewModel::HomebrewOutdatedPackagesViewModel(Options options) : options_(std::move(options)) {
    requireDependency(options_.main, "HomebrewOutdatedPackagesViewModel", "main");
    requireDependency(options_.pool, "HomebrewOutdatedPackagesViewModel", "pool");
    requireDependency(options_.shell, "HomebrewOutdatedPackagesViewModel", "shell");
    if (options_.notifications)
        brewJobObserver_ = options_.notifications->subscribe(
            [this](const BrewJobFinishedNotification& notification) { handleFinishedBrewJob(notification); });
}

HomebrewOutdatedPackagesViewModel::~HomebrewOutdatedPackagesViewModel() = default;

std::function<std::optional<std::filesystem::path>(const std::string&)>
HomebrewOutdatedPackagesViewModel::appArtifactResolverIn(std::vector<std::filesystem::path> folders) {
    // The resolver owns its folder list, so it can outlive the caller's vector.
    return [folders = std::move(folders)](const std::string& name) { return findApplicationInFolders(folders, name); };
}

// Replaces the whole list and tells listeners last, when rows and lowercase names match again. It
// announces a change even if the new rows equal the old ones, so callers that may have changed
// nothing check first.
void HomebrewOutdatedPackagesViewModel::setItems(std::vector<HomebrewOutdatedItem> items) {
    items_ = std::move(items);
    itemNamesLower_.clear();
    for (const auto& item : items_) itemNamesLower_.push_back(toLower(item.name));
    didChange.emit(Field::items);
}

// Keeps two copies: errorMessage_ for the main thread and lastError_ for other threads. The lock
// ends before the signal, because a listener that called errorMessage() under it would deadlock on
// the non-recursive mutex.
void HomebrewOutdatedPackagesViewModel::setError(std::optional<std::string> message) {
    errorMessage_ = std::move(message);
    {
        std::scoped_lock lock(lastErrorMutex_);
        lastError_ = errorMessage_;
    }
    didChange.emit(Field::errorMessage);
}

// Failed and cancelled loads count as preloaded too, so a later load needs force to run. Callers
// run their done callback after this, when the busy flag is down and a new load may start.
void HomebrewOutdatedPackagesViewModel::endLoad() {
    hasPreloaded_ = true;
    isLoading_ = false;
    didChange.emit(Field::isLoading);
    loadingStatus_.reset();
    didChange.emit(Field::loadingStatus);
}

std::vector<HomebrewOutdatedItem> HomebrewOutdatedPackagesViewModel::filteredItems(std::string_view searchText) const {
    if (searchText.empty()) return items_;
    const std::string needle = foldCase(searchText);
    std::vector<HomebrewOutdatedItem> result;
    for (const auto& item : items_)
        if (foldCase(item.name).find(needle) != std::string::npos) result.push_back(item);
    return result;
}

// Runs one command on the pool and hands its result to the callback on the main thread. Callbacks
// may capture a plain this, since a posted result is dropped once alive_ is gone.
void HomebrewOutdatedPackagesViewModel::runOnPool(
    std::string command, std::stop_token stop, std::function<void(std::expected<ShellResult, ProcessRunnerError>)> then) {
    // Shared because either the pool's task or the path for a refused submit calls it.
    auto callback = std::make_shared<decltype(then)>(std::move(then));
    // The task carries its own copies of the shell and main pointers instead of reaching through
    // this, as the object may be destroyed while the command runs.
    const bool started = options_.pool->submit([alive = std::weak_ptr<int>(alive_), shell = options_.shell,
                                                main = options_.main, command, stop, callback] {
        auto result = shell->run(command, {}, stop);
        main->post([alive, callback, result = std::move(result)] {
            if (alive.lock()) (*callback)(result);
        });
    });
    // The program is shutting down: the load ends as cancelled, so nobody waits for it.
    if (!started) (*callback)(std::unexpected(ProcessRunnerError::of(ProcessRunnerError::Kind::cancelled)));
}

// Each step starts in the callback of the one before, so the commands never overlap and the main
// thread stays free between them.
void HomebrewOutdatedPackagesViewModel::refresh(HomebrewOutdatedKind kind, bool force, std::function<void()> done) {
    if (isLoading_ || (hasPreloaded_ && !force)) {
        // A skipped call still reports done, at once and before returning, so a caller waiting for
        // it is not left hanging.
        if (done) done();
        return;
    }
    isLoading_ = true;
    didChange.emit(Field::isLoading);
    loadingStatus_ = localized("Updating Homebrew index\u2026");
    didChange.emit(Field::loadingStatus);
    setError(std::nullopt);

    // Every failure of the refresh ends here. It empties the list, whereas a failed preload()
    // leaves the old rows in place.
    auto fail = [this, kind, done](const std::string& description) {
        setError(failurePrefix(kind) + description);
        setItems({});
        endLoad();
        if (done) done();
    };
    runOnPool("which brew", {}, [this, kind, done, fail](auto which) {
        if (!which) return fail(which.error().description());
        if (which->exitCode != 0) return fail(std::string(kNotInstalled));
        runOnPool("brew update", {}, [this, kind, done, fail](auto update) {
            // Only a command that could not be run ends the refresh. A non-zero exit from brew
            // update is logged, and the outdated check goes on with the index already on disk.
            if (!update) return fail(update.error().description());
            // brew's complaint may carry addresses or tokens: it goes through the log's redaction.
            if (update->exitCode != 0)
                writeLog("\u26A0\uFE0F HomebrewOutdatedPackagesViewModel: brew update warning: " + update->standardError,
                         UpdateLogLevel::warning, kLogCategory);
            loadingStatus_ = checkingText(kind);
            didChange.emit(Field::loadingStatus);
            runOnPool(outdatedCommand(kind), {}, [this, kind, done, fail](auto outdated) {
                if (!outdated) return fail(outdated.error().description());
                if (outdated->exitCode != 0) return fail(commandFailure(*outdated).description());
                setItems(parseOutdatedOutput(outdated->standardOutput));
                // Passed on to enrichCasks() when there are cask rows, so the list stays busy
                // until the enrichment has ended too.
                auto finish = [this, done] {
                    endLoad();
                    if (done) done();
                };
                if (kind == HomebrewOutdatedKind::cask && !items_.empty())
                    enrichCasks(finish);
                else
                    finish();
            });
        });
    });
}

void HomebrewOutdatedPackagesViewModel::loadOutdatedFormulae(bool force, std::function<void()> done,
                                                             std::stop_token stop) {
    preload(HomebrewOutdatedKind::formula, force, std::move(done), std::move(stop));
}

void HomebrewOutdatedPackagesViewModel::loadOutdatedCasks(bool force, std::function<void()> done,
                                                          std::stop_token stop) {
    preload(HomebrewOutdatedKind::cask, force, std::move(done), std::move(stop));
}

void HomebrewOutdatedPackagesViewModel::preload(HomebrewOutdatedKind kind, bool force, std::function<void()> done,
                                                std::stop_token stop) {
    // A stop requested before the start counts as a skip: the flags, texts and rows are left
    // untouched.
    if (isLoading_ || (hasPreloaded_ && !force) || stop.stop_requested()) {
        if (done) done();
        return;
    }
    isLoading_ = true;
    didChange.emit(Field::isLoading);
    loadingStatus_ = checkingText(kind);
    didChange.emit(Field::loadingStatus);
    setError(std::nullopt);
    runOnPool(outdatedCommand(kind), stop, [this, kind, done, stop](auto result) {
        auto finish = [this, done] {
            endLoad();
            if (done) done();
        };
        std::optional<std::string> failure;
        if (!result)
            failure = result.error().description();
        else if (result->exitCode != 0)
            failure = commandFailure(*result).description();
        if (failure) {
            // A cancelled load is not shown as an error. The previous message was already cleared
            // at the start, so none remains.
            if (!stop.stop_requested()) setError(failurePrefix(kind) + *failure);
            return finish();
        }
        // brew may have succeeded just before the stop; its output is dropped and the previous
        // rows stay.
        if (stop.stop_requested()) return finish();
        setItems(parseOutdatedOutput(result->standardOutput));
        if (kind == HomebrewOutdatedKind::cask)
            enrichCasks(finish);
        else
            finish();
    });
}

// The plain rows are already in the list while this runs. If the command fails or its output gives
// no enrichment, they stay as they are, no error is set, and the load still finishes through the
// callback.
void HomebrewOutdatedPackagesViewModel::enrichCasks(std::function<void()> then) {
    const auto command = caskInfoCommand(items_);
    if (!command) return then();
    runOnPool(*command, {}, [this, then](auto result) {
        if (result) {
            // The rows may have changed while brew ran: the enrichment applies to them as they are now.
            if (const auto enrichment = readCaskEnrichment(result->exitCode, result->standardOutput, options_.lookup))
                setItems(applyCaskEnrichment(items_, *enrichment));
        }
        then();
    });
}

// Must not be called on the main thread: the wait would block the very thread that has to run the
// posted load.
void HomebrewOutdatedPackagesViewModel::loadOutdated(bool force, std::stop_token stop) {
    // The posted task holds its own copy, so it can still signal after a stop has ended the wait
    // here.
    const CompletionSignal loaded;
    // After shutDown() nothing starts: the pool the load would run on may be gone by the time the
    // main thread runs this.
    options_.main->post([this, alive = std::weak_ptr<int>(alive_), shutdown = shutdown_.get_token(), force, stop, loaded] {
        if (!alive.lock() || shutdown.stop_requested()) return loaded.signal();
        const auto done = [loaded] { loaded.signal(); };
        // Without an observed kind this loads formulae.
        if (options_.observedKind == HomebrewOutdatedKind::cask)
            loadOutdatedCasks(force, done, stop);
        else
            loadOutdatedFormulae(force, done, stop);
    });
    // Returning does not prove that the load has ended, since either stop releases the caller
    // early.
    loaded.wait({stop, shutdown_.get_token()});
}

// Returns a copy made under the lock, while currentErrorMessage() gives the main thread a
// reference without one.
std::optional<std::string> HomebrewOutdatedPackagesViewModel::errorMessage() const {
    std::scoped_lock lock(lastErrorMutex_);
    return lastError_;
}

// A list without an observed kind is affected by both kinds. Jobs without targets are answered
// with false here, because handleFinishedBrewJob() clears the list for them itself.
bool HomebrewOutdatedPackagesViewModel::jobAffectsObservedKind(const BrewJob& job) const {
    if (job.targets.empty()) return false;
    switch (job.type) {
    case BrewJobType::upgradeFormula:
    case BrewJobType::upgradeAllFormulae: return options_.observedKind != HomebrewOutdatedKind::cask;
    case BrewJobType::upgradeCask:
    case BrewJobType::upgradeAllCasks: return options_.observedKind != HomebrewOutdatedKind::formula;
    default: return false;
    }
}

// Works on a copy of the rows and publishes it once at the end, so listeners see a single change
// however many rules below removed rows.
void HomebrewOutdatedPackagesViewModel::handleFinishedBrewJob(const BrewJobFinishedNotification& notification) {
    const auto* job = std::any_cast<BrewJob>(&notification.object);
    if (!job) return;
    std::optional<std::vector<PendingFormulaUpdate>> pending;
    if (notification.userInfo)
        if (const auto found = notification.userInfo->find("pendingFormulaUpdates");
            found != notification.userInfo->end())
            if (const auto* updates = std::any_cast<std::vector<PendingFormulaUpdate>>(&found->second))
                pending = *updates;
    // A skipped job counts only as part of a batch and with no follow-up left; failed jobs and
    // other skipped ones keep their rows.
    const bool counts = job->status == BrewJobStatus::success ||
                        (job->batchID && job->status == BrewJobStatus::skipped &&
                         job->followUp == BrewJobFollowUp::none);
    if (!counts) return;
    std::vector<HomebrewOutdatedItem> rows = items_;
    bool changed = false;
    const auto removeNamed = [&](const auto& isNamed) {
        const auto removed = std::ranges::remove_if(rows, isNamed);
        // remove_if returns the leftover tail; a tail that is not empty means at least one row
        // matched.
        changed = changed || removed.begin() != rows.end();
        rows.erase(removed.begin(), removed.end());
    };
    if (jobAffectsObservedKind(*job))
        removeNamed([&](const HomebrewOutdatedItem& row) { return std::ranges::find(job->targets, row.name) != job->targets.end(); });
    // An upgrade-all job that names no targets stands for every package of its kind, so the whole
    // list is emptied.
    if (job->targets.empty() &&
        ((job->type == BrewJobType::upgradeAllCasks && options_.observedKind != HomebrewOutdatedKind::formula) ||
         (job->type == BrewJobType::upgradeAllFormulae && options_.observedKind != HomebrewOutdatedKind::cask))) {
        changed = changed || !rows.empty();
        rows.clear();
    }
    // This does not look at the job's type: pending formula updates reported with a cask job drop
    // matching formula rows as well.
    if (options_.observedKind != HomebrewOutdatedKind::cask && pending && !pending->empty())
        removeNamed([&](const HomebrewOutdatedItem& row) {
            return std::ranges::any_of(*pending, [&](const PendingFormulaUpdate& u) { return u.name == row.name; });
        });
    if (changed) setItems(std::move(rows));
}

// With 5.2 installed, a row whose latest version is 5.1 or 5.2 goes and one at 5.3 stays. A row
// without a latest version goes only with force.
void HomebrewOutdatedPackagesViewModel::reconcileCompletedAppUpdate(const std::string& caskToken,
                                                                     const std::string& installedVersion, bool force) {
    std::vector<HomebrewOutdatedItem> rows = items_;
    const auto removed = std::ranges::remove_if(rows, [&](const HomebrewOutdatedItem& row) {
        if (!equalIgnoringCase(row.name, caskToken)) return false;
        return force || (row.latestVersion && VersionComparator::compare(installedVersion, *row.latestVersion) >= 0);
    });
    // No match means no change signal and no log line.
    if (removed.begin() == rows.end()) return;
    rows.erase(removed.begin(), removed.end());
    setItems(std::move(rows));
    writeLog("Reconciled completed application update with Homebrew cask " + caskToken, UpdateLogLevel::info,
             kLogCategory);
}

void HomebrewOutdatedPackagesViewModel::upgradeAll(HomebrewOutdatedKind kind) {
    if (isUpgradingAll_ || !options_.coordinator) return;
    // Set before the coordinator is called, so that an answer arriving at once still has the last
    // word on the flag.
    isUpgradingAll_ = true;
    didChange.emit(Field::isUpgradingAll);
    // The flag is cleared whether or not the answer carries an identifier.
    options_.coordinator->upgrade(items_, kind, [this, alive = std::weak_ptr<int>(alive_)](std::optional<Uuid>) {
        if (!alive.lock()) return;
        isUpgradingAll_ = false;
        didChange.emit(Field::isUpgradingAll);
    });
}

// Tries the updater application, then the web page, then the alert. A name outside the Homebrew
// pattern ends the call silently, without the alert.
void HomebrewOutdatedPackagesViewModel::openPublisherUpdater(const std::string& name,
                                                             const std::optional<Url>& homepage) {
    if (!isValidHomebrewPackageName(name)) return;
    if (const auto updater = HomebrewVendorUpdatePolicy::lookup(name, false);
        updater && options_.lookup.applicationURLResolver) {
        if (const auto application = options_.lookup.applicationURLResolver(updater->bundleIdentifier)) {
            if (options_.workspace) options_.workspace->open(*application);
            // An installed updater settles the matter even without a workspace to open it; the
            // home page is not tried then.
            return;
        }
    }
    // The caller's address wins; the row's own is used only when the caller gave none.
    std::optional<Url> page = homepage;
    if (!page)
        if (const auto row = std::ranges::find(items_, name, &HomebrewOutdatedItem::name); row != items_.end())
            page = row->homepageURL;
    if (page) {
        const std::string scheme = toLower(page->scheme());
        // The address can come from brew's text, so a file: or custom scheme is not opened and
        // falls through to the alert. The scheme was lowercased first, so HTTPS passes too.
        if (scheme == "https" || scheme == "http") {
            if (options_.workspace) options_.workspace->openURL(*page);
            return;
        }
    }
    AlertRequest alert;
    alert.style = AlertRequest::Style::warning;
    alert.title = localized("Publisher update required");
    alert.text = localized("Open this package's publisher installer or updater, then scan again in Tandrel.");
    alert.buttons = {localized("OK")};
    if (options_.alerts)
        options_.alerts->present(alert, [](int) {});
    else
        writeLog("Publisher update required for " + name + "; no window to tell the user.", UpdateLogLevel::warning,
                 kLogCategory);
}

}  // namespace tandrel
