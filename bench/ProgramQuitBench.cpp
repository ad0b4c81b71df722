// A quit during the launch scan of a large library, in the real program as a user starts it:
// Tandrel runs offscreen in a throwaway home folder with nothing saved yet, over a generated
// library of 5,000 application bundles (thin, fat and script executables, icons), each with a
// Sparkle feed on a local HTTPS server. Each iteration starts the program with its signpost trace
// on, waits for the launch scan to begin (the scanForApps interval), sends SIGTERM or SIGINT
// (signal:15 or signal:2) 0.25, 0.5, 1, 2 or 4 s after that, and measures from the signal to the
// process's end. The program runs on cores of its own (TANDREL_BENCH_CORES, default the first
// four the bench may use) with a busy loop on each of them, as on a machine whose other work holds
// the program's cores. The program must end by the
// signal's path (status 0), never by the tear-down's backstop (status 70 and its line on standard
// error), well inside the backstop's 1.5 s. Each moment is measured with nothing saved (saved:0,
// a first launch) and over a saved last run (saved:1, every later launch). Counters: the longest
// end (max_s), the median one (median_s), and how many ends were not clean (unclean) or printed
// the backstop's line (backstop).
//
//   [TANDREL_PROGRAM=<another build of Tandrel>] ProgramQuitBench [--benchmark_filter=after_ms:1000/saved:1]

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLoad.h"
#include "ProgramSignposts.h"
#include "GeneratedLibrary.h"
#include "support/BundleBuilder.h"
#include "support/LocalHttpServer.h"
#include "support/ProgramEnvironment.h"
#include "support/TempDir.h"

