// Search keystrokes, sort changes and a check run's end in the real program under a virtual X
// server (Xvfb), with real key presses and clicks (xdotool), over a generated library of 1,000,
// 5,000 or 10,000 application bundles (thin, fat and script executables, icons), each with a
// Sparkle feed on a local HTTPS server that answers after 200 ms, half of them with a newer version.
//
// The program runs with its signpost trace on (TANDREL_SIGNPOSTS): its list marks each time it has
// taken in new rows (list.rowsApplied), and its main thread marks a turn of its event loop every
// 4 ms (mainThread.tick), so the longest gap between two marks is the longest the loop was held.
// The launch scans the library and runs its check to the end; then, with the search field focused
// (Ctrl+F) over the whole library (App Library, Ctrl+6), each measured keystroke types a letter or
// deletes one (every row stays listed: the names all begin with "App"); then, the search closed,
// each sort change picks another order by its shortcut in the Sort menu (status, name).
//
//   keystroke_ms  key sent → the list has the new rows (50 ms of it the search's debounce);
//                 goal 100 ms at 10,000
//   sort_ms       the order's shortcut sent → the list has the new rows; goal 50 ms at 10,000
//   *_held_ms     the main thread's longest block from the key to 100 ms after the rows
//                 came (median and max of the 5); goal 16 ms. *_list_max_ms: the list's longest
//                 render (list.render) in that time, its own share of the block
//   run_end_held_ms  the main thread's longest block from 0.5 s before the first check run's end
//                 to 2 s after it (or to the next run's start, when one starts sooner); goal 16 ms.
//                 run_end_list_ms: the list's longest render in that time (list.render), its own
//                 share of the block; runs: the check runs the launch finished
//   first_sort_held_max_ms  the same for the first switch to each order (status, then source,
//                 last updated and architecture after the sort changes); first_sort_max_ms: the
//                 longest of those from the shortcut to the new rows
//   narrow_held_ms  the same for keystrokes that narrow the list ("9", "99", "98") and widen it
//                 again: the selected row leaves and another one's detail pane is built
//   scroll_held_ms  the main thread's longest block while the wheel turns 25 times over the list
//                 (40 ms apart, down or up) and 300 ms after; resize_held_ms  the same for a new
//                 window size and 500 ms after (five sizes)
// Each figure is the median of 5 events in one launch (the iteration's time: keystroke_ms).
// The program runs on four cores of its own (TANDREL_BENCH_CORES, else the first four the bench
// may use) with six busy loops on them for its whole life, the goals' load.
//
//   [TANDREL_PROGRAM=<another build of Tandrel>] [taskset -c 4-11] ProgramListBench [--benchmark_filter=apps:10000]

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <string_view>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "GeneratedLibrary.h"
#include "ProgramLoad.h"
#include "ProgramSignposts.h"
#include "support/BundleBuilder.h"
#include "support/LocalHttpServer.h"
#include "support/ProgramEnvironment.h"
#include "support/TempDir.h"

