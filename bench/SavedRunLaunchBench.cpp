// The first Updates row after a launch that finds a saved last run: a library of 1,000 applications
// was scanned and checked before (its installations and their update candidates are in the library
// cache on disk); a new engine starts over a fresh cache object, as the program does at launch, and
// the clock runs until its published list shows the first row with an update. The goal is at most
// 1 s; the saved rows are then replaced as the first check run's results come in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatios.h"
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

constexpr int kApplications = 1000;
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

    SavedLibrary() {
        fs::create_directories(applications);
        for (int i = 0; i < kApplications; ++i) {
            const std::string name = "App" + std::to_string(i);
            test::BundleBuilder(applications)
                .name(name)
                .bundleIdentifier("com.example.app" + std::to_string(i))
                .version("1.0")
                .build("100")
                .extra("SUFeedURL", "https://example.com/" + name + ".xml")
                .extra("SUPublicEDKey", kPublicKey)
                .write();
        }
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

bool showsAnUpdate(const std::vector<AppWithUpdate>& rows) {
    for (const AppWithUpdate& row : rows)
        if (row.status() == AppStatus::updateAvailable) return true;
    return false;
}

void BM_FirstRowAfterLaunch(benchmark::State& state) {
    static SavedLibrary library;
    WorkerPool discoveryPool{8};
    AppDiscoveryService discovery{discoveryPool, library.dir / "home"};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto cache = std::make_shared<AppLibraryCache>(cacheOptions(library.cacheFolder));
        test::EngineHarness harness(false, [&](UpdateEngine::Dependencies& d) {
            d.discoveryService = &discovery;
            d.libraryCache = cache;
        });
        const bool shown = harness.main.runUntil([&] { return showsAnUpdate(harness.engine->apps()); },
                                                 std::chrono::seconds(60));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!shown) state.SkipWithError("the saved rows were never shown");
        state.SetIterationTime(seconds);
        state.counters["rows"] = static_cast<double>(harness.engine->apps().size());
    }
    state.counters["goal_s"] = kGoalSeconds;
}
BENCHMARK(BM_FirstRowAfterLaunch)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    return tandrel::bench::runWithRatios(argc, argv,
                                         {{"BM_FirstRowAfterLaunch/iterations:5/manual_time",
                                           "BM_FirstRowAfterLaunch/iterations:5/manual_time", "", "goal_s", 1.0}});
}
