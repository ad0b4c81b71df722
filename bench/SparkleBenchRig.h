/*
 * Builds signed test applications with their update archives, and assembles an update executor
 * that can install them. Constructing a SparkleFixture does the slow work once: it makes, signs
 * and zips the bundles, then registers the archives with its server. For an update, the caller
 * takes a new copy from freshTarget and the matching plan, with the same index, and passes them to
 * the executor in a SparkleExecutorRig. The rig takes its HTTP client settings and trust anchors
 * from the fixture, so the fixture comes first and its server must still run while an update
 * downloads.
 */
#pragma once

// What the Sparkle update benchmarks share: signed applications at 1.0 and their 2.0 archives
// served by the local HTTPS test server, and the real Sparkle executor over the real download,
// staging, journaled installer and strict signature validation, as the program builds it.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Crypto.h"
#include "download/ArtifactDownloadService.h"
#include "download/ArtifactStagingService.h"
#include "download/UpdateResourceScheduler.h"
#include "install/ArtifactExecutorWiring.h"
#include "install/QuitPrompting.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/TransactionalAppBundleInstaller.h"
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
#include "support/SignedAppFixtures.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"
#include "support/TestSigningKey.h"
#include "trust/AppleCodeNotarization.h"
#include "trust/ArtifactCompatibilityInspector.h"
#include "trust/StrictAppleCodeInspector.h"
#include "trust/StrictAppleCodeSignatureValidator.h"

namespace tandrel::benchrig {

namespace fs = std::filesystem;

// The server is created for this host and plan() builds its URLs on it, so both sides must keep
// using the one constant.
inline constexpr const char* kHost = "downloads.example.com";
inline constexpr const char* kFoo = "com.example.bench.foo";

// Reports that there is no override dictionary at all, so a run does not depend on choices saved
// on the machine.
class NoOverrides final : public ArchitectureOverrideReading {
public:
    std::optional<ArchitectureOverrideDictionary> architectureOverrideDictionary() const override { return std::nullopt; }
};

// Answers a request to quit with false at once, so an unattended run cannot hang on a question.
class NeverRunning final : public QuitPrompting {
public:
    bool askToQuit(const std::string&) override { return false; }
};

// The same size and seed give the same bytes on one machine, so payloads repeat between runs.
// Whole 8-byte words are filled and a remainder stays zero: for size 20, words go in at 0 and 8,
// then 16 + 8 exceeds 20 and the last 4 bytes stay '\0'.
inline std::string randomBytes(std::size_t size, std::uint64_t seed = 7) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    return bytes;
}

// The command goes through the shell, and callers here put paths in single quotes, so a path must
// not contain one. The result is the raw status of std::system, not a plain exit code.
inline int run(const std::string& command) { return std::system(command.c_str()); }

// `count` different applications, each installed at 1.0 (copied fresh for each update) with its
// own bundle identifier, payload and signature, and its 2.0 archive served at /Foo<i>-2.0.zip,
// each answer after `latency`.
struct SparkleFixture {
    struct Release {
        std::string identifier;
        fs::path original;  // the installed 1.0, copied for each update
        std::string path;   // where the server answers with the archive
        std::string archive;
        // Digest and signature are both taken over exactly the bytes in `archive`, which are also
        // the bytes served. Changing the archive means recomputing both.
        std::string archiveDigest;
        std::string signature;
    };

    // Declared first because `apps` keeps its signing files below it. Members are destroyed in
    // reverse order, so the server and the signing fixtures are gone before this folder is.
    test::TempDir dir;
    test::SignedAppFixtures apps{dir / "signing"};
    test::TestSigningKey edKey;
    test::LocalHttpServer server{test::LocalHttpServer::Options{{kHost}}};
    std::size_t payloadBytes;
    std::vector<Release> releases;
    int iteration = 0;

