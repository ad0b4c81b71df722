// A cold library scan of generated bundles with the architecture tool on, beside the work no scan
// can avoid: listing the folder, reading the same Info.plists (with open and read) and parsing them
// with libplist, looking up each bundle itself (its modification date) and the seven marker files
// the classification must look for in a bundle that names no feed (the App Store receipt, the
// Sparkle framework and updater, the four Homebrew metadata files), reading the first bytes of
// each executable and starting the same static Mach-O tool the scan starts, with the same call,
// once per Mach-O executable, reading its answer through a pipe, with the same eight readers. A
// quarter of the executables are shell scripts, as in a real library; they hold no slice, and the
// floor starts no tool for them. Run for 250, 1,000 and 4,000 bundles; the per-bundle rate should
// not fall as the library grows. The scan runs the build's own Mach-O tool (its path is compiled in);
// without it the benchmark refuses to run, since a scan that skips the tool measures much less
// than the program does.
//
//   taskset -c 2,3 LibraryScanBench [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
//
// Beside the time, the scan and its floor report the processor time of the process itself
// (self_user_ms, self_sys_ms) and of the tool runs (kid_user_ms, kid_sys_ms) per iteration, its
// minor page faults and its voluntary and involuntary context switches.
//
// Goal: the scan of 1,000 bundles at most 1.05x its floor, which starts the tool with the same
// call as the program. BM_LaterScan scans an unchanged library again, as a later launch does:
// goal no tool start and 1 s at 5,000 bundles. BM_ToolRuns compares the tool runs alone: through the program's runner
// against the floor's bare start.

#include <benchmark/benchmark.h>

#include <plist/plist.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "base/ChildStart.h"
#include "base/PropertyList.h"
#include "base/WorkerPool.h"
#include "library/AppDiscoveryService.h"
#include "model/BinarySlices.h"

extern char** environ;

namespace {

using namespace tandrel;
namespace fs = std::filesystem;

constexpr std::size_t kReaders = AppDiscoveryService::kReadersPerFolder;

// The build's Mach-O tool, in every role the scan asks of it.
BinarySliceTools machOTool() {
    BinarySliceTools tools;
    tools.lipoPath = TANDREL_MACHOTOOL;
    tools.filePath = TANDREL_MACHOTOOL;
    return tools;
}

// A thin arm64 executable header without load commands: enough for every architecture tool.
std::string thinArm64Header() {
    const std::uint32_t words[] = {0xfeedfacf, 0x0100000c, 0, 2, 0, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// What the classification looks for inside a bundle whose Info.plist names no feed, in its order.
constexpr const char* kClassificationMarkers[] = {
    "Contents/_MASReceipt/receipt",          "Contents/Frameworks/Sparkle.framework",
    "Contents/Frameworks/Autoupdate.app",    "Contents/Resources/.brew",
    "Contents/Resources/HomebrewMetadata",   "Contents/Resources/HomebrewMetadata.plist",
    "Contents/Resources/CaskMetadata.plist",
};

// Every fourth application's executable is a launcher script.
bool isScript(int index) { return index % 4 == 3; }
constexpr const char* kScript = "#!/bin/sh\nexec \"$(dirname \"$0\")/../Resources/app\" \"$@\"\n";

// The whole file at `file`, with open, fstat and read: the plainest read there is.
std::string readWhole(const fs::path& file) {
    std::string bytes;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (got <= 0) break;
            filled += static_cast<std::size_t>(got);
        }
        bytes.resize(filled);
    }
    ::close(fd);
    return bytes;
}

bool hasMachOMagic(const fs::path& file) {
    unsigned char head[4] = {};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof head)) return false;
    const std::uint32_t big = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 | std::uint32_t(head[2]) << 8 | head[3];
    for (std::uint32_t magic : {0xfeedfaceu, 0xfeedfacfu, 0xcafebabeu, 0xcafebabfu})
        if (big == magic || big == __builtin_bswap32(magic)) return true;
    return false;
}

