// Check runs as the program runs them, against local servers whose answers each take 200 ms.
//
// BM_CheckRun: 500 applications, at most 20 checks at once. casks:0 checks each against its own
// feed: ideal ceil(500 / 20) x 0.2 s = 5 s. casks:1 matches every application to a cask and checks
// it through the program's cask path: the Homebrew source over the real cask index, whose
// per-cask documents are fetched in chunks of 8, one chunk after another, while each check waits for
// its cask's chunk; the floor is ceil(500 / 8) x 0.2 s = 12.5 s. Goal for both: at most 1.3 times.
//
// BM_FirstRow: a real engine with 1,000 or 5,000 applications whose bundles lie on disk (each with an
// executable) and no update information yet (a first run) checks them against their feeds; the clock runs until its published list shows the first row with
// an update. The rows are laid over the list as their checks finish, so the goal is two feed
// answers: 0.4 s (at most 1.0 times). The whole run's time is printed beside it, and
// first_request_ms, the time until the first check began (what the run does before it asks).
//
// BM_MainThreadShare: a real engine with 1,000 or 5,000 applications checks them against a source
// whose every answer takes 40 ms, at most 20 at once, so the run lasts N / 500 s and sends the
// list the same number of rows per 250 ms batch at both sizes. The figure is the main thread's busy
// share (its CPU time over the wall time) from the start of the run until the run has finished and
// its merge is applied, and the main thread's time per published batch beside it. The program's
// own views of the list watch the engine as in the window: the sidebar's counts and the list
// widget (offscreen), whose derivation sorts on the worker pool and whose rows are sectioned,
// modelled and laid out on the main thread after every change, as in the program (the bench paints
// nothing). The composition root's binder watches the list too and sets the dock badge after every
// change; badge_us_per_batch is its time per change, which should not grow with the list. A batch
// is merged where its rows stand, so the share at 5,000 applications should stay within 1.5 times
// the share at 1,000. after_share is its share in the 2 s after the run.
//
// BM_MainThreadLongestTask: the longest single task of the main thread during a run and at its
// end, at 5,000 and 10,000 applications (described at the bench).
//
// BM_Unreachable: checks whose servers never answer a connection, each request with a connect
// limit of 2 s. With the network path up (path:1, 100 applications) every wave of 20 waits for its
// limit; with no network path (path:0, 1,000 applications) the first requests find the machine
// offline and the rest fail at once. The bound is the limit x ceil(N / 20): at most 1.0 times with
// the network down; with it up, each wave waits out its limit, so that figure is the bound itself.
//
// BM_NoNameResolving: a network path but no name that resolves (a broken or captive network): the
// process gets a resolv.conf of its own (a private mount namespace, so nothing else on the machine
// sees it) that names a local name server which never answers, so every look-up waits out the
// resolver's 5 s. 1,000 applications: 500 matched to casks, whose catalogue is a day-old cache file
// and whose per-cask documents the run refreshes from the catalogue host, and 500 with feeds on hosts
// of their own, each request with the 2 s connect limit. The bound is the limit x ceil(N / 20) (at
// most 1.0 times), and no thread the run started may be alive after it (threads_left, counted in
// /proc/self/task; the bench fails when one is). Needs root for the namespace; skipped without it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <QApplication>

#include "BenchRatios.h"
#include "app/list/AppWorkspace.h"
#include "app/list/UpdateEngineListAdapter.h"
#include "app/main/SidebarModel.h"
#include "support/BundleBuilder.h"
#include "support/CaskCatalogFixture.h"
#include "support/TempDir.h"
#include "support/EngineFakes.h"
#include "support/RecordingNotifications.h"
#include "support/UnansweredPort.h"
#include "base/Clock.h"
#include "base/HttpClient.h"
#include "base/Log.h"
#include "base/WorkerPool.h"
#include "engine/UpdateCheckCoordinator.h"
#include "engine/UpdateCheckWorkflow.h"
#include "engine/UpdateEngine.h"
#include "engine/UpdateEnginePreferenceBinder.h"
#include "homebrew/HomebrewCache.h"
#include "model/AppWithUpdate.h"
#include "process/ProcessRunner.h"
#include "settings/AppState.h"
#include "settings/NotificationManager.h"
#include "settings/PreferencesStore.h"
#include "settings/UpdateHealthMonitor.h"
#include "library/AppBundleAccess.h"
#include "library/AppIconCache.h"
#include "ui/list/AppIconProvider.h"
#include "ui/list/AllAppsMasterListWidget.h"
#include "ui/list/AppListWidget.h"
#include "sources/HomebrewProvider.h"
#include "sources/SourceRegistry.h"

