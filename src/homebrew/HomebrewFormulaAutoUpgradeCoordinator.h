#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/MainExecutor.h"
#include "base/WorkerPool.h"
#include "homebrew/BrewJob.h"
#include "homebrew/BrewJobQueueing.h"
#include "process/ShellExecutor.h"

namespace tandrel {

class PreferencesStore;

// After an automatic check, when the user asked for it: one queued job that upgrades every
// outdated Homebrew formula. Nothing is kept between runs; no failure leaves it.
namespace HomebrewFormulaAutoUpgradeCoordinator {

struct Services {
    MainExecutor* main = nullptr;
    WorkerPool* pool = nullptr;          // runs the background work
    BrewJobQueueing* jobs = nullptr;     // main thread
    // Whether the upgrade coordinator prepares a batch now. Main thread. [false]
    std::function<bool()> isPreparingUpgrade;
    // Whether the cask installer is busy. Any thread. [false]
    std::function<bool()> isCaskInstallerBusy;
    // The commands' shell (required).
    std::shared_ptr<ShellExecutor> shell;
    std::function<double()> wallClock;  // seconds since 1970; none: the system clock
};

// Whether Homebrew is busy: a batch being prepared, or an open job (queued, running, waiting for
// permission) of any type.
bool isHomebrewBusy(const std::vector<BrewJob>& jobs, bool preparing);

// Main thread: with both settings on (automatic formula upgrades and Homebrew), starts the
// background work and returns.
void start(const PreferencesStore& preferences, const Services& services);

// The work: unless Homebrew or the cask installer is busy, "which brew", "brew update" (its result
// not looked at) and "brew outdated --formula --verbose"; the outdated formulae, when there are any,
// go to queueUpgradeJob. Blocks; worker thread.
void run(const Services& services, std::stop_token stop = {});

// Main thread: queues the "brew upgrade --formula" job for the pending updates, unless Homebrew is
// busy by now or the single formula already has an open upgrade job.
void queueUpgradeJob(const Services& services, const std::vector<PendingFormulaUpdate>& updates,
                     const std::vector<std::string>& names);

}  // namespace HomebrewFormulaAutoUpgradeCoordinator

}  // namespace tandrel
