// The whole Sparkle update of a 100 MB application from the local HTTPS test server, through the
// real executor (download under its lease with SHA-256, Ed25519 over the mapped archive, ZIP
// checks and expansion, the bundle's checks, the journaled swap with its verified staging copy,
// backup and accepted trust decision), against the same checks done by plain tools at library
// speed: `curl -o`, `openssl dgst -sha256` (OpenSSL's SHA-256, as the program's), OpenSSL's
// Ed25519 verification over the mapped archive in this process (the tool `openssl pkeyutl`
// reads the whole file into memory first), `unzip`, the build's `codesign --verify --deep` (the
// same code-signature verifier the program uses) on the expanded bundle, and `mv` into place.
// Each iteration updates a fresh copy of the installed 1.0; making that copy is not timed.
//
//   taskset -c 2,3 SparkleUpdateBench [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
//
// Goal: at most 1.2x the plain tools; the ratio (the median over repetitions) is printed after
// the report.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "BenchRatios.h"
#include "base/Clock.h"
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

constexpr std::size_t kPayloadBytes = 100u * 1024 * 1024;

// Made on first use and removed by main when the run ends, with its server and temporary folder.
std::unique_ptr<Fixture> gFixture;

Fixture& fixture() {
    if (!gFixture) gFixture = std::make_unique<Fixture>("sparkle-bench", kPayloadBytes, std::chrono::milliseconds(0));
    return *gFixture;
}

void BM_SparkleExecutorUpdate(benchmark::State& state) {
    auto& bench = fixture();
    const fs::path root = bench.dir / "executor";
    ManualMainExecutor main;
    NoOverrides overrides;
    NeverRunning prompt;
    UpdateResourceScheduler scheduler;
    SparkleExecutorRig rig(root, bench, scheduler, overrides, prompt);
    const ArchitectureContext& context = rig.context;
    ArtifactDownloadService& downloads = rig.downloads;
    ArtifactStagingService& staging = rig.staging;
    SparkleUpdateExecutor& executor = rig.executor;

    const ArtifactExecutionPlan plan = bench.plan();

    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = bench.freshTarget();
        AppInstallation installation = test::makeInstallation("1.0", "1.0", kFoo, target, "sparkle");
        installation.name = "Foo";
        AppUpdateInfo update = test::makeCandidate("2.0", "2.0", "sparkle");
        update.downloadURL = *plan.artifact.url;
        ApplicationTrustProfile profile;
        profile.applicationID = installation.id;
        profile.candidateID = update.id;
        profile.candidateFingerprint = {std::string(64, 'c')};
        profile.source = SourceIdentifier::sparkle();
        profile.installedFingerprint = *InstalledAppFingerprint::capture(target);
        profile.expectedBundleIdentifier = kFoo;
        profile.installedCodeIdentity = InstalledCodeIdentity::appleSigned(test::SignedAppFixtures::kTeam, kFoo, std::nullopt);
        SparkleUpdateExecutor::Request request;
        request.operation = AppUpdateOperation::make({main, {}}, installation, update, context);
        request.plan = &plan;
        request.trustProfile = &profile;
        state.ResumeTiming();

        const auto result = executor.execute(request);

        state.PauseTiming();
        main.runPending();
        if (!result) state.SkipWithError(("the update failed: " + describe(result.error())).c_str());
        (void)staging.cleanup(request.operation->id());
        (void)downloads.cancel(request.operation->id());
        fs::remove_all(target.parent_path());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bench.releases[0].archive.size()));
}

// OpenSSL's Ed25519 verification of the file's mapped bytes against a raw public key.
bool verifyEd25519(const fs::path& file, const std::string& publicKey, const std::string& signature) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    void* mapped = ::fstat(fd, &info) == 0 && info.st_size > 0
                       ? ::mmap(nullptr, std::size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                       : MAP_FAILED;
    ::close(fd);
    if (mapped == MAP_FAILED) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool verified = key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                          EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                                           signature.size(), static_cast<const unsigned char*>(mapped),
                                           std::size_t(info.st_size)) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    ::munmap(mapped, std::size_t(info.st_size));
    return verified;
}

void BM_PlainTools(benchmark::State& state) {
    auto& bench = fixture();
    const auto config = bench.server.clientConfig();
    const fs::path work = bench.dir / "tools";
    const std::string key = bench.edKey.rawPublicKey();
    const std::string signature = base64DecodeStrict(bench.releases[0].signature).value_or("");
    const fs::path codesign = ProgramLocation::current().tool("codesign");
    if (!fs::exists(codesign)) {
        state.SkipWithError(("the build's codesign tool is missing: " + codesign.string()).c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = bench.freshTarget();
        fs::remove_all(work);
        fs::create_directories(work);
        state.ResumeTiming();

        const std::string zip = (work / "Foo-2.0.zip").string();
        int failed = run("/usr/bin/curl --silent --fail --noproxy '*' --cacert '" + config.caFile.value_or("") +
                         "' --connect-to '" + config.connectTo.front() + "' -o '" + zip + "' https://" + kHost +
                         bench.releases[0].path);
        failed |= run("openssl dgst -sha256 '" + zip + "' > /dev/null");
        failed |= verifyEd25519(zip, key, signature) ? 0 : 1;
        failed |= run("unzip -qq '" + zip + "' -d '" + (work / "Extracted").string() + "'");
        failed |= run("'" + codesign.string() + "' --verify --deep '" + (work / "Extracted/Foo.app").string() + "'");
        failed |= run("mv '" + target.string() + "' '" + (target.parent_path() / ".Foo.old.app").string() + "' && mv '" +
                      (work / "Extracted/Foo.app").string() + "' '" + target.string() + "'");

        state.PauseTiming();
        if (failed != 0) state.SkipWithError("a tool failed");
        fs::remove_all(target.parent_path());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bench.releases[0].archive.size()));
}

BENCHMARK(BM_SparkleExecutorUpdate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainTools)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const int status = tandrel::bench::runWithRatios(
        argc, argv, {{"BM_SparkleExecutorUpdate/iterations:3/real_time", "BM_PlainTools/iterations:3/real_time", "", std::nullopt, 1.2}});
    gFixture.reset();
    return status;
}
