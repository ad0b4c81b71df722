// The list widget's main-thread work for one change of what it lists, at 1,000 / 5,000 / 10,000
// applications, offscreen, over a fake engine (the derivation itself runs on the worker pool as in
// the program). Each iteration makes one change, then counts the main thread's CPU time from the
// change until its result is stored and rendered, the list laid out and its window painted once:
// what the window's event loop would be held for by that change (the debounce and the pool's
// derivation wait off the main thread and cost nothing here).
//
//   case:0  a search keystroke that keeps every row listed ("ap" and "app" in turn)
//   case:1  a search keystroke that narrows the list ("app1" and "app12" in turn)
//   case:2  a sort change (name and status in turn)
//   case:3  a check run's end: the engine's whole list anew, every tenth row with a newer candidate
//
// Goal: 16 ms (one frame) at every size. The program's own figures, key press to list under Xvfb,
// are ProgramListBench's.
//
//   [taskset -c 4] AppListWidgetBench [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]

#include <benchmark/benchmark.h>

#include <time.h>

#include <QApplication>
#include <QImage>

#include "BenchRatios.h"
#include "app/ListFakes.h"
#include "library/AppIconCache.h"
#include "ui/list/AllAppsMasterListWidget.h"
#include "ui/list/AppIconProvider.h"
#include "ui/list/AppListWidget.h"

namespace {

using namespace tandrel;

constexpr double kGoalMilliseconds = 16;

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<AppWithUpdate> generatedRows(int count, int newer) {
    std::vector<AppWithUpdate> rows;
    rows.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        AppWithUpdate row = test::listRow("App" + std::to_string(i), i % 2 ? "sparkle" : "github",
                                          "com.example.app" + std::to_string(i));
        if (i % 3 == 0) row = test::withUpdate(std::move(row), i % 10 == 0 ? std::to_string(2 + newer) + ".0" : "2.0");
        rows.push_back(std::move(row));
    }
    return rows;
}

void BM_ListChange(benchmark::State& state) {
    const int count = int(state.range(0));
    const int change = int(state.range(1));
    test::ListServices services;
    AppIconCache icons([](const std::filesystem::path&) { return AppIconImage{}; });
    services.engine.rows = generatedRows(count, 0);
    services.engine.sharesRows = true;
    services.appState.setFilter(AppFilter::all);
    // The same installations across the run-end lists, as the engine keeps them.
    AppListWidget widget(AppListWidget::Dependencies{{services.engine, services.appState, *services.preferences,
                                                      services.workspace, services.main, services.clock, services.pool},
                                                     icons,
                                                     [](std::size_t) { return std::size_t(0); }});
    widget.resize(1000, 700);
    widget.show();
    widget.start();
    AppListView& view = widget.view();
    const auto stored = [&](std::uint64_t revision) {
        return services.main.runUntil([&] { return view.rowsRevision() > revision; }, std::chrono::seconds(60));
    };
    if (!stored(0)) {
        state.SkipWithError("the first rows never came");
        return;
    }
    services.main.runPending();
    // Painted into an image of the window's size: offscreen, a repaint() of a window that was never
    // exposed paints nothing.
    QImage window(widget.size(), QImage::Format_ARGB32_Premultiplied);
    widget.masterList()->doItemsLayout();
    widget.QWidget::render(&window);
    if (change <= 1) {
        services.appState.setIsSearchActive(true);
        services.appState.setSearchText(change == 0 ? "ap" : "app1");
        services.clock.waitForSleepers(1);
        services.clock.advance(AppListView::searchDebounce);
        stored(view.rowsRevision());
        services.main.runPending();
    }
    std::vector<AppWithUpdate> runEnd[2] = {generatedRows(count, 1), generatedRows(count, 0)};
    for (auto& rows : runEnd)
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i].installation.id = services.engine.rows[i].installation.id;

    double worst = 0;
    double total = 0;
    std::int64_t flip = 0;
    for (auto _ : state) {
        const std::uint64_t revision = view.rowsRevision();
        const bool odd = (flip++ % 2) == 1;
        double held = 0;
        // The engine's new list is made before the change is told (the engine's work, not the list's).
        if (change == 3) {
            services.engine.rows = runEnd[odd];
            services.engine.share();
        }
        double cpu = threadCpuSeconds();
        switch (change) {
            case 0:
            case 1: {
                const char* texts[2][2] = {{"app", "ap"}, {"app12", "app1"}};
                services.appState.setSearchText(texts[change][odd]);
                held += threadCpuSeconds() - cpu;
                services.clock.waitForSleepers(1);
                services.clock.advance(AppListView::searchDebounce);
                cpu = threadCpuSeconds();
                break;
            }
            case 2: services.appState.setSortOption(odd ? SortOption::name : SortOption::status); break;
            default: services.engine.didChange.emit(AppListEngine::Field::apps); break;
        }
        if (!stored(revision)) {
            state.SkipWithError("the change was never derived");
            break;
        }
        services.main.runPending();
        widget.masterList()->doItemsLayout();
        widget.QWidget::render(&window);
        held += threadCpuSeconds() - cpu;
        state.SetIterationTime(held);
        worst = std::max(worst, held);
        total += held;
    }
    state.counters["max_held_ms"] = worst * 1000;
    state.counters["goal_ms"] = kGoalMilliseconds;
    state.counters["listed"] = double(view.storedRows().apps.size());
    widget.icons().waitForLoads();
}
BENCHMARK(BM_ListChange)
    ->ArgNames({"apps", "case"})
    ->ArgsProduct({{1000, 5000, 10000}, {0, 1, 2, 3}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    int qtArgc = 1;
    char name[] = "AppListWidgetBench";
    char* qtArgv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(qtArgc, qtArgv);
    std::vector<tandrel::bench::RatioPair> ratios;
    for (const char* apps : {"1000", "5000", "10000"})
        for (const char* change : {"0", "1", "2", "3"}) {
            const std::string name = std::string("BM_ListChange/apps:") + apps + "/case:" + change +
                                     "/iterations:20/manual_time";
            ratios.push_back({name, name, "max_held_ms", "goal_ms", 1.0});
        }
    return tandrel::bench::runWithRatios(argc, argv, ratios);
}
