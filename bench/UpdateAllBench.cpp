// Update All of 50 different Sparkle applications (each its own bundle identifier, payload,
// archive and signature) from a local HTTPS server that waits 200 ms before each answer, through the real executor (download, Ed25519, ZIP staging, the bundle's checks and the
// journaled swap), six start paths at once as Update All runs them, against the limit that the
// scheduler's leases set. One update alone is measured first, with the seconds it holds each
// lease class (download with its 200 ms wait, staging, direct commit). With capacities of 3, 2
// and 1, N updates need at least ceil(N / capacity) * hold seconds in the busiest class, plus the
// other classes of one update that cannot overlap it (the first download before, the last
// commit after). The installed copies are made before the timing starts. Update All is also
// compared with ceil(N / width) single updates one after another, as if the six start paths
// never waited for each other's leases. The single updates take turns over the 50 applications.
// Update All reports, per lease class, the seconds one update held it inside the batch: held that
// long, N updates need ceil(N / capacity) times as much in that class, so the class with the
// largest such bound is the one the run waited on (under the busy loops a commit holds its lease
// about twice as long as alone).
//
// The whole run, server included, is confined to the program's four cores (TANDREL_BENCH_CORES,
// else the first four the bench may use) with six busy loops pinned on them, the load the goals
// hold under:
//
//   TANDREL_BENCH_CORES=8-11 UpdateAllBench [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
//
// Goals: at most 1.3x the lease limit, at most 1.5x ceil(N / width) single updates; the ratios
// (the medians over repetitions) are printed after the report.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include "base/Clock.h"
#include "BenchRatios.h"
#include "ProgramLoad.h"
#include "SparkleBenchRig.h"
#include "base/Crypto.h"
#include "base/MainExecutor.h"
#include "download/ArtifactDownloadService.h"
#include "download/ArtifactStagingService.h"
#include "download/UpdateResourceScheduler.h"
#include "install/QuitPrompting.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "operations/AppUpdateOperation.h"
#include "platform/ArtifactContentDigest.h"
#include "platform/NotarizationOracle.h"
#include "platform/ProgramLocation.h"
#include "platform/RunningApplications.h"
#include "process/ShellExecutor.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "recovery/RecoveredApplicationValidator.h"
#include "recovery/TransactionStoragePreflight.h"
#include "support/BundleBuilder.h"
#include "support/LocalHttpServer.h"
#include "support/MachOFixtures.h"
#include "support/ModelFixtures.h"
#include "support/SignedAppFixtures.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"
#include "support/TestSigningKey.h"
#include "trust/AppleCodeNotarization.h"
#include "trust/ArtifactCompatibilityInspector.h"
#include "trust/StrictAppleCodeInspector.h"
#include "trust/StrictAppleCodeSignatureValidator.h"

namespace {

using namespace tandrel;
namespace fs = std::filesystem;

using namespace benchrig;
using Fixture = SparkleFixture;

constexpr std::size_t kApps = 50;
constexpr std::size_t kUpdateAllWidth = 6;
constexpr auto kLatency = std::chrono::milliseconds(200);
constexpr std::size_t kPayloadBytes = 256u * 1024;

// Adds up, per lease class, the seconds leases of that class were held.
class LeaseMeter {
public:
    std::function<void(const UpdateResourceSchedulerState&)> observer() {
        return [this](const UpdateResourceSchedulerState& state) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex_);
            for (const auto& [kind, count] : counts_)
                held_[kind] += double(count) * std::chrono::duration<double>(now - last_).count();
            last_ = now;
            counts_.clear();
            for (const auto& [id, lease] : state.activeLeases) ++counts_[lease.resourceClass];
        };
    }
    std::map<UpdateMutationResourceClass, double> held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::map<UpdateMutationResourceClass, int> counts_;
    std::map<UpdateMutationResourceClass, double> held_;
};

// Made on first use and removed by main when the run ends, with its server and temporary folder.
std::unique_ptr<Fixture> gFixture;

Fixture& fixture() {
    if (!gFixture)
        gFixture = std::make_unique<Fixture>("update-all-bench", kPayloadBytes,
                                             std::chrono::duration_cast<std::chrono::milliseconds>(kLatency), kApps);
    return *gFixture;
}

