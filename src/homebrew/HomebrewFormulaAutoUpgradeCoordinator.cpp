/*
 * Queues one job that upgrades the outdated formulae. Control goes from start to run on a worker,
 * which asks the shell for the outdated list, and back to the main thread, where queueUpgradeJob
 * adds the job. Homebrew's state is checked before the commands and again before queueing, since
 * it can change while they run.
 */
#include "homebrew/HomebrewFormulaAutoUpgradeCoordinator.h"

#include <algorithm>
#include <utility>

#include "base/Dates.h"
#include "base/Log.h"
#include "homebrew/OutdatedFormulaLineParser.h"
#include "base/RequiredDependency.h"
#include "settings/PreferencesStore.h"

namespace tandrel::HomebrewFormulaAutoUpgradeCoordinator {

namespace {

constexpr std::string_view kCategory = "HomebrewFormulaAutoUpgradeCoordinator";

// Reads the job list and the preparing callback, both of which belong to the main thread. A
// missing callback counts as not preparing, and missing jobs as an empty list.
bool busyNow(const Services& services) {
    const bool preparing = services.isPreparingUpgrade && services.isPreparingUpgrade();
    return isHomebrewBusy(services.jobs ? services.jobs->jobs() : std::vector<BrewJob>{}, preparing);
}

}  // namespace

bool isHomebrewBusy(const std::vector<BrewJob>& jobs, bool preparing) {
    return preparing || std::ranges::any_of(jobs, [](const BrewJob& job) { return isOpen(job.status); });
}

void start(const PreferencesStore& preferences, const Services& services) {
    const auto& settings = preferences.settings();
    if (!settings.autoUpgradeHomebrewFormulae || !settings.enableHomebrew) return;
    // The services are copied into the task because start returns before the work runs.
    services.pool->submit([services] { run(services); });
}

void run(const Services& services, std::stop_token stop) {
    // Hops to the main thread and waits for the answer, so this must run on a worker.
    if (services.main->invoke([&] { return busyNow(services); })) return;
    if (services.isCaskInstallerBusy && services.isCaskInstallerBusy()) return;

    requireDependency(services.shell, "HomebrewFormulaAutoUpgradeCoordinator", "shell executor");
    const std::shared_ptr<ShellExecutor>& shell = services.shell;
    const auto which = shell->run("which brew", {}, stop);
    // Without a brew on the path there is nothing to upgrade, so the run ends quietly.
    if (!which || which->exitCode != 0) return;
    (void)shell->run("brew update", {}, stop);
    const auto outdated = shell->run("brew outdated --formula --verbose", {}, stop);
    if (!outdated || outdated->exitCode != 0) return;

    const std::vector<PendingFormulaUpdate> updates = parseBrewOutdatedVerboseLine(outdated->standardOutput);
    if (updates.empty()) {
        writeLog("No outdated formulae found for auto-upgrade", UpdateLogLevel::debug, kCategory);
        return;
    }
    std::vector<std::string> names;
    std::string joined;
    for (const PendingFormulaUpdate& update : updates) {
        names.push_back(update.name);
        joined += (joined.empty() ? "" : ", ") + update.name;
    }
    writeLog("Found " + std::to_string(updates.size()) + " outdated formulae for auto-upgrade: " + joined,
             UpdateLogLevel::info, kCategory);
    // The lambda takes the lists by reference, which holds only because invoke finishes before run
    // returns.
    services.main->invoke([&] { queueUpgradeJob(services, updates, names); });
}

void queueUpgradeJob(const Services& services, const std::vector<PendingFormulaUpdate>& updates,
                     const std::vector<std::string>& names) {
    // Another job may have been queued or a batch begun during the update and outdated commands,
    // so the earlier answer no longer counts. Check and queueing share one main-thread call.
    if (busyNow(services)) {
        writeLog("Formula upgrade already queued, skipping", UpdateLogLevel::debug, kCategory);
        return;
    }
    writeLog("Queueing auto-upgrade job with " + std::to_string(updates.size()) + " pending formula updates",
             UpdateLogLevel::info, kCategory);
    const double now = services.wallClock ? services.wallClock() : nowSince1970();
    BrewJob job = BrewJob::queued(BrewJobType::upgradeAllFormulae, names, "brew upgrade --formula", now);
    job.pendingFormulaUpdates = updates;
    if (!services.jobs) return;
    // Only a job with a single target is compared by name with the open formula jobs.
    if (job.targets.size() == 1 && services.jobs->activeJob(HomebrewOutdatedKind::formula, job.targets.front())) return;
    queueBrewJob(*services.jobs, std::move(job), false);
}

}  // namespace tandrel::HomebrewFormulaAutoUpgradeCoordinator
