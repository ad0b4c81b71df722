// Resident memory of the real program as a user runs it: Tandrel is started offscreen
// (QT_QPA_PLATFORM=offscreen) in a throwaway home folder over a generated library of 1,000, 5,000
// or 10,000 application bundles, each with a 112 x 112 PNG icon of about 50 KB, and with the full
// cask index (7,000 casks, one matched to each application) in its cache file, so that the launch
// reads it from there. Once the first check run has finished, its peak resident set (VmHWM) is
// read from /proc (peak_rss_MiB). Then the program is quit and started again in the same home: a
// later launch, which finds the saved library and its last run and shows them first; its peak is
// read the same way (later_peak_rss_MiB). Goal: at most 100 MiB at 1,000 applications, first and
// later launch alike, and a later launch no higher than the first. The per-application figures
// count from the run over an empty library, which shows what the program needs without
// applications. Each application names its Sparkle feed, as installed applications do, on a
// local HTTPS server that answers after 200 ms with a newer version, so the check run is the
// program's own (feed_checks: the feed requests the server answered, at least one per
// application). The cask downloads point at a closed local port; only the check run's refresh
// asks formulae.brew.sh for the generated casks' documents (which do not exist there; without a
// network it fails at once).
//
//   [TANDREL_PROGRAM=<another build of Tandrel>] ProgramMemoryBench [--benchmark_repetitions=3
//   --benchmark_report_aggregates_only=true] [--benchmark_filter=apps:1000]

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


#include "BenchRatios.h"
#include "CaskCatalogueGenerator.h"
#include "GeneratedLibrary.h"
#include "support/LocalHttpServer.h"
#include "support/ProgramEnvironment.h"

namespace {

namespace fs = std::filesystem;
constexpr double kGoalMiB = 100.0;
constexpr auto kFeedLatency = std::chrono::milliseconds(200);
constexpr const char* kPublicKey = tandrel::bench::kGeneratedPublicKey;

void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
}

std::string big32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A PNG of noisy colour (so that it compresses as little as a real icon does).
std::string iconPng(int edge, std::mt19937& random) {
    std::string raw;
    for (int y = 0; y < edge; ++y) {
        raw += '\0';
        for (int x = 0; x < edge; ++x)
            for (int channel = 0; channel < 4; ++channel) raw += static_cast<char>(channel == 3 ? 255 : random() & 0xff);
    }
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
    packed.resize(size);
    auto chunk = [](const std::string& kind, const std::string& data) {
        const std::string body = kind + data;
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        return big32(static_cast<std::uint32_t>(data.size())) + body + big32(static_cast<std::uint32_t>(crc));
    };
    const std::string header = big32(edge) + big32(edge) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

void writeLibrary(const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::mt19937 random(11);
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const fs::path contents = folder / ("Example App " + n + ".app") / "Contents";
        writeFile(contents / "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                  "<key>CFBundleName</key><string>Example App " + n + "</string>\n"
                  "<key>CFBundleIdentifier</key><string>com.example.app" + n + "</string>\n"
                  "<key>CFBundleShortVersionString</key><string>1." + std::to_string(i % 50) + ".0</string>\n"
                  "<key>CFBundleVersion</key><string>" + std::to_string(1000 + i) + "</string>\n"
                  "<key>CFBundleIconFile</key><string>AppIcon</string>\n"
                  "<key>SUFeedURL</key><string>https://feeds.example.com/app" + n + ".xml</string>\n"
                  "<key>SUPublicEDKey</key><string>" + std::string(kPublicKey) + "</string>\n</dict></plist>\n");
        const std::string png = iconPng(112, random);
        writeFile(contents / "Resources" / "AppIcon.icns",
                  "icns" + big32(static_cast<std::uint32_t>(16 + png.size())) + "ic07" +
                      big32(static_cast<std::uint32_t>(8 + png.size())) + png);
        fs::create_directories(contents / "MacOS");
    }
}

struct Run {
    double peakMiB = 0;
    double finalMiB = 0;
    bool finished = false;
    std::size_t feedChecks = 0;
};

double statusMiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
    return 0;
}

// How many times the logs say `text`.
std::size_t logCount(const fs::path& logs, const std::string& text) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logs, error)) {
        std::ifstream file(entry.path());
        std::stringstream content;
        content << file.rdbuf();
        const std::string all = content.str();
        for (std::size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++count;
    }
    return count;
}

// A home folder with a generated library and the cask index, for one or more launches.
struct Home {
    fs::path home;
    fs::path library;
    fs::path runtime;
    int applications;
    tandrel::test::LocalHttpServer server{
        tandrel::test::LocalHttpServer::Options{{"feeds.example.com", "downloads.example.com"}}};

    explicit Home(int count) : applications(count) {
        const auto body = std::make_shared<const std::string>(tandrel::bench::generatedFeed("99.0", "99000"));
        for (int i = 0; i < count; ++i)
            server.route("GET", "/app" + std::to_string(i) + ".xml",
                         tandrel::test::CannedResponse::shared(body, "application/xml").withDelay(kFeedLatency));
        char pattern[] = "/tmp/tandrel-memory-XXXXXX";
        home = ::mkdtemp(pattern);
        library = home / "Applications";
        writeLibrary(library, applications);
        fs::create_directories(library);
        runtime = home / "run";
        // The full cask index, as the launch finds it after an earlier download.
        tandrel::bench::writeGeneratedCaskIndex(runtime, tandrel::bench::kGeneratedCasks, 1);
        writeFile(home / ".config" / "Tandrel" / "com.tandrel.pro.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                  "<key>hasCompletedOnboarding</key><true/>\n<key>enableHomebrew</key><true/>\n"
                  "<key>enableAppStore</key><false/>\n</dict></plist>\n");
    }
    ~Home() {
        std::error_code error;
        fs::remove_all(home, error);
    }
    fs::path logs() const { return home / ".local/state" / "Tandrel" / "Logs"; }