// Runs the updates of count fresh copies, width at a time, and answers the seconds they took.
double updateAll(std::size_t count, std::size_t width, benchmark::State& state, LeaseMeter& meter) {
    auto& bench = fixture();
    const fs::path root = bench.dir / ("executor-" + std::to_string(++bench.iteration));
    ManualMainExecutor main;
    NoOverrides overrides;
    NeverRunning prompt;
    UpdateResourceScheduler scheduler(UpdateResourceScheduler::standardLimits(), meter.observer());
    SparkleExecutorRig rig(root, bench, scheduler, overrides, prompt);
    const ArchitectureContext& context = rig.context;
    ArtifactDownloadService& downloads = rig.downloads;
    ArtifactStagingService& staging = rig.staging;
    SparkleUpdateExecutor& executor = rig.executor;

    struct Job {
        fs::path target;
        ArtifactExecutionPlan plan;
        AppInstallation installation;
        AppUpdateInfo update;
        ApplicationTrustProfile profile;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < count; ++i) {
        // The single updates take turns over the applications.
        const std::size_t release = (count == 1 ? std::size_t(bench.iteration) : i) % bench.releases.size();
        const std::string& identifier = bench.releases[release].identifier;
        Job job{bench.freshTarget(release), bench.plan(release), {}, {}, {}};
        job.installation = test::makeInstallation("1.0", "1.0", identifier, job.target, "sparkle");
        job.installation.name = "Foo " + std::to_string(i);
        job.update = test::makeCandidate("2.0", "2.0", "sparkle");
        job.update.downloadURL = *job.plan.artifact.url;
        job.profile.applicationID = job.installation.id;
        job.profile.candidateID = job.update.id;
        job.profile.candidateFingerprint = {std::string(64, 'c')};
        job.profile.source = SourceIdentifier::sparkle();
        job.profile.installedFingerprint = *InstalledAppFingerprint::capture(job.target);
        job.profile.expectedBundleIdentifier = identifier;
        job.profile.installedCodeIdentity =
            InstalledCodeIdentity::appleSigned(test::SignedAppFixtures::kTeam, identifier, std::nullopt);
        jobs.push_back(std::move(job));
    }
    std::vector<std::shared_ptr<AppUpdateOperation>> operations;
    for (const Job& job : jobs)
        operations.push_back(AppUpdateOperation::make({main, {}}, job.installation, job.update, context));

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failures{0};
    std::string firstFailure;
    std::mutex failureMutex;
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> workers;
        for (std::size_t w = 0; w < width; ++w) {
            workers.emplace_back([&] {
                for (std::size_t i = next++; i < jobs.size(); i = next++) {
                    SparkleUpdateExecutor::Request request;
                    request.operation = operations[i];
                    request.plan = &jobs[i].plan;
                    request.trustProfile = &jobs[i].profile;
                    const auto result = executor.execute(request);
                    if (!result && failures++ == 0) {
                        std::lock_guard lock(failureMutex);
                        firstFailure = describe(result.error());
                    }
                }
            });
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    main.runPending();
    if (failures > 0) state.SkipWithError(("an update failed: " + firstFailure).c_str());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        (void)staging.cleanup(operations[i]->id());
        (void)downloads.cancel(operations[i]->id());
        fs::remove_all(jobs[i].target.parent_path());
    }
    return seconds;
}

// One update alone: the seconds it holds each lease class give the limit of Update All.
void BM_OneUpdateAlone(benchmark::State& state) {
    LeaseMeter meter;
    double total = 0;
    for (auto _ : state) {
        const double seconds = updateAll(1, 1, state, meter);
        total += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["width_bound_s"] =
        double((kApps + kUpdateAllWidth - 1) / kUpdateAllWidth) * total / double(state.iterations());
    const UpdateResourceScheduler::Limits limits = UpdateResourceScheduler::standardLimits();
    const std::map<UpdateMutationResourceClass, std::int64_t> capacity = {
        {UpdateMutationResourceClass::artifactDownload, limits.artifactDownloadCapacity},
        {UpdateMutationResourceClass::artifactStaging, limits.artifactStagingCapacity},
        {UpdateMutationResourceClass::directAppCommit, limits.directAppCommitCapacity}};
    double sum = 0;
    double busiest = 0;
    double busiestHold = 0;
    for (const auto& [kind, seconds] : meter.held()) {
        const double hold = seconds / double(state.iterations());
        sum += hold;
        const auto found = capacity.find(kind);
        const std::size_t width = found == capacity.end() ? 1 : std::size_t(found->second);
        const double bound = double((kApps + width - 1) / width) * hold;
        if (bound > busiest) {
            busiest = bound;
            busiestHold = hold;
        }
        state.counters[std::string(rawValue(kind))] = hold;
    }
    state.counters["limit_s"] = busiest + (sum - busiestHold);
}

void BM_UpdateAll(benchmark::State& state) {
    LeaseMeter meter;
    for (auto _ : state) state.SetIterationTime(updateAll(kApps, kUpdateAllWidth, state, meter));
    state.counters["apps"] = double(kApps);
    // The seconds one update held each class on average, under the contention of the batch.
    for (const auto& [kind, seconds] : meter.held())
        state.counters[std::string(rawValue(kind))] = seconds / double(state.iterations() * kApps);
}

BENCHMARK(BM_OneUpdateAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_UpdateAll)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // Every thread made from here on (the server's, the executors', the tools they start) inherits
    // the program's cores; each busy loop is pinned to one of them.
    const std::vector<int> cores = tandrel::bench::programCores();
    tandrel::bench::runOnProgramCores(cores);
    const tandrel::bench::BusyLoops load(cores, tandrel::bench::kGoalBusyLoops);
    const int status = tandrel::bench::runWithRatios(argc, argv,
                                         {{"BM_UpdateAll/iterations:1/manual_time",
                                           "BM_OneUpdateAlone/iterations:3/manual_time", "", "limit_s", 1.3},
                                          {"BM_UpdateAll/iterations:1/manual_time",
                                           "BM_OneUpdateAlone/iterations:3/manual_time", "", "width_bound_s", 1.5}});
    gFixture.reset();
    return status;
}
