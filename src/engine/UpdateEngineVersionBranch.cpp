// The engine's operations around a version-branch pin: whether it may change now, the change with
// its re-check, and whether an update still lies on the pinned branch.
#include "engine/SingleAppUpdateRefreshCoordinator.h"
#include "engine/UpdateEngine.h"
#include "base/Log.h"
#include "model/UpdatePayloadKey.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

// An exact, case-sensitive comparison: "Sparkle" would not count as a branch provider.
bool isBranchProvider(const std::string& identifier) { return identifier == "sparkle" || identifier == "github"; }

}  // namespace

bool UpdateEngine::canChangeVersionBranch() const {
    requireMainThread("canChangeVersionBranch");
    // The pending count covers requests that were admitted but have no operation yet, which
    // hasUnfinishedUpdateOperation alone would miss.
    return !isChangingVersionBranch_ && pendingUpdateRequests_ == 0 && !isScanning_ && !isCheckingUpdates_ &&
           !isRunningStartupRecovery_ && checkingAppIds_.empty() &&
           !hasUnfinishedUpdateOperation() && !hasPendingHomebrewJob();
}

void UpdateEngine::setIsChangingVersionBranch(bool value) {
    publish(isChangingVersionBranch_, value, UpdateEngine::Field::isChangingVersionBranch);
}

void UpdateEngine::changeVersionBranch(std::optional<VersionBranchSelection> selection, const AppWithUpdate& row,
                                       std::function<void()> done) {
    requireMainThread("changeVersionBranch");
    runDetached([weak = weak_from_this(), selection = std::move(selection), row] {
        changeVersionBranch(weak, selection, row);
    }, std::move(done));
}

// Blocks its worker. The pin is stored and the row cleared in one main-thread stretch, then cache,
// providers and the row's check follow outside it.
void UpdateEngine::changeVersionBranch(const std::weak_ptr<UpdateEngine>& engine,
                                       const std::optional<VersionBranchSelection>& selection, const AppWithUpdate& row,
                                       std::stop_token stop) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    struct Accepted {
        bool accepted = false;
        std::shared_ptr<AppLibraryCache> cache;
    };
    const std::optional<Accepted> change = onMain(*main, engine, [&](UpdateEngine& e) {
        // Checking and raising the flag in the same stretch leaves no gap in which an update
        // request could be admitted. An empty selection skips the validation below and removes the
        // pin.
        if (!e.canChangeVersionBranch()) return Accepted{};
        if (selection) {
            // A pin always names a branch provider this row may be pinned under, and the line
            // installed now.
            const std::optional<std::string> rowProvider = versionBranchProvider(row);
            if (selection->majorVersion < 0 || !isBranchProvider(selection->providerIdentifier) || !rowProvider ||
                *rowProvider != selection->providerIdentifier ||
                VersionBranchSelection::parseMajorVersion(row.installation.currentVersion) != selection->majorVersion)
                return Accepted{};
        }
        e.setIsChangingVersionBranch(true);
        e.preferencesStore_.setVersionBranchSelection(selection, row.installation);
        writeLog("Version branch changed for " + row.installation.bundleIdentifier + ": " +
                     (selection ? std::to_string(selection->majorVersion) + ".x" : std::string("latest")),
                 UpdateLogLevel::info, "VersionBranch");

        // The row shows no update until its re-check answers.
        std::vector<AppWithUpdate> rows = e.currentAppsSnapshot();
        for (AppWithUpdate& current : rows) {
            if (current.id() != row.id()) continue;
            AppWithUpdate cleared =
                rebuiltRow(current.installation, std::nullopt, UpdateInfoOrigin::live(), current.resolvedWebsite, {});
            // rebuiltRow is not given this value, so it is carried over by hand or the row would
            // lose it.
            cleared.newerInstalledEdition = current.newerInstalledEdition;
            current = std::move(cleared);
        }
        e.applyApps(std::move(rows));
        return Accepted{true, e.libraryCache_};
    });
    if (!change || !change->accepted) return;

    // The cache is emptied and the providers set up before the re-check, so that it does not
    // answer with results gathered under the previous selection.
    if (change->cache) change->cache->clear();
    setupProviders(engine);
    SingleAppUpdateRefreshCoordinator::refreshUpdate(engine, row.installation, stop);
    // Lowered last, because admitUpdateRequest and permitsUpdateCandidate refuse everything while
    // the flag is up. A refused change returns earlier and never raised it.
    onMain(*main, engine, [](UpdateEngine& e) { e.setIsChangingVersionBranch(false); });
}

bool UpdateEngine::permitsUpdateCandidate(const AppWithUpdate& row) const {
    requireMainThread("permitsUpdateCandidate");
    if (isChangingVersionBranch_) return false;
    const std::optional<VersionBranchSelection> selection = preferencesStore_.versionBranchSelection(row.installation);
    // Without a pin every row passes, even one with no update information. With a pin, anything
    // missing or doubtful below means no.
    if (!selection) return true;
    if (!row.updateInfo) return false;
    if (row.updateInfo->actionPayload.contains(std::string(UpdatePayloadKey::versionBranchUnavailable))) return false;
    if (selection->majorVersion < 0 || !isBranchProvider(selection->providerIdentifier)) return false;
    // The pin holds only while the installed version is still on its line: a pin to major 3
    // permits nothing once the installed version parses as 4.
    if (VersionBranchSelection::parseMajorVersion(row.installation.currentVersion) != selection->majorVersion)
        return false;
    return selection->matches(row.updateInfo->latestVersion, row.updateInfo->providerIdentifier);
}

}  // namespace tandrel