namespace {

using namespace tandrel;

constexpr int kApplications = 500;
constexpr int kFirstRunApplications = 1000;
constexpr double kAnswerSeconds = 0.2;
constexpr std::size_t kCaskChunk = 8;  // cask documents in flight at once
constexpr auto kConnectLimit = std::chrono::seconds(2);

// One feed per application, answered after 200 ms.
class FeedServer {
public:
    FeedServer() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server_.Get(R"(/feed/(\d+))", [](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kAnswerSeconds * 1000)));
            response.set_content(R"({"version":"2.0"})", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FeedServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A source that reads one feed per application over HTTP: the local feed server's, or a made-up
// host's through `config` (whose connect-to table decides where it goes).
class FeedProvider final : public UpdateProvider {
public:
    explicit FeedProvider(int port) : FeedProvider(plainConfig(), [port](const std::string& number) {
        return "http://127.0.0.1:" + std::to_string(port) + "/feed/" + number;
    }) {}
    FeedProvider(HttpClientConfig config, std::function<std::string(const std::string&)> feedUrl,
                 std::chrono::milliseconds connectLimit = std::chrono::seconds(30))
        : UpdateProvider(ProviderIdentity{"custom", "Custom", SourceCapabilities::canCheck, 0}),
          feedUrl_(std::move(feedUrl)),
          connectLimit_(connectLimit),
          client_(std::move(config)) {}

    static HttpClientConfig plainConfig() {
        return HttpClientConfig{.connectTo = {},
                                .caFile = {},
                                .userAgent = "Tandrel",
                                .useEnvironmentProxy = false,
                                .clock = nullptr,
                                .networkPathAvailable = {},
                                .endOfProgram = {}};
    }

    bool canHandle(const AppInstallation&) override { return true; }
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                          std::stop_token stop) override {
        std::chrono::steady_clock::time_point none{};
        firstCheck_.compare_exchange_strong(none, std::chrono::steady_clock::now());
        HttpRequest request;
        request.url = feedUrl_(app.bundleIdentifier.substr(4));
        request.idleTimeout = connectLimit_;
        auto response = client_.send(request, stop);
        if (!response) return std::unexpected(ProviderError(UpdateProviderError::networkError(response.error())));
        UpdateInfo info;
        info.id = Uuid::random();
        info.appId = app.id;
        info.providerIdentifier = "custom";
        info.latestVersion = "2.0";
        return std::optional(info);
    }
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&,
                                                                                      const AppInstallation&,
                                                                                      double) override {
        return std::unexpected(UnknownTypedPlanError::unexpectedProvider);
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&,
                                                                         const AppInstallation&,
                                                                         std::stop_token) override {
        return std::unexpected(UnknownTypedPlanError::unexpectedProvider);
    }

    // When the first check began (none before).
    std::chrono::steady_clock::time_point firstCheck() const { return firstCheck_.load(); }

private:
    std::function<std::string(const std::string&)> feedUrl_;
    std::chrono::milliseconds connectLimit_;
    HttpClient client_;
    std::atomic<std::chrono::steady_clock::time_point> firstCheck_{};
};

std::string caskToken(int i) { return "example-app-" + std::to_string(i); }

std::vector<AppWithUpdate> makeRows(bool matchedToCasks, int count = kApplications) {
    std::vector<AppWithUpdate> rows;
    for (int i = 0; i < count; ++i) {
        const HomebrewStatus status = matchedToCasks ? HomebrewStatus::adopted(caskToken(i)) : HomebrewStatus::unknown();
        auto installation = AppInstallation::make(std::nullopt, "App", "app." + std::to_string(i), "1.0", std::nullopt,
                                                  "/Applications/App" + std::to_string(i) + ".app", std::nullopt,
                                                  std::nullopt, matchedToCasks ? "homebrew" : "custom", status, 1.7e9,
                                                  std::nullopt);
        installation.identity = InstalledAppIdentity{};  // nothing to read from disk
        rows.push_back(AppWithUpdate::make(std::move(installation), std::nullopt, UpdateInfoOrigin::live(), false, {}));
    }
    return rows;
}

