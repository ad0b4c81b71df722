// The whole Sparkle update of a 100 MB application from the local HTTPS test server, through the
// real executor (download under its lease with SHA-256, Ed25519 over the mapped archive, ZIP
// checks and expansion, the bundle's checks, the journaled swap with its verified staging copy,
// backup and accepted trust decision), against the sum of its parts done by plain tools: `curl -o`,
// `sha256sum`, `unzip` and `mv` of the same archive. Each iteration updates a fresh copy of the
// installed 1.0; making that copy is not timed.
//
//   SparkleUpdateBench [--benchmark_repetitions=3]
//
// Goal: at most 1.5x the plain tools.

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

#include "BenchRatios.h"
#include "base/Clock.h"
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

constexpr const char* kHost = "downloads.example.com";
constexpr const char* kFoo = "com.example.bench.foo";
constexpr std::size_t kPayloadBytes = 100u * 1024 * 1024;

class NoOverrides final : public ArchitectureOverrideReading {
public:
    std::optional<ArchitectureOverrideDictionary> architectureOverrideDictionary() const override { return std::nullopt; }
};

class NeverRunning final : public QuitPrompting {
public:
    bool askToQuit(const std::string&) override { return false; }
};

std::string randomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    return bytes;
}

int run(const std::string& command) { return std::system(command.c_str()); }

struct Fixture {
    test::TempDir dir{"sparkle-bench"};
    test::SignedAppFixtures apps{dir / "signing"};
    test::TestSigningKey edKey;
    test::LocalHttpServer server{test::LocalHttpServer::Options{{kHost}}};
    fs::path original;  // the installed 1.0, copied for each iteration
    std::string archive;
    std::string archiveDigest;
    std::string signature;
    int iteration = 0;

    Fixture() {
        const fs::path exe = dir / "slice/Foo";
        fs::create_directories(exe.parent_path());
        test::compileMachOFixture(exe);
        original = makeApp(dir / "Original", "1.0", exe);
        const fs::path release = makeApp(dir / "Release", "2.0", exe);
        run("cd '" + (dir / "Release").string() + "' && zip -qry0 '" + (dir / "Foo-2.0.zip").string() + "' Foo.app");
        std::ifstream in(dir / "Foo-2.0.zip", std::ios::binary);
        archive.assign(std::istreambuf_iterator<char>(in), {});
        archiveDigest = sha256Hex(archive);
        signature = base64Encode(edKey.sign(archive));
        server.route("GET", "/Foo-2.0.zip", test::CannedResponse::shared(std::make_shared<const std::string>(archive)));
    }

    fs::path makeApp(const fs::path& folder, const std::string& version, const fs::path& exe) {
        fs::create_directories(folder);
        const fs::path bundle = test::BundleBuilder(folder)
                                    .name("Foo")
                                    .bundleIdentifier(kFoo)
                                    .version(version)
                                    .build(version)
                                    .noExecutable()
                                    .extra("CFBundleExecutable", "Foo")
                                    .extra("SUPublicEDKey", base64Encode(edKey.rawPublicKey()))
                                    .file("Contents/Resources/payload.bin", randomBytes(kPayloadBytes))
                                    .write();
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(exe, bundle / "Contents/MacOS/Foo");
        test::TestCodeSignerOptions options;
        options.identifier = kFoo;
        options.teamIdentifier = test::SignedAppFixtures::kTeam;
        options.identity = apps.authority().issue(test::SignedAppFixtures::kTeam);
        test::signTestBundle(bundle, options);
        return bundle;
    }

    // A fresh copy of the installed 1.0 in a folder of its own.
    fs::path freshTarget() {
        const fs::path folder = dir / ("Applications-" + std::to_string(++iteration));
        fs::create_directories(folder);
        run("cp -a '" + original.string() + "' '" + folder.string() + "/'");
        return folder / "Foo.app";
    }
};

Fixture& fixture() {
    static Fixture* instance = new Fixture();
    return *instance;
}

