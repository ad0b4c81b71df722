// The first Updates row after a launch that finds a saved last run: a library of 1,000 or 5,000
// applications was scanned and checked before (its installations and their update candidates are in
// the library cache on disk); a new engine starts over a fresh cache object and runs the real launch
// path, as the program does: the warm start from the saved run, and beside it the launch scan of the
// same library, followed by the launch's check run. The clock runs until the published list shows
// the first row with an update (goal: at most 1 s). From then on every publication is counted until
// the check run has finished: the saved rows must stay until a newer result replaces each one, so
// the benchmark fails if a publication ever shows fewer rows with an update than the saved run holds
// (every check answers the same update, so a result never takes one away). The bundles carry
// executables (thin, fat and scripts) and icons, so the launch scan starts the architecture tools
// as it does over a real library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "GeneratedLibrary.h"
#include "engine/UpdateEngine.h"
#include "library/AppDiscoveryService.h"
#include "library/AppLibraryCache.h"
#include "model/CachedUpdateInfoRecord.h"
#include "library/AppScanPipeline.h"
#include "support/BundleBuilder.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace {

using namespace tandrel;
namespace fs = std::filesystem;

constexpr double kGoalSeconds = 1.0;
constexpr const char* kPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

AppLibraryCacheOptions cacheOptions(const fs::path& folder) {
    AppLibraryCacheOptions options;
    options.baseDirectory = folder;
    options.authenticationKeyProvider = [] { return std::optional<std::string>(std::string(32, 'k')); };
    return options;
}

AppUpdateInfo candidateFor(const AppInstallation& installation) {
    AppUpdateInfo info = test::makeCandidate("2.0", std::nullopt, "sparkle");
    info.id = Uuid::random();
    info.appInstallationId = installation.id;
    const std::string download = "https://example.com/" + installation.name + "-2.0.zip";
    info.downloadURL = Url::parse(download);
    info.actionPayload = {{"sparkleSignatureArtifactURL", download},
                          {"sparkleEdSignature", std::string(86, 'A') + "=="},
                          {"sparkleFileLength", "1000"}};
    return info;
}

// The library on disk and the last run saved beside it, made once for all iterations.
struct SavedLibrary {
    test::TempDir dir;
    fs::path applications = dir / "Applications";
    fs::path cacheFolder = dir / "Support";

    explicit SavedLibrary(int applicationCount) {
        fs::create_directories(applications);
        const std::string icon = test::makeIcns({{"ic07", test::makePng(128, 128)}});
        for (int i = 0; i < applicationCount; ++i)
            bench::writeGeneratedApp(applications, i, "https://example.com", kPublicKey, icon, "100");
        bench::awaitSettled(applications / ("App" + std::to_string(applicationCount - 1) + ".app") / "Contents" /
                            "Info.plist");
        WorkerPool pool{8};
        AppDiscoveryService discovery{pool, dir / "home"};
        AppLibraryCache cache(cacheOptions(cacheFolder));
        AppScanServices services{discovery, cache, nullptr, pool, nullptr};
        const AppScanResult scanned = AppScanPipeline::run({applications}, {}, {}, {}, services);
        pool.async([] {}).wait();  // the installation save has finished
        std::vector<CachedUpdateInfoRecord> records;
        for (const AppWithUpdate& row : scanned.rows)
            records.push_back(CachedUpdateInfoRecord::make(candidateFor(row.installation), row.installation));
        cache.saveUpdateInfo(records, ArchitectureContext::current());
    }
};

long updateRows(const std::vector<AppWithUpdate>& rows) {
    return static_cast<long>(std::ranges::count_if(
        rows, [](const AppWithUpdate& row) { return row.status() == AppStatus::updateAvailable; }));
}

void BM_FirstRowAfterLaunch(benchmark::State& state) {
    const int applications = static_cast<int>(state.range(0));
    static std::map<int, std::unique_ptr<SavedLibrary>> libraries;
    auto& library = libraries[applications];
    if (!library) library = std::make_unique<SavedLibrary>(applications);
    WorkerPool discoveryPool{8};
    AppDiscoveryService discovery{discoveryPool, library->dir / "home"};
    double checkEnded = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        auto cache = std::make_shared<AppLibraryCache>(cacheOptions(library->cacheFolder));
        test::EngineHarness harness(false, [&](UpdateEngine::Dependencies& d) {
            d.discoveryService = &discovery;
            d.libraryCache = cache;
        });
        harness.preferences->setScanPaths({*Url::parse("file://" + library->applications.string() + "/")});
        harness.preferences->setEnableHomebrew(false);
        auto provider = harness.addProvider("sparkle", 80);
        provider->onCheck = [](const AppInstallation& app, std::stop_token) {
            return test::ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "2.0")));
        };
        // Every publication after the first row with an update: the fewest such rows it showed.
        std::optional<double> firstShown;
        long shownFirst = 0;
        long fewest = 0;
        auto subscription = harness.engine->appsValues.subscribe([&](const std::vector<AppWithUpdate>& rows) {
            const long updates = updateRows(rows);
            if (!firstShown && updates > 0) {
                firstShown = since();
                shownFirst = fewest = updates;
            } else if (firstShown) {
                fewest = std::min(fewest, updates);
            }
        });
        bool launched = false;
        harness.engine->runStartupRecovery([&] { launched = true; });
        const bool finished = harness.main.runUntil(
            [&] {
                return launched && harness.engine->hasCompletedInitialScan() && harness.engine->lastCheckFinishedAt() &&
                       !harness.engine->isCheckingUpdates();
            },
            std::chrono::seconds(300));
        checkEnded = since();
        if (!firstShown) {
            state.SkipWithError("the saved rows were never shown");
            break;
        }
        if (!finished) {
            state.SkipWithError("the launch's scan and check did not finish");
            break;
        }
        if (fewest < applications) {
            state.SkipWithError(("the Updates view showed fewer rows than were saved: " + std::to_string(applications) +
                                 " saved, " + std::to_string(shownFirst) + " shown first, " + std::to_string(fewest) +
                                 " at the fewest")
                                    .c_str());
            break;
        }
        state.SetIterationTime(*firstShown);
        state.counters["rows"] = static_cast<double>(shownFirst);
        state.counters["fewest_rows"] = static_cast<double>(fewest);
    }
    state.counters["launch_done_s"] = checkEnded;
    state.counters["goal_s"] = kGoalSeconds;
}
BENCHMARK(BM_FirstRowAfterLaunch)
    ->ArgName("apps")
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    return tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_FirstRowAfterLaunch/apps:1000/iterations:1/manual_time",
          "BM_FirstRowAfterLaunch/apps:1000/iterations:1/manual_time", "", "goal_s", 1.0},
         {"BM_FirstRowAfterLaunch/apps:5000/iterations:1/manual_time",
          "BM_FirstRowAfterLaunch/apps:5000/iterations:1/manual_time", "", "goal_s", 1.0}});
}