// The catalogue host: one cask per application, each cask's own document answered after 200 ms.
// With artifacts, each cask also names its application and bundle identifier, as a catalogue the
// index keeps in its cache file does.
std::string catalogue(bool withArtifacts = false) {
    std::string text = "[";
    for (int i = 0; i < kApplications; ++i) {
        const std::string number = std::to_string(i);
        text += std::string(i ? "," : "") + R"({"token":")" + caskToken(i) + R"(","version":"1.0")";
        if (withArtifacts)
            text += R"(,"artifacts":[{"app":["App)" + number + R"(.app"]},{"uninstall":[{"quit":"app.)" + number + R"("}]}])";
        text += "}";
    }
    return text + "]";
}

// The composition root's adapter from the check workflow to the cask index.
class CaskIndexFacts final : public CaskFactsRefreshing {
public:
    explicit CaskIndexFacts(HomebrewCaskIndex& index) : index_(index) {}
    void startRefreshingCaskInfos(const std::vector<std::string>& tokens, std::stop_token stop) override {
        index_.startRefreshingCaskInfos(tokens, stop);
    }
    void awaitCatalogue() override { index_.waitForLoad(); }

private:
    HomebrewCaskIndex& index_;
};

// Everything a check run needs beside its rows.
struct CheckInput {
    UpdateHealthMonitor health;
    UpdateCheckWorkflowInput input;

    explicit CheckInput(std::shared_ptr<SourceRegistry> registry) {
        input.providerCheckContext = ProviderCheckContext{std::move(registry), ArchitectureContext{},
                                                          [](const AppInstallation&, const AppUpdateInfo&,
                                                             const ArchitectureContext&) {
                                                              UpdatePlan plan;
                                                              plan.isCompatible = true;
                                                              return plan;
                                                          },
                                                          &health};
    }
};

void BM_CheckRun(benchmark::State& state) {
    const bool matchedToCasks = state.range(0) != 0;
    FeedServer server;
    test::CaskIndexFixture casks(catalogue());
    for (int i = 0; i < kApplications; ++i) {
        casks.server.route("GET", "/api/cask/" + caskToken(i) + ".json",
                           test::CannedResponse::text(R"({"version":"1.1"})")
                               .withDelay(std::chrono::milliseconds(static_cast<int>(kAnswerSeconds * 1000))));
    }
    // The fixture's brew answers every other command with an empty cask list: nothing is outdated
    // and the catalogue's live versions decide.
    auto index = casks.makeIndex();
    index->ensureLoaded(false);  // the launch's load, before any run
    CaskIndexFacts facts(*index);

    auto registry = std::make_shared<SourceRegistry>();
    if (matchedToCasks) {
        // The composition root's Homebrew source: the installed-cask snapshot and the live
        // versions both come from the cask index.
        HomebrewCache::Options options;
        options.index = index;
        options.clock = std::make_shared<BootClock>();
        options.processRunner = std::make_shared<ProcessRunner>();
        options.brewPath = casks.brew.pathString();
        options.baseEnvironment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}};
        HomebrewProvider::Dependencies dependencies{.cache = std::make_shared<HomebrewCache>(std::move(options)),
                                                    .index = index,
                                                    .packageProfiles = nullptr,
                                                    .planBuilder = nullptr,
                                                    .maintenance = {},
                                                    .httpClient = HttpClient()};
        registry->registerProvider(std::make_shared<HomebrewProvider>(ArchitectureContext::current(), dependencies), 90);
    } else {
        registry->registerProvider(std::make_shared<FeedProvider>(server.port()), 80);
    }
    CheckInput check(registry);
    UpdateCheckWorkflowInput& input = check.input;
    input.currentApps = makeRows(matchedToCasks);
    const auto shown = std::make_shared<const std::vector<AppWithUpdate>>(input.currentApps);
    WorkerPool pool(UpdateCheckCoordinator::maximumConcurrentChecks);
    const double ideal =
        std::ceil(double(kApplications) / double(matchedToCasks ? kCaskChunk : UpdateCheckCoordinator::maximumConcurrentChecks)) *
        kAnswerSeconds;

    for (auto _ : state) {
        const auto partition = UpdateCheckWorkflow::partitionApps(shown, input.ignoredIds);
        const auto checked = UpdateCheckWorkflow::performChecks(input, partition.toCheck, &facts, BootClock::shared(),
                                                                pool, {});
        if (!checked || checked->size() != input.currentApps.size()) {
            state.SkipWithError("rows were lost");
            break;
        }
        const auto updates = std::ranges::count_if(
            *checked, [](const AppWithUpdate& row) { return row.status() == AppStatus::updateAvailable; });
        if (updates != kApplications) state.SkipWithError("a check found no update");
    }
    state.counters["ideal_s"] = ideal;
}
BENCHMARK(BM_CheckRun)->ArgName("casks")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