void BM_SparkleExecutorUpdate(benchmark::State& state) {
    auto& bench = fixture();
    const fs::path root = bench.dir / "executor";
    ManualMainExecutor main;
    NoOverrides overrides;
    NeverRunning prompt;
    ArchitectureContext context;
    context.hostArch = context.processArch = context.preferredArch = CPUArchitecture::arm64;
    context.osVersion = OSVersionInfo{14, 0, 0};
    auto runner = std::make_shared<ProcessRunner>();
    const ProgramLocation location = ProgramLocation::current();
    UpdateResourceScheduler scheduler;
    ArtifactDownloadService downloads(root / "Artifacts", ArtifactDownloadService::standardLimits(),
                                      HttpClient(bench.server.clientConfig()), "bench");
    ArtifactStagingService staging(root / "Staging", ArtifactStagingService::Limits{}, *runner,
                                   ArtifactStagingService::Tools{"/usr/bin/unzip", location.tool("ditto"), location.tool("hdiutil")});
    DurableUpdateTransactionJournal journal(root / "UpdateTransactions/v1");
    DurableAcceptedTrustDecisionStore decisions(root / "AcceptedTrustDecisions/v1");
    VolumeTransactionStoragePreflight preflight;
    SecurityStrictAppleCodeInspector inspector(bench.apps.anchors());
    DefaultRecoveredApplicationValidator applicationValidator(inspector);
    PrivilegedShellExecutor shell(runner);
    ProcRunningApplications running;
    TransactionalAppBundleInstaller::Dependencies d;
    d.shell = &shell;
    d.helper = [](const PrivilegedApplicationBundleRequest&, double)
        -> std::expected<void, std::variant<WardkeepClientError, JsonError>> { return {}; };
    d.tools = {location.tool("ditto"), location.tool("xattr")};
    d.runningApplications = &running;
    d.quitPrompt = &prompt;
    d.forceCloseRunningApps = [] { return false; };
    d.ownBundleIdentifier = "com.tandrel.pro";
    d.processControl = AppProcessControl::system(BootClock::shared());
    d.clock = &BootClock::shared();
    d.printLine = [](const std::string&) {};
    d.journal = &journal;
    d.storagePreflight = &preflight;
    d.acceptedTrustDecisionStore = &decisions;
    d.applicationValidator = &applicationValidator;
    const TransactionalAppBundleInstaller installer(std::move(d));
    const StrictAppleCodeSignatureValidator validator(
        std::make_shared<SecurityStrictAppleCodeInspector>(bench.apps.anchors()),
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(),
                                                                                bench.apps.anchors()),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(runner, "/bin/false")),
        bench.apps.anchors(),
        [](const fs::path& bundle) -> std::expected<std::string, std::string> {
            auto digest = artifactContentSHA256(bundle);
            if (!digest) return std::unexpected(digest.error().description());
            return *digest;
        },
        [](const fs::path&) -> std::optional<std::string> { return std::nullopt; });
    const ArtifactCompatibilityInspector compatibility(runner, defaultMachOToolPath());
    SparkleUpdateExecutor::Dependencies e;
    e.architectureContext = context;
    e.artifactDownloader = &downloads;
    e.artifactStager = &staging;
    e.resourceScheduler = &scheduler;
    e.installer = &installer;
    e.replacementValidator = &validator;
    e.compatibilityInspector = &compatibility;
    e.architectureOverrides = &overrides;
    SparkleUpdateExecutor executor(std::move(e));

    const Url url = *Url::parse(std::string("https://") + kHost + "/Foo-2.0.zip");
    const Url origin = *Url::parse(std::string("https://") + kHost + "/appcast.xml");
    const ArtifactExecutionPlan plan{
        ExecutionPlanIdentity{},
        ArtifactCandidate::make("Foo-2.0", url, ArtifactType::zip, {}, std::int64_t(bench.archive.size()),
                                bench.archiveDigest, bench.signature, origin),
        InstallStrategy::replaceApp, kFoo, NormalizedVersion::make("2.0"), "2.0", MinimumOSRequirementEvidence{},
        SourceEvidence::make(SourceIdentifier::sparkle(), std::nullopt, std::nullopt, origin, {}), std::nullopt,
        std::nullopt, {}};

    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = bench.freshTarget();
        AppInstallation installation = test::makeInstallation("1.0", "1.0", kFoo, target, "sparkle");
        installation.name = "Foo";
        AppUpdateInfo update = test::makeCandidate("2.0", "2.0", "sparkle");
        update.downloadURL = url;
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
    state.SetBytesProcessed(state.iterations() * std::int64_t(bench.archive.size()));
}

void BM_PlainTools(benchmark::State& state) {
    auto& bench = fixture();
    const auto config = bench.server.clientConfig();
    const fs::path work = bench.dir / "tools";
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = bench.freshTarget();
        fs::remove_all(work);
        fs::create_directories(work);
        state.ResumeTiming();

        const std::string zip = (work / "Foo-2.0.zip").string();
        int failed = run("/usr/bin/curl --silent --fail --noproxy '*' --cacert '" + config.caFile.value_or("") +
                         "' --connect-to '" + config.connectTo.front() + "' -o '" + zip + "' https://" + kHost +
                         "/Foo-2.0.zip");
        failed |= run("sha256sum '" + zip + "' > /dev/null");
        failed |= run("unzip -qq '" + zip + "' -d '" + (work / "Extracted").string() + "'");
        failed |= run("mv '" + target.string() + "' '" + (target.parent_path() / ".Foo.old.app").string() + "' && mv '" +
                      (work / "Extracted/Foo.app").string() + "' '" + target.string() + "'");

        state.PauseTiming();
        if (failed != 0) state.SkipWithError("a tool failed");
        fs::remove_all(target.parent_path());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bench.archive.size()));
}

BENCHMARK(BM_SparkleExecutorUpdate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainTools)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tandrel::bench::runWithRatios(
        argc, argv, {{"BM_SparkleExecutorUpdate/iterations:3/real_time", "BM_PlainTools/iterations:3/real_time", ""}});
}
