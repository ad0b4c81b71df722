// The plan execution service hands each artifact plan to the real executor its strategy and
// source name, built over the shared executor fixture; the downloads never arrive, so every run
// ends at its download.
#include <gtest/gtest.h>

#include "install/ArtifactExecutorFixture.h"
#include "install/CustomUpdateExecutor.h"
#include "install/PlanDriverFixtures.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/UpdatePlanExecutionService.h"
#include "install/VerifiedPackageExecutor.h"
#include "install/VerifiedPackageProfiles.h"
#include "support/ModelFixtures.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"

namespace tandrel {
namespace {

// Each request for a download ends in transferFailed, and the two cancel calls do nothing, so an
// executor given this downloader has no artifact to stage, inspect or install. The count is
// atomic, so a download may be counted from whatever thread the executor runs it on.
class OfflineDownloads final : public ArtifactDownloading {
public:
    std::atomic<int> downloads = 0;
    std::expected<DownloadedArtifact, ArtifactDownloadError> download(const ArtifactDownloadRequest&,
                                                                      const ArtifactDownloadProgress&, std::stop_token) override {
        // Counted before the failure is returned, so the test can tell a run that asked for a
        // download from one that ended earlier.
        ++downloads;
        return std::unexpected(ArtifactDownloadError::failure(ArtifactDownloadError::Kind::transferFailed, "offline"));
    }
    void cancelActiveDownload(const Uuid&) override {}
    std::expected<void, ArtifactDownloadError> cancel(const Uuid&) override { return {}; }
};

// One object fills four roles of the package executor. The two inspect overloads belong to
// different interfaces and are told apart by their parameters alone. Inspection and installation
// answer with an error, so a package run that did get past its download would still fail and could
// not pass for a success.
class NothingPastTheDownload final : public PackageArtifactInspecting,
                                     public VerifiedPackageInstalling,
                                     public VerifiedPackageApplicationControlling,
                                     public InstalledExecutablePublisherInspecting {
public:
    std::expected<PackageArtifactInspection, UpdateErrorValue> inspect(
        const std::filesystem::path&, const DownloadedArtifact&, const DownloadedArtifact&, const ArtifactExecutionPlan&,
        const std::optional<PackageVerificationProfile>&, const std::set<PackageSourceIntegrityMechanism>&,
        const ArchitectureContext&, const Uuid&, std::stop_token) override {
        return std::unexpected(ForeignError{"not inspected"});
    }
    std::expected<void, UpdateErrorValue> install(const AuthenticatedPackage&, const DownloadedArtifact&) override {
        return std::unexpected(ForeignError{"not installed"});
    }
    bool terminateApplication(const std::string&) override { return true; }
    std::optional<std::string> inspect(const std::filesystem::path&) const override { return std::nullopt; }
};

// The bases are built before the members, which is why installation can use dir. The factories
// capture this and hand out addresses of offline, unused, pauses and promotion; those are declared
// before service and so are destroyed after it. Keep service last among them.
struct PlanDispatchTest : ::testing::Test, test::ArtifactExecutorFixture {
    OfflineDownloads offline;
    NothingPastTheDownload unused;
    test::InstantClock pauses;
    std::unique_ptr<UnknownArtifactPromotionAuthenticator> promotion;
    std::unique_ptr<UpdatePlanExecutionService> service;
    // Raised by the factories when the service asks for an executor, so they count executors
    // built, not downloads or finished runs.
    int sparkleRuns = 0, customRuns = 0, packageRuns = 0;
    AppInstallation installation =
        test::makeInstallation("1.0", std::nullopt, "com.example.foo", dir / "Applications/Foo.app");
    AppUpdateInfo info = test::makeCandidate("2.0");
    ApplicationTrustProfile profile;
    // Reads installation.installLocation, so it has to stay declared below installation: members
    // are initialised in the order of their declaration.
    InstalledAppFingerprint fingerprint{installation.installLocation.string(), "com.example.foo", "1.0", std::nullopt,
                                        std::nullopt, std::string(40, 'a')};