bool showsAnUpdate(const std::vector<AppWithUpdate>& rows) {
    for (const AppWithUpdate& row : rows)
        if (row.status() == AppStatus::updateAvailable) return true;
    return false;
}

// Bundles that exist on disk, as a scan found them: each row's modification date is its bundle's,
// so the run's re-read of installed versions finds every bundle unchanged, as after a launch.
struct InstalledLibrary {
    test::TempDir dir;
    std::vector<AppWithUpdate> rows;

    explicit InstalledLibrary(int count) {
        const std::filesystem::path applications = dir / "Applications";
        std::filesystem::create_directories(applications);
        for (int i = 0; i < count; ++i) {
            const std::string number = std::to_string(i);
            const std::filesystem::path bundle = test::BundleBuilder(applications)
                                                     .name("App" + number)
                                                     .bundleIdentifier("app." + number)
                                                     .version("1.0")
                                                     .executable("App" + number, {"x86_64"})
                                                     .write();
            auto installation = AppInstallation::make(std::nullopt, "App" + number, "app." + number, "1.0", std::nullopt,
                                                      bundle, std::nullopt, std::nullopt, "custom",
                                                      HomebrewStatus::unknown(),
                                                      *AppBundleAccess::standard().modificationDate(bundle), std::nullopt);
            installation.identity = InstalledAppIdentity{};  // as makeRows: the checks read nothing else
            rows.push_back(AppWithUpdate::make(std::move(installation), std::nullopt, UpdateInfoOrigin::live(), false, {}));
        }
    }
};

void BM_FirstRow(benchmark::State& state) {
    FeedServer server;
    static std::map<int, std::unique_ptr<InstalledLibrary>> libraries;
    auto& library = libraries[static_cast<int>(state.range(0))];
    if (!library) library = std::make_unique<InstalledLibrary>(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        test::EngineHarness harness;
        auto provider = std::make_shared<FeedProvider>(server.port());
        harness.registry->registerProvider(provider, 80);
        harness.engine->applyApps(library->rows);
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        harness.engine->checkForUpdates([&] { done = true; });
        const bool shown = harness.main.runUntil([&] { return showsAnUpdate(harness.engine->apps()); },
                                                 std::chrono::seconds(120));
        const double firstRow = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool finished = harness.main.runUntil([&] { return done; }, std::chrono::seconds(300));
        const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!shown || !finished) {
            state.SkipWithError("the run did not finish");
            break;
        }
        state.SetIterationTime(firstRow);
        state.counters["whole_run_s"] = whole;
        state.counters["first_request_ms"] =
            std::chrono::duration<double, std::milli>(provider->firstCheck() - start).count();
    }
    state.counters["goal_s"] = 2 * kAnswerSeconds;
}
BENCHMARK(BM_FirstRow)->ArgName("apps")->Arg(kFirstRunApplications)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The list view's desktop services, never used by the bench.
class NoWorkspace final : public AppWorkspace {
public:
    void open(const std::filesystem::path&) override {}
    void reveal(const std::filesystem::path&) override {}
    void copyText(const std::string&) override {}
    bool openURL(const Url&) override { return false; }
};