    // Starts the program and reads its peak once its first check run has finished and the window
    // has had two seconds more to draw. `quit`: then ends it as a user quits it (SIGTERM), so that
    // what it keeps between launches is on disk for the next one; otherwise it is killed at once
    // (an orderly quit would first let the check run that follows the scan finish).
    Run launch(bool quit) {
        // The program built beside this benchmark, or another build of it named by TANDREL_PROGRAM.
        const char* chosen = std::getenv("TANDREL_PROGRAM");
        const std::string program = chosen != nullptr && *chosen != '\0' ? chosen : TANDREL_PROGRAM;
        const std::size_t finishedBefore = logCount(logs(), "finished cancelled=false");
        const std::size_t feedsBefore = feedRequests();
        const auto config = server.clientConfig();
        const std::string caFile = *config.caFile;
        const std::string connectTo = tandrel::test::connectToVariable(config);
        Run run;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("TANDREL_HTTP_CA_FILE", caFile.c_str(), 1);
            ::setenv("TANDREL_HTTP_CONNECT_TO", connectTo.c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::execl(program.c_str(), program.c_str(), "--add-scan-folder", library.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
            if (logCount(logs(), "finished cancelled=false") > finishedBefore ||
                (applications == 0 && (logCount(logs(), "Scan found 0") > 0 || logCount(logs(), "apps=0") > 0))) {
                run.finished = true;
                std::this_thread::sleep_for(std::chrono::seconds(2));
                run.peakMiB = statusMiB(pid, "VmHWM");
                run.finalMiB = statusMiB(pid, "VmRSS");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!run.finished) {
            // What the program got to, for the reader of the report.
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(logs(), error)) {
                std::ifstream file(entry.path());
                std::vector<std::string> lines;
                for (std::string line; std::getline(file, line);) lines.push_back(line);
                for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
                    std::fprintf(stderr, "program log: %s\n", lines[i].c_str());
            }
        }
        ::kill(pid, quit ? SIGTERM : SIGKILL);
        if (quit) {
            // At most a minute for the orderly quit.
            for (int i = 0; i < 600 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(pid, SIGKILL);
        }
        ::waitpid(pid, nullptr, 0);
        run.feedChecks = feedRequests() - feedsBefore;
        return run;
    }

    // The feed requests the server has answered so far.
    std::size_t feedRequests() const {
        std::size_t found = 0;
        for (const auto& request : server.requests())
            if (request.path.starts_with("/app")) ++found;
        return found;
    }
};

// The empty library's first-launch peak, for the per-application figures.
double emptyPeakMiB = 0;

void BM_ProgramResidentMemory(benchmark::State& state) {
    const int applications = static_cast<int>(state.range(0));
    Run first, later;
    for (auto _ : state) {
        Home home(applications);
        first = home.launch(applications > 0);
        if (!first.finished) {
            state.SkipWithError("the program did not finish its first check run");
            break;
        }
        if (applications == 0) continue;
        later = home.launch(false);
        if (!later.finished) {
            state.SkipWithError("the later launch did not finish its first check run");
            break;
        }
    }
    if (applications == 0) emptyPeakMiB = first.peakMiB;
    state.counters["peak_rss_MiB"] = first.peakMiB;
    state.counters["rss_after_MiB"] = first.finalMiB;
    state.counters["goal_MiB"] = kGoalMiB;
    state.counters["feed_checks"] = static_cast<double>(first.feedChecks);
    if (applications > 0) {
        state.counters["later_feed_checks"] = static_cast<double>(later.feedChecks);
        state.counters["later_peak_rss_MiB"] = later.peakMiB;
        state.counters["later_rss_after_MiB"] = later.finalMiB;
        // Above the empty library's peak, per application.
        if (emptyPeakMiB > 0) {
            state.counters["KiB_per_app"] = (first.peakMiB - emptyPeakMiB) * 1024.0 / applications;
            state.counters["later_KiB_per_app"] = (later.peakMiB - emptyPeakMiB) * 1024.0 / applications;
        }
    }
}
BENCHMARK(BM_ProgramResidentMemory)
    ->ArgName("apps")
    ->Arg(0)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_ProgramResidentMemory/apps:1000/iterations:1/real_time",
          "BM_ProgramResidentMemory/apps:1000/iterations:1/real_time", "peak_rss_MiB", "goal_MiB", 1.0},
         {"BM_ProgramResidentMemory/apps:1000/iterations:1/real_time",
          "BM_ProgramResidentMemory/apps:1000/iterations:1/real_time", "later_peak_rss_MiB", "goal_MiB", 1.0},
         {"BM_ProgramResidentMemory/apps:5000/iterations:1/real_time",
          "BM_ProgramResidentMemory/apps:5000/iterations:1/real_time", "later_peak_rss_MiB", "peak_rss_MiB", 1.0},
         {"BM_ProgramResidentMemory/apps:10000/iterations:1/real_time",
          "BM_ProgramResidentMemory/apps:10000/iterations:1/real_time", "later_peak_rss_MiB", "peak_rss_MiB", 1.0},
         {"BM_ProgramResidentMemory/apps:10000/iterations:1/real_time",
          "BM_ProgramResidentMemory/apps:1000/iterations:1/real_time", "KiB_per_app", "KiB_per_app", 1.0},
         {"BM_ProgramResidentMemory/apps:0/iterations:1/real_time",
          "BM_ProgramResidentMemory/apps:0/iterations:1/real_time", "peak_rss_MiB", "goal_MiB", 0}});
}