    SparkleFixture(const std::string& name, std::size_t payload, std::chrono::milliseconds latency, std::size_t count = 1)
        : dir(name), payloadBytes(payload) {
        const fs::path exe = dir / "slice/Foo";
        fs::create_directories(exe.parent_path());
        // One compiled executable serves all the bundles; they differ by identifier, version,
        // payload and signature.
        test::compileMachOFixture(exe);
        for (std::size_t i = 0; i < count; ++i) {
            Release release;
            // A single release keeps the plain identifier; with count 2 they become
            // com.example.bench.foo0 and com.example.bench.foo1.
            release.identifier = count == 1 ? std::string(kFoo) : std::string(kFoo) + std::to_string(i);
            const std::string folder = std::to_string(i);
            // Seeds 2i and 2i + 1 give each bundle its own payload: release 3 uses 6 for 1.0 and 7
            // for 2.0, and no other release shares them.
            release.original = makeApp(dir / "Original" / folder, "1.0", exe, release.identifier, 2 * i);
            makeApp(dir / "Release" / folder, "2.0", exe, release.identifier, 2 * i + 1);
            const fs::path zip = dir / ("Foo" + folder + "-2.0.zip");
            // Changing into the folder first puts Foo.app at the root of the archive. Option 0
            // stores without compressing, so the archive is at least about as large as the
            // payload, and y keeps symbolic links as links.
            run("cd '" + (dir / "Release" / folder).string() + "' && zip -qry0 '" + zip.string() + "' Foo.app");
            std::ifstream in(zip, std::ios::binary);
            release.archive.assign(std::istreambuf_iterator<char>(in), {});
            release.archiveDigest = sha256Hex(release.archive);
            release.signature = base64Encode(edKey.sign(release.archive));
            release.path = "/Foo" + folder + "-2.0.zip";
            // The response gets its own copy of the bytes, so moving `release` into the vector
            // below does not disturb what the server sends.
            auto response = test::CannedResponse::shared(std::make_shared<const std::string>(release.archive));
            server.route("GET", release.path, latency.count() > 0 ? response.withDelay(latency) : response);
            releases.push_back(std::move(release));
        }
    }

    fs::path makeApp(const fs::path& folder, const std::string& version, const fs::path& exe,
                     const std::string& identifier, std::uint64_t seed) {
        fs::create_directories(folder);
        // Both versions carry the public half of edKey, the key that signs the archives. The
        // builder is told to add no executable because copy_file below fails when its destination
        // already exists.
        const fs::path bundle = test::BundleBuilder(folder)
                                    .name("Foo")
                                    .bundleIdentifier(identifier)
                                    .version(version)
                                    .build(version)
                                    .noExecutable()
                                    .extra("CFBundleExecutable", "Foo")
                                    .extra("SUPublicEDKey", base64Encode(edKey.rawPublicKey()))
                                    .file("Contents/Resources/payload.bin", randomBytes(payloadBytes, seed))
                                    .write();
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(exe, bundle / "Contents/MacOS/Foo");
        test::TestCodeSignerOptions options;
        options.identifier = identifier;
        options.teamIdentifier = test::SignedAppFixtures::kTeam;
        // Both versions are issued an identity for the same team, so an update keeps the team
        // identifier as well as the bundle identifier.
        options.identity = apps.authority().issue(test::SignedAppFixtures::kTeam);
        // Signing comes last: the signature covers the executable and the resources, so a file
        // changed afterwards would invalidate it.
        test::signTestBundle(bundle, options);
        return bundle;
    }

    // A fresh copy of the installed 1.0 of release `index` in a folder of its own.
    fs::path freshTarget(std::size_t index = 0) {
        // The counter is raised on each call, so the first copy goes to Applications-1 and later
        // ones never land on a bundle that an earlier update replaced. `index` is not
        // range-checked.
        const fs::path folder = dir / ("Applications-" + std::to_string(++iteration));
        fs::create_directories(folder);
        // The source has no trailing slash, so the bundle itself is copied and ends up as Foo.app
        // inside the folder; -a keeps modes, times and links.
        run("cp -a '" + releases[index].original.string() + "' '" + folder.string() + "/'");
        return folder / "Foo.app";
    }

    // The Sparkle plan that replaces release `index` at 1.0 with its served 2.0 archive.
    ArtifactExecutionPlan plan(std::size_t index = 0) const {
        // `index` must be below the fixture's count. Size, digest and signature come from this one
        // record, so they agree with the served body.
        const Release& release = releases[index];
        const Url url = *Url::parse(std::string("https://") + kHost + release.path);
        // The fixture registers no route for this feed address; the plan just names it as the
        // origin of the update.
        const Url origin = *Url::parse(std::string("https://") + kHost + "/appcast.xml");
        return ArtifactExecutionPlan{
            ExecutionPlanIdentity{},
            ArtifactCandidate::make("Foo-2.0", url, ArtifactType::zip, {}, std::int64_t(release.archive.size()),
                                    release.archiveDigest, release.signature, origin),
            InstallStrategy::replaceApp, release.identifier, NormalizedVersion::make("2.0"), "2.0",
            MinimumOSRequirementEvidence{},
            SourceEvidence::make(SourceIdentifier::sparkle(), std::nullopt, std::nullopt, origin, {}), std::nullopt,
            std::nullopt, {}};
    }
};