void BM_MainThreadShare(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    constexpr auto kAnswer = std::chrono::milliseconds(40);
    for (auto _ : state) {
        test::EngineHarness harness;
        auto provider = harness.addProvider("custom", 80);
        provider->onCheck = [kAnswer](const AppInstallation& app, std::stop_token) {
            std::this_thread::sleep_for(kAnswer);
            return test::ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "custom", "2.0")));
        };
        harness.engine->applyApps(makeRows(false, count));
        // The window's views of the list: the sidebar and the list view, over the engine.
        UpdateEngineListAdapter adapter(*harness.engine);
        AppState appState(*harness.defaults);
        NoWorkspace workspace;
        AppIconCache icons([](const std::filesystem::path&) { return AppIconImage{}; });
        SidebarModel sidebar({appState, adapter, *harness.preferences, {}, nullptr});
        AppListWidget list(AppListWidget::Dependencies{
            {adapter, appState, *harness.preferences, workspace, harness.main, harness.clock, harness.pool},
            icons,
            [](std::size_t) { return std::size_t(0); }});
        list.resize(1000, 700);
        list.show();
        sidebar.appear();
        list.start();
        // The composition root's binder over the engine, with the dock badge: its time per change
        // of the list is measured from just before the binder is told to just after the badge is set.
        test::RecordingNotificationCenter center;
        test::RecordingDockTile dock;
        NotificationManager notifications{center, dock, harness.main};
        PreferenceSubscriptions binderSubscriptions;
        double badgeSeconds = 0;
        std::int64_t badgeCalls = 0;
        std::chrono::steady_clock::time_point badgeStart;
        auto badgeStarts = harness.engine->didChange.subscribe([&](UpdateEngine::Field field) {
            if (field == UpdateEngine::Field::apps) badgeStart = std::chrono::steady_clock::now();
        });
        UpdateEnginePreferenceBinder::bindEngine(*harness.engine, {}, &notifications, binderSubscriptions);
        auto badgeEnds = binderSubscriptions.appsChanged->subscribe([&] {
            badgeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - badgeStart).count();
            ++badgeCalls;
        });
        harness.main.runUntil([&] { return list.view().rowsRevision() > 0; }, std::chrono::seconds(60));
        const std::int64_t revision = harness.engine->appsRevision();
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        harness.engine->checkForUpdates([&] { done = true; });
        // The window's event loop lays the list out again after every change of its rows; the
        // bench runs no Qt event loop, so it does that itself.
        std::uint64_t laidOut = list.view().rowsRevision();
        const auto layOutChangedRows = [&] {
            if (list.view().rowsRevision() == laidOut) return;
            laidOut = list.view().rowsRevision();
            list.masterList()->doItemsLayout();
        };
        badgeSeconds = 0;
        badgeCalls = 0;
        const bool finished = harness.main.runUntil(
            [&] {
                layOutChangedRows();
                return done;
            },
            std::chrono::seconds(300));
        const double cpu = threadCpuSeconds() - cpuStart;
        const double badgeMicroseconds = badgeCalls > 0 ? badgeSeconds * 1e6 / double(badgeCalls) : 0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto updates = std::ranges::count_if(
            harness.engine->apps(), [](const AppWithUpdate& row) { return row.status() == AppStatus::updateAvailable; });
        list.icons().waitForLoads();
        harness.main.runPending();  // the badge's last label
        if (!finished || updates != count || sidebar.count(AppFilter::updatesApps) != count ||
            dock.label != std::to_string(count)) {
            state.SkipWithError("the run did not finish with every update shown and counted");
            break;
        }
        // Every change of the list but the run's own merge at the end is an interim batch.
        const double batches = static_cast<double>(harness.engine->appsRevision() - revision - 1);
        // After the run: whatever the run left queued for the main thread shows in its share of
        // the next 2 s, which should be the idle loop's own at both sizes.
        const double afterCpuStart = threadCpuSeconds();
        const auto afterStart = std::chrono::steady_clock::now();
        harness.main.runUntil(
            [&] {
                layOutChangedRows();
                return false;
            },
            std::chrono::seconds(2));
        const double afterWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - afterStart).count();
        state.counters["after_share"] = (threadCpuSeconds() - afterCpuStart) / afterWall;
        state.SetIterationTime(wall);
        state.counters["busy_share"] = cpu / wall;
        state.counters["main_s"] = cpu;
        state.counters["batches"] = batches;
        state.counters["main_ms_per_batch"] = batches > 0 ? cpu * 1000 / batches : 0;
        state.counters["badge_us_per_batch"] = badgeMicroseconds;
    }
}
BENCHMARK(BM_MainThreadShare)
    ->ArgName("apps")
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// BM_MainThreadLongestTask: a real engine with 5,000 or 10,000 applications whose bundles lie on
// disk (as after a scan) checks them against a source whose every answer takes 20 ms, at most 20
// at once (about 250 rows per batch); the bench turns the main thread's loop one task at a time and
// times each. longest_ms is the longest task of the whole run, end_ms the longest from the moment
// every check has answered until the run has finished (its last rows laid over the list, the
// checking marks taken away, the summary). The engine's own part: no view watches the list, so the
// list's part is measured by the list's benches. Goal: 16 ms (a frame) at 10,000.
void BM_MainThreadLongestTask(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    static std::map<int, std::unique_ptr<InstalledLibrary>> libraries;
    auto& library = libraries[count];
    if (!library) library = std::make_unique<InstalledLibrary>(count);
    for (auto _ : state) {
        test::EngineHarness harness;
        auto provider = harness.addProvider("custom", 80);
        std::atomic<int> answered{0};
        provider->onCheck = [&answered](const AppInstallation& app, std::stop_token) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++answered;
            return test::ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "custom", "2.0")));
        };
        harness.engine->applyApps(library->rows);
        harness.main.runPending();
        bool done = false;
        double longest = 0, atEnd = 0;
        const auto start = std::chrono::steady_clock::now();
        harness.engine->checkForUpdates([&] { done = true; });
        while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(300)) {
            const bool allAnswered = answered.load() >= count;
            const auto taskStart = std::chrono::steady_clock::now();
            if (!harness.main.runOne()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - taskStart).count();
            longest = std::max(longest, ms);
            if (allAnswered) atEnd = std::max(atEnd, ms);
        }
        const auto updates = std::ranges::count_if(
            harness.engine->apps(), [](const AppWithUpdate& row) { return row.status() == AppStatus::updateAvailable; });
        if (!done || updates != count) {
            state.SkipWithError("the run did not finish with every update shown");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["longest_ms"] = longest;
        state.counters["end_ms"] = atEnd;
        state.counters["goal_ms"] = 16;
    }
}
BENCHMARK(BM_MainThreadLongestTask)
    ->ArgName("apps")
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_Unreachable(benchmark::State& state) {
    const bool networkPath = state.range(0) != 0;
    const int count = networkPath ? 100 : kFirstRunApplications;
    test::UnansweredPort unanswered;
    HttpClientConfig config = FeedProvider::plainConfig();
    config.connectTo = {"::127.0.0.1:" + std::to_string(unanswered.port())};
    config.networkPathAvailable = [networkPath] { return networkPath; };
    auto registry = std::make_shared<SourceRegistry>();
    registry->registerProvider(
        std::make_shared<FeedProvider>(
            config, [](const std::string& number) { return "https://feeds" + number + ".example.invalid/appcast.xml"; },
            kConnectLimit),
        80);
    CheckInput check(registry);
    check.input.currentApps = makeRows(false, count);
    const auto shown = std::make_shared<const std::vector<AppWithUpdate>>(check.input.currentApps);
    WorkerPool pool(UpdateCheckCoordinator::maximumConcurrentChecks);
    for (auto _ : state) {
        const auto partition = UpdateCheckWorkflow::partitionApps(shown, {});
        const auto checked =
            UpdateCheckWorkflow::performChecks(check.input, partition.toCheck, nullptr, BootClock::shared(), pool, {});
        if (!checked || checked->size() != check.input.currentApps.size()) {
            state.SkipWithError("rows were lost");
            break;
        }
        const CandidateRefreshFailureKind expected =
            networkPath ? CandidateRefreshFailureKind::timedOut : CandidateRefreshFailureKind::offline;
        for (const AppWithUpdate& row : *checked) {
            if (!row.checkFailure || row.checkFailure->kind != expected) {
                state.SkipWithError("a check did not end as the expected failure");
                break;
            }
        }
    }
    state.counters["bound_s"] =
        std::chrono::duration<double>(kConnectLimit).count() *
        std::ceil(double(count) / double(UpdateCheckCoordinator::maximumConcurrentChecks));
}
BENCHMARK(BM_Unreachable)->ArgName("path")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The process's own resolv.conf, naming a name server on a loopback address that holds every query
// unanswered. Set up before any thread starts (a namespace is per process only then).
bool gNameServerSilent = false;