// Starts the tool with "-info <path>" through the same call the program starts every child with
// (childstart::start: posix_spawn in a group of its own, standard input from /dev/null, standard
// output and standard error each to a pipe of their own, every other descriptor closed, signals
// at their defaults), reads its answer from standard output (standard error is never read);
// true when it exited with status 0. Only the runner's own work is left out: no draining of
// standard error, no caps, no time-out, no group probe.
bool runToolOnce(const std::string& executable) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    const char* argv[] = {TANDREL_MACHOTOOL, "-info", executable.c_str(), nullptr};
    childstart::Plan plan;
    plan.path = TANDREL_MACHOTOOL;
    plan.argv = const_cast<char* const*>(argv);
    plan.envp = environ;
    plan.placements = {{childstart::kDevNull, STDIN_FILENO}, {out[1], STDOUT_FILENO}, {err[1], STDERR_FILENO}};
    const auto started = childstart::start(plan);
    ::close(out[1]);
    ::close(err[1]);
    char buffer[512];
    while (started && ::read(out[0], buffer, sizeof buffer) > 0) {}
    ::close(out[0]);
    int status = 0;
    const bool exited = started && waitpid(*started, &status, 0) == *started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::close(err[0]);
    return exited;
}

// The processor time per iteration, from getrusage: the benchmark process's own (its threads)
// and its reaped children's (the tool runs, with the work of each start before the tool runs),
// its minor page faults and its context switches. They show where the scan and its floor differ.
struct Usage {
    rusage self{}, children{};
    Usage() { getrusage(RUSAGE_SELF, &self); getrusage(RUSAGE_CHILDREN, &children); }
};
double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }
void report(benchmark::State& state, const Usage& a, const Usage& b) {
    const double n = static_cast<double>(state.iterations());
    state.counters["self_user_ms"] = (ms(b.self.ru_utime) - ms(a.self.ru_utime)) / n;
    state.counters["self_sys_ms"] = (ms(b.self.ru_stime) - ms(a.self.ru_stime)) / n;
    state.counters["kid_user_ms"] = (ms(b.children.ru_utime) - ms(a.children.ru_utime)) / n;
    state.counters["kid_sys_ms"] = (ms(b.children.ru_stime) - ms(a.children.ru_stime)) / n;
    state.counters["self_minflt"] = (b.self.ru_minflt - a.self.ru_minflt) / n;
    state.counters["self_nvcsw"] = (b.self.ru_nvcsw - a.self.ru_nvcsw) / n;
    state.counters["self_nivcsw"] = (b.self.ru_nivcsw - a.self.ru_nivcsw) / n;
}

class Library {
public:
    explicit Library(int count) {
        std::string pattern = (fs::temp_directory_path() / "tandrel-scan-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        const std::string header = thinArm64Header();
        for (int i = 0; i < count; ++i) {
            const std::string name = "App" + std::to_string(i);
            const fs::path contents = root_ / "Applications" / (name + ".app") / "Contents";
            fs::create_directories(contents / "MacOS");
            PropertyList::Dictionary info;
            info["CFBundleIdentifier"] = PropertyList::string("com.example.app" + std::to_string(i));
            info["CFBundleName"] = PropertyList::string(name);
            info["CFBundleExecutable"] = PropertyList::string(name);
            info["CFBundleShortVersionString"] = PropertyList::string("1." + std::to_string(i % 20) + ".3");
            info["CFBundleVersion"] = PropertyList::string(std::to_string(100 + i));
            std::ofstream(contents / "Info.plist")
                << *writePropertyList(PropertyList::dictionary(std::move(info)), PlistFormat::xml);
            std::ofstream(contents / "MacOS" / name, std::ios::binary) << (isScript(i) ? kScript : header);
            fs::permissions(contents / "MacOS" / name, fs::perms::owner_all);
        }
    }
    ~Library() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path home() const { return root_ / "home"; }
    fs::path applications() const { return root_ / "Applications"; }

private:
    fs::path root_;
};

const Library& library(int count) {
    static std::map<int, std::unique_ptr<Library>> libraries;
    auto& entry = libraries[count];
    if (!entry) entry = std::make_unique<Library>(count);
    return *entry;
}

void BM_Scan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const Library& apps = library(count);
    WorkerPool pool(kReaders);
    AppDiscoveryService::Options options;
    options.access = std::make_shared<const AppBundleAccess>(machOTool());
    AppDiscoveryService discovery(pool, apps.home(), std::move(options));
    discovery.setScanPaths({apps.applications()});
    const Usage before;
    for (auto _ : state) {
        const auto found = discovery.discover();
        if (static_cast<int>(found.size()) != count) state.SkipWithError("the scan missed bundles");
        // Every Mach-O executable is read by the tool: a scan that skipped it would find no
        // architecture; a script has none.
        int machO = 0;
        for (const AppInstallation& installation : found)
            if (installation.identity && installation.identity->detectedBinaryArchitectures.arm64) ++machO;
        if (machO != count - count / 4) state.SkipWithError("the architecture tool did not read each Mach-O executable");
        benchmark::DoNotOptimize(found);
    }
    report(state, before, Usage());
    state.SetItemsProcessed(state.iterations() * count);
}

