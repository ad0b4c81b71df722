// The first rows a launch shows over a saved last run, in the real program as a user starts it:
// Tandrel runs offscreen (QT_QPA_PLATFORM=offscreen) in a throwaway home folder over a generated
// library of 1,000, 5,000 or 10,000 application bundles with executables (thin, fat and scripts) and
// icons, each with a Sparkle feed on a local HTTPS server that answers after 200 ms with a newer version.
// A first launch scans the library and runs its check to the end, then quits (SIGTERM): its rows
// and their update candidates are saved. Each measured launch after it starts the program again
// with its signpost trace on (TANDREL_SIGNPOSTS) and reads from the trace when the window's list
// first painted a saved row (coldLaunch.list.firstRowPainted), counted from the window's appearance
// (coldLaunch.window.onAppear); from_start_s counts from the moment the program was started, and
// rows_set_s from the window to the moment the list took the rows (coldLaunch.list.firstRows),
// before it laid them out and painted them. The
// launch scan's tool runs and its check run go on beside it, as at any launch. Goal: at most 0.5 s
// after the window up to 5,000 applications, 1 s at 10,000. first_checked_row_s is the first
// launch's: from its check run's start to the list's first row (an update its check found), against
// two feed answers, 0.4 s. The measured launches run on four cores of their own
// (TANDREL_BENCH_CORES) with six busy loops on them, the goal's load (busy_loops, program_cores);
// the first launch, which only saves the last run, runs free.
// feed_checks_per_launch is the first launch's: the update checks' feed requests (User-Agent
// "Sparkle/2.0") the server answered from the program's start until its check runs were over and
// none had started for 5 s; one check of each feed is as many as there are applications.
// feed_requests_per_launch counts every request of a feed in that time, the release notes' reads
// of a feed among them. scheduled_runs counts the runs the hourly schedule started in that time:
// a first launch that spans the top of an hour checks each feed once more there, so both counts
// are then twice what one run asks.
//
// BM_ProgramLaterLaunchScan times a later launch's scan over the unchanged library (the
// "scanForApps" interval), goal 1 s at 5,000, and counts the Mach-O tool starts it made. It runs
// the program on four cores of its own (TANDREL_BENCH_CORES) with six busy loops on them, the
// goal's load (busy_loops, program_cores).
//
//   [TANDREL_PROGRAM=<another build of Tandrel>] [taskset -c 4-11] ProgramLaunchBench
//     [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true] [--benchmark_filter=apps:5000]

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLoad.h"
#include "ProgramSignposts.h"
#include "BenchRatios.h"
#include "GeneratedLibrary.h"
#include "support/BundleBuilder.h"
#include "support/LocalHttpServer.h"
#include "support/ProgramEnvironment.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using namespace tandrel;
namespace fs = std::filesystem;

constexpr double kGoalSeconds = 1.0;
// The saved rows after the window: half a second up to 5,000 applications, a second at 10,000.
double savedRowsGoalSeconds(int applications) { return applications > 5000 ? 1.0 : 0.5; }
constexpr auto kFeedLatency = std::chrono::milliseconds(200);
constexpr auto kBound = std::chrono::minutes(10);
constexpr const char* kPublicKey = bench::kGeneratedPublicKey;

using bench::bootSeconds;
using bench::signpostTime;

// The length of the first "scanForApps" interval of a trace ("<seconds> end <id> scanForApps
// took <ms> ms"), in milliseconds.
std::optional<double> scanMilliseconds(const fs::path& trace) {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        double seconds = 0, took = 0;
        std::string kind, identifier, name, word;
        if (fields >> seconds >> kind >> identifier >> name >> word >> took && kind == "end" && name == "scanForApps" &&
            word == "took")
            return took;
    }
    return std::nullopt;
}