bool silenceNameServer() {
    if (::geteuid() != 0) return false;
    // A UDP socket on port 53 of a loopback address of its own that is never read: queries wait.
    int silent = -1;
    std::string address;
    for (int host = 53; host < 253 && silent < 0; ++host) {
        address = "127.53.0." + std::to_string(host);
        const int candidate = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
        if (candidate >= 0 && ::bind(candidate, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0) {
            silent = candidate;  // kept open for the life of the process
        } else if (candidate >= 0) {
            ::close(candidate);
        }
    }
    if (silent < 0) return false;
    char folder[] = "/tmp/tandrel-resolv-XXXXXX";
    if (!::mkdtemp(folder)) return false;
    const std::string file = std::string(folder) + "/resolv.conf";
    std::ofstream(file) << "nameserver " << address << "\noptions timeout:5 attempts:1\n";
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    // The mount keeps the file's contents; nothing is left behind in /tmp.
    ::unlink(file.c_str());
    ::rmdir(folder);
    return mounted;
}

int liveThreads() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

void BM_NoNameResolving(benchmark::State& state) {
    if (!gNameServerSilent) {
        state.SkipWithError("needs root for a resolv.conf of its own");
        return;
    }
    constexpr int kCasks = kApplications;
    constexpr int kCount = kFirstRunApplications;
    // Yesterday's catalogue, fetched while the network still answered: the cache file the index reads.
    test::CaskIndexFixture casks(catalogue(true));
    casks.makeIndex()->ensureLoaded(false);
    // Thousands of failures are logged; the figures are what this bench shows.
    struct Discard final : LogSink {
        void writeLine(std::string_view) override {}
    };
    const auto previousSink = setLogSink(std::make_shared<Discard>());
    // From now on every request goes out by its real name.
    HttpClientConfig config = FeedProvider::plainConfig();
    config.networkPathAvailable = [] { return true; };
    HomebrewCaskIndex::Options indexOptions = casks.options();
    indexOptions.httpClient = HttpClient(config);
    auto refreshPool = std::make_shared<WorkerPool>(HomebrewCaskIndex::kPrimeChunkSize);
    indexOptions.pool = refreshPool;
    auto index = std::make_shared<HomebrewCaskIndex>(std::move(indexOptions));
    index->ensureLoaded(false);
    CaskIndexFacts facts(*index);

    auto registry = std::make_shared<SourceRegistry>();
    HomebrewCache::Options cacheOptions;
    cacheOptions.index = index;
    cacheOptions.clock = std::make_shared<BootClock>();
    cacheOptions.processRunner = std::make_shared<ProcessRunner>();
    cacheOptions.brewPath = casks.brew.pathString();
    cacheOptions.baseEnvironment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}};
    HomebrewProvider::Dependencies dependencies{.cache = std::make_shared<HomebrewCache>(std::move(cacheOptions)),
                                                .index = index,
                                                .packageProfiles = nullptr,
                                                .planBuilder = nullptr,
                                                .maintenance = {},
                                                .httpClient = HttpClient(config)};
    registry->registerProvider(std::make_shared<HomebrewProvider>(ArchitectureContext::current(), dependencies), 90);
    registry->registerProvider(
        std::make_shared<FeedProvider>(
            config, [](const std::string& number) { return "https://feeds" + number + ".example.com/appcast.xml"; },
            kConnectLimit),
        80);
    CheckInput check(registry);
    check.input.currentApps = makeRows(true, kCasks);
    std::vector<AppWithUpdate> feedRows = makeRows(false, kCount);
    std::ranges::move(feedRows.begin() + kCasks, feedRows.end(), std::back_inserter(check.input.currentApps));
    const auto shown = std::make_shared<const std::vector<AppWithUpdate>>(check.input.currentApps);
    WorkerPool pool(UpdateCheckCoordinator::maximumConcurrentChecks);
    // The program's pools keep their workers for a while after a run, for the next one, and then
    // let them go; the run's own threads are all the others.
    const auto runThreads = [&] {
        return liveThreads() - static_cast<int>(pool.liveThreads() + refreshPool->liveThreads());
    };
    int threadsLeft = 0;
    double runSeconds = 0;
    for (auto _ : state) {
        const int before = runThreads();
        const auto start = std::chrono::steady_clock::now();
        const auto partition = UpdateCheckWorkflow::partitionApps(shown, {});
        const auto checked =
            UpdateCheckWorkflow::performChecks(check.input, partition.toCheck, &facts, BootClock::shared(), pool, {});
        if (!checked || checked->size() != check.input.currentApps.size()) {
            state.SkipWithError("rows were lost");
            break;
        }
        const auto failedFeeds = std::ranges::count_if(*checked, [](const AppWithUpdate& row) { return row.checkFailure.has_value(); });
        state.counters["failed_checks"] = static_cast<double>(failedFeeds);
        runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A thread that is on its way out gets a moment; one still waiting for a look-up does not end in it.
        state.PauseTiming();
        for (int i = 0; i < 100 && runThreads() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threadsLeft = runThreads() - before;
        state.ResumeTiming();
    }
    setLogSink(previousSink);
    state.counters["threads_left"] = threadsLeft;
    state.counters["bound_s"] = std::chrono::duration<double>(kConnectLimit).count() *
                                std::ceil(double(kCount) / double(UpdateCheckCoordinator::maximumConcurrentChecks));
    if (threadsLeft > 0) {
        std::printf("BM_NoNameResolving: the run took %.1f s; %d of its threads still alive after it\n", runSeconds,
                    threadsLeft);
        state.SkipWithError("threads of the run outlived it");
    }
}
BENCHMARK(BM_NoNameResolving)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    gNameServerSilent = silenceNameServer();
    ensureCurlInitialised();
    int qtArgc = 1;
    char name[] = "CheckRunBench";
    char* qtArgv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(qtArgc, qtArgv);  // the list widget's; outlives every benchmark
    return tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_CheckRun/casks:0/iterations:1/real_time", "BM_CheckRun/casks:0/iterations:1/real_time", "", "ideal_s", 1.3},
         {"BM_CheckRun/casks:1/iterations:1/real_time", "BM_CheckRun/casks:1/iterations:1/real_time", "", "ideal_s",
          1.3},
         {"BM_FirstRow/apps:1000/iterations:1/manual_time", "BM_FirstRow/apps:1000/iterations:1/manual_time", "", "goal_s",
          1.0},
         {"BM_FirstRow/apps:5000/iterations:1/manual_time", "BM_FirstRow/apps:5000/iterations:1/manual_time", "", "goal_s",
          1.0},
         // The main thread keeps up: its busy share grows by at most half from 1,000 to 5,000 rows.
         {"BM_MainThreadShare/apps:5000/iterations:1/manual_time", "BM_MainThreadShare/apps:1000/iterations:1/manual_time",
          "busy_share", std::nullopt, 1.5},
         // The network up: every wave waits out its limit, so the figure is the bound itself (for reading).
         {"BM_Unreachable/path:1/iterations:1/real_time", "BM_Unreachable/path:1/iterations:1/real_time", "", "bound_s",
          0},
         {"BM_Unreachable/path:0/iterations:1/real_time", "BM_Unreachable/path:0/iterations:1/real_time", "", "bound_s",
          1.0},
         {"BM_NoNameResolving/iterations:1/real_time", "BM_NoNameResolving/iterations:1/real_time", "", "bound_s", 1.0}});
}
