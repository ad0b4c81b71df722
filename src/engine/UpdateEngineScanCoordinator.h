#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "library/AppListPublishing.h"
#include "library/AppScanPipeline.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

class PreferencesStore;

// Conducts one library scan for the engine: takes the refresh state, runs the scan over the
// configured folders, publishes the rows, records the scan, asks for the follow-up check and gives
// the refresh state back while it still owns it. Keeps nothing between runs; touches the engine
// only through the State it is handed.
namespace UpdateEngineScanCoordinator {

inline constexpr std::string_view logCategory = "AppDiscovery";
inline constexpr const char* followUpCheckReason = "scan.auto";

// Callbacks into the engine, all called on the main thread; each holds the engine weakly and does
// nothing (answers false, or an empty list) once it is gone.
struct State {
    bool isScanning = false;  // the engine's flag when the record was built
    // Ready once the saved rows of the last run have been read and published (or found missing);
    // none when nothing is read. The scan publishes only after it, so the saved rows first fill
    // the empty list and the scan then carries them onto its own rows.
    std::shared_future<void> savedRowsLoaded;
    std::function<bool()> shouldStillOwnRefreshState;
    // The rows the engine holds now, shared: a list it holds is never changed in place while
    // someone else holds it, so the scan reads and merges them on its own thread.
    std::function<std::shared_ptr<const std::vector<AppWithUpdate>>()> currentRows;
    std::function<std::size_t()> appCount;  // how many rows currentRows holds
    std::function<void(bool)> setIsScanning;
    std::function<void(bool)> setRefreshPhaseScanning;  // true: scanning, false: none
    std::function<void(std::optional<std::string>)> setErrorMessage;
    std::function<void(bool)> setHasCompletedInitialScan;
    std::function<void(std::optional<double>)> setLastScanDate;  // seconds since 1970
    std::function<void(std::vector<AppWithUpdate>)> applyApps;
    // The engine's two steps of applyApps (AppListPublishing): when given, the scan prepares its
    // rows on its own thread and the main thread only puts them in place.
    std::function<AppListPreparation()> appListPreparation;
    std::function<void(std::unique_ptr<PreparedAppList>)> applyPreparedApps;
    // Requests a check; answers whether one is now running or waiting to run.
    std::function<bool(const std::string& reason, bool force)> scheduleUpdateCheck;
    // Starts another scan (without a follow-up check).
    std::function<void()> rescan;
};

// What the scan reads of the settings (read on the main thread).
struct ScanInputs {
    std::vector<std::filesystem::path> scanPaths;
    std::set<std::string> excludedPaths;
    std::set<std::string> brewCaskRevisionBundleIDs;
    std::shared_ptr<const std::vector<AppWithUpdate>> currentRows;  // none: no rows
};

// The library scan itself: the new rows, or the sentence of the failure. Blocks.
using Scan = std::function<std::expected<AppScanResult, std::string>(const ScanInputs&, std::stop_token)>;

struct Dependencies {
    PreferencesStore* preferencesStore = nullptr;  // read on the main thread
    Scan scan;
    Clock* clock = nullptr;              // the scan's duration
    std::function<double()> wallClock;  // the last scan date (seconds since 1970)
    // Whether the Homebrew ownership pass, run now, would give any of these rows another status;
    // blocks until the cask index has loaded. Asked after a scan whose statuses were carried
    // (AppScanResult::homebrewOwnershipCarried): when it answers true, the library is scanned
    // again. Empty: never asked.
    std::function<bool(const std::vector<AppWithUpdate>&)> homebrewOwnershipDiffers;
};

// The library's scan pipeline over the given services (it never fails).
Scan pipelineScan(AppScanServices services);

// Runs one scan. Returns at once, logging nothing, when the State says a scan is running. Call it on
// a worker thread (never the main thread); `stop` is the surrounding task, whose cancellation
// only changes the result word of the finish line. A scan that published rows with carried
// Homebrew statuses then waits for the cask index and, when the statuses no longer hold, starts
// another scan.
void run(bool autoCheck, const Dependencies& dependencies, const State& state, MainExecutor& main,
         std::stop_token stop = {});

}  // namespace UpdateEngineScanCoordinator

}  // namespace tandrel