// The home, the library and the feed server, made once; the first launch saves the last run.
struct Library {
    test::TempDir dir{"tandrel-launch"};
    fs::path home = dir / "home";
    fs::path applications = dir / "library";
    test::LocalHttpServer server{test::LocalHttpServer::Options{{"feeds.example.com", "downloads.example.com"}}};
    bool saved = false;
    // At the first launch (nothing saved yet): from the check run's start to the list's first row.
    std::optional<double> firstCheckedRow;
    // At the first launch: the feed requests of the launch, all and the checks'.
    std::optional<std::pair<std::size_t, std::size_t>> feedRequestsPerLaunch;
    // The first launch's check runs the hourly schedule started: a launch that spans the top of
    // an hour checks every feed once more there, and its feed counts hold that run too.
    std::size_t scheduledRuns = 0;

    explicit Library(int count) {
        bench::prepareProgramHome(home);
        const auto body = std::make_shared<const std::string>(bench::generatedFeed("2.0"));
        const std::string icon = test::makeIcns({{"ic07", test::makePng(128, 128)}});
        for (int i = 0; i < count; ++i) {
            const std::string name = "App" + std::to_string(i);
            const std::string path = "/" + name + ".xml";
            server.route("GET", path,
                         test::CannedResponse::shared(body, "application/xml").withDelay(kFeedLatency));
            bench::writeGeneratedApp(applications, i, "https://feeds.example.com", kPublicKey, icon);
        }
        bench::awaitSettled(applications / ("App" + std::to_string(count - 1) + ".app") / "Contents" / "Info.plist");
    }

    fs::path logs() const { return home / ".local/state/Tandrel/Logs"; }
    fs::path trace() const { return dir / "signposts.txt"; }

    // The lines of this launch's log that hold `text`.
    std::size_t logLines(const std::string& text) const { return bench::logLinesHolding(logs(), text); }
    bool logSays(const std::string& text) const { return logLines(text) > 0; }

    // The feed requests the server has answered so far: all of them, and the update checks'.
    std::pair<std::size_t, std::size_t> feedRequests() const {
        std::pair<std::size_t, std::size_t> found;
        for (const auto& request : server.requests()) {
            if (!request.path.starts_with("/App")) continue;
            ++found.first;
            if (request.header("User-Agent") == "Sparkle/2.0") ++found.second;
        }
        return found;
    }

    // The program a launch starts: the one named by TANDREL_PROGRAM, else the build's.
    static fs::path builtProgram() {
        const char* chosen = std::getenv("TANDREL_PROGRAM");
        return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::path(TANDREL_PROGRAM);
    }
    fs::path programPath() const { return countingTools ? dir / "program" / "Tandrel" : builtProgram(); }

    // From now on launches start a copy of the program whose Mach-O tool counts its starts (one
    // byte each in toolStarts()): a copy, since the program finds its tools beside its own file;
    // its other tools and resources are the build's.
    bool countToolStarts() {
        if (countingTools) return true;
        const fs::path built = builtProgram();
        const fs::path copy = dir / "program";
        std::error_code error;
        fs::create_directories(copy / "tools", error);
        fs::copy_file(built, copy / "Tandrel", fs::copy_options::overwrite_existing, error);
        if (error) return false;
        fs::create_directory_symlink(built.parent_path() / "resources", copy / "resources", error);
        for (const auto& entry : fs::directory_iterator(built.parent_path() / "tools", error)) {
            if (entry.path().filename() == "machotool") continue;
            fs::create_symlink(entry.path(), copy / "tools" / entry.path().filename(), error);
        }
        std::ofstream(copy / "tools" / "machotool") << "#!/bin/sh\nprintf x >> '" << toolStarts().string()
                                                   << "'\nexec '" << (built.parent_path() / "tools" / "machotool").string()
                                                   << "' \"$@\"\n";
        fs::permissions(copy / "tools" / "machotool", fs::perms::owner_all, error);
        countingTools = !error;
        return countingTools;
    }
    fs::path toolStarts() const { return dir / "tool-starts"; }
    std::size_t toolStartsSoFar() const {
        std::error_code error;
        const auto size = fs::file_size(toolStarts(), error);
        return error ? 0 : static_cast<std::size_t>(size);
    }
    bool countingTools = false;

