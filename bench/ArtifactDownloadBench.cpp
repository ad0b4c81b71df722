// Download of a large artifact from the local HTTPS test server: the artifact download service
// (streaming to a private partial file, SHA-256 while it streams, size and digest checked) against
// `curl -o` of the same file. Each download runs in a child process of its own, so the figures are
// that process's wall time and peak resident memory, apart from the server in this one. The child
// is started by a small copy of this program (--measure) that reports the child's peak from
// wait4: started straight from this process, the child's peak would include the served artifacts
// held here, which the kernel counts until the child's exec. Two sizes show whether memory grows
// with the artifact.
//
// The whole run (the server, the service's child, curl) is confined to the program's four cores
// (TANDREL_BENCH_CORES, else the first four the bench may use) with six busy loops pinned on
// them, the load the goal holds under:
//
//   TANDREL_BENCH_CORES=8-11 ArtifactDownloadBench [--benchmark_repetitions=5]
//
// Goal: at most 1.05x the time of curl, and a peak memory that does not grow with the size. The
// service writes every block on one thread and hashes it on another, so that neither waits on
// the thread that receives. Unlike curl, the service flushes the file to stable storage before it reports it
// downloaded; a third thread flushes each further 4 MiB while the rest arrives, so that the last
// flush waits only for the tail.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "ProgramLoad.h"
#include "base/Crypto.h"
#include "download/ArtifactDownloadService.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using namespace tandrel;

constexpr const char* kHost = "downloads.example.com";
constexpr const char* kChildFlag = "--download-child";
constexpr const char* kMeasureFlag = "--measure";

std::string artifactOfMegabytes(std::int64_t megabytes) {
    std::string bytes(static_cast<std::size_t>(megabytes) * 1024 * 1024, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    return bytes;
}

struct Fixture {
    test::LocalHttpServer server{test::LocalHttpServer::Options{{kHost}}};
    test::TempDir folder{"artifact-bench"};
    std::map<std::int64_t, std::string> digests;  // by size in megabytes

    std::string url(std::int64_t megabytes) const {
        return "https://" + std::string(kHost) + "/artifact-" + std::to_string(megabytes) + ".zip";
    }
    void serve(std::int64_t megabytes) {
        if (digests.contains(megabytes)) return;
        auto body = std::make_shared<const std::string>(artifactOfMegabytes(megabytes));
        digests[megabytes] = sha256Hex(*body);
        server.route("GET", "/artifact-" + std::to_string(megabytes) + ".zip", test::CannedResponse::shared(body));
    }
};

// Made on first use and removed by main when the run ends, with its server and temporary folder.
std::unique_ptr<Fixture> gFixture;

Fixture& fixture() {
    if (!gFixture) gFixture = std::make_unique<Fixture>();
    return *gFixture;
}

struct ChildRun {
    double seconds = 0;
    long peakKilobytes = 0;
    bool succeeded = false;
};

// Starts a program and waits for it: its exit status, its wall time and its peak resident memory.
struct Finished {
    int status = -1;
    double seconds = 0;
    long peakKilobytes = 0;
};

Finished spawnAndWait(char* const* argv) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return {};
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return {};
    return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss};
}

// The --measure side: runs the program and writes "<seconds> <peak kilobytes>" to the report file.
int measure(char** argv) {
    const Finished finished = spawnAndWait(argv + 3);
    if (FILE* report = std::fopen(argv[2], "w")) {
        std::fprintf(report, "%.6f %ld\n", finished.seconds, finished.peakKilobytes);
        std::fclose(report);
    }
    return finished.status;
}

// Runs a program to its end through --measure.
ChildRun runChild(const std::vector<std::string>& arguments) {
    const std::string reportFile = fixture().folder.path() / "measured";
    std::vector<std::string> all{"/proc/self/exe", kMeasureFlag, reportFile};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (const auto& argument : all) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const Finished measurer = spawnAndWait(argv.data());
    ChildRun run;
    run.succeeded = measurer.status == 0;
    if (FILE* report = std::fopen(reportFile.c_str(), "r")) {
        if (std::fscanf(report, "%lf %ld", &run.seconds, &run.peakKilobytes) != 2) run.succeeded = false;
        std::fclose(report);
    }
    return run;
}

