#include "engine/UpdateEngineScanCoordinator.h"

#include <cmath>

#include "base/Uuid.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"
#include "settings/PreferencesStore.h"

namespace tandrel {
namespace UpdateEngineScanCoordinator {

Scan pipelineScan(AppScanServices services) {
    return [services](const ScanInputs& inputs, std::stop_token stop) -> std::expected<AppScanResult, std::string> {
        static const std::vector<AppWithUpdate> none;
        return AppScanPipeline::run(inputs.scanPaths, inputs.excludedPaths,
                                    inputs.currentRows ? *inputs.currentRows : none, inputs.brewCaskRevisionBundleIDs,
                                    services, stop);
    };
}

void run(bool autoCheck, const Dependencies& dependencies, const State& state, MainExecutor& main,
         std::stop_token stop) {
    if (state.isScanning) return;

    const std::string scanId = Uuid::random().text();
    const double startedAt = dependencies.clock->now();

    // The settings and the current rows (shared, not copied) are read in the stretch that takes
    // the flags.
    PerformanceSignposts::Interval interval;
    ScanInputs inputs = main.invoke([&] {
        const Settings& settings = dependencies.preferencesStore->settings();
        writeLog("scan=" + scanId + " started locations=" + std::to_string(settings.scanPaths.size()),
                 UpdateLogLevel::info, logCategory);
        interval = PerformanceSignposts::beginInterval("scanForApps");
        state.setIsScanning(true);
        state.setRefreshPhaseScanning(true);
        state.setErrorMessage(std::nullopt);

        ScanInputs s;
        for (const Url& folder : settings.scanPaths) s.scanPaths.emplace_back(folder.path());
        s.excludedPaths = {settings.excludedPaths.begin(), settings.excludedPaths.end()};
        s.brewCaskRevisionBundleIDs = settings.brewCaskRevisionBundleIDs;
        s.currentRows = state.currentRows();
        return s;
    });

    std::expected<std::vector<AppWithUpdate>, std::string> scanned;
    bool ownershipCarried = false;
    if (auto result = dependencies.scan(inputs, stop)) {
        ownershipCarried = result->homebrewOwnershipCarried;
        scanned = std::move(result->rows);
    } else {
        scanned = std::unexpected(std::move(result.error()));
    }
    // A scan cut short found only part of the applications: its rows never replace the list.
    const bool cutShort = stop.stop_requested();
    // The end carries from the rows as they are then: the ones the scan read are let go here,
    // off the main thread, in case the engine has replaced them meanwhile.
    inputs.currentRows.reset();
    if (state.savedRowsLoaded.valid()) state.savedRowsLoaded.wait();

    // The update information is carried from the rows as they are now, not as the scan found
    // them when it started: what was published meanwhile stays until a newer result replaces it.
    // The merge is made here, over the rows the engine holds at this point; the main thread
    // applies it while those are still the engine's rows, and merges again only over rows
    // published since.
    // The rows are then prepared for the engine's list here too, so that the main thread only
    // puts them in place.
    std::shared_ptr<const std::vector<AppWithUpdate>> carriedFrom;
    std::unique_ptr<PreparedAppList> prepared;
    if (scanned && !cutShort) {
        AppListPreparation preparation;
        carriedFrom = main.invoke([&] {
            if (state.appListPreparation && state.applyPreparedApps) preparation = state.appListPreparation();
            return state.currentRows();
        });
        *scanned = AppScanPipeline::carryForward(std::move(*scanned), *carriedFrom, inputs.brewCaskRevisionBundleIDs);
        if (preparation) {
            auto preparing = PerformanceSignposts::beginInterval("scanForApps.prepareRows");
            prepared = preparation(std::move(*scanned));
            scanned->clear();
            PerformanceSignposts::endInterval(preparing);
        }
    }

    main.invoke([&] {
        // Automatic checking is read again: the scan may have taken a while.
        const bool followUp = autoCheck && dependencies.preferencesStore->settings().autoCheckForUpdates;
        // Whether a check takes the phase over; the request is dropped for an empty list.
        bool checkFollows = false;
        if (cutShort) {
            // Nothing is published: the rows shown stay as they were.
        } else if (scanned) {
            if (const auto now = state.currentRows(); now != carriedFrom) {
                // Rows were published meanwhile: the scan's rows are carried over them again and
                // published the whole way here.
                if (prepared) *scanned = std::exchange(prepared, nullptr)->takeRows();
                *scanned = AppScanPipeline::carryForward(std::move(*scanned), *now, inputs.brewCaskRevisionBundleIDs);
            }
            if (prepared) state.applyPreparedApps(std::move(prepared));
            else state.applyApps(std::move(*scanned));
            state.setLastScanDate(dependencies.wallClock());
            if (followUp) {
                auto check = PerformanceSignposts::beginInterval("scanForApps.autoCheckForUpdates");
                checkFollows = state.scheduleUpdateCheck(followUpCheckReason, true);
                PerformanceSignposts::endInterval(check);
            }
        } else {
            const std::string message = "Failed to scan for apps: " + scanned.error();
            writeLog("Error: " + message, UpdateLogLevel::error, "UpdateEngine");
            state.setErrorMessage(message);
        }
        if (!cutShort) state.setHasCompletedInitialScan(true);

        if (state.shouldStillOwnRefreshState()) {
            state.setIsScanning(false);
            // The phase stays only for a check that follows to take over; a failed or empty scan
            // ends it here.
            if (!checkFollows) state.setRefreshPhaseScanning(false);
        }
        PerformanceSignposts::endInterval(interval);

        const char* result = cutShort ? "cancelled" : scanned ? "succeeded" : "failed";
        const auto seconds = static_cast<long long>(std::trunc(dependencies.clock->now() - startedAt));
        writeLog("scan=" + scanId + " finished result=" + result +
                     " superseded=" + (state.shouldStillOwnRefreshState() ? "false" : "true") +
                     " apps=" + std::to_string(state.appCount ? state.appCount() : state.currentRows()->size()) +
                     " duration=" + std::to_string(seconds) + "s",
                 UpdateLogLevel::info, logCategory);
    });
    // Let go here: rows the engine replaced meanwhile are freed on this thread, not the main one.
    carriedFrom.reset();

    // Statuses carried while the cask index was loading are checked once it has loaded, against
    // the rows shown by then; the rare launch where they no longer hold (the catalogue or the
    // installed casks changed since the last one) scans again, now with the loaded index.
    if (ownershipCarried && scanned && !cutShort && dependencies.homebrewOwnershipDiffers && !stop.stop_requested()) {
        const auto shown = main.invoke([&] { return state.currentRows(); });
        if (shown && dependencies.homebrewOwnershipDiffers(*shown) && !stop.stop_requested()) {
            main.invoke([&] {
                writeLog("Homebrew statuses changed since the library was saved; scanning again", UpdateLogLevel::info,
                         logCategory);
                if (state.rescan) state.rescan();
            });
        }
    }
}

}  // namespace UpdateEngineScanCoordinator
}  // namespace tandrel