    void SetUp() override {
        // The skip returns from SetUp before anything is built, and GoogleTest then leaves out the
        // test body, so the null service is not used.
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "the LLVM Mach-O tools are not installed";
        makeInstaller();
        promotion = std::make_unique<UnknownArtifactPromotionAuthenticator>(
            std::make_shared<SecurityInstalledCodeIdentityInspector>(apps.anchors()), validator, TypedPlanHosts{});
        UpdatePlanExecutionService::Dependencies d;
        d.artifactDownloader = &offline;
        d.artifactStager = &staging;
        d.processRunner = runner;
        d.resourceScheduler = &scheduler;
        // The factories build a new executor on each call over the same offline downloader, so
        // nothing one executor keeps in its own members reaches the next run. The count goes up
        // first, before the construction.
        d.makeSparkleExecutor = [this] {
            ++sparkleRuns;
            return std::make_unique<SparkleUpdateExecutor>(sparkleExecutorDependencies(executorServices(&offline)));
        };
        d.makeCustomExecutor = [this] {
            ++customRuns;
            CustomUpdateExecutor::Dependencies e = customExecutorDependencies(executorServices(&offline));
            e.processRunner = runner;
            // Passed as a plain pointer: the fixture keeps ownership, and promotion has to outlive
            // the executors made here.
            e.unknownPromotionAuthenticator = promotion.get();
            return std::make_unique<CustomUpdateExecutor>(std::move(e));
        };
        // This executor is wired field by field instead of through a shared helper. The registry
        // is the built-in one, while inspection, installation, application control and publisher
        // lookup all go to unused, and the clock makes waits end at once.
        d.makeVerifiedPackageExecutor = [this] {
            ++packageRuns;
            VerifiedPackageExecutor::Dependencies e;
            e.architectureContext = context;
            e.downloader = &offline;
            e.artifactStager = &staging;
            e.inspector = &unused;
            e.installer = &unused;
            e.processRunner = runner;
            e.scheduler = &scheduler;
            e.registry = builtInPackageVerificationRegistry();
            e.applicationController = &unused;
            e.installedExecutablePublisherInspector = &unused;
            e.clock = &pauses;
            return std::make_unique<VerifiedPackageExecutor>(std::move(e));
        };
        service = std::make_unique<UpdatePlanExecutionService>(std::move(d));
        // The profile names the same application, candidate and fingerprints that artifactPlan
        // puts into the plan's identity. Change one side and the other has to follow, or plan and
        // profile describe different updates.
        profile.applicationID = installation.id;
        profile.candidateID = info.id;
        profile.candidateFingerprint = {std::string(64, 'f')};
        profile.installedFingerprint = fingerprint;
        profile.expectedBundleIdentifier = "com.example.foo";
    }

