// The Sparkle executor end to end: a signed fixture application with "SUPublicEDKey" is updated
// from a local HTTPS server by a ZIP and by a disk image, through the real download service,
// staging service, scheduler and transactional installer; each refusal leaves it untouched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "install/ArtifactExecutorFixture.h"
#include "install/SparkleUpdateExecutor.h"
#include "execution/UpdateExecutionError.h"
#include "install/UpdateExecutorChecks.h"
#include "model/SparkleSignature.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

const std::string kFoo = "com.example.sparkle." + std::to_string(::getpid());
constexpr const char* kHost = "downloads.example.com";

using test::contentDigestOf;

struct SparkleExecutorTest : ::testing::Test, test::ArtifactExecutorFixture {
    std::unique_ptr<SparkleUpdateExecutor> executor;
    std::vector<double> progressShown;  // the progress of the last run, as the operation showed it

    fs::path installed;
    std::string originalDigest;
    AppInstallation installation;
    AppUpdateInfo update;
    ApplicationTrustProfile profile;

    void SetUp() override {
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "the LLVM Mach-O tools are not installed";
        makeInstaller();
        ArtifactExecutorServices services = executorServices();
        services.wallClock = [this] { return wallNow; };
        executor = std::make_unique<SparkleUpdateExecutor>(sparkleExecutorDependencies(services));

        installed = makeApp(dir / "Applications", "1.0", {"arm64"});
        originalDigest = contentDigestOf(installed);
        installation = test::makeInstallation("1.0", "1.0", kFoo, installed, "sparkle");
        installation.name = "Foo";
        update = test::makeCandidate("2.0", "2.0", "sparkle");
        update.downloadURL = Url::parse(std::string("https://") + kHost + "/Foo-2.0.zip");
        profile.applicationID = installation.id;
        profile.candidateID = update.id;
        profile.candidateFingerprint = {std::string(64, 'c')};
        profile.source = SourceIdentifier::sparkle();
        profile.installedFingerprint = *InstalledAppFingerprint::capture(installed);
        profile.expectedBundleIdentifier = kFoo;
        profile.installedCodeIdentity =
            InstalledCodeIdentity::appleSigned(test::SignedAppFixtures::kTeam, kFoo, std::nullopt);
        AcceptedSourceAuthentication sparkle;
        sparkle.kind = AcceptedSourceAuthentication::Kind::sparkleEd25519;
        profile.sourceEvidence.usesHTTPSTransport = true;
        profile.sourceEvidence.authentication.insert(sparkle);
    }

    // "<folder>/Foo.app": version, "SUPublicEDKey" of the run's key, a real Mach-O executable of
    // the architectures, signed for the test team.
    AppOptions foo(const std::vector<std::string>& architectures) const {
        AppOptions options;
        options.bundleIdentifier = kFoo;
        options.architectures = architectures;
        options.sparkleKey = true;
        return options;
    }
    fs::path makeApp(const fs::path& folder, const std::string& version, const std::vector<std::string>& architectures) {
        return ArtifactExecutorFixture::makeApp(folder, version, foo(architectures));
    }
    // The next release as a ZIP or a disk image, served at /Foo-2.0.<kind>.
    std::string archive(ArtifactType kind, const std::vector<std::string>& architectures = {"arm64"},
                        const std::string& version = "2.0") {
        return ArtifactExecutorFixture::archive(kind, version, foo(architectures));
    }

    ArtifactExecutionPlan planFor(ArtifactType kind, const std::string& bytes) {
        const Url url = *Url::parse(std::string("https://") + kHost + "/Foo-2.0." + std::string(rawValue(kind)));
        const Url origin = *Url::parse(std::string("https://") + kHost + "/appcast.xml");
        ArtifactCandidate artifact = ArtifactCandidate::make("Foo-2.0", url, kind, {}, std::int64_t(bytes.size()),
                                                             sha256Hex(bytes), base64Encode(edKey.sign(bytes)), origin);
        return ArtifactExecutionPlan{ExecutionPlanIdentity{}, std::move(artifact), InstallStrategy::replaceApp, kFoo,
                                     NormalizedVersion::make(update.latestVersion), update.latestVersion,
                                     MinimumOSRequirementEvidence{},
                                     SourceEvidence::make(SourceIdentifier::sparkle(), std::nullopt, std::nullopt, origin, {}),
                                     std::nullopt, std::nullopt, {}};
    }