// The irreducible work: list, read each Info.plist with libplist, look up the bundle and its
// marker files, read the executable's first bytes, start the tool for a Mach-O executable. Every
// file is read with open and read, without a stream between.
void BM_ScanBaseline(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const Library& apps = library(count);
    const Usage before;
    for (auto _ : state) {
        std::vector<fs::path> bundles;
        for (const auto& entry : fs::directory_iterator(apps.applications())) bundles.push_back(entry.path());
        std::atomic<std::size_t> next{0};
        std::atomic<int> read{0};
        std::atomic<int> machO{0};
        {
            std::vector<std::jthread> readers;
            for (std::size_t r = 0; r < kReaders; ++r) {
                readers.emplace_back([&] {
                    for (std::size_t i = next++; i < bundles.size(); i = next++) {
                        const std::string bytes = readWhole(bundles[i] / "Contents" / "Info.plist");
                        plist_t info = nullptr;
                        plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &info);
                        if (!info) continue;
                        char* name = nullptr;
                        plist_get_string_val(plist_dict_get_item(info, "CFBundleExecutable"), &name);
                        const std::string executable = (bundles[i] / "Contents" / "MacOS" / (name ? name : "")).string();
                        std::free(name);
                        plist_free(info);
                        ++read;
                        struct stat status {};
                        if (::lstat(bundles[i].c_str(), &status) == 0) {
                            for (const char* marker : kClassificationMarkers)
                                ::stat((bundles[i].native() + "/" + marker).c_str(), &status);
                        }
                        if (hasMachOMagic(executable) && runToolOnce(executable)) ++machO;
                    }
                });
            }
        }
        if (read != count || machO != count - count / 4) state.SkipWithError("the baseline missed bundles");
    }
    report(state, before, Usage());
    state.SetItemsProcessed(state.iterations() * count);
}


