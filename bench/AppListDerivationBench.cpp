// The application list re-derives its rows (filter, search, sort) off the main thread on every
// change, and sections the result on the main thread when it arrives. For 5,000 applications one
// derivation with its sections should take at most 3.5 ms (printed as the time over that goal); a
// plain byte-order sort of the same rows is the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "app/list/AllAppsMasterListView.h"
#include "app/list/AppListView.h"

namespace {

using namespace tandrel;

// One shared snapshot, as the list hands the engine's rows to a derivation.
const std::shared_ptr<const std::vector<AppWithUpdate>>& snapshot() {
    static const auto made = std::make_shared<const std::vector<AppWithUpdate>>([] {
        static const char* providers[] = {"sparkle", "appStore", "homebrew", "github", "custom", ""};
        static const char* words[] = {"Studio", "Notes", "Pixel", "Forge", "Reader", "Sync", "Café", "Zeta"};
        std::vector<AppWithUpdate> out;
        for (int i = 0; i < 5000; ++i) {
            const std::string name = std::string(words[i % 8]) + " " + words[(i / 8) % 8] + " " + std::to_string(i);
            const char* provider = providers[i % 6];
            AppWithUpdate row;
            row.installation = AppInstallation::make(
                std::nullopt, name, "com.example.app" + std::to_string(i), "1." + std::to_string(i % 10),
                std::nullopt, "/Applications/" + name + ".app", std::nullopt, std::nullopt,
                *provider ? std::optional<std::string>(provider) : std::nullopt,
                i % 7 == 0 ? HomebrewStatus::eligibleForAdoption("cask" + std::to_string(i), "2")
                           : HomebrewStatus::unknown(),
                1.7e9, std::nullopt);
            InstalledAppIdentity identity;
            identity.detectedBinaryArchitectures = BinarySlices{i % 3 != 0, i % 2 == 0};
            row.installation.identity = identity;
            AppUpdateInfo info;
            info.appInstallationId = row.installation.id;
            info.latestVersion = i % 5 == 0 ? "2.0" : row.installation.currentVersion;
            row.updateInfo = info;
            row.baseIsUpdateAvailable = i % 5 == 0;
            row.baseStatus = i % 5 == 0 ? AppStatus::updateAvailable
                                        : (i % 11 == 0 ? AppStatus::unknown : AppStatus::upToDate);
            out.push_back(std::move(row));
        }
        return out;
    }());
    return made;
}

const std::vector<AppWithUpdate>& rows() { return *snapshot(); }

constexpr double kGoalSeconds = 0.0035;

UpdateDates dates() {
    UpdateDates out;
    for (std::size_t i = 0; i < rows().size(); i += 3) out[rows()[i].installation.id] = 1.7e9 + double(i);
    return out;
}

// The baseline: the same rows sorted by name in byte order (pointers sorted, each row copied once
// into the result, as the derivation does).
void BM_PlainSort(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<const AppWithUpdate*> order;
        order.reserve(rows().size());
        for (const AppWithUpdate& row : rows()) order.push_back(&row);
        std::ranges::sort(order, [](const AppWithUpdate* a, const AppWithUpdate* b) {
            return a->installation.name < b->installation.name;
        });
        std::vector<AppWithUpdate> sorted;
        sorted.reserve(order.size());
        for (const AppWithUpdate* row : order) sorted.push_back(*row);
        benchmark::DoNotOptimize(sorted.data());
    }
}
BENCHMARK(BM_PlainSort)->Unit(benchmark::kMillisecond);

void BM_DeriveAndSection(benchmark::State& state) {
    const auto option = static_cast<SortOption>(state.range(0));
    const bool search = state.range(1) != 0;
    const UpdateDates updateDates = dates();
    const std::set<Uuid> ignored = {rows()[10].installation.id, rows()[20].installation.id};
    for (auto _ : state) {
        const auto derived = AppListView::deriveApps(snapshot(), AppFilter::all, search ? "studio 1" : "", option,
                                                     updateDates, false, ignored);
        const auto sections = AllAppsMasterListView::sections(derived.apps, derived.sortOption,
                                                              AllAppsMasterSectionStyle::standard);
        benchmark::DoNotOptimize(sections.data());
    }
    state.counters["goal_seconds"] = kGoalSeconds;
}
BENCHMARK(BM_DeriveAndSection)
    ->ArgNames({"sort", "search"})
    ->Args({int(SortOption::name), 0})
    ->Args({int(SortOption::source), 0})
    ->Args({int(SortOption::status), 0})
    ->Args({int(SortOption::lastUpdated), 0})
    ->Args({int(SortOption::architecture), 0})
    ->Args({int(SortOption::name), 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    rows();  // built once, outside every measurement
    return tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_DeriveAndSection/sort:0/search:0", "BM_PlainSort", ""},
         {"BM_DeriveAndSection/sort:1/search:0", "BM_PlainSort", ""},
         {"BM_DeriveAndSection/sort:3/search:0", "BM_PlainSort", ""},
         // Each derivation's time over the 3.5 ms goal.
         {"BM_DeriveAndSection/sort:0/search:0", "BM_DeriveAndSection/sort:0/search:0", "", "goal_seconds", 1.0},
         {"BM_DeriveAndSection/sort:1/search:0", "BM_DeriveAndSection/sort:1/search:0", "", "goal_seconds", 1.0},
         {"BM_DeriveAndSection/sort:2/search:0", "BM_DeriveAndSection/sort:2/search:0", "", "goal_seconds", 1.0},
         {"BM_DeriveAndSection/sort:3/search:0", "BM_DeriveAndSection/sort:3/search:0", "", "goal_seconds", 1.0},
         {"BM_DeriveAndSection/sort:4/search:0", "BM_DeriveAndSection/sort:4/search:0", "", "goal_seconds", 1.0},
         {"BM_DeriveAndSection/sort:0/search:1", "BM_DeriveAndSection/sort:0/search:1", "", "goal_seconds", 1.0}});
}