    void serve(ArtifactType kind, const std::string& bytes) {
        ArtifactExecutorFixture::serve("/Foo-2.0." + std::string(rawValue(kind)), bytes);
    }

    struct Run {
        std::shared_ptr<AppUpdateOperation> operation;
        std::expected<SparkleExecutionResult, UpdateErrorValue> result;
        std::vector<std::string> lines() const {
            std::vector<std::string> out;
            for (const auto& line : operation->logMessages()) out.push_back(line.message);
            return out;
        }
        bool logged(const std::string& line) const {
            const auto all = lines();
            return std::find(all.begin(), all.end(), line) != all.end();
        }
    };
    Run run(const ArtifactExecutionPlan& plan, DowngradeRecoveryAuthorizationRequester downgrade = {}) {
        if (plan.artifact.url) update.downloadURL = plan.artifact.url;
        Run r{AppUpdateOperation::make({main, [this] { return wallNow; }}, installation, update, context), {}};
        SparkleUpdateExecutor::Request request;
        request.operation = r.operation;
        request.plan = &plan;
        request.trustProfile = &profile;
        request.requestDowngradeRecoveryAuthorization = std::move(downgrade);
        std::vector<double>& shown = progressShown;
        shown.clear();
        SignalSubscription progress = r.operation->didChange.subscribe([&shown, op = r.operation.get()](AppUpdateOperation::Field field) {
            if (field == AppUpdateOperation::Field::progress) shown.push_back(op->progress());
        });
        r.result = executor->execute(request);
        main.runPending();
        return r;
    }
    static std::string text(const UpdateErrorValue& error) { return test::failureText(error); }
    void expectUntouched() {
        EXPECT_EQ(contentDigestOf(installed), originalDigest);
        EXPECT_FALSE(fs::exists(dir / "Applications/.Foo.tandrel-last-known-good.app"));
        EXPECT_TRUE(scheduler.state().activeLeases.empty());
    }
};