void report(benchmark::State& state, const std::vector<ChildRun>& runs) {
    long peak = 0;
    for (const auto& run : runs) peak = std::max(peak, run.peakKilobytes);
    state.counters["peak_rss_kb"] = static_cast<double>(peak);
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1024 * 1024);
}

void BM_ArtifactDownloadService(benchmark::State& state) {
    auto& bench = fixture();
    const std::int64_t megabytes = state.range(0);
    bench.serve(megabytes);
    const auto config = bench.server.clientConfig();
    std::vector<ChildRun> runs;
    for (auto _ : state) {
        const auto target = bench.folder.path() / "service";
        ChildRun run = runChild({std::filesystem::read_symlink("/proc/self/exe").string(), kChildFlag, bench.url(megabytes), config.caFile.value_or(""),
                                 config.connectTo.front(), target.string(), std::to_string(megabytes * 1024 * 1024),
                                 bench.digests[megabytes]});
        std::filesystem::remove_all(target);
        if (!run.succeeded) state.SkipWithError("the service's download failed");
        state.SetIterationTime(run.seconds);
        runs.push_back(run);
    }
    report(state, runs);
}

void BM_CurlDashO(benchmark::State& state) {
    auto& bench = fixture();
    const std::int64_t megabytes = state.range(0);
    bench.serve(megabytes);
    const auto config = bench.server.clientConfig();
    std::vector<ChildRun> runs;
    for (auto _ : state) {
        const auto target = bench.folder.path() / "curl.zip";
        ChildRun run = runChild({"/usr/bin/curl", "--silent", "--fail", "--noproxy", "*", "--cacert",
                                 config.caFile.value_or(""), "--connect-to", config.connectTo.front(), "-o",
                                 target.string(), bench.url(megabytes)});
        std::filesystem::remove(target);
        if (!run.succeeded) state.SkipWithError("curl failed");
        state.SetIterationTime(run.seconds);
        runs.push_back(run);
    }
    report(state, runs);
}

BENCHMARK(BM_ArtifactDownloadService)->Arg(20)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlDashO)->Arg(20)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The child: one download through the service with the program's limits, checked against the size
// and digest; exit status 0 on success.
int downloadInChild(char** argv) {
    HttpClientConfig config;
    config.caFile = argv[3];
    config.connectTo = {argv[4]};
    config.useEnvironmentProxy = false;
    ArtifactDownloadService service(argv[5], ArtifactDownloadService::standardLimits(), HttpClient(config), "bench");
    ArtifactDownloadRequest request;
    request.operationID = Uuid::random();
    request.url = argv[2];
    request.expectedByteCount = std::stoll(argv[6]);
    request.expectedSHA256 = argv[7];
    const auto downloaded = service.download(request, {}, {});
    if (!downloaded) {
        std::fprintf(stderr, "download failed: %s\n", downloaded.error().description().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::strcmp(argv[1], kChildFlag) == 0) return downloadInChild(argv);
    if (argc > 3 && std::strcmp(argv[1], kMeasureFlag) == 0) return measure(argv);
    // Every thread and child made from here on inherits the program's cores; each busy loop is
    // pinned to one of them.
    const std::vector<int> cores = tandrel::bench::programCores();
    tandrel::bench::runOnProgramCores(cores);
    const tandrel::bench::BusyLoops load(cores, tandrel::bench::kGoalBusyLoops);
    const int status = tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_ArtifactDownloadService/200/iterations:3/manual_time", "BM_CurlDashO/200/iterations:3/manual_time", "",
          std::nullopt, 1.05},
         {"BM_ArtifactDownloadService/200/iterations:3/manual_time", "BM_CurlDashO/200/iterations:3/manual_time",
          "peak_rss_kb"},
         {"BM_ArtifactDownloadService/200/iterations:3/manual_time",
          "BM_ArtifactDownloadService/20/iterations:3/manual_time", "peak_rss_kb"}});
    gFixture.reset();
    return status;
}