// The real Sparkle executor and every service under it, kept in `root`.
struct SparkleExecutorRig {
    // Members are initialised in the order declared here, whatever the constructor's list says.
    // The installer and the executor take pointers to earlier members, so they must stay below the
    // ones they use. Those pointers also mean that a rig must not be copied or moved.
    ArchitectureContext context = arm64Context();
    std::shared_ptr<ProcessRunner> runner = std::make_shared<ProcessRunner>();
    ProgramLocation location = ProgramLocation::current();
    ArtifactDownloadService downloads;
    ArtifactStagingService staging;
    DurableUpdateTransactionJournal journal;
    DurableAcceptedTrustDecisionStore decisions;
    VolumeTransactionStoragePreflight preflight;
    SecurityStrictAppleCodeInspector inspector;
    DefaultRecoveredApplicationValidator applicationValidator{inspector};
    PrivilegedShellExecutor shell{runner};
    ProcRunningApplications running;
    TransactionalAppBundleInstaller installer;
    StrictAppleCodeSignatureValidator validator;
    ArtifactCompatibilityInspector compatibility{runner, defaultMachOToolPath()};
    SparkleUpdateExecutor executor;

    // The scheduler, overrides and prompt are kept by address and must outlive the rig. Validation
    // uses the fixture's anchors because the bundles are signed by its test authority. The
    // Gatekeeper assessor is given /bin/false, which exits with a failure whatever its arguments.
    SparkleExecutorRig(const fs::path& root, SparkleFixture& bench, UpdateResourceScheduler& scheduler,
                       ArchitectureOverrideReading& overrides, QuitPrompting& prompt)
        : downloads(root / "Artifacts", ArtifactDownloadService::standardLimits(), HttpClient(bench.server.clientConfig()),
                    "bench"),
          staging(root / "Staging", ArtifactStagingService::Limits{}, *runner,
                  ArtifactStagingService::Tools{location.tool("ditto"), location.tool("hdiutil")}),
          journal(root / "UpdateTransactions/v1"),
          decisions(root / "AcceptedTrustDecisions/v1"),
          inspector(bench.apps.anchors()),
          installer(installerDependencies(prompt)),
          validator(std::make_shared<SecurityStrictAppleCodeInspector>(bench.apps.anchors()),
                    std::make_shared<SecurityAppleCodeNotarizationInspector>(
                        std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(
                            std::make_shared<NoNotarizationService>(), bench.apps.anchors()),
                        std::make_shared<ProcessGatekeeperNotarizationAssessor>(runner, "/bin/false")),
                    bench.apps.anchors(),
                    [](const fs::path& bundle) -> std::expected<std::string, std::string> {
                        // The validator expects a failure as text, so the digest's error is
                        // reduced to its description.
                        auto digest = artifactContentSHA256(bundle);
                        if (!digest) return std::unexpected(digest.error().description());
                        return *digest;
                    },
                    [](const fs::path&) -> std::optional<std::string> { return std::nullopt; }),
          executor(executorDependencies(scheduler, overrides)) {}

private:
    // Fixes host, process and preferred architecture and the system version, so compatibility
    // decisions do not vary with the machine running the benchmark.
    static ArchitectureContext arm64Context() {
        ArchitectureContext context;
        context.hostArch = context.processArch = context.preferredArch = CPUArchitecture::arm64;
        context.osVersion = OSVersionInfo{14, 0, 0};
        return context;
    }

    TransactionalAppBundleInstaller::Dependencies installerDependencies(QuitPrompting& prompt) {
        TransactionalAppBundleInstaller::Dependencies d;
        d.shell = &shell;
        // Reports success without doing anything, so a replacement sent this way would change no
        // bundle. Targets must therefore be in folders the current user can write, as those from
        // freshTarget are.
        d.helper = [](const PrivilegedApplicationBundleRequest&, double)
            -> std::expected<void, std::variant<WardkeepClientError, JsonError>> { return {}; };
        d.tools = {location.tool("ditto"), location.tool("xattr")};
        d.runningApplications = &running;
        d.quitPrompt = &prompt;
        d.forceCloseRunningApps = [] { return false; };
        d.ownBundleIdentifier = "com.tandrel.pro";
        // Process control and the installer share one boot clock, so their times can be compared.
        d.processControl = AppProcessControl::system(BootClock::shared());
        d.clock = &BootClock::shared();
        d.printLine = [](const std::string&) {};
        d.journal = &journal;
        d.storagePreflight = &preflight;
        d.acceptedTrustDecisionStore = &decisions;
        d.applicationValidator = &applicationValidator;
        return d;
    }

    // Runs while `executor`, the last member, is being initialised, so the services whose
    // addresses it takes are already constructed.
    SparkleUpdateExecutor::Dependencies executorDependencies(UpdateResourceScheduler& scheduler,
                                                              ArchitectureOverrideReading& overrides) {
        ArtifactExecutorServices services;
        services.architectureContext = context;
        services.artifactDownloader = &downloads;
        services.artifactStager = &staging;
        services.resourceScheduler = &scheduler;
        services.installer = &installer;
        services.replacementValidator = &validator;
        services.compatibilityInspector = &compatibility;
        services.architectureOverrides = &overrides;
        return sparkleExecutorDependencies(services);
    }
};

}  // namespace tandrel::benchrig