TEST_F(SparkleExecutorTest, AZipAndADiskImageOfTheNextReleaseEachReplaceTheApplication) {
    for (const ArtifactType kind : {ArtifactType::zip, ArtifactType::dmg}) {
        SCOPED_TRACE(rawValue(kind));
        // Each in an application folder of its own (the first update's backup stays beside its target).
        const fs::path folder = dir / ("Applications-" + std::string(rawValue(kind)));
        installed = makeApp(folder, "1.0", {"arm64"});
        installation.installLocation = installed;
        originalDigest = contentDigestOf(installed);
        profile.installedFingerprint = *InstalledAppFingerprint::capture(installed);
        granted.clear();
        mostHeld = 0;
        const std::string bytes = archive(kind);
        serve(kind, bytes);

        const Run r = run(planFor(kind, bytes));
        ASSERT_TRUE(r.result) << text(r.result.error());
        EXPECT_EQ(*r.result, SparkleExecutionResult::applicationInstalled());
        // The installed version, the backup of the original beside it, the journal and the decision.
        EXPECT_EQ(readBundleVersions(installation)->version, "2.0");
        EXPECT_EQ(contentDigestOf(folder / ".Foo.tandrel-last-known-good.app"), originalDigest);
        auto record = journal.verifyEnvelope(r.operation->id());
        ASSERT_TRUE(record) << record.error().description();
        EXPECT_EQ(record->phase, DurableTransactionPhase::cleanupPending);
        EXPECT_EQ(record->source, SourceIdentifier::sparkle());
        std::size_t decisions = 0;
        for (const auto& entry : fs::directory_iterator(decisionStore.rootDirectory())) {
            decisions += test::fileBytes(entry.path()).find(contentDigestOf(installed)) != std::string::npos;
        }
        EXPECT_EQ(decisions, 1u);
        // One lease at a time: download, staging, commit; none left.
        EXPECT_EQ(granted, (std::vector{UpdateMutationResourceClass::artifactDownload,
                                        UpdateMutationResourceClass::artifactStaging,
                                        UpdateMutationResourceClass::directAppCommit}));
        EXPECT_EQ(mostHeld, 1u);
        EXPECT_TRUE(scheduler.state().activeLeases.empty());
        for (const char* line : {"Sparkle signature metadata preflight passed.", "Sparkle Ed25519 signature verified.",
                                 "Architecture validation passed (arm64)", "Installation complete",
                                 "Update installed successfully"}) {
            EXPECT_TRUE(r.logged(line)) << line;
        }
        EXPECT_TRUE(r.logged(kind == ArtifactType::zip ? "Validating and extracting ZIP..." : "Mounting DMG read-only..."));
        EXPECT_EQ(r.operation->progress(), 1.0);
        // 0.2 before the download, download shares up to 0.8, then the stages.
        ASSERT_GE(progressShown.size(), 6u);
        EXPECT_DOUBLE_EQ(progressShown.front(), 0.2);
        const std::vector<double> stages(progressShown.end() - 5, progressShown.end());
        const std::vector<double> expected{0.8, 0.89, 0.93, 0.932, 1.0};
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(stages[i], expected[i], 1e-9) << i;
    }
}

// The commit lease covers the swap, not the checks: the notarization assessments and the slice
// readings are made once, before the lease is taken, and under it only the quarantine tool runs;
// the unpacked bundle is renamed into place, so ditto makes no copy.
TEST_F(SparkleExecutorTest, ToolChecksRunBeforeTheCommitLeaseAndTheUnpackedBundleIsRenamedIntoPlace) {
    const fs::path log = dir / "order.log";
    auto append = [&log](const std::string& line) { std::ofstream(log, std::ios::app) << line << "\n"; };
    auto logging = [&](const std::string& name, const std::string& then) {
        const fs::path script = dir / "logging-tools" / name;
        fs::create_directories(script.parent_path());
        std::ofstream(script) << "#!/bin/sh\necho " << name << " >> '" << log.string() << "'\n" << then << "\n";
        fs::permissions(script, fs::perms::owner_all);
        return script;
    };
    const ProgramLocation location = ProgramLocation::current();
    const fs::path gatekeeper = logging("gatekeeper", "exit 1");
    const fs::path slices = logging("slices", "exec '" + defaultMachOToolPath() + "' \"$@\"");
    const fs::path ditto = logging("ditto", "exec '" + location.tool("ditto").string() + "' \"$@\"");
    const fs::path xattr = logging("xattr", "exec '" + location.tool("xattr").string() + "' \"$@\"");

    bool committing = false;
    UpdateResourceScheduler leases{UpdateResourceScheduler::standardLimits(), [&](const UpdateResourceSchedulerState& state) {
                                       bool held = false;
                                       for (const auto& [id, lease] : state.activeLeases)
                                           held |= lease.resourceClass == UpdateMutationResourceClass::directAppCommit;
                                       if (held != committing) append(held ? "commit lease granted" : "commit lease released");
                                       committing = held;
                                   }};
    StrictAppleCodeSignatureValidator logged(
        std::make_shared<SecurityStrictAppleCodeInspector>(apps.anchors()),
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(),
                                                                                apps.anchors()),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(runner, gatekeeper)),
        apps.anchors(), [](const fs::path&) -> std::expected<std::string, std::string> { return std::string(); },
        [](const fs::path&) -> std::optional<std::string> { return std::nullopt; });
    auto d = dependencies();
    d.applicationValidator = &anchoredValidator;
    d.tools = {ditto, xattr};
    d.sliceTools.lipoPath = d.sliceTools.filePath = slices.string();
    installer = std::make_unique<TransactionalAppBundleInstaller>(std::move(d));
    ArtifactExecutorServices services = executorServices();
    services.resourceScheduler = &leases;
    services.replacementValidator = &logged;
    services.wallClock = [this] { return wallNow; };
    executor = std::make_unique<SparkleUpdateExecutor>(sparkleExecutorDependencies(services));
    const std::string bytes = archive(ArtifactType::zip);
    serve(ArtifactType::zip, bytes);

    const Run r = run(planFor(ArtifactType::zip, bytes));
    ASSERT_TRUE(r.result) << text(r.result.error());
    EXPECT_EQ(readBundleVersions(installation)->version, "2.0");
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto granted = std::find(lines.begin(), lines.end(), "commit lease granted");
    ASSERT_NE(granted, lines.end());
    const std::vector<std::string> before(lines.begin(), granted);
    const std::vector<std::string> under(granted, lines.end());
    // Before: the replacement's and the installed code's assessments, both executables' slices.
    EXPECT_EQ(std::count(before.begin(), before.end(), "gatekeeper"), 2);
    EXPECT_GE(std::count(before.begin(), before.end(), "slices"), 2);
    // Under it no tool at all: the bundle unpacked here carries no quarantine for xattr to lift.
    EXPECT_EQ(under, (std::vector<std::string>{"commit lease granted", "commit lease released"}));
    // The progress and the log read as before.
    for (const char* line : {"Replacing app bundle...", "Verifying system compatibility...", "Installation complete"})
        EXPECT_TRUE(r.logged(line)) << line;
}