namespace {

using namespace tandrel;
namespace fs = std::filesystem;

constexpr int kApplications = 5000;
constexpr double kBackstopSeconds = 1.5;
constexpr auto kBound = std::chrono::minutes(5);
constexpr const char* kBackstopLine = "The tear-down did not finish in time";
constexpr const char* kPublicKey = bench::kGeneratedPublicKey;

using bench::bootSeconds;
using bench::signpostTime;

using bench::BusyLoops;
using bench::coreList;
using bench::programCores;

// Whether an interval of that name has ended in the trace.
bool signpostEnded(const fs::path& trace, const std::string& name) {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        double seconds = 0;
        std::string kind, identifier, found;
        if (fields >> seconds >> kind >> identifier >> found && kind == "end" && found == name) return true;
    }
    return false;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Library {
    test::TempDir dir{"tandrel-quit"};
    fs::path applications = dir / "library";
    test::LocalHttpServer server{test::LocalHttpServer::Options{{"feeds.example.com", "downloads.example.com"}}};
    int launches = 0;

    Library() {
        const auto body = std::make_shared<const std::string>("<rss version=\"2.0\"><channel></channel></rss>\n");
        const std::string icon = test::makeIcns({{"ic07", test::makePng(128, 128)}});
        for (int i = 0; i < kApplications; ++i) {
            const std::string name = "App" + std::to_string(i);
            server.route("GET", "/" + name + ".xml", test::CannedResponse::shared(body, "application/xml"));
            bench::writeGeneratedApp(applications, i, "https://feeds.example.com", kPublicKey, icon);
        }
        bench::awaitSettled(applications / ("App" + std::to_string(kApplications - 1) + ".app") / "Contents" / "Info.plist");
    }

    // The home of a user who has run the program before: its first launch scanned the library and
    // ran its check to the end, then quit, so a launch over it starts from the saved last run.
    fs::path savedHome = dir / "saved-home";
    bool saved = false;

    // A home of its own for each launch (nothing saved, so the launch scans the whole library), or
    // the saved home.
    struct Launch {
        fs::path home, trace, output;
        pid_t pid = -1;
    };
    Launch start(bool fromSavedRun = false) {
        Launch launch;
        const fs::path base = dir / ("launch" + std::to_string(++launches));
        fs::create_directories(base);
        launch.home = fromSavedRun ? savedHome : base / "home";
        launch.trace = base / "signposts.txt";
        launch.output = base / "output.txt";
        if (fromSavedRun && saved) {
            std::error_code ignored;
            fs::remove_all(savedHome / ".local/state/Tandrel/Logs", ignored);  // each launch reads its own log
            return spawn(launch);
        }
        bench::prepareProgramHome(launch.home);
        return spawn(launch);
    }
    Launch spawn(Launch launch) {
        const auto config = server.clientConfig();
        std::vector<std::string> environment = test::programHomeEnvironment(launch.home);
        environment.insert(environment.end(), {"QT_QPA_PLATFORM=offscreen", "TANDREL_HTTP_CA_FILE=" + *config.caFile,
                                               "TANDREL_HTTP_CONNECT_TO=" + test::connectToVariable(config),
                                               "TANDREL_SIGNPOSTS=" + launch.trace.string()});
        if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
        const char* chosen = std::getenv("TANDREL_PROGRAM");
        std::string program = chosen != nullptr && *chosen != '\0' ? chosen : TANDREL_PROGRAM;
        launch.pid = bench::spawnProgram({"/usr/bin/taskset", "-c", coreList(programCores()), program,
                                          "--add-scan-folder", applications.string()},
                                         std::move(environment), launch.output);
        return launch;
    }

    // The first launch over the saved home: its scan and check run to the end, then it quits.
    bool saveLastRun() {
        if (saved) return true;
        auto launch = start(true);
        if (launch.pid <= 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        bool finished = false;
        while (!finished && std::chrono::steady_clock::now() < deadline && ::waitpid(launch.pid, nullptr, WNOHANG) == 0) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(savedHome / ".local/state/Tandrel/Logs", error))
                finished = finished || contents(entry.path()).find("finished cancelled=false") != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(launch.pid, SIGTERM);
        ::waitpid(launch.pid, nullptr, 0);
        saved = finished;
        return saved;
    }
};

void BM_ProgramQuitDuringLaunchScan(benchmark::State& state) {
    const double after = static_cast<double>(state.range(0)) / 1000.0;
    const bool fromSavedRun = state.range(1) != 0;
    const int signal = static_cast<int>(state.range(2));
    static std::unique_ptr<Library> library;
    if (!library) library = std::make_unique<Library>();
    if (fromSavedRun && !library->saveLastRun()) {
        state.SkipWithError("the first launch did not finish its check run");
        return;
    }
    double longest = 0;
    std::vector<double> ends;
    int unclean = 0, backstop = 0, scanStillRunning = 0;
    for (auto _ : state) {
        const BusyLoops load(programCores());
        auto launch = library->start(fromSavedRun);
        if (launch.pid <= 0) {
            state.SkipWithError("the program could not be started");
            break;
        }
        std::optional<double> scanning;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!(scanning = signpostTime(launch.trace, "scanForApps")) && std::chrono::steady_clock::now() < deadline &&
               ::waitpid(launch.pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!scanning) {
            ::kill(launch.pid, SIGKILL);
            ::waitpid(launch.pid, nullptr, 0);
            state.SkipWithError("the launch scan never began");
            break;
        }
        while (bootSeconds() < *scanning + after) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Whether the scan was still under way when the signal went (its interval not ended).
        const bool stillScanning = !signpostEnded(launch.trace, "scanForApps");
        const double signalled = bootSeconds();
        ::kill(launch.pid, signal);
        int status = 0;
        ::waitpid(launch.pid, &status, 0);
        const double ended = bootSeconds() - signalled;
        if (stillScanning) ++scanStillRunning;
        state.SetIterationTime(ended);
        longest = std::max(longest, ended);
        ends.push_back(ended);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            // The first unclean end is shown with what the program printed last.
            if (unclean++ == 0) {
                const std::string printed = contents(launch.output);
                std::fprintf(stderr, "unclean end (wait status %d):\n%s\n", status,
                             printed.substr(printed.size() > 4000 ? printed.size() - 4000 : 0).c_str());
            }
        }
        // The backstop ends the process with status 70 and logs its line (standard error goes to the
        // program's log).
        std::string logged;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(launch.home / ".local/state/Tandrel/Logs", error))
            logged += contents(entry.path());
        if ((WIFEXITED(status) && WEXITSTATUS(status) == 70) || logged.find(kBackstopLine) != std::string::npos ||
            contents(launch.output).find(kBackstopLine) != std::string::npos)
            ++backstop;
        std::error_code ignored;
        if (!fromSavedRun) fs::remove_all(launch.home, ignored);
    }
    state.counters["max_s"] = longest;
    if (!ends.empty()) {
        std::sort(ends.begin(), ends.end());
        state.counters["median_s"] = ends[ends.size() / 2];
    }
    state.counters["unclean"] = unclean;
    state.counters["backstop"] = backstop;
    state.counters["bound_s"] = kBackstopSeconds;
    state.counters["during_scan"] = scanStillRunning;  // signals sent while the scan still ran
}
BENCHMARK(BM_ProgramQuitDuringLaunchScan)
    ->ArgNames({"after_ms", "saved", "signal"})
    ->ArgsProduct({{250, 500, 1000, 2000, 4000}, {0, 1}, {SIGTERM, SIGINT}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