    // Launches from now on run on the program's cores (taskset), for a measure under load.
    bool onProgramCores = false;

    pid_t start() {
        std::error_code error;
        fs::remove_all(logs(), error);  // each launch reads its own log and trace
        fs::remove(trace(), error);
        const auto config = server.clientConfig();
        std::vector<std::string> environment = test::programHomeEnvironment(home);
        environment.insert(environment.end(), {"QT_QPA_PLATFORM=offscreen", "TANDREL_HTTP_CA_FILE=" + *config.caFile,
                                               "TANDREL_HTTP_CONNECT_TO=" + test::connectToVariable(config),
                                               "TANDREL_SIGNPOSTS=" + trace().string()});
        if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
        std::string program = programPath().string();
        if (onProgramCores)
            return bench::spawnProgram({"/usr/bin/taskset", "-c", bench::coreList(bench::programCores()), program,
                                        "--add-scan-folder", applications.string()},
                                       std::move(environment));
        return bench::spawnProgram({program, "--add-scan-folder", applications.string()}, std::move(environment));
    }

    // Waits until `seen()` holds while the program runs, at most the bound; whether it held.
    template <class Seen>
    static bool await(pid_t pid, Seen&& seen) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (seen()) return true;
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static void quit(pid_t pid) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    // The first launch: the scan and its check run to the end, then a quit that saves them.
    bool saveLastRun() {
        if (saved) return true;
        const pid_t pid = start();
        if (pid <= 0) return false;
        const auto feedsBefore = feedRequests();
        bool finished = await(pid, [&] { return logSays("finished cancelled=false"); });
        // Every check the launch asks for: quiet once each run that started has finished and
        // none has started for a while.
        auto quietSince = [&, last = std::pair<std::size_t, std::size_t>{},
                                 since = std::chrono::steady_clock::now()]() mutable {
            const std::pair runs{logLines(" started reason="), logLines(" finished cancelled=")};
            if (runs != last) {
                last = runs;
                since = std::chrono::steady_clock::now();
            }
            return runs.first == runs.second && std::chrono::steady_clock::now() - since > std::chrono::seconds(5);
        };
        finished = finished && await(pid, quietSince);
        if (finished) {
            const auto after = feedRequests();
            feedRequestsPerLaunch = std::pair{after.first - feedsBefore.first, after.second - feedsBefore.second};
            scheduledRuns = logLines(" started reason=auto.timer");
        }
        quit(pid);
        const auto checking = signpostTime(trace(), "checkForUpdates");
        const auto shown = signpostTime(trace(), "coldLaunch.list.firstRows");
        if (checking && shown && *shown > *checking) firstCheckedRow = *shown - *checking;
        saved = finished;
        return saved;
    }
};