// Bytes this process has read through read(2) and its kind, in all its threads.
std::size_t bytesReadByThisProcess() {
    std::ifstream io("/proc/self/io");
    for (std::string field; io >> field;) {
        std::size_t value = 0;
        io >> value;
        if (field == "rchar:") return value;
    }
    return 0;
}

// A strict inspector that counts its inspections.
class CountingInspector final : public StrictAppleCodeInspecting {
public:
    explicit CountingInspector(CodeSigningAnchors anchors) : inner_(std::move(anchors)) {}
    StrictAppleCodeInspectionResult inspect(const fs::path& code, std::string_view team) const override {
        ++count;
        return inner_.inspect(code, team);
    }
    mutable int count = 0;

private:
    SecurityStrictAppleCodeInspector inner_;
};

// The unpacked bundle is renamed beside the installed one and then into place, so its bytes are
// read once for the code signature and once for the content digest the trust decision binds:
// nothing is hashed again under the commit lease, after the swap or before the quarantine is
// lifted. The process's own reads are the download, staging's check of the archive's data
// against its headers before it is expanded, those two passes and small files.
TEST_F(SparkleExecutorTest, TheUnpackedBundleIsReadOncePerCheck) {
    const std::size_t payload = 8u * 1024 * 1024;
    auto inspector = std::make_shared<CountingInspector>(apps.anchors());
    StrictAppleCodeSignatureValidator counted(
        inspector,
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(),
                                                                                apps.anchors()),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(runner, "/bin/false")),
        apps.anchors(), [](const fs::path&) -> std::expected<std::string, std::string> { return std::string(); },
        [](const fs::path&) -> std::optional<std::string> { return std::nullopt; });
    ArtifactExecutorServices services = executorServices();
    services.replacementValidator = &counted;
    services.wallClock = [this] { return wallNow; };
    executor = std::make_unique<SparkleUpdateExecutor>(sparkleExecutorDependencies(services));
    AppOptions options = foo({"arm64"});
    options.payloadBytes = payload;
    const std::string bytes = ArtifactExecutorFixture::archive(ArtifactType::zip, "2.0", options);
    serve(ArtifactType::zip, bytes);

    const std::size_t before = bytesReadByThisProcess();
    const Run r = run(planFor(ArtifactType::zip, bytes));
    const std::size_t read = bytesReadByThisProcess() - before;
    ASSERT_TRUE(r.result) << text(r.result.error());
    EXPECT_TRUE(fs::exists(installed / "Contents/Resources/payload.bin"));
    EXPECT_EQ(inspector->count, 1);
    EXPECT_GE(read, 4 * payload);
    EXPECT_LT(read, 4 * payload + payload / 2) << read / double(payload) << " times the payload";
}