namespace {

using namespace tandrel;
namespace fs = std::filesystem;
using bench::bootSeconds;

constexpr auto kFeedLatency = std::chrono::milliseconds(200);
constexpr auto kBound = std::chrono::minutes(10);
constexpr int kEvents = 5;
constexpr const char* kPublicKey = bench::kGeneratedPublicKey;

// Runs a command (no shell) and waits for it; its exit status, or -1.
int run(std::vector<std::string> arguments, const std::vector<std::string>& environment, std::string* output = nullptr) {
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (output && ::pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        ::close(pipeFds[1]);
        char buffer[4096];
        for (ssize_t got; spawned == 0 && (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            output->append(buffer, std::size_t(got));
        ::close(pipeFds[0]);
    }
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's signpost trace, read as it grows: the list's applied rows, the main thread's
// marks, and the ends of the check runs.
struct Trace {
    fs::path path;
    std::streamoff offset = 0;
    std::string partial;
    std::vector<double> applied, ticks, runStarts, runEnds;
    std::vector<std::pair<double, double>> renders;  // the list's renders: end, ms
    // The way from an input to its rows: each mark's times, by "<kind> <name>".
    std::map<std::string, std::vector<double>> stages;

    void read() {
        std::ifstream in(path);
        if (!in) return;
        in.seekg(offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += std::streamoff(chunk.size());
        partial += chunk;
        std::size_t start = 0;
        for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
            std::istringstream fields(partial.substr(start, end - start));
            double seconds = 0;
            std::string kind, identifier, name;
            if (!(fields >> seconds >> kind >> identifier >> name)) continue;
            std::string took;
            double milliseconds = 0;
            if (kind == "end" && name == "list.render" && fields >> took >> milliseconds) renders.emplace_back(seconds, milliseconds);
            if (name.starts_with("list.deriv")) stages[kind + " " + name].push_back(seconds);
            if (name == "mainThread.tick") ticks.push_back(seconds);
            else if (name == "list.rowsApplied") applied.push_back(seconds);
            else if (name == "checkForUpdates" && kind == "begin") runStarts.push_back(seconds);
            else if (name == "checkForUpdates" && kind == "end") runEnds.push_back(seconds);
        }
        partial.erase(0, start);
    }
    // The first mark of a stage in [from, to].
    std::optional<double> stageIn(const std::string& stage, double from, double to) const {
        const auto found = stages.find(stage);
        if (found == stages.end()) return std::nullopt;
        const auto at = std::ranges::lower_bound(found->second, from);
        return at == found->second.end() || *at > to ? std::nullopt : std::optional(*at);
    }
    std::optional<double> appliedAfter(double time) const {
        const auto at = std::ranges::upper_bound(applied, time);
        return at == applied.end() ? std::nullopt : std::optional(*at);
    }
    // The list's longest render that ended in [from, to], in ms.
    double longestRender(double from, double to) const {
        double longest = 0;
        for (const auto& [end, milliseconds] : renders)
            if (end >= from && end <= to) longest = std::max(longest, milliseconds);
        return longest;
    }
    // The longest gap between two marks of the main thread that overlaps [from, to], in ms; with
    // endsBy, only the gaps that end by then.
    double longestBlock(double from, double to, std::optional<double> endsBy = std::nullopt) const {
        double longest = 0;
        for (std::size_t i = 1; i < ticks.size(); ++i)
            if (ticks[i] >= from && ticks[i - 1] <= to && (!endsBy || ticks[i] <= *endsBy))
                longest = std::max(longest, ticks[i] - ticks[i - 1]);
        return longest * 1000;
    }
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

struct Launch {
    test::TempDir dir{"tandrel-list"};
    fs::path home = dir / "home";
    fs::path applications = dir / "library";
    // The feeds' hosts stand in for servers far away: their TLS work on the bench's cores yields
    // to the X server there, which the program waits for at each paint.
    test::LocalHttpServer server{test::LocalHttpServer::Options{{"feeds.example.com", "downloads.example.com"}, true}};
    std::string display;
    pid_t xvfb = -1;
    pid_t program = -1;
    Trace trace;

    explicit Launch(int count) {
        trace.path = dir / "signposts.txt";
        bench::prepareProgramHome(home);
        const auto newer = std::make_shared<const std::string>(bench::generatedFeed("2.0"));
        const auto same = std::make_shared<const std::string>(bench::generatedFeed("1.0"));
        const std::string icon = test::makeIcns({{"ic07", test::makePng(128, 128)}});
        for (int i = 0; i < count; ++i) {
            const std::string name = "App" + std::to_string(i);
            const std::string path = "/" + name + ".xml";
            server.route("GET", path,
                         test::CannedResponse::shared(i % 2 ? same : newer, "application/xml").withDelay(kFeedLatency));
            bench::writeGeneratedApp(applications, i, "https://feeds.example.com", kPublicKey, icon);
        }
        bench::awaitSettled(applications / ("App" + std::to_string(count - 1) + ".app") / "Contents" / "Info.plist");
    }
    ~Launch() {
        for (pid_t pid : {program, xvfb})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
    }

    fs::path logs() const { return home / ".local/state/Tandrel/Logs"; }
    std::size_t logLines(const std::string& text) const { return bench::logLinesHolding(logs(), text); }

    std::vector<std::string> displayEnvironment() const {
        std::vector<std::string> environment = {"DISPLAY=" + display};
        if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
        return environment;
    }

    static pid_t spawn(std::vector<std::string> arguments, std::vector<std::string> environment) {
        return bench::spawnProgram(std::move(arguments), std::move(environment));
    }

    bool startDisplay() {
        for (int number = 91; number < 120 && xvfb <= 0; ++number) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) continue;
            display = ":" + std::to_string(number);
            xvfb = spawn({"Xvfb", display, "-screen", "0", "1440x900x24", "-nolisten", "tcp"}, displayEnvironment());
        }
        if (xvfb <= 0) return false;
        for (int i = 0; i < 100; ++i) {
            if (run({"xdpyinfo"}, displayEnvironment()) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    bool startProgram() {
        const char* chosen = std::getenv("TANDREL_PROGRAM");
        const std::string path = chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(TANDREL_PROGRAM);
        const auto config = server.clientConfig();
        std::vector<std::string> environment = test::programHomeEnvironment(home);
        environment.insert(environment.end(),
                           {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display, "TANDREL_HTTP_CA_FILE=" + *config.caFile,
                            "TANDREL_HTTP_CONNECT_TO=" + test::connectToVariable(config),
                            "TANDREL_SIGNPOSTS=" + trace.path.string()});
        if (const char* systemPath = std::getenv("PATH")) environment.push_back(std::string("PATH=") + systemPath);
        program = spawn({"/usr/bin/taskset", "-c", bench::coreList(bench::programCores()), path, "--add-scan-folder",
                         applications.string()},
                        environment);
        return program > 0;
    }

    template <class Seen>
    bool await(Seen&& seen) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            trace.read();
            if (seen()) return true;
            if (::waitpid(program, nullptr, WNOHANG) == program) {
                program = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Every check run the launch asks for: quiet once each run that started has finished and none
    // has started for 5 s.
    bool awaitChecks() {
        if (!await([&] { return logLines("finished cancelled=false") > 0; })) return false;
        std::pair<std::size_t, std::size_t> last;
        auto since = std::chrono::steady_clock::now();
        return await([&] {
            const std::pair runs{logLines(" started reason="), logLines(" finished cancelled=")};
            if (runs != last) {
                last = runs;
                since = std::chrono::steady_clock::now();
            }
            return runs.first == runs.second && std::chrono::steady_clock::now() - since > std::chrono::seconds(5);
        });
    }

    std::string window;
    int x = 0, y = 0;
    bool findWindow() {
        std::string found;
        if (run({"xdotool", "search", "--sync", "--name", "^Tandrel$"}, displayEnvironment(), &found) != 0) return false;
        window = found.substr(0, found.find('\n'));
        if (window.empty()) return false;
        run({"xdotool", "windowfocus", "--sync", window}, displayEnvironment());
        std::string geometry;
        run({"xdotool", "getwindowgeometry", "--shell", window}, displayEnvironment(), &geometry);
        std::istringstream lines(geometry);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("X=")) x = std::stoi(line.substr(2));
            if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
        }
        return true;
    }
    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        run(std::move(arguments), displayEnvironment());
    }

    // Sends an input (a key, a click) and waits for the list to take in the rows it asked for:
    // the time to the rows, the main thread's longest block on the way and the list's longest
    // render, in ms.
    struct Measured {
        double toRows = 0, held = 0, list = 0;
        // From the input to the first mark of each stage on the way, in ms.
        std::map<std::string, double> stages;
    };
    std::optional<Measured> measure(const std::vector<std::string>& input) {
        trace.read();
        const double sent = bootSeconds();
        xdotool(input);
        std::optional<double> applied;
        if (!await([&] { return (applied = trace.appliedAfter(sent)).has_value(); })) return std::nullopt;
        // The marks of the 100 ms after the rows came.
        const double until = *applied + 0.1;
        await([&] { return !trace.ticks.empty() && trace.ticks.back() > until + 0.01; });
        Measured measured{(*applied - sent) * 1000, trace.longestBlock(sent, until), trace.longestRender(sent, until), {}};
        for (const char* stage : {"event list.derivationAsked", "event list.derivationQueued", "begin list.derive",
                                  "end list.derive", "event list.derivationReceived"})
            if (const auto at = trace.stageIn(stage, sent, *applied)) measured.stages[stage] = (*at - sent) * 1000;
        return measured;
    }

    // Sends inputs that bring no new rows (wheel turns, a new window size) and waits `settle` after
    // the last: the main thread's longest block from the first input to then, in ms.
    double measureHeld(const std::vector<std::vector<std::string>>& inputs, std::chrono::milliseconds settle) {
        trace.read();
        const double sent = bootSeconds();
        for (const auto& input : inputs) xdotool(input);
        const double until = bootSeconds() + std::chrono::duration<double>(settle).count();
        await([&] { return !trace.ticks.empty() && trace.ticks.back() > until; });
        return trace.longestBlock(sent, until);
    }
};

void BM_ProgramList(benchmark::State& state) {
    const int count = int(state.range(0));
    const std::vector<int> cores = bench::programCores();
    for (auto _ : state) {
        Launch launch(count);
        // The goal's load for the program's whole life: six busy loops on its cores.
        const bench::BusyLoops load(cores, bench::kGoalBusyLoops);
        if (!launch.startDisplay()) {
            state.SkipWithError("no virtual X server (Xvfb, xdpyinfo)");
            break;
        }
        if (!launch.startProgram() || !launch.awaitChecks()) {
            state.SkipWithError("the launch did not finish its check runs");
            break;
        }
        // The first run's end only: a later run (the hourly one, when a launch spans an hour)
        // starts on the main thread too, and its start is no part of the first run's end; the
        // window ends where the next run begins.
        std::vector<double> runEndHeld;
        std::vector<double> runEndList;
        if (!launch.trace.runEnds.empty()) {
            const double end = launch.trace.runEnds.front();
            const auto next = std::ranges::upper_bound(launch.trace.runStarts, end);
            const std::optional<double> nextStart =
                next == launch.trace.runStarts.end() ? std::nullopt : std::optional(*next);
            const double until = nextStart ? std::min(end + 2, *nextStart) : end + 2;
            runEndHeld.push_back(launch.trace.longestBlock(end - 0.5, until, nextStart));
            runEndList.push_back(launch.trace.longestRender(end - 0.5, until));
        }
        if (!launch.findWindow()) {
            state.SkipWithError("the window was not found");
            break;
        }
        if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR"))
            run({"sh", "-c", "xwd -root -silent | convert xwd:- png:" + std::string(folder) + "/list-" +
                                 std::to_string(count) + "-before.png"},
                launch.displayEnvironment());
        // The whole library (App Library, Ctrl+6), then the search field (Ctrl+F).
        if (!launch.measure({"key", "--window", launch.window, "ctrl+6"})) {
            state.SkipWithError("the library's list never came");
            break;
        }
        launch.xdotool({"key", "--window", launch.window, "ctrl+f"});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<double> keystroke, keystrokeHeld, keystrokeList, sort, sortHeld, sortList;
        std::map<std::string, std::vector<double>> keystrokeStages, sortStages;
        const char* keys[] = {"a", "p", "BackSpace", "BackSpace", "a"};
        for (const char* key : keys) {
            const auto measured = launch.measure({"key", "--window", launch.window, key});
            if (!measured) break;
            keystroke.push_back(measured->toRows);
            keystrokeHeld.push_back(measured->held);
            keystrokeList.push_back(measured->list);
            for (const auto& [stage, ms] : measured->stages) keystrokeStages[stage].push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // Keystrokes that narrow the list (and widen it again): the selected row leaves, another is
        // selected and its detail pane built.
        std::vector<double> narrowHeld;
        // (The search holds "a" from the keystrokes before: cleared first.)
        launch.measure({"key", "--window", launch.window, "BackSpace"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (const char* key : {"9", "9", "BackSpace", "8", "BackSpace", "BackSpace"}) {
            const auto measured = launch.measure({"key", "--window", launch.window, key});
            if (!measured) break;
            narrowHeld.push_back(measured->held);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR"))
            run({"sh", "-c", "xwd -root -silent | convert xwd:- png:" + std::string(folder) + "/list-" +
                                 std::to_string(count) + "-searched.png"},
                launch.displayEnvironment());
        // The search closed (Escape clears the text, then closes the row), then the Sort menu's
        // orders by their shortcuts: by status and by name in turn.
        launch.xdotool({"key", "--window", launch.window, "Escape"});
        launch.xdotool({"key", "--window", launch.window, "Escape"});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int i = 0; i < kEvents; ++i) {
            const auto measured = launch.measure({"key", "--window", launch.window, i % 2 ? "ctrl+super+1" : "ctrl+super+3"});
            if (!measured) break;
            sort.push_back(measured->toRows);
            sortHeld.push_back(measured->held);
            sortList.push_back(measured->list);
            for (const auto& [stage, ms] : measured->stages) sortStages[stage].push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // The first switch to each order not chosen yet in this launch (source, last updated,
        // architecture), then back to status: each sorts the whole list for the first time.
        std::vector<double> firstSort{sortHeld.empty() ? 0 : sortHeld.front()};
        std::vector<double> firstSortRows{sort.empty() ? 0 : sort.front()};
        for (const char* key : {"ctrl+super+2", "ctrl+super+4", "ctrl+super+5", "ctrl+super+3"}) {
            const auto measured = launch.measure({"key", "--window", launch.window, key});
            if (!measured) break;
            if (std::string_view(key) != "ctrl+super+3") {
                firstSort.push_back(measured->held);
                firstSortRows.push_back(measured->toRows);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR"))
            run({"sh", "-c", "xwd -root -silent | convert xwd:- png:" + std::string(folder) + "/list-" +
                                 std::to_string(count) + "-sorted.png"},
                launch.displayEnvironment());
        // Scrolling the whole library: wheel turns over the list, down and then up, 40 ms apart,
        // five times; then resizing the window to four sizes and back.
        std::vector<double> scrollHeld;
        launch.xdotool({"mousemove", "--window", launch.window, "520", "420"});
        for (int i = 0; i < kEvents; ++i) {
            scrollHeld.push_back(launch.measureHeld(
                {{"click", "--repeat", "25", "--delay", "40", i % 2 ? "4" : "5"}}, std::chrono::milliseconds(300)));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::vector<double> resizeHeld;
        for (const char* size : {"1100 760", "1300 860", "1000 740", "1380 880", "1200 800"}) {
            std::istringstream wh(size);
            std::string w, h;
            wh >> w >> h;
            resizeHeld.push_back(
                launch.measureHeld({{"windowsize", launch.window, w, h}}, std::chrono::milliseconds(500)));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (keystroke.size() < std::size(keys) || sort.size() < std::size_t(kEvents) || narrowHeld.size() < 6 ||
            firstSort.size() < 4) {
            state.SkipWithError("a keystroke or a sort change never reached the list");
            break;
        }
        state.SetIterationTime(median(keystroke) / 1000);
        state.counters["keystroke_ms"] = median(keystroke);
        state.counters["keystroke_held_ms"] = median(keystrokeHeld);
        state.counters["keystroke_held_max_ms"] = *std::ranges::max_element(keystrokeHeld);
        state.counters["keystroke_list_max_ms"] = *std::ranges::max_element(keystrokeList);
        state.counters["sort_list_max_ms"] = *std::ranges::max_element(sortList);
        state.counters["sort_ms"] = median(sort);
        state.counters["sort_held_ms"] = median(sortHeld);
        state.counters["sort_held_max_ms"] = *std::ranges::max_element(sortHeld);
        state.counters["run_end_held_ms"] = runEndHeld.empty() ? 0 : *std::ranges::max_element(runEndHeld);
        state.counters["run_end_list_ms"] = runEndList.empty() ? 0 : *std::ranges::max_element(runEndList);
        state.counters["runs"] = double(launch.trace.runEnds.size());
        // The way there, from the input (medians, ms): asked, queued on the pool, derivation
        // begun and ended, result taken in on the main thread.
        const std::pair<const char*, const char*> stageCounters[] = {
            {"event list.derivationAsked", "asked"},   {"event list.derivationQueued", "queued"},
            {"begin list.derive", "derive_begin"},     {"end list.derive", "derive_end"},
            {"event list.derivationReceived", "received"}};
        for (const auto& [stage, counter] : stageCounters) {
            if (keystrokeStages.contains(stage))
                state.counters[std::string("keystroke_at_") + counter + "_ms"] = median(keystrokeStages[stage]);
            if (sortStages.contains(stage)) state.counters[std::string("sort_at_") + counter + "_ms"] = median(sortStages[stage]);
        }
        state.counters["first_sort_held_max_ms"] = *std::ranges::max_element(firstSort);
        state.counters["first_sort_max_ms"] = *std::ranges::max_element(firstSortRows);
        state.counters["narrow_held_ms"] = median(narrowHeld);
        state.counters["narrow_held_max_ms"] = *std::ranges::max_element(narrowHeld);
        state.counters["scroll_held_ms"] = median(scrollHeld);
        state.counters["scroll_held_max_ms"] = *std::ranges::max_element(scrollHeld);
        state.counters["resize_held_ms"] = median(resizeHeld);
        state.counters["resize_held_max_ms"] = *std::ranges::max_element(resizeHeld);
        state.counters["busy_loops"] = double(bench::kGoalBusyLoops);
        state.counters["program_cores"] = double(cores.size());
        state.counters["goal_keystroke_ms"] = 100;
        state.counters["goal_sort_ms"] = 50;
        state.counters["goal_held_ms"] = 16;
    }
}
BENCHMARK(BM_ProgramList)->ArgName("apps")->Arg(1000)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<tandrel::bench::RatioPair> ratios;
    for (const char* apps : {"1000", "5000", "10000"}) {
        const std::string name = std::string("BM_ProgramList/apps:") + apps + "/iterations:1/manual_time";
        const double goal = std::string(apps) == "10000" ? 1.0 : 0;
        ratios.push_back({name, name, "keystroke_ms", "goal_keystroke_ms", goal});
        ratios.push_back({name, name, "keystroke_held_max_ms", "goal_held_ms", goal});
        ratios.push_back({name, name, "sort_ms", "goal_sort_ms", goal});
        ratios.push_back({name, name, "sort_held_max_ms", "goal_held_ms", goal});
        ratios.push_back({name, name, "run_end_held_ms", "goal_held_ms", goal});
        ratios.push_back({name, name, "narrow_held_max_ms", "goal_held_ms", goal});
        ratios.push_back({name, name, "first_sort_held_max_ms", "goal_held_ms", goal});
        ratios.push_back({name, name, "scroll_held_max_ms", "goal_held_ms", goal});
        ratios.push_back({name, name, "resize_held_max_ms", "goal_held_ms", goal});
    }
    return tandrel::bench::runWithRatios(argc, argv, ratios);
}