void BM_ProgramFirstSavedRows(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    static std::map<int, std::unique_ptr<Library>> libraries;
    auto& library = libraries[count];
    if (!library) library = std::make_unique<Library>(count);
    if (!library->saveLastRun()) {
        state.SkipWithError("the first launch did not finish its check run");
        return;
    }
    double fromStart = 0;
    double rowsSet = 0;
    const std::vector<int> cores = bench::programCores();
    library->onProgramCores = true;
    for (auto _ : state) {
        const bench::BusyLoops load(cores, bench::kGoalBusyLoops);
        const double started = bootSeconds();
        const pid_t pid = library->start();
        if (pid <= 0) {
            state.SkipWithError("the program could not be started");
            break;
        }
        std::optional<double> shown;
        Library::await(pid, [&] {
            return (shown = signpostTime(library->trace(), "coldLaunch.list.firstRowPainted")).has_value();
        });
        Library::quit(pid);
        const auto window = signpostTime(library->trace(), "coldLaunch.window.onAppear");
        const auto set = signpostTime(library->trace(), "coldLaunch.list.firstRows");
        if (!shown || !window || !set) {
            state.SkipWithError("the list never painted a row");
            break;
        }
        state.SetIterationTime(*shown - *window);
        fromStart += *shown - started;
        rowsSet += *set - *window;
    }
    library->onProgramCores = false;
    state.counters["from_start_s"] = fromStart;
    state.counters["rows_set_s"] = rowsSet;
    // The first launch's first row, which its check run brought: goal two feed answers (0.4 s).
    if (library->firstCheckedRow) state.counters["first_checked_row_s"] = *library->firstCheckedRow;
    if (library->feedRequestsPerLaunch) {
        state.counters["feed_requests_per_launch"] = static_cast<double>(library->feedRequestsPerLaunch->first);
        state.counters["feed_checks_per_launch"] = static_cast<double>(library->feedRequestsPerLaunch->second);
        state.counters["scheduled_runs"] = static_cast<double>(library->scheduledRuns);
    }
    state.counters["goal_s"] = savedRowsGoalSeconds(count);
    state.counters["busy_loops"] = static_cast<double>(bench::kGoalBusyLoops);
    state.counters["program_cores"] = static_cast<double>(cores.size());
}
BENCHMARK(BM_ProgramFirstSavedRows)
    ->ArgName("apps")
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The later launch's scan over the unchanged library: the "scanForApps" interval of its trace,
// and the Mach-O tool starts it made (tool_starts; goal 0: every bundle's read memo still holds).
// Goal: 1 s.
void BM_ProgramLaterLaunchScan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    static std::map<int, std::unique_ptr<Library>> libraries;
    auto& library = libraries[count];
    if (!library) library = std::make_unique<Library>(count);
    if (!library->countToolStarts()) {
        state.SkipWithError("the counting copy of the program could not be made");
        return;
    }
    if (!library->saveLastRun()) {
        state.SkipWithError("the first launch did not finish its check run");
        return;
    }
    std::size_t starts = 0;
    const std::vector<int> cores = bench::programCores();
    library->onProgramCores = true;
    for (auto _ : state) {
        const std::size_t before = library->toolStartsSoFar();
        const bench::BusyLoops load(cores, bench::kGoalBusyLoops);
        const pid_t pid = library->start();
        if (pid <= 0) {
            state.SkipWithError("the program could not be started");
            break;
        }
        std::optional<double> took;
        Library::await(pid, [&] { return (took = scanMilliseconds(library->trace())).has_value(); });
        Library::quit(pid);
        if (!took) {
            state.SkipWithError("the launch scan never ended");
            break;
        }
        state.SetIterationTime(*took / 1000.0);
        starts += library->toolStartsSoFar() - before;
    }
    library->onProgramCores = false;
    state.counters["tool_starts"] = static_cast<double>(starts) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["goal_s"] = kGoalSeconds;
    state.counters["busy_loops"] = static_cast<double>(bench::kGoalBusyLoops);
    state.counters["program_cores"] = static_cast<double>(cores.size());
}
BENCHMARK(BM_ProgramLaterLaunchScan)
    ->ArgName("apps")
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    return tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_ProgramFirstSavedRows/apps:1000/iterations:1/manual_time",
          "BM_ProgramFirstSavedRows/apps:1000/iterations:1/manual_time", "", "goal_s", 1.0},
         {"BM_ProgramFirstSavedRows/apps:5000/iterations:1/manual_time",
          "BM_ProgramFirstSavedRows/apps:5000/iterations:1/manual_time", "", "goal_s", 1.0},
         {"BM_ProgramFirstSavedRows/apps:10000/iterations:1/manual_time",
          "BM_ProgramFirstSavedRows/apps:10000/iterations:1/manual_time", "", "goal_s", 1.0},
         {"BM_ProgramLaterLaunchScan/apps:5000/iterations:1/manual_time",
          "BM_ProgramLaterLaunchScan/apps:5000/iterations:1/manual_time", "", "goal_s", 1.0}});
}