TEST_F(SparkleExecutorTest, APackageInsideTheArchiveIsHandedBackOnlyWithTheSourceBoundAuthorisation) {
    const fs::path volume = dir / "with-package";
    makeApp(volume, "2.0", {"arm64"});
    std::ofstream(volume / "Setup.pkg", std::ios::binary) << "xar! a package";
    const fs::path zip = dir / "with-package.zip";
    ASSERT_EQ(std::system(("cd '" + volume.string() + "' && zip -qry '" + zip.string() + "' Foo.app Setup.pkg").c_str()), 0);
    const std::string bytes = test::fileBytes(zip);
    serve(ArtifactType::zip, bytes);

    // Refused unopened, as the same package downloaded alone is: package verification required.
    Run r = run(planFor(ArtifactType::zip, bytes));
    ASSERT_FALSE(r.result);
    const auto* failure = std::get_if<UpdateFailure>(&r.result.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->category, UpdateErrorCategory::pkgVerificationRequired);
    EXPECT_EQ(failure->message, UnverifiedPackageExecutionError{"embedded package"}.description());

    auto plan = planFor(ArtifactType::zip, bytes);
    plan.packageVerificationAuthorization = PackageVerificationAuthorization::sourceBoundPublisherContinuity();
    r = run(plan);
    ASSERT_TRUE(r.result) << text(r.result.error());
    ASSERT_EQ(r.result->kind, SparkleExecutionResult::Kind::verifiedPackagePrepared);
    EXPECT_EQ(r.result->package->sourceArtifact.sha256, sha256Hex(bytes));
    EXPECT_EQ(r.result->package->packageArtifact.fileURL.filename(), "Setup.pkg");
    EXPECT_EQ(r.result->package->packageArtifact.sha256, sha256Hex("xar! a package"));
    EXPECT_TRUE(r.logged("Embedded package is ready for independent publisher and payload verification."));
    EXPECT_DOUBLE_EQ(r.operation->progress(), 0.9);
    expectUntouched();
}