    // Also writes profile.source, so the profile matches a plan only after this call and until the
    // next one. Take the plan first and the profile second.
    ArtifactExecutionPlan artifactPlan(const SourceIdentifier& source, InstallStrategy strategy, bool authorised) {
        profile.source = source;
        std::optional<PackageVerificationAuthorization> authorization;
        // Without authorisation the field stays empty. That alone decides between two executors
        // for a custom rule's pkgInstall: with it the package executor runs, without it the custom
        // one. For a Sparkle source the Sparkle executor runs even with it.
        if (authorised) authorization = PackageVerificationAuthorization::sourceBoundPublisherContinuity();
        return ArtifactExecutionPlan{
            .identity = ExecutionPlanIdentity{info.id, profile.candidateFingerprint, installation.id, source, fingerprint},
            .artifact = ArtifactCandidate::make("foo-2.0.zip", Url::parse("https://downloads.example.com/foo-2.0.zip"),
                                                ArtifactType::zip, {}, 1024, std::string(64, 'd'), std::nullopt,
                                                *Url::parse("https://downloads.example.com/appcast.xml")),
            .installStrategy = strategy,
            .expectedBundleIdentifier = "com.example.foo",
            .expectedVersion = NormalizedVersion::make("2.0"),
            .expectedBuild = std::nullopt,
            .minimumOSRequirement = MinimumOSRequirementEvidence::absent(),
            .sourceEvidence = SourceEvidence::make(source, std::nullopt, std::nullopt, std::nullopt, {}),
            .publisherMigrationEnvelope = std::nullopt,
            .packageVerificationAuthorization = authorization,
            .verificationRequirements = {},
        };
    }
    int runs() const { return sparkleRuns + customRuns + packageRuns; }
};

TEST_F(PlanDispatchTest, EachArtifactPlanReachesTheExecutorItsStrategyAndSourceName) {
    using Strategy = InstallStrategy;
    const struct {
        const char* what;
        SourceIdentifier source;
        Strategy strategy;
        bool authorised;
        // A pointer to the counter that must reach one. It is applied to the running fixture as
        // this->*c.runs, so a row can name its executor without a switch.
        int PlanDispatchTest::*runs;
    } cases[] = {
        {"an authorised package from a custom rule", SourceIdentifier::custom(), Strategy::pkgInstall, true,
         &PlanDispatchTest::packageRuns},
        {"an authorised package from a Homebrew cask", SourceIdentifier::homebrew(), Strategy::pkgInstall, true,
         &PlanDispatchTest::packageRuns},
        {"an unauthorised package from a custom rule", SourceIdentifier::custom(), Strategy::pkgInstall, false,
         &PlanDispatchTest::customRuns},
        {"an authorised package from a Sparkle feed", SourceIdentifier::sparkle(), Strategy::pkgInstall, true,
         &PlanDispatchTest::sparkleRuns},
        {"a Sparkle archive", SourceIdentifier::sparkle(), Strategy::replaceApp, false, &PlanDispatchTest::sparkleRuns},
        {"a GitHub archive", SourceIdentifier::github(), Strategy::replaceApp, false, &PlanDispatchTest::customRuns},
        {"a Google Update disk image", SourceIdentifier::googleUpdate(), Strategy::mountDmgCopy, false,
         &PlanDispatchTest::customRuns},
        {"a discovered archive", SourceIdentifier::make("unknownFallback"), Strategy::replaceApp, false,
         &PlanDispatchTest::customRuns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one fixture and one service, so the counters start again at zero here;
        // otherwise the second package row would find packageRuns at 2.
        sparkleRuns = customRuns = packageRuns = 0;
        // Set before the operation is made from info, so that candidate, plan and profile name the
        // same source in each row.
        info.providerIdentifier = c.source.rawValue;
        auto op = AppUpdateOperation::make({main, {}}, installation, info, context);
        // The order inside the braces matters. A braced list is evaluated from left to right, so
        // artifactPlan has set profile.source before profile is read. As ordinary function
        // arguments the two could be evaluated in either order, and the profile could carry the
        // source of the row before.
        auto result = service->execute(UpdatePlanExecutionRequest{artifactPlan(c.source, c.strategy, c.authorised), profile, op},
                                       {});
        ASSERT_FALSE(result);
        // errorOf gives null unless the error holds the named type, so null means that the run did
        // not end with the service's own error.
        EXPECT_EQ(test::errorOf<UpdatePlanExecutionServiceError>(result.error()), nullptr) << describe(result.error());
        EXPECT_EQ(this->*c.runs, 1);
        // Together with the line above this rules out a second executor: the expected counter is 1
        // and the sum is 1, so the other two are 0.
        EXPECT_EQ(runs(), 1);
        // Every run starts from "unchanged"; none of these got far enough to change the application.
        EXPECT_EQ(op->targetMutation().state(), false);
        auto report = service->cleanupReport(op->id());
        // The report is looked up by the operation's id after the run has ended. It must exist
        // before its fields are read, hence the assertion.
        ASSERT_TRUE(report);
        EXPECT_EQ(report->registeredResourceCount, 3);
        EXPECT_EQ(report->reason, UpdateOperationTeardownReason::failed);
        EXPECT_TRUE(report->issues.empty());
    }
    // This count is not reset between rows, so it adds up over the whole table.
    EXPECT_GE(offline.downloads, 1);
    // Looked at after the last row: a run that fails must have given back its scheduler leases
    // too.
    EXPECT_TRUE(scheduler.state().activeLeases.empty());
}

}  // namespace
}  // namespace tandrel
