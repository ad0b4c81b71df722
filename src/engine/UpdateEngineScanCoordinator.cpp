#include "engine/UpdateEngineScanCoordinator.h"

#include <cmath>

#include "base/Uuid.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"
#include "settings/PreferencesStore.h"

namespace tandrel {
namespace UpdateEngineScanCoordinator {

Scan pipelineScan(AppScanServices services) {
    return [services](const ScanInputs& inputs,
                      std::stop_token stop) -> std::expected<std::vector<AppWithUpdate>, std::string> {
        return AppScanPipeline::run(inputs.scanPaths, inputs.excludedPaths, inputs.currentRows,
                                    inputs.brewCaskRevisionBundleIDs, services, stop)
            .rows;
    };
}

void run(bool autoCheck, const Dependencies& dependencies, const State& state, MainExecutor& main,
         std::stop_token stop) {
    if (state.isScanning) return;

    const std::string scanId = Uuid::random().text();
    const double startedAt = dependencies.clock->now();

    // The settings and the current rows are read in the stretch that takes the flags.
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
        s.currentRows = state.currentAppsSnapshot();
        return s;
    });

    std::expected<std::vector<AppWithUpdate>, std::string> scanned = dependencies.scan(inputs, stop);
    // The end carries from the rows as they are then: the copy the scan read goes first.
    std::vector<AppWithUpdate>().swap(inputs.currentRows);
    if (state.savedRowsLoaded.valid()) state.savedRowsLoaded.wait();

    main.invoke([&] {
        // Automatic checking is read again: the scan may have taken a while.
        const bool followUp = autoCheck && dependencies.preferencesStore->settings().autoCheckForUpdates;
        // Whether a check takes the phase over; the request is dropped for an empty list.
        bool checkFollows = false;
        if (scanned) {
            // The update information is carried from the rows as they are now, not as the scan
            // found them when it started: what was published meanwhile stays until a newer
            // result replaces it.
            state.applyApps(AppScanPipeline::carryForward(std::move(*scanned), state.currentAppsSnapshot(),
                                                          inputs.brewCaskRevisionBundleIDs));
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
        state.setHasCompletedInitialScan(true);

        if (state.shouldStillOwnRefreshState()) {
            state.setIsScanning(false);
            // The phase stays only for a check that follows to take over; a failed or empty scan
            // ends it here.
            if (!checkFollows) state.setRefreshPhaseScanning(false);
        }
        PerformanceSignposts::endInterval(interval);

        const char* result = stop.stop_requested() ? "cancelled" : scanned ? "succeeded" : "failed";
        const auto seconds = static_cast<long long>(std::trunc(dependencies.clock->now() - startedAt));
        writeLog("scan=" + scanId + " finished result=" + result +
                     " superseded=" + (state.shouldStillOwnRefreshState() ? "false" : "true") +
                     " apps=" + std::to_string(state.appCount ? state.appCount() : state.currentAppsSnapshot().size()) +
                     " duration=" + std::to_string(seconds) + "s",
                 UpdateLogLevel::info, logCategory);
    });
}

}  // namespace UpdateEngineScanCoordinator
}  // namespace tandrel