TEST_F(SparkleExecutorTest, EachRefusalLeavesTheApplicationUntouched) {
    const std::string bytes = archive(ArtifactType::zip);
    serve(ArtifactType::zip, bytes);
    struct Case {
        const char* what;
        std::function<void(ArtifactExecutionPlan&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"wrong EdDSA signature",
         [&](ArtifactExecutionPlan& p) { p.artifact.sparkleEd25519Signature = base64Encode(edKey.sign(bytes + "x")); },
         "The downloaded update does not match the publisher's Sparkle signature. Nothing was extracted or installed."},
        {"size mismatch", [&](ArtifactExecutionPlan& p) { p.artifact.expectedByteCount = std::int64_t(bytes.size()) + 1; },
         // The server declares the archive's real length: refused at the head.
         ArtifactDownloadError::declaredLengthMismatch(std::int64_t(bytes.size()) + 1, std::int64_t(bytes.size()))
             .description()},
        {"digest mismatch", [&](ArtifactExecutionPlan& p) { p.artifact.expectedSHA256 = std::string(64, 'a'); },
         ArtifactDownloadError::of(ArtifactDownloadError::Kind::digestMismatch).description()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = planFor(ArtifactType::zip, bytes);
        c.change(plan);
        const Run r = run(plan);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(text(r.result.error()), c.expected);
        EXPECT_FALSE(r.logged("Installation complete"));
        expectUntouched();
    }
}

TEST_F(SparkleExecutorTest, AnEnclosureForAnotherArchitectureIsRefusedBeforeTheCommit) {
    const std::string bytes = archive(ArtifactType::zip, {"x86_64"});
    serve(ArtifactType::zip, bytes);
    const Run r = run(planFor(ArtifactType::zip, bytes));
    ASSERT_FALSE(r.result);
    const auto* failure = std::get_if<UpdateFailure>(&r.result.error());
    ASSERT_NE(failure, nullptr) << text(r.result.error());
    EXPECT_EQ(failure->category, UpdateErrorCategory::wrongArchitecture);
    EXPECT_EQ(failure->message, "Downloaded app does not include required arm64 architecture.");
    EXPECT_EQ(failure->context.detectedArtifactSlices, (BinarySlices{false, true}));
    EXPECT_EQ(failure->context.installedSlices, (BinarySlices{true, false}));
    EXPECT_EQ(failure->context.artifactType, ArtifactType::zip);
    EXPECT_EQ(failure->context.sourceIdentifier, "sparkle");
    expectUntouched();
}

TEST_F(SparkleExecutorTest, AnApplicationReplacedBetweenPlanAndInstallIsRefused) {
    const std::string bytes = archive(ArtifactType::zip);
    serve(ArtifactType::zip, bytes);
    // The plan was made for the installed 1.0; then someone put another copy in its place.
    fs::remove_all(installed);
    installed = makeApp(dir / "Applications", "1.0.1", {"arm64"});
    originalDigest = contentDigestOf(installed);
    const Run r = run(planFor(ArtifactType::zip, bytes));
    ASSERT_FALSE(r.result);
    EXPECT_FALSE(r.logged("Installation complete"));
    // The installer's admission refuses it; the failure report makes it installationFailed.
    const auto* failure = std::get_if<UpdateFailure>(&r.result.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->category, UpdateErrorCategory::installationFailed);
    EXPECT_EQ(failure->message,
              "The installed application changed while this update was being prepared. Tandrel stopped before "
              "installation; scan again to refresh the update.");
    EXPECT_EQ(failure->context.artifactType, ArtifactType::zip);
    expectUntouched();
}

TEST_F(SparkleExecutorTest, ACancelDuringTheDownloadEndsTheRunAtTheNextCheckpointWithoutALease) {
    const std::string bytes = archive(ArtifactType::zip);
    auto gate = std::make_shared<test::ResponseGate>();
    server.route("GET", "/Foo-2.0.zip",
                 test::CannedResponse::shared(std::make_shared<const std::string>(bytes)).withHold(100, gate));
    const auto plan = planFor(ArtifactType::zip, bytes);
    update.downloadURL = plan.artifact.url;
    const auto operation = AppUpdateOperation::make({main, [this] { return wallNow; }}, installation, update, context);
    executor->cancel(operation->id());  // a mark from before the run does not count
    SparkleUpdateExecutor::Request request;
    request.operation = operation;
    request.plan = &plan;
    request.trustProfile = &profile;
    std::optional<std::expected<SparkleExecutionResult, UpdateErrorValue>> result;
    std::thread worker([&] { result = executor->execute(request); });
    ASSERT_TRUE(server.waitUntilStalled());
    EXPECT_EQ(scheduler.state().activeLeases.size(), 1u);  // the download's
    executor->cancel(operation->id());
    gate->open();
    worker.join();
    main.runPending();
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(isExecutorCancellation(result->error()));
    EXPECT_EQ(describe(result->error()), "Update was cancelled");
    std::vector<std::string> lines;
    for (const auto& line : operation->logMessages()) lines.push_back(line.message);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Sparkle Ed25519 signature verified."), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "Validating and extracting ZIP..."), lines.end());
    EXPECT_EQ(granted, std::vector{UpdateMutationResourceClass::artifactDownload});
    expectUntouched();
}

TEST_F(SparkleExecutorTest, AnOlderReleaseNeedsTheUsersRecoveryConfirmation) {
    update.latestVersion = "0.9";
    update.latestBuildNumber = "0.9";
    const std::string bytes = archive(ArtifactType::zip, {"arm64"}, "0.9");
    serve(ArtifactType::zip, bytes);
    // Nobody to ask: refused before the commit.
    Run r = run(planFor(ArtifactType::zip, bytes));
    ASSERT_FALSE(r.result);
    const auto* failure = std::get_if<UpdateFailure>(&r.result.error());
    ASSERT_NE(failure, nullptr) << text(r.result.error());
    EXPECT_EQ(failure->category, UpdateErrorCategory::downgradeRecoveryNotAuthorized);
    EXPECT_EQ(failure->message,
              "This older version can only be installed through Tandrel's explicit recovery confirmation. Nothing was "
              "installed.");
    expectUntouched();
    // The user approves exactly the request shown: the older release is installed.
    std::vector<DowngradeRecoveryRequest> asked;
    r = run(planFor(ArtifactType::zip, bytes), [&](const DowngradeRecoveryRequest& request, std::stop_token) {
        asked.push_back(request);
        EXPECT_TRUE(scheduler.state().activeLeases.empty());  // no lease while the user is asked
        return std::optional(DowngradeRecoveryAuthorization::approving(request, wallNow));
    });
    ASSERT_TRUE(r.result) << text(r.result.error());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].proposedVersion, "0.9");
    EXPECT_EQ(readBundleVersions(installation)->version, "0.9");
}

