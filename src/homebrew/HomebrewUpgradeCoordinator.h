#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/MainExecutor.h"
#include "base/Observable.h"
#include "base/Uuid.h"
#include "base/WorkerPool.h"
#include "homebrew/BrewJob.h"
#include "homebrew/HomebrewUpgradePreflight.h"

namespace tandrel {

class BrewJobManager;

// One package of one kind, compared exactly (the name is case-sensitive).
struct BrewPackageID {
    HomebrewOutdatedKind kind = HomebrewOutdatedKind::formula;
    std::string name;

    auto operator<=>(const BrewPackageID&) const = default;
    bool operator==(const BrewPackageID&) const = default;
};

// Turns the user's choice of outdated formulae or casks into one batch of jobs in the job
// manager: the packages are reserved, prepared one at a time by the preflight (off the main
// thread), reviewed by the user when a verdict needs it, and recorded: a queued upgrade job for
// every ready package, a finished job that says why nothing ran for every other one.
//
// Main thread only. Several batches may be in preparation at once; a package belongs to at most
// one of them.
class HomebrewUpgradeCoordinator {
public:
    enum class Field { preparing };

    static constexpr std::string_view kLogCategory = "HomebrewUpgrade";
    static constexpr std::string_view kNoCommand = "<no command executed>";
    static constexpr std::string_view kAlreadyInProgress =
        "This package already has an upgrade in progress. View its existing terminal job.";
    static constexpr std::string_view kAlreadyCurrent = "Already up to date. No upgrade was needed.";
    static constexpr std::string_view kCancelledBeforeExecution = "Cancelled before execution. No command was started.";

    // The preflight of one package. Blocks; runs on a worker thread.
    using Prepare = std::function<std::expected<PreparedBrewUpgrade, BrewPreflightError>(
        const HomebrewOutdatedItem&, HomebrewOutdatedKind, std::stop_token)>;
    // Asks the user to confirm a batch (main thread); `answer` is called once, later, on the main
    // thread: true to go ahead.
    using Review = std::function<void(std::vector<PreparedBrewUpgrade>, std::function<void(bool)> answer)>;

    struct Options {
        BrewJobManager* jobs = nullptr;  // required
        MainExecutor* main = nullptr;    // required
        WorkerPool* pool = nullptr;      // required: runs the preflights
        Prepare prepare;                 // required
        Review review;                   // none: every review answers false
        std::function<double()> wallClock;  // seconds since 1970; none: the system clock
    };

    explicit HomebrewUpgradeCoordinator(Options options);
    ~HomebrewUpgradeCoordinator();
    HomebrewUpgradeCoordinator(const HomebrewUpgradeCoordinator&) = delete;
    HomebrewUpgradeCoordinator& operator=(const HomebrewUpgradeCoordinator&) = delete;

    // Starts a batch of the items that are neither repeated, nor being prepared, nor held by an
    // open job, and returns at once. `done` gets the batch identifier once the batch has been
    // recorded and released, or none (at once) when no package was taken. `stop` cancels the
    // batch at its next check.
    void upgrade(std::vector<HomebrewOutdatedItem> items, HomebrewOutdatedKind kind,
                 std::function<void(std::optional<Uuid>)> done = {}, std::stop_token stop = {});
    // Runs the package of a single-package upgrade job again as a new batch of one.
    void retry(const BrewJob& job, std::function<void(std::optional<Uuid>)> done = {});
    // Marks every batch of the kind that is still being prepared as cancelled; a running preflight
    // or review finishes first.
    void cancelPreparation(HomebrewOutdatedKind kind);

    const std::set<BrewPackageID>& preparing() const { return preparing_; }
    bool isPreparing(HomebrewOutdatedKind kind, std::string_view name) const;
    bool isPreparingAny() const { return !preparing_.empty(); }
    Signal<Field> didChange;

    // "brew upgrade --formula NAME" or "brew upgrade --cask --force --greedy NAME".
    static std::string upgradeCommand(HomebrewOutdatedKind kind, std::string_view name);
    // The selected names that are still listed, without the excluded ones.
    static std::set<std::string> prunedSelection(const std::set<std::string>& selection,
                                                 const std::vector<HomebrewOutdatedItem>& items,
                                                 const std::set<std::string>& excluded);
    // What a row's context menu acts on: the whole selection when the row is in it, else the row.
    static std::vector<HomebrewOutdatedItem> contextMenuTargets(const std::string& rowName,
                                                                const std::set<std::string>& selection,
                                                                const std::vector<HomebrewOutdatedItem>& items);

private:
    struct Batch;

    void prepareNext(const std::shared_ptr<Batch>& batch);
    void reviewOrRecord(const std::shared_ptr<Batch>& batch);
    void record(const std::shared_ptr<Batch>& batch, bool cancelled);
    void recordUnrun(const std::shared_ptr<Batch>& batch, const HomebrewOutdatedItem& item, BrewJobStatus status,
                     std::string detail, BrewJobFollowUp followUp);
    BrewJob makeJob(const std::shared_ptr<Batch>& batch, const HomebrewOutdatedItem& item) const;
    bool isCancelled(const Batch& batch) const;
    double now() const;

    Options options_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::set<BrewPackageID> preparing_;
    std::map<BrewPackageID, Uuid> reservations_;
    std::set<Uuid> cancelledBatches_;
};

}  // namespace tandrel
