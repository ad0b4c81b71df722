// Rows are rebuilt on every scan, check merge, refresh and filter change on the UI thread, so
// building and reading 2,000 of them should stay well under 10 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "model/AppWithUpdate.h"

namespace {

using namespace tandrel;

// The first `editions` rows share one bundle identifier and differ in version and path; the others
// each have their own. With editions at 0, no two rows share an identifier.
std::vector<AppWithUpdate> makeRows(int count, int editions) {
    static const char* providers[] = {"sparkle", "appStore", "homebrew", "github", "custom", "googleUpdate"};
    std::vector<AppWithUpdate> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const bool edition = i < editions;
        const std::string bundle = edition ? "com.tableausoftware.tableaudesktop" : "com.example.app" + std::to_string(i);
        // Row 9 as an edition is 2024.1.2; row 20 as a plain app is 3.7.2.
        const std::string version = edition ? std::to_string(2015 + i) + ".1." + std::to_string(i % 7)
                                            : std::to_string(1 + i % 9) + "." + std::to_string(i % 13) + ".2";
        const std::string folder = edition ? "/Applications/Product " + std::to_string(2015 + i) + ".1.app"
                                           : "/Applications/App " + std::to_string(i) + ".app";
        auto installation = AppInstallation::make(std::nullopt, "App", bundle, version, std::to_string(100 + i), folder,
                                                  std::nullopt, std::nullopt, providers[i % 6],
                                                  HomebrewStatus::unknown(), 1.7e9, std::nullopt);
        AppUpdateInfo candidate;
        // The id must be copied here, because the installation is moved into the row below.
        candidate.appInstallationId = installation.id;
        // The minor number is one above a plain row's installed one: row 20 has 3.7.2 and is
        // offered 3.8.0 (220). Edition rows get equally small numbers, far below their installed
        // 2015 and up.
        candidate.latestVersion = std::to_string(1 + i % 9) + "." + std::to_string(i % 13 + 1) + ".0 (" +
                                  std::to_string(200 + i) + ")";
        // Every third row names its build separately; the others have it only in the parentheses
        // of the version text.
        candidate.latestBuildNumber = i % 3 == 0 ? std::optional<std::string>(std::to_string(200 + i)) : std::nullopt;
        candidate.providerIdentifier = providers[i % 6];
        rows.push_back(AppWithUpdate::make(std::move(installation), std::move(candidate), UpdateInfoOrigin::live(),
                                           false, {}, OSVersionInfo{14, 5, 0}));
    }
    return rows;
}

// The rows are made once, outside the timing. What the loop times is the availability decision for
// each row.
void BM_BuildRows(benchmark::State& state) {
    const auto rows = makeRows(static_cast<int>(state.range(0)), 0);
    for (auto _ : state) {
        int available = 0;
        for (const auto& row : rows) {
            const auto result = AppUpdateInfo::evaluateAvailability(row.installation, row.updateInfo, {},
                                                                    OSVersionInfo{14, 5, 0});
            // Adds 1 for each available update; using the total afterwards keeps the compiler from
            // dropping the calls.
            available += result.isUpdateAvailable;
        }
        benchmark::DoNotOptimize(available);
    }
}
BENCHMARK(BM_BuildRows)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_AnnotateEditions(benchmark::State& state) {
    // Ten rows share an identifier, so the annotation has a group to work on among otherwise
    // unique apps. The list is const, so every iteration starts from the same unannotated rows.
    const auto rows = makeRows(static_cast<int>(state.range(0)), 10);
    for (auto _ : state) benchmark::DoNotOptimize(annotateNewerInstalledEditions(rows));
}
BENCHMARK(BM_AnnotateEditions)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_RowStatus(benchmark::State& state) {
    // Annotated before the loop, so only the status() calls are timed, on rows that have been
    // through the annotation step.
    const auto rows = annotateNewerInstalledEditions(makeRows(static_cast<int>(state.range(0)), 10));
    for (auto _ : state) {
        int unknown = 0;
        for (const auto& row : rows) unknown += row.status() == AppStatus::unknown;
        benchmark::DoNotOptimize(unknown);
    }
}
BENCHMARK(BM_RowStatus)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