TEST_F(SparkleExecutorTest, GuardsBeforeTheDownloadAndUnsupportedContainers) {
    // An App Store installation is not touched, nothing is requested; adopted by Homebrew it is.
    fs::create_directories(installed / "Contents/_MASReceipt");
    std::ofstream(installed / "Contents/_MASReceipt/receipt") << "r";
    const std::string bytes = archive(ArtifactType::zip);
    serve(ArtifactType::zip, bytes);
    Run r = run(planFor(ArtifactType::zip, bytes));
    ASSERT_FALSE(r.result);
    const auto* failure = std::get_if<UpdateFailure>(&r.result.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->category, UpdateErrorCategory::sourceConflictAppStore);
    EXPECT_EQ(failure->message, "App is installed from the App Store and must be updated via App Store.");
    EXPECT_TRUE(server.requests().empty());
    fs::remove_all(installed / "Contents/_MASReceipt");

    // A missing artifact URL; a tar container after its download.
    auto plan = planFor(ArtifactType::zip, bytes);
    plan.artifact.url.reset();
    r = run(plan);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(text(r.result.error()), "The authenticated Sparkle artifact URL must be refreshed before installation");
    server.route("GET", "/Foo-2.0.tar", test::CannedResponse::text(bytes));
    r = run(planFor(ArtifactType::tar, bytes));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(text(r.result.error()), "Unsupported format: Sparkle selected an unsupported tar container");

    // A package without the source-bound authorisation is not opened; with it, it is handed back.
    server.route("GET", "/Foo-2.0.pkg", test::CannedResponse::text(bytes));
    r = run(planFor(ArtifactType::pkg, bytes));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(categoryOf(r.result.error()), UpdateErrorCategory::pkgVerificationRequired);
    EXPECT_EQ(text(r.result.error()), UnverifiedPackageExecutionError{"Sparkle package"}.description());
    plan = planFor(ArtifactType::pkg, bytes);
    plan.packageVerificationAuthorization = PackageVerificationAuthorization::sourceBoundPublisherContinuity();
    r = run(plan);
    ASSERT_TRUE(r.result) << text(r.result.error());
    ASSERT_TRUE(r.result->package);
    EXPECT_EQ(r.result->package->sourceArtifact, r.result->package->packageArtifact);
    EXPECT_EQ(r.result->package->packageArtifact.sha256, sha256Hex(bytes));
    expectUntouched();
}

}  // namespace
}  // namespace tandrel