// A later scan of a library that has not changed since the last one: every bundle is read with
// what the last scan gave it (the rows the program shows carry it), so an executable whose stamp
// still holds keeps its architectures and starts no tool. The tool is started through a script
// that counts its starts (tool_starts per scan, goal 0); the first scan, outside the timing, is
// the one that starts them. Goal: 1 s at 5,000 bundles.
void BM_LaterScan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const Library& apps = library(count);
    // Settled, as installed applications are: a read keeps its memo only then.
    const fs::path newest = apps.applications() / ("App" + std::to_string(count - 1) + ".app") / "Contents" / "Info.plist";
    while (fs::file_time_type::clock::now() - fs::last_write_time(newest) < std::chrono::milliseconds(2500))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const fs::path counting = apps.home() / "counting-machotool";
    const fs::path starts = apps.home() / "tool-starts";
    fs::create_directories(apps.home());
    std::ofstream(counting) << "#!/bin/sh\nprintf x >> '" << starts.string() << "'\nexec '" << TANDREL_MACHOTOOL
                            << "' \"$@\"\n";
    fs::permissions(counting, fs::perms::owner_all);
    BinarySliceTools tools;
    tools.lipoPath = counting.string();
    tools.filePath = counting.string();

    WorkerPool pool(kReaders);
    AppDiscoveryService::Options options;
    options.access = std::make_shared<const AppBundleAccess>(tools);
    AppDiscoveryService discovery(pool, apps.home(), std::move(options));
    discovery.setScanPaths({apps.applications()});
    const std::vector<AppInstallation> first = discovery.discover();
    AppDiscoveryService::EarlierReads earlier;
    for (const AppInstallation& installation : first) earlier.emplace(installation.installLocation.native(), &installation);
    std::error_code error;
    const auto firstStarts = fs::file_size(starts, error);
    if (error || static_cast<int>(firstStarts) != count - count / 4) state.SkipWithError("the first scan did not start the tool");
    fs::remove(starts, error);

    const Usage before;
    for (auto _ : state) {
        const auto found = discovery.discover({}, earlier);
        if (static_cast<int>(found.size()) != count) state.SkipWithError("the scan missed bundles");
        int machO = 0;
        for (const AppInstallation& installation : found)
            if (installation.identity && installation.identity->detectedBinaryArchitectures.arm64) ++machO;
        if (machO != count - count / 4) state.SkipWithError("a Mach-O executable lost its architectures");
        benchmark::DoNotOptimize(found);
    }
    report(state, before, Usage());
    const auto later = fs::exists(starts) ? fs::file_size(starts) : 0;
    state.counters["tool_starts"] = static_cast<double>(later) / static_cast<double>(state.iterations());
    state.counters["goal_s"] = 1.0;
    state.SetItemsProcessed(state.iterations() * count);
}


// The tool runs alone, over the same Mach-O executables with the same eight readers: through
// the scan's own tool runner (its own process group, both streams drained and capped, the
// time-out watched) and as the floor starts it. Their ratio is the runner's cost per run.
template <bool ThroughTheRunner>
void BM_ToolRuns(benchmark::State& state) {
    const Library& apps = library(1000);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(apps.applications())) {
        const std::string executable = (entry.path() / "Contents" / "MacOS" / entry.path().stem()).string();
        if (hasMachOMagic(executable)) files.push_back(executable);
    }
    const BinarySliceTools tools = machOTool();
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> answered{0};
        {
            std::vector<std::jthread> readers;
            for (std::size_t r = 0; r < kReaders; ++r)
                readers.emplace_back([&] {
                    for (std::size_t i = next++; i < files.size(); i = next++) {
                        if constexpr (ThroughTheRunner) {
                            if (BinarySlices::runTool(tools.lipoPath, {"-info", files[i]}, tools)) ++answered;
                        } else {
                            if (runToolOnce(files[i])) ++answered;
                        }
                    }
                });
        }
        if (answered != files.size()) state.SkipWithError("a tool run failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
}
BENCHMARK(BM_ToolRuns<false>)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolRuns<true>)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_ScanBaseline)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scan)->Arg(250)->Arg(1000)->Arg(4000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaterScan)->Arg(5000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (::access(TANDREL_MACHOTOOL, X_OK) != 0) {
        std::fprintf(stderr, "LibraryScanBench: the Mach-O tool %s is missing; build the machotool target first\n",
                     TANDREL_MACHOTOOL);
        return 1;
    }
    return tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_Scan/1000/iterations:2/real_time", "BM_ScanBaseline/1000/iterations:2/real_time", "", std::nullopt, 1.05},
         // The runner's share: the tool runs alone, through it and plainly.
         {"BM_ToolRuns<true>/iterations:2/real_time", "BM_ToolRuns<false>/iterations:2/real_time", ""},
         // Linearity: the per-bundle rate at 250 over the rate at 4,000 (1.0 is linear).
         {"BM_Scan/250/iterations:2/real_time", "BM_Scan/4000/iterations:2/real_time", "items_per_second"},
         // A later scan of an unchanged library against its goal.
         {"BM_LaterScan/5000/iterations:2/real_time", "BM_LaterScan/5000/iterations:2/real_time", "", "goal_s", 1.0}});
}
